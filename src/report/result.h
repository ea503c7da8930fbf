// The evaluated form of a report: its column names and rows.
//
// A row maps each distinct column name to one value; where several columns
// share a name, the row holds the last of them. Values are absent (SQL
// NULL), boolean, 64-bit integer, 64-bit float (NaN and the infinities
// included), text (bytes as received, normally UTF-8) or a time.
//
// Thread safety: plain values; a result belongs to the caller that got it.
#ifndef VELMORIA_REPORT_RESULT_H_
#define VELMORIA_REPORT_RESULT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>

namespace velmoria::report {

// An instant together with the UTC offset it was read with.
struct ResultTime {
  int64_t unixSeconds = 0;    // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;          // 0 to 999999999
  int32_t offsetSeconds = 0;  // seconds east of UTC
  // The zone's abbreviation when known: "UTC" for dates, timestamps and
  // times without zone, and for timestamptz values read in a session whose
  // time zone is UTC; empty otherwise (the offset then stands for the zone).
  std::string zone;

  friend bool operator==(const ResultTime&, const ResultTime&) = default;
};

// The calendar form of a time in its own offset, with astronomical year
// numbering (1 BC is year 0).
struct CivilTime {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};
CivilTime ToCivil(const ResultTime& t);

// The alternatives, in order: absent, boolean, integer, float, text, time.
using ResultValue =
    std::variant<std::monostate, bool, int64_t, double, std::string, ResultTime>;

// Members in ascending byte order of their names, kept in one array: a row
// costs one allocation instead of one per column.
using ResultRow = boost::container::flat_map<std::string, ResultValue>;

struct ReportResult {
  // Column names in the server's order; a name may occur more than once.
  // Empty when the query gave no rows.
  std::vector<std::string> Columns;
  // Rows in the order received.
  std::vector<ResultRow> Rows;
};

// The same result before its rows are keyed by name: every value of every
// column in the server's order, row after row (row r, column c at
// Values[r * Columns.size() + c]). The pages and the JSON download read
// this form directly.
struct ResultGrid {
  std::vector<std::string> Columns;  // empty when the query gave no rows
  std::vector<ResultValue> Values;

  size_t RowCount() const { return Columns.empty() ? 0 : Values.size() / Columns.size(); }
  // For each column, the column whose value its name stands for in a row:
  // the last column of the same name.
  std::vector<size_t> NameSources() const;
  // The members of a row keyed by name, in ascending byte order of their
  // names: for each distinct name, the last column of that name. Row r's
  // member i is then Columns[k[i]] with Values[r * Columns.size() + k[i]].
  std::vector<size_t> KeyedColumns() const;
};

// The rows of `grid`: each maps every distinct column name to the value of
// the last column of that name. Columns are kept as they are.
ReportResult ToReportResult(ResultGrid grid);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_RESULT_H_
