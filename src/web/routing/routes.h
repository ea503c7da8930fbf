// The service's route table.
//
//   1 GET  /assets/{file:.+}                       handleGetAsset
//   2 GET  /                                       handleReportList
//   3 POST /reports              action=insert     handleReportSave
//   4 POST /reports/{id:[0-9a-f]+} action=update   handleReportSave
//   5 GET  /reports                                handleReportEdit
//   6 GET  /reports/{id:[0-9a-f]+} action=edit     handleReportEdit
//   7 GET  /reports/{id:[0-9a-f]+} action=history  handleReportHistory
//   8 POST /reports/{id:[0-9a-f]+} action=restore  handleReportRestore
//   9 GET  /reports/{id:[0-9a-f]+}                 handleReportShow
//  10 GET  /reports/{id:[0-9a-f]+}.csv             handleReportCsv
//  11 GET  /reports/{id:[0-9a-f]+}.json            handleReportJson
//  12 GET  /reports/deleted                        handleReportsDeleted
//  13 POST /reports/preview                        handleReportPreview
//  14 GET  /schema.json                            handleSchemaJson
//  15 GET  /healthz                                handleHealthz
//  16 HEAD /healthz                                handleHealthz
//  17 GET  /metrics                                handleMetrics
//  18 GET  /dashboards                             handleDashboardList
//  19 GET  /dashboards/new                         handleDashboardEdit
//  20 POST /dashboards           action=insert     handleDashboardSave
//  21 POST /dashboards/{id:[0-9a-f]+} action=update handleDashboardSave
//  22 GET  /dashboards/{id:[0-9a-f]+} action=edit  handleDashboardEdit
//  23 GET  /dashboards/{id:[0-9a-f]+}              handleDashboardShow
//
// Routes 3 to 6 (the form pages and form posts), the restore of a kept
// version, the preview and the dashboard forms and posts change data: a cross-origin
// post to them is refused, and so is a signed-in user without the editor
// right (route_guard.h).
//
// Each route's requests are counted and timed under its name in the request
// metrics (metrics/metrics.h); requests that no route takes count as
// "unmatched".
//
// Route flags: kRunsQuery marks a read that runs a query (9, 10, 11, 23,
// and the catalogue query of 14):
// one that a page of another site makes without a top-level navigation
// (IsCrossSiteSubrequest, web/cross_site.h) is refused with 403 and the
// error page "cross-site request refused", logged at Err as
// "<logName>(<id>): cross-site request refused", before its handler runs.
// kCacheable (1) lets the answer be cached: every other answer keeps the
// "Cache-Control: no-store" that all answers start with
// (web/routing/security_headers.h).
//
// REQUIRES: the page templates were compiled (CompileTemplates in
// web/pages.h, done by start-up before the options are read) before the
// first request reaches a handler.
//
// Thread safety: the first call builds the table (start-up, one thread);
// afterwards it is read-only and may serve any number of requests at once.
#ifndef VELMORIA_WEB_ROUTES_H_
#define VELMORIA_WEB_ROUTES_H_

#include <vector>

#include "auth/sign_in.h"
#include "rest/context.h"
#include "web/routing/router.h"

namespace velmoria::web {

enum RouteFlags : unsigned {
  kRunsQuery = 1u << 0,
  kCacheable = 1u << 1,
};

// A route's right, which every entry of the table states: the type has no
// default, so no route can be added without saying whether it changes the
// stored data (and so needs the editor right; see route_guard.h).
struct Right {
  constexpr explicit Right(RouteAccess a) : access(a) {}
  RouteAccess access;
};
inline constexpr Right kReadsData{RouteAccess::kReads};
inline constexpr Right kChangesData{RouteAccess::kChanges};

// One row of the route table.
struct RouteEntry {
  const char* name;  // the route's label in the request metrics
  const char* method;
  const char* pattern;
  std::vector<QueryCondition> query;
  Right right;          // reads or changes data; no default
  const char* logName;  // the handler's name in the log lines of refusals
  rest::HTTPHandler handler;
  unsigned flags = 0;
};

// The process-wide route table; lives until the process ends.
const Router& createRoutes();

// The whole request handler of the service: with `signIn` (--users) the
// sign-in front door (sign_in_door.h), then the front dispatcher and the
// route table, with every request counted in the request metrics.
// REQUIRES: `signIn`, when not null, outlives the handler.
rest::RawHTTPHandler ServiceHandler(auth::SignIn* signIn = nullptr);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ROUTES_H_
