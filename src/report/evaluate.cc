#include "report/evaluate.h"

#include <map>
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

Result<ReportResult> failed(Error err) { return {ReportResult(), std::move(err)}; }

// Column names of a result with rows.
std::vector<std::string> columnNames(const pg::Rows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.ColumnCount());
  for (int c = 0; c < rows.ColumnCount(); ++c) names.emplace_back(rows.ColumnName(c));
  return names;
}

// Builds rows in key order without comparing keys: for each distinct column
// name, in ascending order, the column that supplies its value (the last of
// the columns that share the name).
class RowPlan {
 public:
  explicit RowPlan(const std::vector<std::string>& columns) : columns_(columns) {
    std::map<std::string_view, int> last;
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) last[columns[c]] = c;
    order_.reserve(last.size());
    for (const auto& entry : last) order_.push_back(entry.second);
  }

  // Moves the values of `values` (one per column) into a new row. The
  // members are made in key order already, so the row takes them as they
  // are.
  ResultRow Build(std::vector<ResultValue>* values) const {
    ResultRow::sequence_type members;
    members.reserve(order_.size());
    for (int c : order_) members.emplace_back(columns_[c], std::move((*values)[c]));
    ResultRow row;
    row.adopt_sequence(boost::container::ordered_unique_range, std::move(members));
    return row;
  }

 private:
  const std::vector<std::string>& columns_;
  std::vector<int> order_;
};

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
// count; otherwise `readRow(reader, r, values)` fills one value per column of
// row r (or fails, which ends the evaluation with its error) and each row is
// built from those values.
template <typename ColumnsOk, typename ReadRow>
Result<ReportResult> collect(const pg::Rows& rows, ColumnsOk columnsOk,
                             std::string_view columnRule, ReadRow readRow) {
  ReportResult res;
  const int n = rows.RowCount();
  if (n == 0) return {std::move(res), Error()};
  const int cols = rows.ColumnCount();
  if (!columnsOk(cols)) {
    return failed(Error::New(std::string(columnRule) + " (was " + std::to_string(cols) + ")"));
  }
  res.Columns = columnNames(rows);
  res.Rows.reserve(n);
  CellReader reader(rows);
  RowPlan plan(res.Columns);
  std::vector<ResultValue> values(cols);
  for (int r = 0; r < n; ++r) {
    if (Error err = readRow(reader, r, values)) return failed(err);
    res.Rows.push_back(plan.Build(&values));
  }
  return {std::move(res), Error()};
}

}  // namespace

Result<ReportResult> table(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols >= 1; },
      "Table report results have to have at least 1 column",
      [](CellReader& reader, int r, std::vector<ResultValue>& values) -> Error {
        for (int c = 0; c < static_cast<int>(values.size()); ++c) {
          if (Error err = reader.Untyped(r, c, &values[c])) return err;
        }
        return Error();
      });
}

Result<ReportResult> progress(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols >= 2; },
      "Progress report results have to have at least 2 columns",
      [](CellReader& reader, int r, std::vector<ResultValue>& values) -> Error {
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

Result<ReportResult> ratio(const pg::Rows& rows) {
  return collect(
      rows, [](int cols) { return cols == 2; },
      "Ratio report results have to have exactly 2 columns",
      [](CellReader& reader, int r, std::vector<ResultValue>& values) -> Error {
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

boost::asio::awaitable<Result<ReportResult>> EvaluateQuery(pg::Pool& pool, std::string type,
                                                           std::string query) {
  Result<ReportResult> (*shape)(const pg::Rows&);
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

boost::asio::awaitable<Result<ReportResult>> Evaluate(const Report& r) {
  std::string type = r.Type;
  std::string query = r.Query;
  if (!pg::db && (type == "table" || type == "progress" || type == "ratio")) {
    co_return failed(Error::New("PostgreSQL pool is not open"));
  }
  if (!pg::db) co_return failed(Error::New("Unknown type"));
  co_return co_await EvaluateQuery(*pg::db, std::move(type), std::move(query));
}

}  // namespace velmoria::report
