#include "web/pages/result_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmoria::web {
namespace {

// 2015-08-08 18:39:51 UTC
constexpr std::int64_t kT = 1439059191;

TEST(CellText, EachKind) {
  struct Case {
    PageValue v;
    std::string want;
  } cases[] = {
      {std::monostate{}, ""},
      {true, "true"},
      {false, "false"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1e6, "1e+06"},
      {123456.5, "123456.5"},
      {0.001, "0.001"},
      {2.5e-05, "2.5e-05"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::string("a<b"), "a<b"},
      {std::string(""), ""},
      {PageTime{kT, 0, 0, "UTC"}, "2015-08-08 18:39:51 +0000 UTC"},
      {PageTime{kT, 500000000, 0, "UTC"}, "2015-08-08 18:39:51.5 +0000 UTC"},
      {PageTime{kT, 123456789, 0, "UTC"},
       "2015-08-08 18:39:51.123456789 +0000 UTC"},
      {PageTime{kT, 1000, 0, "UTC"}, "2015-08-08 18:39:51.000001 +0000 UTC"},
      {PageTime{kT, 0, 7200, "CEST"}, "2015-08-08 20:39:51 +0200 CEST"},
      // No abbreviation: the offset again.
      {PageTime{kT, 0, 7200, ""}, "2015-08-08 20:39:51 +0200 +0200"},
      {PageTime{kT, 0, -(3 * 3600 + 1800), ""},
       "2015-08-08 15:09:51 -0330 -0330"},
      // The offset moves the date across midnight and the year boundary.
      {PageTime{1420070400, 0, -3600, ""}, "2014-12-31 23:00:00 -0100 -0100"},
      // Leap day; times of day on 1 January of year 0.
      {PageTime{951782400, 0, 0, "UTC"}, "2000-02-29 00:00:00 +0000 UTC"},
      {PageTime{-62167219200 + 3723, 0, 0, "UTC"},
       "0000-01-01 01:02:03 +0000 UTC"},
      {PageTime{-1, 0, 0, "UTC"}, "1969-12-31 23:59:59 +0000 UTC"},
      // Years outside 0 to 9999 keep their sign and all their digits.
      {PageTime{-62167219201, 0, 0, "UTC"}, "-0001-12-31 23:59:59 +0000 UTC"},
      {PageTime{253402300800, 0, 0, "UTC"}, "10000-01-01 00:00:00 +0000 UTC"},
      // An offset of 100 hours or more is written in full.
      {PageTime{kT, 0, 100 * 3600 + 60, ""}, "2015-08-12 22:40:51 +10001 +10001"},
      {PageTime{kT, 0, -(100 * 3600 + 60), "X"}, "2015-08-04 14:38:51 -10001 X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CellText(c.v), c.want) << c.want;
  }
}

TEST(Rfc3339, FormsAndYearRange) {
  struct Case {
    std::int64_t secs;
    std::int32_t nanos;
    std::int32_t offset;
    const char* want;  // empty: an error
  } cases[] = {
      {kT, 0, 0, "2015-08-08T18:39:51Z"},
      {kT, 250000000, 0, "2015-08-08T18:39:51.25Z"},
      {kT, 0, 7200, "2015-08-08T20:39:51+02:00"},
      {kT, 0, -(5 * 3600 + 1800), "2015-08-08T13:09:51-05:30"},
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, 0, ""},  // 10000-01-01
      {-62167219201, 0, 0, ""},  // 31 December of year -1
      // The year counts in the value's own offset.
      {253402300799, 0, 3600, ""},
  };
  for (const Case& c : cases) {
    PageTime t;
    t.unixSeconds = c.secs;
    t.nanos = c.nanos;
    t.offsetSeconds = c.offset;
    t.zone = c.offset == 0 ? "UTC" : "";
    std::string out = "x";
    Error e = AppendRfc3339(&out, t);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(e.ok()) << c.secs;
      EXPECT_EQ(out, "x");
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(out, std::string("x") + c.want);
    }
  }
}

TEST(ResultDataJson, Shapes) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    report::ResultGrid grid;
    std::string want;
  } cases[] = {
      {{}, R"({"columns":null,"rows":null})"},
      {{{"day", "sales"}, {PageTime{kT, 0, 0, "UTC"}, 1234567.0}},
       R"({"columns":["day","sales"],"rows":[{"day":"2015-08-08T18:39:51Z","sales":1.234567e+06}]})"},
      // Members sorted by name, whatever the column order.
      {{{"b", "a", "B"}, {std::int64_t{1}, true, std::monostate{}}},
       R"({"columns":["b","a","B"],"rows":[{"B":null,"a":true,"b":1}]})"},
      // A name given to several columns is one member, the last column's
      // value; the column list keeps them all.
      {{{"x", "y", "x"}, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                          std::int64_t{4}, std::int64_t{5}, std::int64_t{6}}},
       R"({"columns":["x","y","x"],"rows":[{"x":3,"y":2},{"x":6,"y":5}]})"},
      // Escapes for a script element; invalid UTF-8 becomes U+FFFD.
      {{{"x"}, {std::string("</script><b>&\u2028\u2029\"\\\n\xff")}},
       R"({"columns":["x"],"rows":[{"x":"\u003c/script\u003e\u003cb\u003e\u0026\u2028\u2029\"\\\n\ufffd"}]})"},
      {{{"label", "v"}, {std::string("a"), nan}},
       " /* json: cannot encode the float value NaN */null "},
      {{{"label", "v"}, {std::string("a"), 1.0, std::string("b"), -inf}},
       " /* json: cannot encode the float value -Inf */null "},
      {{{"t"}, {PageTime{253402300800, 0, 0, "UTC"}}},
       " /* json: cannot encode the time 10000-01-01 00:00:00 +0000 UTC: year "
       "outside 0 to 9999 */null "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultDataJson(c.grid), c.want);
  }
}

TEST(ResultDataJson, CommentCloserInErrorTextIsBroken) {
  // The zone name ends up in the time's error text: "*/" must not close the
  // comment early.
  report::ResultGrid grid{{"t"}, {PageTime{253402300800, 0, 0, "*/x*/"}}};
  std::string got = ResultDataJson(grid);
  EXPECT_EQ(got.find("*/"), got.rfind("*/")) << got;
  EXPECT_NE(got.find("* /x* /"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 8), " */null ");
}

TEST(MakePageResult, CellsFollowColumns) {
  // Column order with repeated names: each cell shows the value of the last
  // column of its name, as the rows keyed by name do; NULL is an empty cell.
  report::ResultGrid grid;
  grid.Columns = {"a", "b", "a", "c"};
  grid.Values = {std::string("first"), std::int64_t{1}, std::string("second"), 2.5,
                 std::monostate{},     true,            PageTime{0, 0, 0, "UTC"}, std::string("x")};
  PageResult r = MakePageResult(grid);
  EXPECT_EQ(r.columns, grid.Columns);
  EXPECT_EQ(r.rowCount, 2u);
  std::vector<std::string> cells;
  for (size_t i = 0; i < r.CellCount(); ++i) cells.emplace_back(r.Cell(i));
  EXPECT_EQ(cells, (std::vector<std::string>{"second", "1", "second", "2.5", "1970-01-01 00:00:00 +0000 UTC",
                                             "true", "1970-01-01 00:00:00 +0000 UTC", "x"}));
  EXPECT_EQ(r.dataJson, ResultDataJson(grid));
  EXPECT_EQ(r.dataJson, R"({"columns":["a","b","a","c"],"rows":[{"a":"second","b":1,"c":2.5},)"
                        R"({"a":"1970-01-01T00:00:00Z","b":true,"c":"x"}]})");

  // A chart page takes the JSON and the row count, no cells; a table page
  // the cells and no JSON.
  PageResult chart = MakePageResult(grid, /*cells=*/false, /*json=*/true);
  EXPECT_EQ(chart.rowCount, 2u);
  EXPECT_EQ(chart.CellCount(), 0u);
  EXPECT_EQ(chart.dataJson, r.dataJson);
  PageResult table = MakePageResult(grid, /*cells=*/true, /*json=*/false);
  EXPECT_EQ(table.CellCount(), 8u);
  EXPECT_EQ(table.cellText, r.cellText);
  EXPECT_EQ(table.cellEnds, r.cellEnds);
  EXPECT_EQ(table.dataJson, "");

  report::ResultGrid empty;
  EXPECT_EQ(MakePageResult(empty).rowCount, 0u);
  EXPECT_EQ(MakePageResult(empty).CellCount(), 0u);
  EXPECT_EQ(MakePageResult(empty).dataJson, R"({"columns":null,"rows":null})");
}

}  // namespace
}  // namespace velmoria::web
