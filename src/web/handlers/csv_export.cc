#include "web/handlers/csv_export.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>

#include "logger/global.h"
#include "pg/pool.h"
#include "report/catalogue.h"
#include "report/convert.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "report/statement.h"
#include "web/handlers/csv.h"
#include "web/handlers/export_gate.h"
#include "web/handlers/handlers.h"
#include "web/pages/param_form.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using logger::Log;

// The body is sent whenever this much CSV text is waiting.
constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

std::string exportStatement(std::string_view query) { return report::ReportStatement(query, 0); }

awaitable<void> handleReportCsv(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  auto found = report::GetReportById(id);
  if (!found.error.ok()) {
    Log()->Err("handleReportCsv(%s): %s", id, found.error);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  if (found.value == nullptr) {
    renderError(ctx, 404, "Report not found");
    co_return;
  }
  const report::Report rep = *found.value;
  // A report with parameters takes their values from the same p_ keys as
  // its page; values that are refused run nothing.
  const RequestParams params = ReadRequestParams(rep.Query, ctx.Request.RawQuery());
  if (params.refused) {
    renderError(ctx, 400, params.refused.message());
    co_return;
  }
  if (!pg::db) {
    Log()->Err("handleReportCsv(%s): %s", id, "PostgreSQL pool is not open");
    renderError(ctx, 500, "PostgreSQL pool is not open");
    co_return;
  }

  // At most two exports run at once, so that one pooled connection is left
  // for report views; a client that leaves while its export waits here
  // leaves the line.
  ExportGate::Pass pass = co_await Exports().Enter(ctx.Request.ClientGone());
  if (!pass) {
    Log()->Info("handleReportCsv(%s): %s", id, "client left while waiting for an export slot");
    ctx.Writer.Abort();
    co_return;
  }

  // No row limit and no byte budget: the rows go out as they come. The
  // client's leaving cancels the wait for a connection and the query.
  pg::StreamOptions opts;
  opts.cancel = ctx.Request.ClientGone();
  opts.params = params.values.values;
  Result<pg::RowCursor> opened = co_await pg::db->Stream(
      exportStatement(params.any() ? params.parsed.text : rep.Query), opts);
  pg::RowCursor& cursor = opened.value;

  rest::ResponseWriter& w = ctx.Writer;
  // The status is left unset until the first chunk goes out, so that an
  // error before then can still be answered with the error page.
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", CsvContentDisposition(rep.Name));
  std::string& out = w.MutableBody();
  bool headerWritten = false;
  // Per column: whether its values get the formula guard (web/handlers/csv.h).
  std::vector<bool> guarded;
  auto writeHeader = [&](const pg::Rows& row) {
    const int cols = row.ColumnCount();
    guarded.resize(static_cast<size_t>(std::max(cols, 0)));
    for (int c = 0; c < cols; ++c) {
      if (c) out.push_back(',');
      // Column names are text of the query's choosing: always guarded.
      AppendCsvGuardedField(&out, row.ColumnName(c));
      guarded[static_cast<size_t>(c)] = CsvGuardedType(row.ColumnType(c));
    }
    if (cols > 0) out += "\r\n";
    headerWritten = true;
  };

  Error failure = opened.error;
  report::ResultValue v;
  std::string scratch;
  std::optional<report::CellReader> reader;  // made at the first row
  while (failure.ok()) {
    // Rows that arrived together are taken without suspending per row.
    const pg::RowCursor::Step step = cursor.TryNext();
    if (step == pg::RowCursor::Step::kWait) {
      co_await cursor.Wait();
      continue;
    }
    if (step == pg::RowCursor::Step::kEnd) break;
    const pg::Rows& row = cursor.Row();
    if (!headerWritten) writeHeader(row);
    // The same Rows object holds each row in turn, with the same columns.
    if (!reader) reader.emplace(row);
    const int cols = row.ColumnCount();
    for (int c = 0; c < cols && failure.ok(); ++c) {
      if (c) out.push_back(',');
      failure = reader->Untyped(0, c, &v);
      AppendCsvValue(&out, v, &scratch, guarded[static_cast<size_t>(c)]);
    }
    out += "\r\n";
    // A client that is gone (or took no byte for the server's write time
    // limit) ends the export. Its connection is closed rather than given
    // back: the server may be blocked sending rows that nobody reads, where
    // neither a cancel nor statement_timeout reaches it.
    if (failure.ok() && out.size() >= kChunkBytes && !co_await w.Flush()) {
      cursor.Abandon();
      co_return;
    }
  }
  if (failure.ok()) failure = cursor.error();
  if (failure.ok()) {
    if (!headerWritten) writeHeader(cursor.Row());
    w.WriteHeader(200);
    co_return;
  }
  // The client that left caused this one: nothing to log or answer.
  if (report::IsCancelled(failure)) {
    cursor.Abandon();
    w.Abort();
    co_return;
  }
  Log()->Err("handleReportCsv(%s): %s", id, failure);
  if (w.Streaming()) {
    // Rows were sent: end without the terminating chunk.
    w.Abort();
    co_return;
  }
  out.clear();
  w.Header().Del("Content-Disposition");
  renderError(ctx, 500, failure.message());
}

}  // namespace velmoria::web
