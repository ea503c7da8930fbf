// The checks a matched route must pass before its handler, by the route's
// right (web/routing/router.h): for a route that changes data, a form post from a
// page of another site is refused first (cross_site.h), then a signed-in
// user without the editor right (rest::Request::MayChange). Routes that only
// read pass unchecked.
//
// Refusals answer the error page with status 403 and log at Err in the
// handler's own form:
//   "<handler>(<id>): cross-origin request refused"
//   "<handler>(<id>): not allowed to change reports"
// with the route's "id" path variable (empty where the route has none).
//
// Thread safety: a pure function of the request; any number of requests at
// once.
#ifndef VELMORIA_WEB_ROUTE_GUARD_H_
#define VELMORIA_WEB_ROUTE_GUARD_H_

#include "rest/http.h"
#include "web/routing/router.h"

namespace velmoria::web {

// The service's RouteGuard.
bool AdmitRoute(const RouteInfo& route, rest::ResponseWriter& w, rest::Request& r);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ROUTE_GUARD_H_
