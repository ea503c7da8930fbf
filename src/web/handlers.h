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
// (web/route_guard.h). Store
// writes and report evaluations run off the I/O threads (RunBlocking and
// the pool's own coroutines).
//
// Thread safety: handlers run concurrently with each other and themselves;
// they share only read-only state (compiled templates, the asset table).
// REQUIRES: CompileTemplates() succeeded before the first request.
#ifndef VELMORIA_WEB_HANDLERS_H_
#define VELMORIA_WEB_HANDLERS_H_

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

boost::asio::awaitable<void> handleReportList(rest::Context ctx);
boost::asio::awaitable<void> handleReportShow(rest::Context ctx);
boost::asio::awaitable<void> handleReportEdit(rest::Context ctx);
boost::asio::awaitable<void> handleReportSave(rest::Context ctx);
boost::asio::awaitable<void> handleGetAsset(rest::Context ctx);

// Answers a request that the server's host check refused: logs it at Err
// and answers the error page "host not allowed" with status 403.
boost::asio::awaitable<void> handleHostRefused(rest::Context ctx);

// Answers with the error page showing `msg`, with status `status`.
void renderError(rest::Context ctx, int status, std::string_view msg);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_HANDLERS_H_
