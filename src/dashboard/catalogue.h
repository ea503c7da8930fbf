// The dashboard catalogue: fetching, listing and checking dashboards.
//
// Dashboards come back as std::shared_ptr<Dashboard>, each a fresh record
// owned by the caller. The catalogue reads reports (through the report
// catalogue) only to check that a dashboard's tiles name stored reports; it
// never writes them.
//
// Thread safety: every function may be called from any number of threads at
// once (each store call is one transaction of the model store).
#ifndef VELMORIA_DASHBOARD_CATALOGUE_H_
#define VELMORIA_DASHBOARD_CATALOGUE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dashboard/dashboard.h"

namespace velmoria::dashboard {

// The dashboard stored under `id` (used as given). Not stored: a null
// pointer and no error. On a store or decoding error: a null pointer and
// that error.
Result<std::shared_ptr<Dashboard>> GetDashboardById(std::string_view id);

// Every stored dashboard, sorted by name as reports are (lower-cased UTF-8
// bytes, see report::reportSortKey). No dashboards (a store without the
// bucket included): an empty list and no error.
Result<std::vector<std::shared_ptr<Dashboard>>> GetAllDashboards();

// The tiles a submitted form asks for: `ids` are the form's `tile` values in
// order, `halfIds` its `half` values. Empty ids are left out; a tile is half
// width when its id is among `halfIds` (half ids that are no tile are
// ignored). Nothing is checked here.
std::vector<Tile> TilesFromForm(const std::vector<std::string>& ids,
                                const std::vector<std::string>& halfIds);

// Every check of a dashboard named `name` with `tiles` about to be stored,
// the first failing one giving the error: "'name' is empty"; "'tile' is
// more than 24 reports"; "'tile' names no report: <id>" (the first such
// tile); "'tile' names a report twice: <id>". A failure to read a report
// passes through unchanged.
Error CheckDashboard(std::string_view name, std::span<const Tile> tiles);

}  // namespace velmoria::dashboard

#endif  // VELMORIA_DASHBOARD_CATALOGUE_H_
