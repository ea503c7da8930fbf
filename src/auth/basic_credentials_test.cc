#include "auth/basic_credentials.h"

#include <gtest/gtest.h>

namespace velmoria::auth {
namespace {

using Kind = BasicCredentials::Kind;

TEST(BasicCredentials, DecodesNameAndPassword) {
  struct Case {
    const char* header;
    const char* name;
    const char* password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},         // alice:secret
      {"basic YWxpY2U6c2VjcmV0", "alice", "secret"},         // scheme in any case
      {"BASIC   YWxpY2U6c2VjcmV0  ", "alice", "secret"},     // blanks around the token
      {"Basic YWxpY2U6YTpiOmM=", "alice", "a:b:c"},          // colons in the password
      {"Basic YWxpY2U6YTpiOmM", "alice", "a:b:c"},           // padding left out
      {"Basic OnB3", "", "pw"},                               // :pw
      {"Basic YWxpY2U6", "alice", ""},                        // alice:
      {"Basic w6lsb2nDqTpww6Vzcw==", "\xc3\xa9lo\x69\xc3\xa9", "p\xc3\xa5ss"},  // UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    BasicCredentials got = ParseBasicAuthorization(c.header);
    EXPECT_EQ(got.kind, Kind::kGiven);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(BasicCredentials, AbsentAndMalformed) {
  EXPECT_EQ(ParseBasicAuthorization(std::nullopt).kind, Kind::kAbsent);
  for (const char* header : {"", "Bearer abc", "Digest username=\"a\"", "Basically YWxpY2U6"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(ParseBasicAuthorization(header).kind, Kind::kAbsent);
  }
  for (const char* header : {
           "Basic",                // no token
           "Basic ",               // empty token
           "Basic YWxpY2U",        // "alice": no colon
           "Basic YWxp*2U6",       // not base64
           "Basic YWxpY2U6c2VjcmV0=",   // wrong padding
           "Basic Y",              // a sixth of a byte
           "Basic YW=xpY2U6",      // padding inside
           "Basic /zpwdw==",       // 0xFF ":pw": not UTF-8
           "Basic wK86cA==",       // overlong "/" (C0 AF) ":p"
       }) {
    SCOPED_TRACE(header);
    BasicCredentials got = ParseBasicAuthorization(header);
    EXPECT_EQ(got.kind, Kind::kMalformed);
    EXPECT_EQ(got.name, "");
  }
}

}  // namespace
}  // namespace velmoria::auth
