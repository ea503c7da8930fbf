#include "web/routing/routes.h"

#include <cstdio>
#include <cstdlib>

#include "metrics/metrics.h"
#include "logger/global.h"
#include "web/handlers/cross_site.h"
#include "web/handlers/csv_export.h"
#include "web/handlers/dashboard_handlers.h"
#include "web/routing/dispatcher.h"
#include "web/handlers/handlers.h"
#include "web/handlers/health.h"
#include "web/handlers/history_handlers.h"
#include "web/handlers/metrics_handler.h"
#include "web/handlers/report_json.h"
#include "web/routing/route_guard.h"
#include "web/handlers/schema_json.h"
#include "web/routing/sign_in_door.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;

// A read that runs a query, made by a page of another site behind the
// visitor's back, is refused before its handler runs (cross_site.h).
awaitable<void> refuseCrossSiteQuery(const char* logName, rest::HTTPHandler next,
                                     rest::Context ctx) {
  if (IsCrossSiteSubrequest(ctx.Request)) {
    logger::Log()->Err("%s(%s): %s", logName, ctx.MuxStringVar("id"),
                       "cross-site request refused");
    renderError(ctx, 403, "cross-site request refused");
    co_return;
  }
  co_await next(ctx);
}

// A route's handler with what its flags ask for.
rest::HTTPHandler withRouteFlags(const RouteEntry& route) {
  rest::HTTPHandler h = route.handler;
  if (route.flags & kRunsQuery) {
    h = [logName = route.logName, next = std::move(h)](rest::Context ctx) {
      return refuseCrossSiteQuery(logName, next, ctx);
    };
  }
  if (route.flags & kCacheable) {
    h = [next = std::move(h)](rest::Context ctx) {
      ctx.Writer.Header().Del("Cache-Control");
      return next(ctx);
    };
  }
  return h;
}

}  // namespace

const Router& createRoutes() {
  static const Router* const router = [] {
    auto* r = new Router(AdmitRoute);
    const RouteEntry routes[] = {
        {"asset", "GET", "/assets/{file:.+}", {}, kReadsData, "handleGetAsset", handleGetAsset,
         kCacheable},
        {"report_list", "GET", "/", {}, kReadsData, "handleReportList", handleReportList},
        {"report_insert", "POST", "/reports", {{"action", "insert"}}, kChangesData,
         "handleReportSave", handleReportSave},
        {"report_update", "POST", "/reports/{id:[0-9a-f]+}", {{"action", "update"}},
         kChangesData, "handleReportSave", handleReportSave},
        {"report_new", "GET", "/reports", {}, kChangesData, "handleReportEdit", handleReportEdit},
        {"report_edit", "GET", "/reports/{id:[0-9a-f]+}", {{"action", "edit"}}, kChangesData,
         "handleReportEdit", handleReportEdit},
        // Kept versions: these two queries reached the show handler before.
        // Every signed-in user may read a report's history; a restore needs
        // the editor right, and the guard refuses cross-origin restores as
        // it does saves.
        {"report_history", "GET", "/reports/{id:[0-9a-f]+}", {{"action", "history"}},
         kReadsData, "handleReportHistory", handleReportHistory},
        {"report_restore", "POST", "/reports/{id:[0-9a-f]+}", {{"action", "restore"}},
         kChangesData, "handleReportRestore", handleReportRestore},
        {"report_show", "GET", "/reports/{id:[0-9a-f]+}", {}, kReadsData, "handleReportShow",
         handleReportShow, kRunsQuery},
        // Additions beyond the pages: none of their paths matched a route
        // before, so every answer above stays as it was.
        {"report_csv", "GET", "/reports/{id:[0-9a-f]+}.csv", {}, kReadsData, "handleReportCsv",
         handleReportCsv, kRunsQuery},
        {"report_json", "GET", "/reports/{id:[0-9a-f]+}.json", {}, kReadsData,
         "handleReportJson", handleReportJson, kRunsQuery},
        {"reports_deleted", "GET", "/reports/deleted", {}, kReadsData, "handleReportsDeleted",
         handleReportsDeleted},
        // The preview is a form post that runs any SQL: as the save, editors
        // only, and cross-origin posts are refused (route_guard.h).
        {"report_preview", "POST", "/reports/preview", {}, kChangesData, "handleReportPreview",
         handleReportPreview},
        {"schema_json", "GET", "/schema.json", {}, kReadsData, "handleSchemaJson",
         handleSchemaJson, kRunsQuery},
        {"healthz", "GET", "/healthz", {}, kReadsData, "handleHealthz", handleHealthz},
        {"healthz", "HEAD", "/healthz", {}, kReadsData, "handleHealthz", handleHealthz},
        {"metrics", "GET", "/metrics", {}, kReadsData, "handleMetrics", handleMetrics},
        {"dashboard_list", "GET", "/dashboards", {}, kReadsData, "handleDashboardList",
         handleDashboardList},
        {"dashboard_new", "GET", "/dashboards/new", {}, kChangesData, "handleDashboardEdit",
         handleDashboardEdit},
        {"dashboard_insert", "POST", "/dashboards", {{"action", "insert"}}, kChangesData,
         "handleDashboardSave", handleDashboardSave},
        {"dashboard_update", "POST", "/dashboards/{id:[0-9a-f]+}", {{"action", "update"}},
         kChangesData, "handleDashboardSave", handleDashboardSave},
        {"dashboard_edit", "GET", "/dashboards/{id:[0-9a-f]+}", {{"action", "edit"}},
         kChangesData, "handleDashboardEdit", handleDashboardEdit},
        // The dashboard page runs every tile's query.
        {"dashboard_show", "GET", "/dashboards/{id:[0-9a-f]+}", {}, kReadsData,
         "handleDashboardShow", handleDashboardShow, kRunsQuery},
    };
    for (const RouteEntry& route : routes) {
      Error e = r->Handle(route.method, route.pattern, route.query,
                          CountRoute(metrics::Global().Route(route.name),
                                     rest::Wrap(withRouteFlags(route))),
                          RouteInfo{route.logName, route.right.access});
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
