#include "report/evaluate.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "report/convert.h"
#include "report/report.h"

namespace velmoria::report {

namespace {

const char kProgressFormat[] =
    "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
const char kRatioFormat[] = "Ratio report results have to be of format <string, numeric>";

bool isTrailingJunk(char c) {
  return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

Result<ResultGrid> failed(Error err) { return {ResultGrid(), std::move(err)}; }

}  // namespace

std::string limitResultRows(std::string_view query) {
  size_t end = query.size();
  while (end > 0 && isTrailingJunk(query[end - 1])) --end;
  std::string out = "SELECT * FROM ( ";
  out.append(query.substr(0, end));
  out += "\n) xs LIMIT ";
  out += std::to_string(kResultRowLimit);
  return out;
}

namespace {

// What every report type does with the rows: none give an empty result; a
// column count that `columnsOk` refuses fails with `columnRule` and the
// count; otherwise `readRow(reader, r, values)` fills the values of row r,
// one per column (or fails, which ends the evaluation with its error).
template <typename ColumnsOk, typename ReadRow>
Result<ResultGrid> collect(const pg::Rows& rows, ColumnsOk columnsOk,
                           std::string_view columnRule, ReadRow readRow) {
  ResultGrid grid;
  const int n = rows.RowCount();
  if (n == 0) return {std::move(grid), Error()};
  const int cols = rows.ColumnCount();
  if (!columnsOk(cols)) {
    return failed(Error::New(std::string(columnRule) + " (was " + std::to_string(cols) + ")"));
  }
  grid.Columns.reserve(cols);
  for (int c = 0; c < cols; ++c) grid.Columns.emplace_back(rows.ColumnName(c));
  grid.Values.resize(static_cast<size_t>(n) * static_cast<size_t>(cols));
  CellReader reader(rows);
  for (int r = 0; r < n; ++r) {
    std::span<ResultValue> values(grid.Values.data() + static_cast<size_t>(r) * cols,
                                  static_cast<size_t>(cols));
    if (Error err = readRow(reader, r, values)) return failed(err);
  }
  return {std::move(grid), Error()};
}

}  // namespace

Result<ResultGrid> table(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols >= 1; },
      "Table report results have to have at least 1 column",
      [](CellReader& reader, int r, std::span<ResultValue> values) -> Error {
        for (int c = 0; c < static_cast<int>(values.size()); ++c) {
          if (Error err = reader.Untyped(r, c, &values[c])) return err;
        }
        return Error();
      });
}

Result<ResultGrid> progress(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols >= 2; },
      "Progress report results have to have at least 2 columns",
      [](CellReader& reader, int r, std::span<ResultValue> values) -> Error {
        ResultTime at;
        if (reader.Time(r, 0, &at)) return Error::New(kProgressFormat);
        values[0] = std::move(at);
        for (int c = 1; c < static_cast<int>(values.size()); ++c) {
          double v;
          if (reader.Float(r, c, &v)) return Error::New(kProgressFormat);
          values[c] = v;
        }
        return Error();
      });
}

Result<ResultGrid> ratio(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols == 2; },
      "Ratio report results have to have exactly 2 columns",
      [](CellReader& reader, int r, std::span<ResultValue> values) -> Error {
        std::string label;
        // The label's own error names its column and the two kinds.
        if (Error err = reader.Text(r, 0, &label)) return err;
        double v;
        if (reader.Float(r, 1, &v)) return Error::New(kRatioFormat);
        values[0] = std::move(label);
        values[1] = v;
        return Error();
      });
}

Outcome Classify(const Error& err) {
  if (err.ok()) return Outcome::kOk;
  const std::string& m = err.message();
  if (m == pg::kCancelledMessage) return Outcome::kCancelled;
  if (m.starts_with(pg::kTooLargePrefix)) return Outcome::kTooLarge;
  return Outcome::kError;
}

boost::asio::awaitable<Result<ResultGrid>> EvaluateGridQuery(pg::Pool& pool, std::string type,
                                                             std::string query) {
  Result<ResultGrid> (*shape)(const pg::Rows&);
  if (type == "ratio") {
    shape = ratio;
  } else if (type == "table") {
    shape = table;
  } else if (type == "progress") {
    shape = progress;
  } else {
    co_return failed(Error::New("Unknown type"));
  }
  Result<pg::Rows> rows = co_await pool.Query(limitResultRows(query));
  if (rows.error) co_return failed(rows.error);
  co_return shape(rows.value);
}

boost::asio::awaitable<Result<ResultGrid>> EvaluateGrid(const Report& r) {
  std::string type = r.Type;
  std::string query = r.Query;
  if (!pg::db && (type == "table" || type == "progress" || type == "ratio")) {
    co_return failed(Error::New("PostgreSQL pool is not open"));
  }
  if (!pg::db) co_return failed(Error::New("Unknown type"));
  co_return co_await EvaluateGridQuery(*pg::db, std::move(type), std::move(query));
}

namespace {

Result<ReportResult> keyed(Result<ResultGrid> grid) {
  if (grid.error) return {ReportResult(), std::move(grid.error)};
  return {ToReportResult(std::move(grid.value)), Error()};
}

}  // namespace

boost::asio::awaitable<Result<ReportResult>> EvaluateQuery(pg::Pool& pool, std::string type,
                                                           std::string query) {
  co_return keyed(co_await EvaluateGridQuery(pool, std::move(type), std::move(query)));
}

boost::asio::awaitable<Result<ReportResult>> Evaluate(const Report& r) {
  co_return keyed(co_await EvaluateGrid(r));
}

}  // namespace velmoria::report
