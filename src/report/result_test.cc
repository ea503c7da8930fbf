#include "report/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoria::report {
namespace {

// Where each column's and each keyed member's value comes from, for column
// lists with and without repeated names. Byte order puts upper case before
// lower case and "?column?" before letters.
TEST(ResultGrid, NameSourcesAndKeyedColumns) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<size_t> sources;
    std::vector<size_t> keyed;
  } cases[] = {
      {{}, {}, {}},
      {{"a"}, {0}, {0}},
      {{"b", "a", "B"}, {0, 1, 2}, {2, 1, 0}},
      {{"a", "b", "a", "c"}, {2, 1, 2, 3}, {2, 1, 3}},
      {{"?column?", "n", "?column?", "?column?"}, {3, 1, 3, 3}, {3, 1}},
  };
  for (const Case& c : cases) {
    ResultGrid g;
    g.Columns = c.columns;
    EXPECT_EQ(g.NameSources(), c.sources);
    EXPECT_EQ(g.KeyedColumns(), c.keyed);
  }
}

// The rows keyed by name hold, per distinct name, the value of the last
// column of that name, in key order; the columns stay as they came.
TEST(ResultGrid, ToReportResultKeysRowsByLastColumn) {
  ResultGrid g;
  g.Columns = {"a", "b", "a"};
  g.Values = {int64_t{1}, std::string("x"), int64_t{2},
              int64_t{3}, std::monostate{}, true};
  ReportResult r = ToReportResult(g);
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(r.Rows.size(), 2u);
  EXPECT_EQ(r.Rows[0].size(), 2u);
  EXPECT_EQ(r.Rows[0].at("a"), ResultValue(int64_t{2}));
  EXPECT_EQ(r.Rows[0].at("b"), ResultValue(std::string("x")));
  EXPECT_EQ(r.Rows[1].at("a"), ResultValue(true));
  EXPECT_EQ(r.Rows[1].at("b"), ResultValue(std::monostate{}));
  EXPECT_TRUE(ToReportResult(ResultGrid()).Rows.empty());
}

}  // namespace
}  // namespace velmoria::report
