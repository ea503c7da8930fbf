/*
 * Turns kept report versions into pages and a restore request into one write. The two page
 * handlers read the history first, copy it into plain page structs and render into a local string;
 * the response is touched only once rendering has succeeded, so a failure there can still become a
 * 500 page. The restore hands its write to RunBlocking and answers with a redirect whether it
 * worked or not, carrying the error text in the query.
 */
#include "web/handlers/history_handlers.h"

#include <charconv>
#include <string>
#include <vector>

#include "history/line_diff.h"
#include "history/read.h"
#include "history/version.h"
#include "logger/global.h"
#include "report/catalogue.h"
#include "web/handlers/handlers.h"
#include "web/pages/pages.h"
#include "web/handlers/redirect_query.h"
#include "web/handlers/run_blocking.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using logger::Log;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Leaves `page` without its text when the body was empty, as the two strings are swapped to save a
// copy. Text already in the body stays in front.
void sendRendered(rest::Context& ctx, std::string& page) {
  ctx.Writer.Header().Set("Content-Type", kHtml);
  ctx.Writer.WriteHeader(200);
  std::string& body = ctx.Writer.MutableBody();
  if (body.empty()) {
    body.swap(page);
  } else {
    body.append(page);
  }
}

// A 303 makes the browser fetch the location with GET, so reloading the page it lands on does not
// post the form again.
void redirect(rest::Context& ctx, const std::string& location) {
  ctx.Writer.Header().Set("Location", location);
  ctx.Writer.WriteHeader(303);
}

PageReport pageReport(const history::ReportVersion& r) {
  return PageReport{r.Id, r.Name, r.Type, r.Query};
}

// The form's `version`: a decimal number of 1 to 20 digits that fits 64 bits.
bool parseVersion(std::string_view text, uint64_t* number) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Twenty digits can still be too many: 18446744073709551615 fits, while 99999999999999999999
  // passes the length test and is refused here as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

awaitable<void> handleReportHistory(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  auto [h, err] = history::GetHistory(id);
  if (err) {
    Log()->Err("handleReportHistory(%s): %s", id, err);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  // Past this point a missing current report means there is at least one version, which the
  // front() below relies on.
  if (!h.current.has_value() && h.versions.empty()) {
    renderError(ctx, 404, "Report not found");
    co_return;
  }
  const bool isDeleted = !h.current.has_value();
  std::vector<PageVersion> versions;
  versions.reserve(h.versions.size());
  for (size_t i = 0; i < h.versions.size(); ++i) {
    const history::ReportVersion& v = h.versions[i].version;
    PageVersion p;
    p.number = std::to_string(h.versions[i].number);
    p.change = v.Deleted() ? "deleted" : "replaced";
    p.when = history::FormatUtc(v.ReplacedAt());
    p.by = v.By;
    p.type = v.Type;
    // Against the next newer state: the next version, or the current
    // report for the newest; a deleted report's newest is shown whole.
    const history::ReportVersion* newer =
        i > 0 ? &h.versions[i - 1].version : (h.current ? &*h.current : nullptr);
    // The older text goes first: versions[0] is compared with the current report, versions[1] with
    // versions[0].
    p.diffHtml = newer == nullptr ? history::WholeHtml(v.Query)
                                  : history::DiffHtml(history::LineDiff(v.Query, newer->Query));
    versions.push_back(std::move(p));
  }
  const history::ReportVersion& shown = isDeleted ? h.versions.front().version : *h.current;
  std::string page;
  Error e = RenderReportHistory(pageReport(shown), isDeleted, versions, ctx.UrlVar("error"),
                                ctx.Request.MayChange(), &page);
  if (e) {
    Log()->Err("handleReportHistory(%s): %s", id, e);
    renderError(ctx, 500, "Error rendering template");
    co_return;
  }
  sendRendered(ctx, page);
}

awaitable<void> handleReportRestore(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  // Cross-origin posts and users without the editor right were refused by
  // the route's guard (route_guard.h) before this handler.
  uint64_t number = 0;
  Error err;
  if (!parseVersion(ctx.Request.FormValue("version"), &number)) {
    err = Error::New(std::string(report::kErrUnknownVersion));
  } else {
    const std::string who = ChangedBy(ctx);
    // `id` and `who` are captured by reference, which holds because they live in this coroutine's
    // frame across the co_await; work started without awaiting it here would outlive them.
    err = co_await RunBlocking(
        [&id, number, &who] { return report::RestoreReport(id, number, who); });
  }
  if (err) {
    Log()->Err("handleReportRestore(%s): %s", id, err);
    // Encoding keeps a "&" or a space in the message from breaking the query, which comes out as
    // "action=history&error=...".
    redirect(ctx, "/reports/" + id + "?" +
                      EncodeQuerySet({{"action", {"history"}}, {"error", {err.message()}}}));
    co_return;
  }
  // With sign-in on, the restore is logged with who made it, as saves are.
  if (const std::string& who = ctx.Request.SignedInName(); !who.empty()) {
    Log()->Notice("handleReportRestore(%s): restored by %q", id, who);
  }
  redirect(ctx, "/reports/" + id);
}

awaitable<void> handleReportsDeleted(rest::Context ctx) {
  auto [deleted, err] = history::ListDeleted();
  if (err) {
    Log()->Err("handleReportsDeleted(): %s", err);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  std::vector<PageDeletedReport> entries;
  entries.reserve(deleted.size());
  for (const history::DeletedReport& d : deleted) {
    const history::ReportVersion& v = d.last.version;
    // Filled by position, so the order must follow the fields of PageDeletedReport.
    entries.push_back({d.id, v.Name, v.Type, history::FormatUtc(v.ReplacedAt()), v.By});
  }
  std::string page;
  Error e = RenderReportsDeleted(entries, &page);
  if (e) {
    Log()->Err("handleReportsDeleted(): %s", e);
    renderError(ctx, 500, "Error rendering template");
    co_return;
  }
  sendRendered(ctx, page);
}

}  // namespace velmoria::web
