// The dashboard pages' shared first step: the dashboard a request names,
// and its tiles, each failure answered as every dashboard page answers it.
//
// Thread safety: may be called from any number of handlers at once.
#ifndef VELMORIA_WEB_DASHBOARD_LOOKUP_H_
#define VELMORIA_WEB_DASHBOARD_LOOKUP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/dashboard.h"
#include "rest/context.h"

namespace velmoria::web {

inline constexpr std::string_view kDashboardRetrieveError = "Error retrieving dashboards";

// The dashboard stored under `id`, for the handler named `handler`. When
// the store fails, logs "<handler>(<id>): <error>" and answers 500 "Error
// retrieving dashboards"; when there is no such dashboard, answers 404
// "Dashboard not found" without logging. Returns null in both cases, and
// the handler then ends.
std::shared_ptr<dashboard::Dashboard> FindDashboard(rest::Context& ctx, const char* handler,
                                                    const std::string& id);

// Fills *tiles with the tiles of `d` and returns true; a stored tile list
// that does not read is logged and answered as a failed retrieval (500),
// and false returned (the handler then ends).
bool DashboardTiles(rest::Context& ctx, const char* handler, const std::string& id,
                    const dashboard::Dashboard& d, std::vector<dashboard::Tile>* tiles);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_DASHBOARD_LOOKUP_H_
