/*
 * Pins down the exact text that the formatter produces, mostly through tables of calls and
 * expected strings. Well-formed calls go through Format, whose verbs are checked against the
 * argument types at compile time. Mismatched ones go through VFormat with arguments packed by
 * MakeFormatArgs, so that the error text placed in the output can be compared. The last tests
 * cover the two other ways in, Errorf and AppendFormat.
 */
#include "base/format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmoria {
namespace {

// Both sides are owned strings, so a row keeps its result after the Format call that made it has
// ended.
struct Case {
  std::string got;
  std::string want;
};

void expectCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT rather than ASSERT lets the later rows run after a mismatch; the index printed is the
    // zero-based row in the table.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// The extreme integers guard the sign handling: the magnitude of the smallest int64 does not fit
// in an int64, so plain negation would overflow. A float is widened to double before printing,
// which is why 0.1f shows the digits 0.10000000149011612. With %x a number keeps its sign in
// front, while text becomes two digits per byte, so "ab" gives 6162. The literal "\x00\xff" "A" is
// split because A would otherwise be read as a further hex digit, and its length is passed because
// of the leading NUL.
TEST(Format, Verbs) {
  const std::string text = "report";
  const std::string_view view = "view";
  const char* cstr = "cstr";
  const char* nullStr = nullptr;
  expectCases({
      {Format("plain"), "plain"},
      {Format(""), ""},
      {Format("100%%"), "100%"},
      {Format("%%%s%%", "x"), "%x%"},
      {Format("%s|%s|%s|%s", text, view, cstr, "lit"), "report|view|cstr|lit"},
      {Format("%s", nullStr), "(null)"},
      {Format("%s", 'c'), "c"},
      {Format("%s", Error::New("Not found in store")), "Not found in store"},
      {Format("[%s]", Error()), "[]"},
      {Format("%d %d %d", 0, -17, 42u), "0 -17 42"},
      {Format("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {Format("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {Format("%d", static_cast<signed char>(-5)), "-5"},
      {Format("%d", static_cast<unsigned char>(200)), "200"},
      {Format("%d", static_cast<short>(-300)), "-300"},
      {Format("%v", true), "true"},
      {Format("%v", false), "false"},
      {Format("%v", 12), "12"},
      {Format("%v", 12u), "12"},
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%v", 0.1f), "0.10000000149011612"},
      {Format("%v", text), "report"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%x", 255), "ff"},
      {Format("%x", -255), "-ff"},
      {Format("%x", std::numeric_limits<std::int64_t>::min()),
       "-8000000000000000"},
      {Format("%x", 0xDEADBEEFu), "deadbeef"},
      {Format("%x", std::string_view("\x00\xff" "A", 3)), "00ff41"},
      {Format("%x", Error::New("ab")), "6162"},
      {Format("%x", ""), ""},
      {Format("SELECT * FROM ( %s ) xs LIMIT %d", "select 1", 128),
       "SELECT * FROM ( select 1 ) xs LIMIT 128"},
      {Format("invalid boolean value %q for -%s: %v", "maybe", "syslog",
              Error::New("parse error")),
       "invalid boolean value \"maybe\" for -syslog: parse error"},
  });
}

// Width is a minimum, so 123 under %2d is not cut. Zero padding goes between sign and digits (-42
// under %05d gives -0042), but text and infinity are padded with spaces even when the 0 flag is
// set. Width counts characters, not bytes: the three-letter word of five UTF-8 bytes gets one
// space under %4s. For %q the added quotes count too.
TEST(Format, WidthAndFlags) {
  expectCases({
      {Format("%02d:%02d:%02d", 9, 5, 3), "09:05:03"},
      {Format("%2d", 7), " 7"},
      {Format("%2d", 123), "123"},
      {Format("%05d", -42), "-0042"},
      {Format("%-5d|", 42), "42   |"},
      {Format("%6s|", "ab"), "    ab|"},
      {Format("%-6s|", "ab"), "ab    |"},
      {Format("%06s|", "ab"), "    ab|"},
      {Format("%4s|", "\xc3\xa9t\xc3\xa9"), " \xc3\xa9t\xc3\xa9|"},
      {Format("%4x", 255), "  ff"},
      {Format("%04x", 255), "00ff"},
      {Format("%06v", -1.5), "-001.5"},
      {Format("%6v", std::numeric_limits<double>::infinity()), "  +Inf"},
      {Format("%06v", std::numeric_limits<double>::infinity()), "  +Inf"},
      {Format("%6q", "a"), "   \"a\""},
      {Format("%-3v|", true), "true|"},
  });
}

TEST(Format, Quoted) {
  struct QuoteCase {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                    // é kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本 kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji kept
      {"\xc2\x85", R"("\u0085")"},                            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                            // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                        // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},                        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                        // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                // language tag
      {"\xff", R"("\xff")"},                                  // invalid byte
      {"a\xc3", R"("a\xc3")"},                                // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},                          // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},          // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                          // truncated
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                   // euro sign
  };
  for (const auto& c : cases) {
    // The expected text labels a failure.
    EXPECT_EQ(Format("%q", c.in), c.want) << c.want;
  }
  EXPECT_EQ(Format("%q", Error::New("x\"y")), R"("x\"y")");
}

// Formats assembled at run time go through the core, which renders
// mismatches instead of failing.
TEST(Format, RuntimeMismatches) {
  // The erased arguments borrow texts: keep them alive while in use.
  const std::string abc = "abc";
  const auto one = MakeFormatArgs(5);
  const auto textAndBool = MakeFormatArgs(abc, true);
  const FormatArgs none;
  // A mismatch is written into the output and formatting goes on. A verb of the wrong type still
  // uses up its argument, so in "%d|%d" the second verb meets the bool, not the text again.
  // Arguments left over are listed at the end. In "ends %-0" the flags are read but no verb
  // follows, so the 5 stays unused and both notes appear.
  expectCases({
      {VFormat("%d %d", one), "5 %!d(MISSING)"},
      {VFormat("%s", one), "%!s(int=5)"},
      {VFormat("%d|%d", textAndBool), "%!d(text=abc)|%!d(bool=true)"},
      {VFormat("", one), "%!(EXTRA int=5)"},
      {VFormat("x", textAndBool), "x%!(EXTRA text=abc, bool=true)"},
      {VFormat("%z", one), "%!z(int=5)"},
      {VFormat("ends %", none), "ends %!(NOVERB)"},
      {VFormat("ends %-0", one), "ends %!(NOVERB)%!(EXTRA int=5)"},
      {VFormat("%%d", none), "%d"},
      {VFormat("%v and %v", textAndBool), "abc and true"},
  });
}

TEST(Format, ErrorfCarriesTheText) {
  const Error e = Errorf("flag provided but not defined: -%s", "nope");
  // ASSERT stops here if no error came back, since the message check below would then mean little.
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "flag provided but not defined: -nope");
  // An empty message is still an error.
  EXPECT_FALSE(Errorf("").ok());
}

// The target starts out non-empty, so an implementation that assigned instead of appending would
// lose "head:" and fail.
TEST(Format, AppendKeepsWhatIsThere) {
  std::string s = "head:";
  AppendFormat(&s, " %d/%s", 3, "x");
  EXPECT_EQ(s, "head: 3/x");
}

}  // namespace
}  // namespace velmoria
