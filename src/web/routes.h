// The service's route table.
//
//   1 GET  /assets/{file:.+}                       handleGetAsset
//   2 GET  /                                       handleReportList
//   3 POST /reports              action=insert     handleReportSave
//   4 POST /reports/{id:[0-9a-f]+} action=update   handleReportSave
//   5 GET  /reports                                handleReportEdit
//   6 GET  /reports/{id:[0-9a-f]+} action=edit     handleReportEdit
//   7 GET  /reports/{id:[0-9a-f]+}                 handleReportShow
//   8 GET  /reports/{id:[0-9a-f]+}.csv             handleReportCsv
//   9 GET  /reports/{id:[0-9a-f]+}.json            handleReportJson
//  10 POST /reports/preview                        handleReportPreview
//  11 GET  /schema.json                            handleSchemaJson
//  12 GET  /healthz                                handleHealthz
//  13 HEAD /healthz                                handleHealthz
//  14 GET  /metrics                                handleMetrics
//
// Each route's requests are counted and timed under its name in the request
// metrics (metrics/metrics.h); requests that no route takes count as
// "unmatched".
//
// Route flags: kRunsQuery marks a read that runs a query (7, 8, 9, and the
// catalogue query of 11):
// one that a page of another site makes without a top-level navigation
// (IsCrossSiteSubrequest, web/cross_site.h) is refused with 403 and the
// error page "cross-site request refused", logged at Err as
// "<logName>(<id>): cross-site request refused", before its handler runs.
// kCacheable (1) lets the answer be cached: every other answer keeps the
// "Cache-Control: no-store" that all answers start with
// (web/security_headers.h).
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

#include "rest/context.h"
#include "web/router.h"

namespace velmoria::web {

enum RouteFlags : unsigned {
  kRunsQuery = 1u << 0,
  kCacheable = 1u << 1,
};

// One row of the route table.
struct RouteEntry {
  const char* name;  // the route's label in the request metrics
  const char* method;
  const char* pattern;
  std::vector<QueryCondition> query;
  rest::HTTPHandler handler;
  unsigned flags = 0;
  // With kRunsQuery: the handler's name in the refusal's log line.
  const char* logName = "";
};

// The process-wide route table; lives until the process ends.
const Router& createRoutes();

// The whole request handler of the service: the front dispatcher, then the
// route table, with every request counted in the request metrics.
rest::RawHTTPHandler ServiceHandler();

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ROUTES_H_
