#include "web/handlers/dashboard_handlers.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "dashboard/catalogue.h"
#include "dashboard/dashboard.h"
#include "logger/global.h"
#include "report/catalogue.h"
#include "web/handlers/cross_site.h"
#include "web/handlers/dashboard_lookup.h"
#include "web/pages/dashboard_pages.h"
#include "web/handlers/handlers.h"
#include "web/handlers/redirect_query.h"
#include "web/handlers/run_blocking.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using dashboard::Dashboard;
using dashboard::Tile;
using logger::Log;

// With sign-in on, a change is logged with who made it, as for reports:
// "handleDashboardSave(<id>): <done> by "<name>"".
void logChange(const rest::Context& ctx, const std::string& id, const char* done) {
  const std::string& who = ctx.Request.SignedInName();
  if (who.empty()) return;
  Log()->Notice("%s(%s): %s by %q", "handleDashboardSave", id, done, who);
}

// The tiles the submitted form asks for. Only as many `tile` values are
// read as it takes to know there are too many, and only `half` values that
// name one of them are kept, so a form of any size costs about its own
// bytes.
std::vector<Tile> formTiles(rest::Context& ctx) {
  std::vector<std::string> ids;
  ctx.Request.ForEachFormValue("tile", [&](std::string_view v) {
    if (!v.empty()) ids.emplace_back(v);
    return ids.size() <= dashboard::kMaxTiles;
  });
  const std::unordered_set<std::string_view> named(ids.begin(), ids.end());
  std::vector<std::string> half;
  std::unordered_set<std::string> seen;
  ctx.Request.ForEachFormValue("half", [&](std::string_view v) {
    if (named.contains(v) && seen.emplace(v).second) half.emplace_back(v);
    return true;
  });
  return dashboard::TilesFromForm(ids, half);
}

}  // namespace

awaitable<void> handleDashboardList(rest::Context ctx) {
  auto all = dashboard::GetAllDashboards();
  if (!all.error.ok()) {
    Log()->Err("handleDashboardList(): %s", all.error);
    renderError(ctx, 500, kDashboardRetrieveError);
    co_return;
  }
  std::vector<PageNamed> list;
  list.reserve(all.value.size());
  for (const auto& d : all.value) list.push_back(PageNamed{d->Id, d->Name});
  std::string page;
  Error e = RenderDashboardList(list, ctx.Request.MayChange(), &page);
  SendPage(ctx, e, page, [](const Error& err) { Log()->Err("handleDashboardList(): %s", err); });
}

awaitable<void> handleDashboardEdit(rest::Context ctx) {
  // The create form has its own path; a path with an id is the edit form.
  const std::string id = ctx.MuxStringVar("id");
  const bool isEdit = !id.empty();
  std::shared_ptr<Dashboard> d;
  std::vector<Tile> tiles;
  if (isEdit) {
    d = FindDashboard(ctx, "handleDashboardEdit", id);
    if (d == nullptr) co_return;
    if (!DashboardTiles(ctx, "handleDashboardEdit", id, *d, &tiles)) co_return;
  } else {
    d = std::make_shared<Dashboard>();
  }
  auto reports = report::GetAllReports();
  if (!reports.error.ok()) {
    Log()->Err("handleDashboardEdit(%s): %s", id, reports.error);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  std::vector<PageNamed> choices;
  choices.reserve(reports.value.size());
  for (const auto& r : reports.value) choices.push_back(PageNamed{r->Id, r->Name});
  // A tile's report shows under its name; one deleted since under its id.
  std::vector<PageFormTile> formTiles;
  formTiles.reserve(tiles.size());
  for (const Tile& t : tiles) {
    std::string_view name = t.ReportId;
    for (const auto& r : reports.value) {
      if (r->Id == t.ReportId) name = r->Name;
    }
    formTiles.push_back(PageFormTile{t.ReportId, name, t.Half});
  }
  const std::string error = ctx.UrlVar("error");
  std::string page;
  Error e = RenderDashboardEdit(PageNamed{d->Id, d->Name}, formTiles, choices, error, isEdit, &page);
  SendPage(ctx, e, page, [](const Error& err) { Log()->Err("handleDashboardEdit(): %s", err); });
}

awaitable<void> handleDashboardSave(rest::Context ctx) {
  const std::string action = ctx.UrlVar("action");
  const std::string id = ctx.MuxStringVar("id");

  // As for reports: a post from another site's page is refused before
  // anything is read or written (it could otherwise plant a dashboard that
  // runs chosen reports, or delete one).
  if (IsCrossSiteRequest(ctx.Request)) {
    Log()->Err("handleDashboardSave(%s): %s", id, "cross-origin request refused");
    renderError(ctx, 403, "cross-origin request refused");
    co_return;
  }

  if (action == "insert") {
    auto d = std::make_shared<Dashboard>();
    d->Name = ctx.Request.FormValue("name");
    const std::vector<Tile> tiles = formTiles(ctx);
    Error err = co_await RunBlocking([&d, &tiles] {
      Error e = dashboard::CheckDashboard(d->Name, tiles);
      if (!e.ok()) return e;
      d->SetTiles(tiles);
      return d->Insert();
    });
    if (!err.ok()) {
      Log()->Err("handleDashboardSave(): %s", err);
      Redirect(ctx, "/dashboards/new?" + EncodeQuerySet({{"error", {err.message()}}}));
      co_return;
    }
    logChange(ctx, d->Id, "inserted");
    Redirect(ctx, "/dashboards/" + d->Id);
    co_return;
  }
  if (action != "update") {
    const std::string msg = Format("unknown action '%s'", action);
    Log()->Err("handleDashboardSave(): %s", msg);
    renderError(ctx, 400, msg);
    co_return;
  }

  std::shared_ptr<Dashboard> d = FindDashboard(ctx, "handleDashboardSave", id);
  if (d == nullptr) co_return;
  auto backToForm = [&](const Error& e) {
    Redirect(ctx, "/dashboards/" + id + "?" +
                      EncodeQuerySet({{"action", {"edit"}}, {"error", {e.message()}}}));
  };
  if (!ctx.Request.FormValue("delete").empty()) {
    // The stored record is removed as it is: the tiles the form sends do
    // not matter (a tile whose report is gone must not keep a dashboard).
    Error err = co_await RunBlocking([&d] { return d->Delete(); });
    if (!err.ok()) {
      Log()->Err("handleDashboardSave(%s): %s", id, err);
      backToForm(err);
      co_return;
    }
    logChange(ctx, id, "deleted");
    Redirect(ctx, "/dashboards");
    co_return;
  }
  // The name stays the stored one, whatever the form sends.
  const std::vector<Tile> tiles = formTiles(ctx);
  bool checked = false;
  Error err = co_await RunBlocking([&d, &tiles, &checked] {
    Error e = dashboard::CheckDashboard(d->Name, tiles);
    if (!e.ok()) return e;
    checked = true;
    d->SetTiles(tiles);
    return d->Update();
  });
  if (!err.ok()) {
    // As for reports, a refused form is not logged; a store failure is.
    if (checked) Log()->Err("handleDashboardSave(%s): %s", id, err);
    backToForm(err);
    co_return;
  }
  logChange(ctx, id, "updated");
  Redirect(ctx, "/dashboards/" + id);
}

}  // namespace velmoria::web
