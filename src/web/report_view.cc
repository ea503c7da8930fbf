/*
 * Evaluates a report and shapes the outcome for a page: table reports ask for cells, all others
 * for JSON, and a failed evaluation returns its error beside an empty PageResult.
 */
#include "web/report_view.h"

#include "report/evaluate.h"
#include "web/result_text.h"

namespace velmoria::web {

boost::asio::awaitable<Result<PageResult>> EvaluateForPage(const report::Report& r) {
  Result<report::ReportResult> evaluated = co_await report::Evaluate(r);
  if (!evaluated.error.ok()) co_return Result<PageResult>{{}, evaluated.error};
  co_return Result<PageResult>{
      MakePageResult(evaluated.value.Columns, evaluated.value.Rows,
                     /*cells=*/r.IsTable(), /*json=*/!r.IsTable()),
      Error()};
}

}  // namespace velmoria::web
