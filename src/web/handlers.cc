#include "web/handlers.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "report/catalogue.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "web/assets.h"
#include "web/mime.h"
#include "web/redirect_query.h"
#include "web/page_cache.h"
#include "web/pages.h"
#include "web/param_form.h"
#include "web/report_view.h"
#include "web/run_blocking.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using logger::Log;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The last list page rendered, with the store version it shows: for users
// who may change reports, and for those who may only look (no "Create
// report" button).
VersionedPage listPage;
VersionedPage viewerListPage;

// With sign-in on, a change is logged with who made it:
// "<handler>(<id>): <done> by "<name>"".
void logChange(const rest::Context& ctx, const char* handler, const std::string& id,
               const char* done) {
  const std::string& who = ctx.Request.SignedInName();
  if (who.empty()) return;
  Log()->Notice("%s(%s): %s by %q", handler, id, done, who);
}

PageReport pageReport(const report::Report& r) {
  return PageReport{r.Id, r.Name, r.Type, r.Query};
}

// Sends a page rendered into `page`, or, when rendering failed, logs the
// failure with `logLine` and answers 500.
template <typename LogFn>
void sendPage(rest::Context ctx, const Error& renderErr, std::string& page,
              LogFn logLine) {
  if (!renderErr.ok()) {
    logLine(renderErr);
    renderError(ctx, 500, "Error rendering template");
    return;
  }
  ctx.Writer.Header().Set("Content-Type", kHtml);
  ctx.Writer.WriteHeader(200);
  // The rendered page becomes the body without being copied.
  std::string& body = ctx.Writer.MutableBody();
  if (body.empty()) {
    body.swap(page);
  } else {
    body.append(page);
  }
}

void redirect(rest::Context ctx, const std::string& location) {
  ctx.Writer.Header().Set("Location", location);
  ctx.Writer.WriteHeader(303);
}

}  // namespace

boost::asio::awaitable<void> handleHostRefused(rest::Context ctx) {
  Log()->Err("handleHostRefused(%q): %s", ctx.Request.Header().Get("Host"), "host not allowed");
  renderError(ctx, 403, "host not allowed");
  co_return;
}

void renderError(rest::Context ctx, int status, std::string_view msg) {
  ctx.Writer.Header().Set("Content-Type", kHtml);
  ctx.Writer.WriteHeader(status);
  Error e = RenderErrorPage(msg, &ctx.Writer.MutableBody());
  if (!e.ok()) Log()->Err("renderError(): %s", e);
}

namespace {

// The report stored under `id`, for the handler named `handler`. When the
// store fails, logs "<handler>(<id>): <error>" and answers 500; when there is
// no such report, answers 404 without logging. Returns null in both cases,
// and the handler then ends.
std::shared_ptr<report::Report> findReport(rest::Context& ctx, const char* handler,
                                           const std::string& id) {
  auto found = report::GetReportById(id);
  if (!found.error.ok()) {
    Log()->Err("%s(%s): %s", handler, id, found.error);
    renderError(ctx, 500, "Error retrieving reports");
    return nullptr;
  }
  if (found.value == nullptr) renderError(ctx, 404, "Report not found");
  return std::move(found.value);
}

}  // namespace

awaitable<void> handleReportList(rest::Context ctx) {
  const bool mayChange = ctx.Request.MayChange();
  VersionedPage& cached = mayChange ? listPage : viewerListPage;
  // While the store is at the version the kept page was rendered at, the
  // page is sent again as it is.
  if (Result<store::Version> now = report::CatalogueVersion(); now.error.ok()) {
    if (std::shared_ptr<const std::string> kept = cached.Find(now.value)) {
      ctx.Writer.Header().Set("Content-Type", kHtml);
      ctx.Writer.WriteHeader(200);
      ctx.Writer.MutableBody().append(*kept);
      co_return;
    }
  }
  store::Version at;
  auto all = report::GetAllReports(&at);
  if (!all.error.ok()) {
    Log()->Err("handleReportList(): %s", all.error);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  std::vector<PageReport> reports;
  reports.reserve(all.value.size());
  for (const auto& r : all.value) reports.push_back(pageReport(*r));
  std::string page;
  Error e = RenderReportList(reports, mayChange, &page);
  if (e.ok()) cached.Keep(at, page);
  sendPage(ctx, e, page,
           [](const Error& err) { Log()->Err("handleReportList(): %s", err); });
}

namespace {

// The report page of a report with parameters: the form above the result,
// and the values in use on the CSV link. Values that are refused run
// nothing: the page shows why where an evaluation error would stand.
awaitable<void> showWithParams(rest::Context ctx, const report::Report& rep,
                               const RequestParams& params) {
  const std::string& id = rep.Id;
  std::string form;
  AppendParamForm(&form, "/reports/" + rep.Id, params.parsed.params, params.values.values);
  const std::string csvQuery = ParamQueryString(params.parsed.params, params.values.values);
  const PageParams pageParams{form, csvQuery};
  std::string page;
  Error e;
  if (params.refused) {
    const std::string text = params.refused.message();
    e = RenderReportShow(pageReport(rep), nullptr, &text, ctx.Request.MayChange(), &page,
                         &pageParams);
  } else {
    const report::BoundQuery bound = params.Bound();
    const auto started = metrics::Now();
    Result<PageResult> result = co_await EvaluateForPage(rep, ctx.Request.ClientGone(), &bound);
    metrics::Global().RecordEvaluation(rep.Type, EvaluationOutcome(result.error),
                                       metrics::Now() - started);
    if (report::IsCancelled(result.error)) {
      Log()->Info("handleReportShow(%s): %s", id, result.error);
      co_return;
    }
    if (!result.error.ok()) {
      Log()->Err("handleReportShow(%s): %s", id, result.error);
      const std::string text = result.error.message();
      e = RenderReportShow(pageReport(rep), nullptr, &text, ctx.Request.MayChange(), &page,
                         &pageParams);
    } else {
      e = RenderReportShow(pageReport(rep), &result.value, nullptr, ctx.Request.MayChange(),
                           &page, &pageParams);
    }
  }
  sendPage(ctx, e, page, [&id](const Error& err) {
    Log()->Err("handleReportShow(%s): %s", id, err);
  });
}

}  // namespace

awaitable<void> handleReportShow(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  const std::shared_ptr<report::Report> found = findReport(ctx, "handleReportShow", id);
  if (found == nullptr) co_return;
  const report::Report& rep = *found;
  const RequestParams params = ReadRequestParams(rep.Query, ctx.Request.RawQuery());
  if (params.any()) {
    co_await showWithParams(ctx, rep, params);
    co_return;
  }
  const auto started = metrics::Now();
  Result<PageResult> result = co_await EvaluateForPage(rep, ctx.Request.ClientGone());
  metrics::Global().RecordEvaluation(rep.Type, EvaluationOutcome(result.error),
                                     metrics::Now() - started);
  std::string page;
  Error e;
  if (report::IsCancelled(result.error)) {
    // The browser went away: nobody reads the page, and it is no fault.
    Log()->Info("handleReportShow(%s): %s", id, result.error);
    co_return;
  }
  if (!result.error.ok()) {
    Log()->Err("handleReportShow(%s): %s", id, result.error);
    const std::string text = result.error.message();
    e = RenderReportShow(pageReport(rep), nullptr, &text, ctx.Request.MayChange(), &page);
  } else {
    e = RenderReportShow(pageReport(rep), &result.value, nullptr, ctx.Request.MayChange(),
                         &page);
  }
  sendPage(ctx, e, page, [&id](const Error& err) {
    Log()->Err("handleReportShow(%s): %s", id, err);
  });
}

awaitable<void> handleReportEdit(rest::Context ctx) {
  const bool isEdit = ctx.UrlVar("action") == "edit";
  std::shared_ptr<report::Report> rep;
  if (isEdit) {
    const std::string id = ctx.MuxStringVar("id");
    rep = findReport(ctx, "handleReportEdit", id);
    if (rep == nullptr) co_return;
  } else {
    rep = std::make_shared<report::Report>();
  }
  const std::string error = ctx.UrlVar("error");
  std::string page;
  Error e = RenderReportEdit(pageReport(*rep), error, isEdit, &page);
  sendPage(ctx, e, page,
           [](const Error& err) { Log()->Err("handleReportEdit(): %s", err); });
}

awaitable<void> handleReportSave(rest::Context ctx) {
  const std::string action = ctx.UrlVar("action");
  const std::string id = ctx.MuxStringVar("id");

  // Cross-origin posts and users without the editor right were refused by
  // the route's guard (route_guard.h) before this handler.

  std::shared_ptr<report::Report> rep;
  if (action == "insert") {
    rep = std::make_shared<report::Report>();
  } else if (action == "update") {
    rep = findReport(ctx, "handleReportSave", id);
    if (rep == nullptr) co_return;
  } else {
    const std::string msg = Format("unknown action '%s'", action);
    Log()->Err("handleReportSave(): %s", msg);
    renderError(ctx, 400, msg);
    co_return;
  }

  if (action == "insert") rep->Name = ctx.Request.FormValue("name");
  rep->Type = ctx.Request.FormValue("type");
  rep->Query = ctx.Request.FormValue("query");
  Error err = rep->Validate();

  if (action == "insert") {
    if (err.ok()) {
      err = co_await RunBlocking([&rep] { return rep->Insert(); });
    }
    if (!err.ok()) {
      Log()->Err("handleReportSave(): %s", err);
      redirect(ctx, "/reports?" + EncodeQuerySet({{"error", {err.message()}}}));
      co_return;
    }
    logChange(ctx, "handleReportSave", rep->Id, "inserted");
    redirect(ctx, "/reports/" + rep->Id);
    co_return;
  }

  auto backToForm = [&](const Error& e) {
    redirect(ctx, "/reports/" + id + "?" +
                      EncodeQuerySet({{"action", {"edit"}},
                                      {"error", {e.message()}}}));
  };
  if (!err.ok()) {
    backToForm(err);
    co_return;
  }
  const bool isDelete = !ctx.Request.FormValue("delete").empty();
  err = co_await RunBlocking(
      [&rep, isDelete] { return isDelete ? rep->Delete() : rep->Update(); });
  if (!err.ok()) {
    Log()->Err("handleReportSave(%s): %s", id, err);
    backToForm(err);
    co_return;
  }
  logChange(ctx, "handleReportSave", id, isDelete ? "deleted" : "updated");
  redirect(ctx, isDelete ? std::string("/") : "/reports/" + id);
}

awaitable<void> handleGetAsset(rest::Context ctx) {
  const std::string filePath =
      Format("bindata/assets/%s", ctx.MuxStringVar("file"));
  auto data = Asset(filePath);
  if (!data.error.ok()) {
    renderError(ctx, 404, "Not found");
    co_return;
  }
  ctx.Writer.Header().Add("Content-Type", guessMimeType(filePath));
  ctx.Writer.WriteHeader(200);
  ctx.Writer.Write(data.value);
}

}  // namespace velmoria::web
