#include "web/handlers/report_view.h"

#include "report/evaluate.h"
#include "web/pages/result_text.h"

namespace velmoria::web {

boost::asio::awaitable<Result<PageResult>> EvaluateForPage(const report::Report& r,
                                                          std::shared_ptr<CancelToken> clientGone,
                                                          const report::BoundQuery* bound) {
  // A table, and a number's figure and caption, show cells in column order;
  // a chart takes the rows keyed by name as JSON.
  const bool showsCells = r.IsTable() || r.IsNumber();
  Result<report::ResultGrid> evaluated =
      co_await report::EvaluateGrid(r, std::move(clientGone), bound);
  if (!evaluated.error.ok()) co_return Result<PageResult>{{}, evaluated.error};
  if (showsCells) co_return Result<PageResult>{MakeTablePageResult(evaluated.value), Error()};
  report::ReportResult keyed = report::ToReportResult(std::move(evaluated.value));
  co_return Result<PageResult>{
      MakePageResult(keyed.Columns, keyed.Rows, /*cells=*/false, /*json=*/true), Error()};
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
