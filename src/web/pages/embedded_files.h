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

// The browser libraries served with --vendor-assets (names under
// "bindata/assets/vendor/"), in a table of their own that only the targets
// linking velmoria_vendor_files carry (see vendor_assets.h).
extern const EmbeddedFile kVendorFiles[];
extern const size_t kVendorFileCount;

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_EMBEDDED_FILES_H_
