/*
 * Runs both cross-site checks over tables of header sets, each row paired with the expected
 * verdict. Every row gets a freshly parsed request, so headers added for one row cannot affect the
 * next. The headers are also joined into a text that gtest prints on a mismatch, which tells the
 * rows of a loop apart.
 */
#include "web/handlers/cross_site.h"

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

// The rows with Sec-Fetch-Site show that it decides before Origin is looked at: "same-origin"
// passes despite a foreign Origin, and "cross-site" is refused although Origin and Host agree. An
// empty value still counts as present, hence true. The later rows cover the fallback: letter case
// and a default port make no difference, but another port, another host or a missing Host does.
TEST(IsCrossSiteRequest, Headers) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    bool want;
  } cases[] = {
      {{}, false},  // curl, scripts
      {{{"Host", "127.0.0.1:9999"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Host", "a"}, {"Origin", "http://a"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", ""}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://127.0.0.1:9999"}}, false},
      {{{"Host", "LocalHost:9999"}, {"Origin", "http://localhost:9999"}}, false},
      {{{"Host", "example.com"}, {"Origin", "http://example.com:80"}}, false},
      {{{"Host", "example.com"}, {"Origin", "https://example.com"}}, false},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://127.0.0.1:9998"}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "null"}}, true},
      {{{"Host", "[::1]:9999"}, {"Origin", "http://[::1]:9999"}}, false},
      {{{"Host", "[::1]:9999"}, {"Origin", "http://[::2]:9999"}}, true},
      {{{"Origin", "http://127.0.0.1:9999"}}, true},  // no Host to compare
  };
  for (const Case& c : cases) {
    rest::Request req;
    // A parse failure ends the whole test here, since the request would be unusable; the EXPECT_EQ
    // below lets the remaining rows run after a mismatch.
    ASSERT_TRUE(rest::Request::Parse("POST", "/reports?action=insert", 11, &req).ok());
    std::string desc;
    for (const auto& [k, v] : c.headers) {
      req.Header().Add(k, v);
      desc += std::string(k) + ": " + v + "; ";
    }
    EXPECT_EQ(IsCrossSiteRequest(req), c.want) << desc;
  }
}

// Each refused row misses the navigation exception in a different way, such as an "iframe"
// destination or a capitalised "Navigate", so loosening either comparison in the check makes a row
// fail.
TEST(IsCrossSiteSubrequest, Headers) {
  using H = std::vector<std::pair<const char*, const char*>>;
  const H navigate = {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // Takes `a` by value and appends to that copy, so `navigate` stays unchanged and can complete
  // several rows.
  auto with = [](H a, const H& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    H headers;
    bool want;
  } cases[] = {
      {{}, false},  // curl, scripts
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "image"}}, false},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}}, false},
      // A link followed from another site opens the report.
      {with({{"Sec-Fetch-Site", "cross-site"}}, navigate), false},
      {with({{"Sec-Fetch-Site", "same-site"}}, navigate), false},
      // What <img>, <iframe> and fetch() of another site send.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, true},
      // A missing Mode or Dest counts as another value; values are exact.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "document"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "Navigate"}, {"Sec-Fetch-Dest", "document"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      // Only the two cross values are refused.
      {{{"Sec-Fetch-Site", "Cross-Site"}, {"Sec-Fetch-Dest", "image"}}, false},
  };
  for (const Case& c : cases) {
    rest::Request req;
    ASSERT_TRUE(rest::Request::Parse("GET", "/reports/1f", 11, &req).ok());
    std::string desc;
    for (const auto& [k, v] : c.headers) {
      req.Header().Add(k, v);
      desc += std::string(k) + ": " + v + "; ";
    }
    EXPECT_EQ(IsCrossSiteSubrequest(req), c.want) << desc;
  }
}

}  // namespace
}  // namespace velmoria::web
