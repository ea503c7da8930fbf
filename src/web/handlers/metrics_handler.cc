#include "web/handlers/metrics_handler.h"

#include <memory>
#include <string>
#include <utility>

#include "pg/pool.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;

// The request that CountRequests passed on last on this thread, and where
// to note the route that takes it. A route's wrapper notes itself only for
// its own request, so a request that suspended before reaching a route can
// never be counted under another one's route.
struct PendingRequest {
  const rest::Request* request = nullptr;
  metrics::RouteMetrics** route = nullptr;
};
thread_local PendingRequest pending;

awaitable<void> countRequest(metrics::RouteMetrics* unmatched, const rest::RawHTTPHandler& next,
                             rest::ResponseWriter& w, rest::Request& r) {
  metrics::RouteMetrics* route = unmatched;
  pending = {&r, &route};
  const auto start = metrics::Now();
  co_await next(w, r);
  if (pending.request == &r) pending = {};
  route->Record(w.Status(), metrics::Now() - start);
}

}  // namespace

awaitable<void> handleMetrics(rest::Context ctx) {
  metrics::Metrics& m = metrics::Global();
  if (pg::db) {
    const pg::PoolStats s = pg::db->Stats();
    m.SetPoolState(s.open, s.idle, s.waiting);
  }
  ctx.Writer.Header().Set("Content-Type", metrics::kContentType);
  ctx.Writer.WriteHeader(200);
  ctx.Writer.MutableBody() = m.Serialize();
  co_return;
}

rest::RawHTTPHandler CountRoute(metrics::RouteMetrics* route, rest::RawHTTPHandler h) {
  // Not a coroutine: it only notes the route, so a request costs no frame
  // here.
  return [route, h = std::move(h)](rest::ResponseWriter& w, rest::Request& r) {
    if (pending.request == &r) {
      *pending.route = route;
      pending = {};
    }
    return h(w, r);
  };
}

rest::RawHTTPHandler CountRequests(metrics::RouteMetrics* unmatched, rest::RawHTTPHandler next) {
  auto shared = std::make_shared<const rest::RawHTTPHandler>(std::move(next));
  return [unmatched, shared](rest::ResponseWriter& w, rest::Request& r) {
    return countRequest(unmatched, *shared, w, r);
  };
}

}  // namespace velmoria::web
