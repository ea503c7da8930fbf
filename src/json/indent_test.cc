/*
 * Compares the results of Indent and Compact with exact texts. Good input is laid out case by
 * case, and bad input must give an error together with an empty text. The last test sends compact
 * JSON through Indent and back, which has to restore it byte for byte.
 */
#include "json/indent.h"

#include <gtest/gtest.h>

namespace velmoria::json {
namespace {

TEST(Indent, LayoutRules) {
  struct Case {
    std::string in, prefix, indent, want;
  };
  // Punctuation inside strings, as in "{,:}", must cause no breaks. The last case shows that the
  // prefix follows a newline, so the first line has none.
  const Case cases[] = {
      {"{\"code\":12,\"message\":\"not found\"}", "", "\t",
       "{\n\t\"code\": 12,\n\t\"message\": \"not found\"\n}"},
      {"{}", "", "\t", "{}"},
      {"[]", "", "\t", "[]"},
      {" [ ] ", "", "\t", "[]"},
      {"{ }", "", "\t", "{}"},
      {"1", "", "\t", "1"},
      {"  \"x\"\n", "", "\t", "\"x\""},
      {"[1,[2,{}],{\"a\":[]}]", "", "\t",
       "[\n\t1,\n\t[\n\t\t2,\n\t\t{}\n\t],\n\t{\n\t\t\"a\": []\n\t}\n]"},
      {"{\"a\" :\n 1 ,\"b\": [ true ,null ]}", "", "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {"[\"{,:}\",\"[\\\"]\"]", "", "\t", "[\n\t\"{,:}\",\n\t\"[\\\"]\"\n]"},
      {"{\"a\":1}", "> ", "\t", "{\n> \t\"a\": 1\n> }"},
  };
  for (const auto& c : cases) {
    auto r = Indent(c.in, c.prefix, c.indent);
    ASSERT_TRUE(r.error.ok()) << c.in << ": " << r.error.message();
    EXPECT_EQ(r.value, c.want) << c.in;
  }
}

TEST(Indent, InvalidInputGivesEmptyTextAndError) {
  for (const char* in : {"", "{", "{\"a\":1,}", "[1] x", "{\"a\"}", "nul"}) {
    auto r = Indent(in, "", "\t");
    EXPECT_FALSE(r.error.ok()) << in;
    EXPECT_EQ(r.value, "") << in;
  }
  // Offsets count from zero: in [1,] the closing bracket is at 3.
  EXPECT_EQ(Indent("[1,]", "", "\t").error.message(),
            "json: invalid character ']' at offset 3 looking for the beginning of a value");
}

TEST(Compact, DropsWhitespaceAndUndoesIndent) {
  const std::string compact = "{\"a\":[1,{\"b\":\" x \"},[]],\"c\":{}}";
  auto indented = Indent(compact, "", "\t");
  ASSERT_TRUE(indented.error.ok());
  // Without this check the round trip would also pass if Indent changed nothing.
  EXPECT_NE(indented.value, compact);
  auto back = Compact(indented.value);
  ASSERT_TRUE(back.error.ok());
  EXPECT_EQ(back.value, compact);
  EXPECT_FALSE(Compact("[1 2]").error.ok());
}

}  // namespace
}  // namespace velmoria::json
