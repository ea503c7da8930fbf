// Report evaluation: runs a report's query on PostgreSQL, at most 128 rows,
// and shapes the rows for the report's type.
//
// The rows are read as they arrive, from the query's first result only:
// whatever further statements a query text holds is cancelled on the server
// and thrown away. A result whose values (the text of every non-null value,
// summed) exceed kResultByteBudget fails with "result too large: more than
// 16777216 bytes" and its query is cancelled. The client library hands over
// a row only whole, so one row may still be as large as the server allows.
// A cancel token that fires (the requester has gone) ends a wait for a
// connection or cancels the running query; the evaluation then fails with
// pg::kCancelledMessage (Classify tells it apart).
//
//   table:    any columns (at least 1), every value as the client gives it,
//             bytes as text;
//   progress: a time followed by at least one number per row;
//   ratio:    exactly a label (text) and a number per row;
//   bar:      a label (text) followed by at least one number per row;
//   number:   the first row only, and of it the first column (the figure)
//             and the second (its caption) when there is one, every value
//             as the client gives it; further rows and columns are dropped.
//
// A query without rows yields empty Columns and Rows whatever its columns.
// Every failure is reported as an error and no result: the server's errors
// (a failure during execution after some rows, such as a division by zero
// at the fifth row, included), the shape messages below, and the cell
// reader's error for a ratio or bar label column (see report/convert.h).
//
// Thread safety: any number of evaluations may run at once on any threads.
#ifndef VELMORIA_REPORT_EVALUATE_H_
#define VELMORIA_REPORT_EVALUATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/pool.h"
#include "pg/rows.h"
#include "report/params.h"
#include "report/result.h"

namespace velmoria::report {

struct Report;

inline constexpr int kResultRowLimit = 128;
inline constexpr int64_t kResultByteBudget = 16 << 20;  // 16 MiB of value bytes

// The statement sent for `query`: ReportStatement (report/statement.h)
// with the row limit, "SELECT * FROM ( <query>\n) xs LIMIT 128".
std::string limitResultRows(std::string_view query);

// Evaluates `query` as a report of type `type` on `pool`. An unknown type
// fails with "Unknown type" without running anything. With `params`, the
// query's $1, $2, ... are bound to them (see report/params.h): the wrapped
// text goes as one extended-protocol statement, so the server refuses a
// text of several statements, and every limit above holds as without them.
boost::asio::awaitable<Result<ReportResult>> EvaluateQuery(
    pg::Pool& pool, std::string type, std::string query,
    std::shared_ptr<CancelToken> cancel = nullptr, std::vector<std::string> params = {});

// Evaluates `r` on the process-wide pool pg::db. Reads r.Type and r.Query
// before its first suspension; `r` must be live until then (co_await the
// call directly).
boost::asio::awaitable<Result<ReportResult>> Evaluate(
    const Report& r, std::shared_ptr<CancelToken> cancel = nullptr);

// The same two evaluations with the result in column order (see
// ResultGrid); ToReportResult of it is what the two above give.
boost::asio::awaitable<Result<ResultGrid>> EvaluateGridQuery(
    pg::Pool& pool, std::string type, std::string query,
    std::shared_ptr<CancelToken> cancel = nullptr, std::vector<std::string> params = {});
// With `bound` (non-null, read before the first suspension), the query run
// is bound->text with bound->values in place of r.Query: a report with
// parameters (see report/params.h).
boost::asio::awaitable<Result<ResultGrid>> EvaluateGrid(
    const Report& r, std::shared_ptr<CancelToken> cancel = nullptr,
    const BoundQuery* bound = nullptr);

// How an evaluation ended, for counting: a result, a failure of the query
// or its shape, a result past the byte budget, or a query given up because
// its requester went away.
enum class Outcome { kOk, kError, kTooLarge, kCancelled };
Outcome Classify(const Error& err);
inline bool IsResultTooLarge(const Error& err) { return Classify(err) == Outcome::kTooLarge; }
inline bool IsCancelled(const Error& err) { return Classify(err) == Outcome::kCancelled; }

// The shaping of a complete row set, per type (the same rules as the
// evaluations above apply to the rows as they arrive).
Result<ResultGrid> table(const pg::Rows& rows);
Result<ResultGrid> progress(const pg::Rows& rows);
Result<ResultGrid> ratio(const pg::Rows& rows);
Result<ResultGrid> bar(const pg::Rows& rows);
Result<ResultGrid> number(const pg::Rows& rows);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_EVALUATE_H_
