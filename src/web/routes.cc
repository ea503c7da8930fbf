/*
 * Joins the handlers, metrics, router and dispatcher into the one handler that serves a request.
 * The first call of createRoutes registers a fixed table row by row, and later calls return the
 * same router. A request passes the outer counter, then the dispatcher, then the router, which
 * picks a row and runs that row's counter around the wrapped handler.
 */
#include "web/routes.h"

#include <cstdio>
#include <cstdlib>

#include "metrics/metrics.h"
#include "web/csv_export.h"
#include "web/dispatcher.h"
#include "web/handlers.h"
#include "web/health.h"
#include "web/metrics_handler.h"
#include "web/report_json.h"
#include "web/schema_json.h"

namespace velmoria::web {

const Router& createRoutes() {
  // Built once, even if first calls overlap, because C++ guards a local static's initialization.
  // It is not deleted, so the handler from AsHandler, which keeps a bare pointer to the router,
  // stays valid until the process ends.
  static const Router* const router = [] {
    auto* r = new Router();
    struct Route {
      const char* name;  // the route's label in the request metrics
      const char* method;
      const char* pattern;
      std::vector<QueryCondition> query;
      rest::HTTPHandler handler;
    };
    // The router takes the first row that fits, so report_edit must stand before report_show: GET
    // /reports/1f?action=edit fits both, and in the other order it would show the report.
    const Route routes[] = {
        {"asset", "GET", "/assets/{file:.+}", {}, handleGetAsset},
        {"report_list", "GET", "/", {}, handleReportList},
        {"report_insert", "POST", "/reports", {{"action", "insert"}}, handleReportSave},
        {"report_update", "POST", "/reports/{id:[0-9a-f]+}", {{"action", "update"}}, handleReportSave},
        {"report_new", "GET", "/reports", {}, handleReportEdit},
        {"report_edit", "GET", "/reports/{id:[0-9a-f]+}", {{"action", "edit"}}, handleReportEdit},
        {"report_show", "GET", "/reports/{id:[0-9a-f]+}", {}, handleReportShow},
        // Additions beyond the pages: none of their paths matched a route
        // before, so every answer above stays as it was.
        {"report_csv", "GET", "/reports/{id:[0-9a-f]+}.csv", {}, handleReportCsv},
        {"report_json", "GET", "/reports/{id:[0-9a-f]+}.json", {}, handleReportJson},
        {"report_preview", "POST", "/reports/preview", {}, handleReportPreview},
        {"schema_json", "GET", "/schema.json", {}, handleSchemaJson},
        {"healthz", "GET", "/healthz", {}, handleHealthz},
        {"healthz", "HEAD", "/healthz", {}, handleHealthz},
        {"metrics", "GET", "/metrics", {}, handleMetrics},
    };
    for (const Route& route : routes) {
      Error e = r->Handle(route.method, route.pattern, route.query,
                          CountRoute(metrics::Global().Route(route.name),
                                     rest::Wrap(route.handler)));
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

rest::RawHTTPHandler ServiceHandler() {
  return CountRequests(metrics::Global().Route("unmatched"),
                       NewDispatcher(createRoutes().AsHandler()));
}

}  // namespace velmoria::web
