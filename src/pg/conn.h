// One PostgreSQL connection driven without blocking its thread.
//
// Conn owns a libpq connection. Querying is a coroutine that suspends on the
// connection's socket through the calling coroutine's executor, so an I/O
// thread keeps serving other work while the server thinks. The start of a
// connection (host name lookup, TCP connect, authentication) runs on a
// thread of its own (pg/off_thread.h), and so does a cancel request.
//
// Network defaults: unless the connection string sets them itself, a
// connection gives up connecting after kConnectTimeoutSeconds, probes an
// idle socket with TCP keepalives (first after kKeepalivesIdleSeconds, then
// every kKeepalivesIntervalSeconds, kKeepalivesCount probes) and drops a
// connection whose sent data stays unacknowledged for kTcpUserTimeoutMs. A
// server host that vanishes (power loss, a dropped NAT flow) thus fails a
// query waiting on it in about a minute instead of the system's TCP timers
// (hours).
//
// Sessions: each query marks the session used; Reset brings it back to the
// state it had when it was opened (see Reset), and a used session is never
// Reusable before that. A used session that is Finished may instead carry
// its reset to the next query: Exec and StartStreamed on a used session
// put the reset's statements in front of the query's text, in the same
// message (see CanCarryReset), so the reset costs no message of its own.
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
// Bound parameters: a query given with a list of parameter values goes as
// one extended-protocol statement (Parse, Bind, Execute, Sync) whose $1, $2,
// ... take those values in text format, their types left to the server to
// infer; the values never become part of the text. On a used session the
// reset is still carried in front, in the same round trip: the connection
// then sends, in libpq's pipeline mode, DISCARD ALL (and SET DateStyle TO
// ISO when Connect had to set it) and then the query, behind a single sync
// point. The server runs them in order: DISCARD ALL, the pipeline's first
// statement, in a transaction of its own that it commits at once, then the
// query in a transaction that starts with the restored defaults; an error
// skips the rest up to the sync point, so a query whose reset failed never
// started (see QueryNeverStarted). Readers see the same results as for a
// simple-protocol query: the reset's results are passed over, and the
// pipeline's own markers (each statement's end, the statements skipped
// after an error, the sync point) never reach them.
//
// Error texts: a server error reads as its severity, a colon, two blanks and
// the server's primary message ("ERROR:  division by zero"), which is the
// first line of libpq's own message; client-side failures are libpq's
// message with its trailing line end removed.
//
// Thread safety: a Conn is used by one operation at a time.
#ifndef VELMORIA_PG_CONN_H_
#define VELMORIA_PG_CONN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pg/rows.h"

typedef struct pg_conn PGconn;
typedef struct pg_cancel PGcancel;
typedef struct pg_result PGresult;

namespace velmoria::pg {

class SocketWatch;
class Task;

inline constexpr int kConnectTimeoutSeconds = 10;
inline constexpr int kKeepalivesIdleSeconds = 30;
inline constexpr int kKeepalivesIntervalSeconds = 10;
inline constexpr int kKeepalivesCount = 3;
inline constexpr int kTcpUserTimeoutMs = 60000;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection for the libpq connection string `conninfo` (with the
  // network defaults above where it sets none) and sets DateStyle to ISO
  // when the server's default differs. The start runs off the calling
  // thread.
  static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Connect(
      std::string conninfo);

  // Sends `sql` as one simple-protocol query and collects its outcome: the
  // first row set among its results, or the first error. *sent tells
  // whether the query left the client (when false, it surely did not run).
  // On a used session the reset goes first in the same message (see
  // CanCarryReset); its results are not the query's. With `params`, `sql`
  // is one statement with those bound parameters (see above).
  boost::asio::awaitable<Result<Rows>> Exec(const std::string& sql,
                                            bool* sent = nullptr,
                                            const std::vector<std::string>* params = nullptr);

  // Streaming. SendStreamed sends `sql` as one simple-protocol query in
  // libpq's single-row mode; then TakeResult hands over its results one at
  // a time: one per row (PGRES_SINGLE_TUPLE), then the result's end
  // (PGRES_TUPLES_OK, without rows but with the column descriptions), an
  // error, or null when the query is over. The caller owns each result.
  // TakeResult never waits: call it only when ResultReady (libpq holds the
  // next result, or the connection dropped and TakeResult tells why), and
  // else co_await WaitResult first, whose error means the connection is
  // unusable. Rows that arrived together are thus taken without suspending
  // the caller once per row.
  // EndFirstResult marks that the caller has read the first result to its
  // end (Reset then cancels the query if further statements send results).
  // On a used session the reset goes first in the same message (see
  // CanCarryReset); ResultReady and TakeResult pass over its results, and
  // its failure comes as the query's error.
  // With `params` (kept by the caller until the call returns), `sql` is one
  // statement with those bound parameters (see above); rows come as for
  // any other query.
  boost::asio::awaitable<Error> SendStreamed(const std::string& sql, bool* sent,
                                             int64_t whole_wire_limit = 0,
                                             const std::vector<std::string>* params = nullptr);
  // SendStreamed in two steps, for a query sent on one thread and read on
  // another: StartStreamed sends what the socket takes at once, without
  // waiting and without touching the watch (*sent and errors as for
  // SendStreamed); FinishSend, on the executor that then reads the
  // results, sends the rest. Call FinishSend only after StartStreamed
  // succeeded.
  //
  // With `whole_wire_limit` > 0 the caller knows the first result to be
  // small in rows (see StreamOptions::bounded_rows) and allows it that
  // many bytes on the wire: when the socket counts its bytes (TCP; see
  // pg/wire_bytes.h), the first result then comes whole, as one
  // PGRES_TUPLES_OK with all its rows (StreamsWhole), which costs the
  // client far less than a result per row; and once more than
  // `whole_wire_limit` bytes reached the socket since the send while the
  // result is still incomplete, WaitResult fails, the connection is left
  // unusable (it is closed rather than drained, so nothing more gathers in
  // memory) and OverWireLimit tells why. Otherwise the rows come one by
  // one as above.
  Error StartStreamed(const std::string& sql, bool* sent, int64_t whole_wire_limit = 0,
                      const std::vector<std::string>* params = nullptr);
  boost::asio::awaitable<Error> FinishSend();
  bool ResultReady();
  boost::asio::awaitable<Error> WaitResult();
  Result<PGresult*> TakeResult();
  // (A whole result's wire limit stays until the next query: should the
  // text send more, the limit bounds what Finish gathers of it too.)
  void EndFirstResult() { phase_ = Phase::kRest; }
  // Whether the streamed query's first result comes whole (see
  // StartStreamed), and whether WaitResult failed for its wire limit.
  bool StreamsWhole() const { return wire_limit_ > 0; }
  bool OverWireLimit() const { return over_wire_limit_; }
  // Asks the server to cancel the running query. Returns at once: the
  // request goes out on a thread of its own. Safe to call from any thread,
  // also while another operation uses the connection; a second call before
  // the next Reset does nothing.
  void RequestCancel();

  // Finishes the running query without keeping any of its results (rows
  // of its first result left unread, and any result of a further
  // statement, get the query cancelled; every such result is thrown away as
  // it arrives) and waits for a cancel request still under way. On an error
  // the connection is left unusable. Does not suspend when the query is
  // over and no cancel request is under way.
  boost::asio::awaitable<Error> Finish();

  // Brings a used session back to the state it had when opened: Finish,
  // then DISCARD ALL (settings made by SET or set_config of any name,
  // temporary tables, prepared statements, cursors, advisory locks, LISTEN;
  // the connection string's options stay, being the session's defaults),
  // then DateStyle ISO again if Connect had to set it. On an error the
  // connection is left unusable. When the query is over by the time Reset
  // starts, DISCARD ALL is sent before Reset first suspends.
  boost::asio::awaitable<Error> Reset();

  // True when the connection, used or not, may take its next query with
  // the reset carried in front of it (call after Finish): open, its query
  // over, no transaction left open, no carried reset of its own failed
  // since the last Reset (a session whose carried reset failed gets
  // DISCARD ALL instead), and the server sent nothing since the query's end
  // (a session whose report set idle_session_timeout may be ended by the
  // server before the next message reaches it; DISCARD ALL then fails and
  // the connection is closed, where the next query would fail). The
  // carried reset is DISCARD ALL's work split over statements that may run
  // in one message: a first transaction restores settings and the session
  // user (it holds no statement that takes a snapshot or a lock, so
  // transaction characteristics that a report set for the session, such as
  // read-only or deferrable, cannot hold it up); the rest, and the query
  // itself, run in a transaction started with the restored defaults.
  bool CanCarryReset();

  // True when the connection may take another query: open, no query under
  // way, no transaction left open, and its session unused since it was
  // opened or last Reset.
  bool Reusable() const;

  // True when Reset may be tried: open and not left in an unusable state.
  bool Resettable() const;

  // True when a coroutine on `ex` may wait on this connection: its socket
  // is watched on that execution context and the context has not shut
  // down. (Safe to call from any thread.)
  bool CanWaitOn(const boost::asio::any_io_executor& ex) const;

  // The session's TimeZone setting as a query starts: the one it had when
  // opened, since every query starts on a session reset to that state ("" when
  // unknown). (The server reports a change only at the end of a message, so
  // libpq's own record may still show what the previous query set.)
  const std::string& TimeZone() const { return time_zone_; }

  // True when a query ran on the session since it was opened or last
  // reset (an empty one, such as a ping, does not count).
  bool Used() const { return used_; }

  // True when the last query's message carried the reset and an error came
  // before the reset was through: the query surely never started, and may
  // run again once the session is reset (DISCARD ALL) or on another
  // connection. This happens when a reset statement fails (a report set
  // statement_timeout to a millisecond and the server stalled), when the
  // server ends the session (a report set idle_session_timeout, and it ran
  // out just as the next message reached it), and for a syntax error in the
  // query's text (which stops the whole message; its second run fails the
  // same way).
  bool QueryNeverStarted() const { return never_started_; }

  // For a connection that sat idle: takes in, without waiting, whatever the
  // server sent meanwhile (such as the notice that it is shutting down) and
  // tells whether the connection is still usable.
  bool StillAlive();

  // libpq's socket (-1 when none).
  int Socket() const;

  // The server process serving this connection.
  int BackendPid() const;

 private:
  enum class Phase {
    kIdle,   // no query running
    kFirst,  // a streamed query's first result not read to its end
    kRest,   // past the first result, or a whole-result query
  };

  explicit Conn(PGconn* conn);

  // libpq's notice receiver: drops every notice, and marks the session
  // ended on a FATAL one.
  static void dropNotice(void* self, const PGresult* notice);

  // Waits until libpq can hand over a result without blocking, or the
  // connection dropped, keeping a whole result's wire limit (see
  // StartStreamed). An error means the connection is unusable.
  boost::asio::awaitable<Error> waitReady();
  // Runs the message `sql` without marking the session used (Reset's own
  // statements, or a query's message from messageFor with `carried` results
  // of the carried reset in front).
  boost::asio::awaitable<Result<Rows>> exec(const char* sql, bool* sent, int carried);
  // The rest of exec once its message has left libpq's hands.
  boost::asio::awaitable<Result<Rows>> collect(bool* sent, int carried);

  // Sends `sql` with bound `params` (see the file comment): alone on an
  // unused session, else in pipeline mode behind the carried reset's
  // statements (*carried is then their number). False when libpq refused;
  // a half-built pipeline leaves the connection unusable.
  bool sendBound(const std::string& sql, const std::vector<std::string>& params, int* carried);
  // The next result of the message, as PQgetResult gives it for a
  // simple-protocol query: in pipeline mode each statement's end, the
  // results of statements skipped after an error and the sync point are
  // passed over, and the message's end comes as null once the sync point
  // is through (pipeline mode is then left). False when that result has
  // not arrived yet (PQgetResult would wait).
  bool fetch(PGresult** out);

  // Open, not left unusable, no query under way and no transaction open.
  bool betweenQueries() const;
  // True when the server sent nothing since libpq last read from it (also
  // no FATAL notice): takes a look at the socket without waiting.
  bool quietSinceQuery();

  // Makes watch_ fit for waits by a coroutine running on `ex`: keeps it if
  // it serves libpq's current descriptor on the same context, else
  // replaces it.
  Error watchOn(const boost::asio::any_io_executor& ex);

  // The message text for `sql`: with the carried reset in front when the
  // session is used; *carried is then the number of the reset's results.
  const char* messageFor(const std::string& sql, std::string* buf, int* carried);
  // Starts counting the carried reset's results of a message just sent.
  void sendSucceeded(int carried);
  // Passes over the carried reset's results that libpq holds; false when
  // one is still to come. An error among them ends the reset: it is kept
  // in carried_error_ for TakeResult.
  bool skipCarriedReset();

  PGconn* conn_;
  bool poisoned_ = false;      // left in a state no further query may use
  bool used_ = false;          // a query ran since the session was opened or reset
  int prefix_left_ = 0;        // results of the carried reset still to come
  bool carry_failed_ = false;  // a carried reset failed since the last Reset
  Error carried_error_;        // the carried reset's error, not yet handed over
  bool ended_ = false;         // the server sent a FATAL notice: the session is over
  bool never_started_ = false; // see QueryNeverStarted
  bool iso_set_ = false;       // Connect set DateStyle to ISO
  bool counts_wire_ = false;   // the socket counts its received bytes (TCP)
  // The bytes on the wire allowed to a streamed query's first result that
  // comes whole; 0 when it comes row by row (or for other queries).
  int64_t wire_limit_ = 0;
  int64_t wire_start_ = 0;     // the socket's received bytes before its send
  bool over_wire_limit_ = false;
  std::string time_zone_;      // the session's TimeZone when opened
  Phase phase_ = Phase::kIdle;
  bool failed_ = false;    // the streamed query sent an error
  bool bound_ = false;     // the query is one statement with bound parameters
  // Pipeline mode (a bound query carrying the reset): on while its message's
  // results are read; the carried statements whose end is still to come;
  // single-row mode to be set once the query's turn comes; and a result
  // fetched by ResultReady that TakeResult hands over.
  bool pipeline_ = false;
  int statements_left_ = 0;
  bool single_row_pending_ = false;
  bool held_ready_ = false;
  PGresult* held_ = nullptr;
  std::string lost_;       // libpq's text when the connection broke under a query
  // For cancel requests; made once at Connect, usable from any thread.
  std::shared_ptr<PGcancel> cancel_;
  std::mutex cancel_mu_;
  std::shared_ptr<Task> cancel_task_;  // protected by cancel_mu_
  // The socket's watch kept from the last query; null before the first.
  std::unique_ptr<SocketWatch> watch_;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_CONN_H_
