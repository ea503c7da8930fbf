// The settings a new connection is opened with: the operator's connection
// string, plus the network defaults and the date style the pool relies on.
//
// Network defaults, used unless the connection string sets its own value:
// give up connecting after kConnectTimeoutSeconds, probe an idle socket with
// TCP keepalives (first after kKeepalivesIdleSeconds, then every
// kKeepalivesIntervalSeconds, kKeepalivesCount probes) and drop a
// connection whose sent data stays unacknowledged for kTcpUserTimeoutMs. A
// server host that vanishes (power loss, a dropped NAT flow) thus fails a
// query waiting on it in about a minute instead of the system's TCP timers
// (hours).
//
// Date style: "-c DateStyle=ISO" is appended to the session's start-up
// options (after the string's own, or PGOPTIONS when the string sets none),
// so ISO is the session's default and the session reset keeps it.
#ifndef VELMORIA_PG_CONN_OPTIONS_H_
#define VELMORIA_PG_CONN_OPTIONS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace velmoria::pg {

inline constexpr int kConnectTimeoutSeconds = 10;
inline constexpr int kKeepalivesIdleSeconds = 30;
inline constexpr int kKeepalivesIntervalSeconds = 10;
inline constexpr int kKeepalivesCount = 3;
inline constexpr int kTcpUserTimeoutMs = 60000;

// Keyword/value lists for PQconnectdbParams.
struct ConnOptions {
  std::vector<std::string> keys, values;
};

// The options for `conninfo`; `iso_option` adds the date style start-up
// option. Fails with libpq's message when the string does not parse.
Result<ConnOptions> OptionsFor(const std::string& conninfo, bool iso_option = true);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_CONN_OPTIONS_H_
