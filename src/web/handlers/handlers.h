// The page handlers: list, show, create/edit form, form submission and the
// two static assets, plus the error page and the asset content types.
//
// Every handler answers whole pages rendered into a buffer (the error page
// is rendered into the response directly), logs its failures at level Err
// as "<handler>(<id>): <error>", and never lets a failure escape. With
// sign-in on, each insert, update and delete is logged at Notice as
// "<handler>(<id>): inserted by "<name>"" (updated, deleted), and the pages
// of a user without the editor right leave out the buttons that lead to
// changes; cross-origin posts and such users never reach the form handlers
// (web/routing/route_guard.h). Store
// writes and report evaluations run off the I/O threads (RunBlocking and
// the pool's own coroutines).
//
// Thread safety: handlers run concurrently with each other and themselves;
// they share only read-only state (compiled templates, the asset table).
// REQUIRES: CompileTemplates() succeeded before the first request.
#ifndef VELMORIA_WEB_HANDLERS_H_
#define VELMORIA_WEB_HANDLERS_H_

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "rest/context.h"

namespace velmoria::web {

boost::asio::awaitable<void> handleReportList(rest::Context ctx);
boost::asio::awaitable<void> handleReportShow(rest::Context ctx);
boost::asio::awaitable<void> handleReportEdit(rest::Context ctx);
boost::asio::awaitable<void> handleReportSave(rest::Context ctx);
// POST /reports/preview[?id=ID]: the form posted (name, type, query and
// any p_<name> fields) comes back filled in, followed by its result as the
// report page would show it; nothing is stored. Edit mode when `id` names
// a stored report, create mode otherwise. Its route changes data: the
// route guard refuses cross-origin posts and users without the editor
// right before it runs, as for handleReportSave.
boost::asio::awaitable<void> handleReportPreview(rest::Context ctx);
boost::asio::awaitable<void> handleGetAsset(rest::Context ctx);

// Answers a request that the server's host check refused: logs it at Err
// and answers the error page "host not allowed" with status 403.
boost::asio::awaitable<void> handleHostRefused(rest::Context ctx);

// The name a change made by this request records in the kept versions:
// the signed-in user's, empty while sign-in is off.
std::string ChangedBy(const rest::Context& ctx);

// Answers with the error page showing `msg`, with status `status`.
void renderError(rest::Context ctx, int status, std::string_view msg);

// For the handlers of other pages (dashboards): sends `page` (taking its
// text) as the 200 answer, or, when `renderErr` is set, calls `logLine`
// with it and answers 500 "Error rendering template", as the report pages
// do.
void SendPage(rest::Context ctx, const Error& renderErr, std::string& page,
              const std::function<void(const Error&)>& logLine);
// Answers 303 with `location`, as the report forms' posts do.
void Redirect(rest::Context ctx, const std::string& location);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_HANDLERS_H_
