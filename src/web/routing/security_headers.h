// The headers that every answer of the service carries, whatever handler
// gives it (the server sets them on each response before its handler runs):
//
//   X-Frame-Options: DENY               no page may be framed (a framed form
//                                        could be clicked through unseen)
//   X-Content-Type-Options: nosniff     answers are taken as their declared type
//   Referrer-Policy: same-origin        report addresses never leave the site
//   Content-Security-Policy: ...        what the pages may load, see below
//   Cache-Control: no-store             pages show report names, texts and
//                                        results; the asset route removes it
//
// The content security policy forbids framing (frame-ancestors 'none'),
// form targets other than the service (form-action 'self'), <base>
// (base-uri 'none') and plugins (object-src 'none'), and allows exactly what
// the pages load: their own scripts, style sheet and fonts, and, without
// --vendor-assets, the libraries' CDN origin. Scripts may run inline (a
// report page carries its result as an inline script) and may evaluate
// strings (the chart library compiles its label templates from text).
//
// Thread safety: pure functions.
#ifndef VELMORIA_WEB_SECURITY_HEADERS_H_
#define VELMORIA_WEB_SECURITY_HEADERS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoria::web {

// The origin the pages load their libraries from unless --vendor-assets.
inline constexpr std::string_view kLibraryOrigin = "https://cdnjs.cloudflare.com";

// The Content-Security-Policy value of the pages; `vendorAssets`: the
// libraries come from the service itself (no outside origin is allowed).
std::string ContentSecurityPolicy(bool vendorAssets);

// The headers above, in the order they are sent.
std::vector<std::pair<std::string, std::string>> SecurityHeaders(bool vendorAssets);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_SECURITY_HEADERS_H_
