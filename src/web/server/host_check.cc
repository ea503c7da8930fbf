/*
 * Judges a Host value by its text alone, with no name lookup: a bracketed value must parse as
 * IPv6, while any other loses its port and is tried as IPv4, then as a localhost name, then
 * against the caller's list.
 */
#include "web/server/host_check.h"

#include <arpa/inet.h>

#include <algorithm>

#include "rest/http.h"

namespace velmoria::web {

namespace {

// An optional port after the host: empty, or ":" and digits.
bool portPart(std::string_view s) {
  if (s.empty()) return true;
  // Six characters are the colon and five digits; a lone ":" passes too, since all_of holds for an
  // empty range.
  if (s.front() != ':' || s.size() > 6) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool addressLiteral(std::string_view text, int family) {
  char buf[64];
  // inet_pton needs a terminating NUL, which a string_view does not promise, so the copy must
  // leave room for one.
  if (text.size() >= sizeof buf) return false;
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return ::inet_pton(family, buf, addr) == 1;
}

}  // namespace

bool HostAllowed(std::string_view host, std::span<const std::string> extra) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // For "[::1]:8080" close is 4, giving the address "::1" and the port ":8080".
    return close != std::string_view::npos && portPart(host.substr(close + 1)) &&
           addressLiteral(host.substr(1, close - 1), AF_INET6);
  }
  std::string_view name = host;
  // Without brackets "::1" splits into ":" and ":1", so it is not taken as an address.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!portPart(host.substr(colon))) return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  if (addressLiteral(name, AF_INET)) return true;
  static constexpr std::string_view kLocal = "localhost";
  static constexpr std::string_view kLocalSuffix = ".localhost";
  if (rest::EqualFold(name, kLocal)) return true;
  // Strictly longer, so ".localhost" with nothing before it does not match here.
  if (name.size() > kLocalSuffix.size() &&
      rest::EqualFold(name.substr(name.size() - kLocalSuffix.size()), kLocalSuffix)) {
    return true;
  }
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& e) { return rest::EqualFold(name, e); });
}

}  // namespace velmoria::web
