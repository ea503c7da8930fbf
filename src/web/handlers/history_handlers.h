// The pages of kept report versions: a report's history (also of a deleted
// report), restoring a version, and the list of deleted reports.
//
//   GET  /reports/{id}?action=history   handleReportHistory
//   POST /reports/{id}?action=restore   handleReportRestore (form field `version`)
//   GET  /reports/deleted               handleReportsDeleted
//
// They answer, log and fail as the other page handlers do (handlers.h):
// store failures are logged at Err and shown as the 500 error page "Error
// retrieving reports"; the restore answers 303, back to the history page
// with `error` when it fails. Store writes run off the I/O threads.
//
// Thread safety: as the other handlers; no state of their own.
// REQUIRES: CompileTemplates() succeeded before the first request.
#ifndef VELMORIA_WEB_HISTORY_HANDLERS_H_
#define VELMORIA_WEB_HISTORY_HANDLERS_H_

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

boost::asio::awaitable<void> handleReportHistory(rest::Context ctx);
boost::asio::awaitable<void> handleReportRestore(rest::Context ctx);
boost::asio::awaitable<void> handleReportsDeleted(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_HISTORY_HANDLERS_H_
