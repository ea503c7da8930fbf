// One PostgreSQL connection driven without blocking its thread.
//
// Conn owns a libpq connection. Connecting and querying are coroutines that
// suspend on the connection's socket through the calling coroutine's
// executor, so an I/O thread keeps serving other work while the server
// thinks. Only host name resolution inside libpq's connection start is
// synchronous; give an address (host=127.0.0.1 or hostaddr=) to avoid it.
//
// The socket is watched through a SocketWatch (pg/socket_watch.h), which
// works on a duplicate descriptor: libpq may close its own descriptor when
// the connection drops, and the duplicate keeps that from ever touching a
// descriptor number that was reused meanwhile. A query keeps the watch for
// the next one when that runs on the same execution context and libpq still
// has the same descriptor, so a steady run of queries from one I/O thread
// registers the socket with its reactor once; a query on another context
// (or after the descriptor changed) replaces the watch. So a Conn may move
// between executors and threads between operations, and may be destroyed on
// any thread, also after the execution context of its last query is gone.
//
// Error texts: a server error reads as its severity, a colon, two blanks and
// the server's primary message ("ERROR:  division by zero"), which is the
// first line of libpq's own message; client-side failures are libpq's
// message with its trailing line end removed.
//
// Thread safety: a Conn is used by one operation at a time.
#ifndef VELMORIA_PG_CONN_H_
#define VELMORIA_PG_CONN_H_

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pg/rows.h"

typedef struct pg_conn PGconn;

namespace velmoria::pg {

class SocketWatch;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection for the libpq connection string `conninfo` and sets
  // DateStyle to ISO when the server's default differs.
  static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Connect(
      std::string conninfo);

  // Sends `sql` as one simple-protocol query and collects its outcome: the
  // first row set among its results, or the first error. *sent tells
  // whether the query left the client (when false, it surely did not run).
  boost::asio::awaitable<Result<Rows>> Exec(const std::string& sql,
                                            bool* sent = nullptr);

  // True when the connection may take another query: open, no query under
  // way, and no transaction left open by the last query.
  bool Reusable() const;

  // For a connection that sat idle: takes in, without waiting, whatever the
  // server sent meanwhile (such as the notice that it is shutting down) and
  // tells whether the connection is still usable.
  bool StillAlive();

  // The server process serving this connection.
  int BackendPid() const;

 private:
  explicit Conn(PGconn* conn);

  // Makes watch_ fit for waits by a coroutine running on `ex`: keeps it if
  // it serves libpq's current descriptor on the same context, else
  // replaces it.
  Error watchOn(const boost::asio::any_io_executor& ex);

  PGconn* conn_;
  bool poisoned_ = false;  // left in a state no further query may use
  // The socket's watch kept from the last query; null before the first.
  std::unique_ptr<SocketWatch> watch_;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_CONN_H_
