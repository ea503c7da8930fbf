// Canonical request paths and the 301 answers that lead to them, shared by
// the front dispatcher and the router.
//
// Thread safety: pure functions (WriteMovedPermanently writes only to the
// given response).
#ifndef VELMORIA_WEB_PATHS_H_
#define VELMORIA_WEB_PATHS_H_

#include <string>
#include <string_view>

#include "rest/http.h"

namespace velmoria::web {

// The canonical form of a decoded path: runs of "/" become one, "." segments
// are removed, ".." removes the segment before it (never above the root), a
// trailing "/" stays when the path had one (except for the root), and the
// result always begins with "/".
std::string CleanPath(std::string_view path);

// True when CleanPath(path) == path, checked without building a copy.
bool IsCleanPath(std::string_view path);

// Answers 301 with `location` (already escaped for a URL); a GET request also
// gets a short HTML note that links to the new location.
void WriteMovedPermanently(rest::ResponseWriter& w, const rest::Request& r,
                           const std::string& location);

// The Location target for `path` (decoded) with the request's query.
std::string LocationWithQuery(std::string_view path, const rest::Request& r);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PATHS_H_
