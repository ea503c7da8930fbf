// Evaluation of a report for its page: runs the report's query and turns the
// result into the report page's cells and chart JSON.
//
// Thread safety: may be called from any number of coroutines at once; each
// call owns its result.
#ifndef VELMORIA_WEB_REPORT_VIEW_H_
#define VELMORIA_WEB_REPORT_VIEW_H_

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "metrics/metrics.h"
#include "report/params.h"
#include "report/report.h"
#include "web/pages/pages.h"

namespace velmoria::web {

// The page view of `r`'s evaluation, or the evaluation's error unchanged.
// When `clientGone` fires (the browser closed the connection), the wait for
// a connection or the running query is given up (report::IsCancelled then
// holds for the error).
// With `bound` (read before the first suspension), its text and values run
// in place of r.Query (a report with parameters).
boost::asio::awaitable<Result<PageResult>> EvaluateForPage(
    const report::Report& r, std::shared_ptr<CancelToken> clientGone = nullptr,
    const report::BoundQuery* bound = nullptr);

// How an evaluation that ended with `err` counts in the metrics.
metrics::Outcome EvaluationOutcome(const Error& err);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_REPORT_VIEW_H_
