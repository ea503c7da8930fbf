#include "base/float_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmoria {
namespace {

TEST(ShortestFloat, PlainAndExponentForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {100000, "100000"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1.5e-07, "1.5e-07"},
      {-42.25, "-42.25"},
      {123450, "123450"},
      {999999, "999999"},
      {-999999, "-999999"},
      {-7, "-7"},
      {1e6 - 0.5, "999999.5"},
      {999999.5, "999999.5"},
      {0.000123, "0.000123"},
      {-1e-05, "-1e-05"},
      {1.25e-300, "1.25e-300"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace velmoria
