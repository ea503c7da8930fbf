#include "web/dashboard_handlers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "dashboard/catalogue.h"
#include "dashboard/dashboard.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "report/catalogue.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "web/cross_site.h"
#include "web/dashboard_pages.h"
#include "web/handlers.h"
#include "web/pages.h"
#include "web/param_form.h"
#include "web/redirect_query.h"
#include "web/report_view.h"
#include "web/run_blocking.h"

namespace velmoria::web {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using dashboard::Dashboard;
using dashboard::Tile;
using logger::Log;

constexpr std::string_view kRetrieveError = "Error retrieving dashboards";
constexpr std::string_view kNotFound = "Dashboard not found";

// The dashboard stored under `id`, for the handler named `handler`. When
// the store fails, logs "<handler>(<id>): <error>" and answers 500; when
// there is no such dashboard, answers 404 without logging. Returns null in
// both cases, and the handler then ends.
std::shared_ptr<Dashboard> findDashboard(rest::Context& ctx, const char* handler,
                                         const std::string& id) {
  auto found = dashboard::GetDashboardById(id);
  if (!found.error.ok()) {
    Log()->Err("%s(%s): %s", handler, id, found.error);
    renderError(ctx, 500, kRetrieveError);
    return nullptr;
  }
  if (found.value == nullptr) renderError(ctx, 404, kNotFound);
  return std::move(found.value);
}

// The tiles of `d`; a stored tile list that does not read is logged and
// answered as a failed retrieval (500), and the handler then ends.
bool tilesOf(rest::Context& ctx, const char* handler, const std::string& id, const Dashboard& d,
             std::vector<Tile>* tiles) {
  auto parsed = d.TileList();
  if (!parsed.error.ok()) {
    Log()->Err("%s(%s): %s", handler, id, parsed.error);
    renderError(ctx, 500, kRetrieveError);
    return false;
  }
  *tiles = std::move(parsed.value);
  return true;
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
    renderError(ctx, 500, kRetrieveError);
    co_return;
  }
  std::vector<PageNamed> list;
  list.reserve(all.value.size());
  for (const auto& d : all.value) list.push_back(PageNamed{d->Id, d->Name});
  std::string page;
  Error e = RenderDashboardList(list, &page);
  SendPage(ctx, e, page, [](const Error& err) { Log()->Err("handleDashboardList(): %s", err); });
}

awaitable<void> handleDashboardEdit(rest::Context ctx) {
  // The create form has its own path; a path with an id is the edit form.
  const std::string id = ctx.MuxStringVar("id");
  const bool isEdit = !id.empty();
  std::shared_ptr<Dashboard> d;
  std::vector<Tile> tiles;
  if (isEdit) {
    d = findDashboard(ctx, "handleDashboardEdit", id);
    if (d == nullptr) co_return;
    if (!tilesOf(ctx, "handleDashboardEdit", id, *d, &tiles)) co_return;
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
    Redirect(ctx, "/dashboards/" + d->Id);
    co_return;
  }
  if (action != "update") {
    const std::string msg = Format("unknown action '%s'", action);
    Log()->Err("handleDashboardSave(): %s", msg);
    renderError(ctx, 400, msg);
    co_return;
  }

  std::shared_ptr<Dashboard> d = findDashboard(ctx, "handleDashboardSave", id);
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
  Redirect(ctx, "/dashboards/" + id);
}

namespace {

// One tile of the page being built.
struct TileView {
  Tile tile;
  std::shared_ptr<report::Report> report;  // null: the report is gone
  RequestParams params;                    // its own parameters and values
  Result<PageResult> result;
  std::string body;
};

// Evaluates one tile's report for its page as a report view does (with its
// parameters bound when `bound` holds a text), counted in the evaluation
// metrics like one.
awaitable<Result<PageResult>> evaluateTile(std::shared_ptr<report::Report> rep,
                                           std::shared_ptr<CancelToken> clientGone,
                                           std::optional<report::BoundQuery> bound) {
  const auto started = metrics::Now();
  Result<PageResult> result = co_await EvaluateForPage(
      *rep, std::move(clientGone), bound.has_value() ? &*bound : nullptr);
  metrics::Global().RecordEvaluation(rep->Type, EvaluationOutcome(result.error),
                                     metrics::Now() - started);
  co_return result;
}

// The parameters of the dashboard's one form: the union of its tiles'
// parameters in order of first appearance over the tiles. A parameter's
// input follows its first placeholder in tile order; its default is that
// of the first tile (in tile order) that gives it one.
std::vector<report::Param> sharedParams(const std::vector<TileView>& views) {
  std::vector<report::Param> all;
  for (const TileView& v : views) {
    for (const report::Param& p : v.params.parsed.params) {
      auto same = std::find_if(all.begin(), all.end(),
                               [&p](const report::Param& q) { return q.name == p.name; });
      if (same == all.end()) {
        all.push_back(p);
      } else if (!same->has_default() && p.has_default()) {
        same->default_value = p.default_value;
      }
    }
  }
  return all;
}

// The form of `params` submitting to the dashboard's page; a refresh period
// in force is carried along, so that running the form keeps it.
std::string sharedForm(const std::string& id, const std::vector<report::Param>& params,
                       std::string_view rawQuery, int refresh) {
  std::string form;
  AppendParamForm(&form, "/dashboards/" + id, params, ReadParamValues(rawQuery, params).values);
  if (refresh > 0) {
    const size_t button = form.rfind("<button");
    if (button != std::string::npos) {
      form.insert(button, "<input type=\"hidden\" name=\"refresh\" value=\"" +
                              std::to_string(refresh) + "\">\n");
    }
  }
  return form;
}

}  // namespace

awaitable<void> handleDashboardShow(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  const std::shared_ptr<Dashboard> d = findDashboard(ctx, "handleDashboardShow", id);
  if (d == nullptr) co_return;
  std::vector<Tile> tiles;
  if (!tilesOf(ctx, "handleDashboardShow", id, *d, &tiles)) co_return;

  std::vector<TileView> views(tiles.size());
  for (size_t i = 0; i < tiles.size(); ++i) {
    views[i].tile = tiles[i];
    auto found = report::GetReportById(tiles[i].ReportId);
    if (!found.error.ok()) {
      Log()->Err("handleDashboardShow(%s): report %s: %s", id, tiles[i].ReportId, found.error);
      views[i].result.error = Error::New("Error retrieving reports");
    } else if (found.value == nullptr) {
      views[i].result.error = Error::New("Report not found");
    }
    views[i].report = std::move(found.value);
    // Each tile reads the values of its own parameters (its own default
    // where the request has none); one that cannot run shows why.
    if (views[i].report != nullptr) {
      views[i].params = ReadRequestParams(views[i].report->Query, ctx.Request.RawQuery());
      if (views[i].params.any() && views[i].params.refused) {
        views[i].result.error = views[i].params.refused;
      }
    }
  }

  // Every tile's report at once: the pool decides how many run together.
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                     std::declval<awaitable<Result<PageResult>>>(),
                                     asio::deferred));
  std::vector<Op> ops;
  std::vector<size_t> running;
  const auto executor = co_await asio::this_coro::executor;
  for (size_t i = 0; i < views.size(); ++i) {
    if (views[i].report == nullptr || !views[i].result.error.ok()) continue;
    std::optional<report::BoundQuery> bound;
    if (views[i].params.any()) bound = views[i].params.Bound();
    ops.push_back(asio::co_spawn(
        executor, evaluateTile(views[i].report, ctx.Request.ClientGone(), std::move(bound)),
        asio::deferred));
    running.push_back(i);
  }
  if (!ops.empty()) {
    auto [order, exceptions, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (size_t k = 0; k < running.size(); ++k) {
      if (exceptions[k]) std::rethrow_exception(exceptions[k]);
      views[running[k]].result = std::move(results[k]);
    }
  }

  bool gone = false;
  for (const TileView& v : views) {
    // Gone reports and refused parameter values ran nothing: no fault.
    if (v.report == nullptr || v.result.error.ok()) continue;
    if (v.params.any() && v.params.refused) continue;
    if (report::IsCancelled(v.result.error)) {
      // The browser went away: nobody reads the page, and it is no fault.
      Log()->Info("handleDashboardShow(%s): report %s: %s", id, v.tile.ReportId, v.result.error);
      gone = true;
    } else {
      Log()->Err("handleDashboardShow(%s): report %s: %s", id, v.tile.ReportId, v.result.error);
    }
  }
  if (gone) co_return;

  DashboardShowPage page;
  page.dashboard = PageNamed{d->Id, d->Name};
  page.refresh = RefreshPeriod(ctx.UrlVar("refresh"));
  const std::vector<report::Param> shared = sharedParams(views);
  std::string form;
  if (!shared.empty()) {
    form = sharedForm(id, shared, ctx.Request.RawQuery(), page.refresh);
    page.paramForm = form;
  }
  // The refresh select keeps the page's parameter values.
  const rest::QueryValues& query = ctx.Request.Query();
  if (!query.failed()) {
    for (const auto& [key, value] : query.Pairs()) {
      if (key.starts_with("p_")) page.keep.push_back(PageQueryValue{key, value});
    }
  }
  page.tiles.reserve(views.size());
  for (TileView& v : views) {
    const report::Report none;
    const report::Report& rep = v.report != nullptr ? *v.report : none;
    const PageReport shown{v.report != nullptr ? std::string_view(rep.Id) : v.tile.ReportId,
                           rep.Name, rep.Type, rep.Query};
    Error e;
    if (v.result.error.ok()) {
      e = RenderReportShow(shown, &v.result.value, nullptr, &v.body, nullptr, /*tile=*/true);
    } else {
      const std::string text = v.result.error.message();
      e = RenderReportShow(shown, nullptr, &text, &v.body, nullptr, /*tile=*/true);
    }
    if (!e.ok()) {
      std::string none;
      SendPage(ctx, e, none,
               [&id](const Error& err) { Log()->Err("handleDashboardShow(%s): %s", id, err); });
      co_return;
    }
    page.tiles.push_back(PageTile{v.tile.ReportId,
                                  v.report != nullptr ? std::string_view(rep.Name)
                                                      : std::string_view(v.tile.ReportId),
                                  report::reportTypeToClass(rep.Type), v.tile.Half, v.body});
  }
  std::string out;
  Error e = RenderDashboardShow(page, &out);
  SendPage(ctx, e, out, [&id](const Error& err) { Log()->Err("handleDashboardShow(%s): %s", id, err); });
}

}  // namespace velmoria::web
