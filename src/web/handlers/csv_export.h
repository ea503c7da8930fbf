// GET /reports/{id}.csv: the full result of a report's query as a CSV
// download (web/csv.h for the text).
//
// The report's query is trimmed as for the report page and run without the
// page's row limit; the rows are written and sent in chunks as they arrive,
// so the service's memory stays flat whatever the size of the result. Every
// report type exports the rows of its query, a chart's as the table page
// would show them. An export holds one pooled PostgreSQL connection while it
// runs; when the client goes away the query is cancelled on the server.
//
// A report with parameters takes their values from the query string's p_
// keys, as its page does (web/pages/param_form.h), and runs with them bound;
// missing or refused values run nothing and get the error page 400 with the
// message ("missing value for parameter <name>", ...).
//
// Answers: unknown id, the error page 404 "Report not found"; a store
// failure, 500 "Error retrieving reports"; a query error before the first
// row, the error page 500 with the message. An error after rows were sent
// ends the response without its terminating chunk, so the client sees an
// incomplete download and never a short file that looks whole. Errors are
// logged at Err as "handleReportCsv(<id>): <error>".
//
// Thread safety: runs concurrently with other handlers and itself.
#ifndef VELMORIA_WEB_CSV_EXPORT_H_
#define VELMORIA_WEB_CSV_EXPORT_H_

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

// The statement an export runs for `query`: trimmed as for the page, then
// wrapped as "SELECT * FROM ( <query>\n) xs" without a row limit.
std::string exportStatement(std::string_view query);

boost::asio::awaitable<void> handleReportCsv(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CSV_EXPORT_H_
