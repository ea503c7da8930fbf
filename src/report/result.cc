/*
 * Turns result times into calendar form and grids into rows keyed by column name. NameSources,
 * KeyedColumns and ToReportResult share one rule, set by lastColumnOfEachName: the last column of
 * a name supplies its value.
 */
#include "report/result.h"

#include <map>
#include <string_view>
#include <utility>

#include "pg/text_decode.h"

namespace velmoria::report {

CivilTime ToCivil(const ResultTime& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a step back. A local time of -1
  // gives day 0 and second -1, corrected to day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  pg::CivilDate d = pg::CivilFromDays(days);
  CivilTime c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

namespace {

// Each distinct column name, in ascending order, with the last column of
// that name.
std::map<std::string_view, size_t> lastColumnOfEachName(const std::vector<std::string>& columns) {
  // The keys are views into `columns`, so the map must not outlive or survive a change to that
  // vector.
  std::map<std::string_view, size_t> last;
  // Later columns overwrite earlier ones: a, b, a gives a = 2 and b = 1.
  for (size_t c = 0; c < columns.size(); ++c) last[columns[c]] = c;
  return last;
}

}  // namespace

std::vector<size_t> ResultGrid::NameSources() const {
  std::map<std::string_view, size_t> last = lastColumnOfEachName(Columns);
  std::vector<size_t> sources(Columns.size());
  for (size_t c = 0; c < Columns.size(); ++c) sources[c] = last[Columns[c]];
  return sources;
}

std::vector<size_t> ResultGrid::KeyedColumns() const {
  std::map<std::string_view, size_t> last = lastColumnOfEachName(Columns);
  std::vector<size_t> keyed;
  keyed.reserve(last.size());
  for (const auto& [name, c] : last) keyed.push_back(c);
  return keyed;
}

ReportResult ToReportResult(ResultGrid grid) {
  ReportResult res;
  const size_t width = grid.Columns.size();
  const size_t n = grid.RowCount();
  // The column that supplies each member, in key order: rows are then made
  // without comparing keys.
  const std::vector<size_t> keyed = grid.KeyedColumns();
  res.Rows.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    ResultRow::sequence_type members;
    members.reserve(keyed.size());
    for (size_t c : keyed) {
      // The name is copied for every row, but the value can be moved because `keyed` holds no
      // column twice.
      members.emplace_back(grid.Columns[c], std::move(grid.Values[r * width + c]));
    }
    ResultRow row;
    // Adopts the array without sorting or checking it, so `members` has to be in ascending name
    // order without duplicates, as KeyedColumns delivers it.
    row.adopt_sequence(boost::container::ordered_unique_range, std::move(members));
    res.Rows.push_back(std::move(row));
  }
  // Moved only after the loop, which still reads the names.
  res.Columns = std::move(grid.Columns);
  return res;
}

}  // namespace velmoria::report
