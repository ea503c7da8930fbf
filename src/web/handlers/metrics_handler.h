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

// `h`, noting for CountRequests that a request it takes counts under
// `route`. REQUIRES: `route` outlives the returned handler.
rest::RawHTTPHandler CountRoute(metrics::RouteMetrics* route, rest::RawHTTPHandler h);

// `next` (the dispatcher in front of the route table) with every request
// counted and timed, from its arrival to the end of its answer's handler,
// under the route whose CountRoute handler took it, or under `unmatched`
// when none did (the router's 404 and redirect answers, the dispatcher's
// redirects). The route is noted before the request's first suspension, as
// the dispatcher and the router match a request without suspending.
// One coroutine frame per request; no lock, no lookup by name.
rest::RawHTTPHandler CountRequests(metrics::RouteMetrics* unmatched, rest::RawHTTPHandler next);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_METRICS_HANDLER_H_
