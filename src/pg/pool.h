// The PostgreSQL connection pool, and the process-wide pool `db`.
//
// A Pool opens connections as queries need them, up to a limit of open
// connections (default 3), and keeps at most a limit of idle ones (default
// 1); a connection given back while the idle limit is reached is closed. A
// query that finds every connection in use waits, without a time limit and
// without blocking its thread, until one is given back; waiters are served
// first come, first served. A connection that broke (server restart,
// terminated backend, network failure) is dropped, and the next query opens
// a new one, so the pool heals by itself once the server is back.
//
// Sessions: a connection goes back to the pool only with its session as it
// was when opened. After every query the pool resets the session on the
// executor of the query's coroutine, after the query's caller has its
// answer: when a query waits, the connection goes straight to it and the
// reset rides in front of that query's text, in the same message (see
// Conn::CanCarryReset). Else the thread first finishes its current work
// (such as sending the page of the query that ended); a query that came
// meanwhile then gets the connection in the same way, and otherwise
// DISCARD ALL runs (see Conn::Reset), and only then is the connection idle
// again (or handed to a query that came meanwhile). A connection whose
// reset fails is closed.
//
// Queries and pings are coroutines on the caller's executor; any number of
// executors and threads may use one Pool at once.
//
// Thread safety: all members are safe to call concurrently.
// Lifetime: a Pool must outlive every query and ping started on it. A query
// waiting for a connection on an execution context that shuts down is
// dropped with the context's other pending work (never resumed), so
// contexts may end before or after the pool.
#ifndef VELMORIA_PG_POOL_H_
#define VELMORIA_PG_POOL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/rows.h"

namespace velmoria::pg {

class Conn;
class Pool;

// The text of the error of a query given up because its cancel token fired.
inline constexpr std::string_view kCancelledMessage = "query cancelled: its requester has gone";
// The start of the error of a streamed query past its byte budget; the
// whole text is "result too large: more than N bytes".
inline constexpr std::string_view kTooLargePrefix = "result too large: more than ";

// Limits and cancellation of a streamed query.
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
  // Bound parameters. Empty: the query goes as one simple-protocol message
  // (which may hold several statements). Else it is one statement whose $1,
  // $2, ... take these values, sent in text format with their types left to
  // the server (see pg/conn.h); a value never becomes part of the text. The
  // session reset, the limits above, cancellation and the rerun of a query
  // that never started hold for it as for any other query, and a reset
  // carried in front of it still costs no round trip of its own.
  std::vector<std::string> params;
};

// The wire bytes a whole first result (StreamOptions::bounded_rows) may take
// beyond its byte budget: the protocol's own bytes for at most 128 rows of
// even the widest rows (under 1 MiB), encryption's, and room for a few
// notices. Notices the query raises count here too.
inline constexpr int64_t kWireAllowance = 4 << 20;

// The rows of a streamed query's first result, read as they arrive: at most
// one row is held in memory at a time (or, for a query known to send few
// rows, its whole first result within the budget; see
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
// Destroying the cursor gives the connection back: a query still running
// is cancelled on the server (when rows are left unread), its session is
// reset, and then the connection is reused; none of that holds up the
// cursor's owner.
//
// A query on a pooled connection that never started because the reset
// carried in front of it failed (see Conn::QueryNeverStarted) runs once
// more, on a reset or new connection, within Wait; the reader sees only the
// second run.
//
// Thread safety: a cursor is used by one coroutine at a time, on the
// executor that opened it (it may be destroyed anywhere, also after that
// executor's context is gone).
class RowCursor {
 public:
  RowCursor() = default;  // no query; Next gives false
  RowCursor(RowCursor&& other) noexcept;
  RowCursor& operator=(RowCursor&& other) noexcept;
  ~RowCursor();

  // Waits for the next row of the first result. True: Row() holds it (a
  // one-row Rows, valid until the next call). False: the first result
  // ended (error() ok) or failed (error() tells; a later failure of the
  // server after some rows included).
  boost::asio::awaitable<bool> Next();

  // Next without waiting: kRow (Row() holds it), kEnd (as Next giving
  // false), or kWait: nothing has arrived yet; co_await Wait(), then call
  // again (a failure of the wait comes as kEnd with error()).
  enum class Step { kRow, kEnd, kWait };
  Step TryNext();
  boost::asio::awaitable<void> Wait();

  // The current row: row RowIndex() of Row() (0 unless the result came
  // whole; see StreamOptions::bounded_rows). After Next gave false, Row()
  // still describes the first result's columns when the statement returns
  // any (its row count is then not meaningful).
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
  friend class Pool;
  void finish();  // gives the connection back
  // For Wait, when the query never started (its carried reset failed):
  // gives the connection back and streams the query again.
  boost::asio::awaitable<void> rerun();
  // The error of a result past its byte budget.
  Error tooLarge() const;

  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
  boost::asio::any_io_executor ex_;
  std::string sql_;          // the query's text, for rerun
  bool may_rerun_ = false;   // a pooled connection, and no rerun yet
  bool rerun_ = false;       // Wait is to rerun the query
  StreamOptions opts_;
  CancelToken::Registration on_cancel_;
  Rows row_;
  Error error_;
  Error wait_error_;  // the connection failed while waiting
  int64_t rows_ = 0;
  int64_t bytes_ = 0;
  bool done_ = true;
  // A whole first result (see StreamOptions::bounded_rows) held in row_:
  // its rows to hand over, and the one handed over last.
  int held_ = 0;
  int index_ = 0;
};

// Counters of a pool at one moment.
struct PoolStats {
  int open = 0;       // connections open or being opened
  int idle = 0;       // open and not in use
  int waiting = 0;    // queries waiting for a connection
  int peak_open = 0;  // highest `open` since the pool was made
};

class Pool {
 public:
  // A pool for the libpq connection string `conninfo`; connects to nothing
  // yet. Use Open to check the string first.
  explicit Pool(std::string conninfo);
  ~Pool();  // closes the pool
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks the connection string's syntax (libpq's own message on failure)
  // and makes a pool for it; connects to nothing yet.
  static Result<std::unique_ptr<Pool>> Open(const std::string& conninfo);

  // Limits. A lower idle limit than open limit is kept; an idle limit above
  // the open limit is lowered to it; n <= 0 means no limit for open and no
  // idle connection for idle.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);

  // Runs `sql` as one simple-protocol query on a pooled connection and
  // returns its complete row set; the connection goes back to the pool
  // before this returns. A query that did not run (it never left the
  // client, or see Conn::QueryNeverStarted) on a pooled connection runs
  // once more. Errors are libpq's text (see pg/conn.h); a query
  // holding a zero byte, which libpq would cut short, is refused with
  // "query text contains a zero byte" without being sent. With `params`,
  // `sql` is one statement with those bound parameters (see
  // StreamOptions::params); a value holding a zero byte is refused with
  // "query parameter contains a zero byte".
  boost::asio::awaitable<Result<Rows>> Query(std::string sql,
                                             std::vector<std::string> params = {});

  // Sends `sql` as one simple-protocol query on a pooled connection and
  // returns a cursor over the rows of its first result (see RowCursor and
  // StreamOptions). Errors of sending, and of waiting for a connection, come
  // here; the query's own errors come from the cursor.
  boost::asio::awaitable<Result<RowCursor>> Stream(std::string sql, StreamOptions opts);

  // Takes a connection (opening one if none is idle), checks that the
  // server answers, and gives it back.
  boost::asio::awaitable<Error> Ping();

  // Calls `observer` once per connection (or right to open one) a query
  // got, with the time it waited for it. Set it before queries start.
  void SetWaitObserver(std::function<void(std::chrono::nanoseconds)> observer);

  // Closes the idle connections and refuses further queries with "PostgreSQL
  // pool is closed"; connections in use are closed when given back, and
  // waiting queries fail the same way.
  void Close();

  PoolStats Stats() const;

 private:
  friend class RowCursor;
  // Whether a query left the client (Conn::StartStreamed) and its error.
  struct SendOutcome {
    bool sent = false;
    Error error;
  };
  // A streamed query as the pool may send it when it hands a connection
  // over: its text, and its wire limit for Conn::StartStreamed.
  struct StreamSend {
    const std::string* sql;
    int64_t whole_wire_limit;
    const std::vector<std::string>* params;  // null: none
  };
  struct Lease;  // a connection, or the right to open one, or an error
  struct Waiter;
  class WaiterGuard;

  class Slot;

  boost::asio::awaitable<Result<Rows>> run(std::string sql, std::vector<std::string> params = {});
  // A connection (open, or the right to open one) for a query; fails when
  // the pool is closed or `cancel` fires while waiting. An idle connection
  // that went stale is closed and handed over as the right to open one.
  // A streamed query passes itself as `stream` (kept until the lease
  // comes): should it wait, the pool sends it as it hands the connection
  // over (Lease::sent_at_handover).
  boost::asio::awaitable<Lease> acquire(const std::shared_ptr<CancelToken>& cancel,
                                        const StreamSend* stream = nullptr);
  // Fills `slot` with a connection for a query: a pooled one (*reused) or,
  // with the right to open one, a new one. Errors of waiting and opening.
  // `stream`: see acquire.
  boost::asio::awaitable<Error> take(Slot* slot, const std::shared_ptr<CancelToken>& cancel,
                                     bool* reused, const StreamSend* stream = nullptr);
  // Destroys, without resuming them, the waiters that would resume on
  // `ctx` (which is shutting down).
  void dropWaitersOn(const boost::asio::execution_context* ctx);
  // Takes the waiter `ticket` out of the queue and completes it with the
  // cancellation error; does nothing when it got its lease already.
  void dropWaiter(uint64_t ticket);
  // Gives back a connection after a query on `ex`: at once when its session
  // is unused, else after a reset run on `ex` (or closed, when `ex` cannot
  // run it any more).
  void giveBack(std::unique_ptr<Conn> conn, const boost::asio::any_io_executor& ex);
  // Finishes a used connection's query and resets its session (carried by
  // the first waiter's query, or DISCARD ALL), then gives it back; `later`:
  // first lets the calling thread finish its current work.
  boost::asio::awaitable<void> recycle(std::unique_ptr<Conn> conn, bool later);
  // For recycle: hands a finished connection, its session not yet reset,
  // to the first waiter, whose query then carries the reset (see
  // Conn::CanCarryReset). False (and *conn kept) when no query waits or
  // the connection cannot carry its reset.
  bool handOverUnreset(std::unique_ptr<Conn>* conn);
  // Hands `conn` to the waiter `w`, sending its streamed query first when
  // it has one.
  void deliver(std::unique_ptr<Waiter> w, std::unique_ptr<Conn> conn);
  // REQUIRES: mu_ held. A lease at once, or none when the caller must wait.
  bool tryTake(Lease* lease);
  // Gives back a connection (closing it when it broke or is not wanted):
  // to the first waiter, sending its streamed query first when it has one,
  // else to the idle list. `was_resetting` when it comes from recycle,
  // which counted it in resetting_.
  void release(std::unique_ptr<Conn> conn, bool was_resetting = false);
  // Gives back the right to open a connection that was not opened.
  void releaseOpenRight();
  // REQUIRES: mu_ held, `lock` owns it. Hands the right to open a connection
  // to the first waiter if the limit allows; unlocks in any case.
  void offerOpenRight(std::unique_lock<std::mutex>& lock);

  const std::string conninfo_;
  std::atomic<bool> closing_{false};  // closed_, readable without mu_
  std::function<void(std::chrono::nanoseconds)> wait_observer_;  // set before use

  mutable std::mutex mu_;
  // Protected by mu_:
  int max_open_ = 3;
  int max_idle_ = 1;
  int open_ = 0;
  int peak_open_ = 0;
  bool closed_ = false;
  uint64_t next_ticket_ = 1;
  // Connections whose session is being reset: each is on its way back, so a
  // newcomer waits for it instead of opening another connection (which
  // would cost far more than the reset and, past the idle limit, be closed
  // again at once).
  int resetting_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// The process-wide pool; set by dial, read by report evaluation.
extern std::unique_ptr<Pool> db;

// Opens the pool for `pqStr` into `db`, sets at most 3 open and then at most
// 1 idle connection, and pings the server. Returns the error of opening
// (then no limits are set and no ping is made) or of the ping; `db` is set
// whenever opening succeeded. Blocks the calling thread (start-up only).
Error dial(const std::string& pqStr);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_POOL_H_
