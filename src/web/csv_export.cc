/*
 * Answers a report's CSV download by running its stored query and writing the rows out in chunks.
 * The handler looks the report up, wraps its SQL as a subquery and awaits the pool. Failures up to
 * that point become error pages; once the 200 is written, a failing cell aborts the response
 * instead.
 */
#include "web/csv_export.h"

#include <memory>
#include <string>

#include "logger/global.h"
#include "pg/pool.h"
#include "report/catalogue.h"
#include "report/convert.h"
#include "report/report.h"
#include "web/csv.h"
#include "web/handlers.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using logger::Log;

// The body is sent whenever this much CSV text is waiting.
constexpr size_t kChunkBytes = 64 * 1024;

bool trailingJunk(char c) {
  return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string exportStatement(std::string_view query) {
  // A semicolon inside the parentheses would be a syntax error, so the tail is cut: "SELECT 1; "
  // gives "SELECT * FROM ( SELECT 1", a line break and ") xs".
  size_t end = query.size();
  while (end > 0 && trailingJunk(query[end - 1])) --end;
  std::string out = "SELECT * FROM ( ";
  out.append(query.substr(0, end));
  // The line break ends a trailing "--" comment in the query, which would otherwise swallow the
  // closing parenthesis.
  out += "\n) xs";
  return out;
}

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
  if (!pg::db) {
    Log()->Err("handleReportCsv(%s): %s", id, "PostgreSQL pool is not open");
    renderError(ctx, 500, "PostgreSQL pool is not open");
    co_return;
  }

  Result<pg::Rows> rows = co_await pg::db->Query(exportStatement(rep.Query));
  if (!rows.error.ok()) {
    Log()->Err("handleReportCsv(%s): %s", id, rows.error);
    renderError(ctx, 500, rows.error.message());
    co_return;
  }

  rest::ResponseWriter& w = ctx.Writer;
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", CsvContentDisposition(rep.Name));
  w.WriteHeader(200);
  std::string& out = w.MutableBody();
  const pg::Rows& rs = rows.value;
  const int cols = rs.ColumnCount();
  for (int c = 0; c < cols; ++c) {
    if (c) out.push_back(',');
    AppendCsvField(&out, rs.ColumnName(c));
  }
  out += "\r\n";
  report::CellReader reader(rs);
  report::ResultValue v;
  std::string scratch;
  for (int r = 0; r < rs.RowCount(); ++r) {
    for (int c = 0; c < cols; ++c) {
      if (c) out.push_back(',');
      if (Error e = reader.Untyped(r, c, &v)) {
        Log()->Err("handleReportCsv(%s): %s", id, e);
        // Earlier rows may already be sent; ending normally would let a cut-off file pass for a
        // whole one.
        w.Abort();
        co_return;
      }
      AppendCsvValue(&out, v, &scratch);
    }
    out += "\r\n";
    // Tested after whole rows, so a long row can take the buffer past 65536 bytes; a false Flush
    // ends the export.
    if (out.size() >= kChunkBytes && !co_await w.Flush()) co_return;
  }
}

}  // namespace velmoria::web
