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
#include "web/route_guard.h"
#include "web/sign_in_door.h"

namespace velmoria::web {

namespace {

// A route's right, which every entry of the table states: the type has no
// default, so no route can be added without saying whether it changes the
// stored data (and so needs the editor right; see route_guard.h).
struct Right {
  constexpr explicit Right(RouteAccess a) : access(a) {}
  RouteAccess access;
};
constexpr Right kReadsData{RouteAccess::kReads};
constexpr Right kChangesData{RouteAccess::kChanges};

}  // namespace

const Router& createRoutes() {
  static const Router* const router = [] {
    auto* r = new Router(AdmitRoute);
    struct Route {
      const char* name;  // the route's label in the request metrics
      const char* method;
      const char* pattern;
      std::vector<QueryCondition> query;
      Right right;
      const char* handlerName;  // for the guard's log lines
      rest::HTTPHandler handler;
    };
    const Route routes[] = {
        {"asset", "GET", "/assets/{file:.+}", {}, kReadsData, "handleGetAsset", handleGetAsset},
        {"report_list", "GET", "/", {}, kReadsData, "handleReportList", handleReportList},
        {"report_insert", "POST", "/reports", {{"action", "insert"}}, kChangesData,
         "handleReportSave", handleReportSave},
        {"report_update", "POST", "/reports/{id:[0-9a-f]+}", {{"action", "update"}},
         kChangesData, "handleReportSave", handleReportSave},
        {"report_new", "GET", "/reports", {}, kChangesData, "handleReportEdit", handleReportEdit},
        {"report_edit", "GET", "/reports/{id:[0-9a-f]+}", {{"action", "edit"}}, kChangesData,
         "handleReportEdit", handleReportEdit},
        {"report_show", "GET", "/reports/{id:[0-9a-f]+}", {}, kReadsData, "handleReportShow",
         handleReportShow},
        // Additions beyond the pages: none of their paths matched a route
        // before, so every answer above stays as it was.
        {"report_csv", "GET", "/reports/{id:[0-9a-f]+}.csv", {}, kReadsData, "handleReportCsv",
         handleReportCsv},
        {"report_json", "GET", "/reports/{id:[0-9a-f]+}.json", {}, kReadsData,
         "handleReportJson", handleReportJson},
        {"healthz", "GET", "/healthz", {}, kReadsData, "handleHealthz", handleHealthz},
        {"healthz", "HEAD", "/healthz", {}, kReadsData, "handleHealthz", handleHealthz},
        {"metrics", "GET", "/metrics", {}, kReadsData, "handleMetrics", handleMetrics},
    };
    for (const Route& route : routes) {
      Error e = r->Handle(route.method, route.pattern, route.query,
                          CountRoute(metrics::Global().Route(route.name),
                                     rest::Wrap(route.handler)),
                          RouteInfo{route.handlerName, route.right.access});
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

rest::RawHTTPHandler ServiceHandler(auth::SignIn* signIn) {
  rest::RawHTTPHandler counted = CountRequests(metrics::Global().Route("unmatched"),
                                               NewDispatcher(createRoutes().AsHandler()));
  if (signIn == nullptr) return counted;
  return RequireSignIn(signIn, std::move(counted));
}

}  // namespace velmoria::web
