/*
 * Tests the scanner from two sides: as a yes-or-no validator with exact error messages through
 * Check and Valid, and as a token source through Next. The message tables fix the wording and the
 * byte offset together, so changing either in the scanner shows up here. The remaining tests cover
 * the nesting limit, the offsets of a token stream, and the repeated outcome after the end or a
 * failure.
 */
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoria::json {
namespace {

TEST(Check, AcceptsValidJson) {
  // The last entry puts brackets, a comma and a colon inside strings, where they must not act as
  // structure.
  const std::string cases[] = {
      "0", "-0", "12", "-1.5", "1e5", "1E+5", "2.5e-3", "0.0", "true", "false", "null",
      "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\uABCD\"", "\"\xff raw bytes pass\"",
      "{}", "[]", " \t\r\n[ 1 , 2 ] \n", "{\"a\":{\"b\":[{}, [], null]}}",
      "[\"]\", \"}\", \",\", \":\"]",
  };
  // On failure the output shows the text and the scanner's own message, which tells where it was
  // refused.
  for (const auto& c : cases) EXPECT_TRUE(Check(c).ok()) << c << ": " << Check(c).message();
}

TEST(Check, RejectsInvalidJsonWithPosition) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Offsets count bytes from 0: in {"a":1,} the comma is at 6 and the unexpected brace at 7.
  // Running out of input has a message of its own, without an offset, whatever was being read at
  // the time.
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {"{\"a\"", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"x", "json: invalid character 'x' at offset 0 looking for the beginning of a value"},
      {"01", "json: invalid character '1' at offset 1 after the top-level value"},
      {"1.", "json: unexpected end of input"},
      {"1.e3", "json: invalid character 'e' at offset 2 after the decimal point in a number"},
      {"1e", "json: unexpected end of input"},
      {"-", "json: unexpected end of input"},
      {"-a", "json: invalid character 'a' at offset 1 in a number"},
      {"+1", "json: invalid character '+' at offset 0 looking for the beginning of a value"},
      {".5", "json: invalid character '.' at offset 0 looking for the beginning of a value"},
      {"[1,]", "json: invalid character ']' at offset 3 looking for the beginning of a value"},
      {"[1 2]", "json: invalid character '2' at offset 3 after an array element"},
      {"{,}", "json: invalid character ',' at offset 1 looking for the beginning of an object key"},
      {"{\"a\":1,}", "json: invalid character '}' at offset 7 looking for the beginning of an object key"},
      {"{1:2}", "json: invalid character '1' at offset 1 looking for the beginning of an object key"},
      {"{\"a\" 1}", "json: invalid character '1' at offset 5 after an object key"},
      {"{\"a\":1]", "json: invalid character ']' at offset 6 after an object member"},
      {"[1}", "json: invalid character '}' at offset 2 after an array element"},
      {"1 2", "json: invalid character '2' at offset 2 after the top-level value"},
      {"{} {}", "json: invalid character '{' at offset 3 after the top-level value"},
      {"tru", "json: unexpected end of input"},
      {"trUe", "json: invalid character 'U' at offset 2 in a literal"},
      {"nulls", "json: invalid character 's' at offset 4 after the top-level value"},
      {"\"a\nb\"", "json: invalid character byte 0x0a at offset 2 in a string"},
      {"\"\\x\"", "json: invalid character 'x' at offset 2 in a string escape"},
      {"\"\\u12g4\"", "json: invalid character 'g' at offset 5 in a \\u escape"},
      {"'a'", "json: invalid character ''' at offset 0 looking for the beginning of a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.in).message(), c.message) << c.in;
    // Valid must agree with Check on the same input.
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
}

TEST(Check, NestingLimit) {
  // Taken from the constant so that both sides of the limit are tested: n levels pass and n + 1
  // fail. The expected message spells out 10000, so it has to be edited if the constant changes.
  const size_t n = Scanner::kMaxDepth;
  EXPECT_TRUE(Valid(std::string(n, '[') + std::string(n, ']')));
  EXPECT_EQ(Check(std::string(n + 1, '[') + std::string(n + 1, ']')).message(),
            "json: nesting deeper than 10000 levels");
}

TEST(Scanner, TokensWithOffsets) {
  const std::string src = " {\"k\" : [1, -2.5e3, true]} ";
  Scanner s(src);
  std::vector<std::pair<TokenKind, std::string>> got;
  std::vector<size_t> offsets;
  Token t;
  while (s.Next(&t) && t.kind != TokenKind::kEnd) {
    // The text is copied into a std::string so that it can be compared by value with the expected
    // pairs.
    got.emplace_back(t.kind, std::string(t.text));
    offsets.push_back(t.offset);
  }
  // The loop above also stops on invalid input, so this separates a clean end from a failure
  // before the tokens are compared.
  ASSERT_TRUE(s.error().ok());
  const std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::kBeginObject, "{"}, {TokenKind::kString, "\"k\""}, {TokenKind::kColon, ":"},
      {TokenKind::kBeginArray, "["},  {TokenKind::kNumber, "1"},     {TokenKind::kComma, ","},
      {TokenKind::kNumber, "-2.5e3"}, {TokenKind::kComma, ","},      {TokenKind::kLiteral, "true"},
      {TokenKind::kEndArray, "]"},    {TokenKind::kEndObject, "}"},
  };
  EXPECT_EQ(got, want);
  // White space produces no token but still counts: the string covers bytes 2 to 4, the blank is
  // 5, and so the colon is at 6.
  EXPECT_EQ(offsets, (std::vector<size_t>{1, 2, 6, 8, 9, 10, 12, 18, 20, 24, 25}));
  // The end repeats.
  EXPECT_TRUE(s.Next(&t));
  EXPECT_EQ(t.kind, TokenKind::kEnd);
}

TEST(Scanner, FailureRepeats) {
  // The '[' is a valid token, so the first call succeeds and the second fails on x. The third must
  // fail as well rather than carry on behind the x.
  Scanner s("[x");
  Token t;
  EXPECT_TRUE(s.Next(&t));
  EXPECT_FALSE(s.Next(&t));
  EXPECT_FALSE(s.Next(&t));
  EXPECT_FALSE(s.error().ok());
}

}  // namespace
}  // namespace velmoria::json
