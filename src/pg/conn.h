// One PostgreSQL connection driven without blocking its thread.
//
// Conn owns a libpq connection. Connecting and querying are coroutines that
// suspend on the connection's socket through the calling coroutine's
// executor, so an I/O thread keeps serving other work while the server
// thinks. Only host name resolution inside libpq's connection start is
// synchronous; give an address (host=127.0.0.1 or hostaddr=) to avoid it.
//
// The socket is watched through a duplicate descriptor made for each
// operation and closed at its end: libpq may close its own descriptor when
// the connection drops, and the duplicate keeps that from ever touching a
// descriptor number that was reused meanwhile. No watch outlives an
// operation, so a Conn may move between executors and threads between
// operations.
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

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pg/rows.h"

typedef struct pg_conn PGconn;

namespace velmoria::pg {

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
  explicit Conn(PGconn* conn) : conn_(conn) {}

  PGconn* conn_;
  bool poisoned_ = false;  // left in a state no further query may use
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_CONN_H_
