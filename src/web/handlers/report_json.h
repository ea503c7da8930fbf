// GET /reports/{id}.json: a report's evaluated result as JSON, through the
// service's JSON response tool (rest::responder: no JSONP, no CORS headers).
//
// The body is the evaluated result in the JSON form the report page embeds
// for its charts: an object with "columns" (the column names) and "rows" (one
// object per row, members in ascending byte order of their names), both
// null when the query gave no rows; times as RFC 3339 strings, NULL as
// null; indented with tabs by the tool. Every report type answers so. A
// report with parameters takes their values from the p_ keys of the query
// string, as its page does (web/pages/param_form.h).
//
// Errors are the tool's error objects {"code": N, "message": "..."}:
//   unknown id                          404, code 1, "Report not found"
//   a parameter missing or refused      400, code 2, the message
//   ("missing value for parameter <name>", "invalid value for parameter
//   <name>", "$n is not allowed in a report with parameters")
//   the evaluation failed               500, code 3, its message
//   a value that JSON cannot hold (NaN, an infinity, a year outside 0 to
//   9999)                               500, code 4, the encoder's message
//   the store failed                    500, code 5, "Error retrieving reports"
// The body is encoded before the status is chosen, so a result that cannot
// be written never goes out as a success. Store and evaluation failures are
// logged at Err as "handleReportJson(<id>): <error>"; a requester that went
// away gets nothing (logged at Info), its query cancelled.
//
// Thread safety: runs concurrently with other handlers and itself.
#ifndef VELMORIA_WEB_REPORT_JSON_H_
#define VELMORIA_WEB_REPORT_JSON_H_

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "report/result.h"
#include "rest/context.h"

namespace velmoria::web {

// The JSON text (compact, as the encoder writes it) of `grid` in the form
// above, or the encoder's error.
Result<std::string> ReportResultJson(const report::ResultGrid& grid);

boost::asio::awaitable<void> handleReportJson(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_REPORT_JSON_H_
