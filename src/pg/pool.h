// The PostgreSQL connection pool, and the process-wide pool `db`.
//
// A Pool opens connections as queries need them, up to a limit of open
// connections (default 3), and keeps at most a limit of idle ones (default
// 1); a connection given back while the idle limit is reached is closed. A
// query that finds every connection in use waits, without a time limit and
// without blocking its thread, until one is given back; waiters are served
// first come, first served (pg/lease.h). A connection that broke (server
// restart, terminated backend, network failure) is dropped, and the next
// query opens a new one, so the pool heals by itself once the server is
// back.
//
// Sessions: a connection goes back to the pool only with its session as it
// was when opened: after every query it is recycled (pg/recycle.h), its
// reset carried in front of the next query or run in a message of its own.
// A query runs again only by the rule of pg/retry.h, on the connection it
// had (reset first) or, when that one broke, on a new one opened in its
// place, never queuing anew.
//
// Queries and pings are coroutines on the caller's executor; any number of
// executors and threads may use one Pool at once.
//
// Thread safety: all members are safe to call concurrently.
// Lifetime: a Pool may be destroyed at any time, also while queries run or
// connections are being reset: its destruction closes it (see Close), and
// what is under way finishes on its own, its connections closed when given
// back. A query waiting for a connection on an execution context that
// shuts down is dropped with the context's other pending work (never
// resumed), so contexts may end before or after the pool.
#ifndef VELMORIA_PG_POOL_H_
#define VELMORIA_PG_POOL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/lease.h"
#include "pg/row_cursor.h"
#include "pg/rows.h"

namespace velmoria::pg {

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

  // Runs `sql` on a pooled connection and returns its complete row set (the
  // first row set among its results, or the first error); the connection
  // goes back to the pool before this returns. Without `params` the text
  // goes as one simple-protocol query (any number of statements); with
  // them, as one statement with bound text parameters $1, $2, ... Errors
  // are libpq's text (see pg/conn.h); a query holding a zero byte, which
  // libpq would cut short, is refused with "query text contains a zero
  // byte" without being sent, a parameter holding one with "query parameter
  // contains a zero byte".
  boost::asio::awaitable<Result<Rows>> Query(std::string sql,
                                             std::vector<std::string> params = {});

  // Sends `sql` (with opts.params, as for Query) on a pooled connection
  // and returns a cursor over the rows of its first result (see RowCursor
  // and StreamOptions). Errors of sending, of waiting for a connection and
  // of a carried reset that refused the query come here; the query's own
  // errors come from the cursor.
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

  // Replaces how long a query waits for a connection being reset before it
  // may open one, and how long a reset may run before its connection is
  // cut off (PoolCore::kResetGrace, kResetTimeout). For tests; set it
  // before queries start.
  void SetResetLimitsForTesting(std::chrono::steady_clock::duration grace,
                                std::chrono::steady_clock::duration timeout) {
    core_->SetResetLimits(grace, timeout);
  }

 private:
  // Takes a connection for `st` and sends it (or finds it sent at
  // hand-over), up to the query's first result: through the carried reset
  // when there is one. Runs it once more when the rule of pg/retry.h
  // allows. The lease comes bound to the calling coroutine's executor.
  boost::asio::awaitable<Result<Lease>> start(const Statement& st, Delivery how,
                                              int64_t wire_limit,
                                              const std::shared_ptr<CancelToken>& cancel);

  const std::shared_ptr<PoolCore> core_;
};

// The process-wide pool; set by dial, read by report evaluation.
extern std::unique_ptr<Pool> db;

// Opens the pool for `pqStr` into `db`, sets at most 3 open connections and
// at most 1 idle one (the service raises the idle limit for --db-idle), and
// pings the server. Returns the error of opening (then no limits
// are set and no ping is made) or of the ping; `db` is set whenever opening
// succeeded. Blocks the calling thread (start-up only).
Error dial(const std::string& pqStr);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_POOL_H_
