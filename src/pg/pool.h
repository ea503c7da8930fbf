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
// Queries and pings are coroutines on the caller's executor; any number of
// executors and threads may use one Pool at once.
//
// Thread safety: all members are safe to call concurrently.
// Lifetime: a Pool must outlive every query and ping started on it.
#ifndef VELMORIA_PG_POOL_H_
#define VELMORIA_PG_POOL_H_

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pg/rows.h"

namespace velmoria::pg {

class Conn;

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
  // before this returns. Errors are libpq's text (see pg/conn.h); a query
  // holding a zero byte, which libpq would cut short, is refused with
  // "query text contains a zero byte" without being sent.
  boost::asio::awaitable<Result<Rows>> Query(std::string sql);

  // Takes a connection (opening one if none is idle), checks that the
  // server answers, and gives it back.
  boost::asio::awaitable<Error> Ping();

  // Closes the idle connections and refuses further queries with "PostgreSQL
  // pool is closed"; connections in use are closed when given back, and
  // waiting queries fail the same way.
  void Close();

  PoolStats Stats() const;

 private:
  struct Lease;  // a connection, or the right to open one, or an error
  struct Waiter;

  class Slot;

  boost::asio::awaitable<Result<Rows>> run(std::string sql);
  boost::asio::awaitable<Lease> acquire();
  // REQUIRES: mu_ held. A lease at once, or none when the caller must wait.
  bool tryTake(Lease* lease);
  // Gives back a connection (closing it when it broke or is not wanted).
  void release(std::unique_ptr<Conn> conn);
  // Gives back the right to open a connection that was not opened.
  void releaseOpenRight();
  // REQUIRES: mu_ held, `lock` owns it. Hands the right to open a connection
  // to the first waiter if the limit allows; unlocks in any case.
  void offerOpenRight(std::unique_lock<std::mutex>& lock);

  const std::string conninfo_;

  mutable std::mutex mu_;
  // Protected by mu_:
  int max_open_ = 3;
  int max_idle_ = 1;
  int open_ = 0;
  int peak_open_ = 0;
  bool closed_ = false;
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
