/*
 * Builds the fixed list of response headers, with a content security policy that depends on where
 * the libraries are loaded from.
 */
#include "web/routing/security_headers.h"

namespace velmoria::web {

std::string ContentSecurityPolicy(bool vendorAssets) {
  // Brings its own leading space, so it can follow a source list directly: "font-src 'self'" stays
  // unchanged when it is empty.
  const std::string outside = vendorAssets ? "" : " " + std::string(kLibraryOrigin);
  return "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval'" + outside +
         "; style-src 'self' 'unsafe-inline'" + outside + "; font-src 'self'" + outside +
         "; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
         "form-action 'self'; base-uri 'none'; object-src 'none'";
}

std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool vendorAssets) {
  return {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Content-Security-Policy", ContentSecurityPolicy(vendorAssets)},
      {"Cache-Control", "no-store"},
  };
}

}  // namespace velmoria::web
