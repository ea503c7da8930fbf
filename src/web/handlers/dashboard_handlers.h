// The dashboard page handlers: the list, the form (create and edit), its
// submission, and the dashboard page, which runs every tile's report.
//
// They follow the report pages' rules: pages rendered into a buffer, the
// same error page, failures logged at Err as "<handler>(<id>): <error>",
// form failures sent back to the form with `error`, the same cross-origin
// refusal of the form posts.
//
// Thread safety: handlers run concurrently with each other and themselves.
// REQUIRES: CompileTemplates() succeeded before the first request.
#ifndef VELMORIA_WEB_DASHBOARD_HANDLERS_H_
#define VELMORIA_WEB_DASHBOARD_HANDLERS_H_

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

boost::asio::awaitable<void> handleDashboardList(rest::Context ctx);
// GET /dashboards/new (create) and /dashboards/{id}?action=edit (edit).
boost::asio::awaitable<void> handleDashboardEdit(rest::Context ctx);
// POST /dashboards?action=insert and /dashboards/{id}?action=update.
boost::asio::awaitable<void> handleDashboardSave(rest::Context ctx);
// GET /dashboards/{id}: the tiles' reports run at once on the pool (which
// runs at most three queries at a time); the page is answered when every
// tile is done. When the browser leaves, every tile's wait or query is
// given up and nothing is answered.
boost::asio::awaitable<void> handleDashboardShow(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_DASHBOARD_HANDLERS_H_
