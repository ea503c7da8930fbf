#include "web/handlers/handlers.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "history/read.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "report/catalogue.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "web/pages/assets.h"
#include "web/pages/mime.h"
#include "web/handlers/redirect_query.h"
#include "web/pages/page_cache.h"
#include "web/pages/pages.h"
#include "web/pages/param_form.h"
#include "web/handlers/report_view.h"
#include "web/handlers/run_blocking.h"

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

std::string ChangedBy(const rest::Context& ctx) { return ctx.Request.SignedInName(); }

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
      ctx.Writer.SetSharedBody(std::move(kept));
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
  // The link to the deleted reports shows when there are any. The page is
  // kept only when both reads saw the same state of the store.
  store::Version deletedAt;
  Result<bool> anyDeleted = history::AnyDeleted(&deletedAt);
  if (!anyDeleted.error.ok()) {
    Log()->Err("handleReportList(): %s", anyDeleted.error);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  std::string page;
  Error e = RenderReportList(reports, mayChange, &page, anyDeleted.value);
  if (e.ok() && deletedAt == at) cached.Keep(at, page);
  sendPage(ctx, e, page,
           [](const Error& err) { Log()->Err("handleReportList(): %s", err); });
}

namespace {

// Runs `rep` as a report view does: with its parameters' values bound when
// it has parameters (refused values run nothing and give the refusal as the
// error), through the same evaluation, counted in the metrics. A failure is
// logged as "<handler>(<id>): <error>". Null when the browser went away
// (logged at Info: nobody reads the page, and it is no fault).
awaitable<std::optional<Result<PageResult>>> evaluateView(rest::Context& ctx,
                                                          const report::Report& rep,
                                                          const RequestParams& params,
                                                          const char* handler,
                                                          const std::string& id) {
  if (params.any() && params.refused) {
    co_return Result<PageResult>{{}, params.refused};
  }
  const report::BoundQuery bound = params.any() ? params.Bound() : report::BoundQuery();
  const auto started = metrics::Now();
  Result<PageResult> result = co_await EvaluateForPage(rep, ctx.Request.ClientGone(),
                                                       params.any() ? &bound : nullptr);
  metrics::Global().RecordEvaluation(rep.Type, EvaluationOutcome(result.error),
                                     metrics::Now() - started);
  if (report::IsCancelled(result.error)) {
    Log()->Info("%s(%s): %s", handler, id, result.error);
    co_return std::nullopt;
  }
  if (!result.error.ok()) Log()->Err("%s(%s): %s", handler, id, result.error);
  co_return result;
}

}  // namespace

awaitable<void> handleReportShow(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  const std::shared_ptr<report::Report> found = findReport(ctx, "handleReportShow", id);
  if (found == nullptr) co_return;
  const report::Report& rep = *found;
  const RequestParams params = ReadRequestParams(rep.Query, ctx.Request.RawQuery());
  std::optional<Result<PageResult>> view =
      co_await evaluateView(ctx, rep, params, "handleReportShow", id);
  if (!view) co_return;
  // A report with parameters: the form above the result, and the values in
  // use on the CSV link.
  std::string form;
  std::string csvQuery;
  PageParams pageParams;
  if (params.any()) {
    AppendParamForm(&form, "/reports/" + rep.Id, params.parsed.params, params.values.values);
    csvQuery = ParamQueryString(params.parsed.params, params.values.values);
    pageParams = PageParams{form, csvQuery};
  }
  std::string page;
  Error e;
  const std::string text = view->error.message();
  e = RenderReportShow(pageReport(rep), view->error.ok() ? &view->value : nullptr,
                       view->error.ok() ? nullptr : &text, ctx.Request.MayChange(), &page,
                       params.any() ? &pageParams : nullptr);
  sendPage(ctx, e, page, [&id](const Error& err) {
    Log()->Err("handleReportShow(%s): %s", id, err);
  });
}

awaitable<void> handleReportPreview(rest::Context ctx) {
  const std::string id = ctx.UrlVar("id");
  // The id as log lines may show it: only when it can be an id (lower-case
  // hexadecimal), so that no posted text reaches the log.
  const bool idLooksValid =
      !id.empty() && id.size() <= 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  const std::string logId = idLooksValid ? id : std::string();
  // Edit mode when `id` names a stored report: its id and stored name stay
  // (an update never changes them); the type and query are the posted ones.
  report::Report rep;
  bool isEdit = false;
  if (idLooksValid) {
    auto found = report::GetReportById(id);
    if (!found.error.ok()) {
      Log()->Err("handleReportPreview(%s): %s", logId, found.error);
      renderError(ctx, 500, "Error retrieving reports");
      co_return;
    }
    if (found.value != nullptr) {
      isEdit = true;
      rep.Id = found.value->Id;
      rep.Name = found.value->Name;
    }
  }
  if (!isEdit) rep.Name = ctx.Request.FormValue("name");
  rep.Type = ctx.Request.FormValue("type");
  rep.Query = ctx.Request.FormValue("query");
  const RequestParams params = ReadPostedParams(
      rep.Query, [&ctx](std::string_view key) { return ctx.Request.FormValue(key); });
  std::optional<Result<PageResult>> view =
      co_await evaluateView(ctx, rep, params, "handleReportPreview", rep.Id);
  if (!view) co_return;
  std::string form;
  PageParams pageParams;
  if (params.any()) {
    const std::string run = isEdit ? "/reports/preview?id=" + rep.Id : "/reports/preview";
    AppendParamFields(&form, run, params.parsed.params, params.values.values);
    pageParams = PageParams{form, {}};
  }
  std::string page;
  const std::string text = view->error.message();
  Error e = RenderReportPreview(pageReport(rep), isEdit,
                                view->error.ok() ? &view->value : nullptr,
                                view->error.ok() ? nullptr : &text, &page,
                                params.any() ? &pageParams : nullptr);
  sendPage(ctx, e, page,
           [](const Error& err) { Log()->Err("handleReportPreview(): %s", err); });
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
  const std::string who = ChangedBy(ctx);
  err = co_await RunBlocking(
      [&rep, isDelete, &who] { return isDelete ? rep->Delete(who) : rep->Update(who); });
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

void SendPage(rest::Context ctx, const Error& renderErr, std::string& page,
              const std::function<void(const Error&)>& logLine) {
  sendPage(ctx, renderErr, page, logLine);
}

void Redirect(rest::Context ctx, const std::string& location) { redirect(ctx, location); }

}  // namespace velmoria::web
