/*
 * Judges from request headers alone whether a browser sent a request on behalf of another site.
 * The first check goes by Sec-Fetch-Site when it is present and otherwise compares Origin with
 * Host, both reduced to the same host:port form. The second reads only the Sec-Fetch headers and
 * lets top-level navigations through.
 */
#include "web/handlers/cross_site.h"

#include <cctype>
#include <string>

#include "base/ascii.h"

namespace velmoria::web {

namespace {

// "host:port" with the port made explicit when it is the scheme's default
// (80 for http, 443 for https), host in lower case; empty when malformed.
std::string canonicalAuthority(std::string_view authority, std::string_view scheme) {
  if (authority.empty()) return "";
  std::string host;
  std::string port;
  if (authority.front() == '[') {  // IPv6 literal
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    // The brackets stay in the host, so "[::1]:9999" splits into "[::1]" and "9999" and the colons
    // inside the address are never taken for the port separator.
    host = std::string(authority.substr(0, close + 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(authority);
    } else {
      host = std::string(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    }
  }
  if (host.empty()) return "";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Leading zeros do not make another port.
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  return AsciiLower(host) + ":" + port;
}

}  // namespace

bool IsCrossSiteRequest(const rest::Request& req) {
  const rest::Headers& h = req.Header();
  if (h.Has("Sec-Fetch-Site")) {
    const std::string_view site = h.Get("Sec-Fetch-Site");
    return site != "same-origin" && site != "none";
  }
  if (!h.Has("Origin")) return false;
  const std::string_view origin = h.Get("Origin");
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // "null" and the like
  const std::string scheme = AsciiLower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    authority = authority.substr(0, slash);
  }
  const std::string from = canonicalAuthority(authority, scheme);
  const std::string to = canonicalAuthority(h.Get("Host"), scheme);
  // Only `from` needs the empty check: it keeps two malformed values from comparing equal, while
  // an empty `to` already differs from a non-empty `from`.
  return from.empty() || from != to;
}

bool IsCrossSiteSubrequest(const rest::Request& req) {
  const rest::Headers& h = req.Header();
  const std::string_view site = h.Get("Sec-Fetch-Site");
  if (site != "cross-site" && site != "same-site") return false;
  const bool navigation = h.Has("Sec-Fetch-Mode") && h.Get("Sec-Fetch-Mode") == "navigate" &&
                          h.Has("Sec-Fetch-Dest") && h.Get("Sec-Fetch-Dest") == "document";
  return !navigation;
}

}  // namespace velmoria::web
