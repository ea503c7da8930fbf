// GET /metrics: the service's metrics in the text exposition format, and the
// request counting that the route table wraps around every route.
//
// Thread safety: handlers and wrappers run concurrently with each other and
// themselves; the metrics they record are lock-free (metrics/metrics.h).
#ifndef VELMORIA_WEB_METRICS_HANDLER_H_
#define VELMORIA_WEB_METRICS_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include "metrics/metrics.h"
#include "rest/context.h"
#include "rest/http.h"

namespace velmoria::web {

// Answers with metrics::Global() serialized, the pool's state read first.
boost::asio::awaitable<void> handleMetrics(rest::Context ctx);

// `h` with its requests counted and timed under `route`. REQUIRES: `route`
// outlives the returned handler.
rest::RawHTTPHandler CountRoute(metrics::RouteMetrics* route, rest::RawHTTPHandler h);

// `next` (the dispatcher in front of the route table) with every request
// that no counted route took, such as the router's 404 and redirect answers,
// counted and timed under `unmatched`. A route handler made by CountRoute
// tells this wrapper that it took the request; it learns of it before the
// request's first suspension, as the dispatcher and the router match a
// request without suspending.
rest::RawHTTPHandler CountUnmatched(metrics::RouteMetrics* unmatched,
                                    rest::RawHTTPHandler next);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_METRICS_HANDLER_H_
