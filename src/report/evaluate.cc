#include "report/evaluate.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "report/convert.h"
#include "report/report.h"
#include "report/statement.h"

namespace velmoria::report {

namespace {

const char kProgressFormat[] =
    "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
const char kRatioFormat[] = "Ratio report results have to be of format <string, numeric>";
const char kBarFormat[] =
    "Bar report results have to be of format <string, numeric1, ..., numericN>";

// An error travels with an empty grid, so callers do not see a partly filled one.
Result<ResultGrid> failed(Error err) { return {ResultGrid(), std::move(err)}; }

}  // namespace

std::string limitResultRows(std::string_view query) {
  return ReportStatement(query, kResultRowLimit);
}

namespace {

// What each report type does with the rows: a column count that ColumnsOk
// refuses fails with kColumnRule and the count; the result keeps the first
// KeptColumns(count) columns of the first kMaxRows rows, and
// ReadRow(reader, r, values) fills the kept values of row r, one per kept
// column (or fails, which ends the evaluation with its error). Rows past
// kMaxRows are not read at all; they still arrive (and count against the
// byte budget), so a failure of the server while sending them is reported.
struct EveryRowAndColumn {
  static constexpr size_t kMaxRows = static_cast<size_t>(-1);
  static int KeptColumns(int cols) { return cols; }
};

struct TableShape : EveryRowAndColumn {
  static constexpr std::string_view kColumnRule =
      "Table report results have to have at least 1 column";
  static bool ColumnsOk(int cols) { return cols >= 1; }
  static Error ReadRow(const CellReader& reader, int r, std::span<ResultValue> values) {
    for (int c = 0; c < static_cast<int>(values.size()); ++c) {
      if (Error err = reader.Untyped(r, c, &values[c])) return err;
    }
    return Error();
  }
};

struct ProgressShape : EveryRowAndColumn {
  static constexpr std::string_view kColumnRule =
      "Progress report results have to have at least 2 columns";
  static bool ColumnsOk(int cols) { return cols >= 2; }
  static Error ReadRow(const CellReader& reader, int r, std::span<ResultValue> values) {
    ResultTime at;
    // Whatever the reader's error (NULL, another kind, undecodable text), the one format message
    // replaces it. An infinite timestamp ends here too, as Time refuses it.
    if (reader.Time(r, 0, &at)) return Error::New(kProgressFormat);
    values[0] = std::move(at);
    for (int c = 1; c < static_cast<int>(values.size()); ++c) {
      double v;
      // Float also parses text, so a numeric cell, which the reader gives as the bytes "1.50",
      // passes as 1.5.
      if (reader.Float(r, c, &v)) return Error::New(kProgressFormat);
      values[c] = v;
    }
    return Error();
  }
};

struct RatioShape : EveryRowAndColumn {
  static constexpr std::string_view kColumnRule =
      "Ratio report results have to have exactly 2 columns";
  static bool ColumnsOk(int cols) { return cols == 2; }
  static Error ReadRow(const CellReader& reader, int r, std::span<ResultValue> values) {
    std::string label;
    // The label's own error names its column and the two kinds.
    if (Error err = reader.Text(r, 0, &label)) return err;
    double v;
    if (reader.Float(r, 1, &v)) return Error::New(kRatioFormat);
    // The label is stored as a string even if the column held a number: 7 becomes "7". The row is
    // written only once both cells have converted.
    values[0] = std::move(label);
    values[1] = v;
    return Error();
  }
};

// Categories against numbers: a label (read as for ratio) and any number of
// series after it.
struct BarShape : EveryRowAndColumn {
  static constexpr std::string_view kColumnRule =
      "Bar report results have to have at least 2 columns";
  static bool ColumnsOk(int cols) { return cols >= 2; }
  static Error ReadRow(const CellReader& reader, int r, std::span<ResultValue> values) {
    std::string label;
    // The label's own error names its column and the two kinds.
    if (Error err = reader.Text(r, 0, &label)) return err;
    values[0] = std::move(label);
    for (int c = 1; c < static_cast<int>(values.size()); ++c) {
      double v;
      if (reader.Float(r, c, &v)) return Error::New(kBarFormat);
      values[c] = v;
    }
    return Error();
  }
};

// One figure: the first row's first column, and its second column (a
// caption) when there is one, each as the client gives it. Further rows and
// columns are dropped.
struct NumberShape {
  static constexpr std::string_view kColumnRule =
      "Number report results have to have at least 1 column";
  static constexpr size_t kMaxRows = 1;
  static bool ColumnsOk(int cols) { return cols >= 1; }
  static int KeptColumns(int cols) { return cols < 2 ? cols : 2; }
  static Error ReadRow(const CellReader& reader, int r, std::span<ResultValue> values) {
    for (int c = 0; c < static_cast<int>(values.size()); ++c) {
      if (Error err = reader.Untyped(r, c, &values[c])) return err;
    }
    return Error();
  }
};

// A ratio query with three columns fails with "Ratio report results have to have exactly 2 columns
// (was 3)".
template <typename Shape>
Error checkColumns(int cols) {
  if (Shape::ColumnsOk(cols)) return Error();
  return Error::New(std::string(Shape::kColumnRule) + " (was " + std::to_string(cols) + ")");
}

// Starts the grid for a result whose first row has arrived: the names of its
// first `cols` columns.
void startGrid(const pg::Rows& rows, int cols, size_t expected_rows, ResultGrid* grid) {
  grid->Columns.reserve(cols);
  for (int c = 0; c < cols; ++c) grid->Columns.emplace_back(rows.ColumnName(c));
  grid->Values.reserve(expected_rows * static_cast<size_t>(cols));
}

// A complete row set: none give an empty result.
template <typename Shape>
Result<ResultGrid> collect(const pg::Rows& rows) {
  ResultGrid grid;
  const int n = static_cast<int>(
      std::min(static_cast<size_t>(rows.RowCount()), Shape::kMaxRows));
  if (n == 0) return {std::move(grid), Error()};
  if (Error err = checkColumns<Shape>(rows.ColumnCount())) return failed(err);
  const int cols = Shape::KeptColumns(rows.ColumnCount());
  startGrid(rows, cols, static_cast<size_t>(n), &grid);
  grid.Values.resize(static_cast<size_t>(n) * static_cast<size_t>(cols));
  CellReader reader(rows);
  for (int r = 0; r < n; ++r) {
    std::span<ResultValue> values(grid.Values.data() + static_cast<size_t>(r) * cols,
                                  static_cast<size_t>(cols));
    if (Error err = Shape::ReadRow(reader, r, values)) return failed(err);
  }
  return {std::move(grid), Error()};
}

// The rows of a cursor, shaped as they arrive. A failure ends the reading;
// destroying the cursor then cancels what the server still sends.
template <typename Shape>
boost::asio::awaitable<Result<ResultGrid>> collectStream(pg::RowCursor& cursor) {
  ResultGrid grid;
  const pg::Rows& row = cursor.Row();  // the same object for every row
  std::optional<CellReader> reader;
  size_t cols = 0;
  size_t kept = 0;  // rows read into the grid
  for (;;) {
    // Rows that arrived together are taken without suspending per row.
    const pg::RowCursor::Step step = cursor.TryNext();
    if (step == pg::RowCursor::Step::kWait) {
      co_await cursor.Wait();
      continue;
    }
    if (step == pg::RowCursor::Step::kEnd) break;
    if (!reader) {
      if (Error err = checkColumns<Shape>(row.ColumnCount())) co_return failed(err);
      const int keptColumns = Shape::KeptColumns(row.ColumnCount());
      cols = static_cast<size_t>(keptColumns);
      startGrid(row, keptColumns, std::min<size_t>(kResultRowLimit, Shape::kMaxRows), &grid);
      reader.emplace(row);
    }
    if (kept == Shape::kMaxRows) continue;  // arrives, but is not shown
    ++kept;
    const size_t at = grid.Values.size();
    grid.Values.resize(at + cols);
    if (Error err = Shape::ReadRow(*reader, cursor.RowIndex(),
                                   std::span<ResultValue>(grid.Values.data() + at, cols))) {
      co_return failed(err);
    }
  }
  if (cursor.error()) co_return failed(cursor.error());
  co_return Result<ResultGrid>{std::move(grid), Error()};
}

}  // namespace

Result<ResultGrid> table(const pg::Rows& rows) { return collect<TableShape>(rows); }
Result<ResultGrid> progress(const pg::Rows& rows) { return collect<ProgressShape>(rows); }
Result<ResultGrid> ratio(const pg::Rows& rows) { return collect<RatioShape>(rows); }
Result<ResultGrid> bar(const pg::Rows& rows) { return collect<BarShape>(rows); }
Result<ResultGrid> number(const pg::Rows& rows) { return collect<NumberShape>(rows); }

// Goes by the message text, so these errors must reach it unaltered: a cancellation has to match
// whole, an oversized result only by its prefix. Anything else, shape messages included, counts as
// kError.
Outcome Classify(const Error& err) {
  if (err.ok()) return Outcome::kOk;
  const std::string& m = err.message();
  if (m == pg::kCancelledMessage) return Outcome::kCancelled;
  if (m.starts_with(pg::kTooLargePrefix)) return Outcome::kTooLarge;
  return Outcome::kError;
}

boost::asio::awaitable<Result<ResultGrid>> EvaluateGridQuery(
    pg::Pool& pool, std::string type, std::string query, std::shared_ptr<CancelToken> cancel,
    std::vector<std::string> params) {
  // The shape's reader is chosen before the query runs, so that an unknown
  // type never takes a connection.
  boost::asio::awaitable<Result<ResultGrid>> (*collectRows)(pg::RowCursor&) = nullptr;
  if (type == "ratio") {
    collectRows = &collectStream<RatioShape>;
  } else if (type == "table") {
    collectRows = &collectStream<TableShape>;
  } else if (type == "progress") {
    collectRows = &collectStream<ProgressShape>;
  } else if (type == "bar") {
    collectRows = &collectStream<BarShape>;
  } else if (type == "number") {
    collectRows = &collectStream<NumberShape>;
  } else {
    co_return failed(Error::New("Unknown type"));
  }
  pg::StreamOptions opts;
  opts.row_limit = kResultRowLimit;
  opts.byte_budget = kResultByteBudget;
  opts.cancel = std::move(cancel);
  std::string sql = limitResultRows(query);
  // The server splits a text into statements only at a semicolon. Without
  // one (trailing ones are gone by now), the text is a single SELECT ending
  // in the wrapper's LIMIT, which as its last clause applies to its top
  // level (a LIMIT of a subquery would need a parenthesis after it; a
  // comment or quote the report's text leaves open swallows the wrapper's
  // end and fails), so the server sends at most kResultRowLimit rows and
  // the result may come whole.
  // With bound parameters the text goes through the extended protocol,
  // which takes one statement only (the server refuses more), so it ends in
  // the wrapper's LIMIT whatever semicolons its literals hold.
  opts.bounded_rows = !params.empty() || sql.find(';') == std::string::npos;
  opts.params = std::move(params);
  Result<pg::RowCursor> cursor = co_await pool.Stream(std::move(sql), std::move(opts));
  if (cursor.error) co_return failed(cursor.error);
  co_return co_await collectRows(cursor.value);
}

boost::asio::awaitable<Result<ResultGrid>> EvaluateGrid(const Report& r,
                                                        std::shared_ptr<CancelToken> cancel,
                                                        const BoundQuery* bound) {
  std::string type = r.Type;
  std::string query = bound ? bound->text : r.Query;
  std::vector<std::string> params = bound ? bound->values : std::vector<std::string>();
  if (!pg::db && IsReportType(type)) {
    co_return failed(Error::New("PostgreSQL pool is not open"));
  }
  if (!pg::db) co_return failed(Error::New("Unknown type"));
  co_return co_await EvaluateGridQuery(*pg::db, std::move(type), std::move(query),
                                       std::move(cancel), std::move(params));
}

namespace {

// Passes an error on beside an empty result; only a grid read to its end is converted.
Result<ReportResult> keyed(Result<ResultGrid> grid) {
  if (grid.error) return {ReportResult(), std::move(grid.error)};
  return {ToReportResult(std::move(grid.value)), Error()};
}

}  // namespace

boost::asio::awaitable<Result<ReportResult>> EvaluateQuery(pg::Pool& pool, std::string type,
                                                           std::string query,
                                                           std::shared_ptr<CancelToken> cancel,
                                                           std::vector<std::string> params) {
  co_return keyed(co_await EvaluateGridQuery(pool, std::move(type), std::move(query),
                                             std::move(cancel), std::move(params)));
}

boost::asio::awaitable<Result<ReportResult>> Evaluate(const Report& r,
                                                      std::shared_ptr<CancelToken> cancel) {
  co_return keyed(co_await EvaluateGrid(r, std::move(cancel)));
}

}  // namespace velmoria::report
