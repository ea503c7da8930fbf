/*
 * Checks the policy text with and without the outside library origin, then the full header list in
 * its order.
 */
#include "web/routing/security_headers.h"

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

TEST(ContentSecurityPolicy, LibraryOriginOnlyWithoutVendorAssets) {
  const std::string cdn = ContentSecurityPolicy(false);
  const std::string own = ContentSecurityPolicy(true);
  // These parts must not depend on where the libraries come from.
  for (const std::string& p : {cdn, own}) {
    for (const char* part : {"frame-ancestors 'none'", "form-action 'self'", "base-uri 'none'",
                             "object-src 'none'", "default-src 'none'", "'unsafe-eval'"}) {
      EXPECT_NE(p.find(part), std::string::npos) << part << " in " << p;
    }
  }
  // The closing semicolon pins the origin as the last source of its directive.
  EXPECT_NE(cdn.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' https://cdnjs.cloudflare.com;"),
            std::string::npos) << cdn;
  EXPECT_NE(cdn.find("font-src 'self' https://cdnjs.cloudflare.com;"), std::string::npos);
  // Searching for the bare scheme catches any outside https origin, not just the library one.
  EXPECT_EQ(own.find("https:"), std::string::npos) << own;
}

TEST(SecurityHeaders, All) {
  auto h = SecurityHeaders(true);
  // ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0], std::make_pair(std::string("X-Frame-Options"), std::string("DENY")));
  EXPECT_EQ(h[1].second, "nosniff");
  EXPECT_EQ(h[2].second, "same-origin");
  EXPECT_EQ(h[3].second, ContentSecurityPolicy(true));
  EXPECT_EQ(h[4], std::make_pair(std::string("Cache-Control"), std::string("no-store")));
}

}  // namespace
}  // namespace velmoria::web
