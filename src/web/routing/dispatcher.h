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

#include "rest/http.h"
#include "web/routing/paths.h"

namespace velmoria::web {

// Wraps `next` (usually the router) in the canonical-path and "*" rules.
rest::RawHTTPHandler NewDispatcher(rest::RawHTTPHandler next);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_DISPATCHER_H_
