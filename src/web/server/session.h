// One connection of the HTTP server: its requests read, handled and answered
// one after the other (see server.h for the rules), while the listener
// accepts the next connections.
//
// Thread safety: a session runs on the single-threaded context of its
// socket; the settings are shared read-only by every session.
#ifndef VELMORIA_WEB_SESSION_H_
#define VELMORIA_WEB_SESSION_H_

#include <string>

#include "web/server/body_budget.h"
#include "web/server/conn_deadline.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rest/http.h"
#include "web/server/server.h"

namespace velmoria::web {

// What every session of one server shares; lives as long as the server.
struct SessionSettings {
  const rest::RawHTTPHandler* handler = nullptr;
  const ServerOptions* options = nullptr;
  // Whether requests are held to the host check (see server.h).
  bool checkHosts = true;
  // The bodies' memory budget and the connections waiting for a request,
  // both over all sessions.
  BodyBudget* bodyBudget = nullptr;
  IdleList* idle = nullptr;
};

// Serves the requests of the connection `sock` until it ends.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock,
                                             const SessionSettings& settings);

// "address:port" of an endpoint, IPv6 addresses in brackets and IPv4 ones
// mapped into IPv6 as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_SESSION_H_
