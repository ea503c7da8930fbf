// The table of files embedded into the executable at build time (see
// bindata/CMakeLists.txt). Each entry holds a gzip stream; the generated
// source defines the table, which is constant data and so safe to read from
// any thread.
#ifndef VELMORIA_WEB_EMBEDDED_FILES_H_
#define VELMORIA_WEB_EMBEDDED_FILES_H_

#include <cstddef>

namespace velmoria::web {

struct EmbeddedFile {
  const char* name;           // "bindata/error.html", ...
  const unsigned char* data;  // gzip stream
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_EMBEDDED_FILES_H_
