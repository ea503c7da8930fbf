/*
 * Checks by tables which bytes the quoting code escapes, replaces or copies, and where the UTF-8
 * decoder draws its limits. The quoting table goes through Quote and thus AppendQuoted on an empty
 * string, while a separate test appends to a string that already holds text. The decoder also gets
 * its own table, because quoted output does not show the length and code point it returns.
 */
#include "json/quote.h"

#include <gtest/gtest.h>

namespace velmoria::json {
namespace {

struct QuoteCase {
  const char* label;
  // A std::string rather than a C string, so that an input can contain a zero byte: the control
  // character case passes an explicit length of 5 for that reason.
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(AppendQuoted, EscapesByTheRules) {
  const QuoteCase cases[] = {
      {"plain", "hello world", "hello world"},
      {"empty", "", ""},
      {"html", "<b>", "\\u003cb\\u003e"},
      {"ampersand", "a&b", "a\\u0026b"},
      {"quote and backslash", "say \"x\" \\ y", "say \\\"x\\\" \\\\ y"},
      {"line feed and return", "a\nb\rc", "a\\nb\\rc"},
      {"tab is a \\u escape", "a\tb", "a\\u0009b"},
      {"other controls", std::string("\x00\x01\x1f\x08\x0c", 5), "\\u0000\\u0001\\u001f\\u0008\\u000c"},
      {"delete passes", "\x7f", "\x7f"},
      {"slash passes", "a/b", "a/b"},
      {"two-byte letter", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"replacement char itself passes", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"lone high byte", "a\xff" "b", "a\\ufffdb"},
      {"lone continuation", "\x80", "\\ufffd"},
      {"truncated three-byte: one per byte", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated before ascii", "\xe2\x82z", "\\ufffd\\ufffdz"},
      {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"five-byte form", "\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    // The quotes are added here, so an empty `want` stands for a literal of just two quote
    // characters.
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"") << c.label;
  }
}

TEST(AppendQuoted, AppendsAfterExistingText) {
  std::string s = "x=";
  AppendQuoted(&s, "<");
  EXPECT_EQ(s, "x=\"\\u003c\"");
}

TEST(DecodeUtf8, LengthsAndCodePoints) {
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;
  };
  // Inputs sit on both sides of a limit: E0 A0 80 is 0x800, the lowest three-byte code point,
  // while E0 9F BF would be 0x7ff and must give 0.
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf" "rest", 4, 0x10ffff},
      {"", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xc3", 0, 0},
      {"\xc3(", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.in, &cp), c.len) << testing::PrintToString(c.in);
    // A length of 0 promises nothing about the code point, so it is compared for successful
    // decodes alone.
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace velmoria::json
