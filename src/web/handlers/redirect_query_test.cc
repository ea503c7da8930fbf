/*
 * Compares whole encoded strings from a table of query sets.
 */
#include "web/handlers/redirect_query.h"

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

// The second case lists `error` first and expects `action` first. An empty value still gives
// "error=", while an empty set gives no text.
TEST(EncodeQuerySet, FormEncodingAndOrder) {
  struct Case {
    std::map<std::string, std::vector<std::string>> values;
    const char* want;
  } cases[] = {
      {{{"error", {"'name' is empty"}}}, "error=%27name%27+is+empty"},
      {{{"error", {"'type' is not valid"}}, {"action", {"edit"}}},
       "action=edit&error=%27type%27+is+not+valid"},
      {{{"error", {"a-b_c.d~e/f?g&h=i+j%k"}}},
       "error=a-b_c.d~e%2Ff%3Fg%26h%3Di%2Bj%25k"},
      {{{"error", {"ä\n\x01"}}}, "error=%C3%A4%0A%01"},
      {{{"error", {""}}}, "error="},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeQuerySet(c.values), c.want);
}

}  // namespace
}  // namespace velmoria::web
