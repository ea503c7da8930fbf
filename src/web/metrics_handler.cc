#include "web/metrics_handler.h"

#include <memory>
#include <string>
#include <utility>

#include "pg/pool.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;

// The request that CountUnmatched passed on last on this thread, and where
// to note that a counted route took it. A route's wrapper takes the note
// only for its own request, so a request that suspended before reaching a
// route can never mark another one.
struct PendingRequest {
  const rest::Request* request = nullptr;
  bool* routed = nullptr;
};
thread_local PendingRequest pending;

awaitable<void> countRoute(metrics::RouteMetrics* route, const rest::RawHTTPHandler& h,
                           rest::ResponseWriter& w, rest::Request& r) {
  if (pending.request == &r) {
    *pending.routed = true;
    pending = {};
  }
  const auto start = metrics::Now();
  co_await h(w, r);
  route->Record(w.Status(), metrics::Now() - start);
}

awaitable<void> countUnmatched(metrics::RouteMetrics* unmatched,
                               const rest::RawHTTPHandler& next, rest::ResponseWriter& w,
                               rest::Request& r) {
  bool routed = false;
  pending = {&r, &routed};
  const auto start = metrics::Now();
  co_await next(w, r);
  if (pending.request == &r) pending = {};
  if (!routed) unmatched->Record(w.Status(), metrics::Now() - start);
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
  auto shared = std::make_shared<const rest::RawHTTPHandler>(std::move(h));
  return [route, shared](rest::ResponseWriter& w, rest::Request& r) {
    return countRoute(route, *shared, w, r);
  };
}

rest::RawHTTPHandler CountUnmatched(metrics::RouteMetrics* unmatched,
                                    rest::RawHTTPHandler next) {
  auto shared = std::make_shared<const rest::RawHTTPHandler>(std::move(next));
  return [unmatched, shared](rest::ResponseWriter& w, rest::Request& r) {
    return countUnmatched(unmatched, *shared, w, r);
  };
}

}  // namespace velmoria::web
