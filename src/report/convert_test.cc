/*
 * Checks two functions against tables of cases: which texts FloatLiteral accepts and with what
 * value, and how ToCivil splits a Unix time into calendar fields. Each loop prints the input with
 * a failed check, so a bad case can be found in its table. A new case needs only a new row.
 */
#include "report/convert.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "report/result.h"

namespace velmoria::report {
namespace {

TEST(FloatLiteral, Grammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    double want;  // NaN: expect NaN
  } cases[] = {
      {"0", true, 0},          {"1.50", true, 1.5},      {"-2", true, -2},
      {"+3", true, 3},         {".5", true, 0.5},        {"5.", true, 5},
      {"1e3", true, 1000},     {"1E+3", true, 1000},     {"-1.5e-3", true, -0.0015},
      {"inf", true, inf},      {"-Infinity", true, -inf}, {"+INF", true, inf},
      {"NaN", true, NAN},      {"nan", true, NAN},       {"1e308", true, 1e308},
      {"1e-400", true, 0},     {"-1e-400", true, -0.0},  {"0.0000e-999", true, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"1e309", false, 0},     {"-1e400", false, 0},     {"", false, 0},
      {".", false, 0},         {"e5", false, 0},         {"1e", false, 0},
      {"1e+", false, 0},       {" 1", false, 0},         {"1 ", false, 0},
      {"0x10", false, 0},      {"1_000", false, 0},      {"+nan", false, 0},
      {"infinit", false, 0},   {"--1", false, 0},        {"1.2.3", false, 0},
      {"nan(1)", false, 0},
  };
  for (const auto& c : cases) {
    // The start value equals no expected result, so a call that returns true without writing `v`
    // is caught.
    double v = 12345;
    EXPECT_EQ(FloatLiteral(c.text, &v), c.ok) << c.text;
    if (!c.ok) continue;
    // NaN compares unequal even to itself, so it cannot go through EXPECT_EQ.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.want) << c.text;
      // -0.0 equals 0 in the comparison above; only the sign bit shows that "-1e-400" kept its
      // sign.
      EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.text;
    }
  }
}

// An offset of -12600 seconds is three and a half hours behind, so instant 0 reads 20:30 on the
// day before.
TEST(ToCivil, InTheValuesOwnOffset) {
  struct Case {
    ResultTime t;
    int64_t year;
    int month, day, hour, minute, second;
  } cases[] = {
      {{0, 0, 0, "UTC"}, 1970, 1, 1, 0, 0, 0},
      {{-1, 0, 0, ""}, 1969, 12, 31, 23, 59, 59},
      {{1439059191, 0, 7200, ""}, 2015, 8, 8, 20, 39, 51},
      {{0, 0, -12600, ""}, 1969, 12, 31, 20, 30, 0},
      {{-62167219200, 0, 0, ""}, 0, 1, 1, 0, 0, 0},
      {{-62167219201, 0, 0, ""}, -1, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    CivilTime got = ToCivil(c.t);
    EXPECT_EQ(got.year, c.year) << c.t.unixSeconds;
    EXPECT_EQ(got.month, c.month) << c.t.unixSeconds;
    EXPECT_EQ(got.day, c.day) << c.t.unixSeconds;
    EXPECT_EQ(got.hour, c.hour) << c.t.unixSeconds;
    EXPECT_EQ(got.minute, c.minute) << c.t.unixSeconds;
    EXPECT_EQ(got.second, c.second) << c.t.unixSeconds;
  }
}

}  // namespace
}  // namespace velmoria::report
