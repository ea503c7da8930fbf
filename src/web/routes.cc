/*
 * Builds the service's router once, on the first call, and hands out the same instance afterwards.
 * Each table row goes through Router::Handle in order, and a row that is refused ends the process.
 */
#include "web/routes.h"

#include <cstdio>
#include <cstdlib>

#include "web/handlers.h"

namespace velmoria::web {

const Router& createRoutes() {
  // Held by pointer and not deleted, so no destructor runs at exit while something might still use
  // the routes.
  static const Router* const router = [] {
    auto* r = new Router();
    struct Route {
      const char* method;
      const char* pattern;
      std::vector<QueryCondition> query;
      rest::HTTPHandler handler;
    };
    // Order matters: the "edit" row precedes the unconditional one for the same path, which would
    // otherwise take its requests.
    const Route routes[] = {
        {"GET", "/assets/{file:.+}", {}, handleGetAsset},
        {"GET", "/", {}, handleReportList},
        {"POST", "/reports", {{"action", "insert"}}, handleReportSave},
        {"POST", "/reports/{id:[0-9a-f]+}", {{"action", "update"}}, handleReportSave},
        {"GET", "/reports", {}, handleReportEdit},
        {"GET", "/reports/{id:[0-9a-f]+}", {{"action", "edit"}}, handleReportEdit},
        {"GET", "/reports/{id:[0-9a-f]+}", {}, handleReportShow},
    };
    for (const Route& route : routes) {
      Error e = r->Handle(route.method, route.pattern, route.query,
                          rest::Wrap(route.handler));
      if (!e.ok()) {
        // The table is fixed in the source: a failure here is a build defect.
        std::fprintf(stderr, "route %s %s: %s\n", route.method, route.pattern,
                     e.message().c_str());
        std::abort();
      }
    }
    return r;
  }();
  return *router;
}

}  // namespace velmoria::web
