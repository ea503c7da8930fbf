// The Host rule of a server that listens on a loopback address: a web page
// that points its own domain at 127.0.0.1 makes the browser send requests
// whose Host is that domain, and such requests must not be served.
//
// Thread safety: a pure function.
#ifndef VELMORIA_WEB_HOST_CHECK_H_
#define VELMORIA_WEB_HOST_CHECK_H_

#include <span>
#include <string>
#include <string_view>

namespace velmoria::web {

// True when the Host header value `host` (with or without a port) names an
// IP address literal ("127.0.0.1", "[::1]"), "localhost", a name ending in
// ".localhost", or one of `extra` (lower-case names); letter case does not
// count.
bool HostAllowed(std::string_view host, std::span<const std::string> extra);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_HOST_CHECK_H_
