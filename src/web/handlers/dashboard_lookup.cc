/*
 * Fetches a dashboard and its tiles for the page handlers and, on failure, sends the error page
 * itself, so a handler that gets null or false must return without answering again.
 */
#include "web/handlers/dashboard_lookup.h"

#include <utility>

#include "dashboard/catalogue.h"
#include "logger/global.h"
#include "web/handlers/handlers.h"

namespace velmoria::web {

std::shared_ptr<dashboard::Dashboard> FindDashboard(rest::Context& ctx, const char* handler,
                                                    const std::string& id) {
  auto found = dashboard::GetDashboardById(id);
  if (!found.error.ok()) {
    logger::Log()->Err("%s(%s): %s", handler, id, found.error);
    renderError(ctx, 500, kDashboardRetrieveError);
    return nullptr;
  }
  if (found.value == nullptr) renderError(ctx, 404, "Dashboard not found");
  // Null passes through here after the 404. The move is written out because a member of a local is
  // not moved implicitly.
  return std::move(found.value);
}

bool DashboardTiles(rest::Context& ctx, const char* handler, const std::string& id,
                    const dashboard::Dashboard& d, std::vector<dashboard::Tile>* tiles) {
  // *tiles is assigned only after the list has parsed, so a failure leaves it untouched.
  auto parsed = d.TileList();
  if (!parsed.error.ok()) {
    logger::Log()->Err("%s(%s): %s", handler, id, parsed.error);
    renderError(ctx, 500, kDashboardRetrieveError);
    return false;
  }
  *tiles = std::move(parsed.value);
  return true;
}

}  // namespace velmoria::web
