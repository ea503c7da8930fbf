/*
 * Checks the float printer in two ways: against a table of hand-written texts, and against a
 * slower, simpler formatter over a large set of values. That formatter takes the library's
 * shortest scientific digits and lays them out again, without the printer's shortcuts for whole
 * numbers and short decimals. The set mixes short decimals, range edges with their nearest
 * neighbours, and pseudo-random values, so that both shortcuts and the general path are reached.
 */
#include "base/float_format.h"

#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// The form built from the shortest scientific digits of the standard
// library, as the reference the faster paths must agree with.
std::string reference(double v) {
  // NaN and the infinities go first because their library text has no 'e' for the search below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string s(sci, r.ptr);
  const size_t e = s.find('e');
  // std::stoi accepts the sign and leading zero, so "1.5e-07" gives -7.
  const int exp = std::stoi(s.substr(e + 1));
  const bool neg = s[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  std::string out;
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out.append(ex);
  } else if (exp < 0) {
    out.append("0.");
    // 0.000123 has digits 123 and exponent -4, so three zeros go between the point and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (const size_t ip = static_cast<size_t>(exp) + 1; digits.size() <= ip) {
    out.append(digits);
    // 123450 has digits 12345 and exponent 5: six integer places, so one zero is added.
    out.append(ip - digits.size(), '0');
  } else {
    out.append(digits, 0, ip);
    out.push_back('.');
    out.append(digits, ip, std::string::npos);
  }
  return out;
}

TEST(ShortestFloat, AgreesWithTheScientificDigitsEverywhere) {
  std::vector<double> values;
  // Short decimals of every magnitude around the plain range's edges, and
  // values one step away from them.
  for (int k = 0; k <= 9; ++k) {
    for (int64_t n : {1LL, 5LL, 12LL, 15LL, 99LL, 101LL, 12345LL, 99999LL, 123456789LL,
                      999999999LL, 1000001LL}) {
      const double v = static_cast<double>(n) / std::pow(10.0, k);
      // The neighbours differ from v in the last bit, so printing them as v would be wrong.
      for (double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
        values.push_back(x);
      }
    }
  }
  for (double edge : {1e-4, 1e-5, 1e6, 999999.9999995, 0.1, 0.2, 0.3, 0.1 + 0.2, 1.0 / 3}) {
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  // Pseudo-random decimals with up to eight places, and random bit patterns.
  uint64_t x = 88172645463325252ULL;
  // A xorshift generator with a fixed non-zero start, so each run tests the same values; a zero
  // state would stay zero.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 200000; ++i) {
    // Zero to eight places: the short-decimal loop tries at most six, so longer ones must fall
    // through to the general path.
    const int places = static_cast<int>(next() % 9);
    const double n = static_cast<double>(next() % 2000000000ULL) - 1e9;
    values.push_back(n / std::pow(10.0, places));
    uint64_t bits = next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
  }
  for (double v : values) {
    // ASSERT stops at the first mismatch, and the hexadecimal form shows that value exactly.
    ASSERT_EQ(ShortestFloat(v), reference(v)) << std::hexfloat << v;
  }
}

}  // namespace
}  // namespace velmoria
