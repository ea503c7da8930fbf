/*
 * Feeds the decoders tables of literal server texts and compares the result, and on success the
 * decoded value, with what is expected; most failure messages carry the input, so a bad row can be
 * found from the log. Output values are compared only for rows that should decode, since a refused
 * text leaves them without meaning. Several date and time rows compute their expected seconds with
 * DaysFromCivil instead of spelling them out. They therefore rely on the calendar test, which pins
 * that function to fixed day numbers: when both fail, start with the calendar.
 */
#include "pg/text_decode.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmoria::pg {
namespace {

// The rows sit on both sides of the places where the arithmetic changes: the epoch, a leap day,
// and the turn of an era on 1 March of year 0. For example, 29 February of year 0 belongs to
// shifted year -1, so era is -1, yoe 399, doy 365 and doe 146096, giving -146097 + 146096 - 719468
// = -719469.
TEST(CivilDays, RoundTripsAcrossEras) {
  struct Case {
    int64_t y;
    int m, d;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},     {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},  {0, 1, 1, -719528},     {0, 2, 29, -719469},
      {-1, 12, 31, -719529}, {1, 1, 1, -719162},    {-4713, 11, 24, -2440588},
      {294276, 12, 31, 106762939},
  };
  for (const auto& c : cases) {
    // Each direction is held to the literal day number, because a bare round trip would still pass
    // if both functions were off by the same amount.
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

// A leading \x selects the hex form, which needs an even length; everything else is read as the
// escape form. There an octal escape takes exactly three digits, the first at most 3, because \400
// would be 256 and not fit a byte. Expected values that start with a zero byte carry an explicit
// length, as a string_view built from the bare literal would end at that byte.
TEST(DecodeBytea, HexAndEscapeForms) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"\\x", true, ""},
      {"\\x00ff41", true, std::string_view("\x00\xff" "A", 3)},
      {"\\xDEad", true, "\xde\xad"},
      {"\\x0", false, ""},
      {"\\xzz", false, ""},
      {"abc", true, "abc"},
      {"", true, ""},
      {"a\\\\b", true, "a\\b"},
      {"\\000\\377\\101", true, std::string_view("\x00\xff" "A", 3)},
      {"\\400", false, ""},
      {"\\12", false, ""},
      {"tail\\", false, ""},
  };
  for (const auto& c : cases) {
    // The decoder appends, so every row needs a new string.
    std::string out;
    EXPECT_EQ(DecodeBytea(c.text, &out), c.ok) << c.text;
    // A refused text can leave the bytes read before the fault in the output: the row ending in a
    // lone backslash leaves "tail".
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

// Covers both ends of int64 and the first value past the top, which from_chars reports as out of
// range. "1.0" is refused because parsing stops at the dot, short of the end of the text, and " 1"
// because from_chars skips no leading space.
TEST(DecodeInt, Forms) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-32768", true, -32768},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"+1", false, 0},
      {"", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(DecodeInt(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

// The same text can give two values: "0.1" read at single precision and then widened differs from
// "0.1" read as a double, so `single` picks the decoder for each row.
TEST(DecodeFloat, SingleAndDoublePrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    bool single;
    bool ok;
    double want;  // NaN means "is NaN"
  } cases[] = {
      {"0.1", true, true, 0.10000000149011612},
      {"0.1", false, true, 0.1},
      {"1e+100", false, true, 1e100},
      {"-0", false, true, -0.0},
      {"1.7976931348623157e+308", false, true, 1.7976931348623157e308},
      {"NaN", false, true, std::nan("")},
      {"NaN", true, true, std::nan("")},
      {"Infinity", false, true, inf},
      {"-Infinity", true, true, -inf},
      {"3.4028235e+38", true, true, 3.4028234663852886e38},
      {"abc", false, false, 0},
      {"1.5 ", false, false, 0},
      {"", true, false, 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    bool ok = c.single ? DecodeFloat4(c.text, &v) : DecodeFloat8(c.text, &v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.ok) continue;
    // NaN is unequal to itself, so an equality check could never pass for it.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.want) << c.text;
      // -0.0 == 0.0 holds, so only the sign bit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.text;
    }
  }
}

// Expected seconds are UTC, the written clock minus the offset: 18:39:51 is 67191 seconds into the
// day, and with +02 the instant lies 7200 seconds earlier. BC years shift by one, so 44 BC is year
// -43. Rows with a five-digit year fail the fixed-width reader and go through the general one, so
// both paths are exercised and must agree on ranges.
TEST(DecodeDateTime, ServerForms) {
  const int64_t year0 = DaysFromCivil(0, 1, 1) * 86400;
  struct Case {
    std::string_view text;
    int kind;  // 0 date, 1 timestamp, 2 timestamptz, 3 time, 4 timetz
    DateTimeForm form;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2015-08-08", 0, DateTimeForm::kValue, 1438992000, 0, 0},
      {"0001-01-01 BC", 0, DateTimeForm::kValue, year0, 0, 0},
      {"0044-03-15 BC", 0, DateTimeForm::kValue, DaysFromCivil(-43, 3, 15) * 86400, 0, 0},
      {"10000-01-01", 0, DateTimeForm::kValue, DaysFromCivil(10000, 1, 1) * 86400, 0, 0},
      {"infinity", 0, DateTimeForm::kInfinite, 0, 0, 0},
      {"-infinity", 1, DateTimeForm::kInfinite, 0, 0, 0},
      {"2015-02-29", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2016-02-29", 0, DateTimeForm::kValue, 1456704000, 0, 0},
      {"0000-01-01", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-8-08", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:51", 1, DateTimeForm::kValue, 1439059191, 0, 0},
      {"2015-08-08 18:39:51.5", 1, DateTimeForm::kValue, 1439059191, 500000000, 0},
      {"2015-08-08 18:39:51.000001", 1, DateTimeForm::kValue, 1439059191, 1000, 0},
      {"0044-03-15 12:00:00 BC", 1, DateTimeForm::kValue,
       DaysFromCivil(-43, 3, 15) * 86400 + 43200, 0, 0},
      {"2015-08-08 18:39:51", 2, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:51+02", 2, DateTimeForm::kValue, 1439059191 - 7200, 0, 7200},
      {"2015-08-08 18:39:51.25-05:30", 2, DateTimeForm::kValue, 1439059191 + 19800,
       250000000, -19800},
      {"1800-01-01 00:00:00+00:53:28", 2, DateTimeForm::kValue,
       DaysFromCivil(1800, 1, 1) * 86400 - 3208, 0, 3208},
      {"0001-01-01 00:00:00+00 BC", 2, DateTimeForm::kValue, year0, 0, 0},
      {"2015-08-08 18:39:51+02 ", 2, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 25:00:00", 1, DateTimeForm::kInvalid, 0, 0, 0},
      // Around the fixed-width form of four-digit years: each field's range,
      // the end of a day, separators, longer fields and what may follow.
      {"2015-08-08 24:00:00", 1, DateTimeForm::kValue, 1439078400, 0, 0},
      {"2015-08-08 24:00:01", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 24:01:00", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 24:00:00.5", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 23:60:00", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 23:59:60", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-13-08", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-00-08", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-00", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-32", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-04-31", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08T18:39:51", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18.39:51", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015/08/08", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:5", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:511", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-081", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 ", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:51.", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:51.1234567891", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"2015-08-08 18:39:51 BC", 1, DateTimeForm::kValue,
       DaysFromCivil(-2014, 8, 8) * 86400 + 67191, 0, 0},
      {"2015-08-08 18:39:51+02:00:30", 2, DateTimeForm::kValue, 1439059191 - 7230, 0, 7230},
      {"2015-08-08 18:39:51x", 1, DateTimeForm::kInvalid, 0, 0, 0},
      {"12015-08-08 18:39:51", 1, DateTimeForm::kValue,
       DaysFromCivil(12015, 8, 8) * 86400 + 67191, 0, 0},
      {"-015-08-08", 0, DateTimeForm::kInvalid, 0, 0, 0},
      {"2-15-08-08", 0, DateTimeForm::kInvalid, 0, 0, 0},
  };
  for (const auto& c : cases) {
    DateTime dt;
    DateTimeForm form;
    if (c.kind == 0) {
      form = DecodeDate(c.text, &dt);
    } else if (c.kind <= 2) {
      form = DecodeTimestamp(c.text, c.kind == 2, &dt);
    } else {
      form = DecodeTimeOfDay(c.text, c.kind == 4, &dt) ? DateTimeForm::kValue
                                                        : DateTimeForm::kInvalid;
    }
    EXPECT_EQ(form, c.form) << c.text;
    // The decoder fills `dt` only for kValue. Infinite and invalid rows have nothing further to
    // compare, and a row with the wrong form has already been reported.
    if (form != DateTimeForm::kValue || c.form != DateTimeForm::kValue) continue;
    EXPECT_EQ(dt.unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(dt.nanos, c.nanos) << c.text;
    EXPECT_EQ(dt.offset, c.offset) << c.text;
  }
}

// A time of day is placed on a fixed date, so an offset may move the instant off that day, and
// 24:00:00 is not wrapped to zero but lands on the next midnight, year0 + 86400. A western offset
// adds: 18:39:51-03:30 gives 67191 + 12600.
TEST(DecodeDateTime, TimesOfDayOnFirstDayOfYearZero) {
  const int64_t year0 = DaysFromCivil(0, 1, 1) * 86400;
  struct Case {
    std::string_view text;
    bool zone;
    bool ok;
    int64_t seconds;
    int32_t offset;
  } cases[] = {
      {"18:39:51", false, true, year0 + 67191, 0},
      {"00:00:00", false, true, year0, 0},
      {"24:00:00", false, true, year0 + 86400, 0},
      {"24:00:01", false, false, 0, 0},
      {"18:39:51+02", true, true, year0 + 67191 - 7200, 7200},
      {"18:39:51-03:30", true, true, year0 + 67191 + 12600, -12600},
      {"18:39:51", true, false, 0, 0},
      {"18:39", false, false, 0, 0},
      {"18:60:00", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    DateTime dt;
    EXPECT_EQ(DecodeTimeOfDay(c.text, c.zone, &dt), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(dt.unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(dt.offset, c.offset) << c.text;
  }
}

// Only the first character counts, and case matters; empty text reads as false.
TEST(DecodeBool, FirstLetter) {
  EXPECT_TRUE(DecodeBool("t"));
  EXPECT_TRUE(DecodeBool("true"));
  EXPECT_FALSE(DecodeBool("f"));
  EXPECT_FALSE(DecodeBool(""));
  EXPECT_FALSE(DecodeBool("T"));
}

}  // namespace
}  // namespace velmoria::pg
