// Embedded assets: the page templates and the browser files, carried inside
// the executable as gzip streams and decompressed on every read. Nothing is
// read from the file system and nothing is cached.
//
// Thread safety: the table is constant; every call decompresses into its own
// buffer, so all functions may be called from any number of threads.
#ifndef VELMORIA_WEB_ASSETS_H_
#define VELMORIA_WEB_ASSETS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoria::web {

// Returns the bytes of the embedded file `name` ("bindata/error.html").
// Backslashes in `name` count as "/". Errors:
//   "Asset <name> not found"                       unknown path
//   "Asset <name> can't read by error: <loader's>"  the stream is damaged
// (<name> as passed in, backslashes included).
Result<std::string> Asset(std::string_view name);

// The loader: decompresses the gzip stream `data`. On failure the error reads
// "Read %q: %v" with `name` and the decompressor's text.
Result<std::string> BindataRead(std::string_view data, std::string_view name);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ASSETS_H_
