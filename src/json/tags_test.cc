/*
 * Tests tag parsing, the member name check and the lookup of tags by type. The first two run over
 * tables of literal inputs. The lookup uses three small types that differ in where their tags come
 * from: a table inside the type, a specialisation of Tags, or none at all.
 */
#include "json/tags.h"

#include <gtest/gtest.h>

namespace velmoria::json {
namespace {

TEST(ParseTag, NameAndOptions) {
  struct Case {
    std::string_view tag;
    std::string_view name;
    bool skip, omitEmpty, asString, noEncode, noDecode;
  };
  // Options must match as whole words, so "omitemptyx" sets nothing, while an unknown or empty
  // option does not stop a later one from counting.
  const Case cases[] = {
      {"", "", false, false, false, false, false},
      {"id", "id", false, false, false, false, false},
      {"-", "", true, false, false, false, false},
      {"-,", "-", false, false, false, false, false},
      {"id,omitempty", "id", false, true, false, false, false},
      {",omitempty,string", "", false, true, true, false, false},
      {"x,noencode", "x", false, false, false, true, false},
      {"id,nodecode", "id", false, false, false, false, true},
      {"a,unknown,,string", "a", false, false, true, false, false},
      {"a,omitemptyx", "a", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const ParsedTag p = ParseTag(c.tag);
    EXPECT_EQ(p.name, c.name) << c.tag;
    EXPECT_EQ(p.skip, c.skip) << c.tag;
    EXPECT_EQ(p.omitEmpty, c.omitEmpty) << c.tag;
    EXPECT_EQ(p.asString, c.asString) << c.tag;
    EXPECT_EQ(p.noEncode, c.noEncode) << c.tag;
    EXPECT_EQ(p.noDecode, c.noDecode) << c.tag;
  }
}

TEST(IsValidTagName, LettersDigitsAndListedPunctuation) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // Non-ASCII names are given as raw UTF-8 bytes. The last entry ends in a byte that is no UTF-8
  // and must be refused.
  const Case cases[] = {
      {"id", true},
      {"X9", true},
      {"9", true},
      {"a b", true},
      {"!#$%&()*+-./:<=>?@[]^_{|}~", true},
      {"caf\xc3\xa9", true},              // é is a letter
      {"\xe6\x97\xa5\xe6\x9c\xac", true},  // CJK letters
      {"\xd9\xa3", true},                 // Arabic-Indic digit three
      {"", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a'b", false},
      {"a`b", false},
      {"a\tb", false},
      {"\xe2\x82\xac", false},  // euro sign: a symbol, not a letter
      {"a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidTagName(c.name), c.valid) << c.name;
}

struct Tagged {
  // "C" is left out on purpose; the lookup test uses it as a field without a tag.
  static constexpr FieldTag json_tags[] = {{"A", "a,omitempty"}, {"B", "-"}};
};
struct Plain {};
struct External {};

}  // namespace

// A specialisation has to stand in the namespace of its primary template or one enclosing it, so
// the unnamed namespace is closed before it and reopened after. It must also come before the first
// use of TagOf<External>.
template <>
struct Tags<External> {
  static constexpr FieldTag kTags[] = {{"Z", "zed"}};
};

namespace {

TEST(TagOf, OwnTableSpecialisationAndNone) {
  EXPECT_EQ(TagOf<Tagged>("A"), "a,omitempty");
  EXPECT_EQ(TagOf<Tagged>("B"), "-");
  EXPECT_EQ(TagOf<Tagged>("C"), "");
  EXPECT_EQ(TagOf<External>("Z"), "zed");
  EXPECT_EQ(TagOf<Plain>("A"), "");
}

}  // namespace
}  // namespace velmoria::json
