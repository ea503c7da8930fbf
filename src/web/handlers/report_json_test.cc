/*
 * Pins the exact JSON text ReportResultJson gives for hand-built grids, then the encoder errors
 * for values JSON has no form for. Neither test needs a database or a request.
 */
#include "web/handlers/report_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

using report::ResultGrid;
using report::ResultTime;

TEST(ReportResultJson, TheFormThePageEmbeds) {
  // Two columns named "a": the row's member is the value of the last.
  ResultGrid r;
  r.Columns = {"b", "a", "a", "t", "n", "f", "s"};
  // Values is one flat list read row by row: seven values under seven columns make one row.
  r.Values = {true,
              std::string("shadowed"),
              int64_t{-7},
              ResultTime{1439059191, 500000000, 7200, ""},
              std::monostate(),
              1e6,
              std::string("<\t\xff\xe2\x80\xa8")};
  Result<std::string> j = ReportResultJson(r);
  ASSERT_TRUE(j.error.ok()) << j.error.message();
  EXPECT_EQ(j.value,
            "{\"columns\":[\"b\",\"a\",\"a\",\"t\",\"n\",\"f\",\"s\"],\"rows\":[{\"a\":-7,"
            "\"b\":true,\"f\":1e+06,\"n\":null,\"s\":\"\\u003c\\u0009\\ufffd\\u2028\","
            "\"t\":\"2015-08-08T20:39:51.5+02:00\"}]}");
  // No rows: both lists are null.
  Result<std::string> empty = ReportResultJson(ResultGrid());
  EXPECT_EQ(empty.value, "{\"columns\":null,\"rows\":null}");
}

TEST(ReportResultJson, ValuesJsonCannotHoldAreErrors) {
  struct Case {
    report::ResultValue v;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: cannot encode the float value NaN"},
      {std::numeric_limits<double>::infinity(), "json: cannot encode the float value +Inf"},
      {ResultTime{253402300800, 0, 0, "UTC"},  // 10000-01-01
       "json: cannot encode the time 10000-01-01 00:00:00 +0000 UTC: year outside 0 to 9999"},
  };
  for (const Case& c : cases) {
    // The bad value in the second row, after one that encodes.
    ResultGrid r;
    r.Columns = {"v"};
    // One column and two values make two rows, so the failure comes after a good row.
    r.Values = {int64_t{1}, c.v};
    Result<std::string> j = ReportResultJson(r);
    EXPECT_EQ(j.error.message(), c.error);
    // The row already encoded must not leak out as partial text.
    EXPECT_EQ(j.value, "");
  }
}

}  // namespace
}  // namespace velmoria::web
