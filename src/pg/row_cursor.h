// The rows of a streamed query's first result, read as they arrive (see
// Pool::Stream).
//
// At most one row is held in memory at a time (or, for a query known to
// send few rows, its whole first result within the budget; see
// StreamOptions::bounded_rows), and nothing of the query's further results
// (further statements of a multi-statement text) is kept.
//
//   Result<RowCursor> c = co_await pool.Stream(sql, opts);
//   if (c.error) ...;
//   while (co_await c.value.Next()) { use row c.value.RowIndex() of c.value.Row() }
//   if (c.value.error()) ...;
//
// Rows arrive in batches (one read of the socket holds many). A reader
// that takes many rows can use TryNext, which never suspends, and co_await
// Wait only when nothing has arrived yet:
//
//   for (;;) {
//     RowCursor::Step s = c.value.TryNext();
//     if (s == RowCursor::Step::kWait) { co_await c.value.Wait(); continue; }
//     if (s == RowCursor::Step::kEnd) break;
//     use row c.value.RowIndex() of c.value.Row()
//   }
//
// Destroying the cursor (or reaching the end) gives the connection back
// through its lease: a query still running is cancelled on the server
// (when rows are left unread), its session is reset, and then the
// connection is reused; none of that holds up the cursor's owner.
//
// Thread safety: a cursor is used by one coroutine at a time, on the
// executor that opened it (it may be destroyed anywhere, also after that
// executor's context is gone).
#ifndef VELMORIA_PG_ROW_CURSOR_H_
#define VELMORIA_PG_ROW_CURSOR_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/lease.h"
#include "pg/rows.h"

namespace velmoria::pg {

// The start of the error of a streamed query past its byte budget; the
// whole text is "result too large: more than N bytes".
inline constexpr std::string_view kTooLargePrefix = "result too large: more than ";

// Limits, cancellation and parameters of a streamed query.
struct StreamOptions {
  // Rows handed over at most; a further row of the first result gets the
  // query cancelled on the server. 0: no limit.
  int64_t row_limit = 0;
  // Value bytes (the text of every non-null value, summed over the rows
  // handed over) at most; past it the query is cancelled and the cursor
  // fails with "result too large: more than N bytes". 0: no budget.
  // libpq hands over a row only whole, so a single row may still be as
  // large as the server allows.
  int64_t byte_budget = 0;
  // When it fires, a wait for a connection ends (the waiter leaves the
  // queue) and a running query is cancelled on the server (off the firing
  // thread); the stream then fails with kCancelledMessage. May be null.
  std::shared_ptr<CancelToken> cancel;
  // Set by a caller that knows the query to be one statement whose top
  // level ends in LIMIT n, n <= row_limit (so the server sends at most that
  // many rows), with a byte budget. On a connection whose socket counts
  // its bytes (TCP) the first result is then read whole, as one result
  // object instead of one per row, which costs the client far less: the
  // cursor hands its rows over one by one once it is complete (read them
  // at RowIndex()). Meanwhile the bytes reaching the socket are watched:
  // past byte_budget + kWireAllowance before the result is complete, the
  // connection is closed (so no more gathers in memory) and the stream
  // fails as past its budget; a complete result is held to the budget
  // exactly. Without that count (a Unix-domain socket) rows come one by
  // one as without this.
  bool bounded_rows = false;
  // Bound parameters $1, $2, ... in text form, their types left to the
  // server; with any, the text goes with the extended protocol (one
  // statement; see Conn::Start).
  std::vector<std::string> params;
};

// The wire bytes a whole first result (StreamOptions::bounded_rows) may take
// beyond its byte budget: the protocol's own bytes for at most 128 rows of
// even the widest rows (under 1 MiB), encryption's, and room for a few
// notices. Notices the query raises count here too.
inline constexpr int64_t kWireAllowance = 4 << 20;

class RowCursor {
 public:
  RowCursor() = default;  // no query; Next gives false
  // Reads the query sent on `lease`'s connection (whose cancellation by
  // opts.cancel the lease holds already).
  RowCursor(Lease lease, const StreamOptions& opts);

  // Waits for the next row of the first result. True: Row() holds it (row
  // RowIndex()). False: the first result ended (error() ok) or failed
  // (error() tells; a later failure of the server after some rows
  // included).
  boost::asio::awaitable<bool> Next();

  // Next without waiting: kRow (Row() holds it), kEnd (as Next giving
  // false), or kWait: nothing has arrived yet; co_await Wait(), then call
  // again (a failure of the wait comes as kEnd with error()).
  enum class Step { kRow, kEnd, kWait };
  Step TryNext();
  boost::asio::awaitable<void> Wait();

  // The current row: row RowIndex() of Row() (0 unless the result came
  // whole). After the end, Row() still describes the first result's
  // columns when the statement returns any (its row count is then not
  // meaningful).
  const Rows& Row() const { return row_; }
  int RowIndex() const { return index_; }
  const Error& error() const { return error_; }
  int64_t rows_read() const { return rows_; }

  // Ends the query by closing its connection instead of giving it back
  // (the pool may open a new one at once): for a reader that stops for
  // good while the server may be blocked sending it rows, where neither a
  // cancel nor a statement timeout reaches the server. Next gives false
  // afterwards.
  void Abandon();

 private:
  // Ends the stream with `err` (ok: a plain end), giving the connection back.
  Step end(Error err = Error());
  Error tooLarge() const;

  Lease lease_;  // holds the connection until the query's first result ends
  int64_t row_limit_ = 0;
  int64_t byte_budget_ = 0;
  std::shared_ptr<CancelToken> cancel_;
  Rows row_;
  Error error_;
  Error wait_error_;  // the connection failed while waiting
  int64_t rows_ = 0;
  int64_t bytes_ = 0;
  // A whole first result held in row_: its rows to hand over, and the one
  // handed over last.
  int held_ = 0;
  int index_ = 0;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_ROW_CURSOR_H_
