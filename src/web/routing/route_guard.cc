#include "web/routing/route_guard.h"

#include "logger/global.h"
#include "rest/context.h"
#include "web/handlers/cross_site.h"
#include "web/handlers/handlers.h"

namespace velmoria::web {

bool AdmitRoute(const RouteInfo& route, rest::ResponseWriter& w, rest::Request& r) {
  if (route.access != RouteAccess::kChanges) return true;
  rest::Context ctx(w, r);
  // Form posts from pages of other sites are refused before anything is
  // read or written: such a post could plant a report with any SQL and send
  // the browser on to run it with the service's database credentials.
  // Browsers send basic credentials with such posts too, so this holds with
  // sign-in as well.
  if (r.Method() == "POST" && IsCrossSiteRequest(r)) {
    logger::Log()->Err("%s(%s): %s", route.handler, ctx.MuxStringVar("id"),
                       "cross-origin request refused");
    renderError(ctx, 403, "cross-origin request refused");
    return false;
  }
  if (!r.MayChange()) {
    logger::Log()->Err("%s(%s): %s", route.handler, ctx.MuxStringVar("id"),
                       "not allowed to change reports");
    renderError(ctx, 403, "not allowed to change reports");
    return false;
  }
  return true;
}

}  // namespace velmoria::web
