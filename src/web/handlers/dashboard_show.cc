#include "web/handlers/dashboard_handlers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dashboard/dashboard.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "report/catalogue.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "web/handlers/dashboard_lookup.h"
#include "web/pages/dashboard_pages.h"
#include "web/handlers/handlers.h"
#include "web/pages/pages.h"
#include "web/pages/param_form.h"
#include "web/handlers/report_view.h"

namespace velmoria::web {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using dashboard::Dashboard;
using dashboard::Tile;
using logger::Log;

// One tile of the page being built.
struct TileView {
  Tile tile;
  std::shared_ptr<report::Report> report;  // null: the report is gone
  RequestParams params;                    // its own parameters and values
  Result<PageResult> result;
  std::string body;
  Error renderError;  // of rendering `body`
};

// Renders the body of `v`: its result, or the error that stands in its
// place (the report gone, its values refused, its query failed).
Error renderTile(TileView& v) {
  const report::Report none;
  const report::Report& rep = v.report != nullptr ? *v.report : none;
  const PageReport shown{v.report != nullptr ? std::string_view(rep.Id) : v.tile.ReportId,
                         rep.Name, rep.Type, rep.Query};
  v.body.clear();
  if (v.result.error.ok()) {
    return RenderReportShow(shown, &v.result.value, nullptr, /*mayChange=*/true, &v.body, nullptr,
                            /*tile=*/true);
  }
  const std::string text = v.result.error.message();
  return RenderReportShow(shown, nullptr, &text, /*mayChange=*/true, &v.body, nullptr, /*tile=*/true);
}

// Runs one tile's report for its page as a report view does (with its
// parameters bound when `bound` holds a text), counted in the evaluation
// metrics like one, and renders the tile's body from the result: the
// report page's own rendering in tile form. Writes only `*v`.
awaitable<void> runTile(TileView* v, std::shared_ptr<CancelToken> clientGone,
                        std::optional<report::BoundQuery> bound) {
  const report::Report& rep = *v->report;
  const auto started = metrics::Now();
  v->result = co_await EvaluateForPage(rep, std::move(clientGone),
                                       bound.has_value() ? &*bound : nullptr);
  metrics::Global().RecordEvaluation(rep.Type, EvaluationOutcome(v->result.error),
                                     metrics::Now() - started);
  if (v->result.error.ok()) v->renderError = renderTile(*v);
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
  const std::shared_ptr<Dashboard> d = FindDashboard(ctx, "handleDashboardShow", id);
  if (d == nullptr) co_return;
  std::vector<Tile> tiles;
  if (!DashboardTiles(ctx, "handleDashboardShow", id, *d, &tiles)) co_return;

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
  // They stay on this thread: handing tiles to other I/O threads measured
  // slower (waking a thread costs more than converting a tile's rows).
  using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                     std::declval<awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  for (TileView& v : views) {
    if (v.report == nullptr || !v.result.error.ok()) continue;
    std::optional<report::BoundQuery> bound;
    if (v.params.any()) bound = v.params.Bound();
    ops.push_back(asio::co_spawn(own, runTile(&v, ctx.Request.ClientGone(), std::move(bound)),
                                 asio::deferred));
  }
  if (!ops.empty()) {
    auto [order, exceptions] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const std::exception_ptr& e : exceptions) {
      if (e) std::rethrow_exception(e);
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
  page.mayChange = ctx.Request.MayChange();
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
    // Tiles that ran have their body; the others show their error.
    Error e = v.result.error.ok() ? v.renderError : renderTile(v);
    if (!e.ok()) {
      std::string unsent;
      SendPage(ctx, e, unsent,
               [&id](const Error& err) { Log()->Err("handleDashboardShow(%s): %s", id, err); });
      co_return;
    }
    const bool found = v.report != nullptr;
    page.tiles.push_back(PageTile{v.tile.ReportId,
                                  found ? std::string_view(v.report->Name)
                                        : std::string_view(v.tile.ReportId),
                                  report::reportTypeToClass(found ? v.report->Type : ""),
                                  v.tile.Half, v.body});
  }
  std::string out;
  Error e = RenderDashboardShow(page, &out);
  SendPage(ctx, e, out, [&id](const Error& err) { Log()->Err("handleDashboardShow(%s): %s", id, err); });
}

}  // namespace velmoria::web
