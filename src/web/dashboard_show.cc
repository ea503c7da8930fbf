#include "web/dashboard_handlers.h"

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
#include "web/dashboard_lookup.h"
#include "web/dashboard_pages.h"
#include "web/handlers.h"
#include "web/pages.h"
#include "web/param_form.h"
#include "web/report_view.h"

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
