#include "web/routes.h"

#include <cstdio>
#include <cstdlib>

#include "web/handlers.h"
#include "web/pages.h"

namespace velmoria::web {

namespace {

// The page templates are compiled once, before the route table exists: a
// broken embedded file is a build defect, and the service must never serve
// with a missing page. The failure goes to standard error and ends the
// process with status 70. (Compiling from a static initializer is not an
// option: the template engine's own static data may not be ready then.)
void compileTemplatesOrExit() {
  if (Error e = CompileTemplates(); !e.ok()) {
    std::fprintf(stderr, "velmoria: %s\n", e.message().c_str());
    std::exit(70);
  }
}

}  // namespace

const Router& createRoutes() {
  static const Router* const router = [] {
    compileTemplatesOrExit();
    auto* r = new Router();
    struct Route {
      const char* method;
      const char* pattern;
      std::vector<QueryCondition> query;
      rest::HTTPHandler handler;
    };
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
