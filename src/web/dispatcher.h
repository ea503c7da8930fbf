// The server's front dispatcher: canonical paths and the "*" target, before
// the request reaches the router.
//
// For every method except CONNECT the decoded request path is brought into
// canonical form (CleanPath). When that differs from the request's path the
// answer is 301 Moved Permanently with Location set to the canonical path
// plus the request's query, and, for GET, a short HTML note linking to it;
// the next handler is not called. The request target "*" is answered 400.
//
// Thread safety: the returned handler is immutable and may serve concurrent
// requests.
#ifndef VELMORIA_WEB_DISPATCHER_H_
#define VELMORIA_WEB_DISPATCHER_H_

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

// Wraps `next` (usually the router) in the canonical-path and "*" rules.
rest::RawHTTPHandler NewDispatcher(rest::RawHTTPHandler next);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_DISPATCHER_H_
