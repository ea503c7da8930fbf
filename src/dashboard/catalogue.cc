/*
 * Reads dashboards from the store, builds tiles from submitted form values and checks a
 * dashboard's name and tiles against the report catalogue. Store errors are passed on to the
 * caller, so an id that is not found, which gives null without an error, stays distinct from a
 * failed read. TilesFromForm keeps the order and any duplicates of the ids, and CheckDashboard
 * refuses the duplicates.
 */
#include "dashboard/catalogue.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "report/catalogue.h"
#include "store/store.h"

namespace velmoria::dashboard {

Result<std::shared_ptr<Dashboard>> GetDashboardById(std::string_view id) {
  auto d = std::make_shared<Dashboard>();
  store::GetResult got = store::Get(id, *d);
  if (got.error) return {nullptr, got.error};
  if (!got.found) return {nullptr, {}};
  return {std::move(d), {}};
}

Result<std::vector<std::shared_ptr<Dashboard>>> GetAllDashboards() {
  store::GetAllResult all = store::GetAll(Dashboard{});
  if (all.error) return {{}, all.error};
  std::vector<std::pair<std::string, std::shared_ptr<Dashboard>>> keyed;
  keyed.reserve(all.models.size());
  for (auto& m : all.models) {
    auto d = std::static_pointer_cast<Dashboard>(std::move(m));
    // std::move is only a cast here; d is emptied inside emplace_back, after the key has been
    // computed from d->Name.
    keyed.emplace_back(report::reportSortKey(d->Name), std::move(d));
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Dashboard>> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return {std::move(out), {}};
}

std::vector<Tile> TilesFromForm(const std::vector<std::string>& ids,
                                const std::vector<std::string>& halfIds) {
  const std::unordered_set<std::string_view> half(halfIds.begin(), halfIds.end());
  std::vector<Tile> tiles;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    tiles.push_back(Tile{id, half.contains(id)});
  }
  return tiles;
}

Error CheckDashboard(std::string_view name, std::span<const Tile> tiles) {
  if (name.empty()) return Error::New("'name' is empty");
  if (tiles.size() > kMaxTiles) return Error::New("'tile' is more than 24 reports");
  for (const Tile& t : tiles) {
    auto found = report::GetReportById(t.ReportId);
    if (!found.error.ok()) return found.error;
    if (found.value == nullptr) return Error::New("'tile' names no report: " + t.ReportId);
  }
  // Runs after the lookups, so an unknown report listed twice is reported as unknown, not as a
  // duplicate.
  std::unordered_set<std::string_view> seen;
  for (const Tile& t : tiles) {
    if (!seen.insert(t.ReportId).second) {
      return Error::New("'tile' names a report twice: " + t.ReportId);
    }
  }
  return {};
}

}  // namespace velmoria::dashboard
