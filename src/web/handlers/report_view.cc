#include "web/handlers/report_view.h"

#include "report/evaluate.h"
#include "web/pages/result_text.h"

namespace velmoria::web {

boost::asio::awaitable<Result<PageResult>> EvaluateForPage(const report::Report& r,
                                                          std::shared_ptr<CancelToken> clientGone,
                                                          const report::BoundQuery* bound) {
  // The evaluation gives the result in column order, and the page's parts
  // are made from that form directly: a table, and a number's figure and
  // caption, show cells; a chart takes the rows keyed by name as JSON.
  const bool showsCells = r.IsTable() || r.IsNumber();
  Result<report::ResultGrid> evaluated =
      co_await report::EvaluateGrid(r, std::move(clientGone), bound);
  if (!evaluated.error.ok()) co_return Result<PageResult>{{}, evaluated.error};
  co_return Result<PageResult>{
      MakePageResult(evaluated.value, /*cells=*/showsCells, /*json=*/!showsCells), Error()};
}

metrics::Outcome EvaluationOutcome(const Error& err) {
  switch (report::Classify(err)) {
    case report::Outcome::kOk:
      return metrics::Outcome::kOk;
    case report::Outcome::kTooLarge:
      return metrics::Outcome::kTooLarge;
    case report::Outcome::kCancelled:
      return metrics::Outcome::kCancelled;
    case report::Outcome::kError:
      break;
  }
  return metrics::Outcome::kError;
}

}  // namespace velmoria::web
