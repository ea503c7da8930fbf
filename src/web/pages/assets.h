// Embedded assets: the page templates and the browser files, carried inside
// the executable as gzip streams and decompressed on every read. Nothing is
// read from the file system and nothing is cached.
//
// Thread safety: the tables are constant once start-up has added its files;
// every call decompresses into its own buffer, so Asset may be called from
// any number of threads.
#ifndef VELMORIA_WEB_ASSETS_H_
#define VELMORIA_WEB_ASSETS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/pages/embedded_files.h"

namespace velmoria::web {

// Returns the bytes of the embedded file `name` ("bindata/error.html").
// Backslashes in `name` count as "/". Errors:
//   "Asset <name> not found"                       unknown path
//   "Asset <name> can't read by error: <loader's>"  the stream is damaged
// (<name> as passed in, backslashes included).
Result<std::string> Asset(std::string_view name);

// Adds `count` files to those that Asset finds, after the built-in table
// (the browser libraries, see vendor_assets.h). Start-up only: call before
// any thread calls Asset; later calls replace the earlier files.
void AddAssetFiles(const EmbeddedFile* files, size_t count);

// The loader: decompresses the gzip stream `data`. On failure the error reads
// "Read %q: %v" with `name` and the decompressor's text.
Result<std::string> BindataRead(std::string_view data, std::string_view name);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ASSETS_H_
