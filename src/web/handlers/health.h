// GET and HEAD /healthz: whether the service can do its work right now.
//
// The answer is 200 "ok\n" when the store can be read and PostgreSQL answers
// a ping within two seconds, with the header kHealthServerHeader naming the
// server the ping reached; otherwise 503 with one line naming the part that
// failed: "store: unavailable" or "postgresql: unavailable". The detail
// (which may name the database host, port and user, or the store file) goes
// to the log only: a health endpoint is often open to more people than the
// pages. HEAD answers the same without the body.
//
// The ping never waits for the report pool: it runs on a connection of its
// own, kept open between checks, on a thread of its own (libpq's
// non-blocking calls with a deadline, off the I/O threads). Checks asked for
// while one runs share its outcome, so any number of probes cost one ping at
// a time and each answer comes within the two-second limit. A connection
// that fails is dropped and the next check (or the same one, when time is
// left) opens a new one: on a thread of its own with libpq's blocking start,
// which gives each host of the connection string connect_timeout in turn
// and goes on past the check's deadline, so that a later check gets past a
// host that never answers.
//
// A failure is logged at Warning, with its detail ("healthz: store:
// <error>" or "healthz: postgresql: <error>"), when the state changes (ok
// to failing, or from one failing part to the other); success is not
// logged.
//
// Thread safety: handleHealthz and CheckHealth may run concurrently from any
// coroutines. ConfigureHealth is for start-up.
#ifndef VELMORIA_WEB_HEALTH_H_
#define VELMORIA_WEB_HEALTH_H_

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

inline constexpr std::chrono::milliseconds kHealthPingLimit{2000};

// The header of a healthy answer that names the server the ping reached:
// libpq's host and port of the connection, a colon between them ("10.0.0.5:5432",
// "/run/postgresql:5432" for a socket directory), then " primary" or
// " standby" when the server tells which it is. With several hosts in the
// connection string it shows which one the check connection got.
inline constexpr std::string_view kHealthServerHeader = "X-PostgreSQL-Server";

// The PostgreSQL connection string the ping uses (the one of the pool) and
// the time it may take. Until it is set, the PostgreSQL check fails with
// "postgresql: not configured".
void ConfigureHealth(std::string conninfo,
                     std::chrono::milliseconds limit = kHealthPingLimit);

// Empty text when healthy, else the one-line reason with its detail
// ("store: <error>" or "postgresql: <error>", without line end). When
// healthy and `server` is not null, *server names the server reached (the
// value of kHealthServerHeader).
boost::asio::awaitable<std::string> CheckHealth(std::string* server = nullptr);

// The answer's text for a reason of CheckHealth: its part, then
// "unavailable" ("postgresql: unavailable").
std::string PublicHealthReason(const std::string& reason);

boost::asio::awaitable<void> handleHealthz(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_HEALTH_H_
