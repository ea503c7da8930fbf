// One PostgreSQL connection driven without blocking its thread.
//
// Conn owns a libpq connection and knows how to send one query and read its
// results, with the session reset carried in front of the query's text when
// the session is used (see Start); the reset in a message of its own is
// pg/session_reset.h, and when a query may run again is the retry rule's
// (pg/retry.h).
//
// Querying is a set of coroutines that suspend on the connection's socket
// through the calling coroutine's executor, so an I/O thread keeps serving
// other work while the server thinks. The start of a connection (host name
// lookup, TCP connect, authentication) runs on a thread of its own
// (pg/off_thread.h), and so does a cancel request.
//
// States of the connection (State), and what moves it:
//
//   kIdle ──Start──▶ kSending ──FinishSend──▶ kPrefix ──(the carried
//   reset's results are through)──▶ kFirstResult ──(end of the first
//   result, or EndFirstResult)──▶ kRest ──(the query's end)──▶ kIdle
//   kPrefix is skipped when no reset is carried; a whole-result query
//   (Exec) goes the same way. An error result moves
//   kPrefix, kFirstResult or kRest to kEnding (the server skips the rest of
//   the text; only the query's end is still to come). Any failure of the
//   connection itself (lost, a wait failed, COPY, the wire limit) moves to
//   kBroken, which is final: the connection is closed when given back.
//
// States of the session (Session): kClean when opened or after a reset;
// kUsed once a query with text was sent: its reset may be carried in front
// of the next query (CanCarryReset); kMustDiscard when it may not (the
// carried reset failed or its fate is unknown, or the session changed how
// the server reads a message): only a reset of its own brings it back.
// Only a clean session is Reusable.
//
// The carried reset is DISCARD ALL's work split over statements that may
// run in one message: a first transaction restores the settings and the
// session user (it holds no statement that takes a snapshot or a lock, so
// transaction characteristics that a report set cannot hold it up); the
// rest, and the query itself, run in a transaction started with the
// restored defaults. A query with parameters goes with the extended
// protocol, one statement per message round, so its carried reset is
// shorter: BEGIN, RESET ALL, COMMIT, then DISCARD ALL as the first
// statement of the query's transaction. The server converts and parses a
// whole message before it runs any of it, so a session whose
// client_encoding or standard_conforming_strings differ from the opened
// session's (the server reports both) gets a reset of its own first.
//
// The socket is watched through a SocketWatch (pg/socket_watch.h) on a
// duplicate descriptor, kept from one query to the next while they run on
// the same execution context and libpq keeps its descriptor (so a steady
// run of queries from one I/O thread registers the socket with its reactor
// once). So a Conn may move between executors and threads between
// operations, and may be destroyed on any thread, also after the execution
// context of its last query is gone.
//
// Error texts: a server error reads as its severity, a colon, two blanks and
// the server's primary message ("ERROR:  division by zero"); client-side
// failures are libpq's first message about the failure, its trailing line
// end removed.
//
// Thread safety: a Conn is used by one operation at a time; RequestCancel
// may be called from any thread at any time.
#ifndef VELMORIA_PG_CONN_H_
#define VELMORIA_PG_CONN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/descriptor_base.hpp>

#include "base/error.h"
#include "pg/conn_options.h"
#include "pg/rows.h"

typedef struct pg_conn PGconn;
typedef struct pg_cancel PGcancel;
typedef struct pg_result PGresult;

namespace velmoria::pg {

class SocketWatch;
class Task;

// A query as it goes to the server: its text and, when `params` is not
// empty, its parameters $1, $2, ... (text form, type left to the server),
// sent with the extended protocol (one statement). Without parameters the
// text goes as one simple-protocol message (any number of statements).
struct Statement {
  std::string sql;
  std::vector<std::string> params;
};

// How a sent query's results come (see Conn::Start).
enum class Delivery {
  kWhole,     // every result whole (Exec, Pool::Query)
  kRowByRow,  // the first result one row at a time (libpq's single-row mode)
  kBounded,   // the first result whole but within a limit of wire bytes
};

class Conn {
 public:
  enum class State { kIdle, kSending, kPrefix, kFirstResult, kRest, kEnding, kBroken };
  enum class Session { kClean, kUsed, kMustDiscard };

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection for the libpq connection string `conninfo` (with the
  // options of pg/conn_options.h). The start runs off the calling thread.
  // Should the server refuse the date style start-up option (a relay that
  // passes no options), the connection is opened without it and sets
  // DateStyle itself, and the reset sets it again (NeedsIsoAfterReset).
  static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Connect(
      std::string conninfo);

  // Sends `st` and collects its outcome whole: the first row set among its
  // results, or the first error. *sent tells whether the query left the
  // client (false: it surely did not run). Marks the session used unless
  // the text is empty (a ping).
  boost::asio::awaitable<Result<Rows>> Exec(Statement st, bool* sent = nullptr);
  boost::asio::awaitable<Result<Rows>> Exec(std::string sql, bool* sent = nullptr) {
    Statement st;
    st.sql = std::move(sql);
    return Exec(std::move(st), sent);
  }

  // Sending in two steps, so that a query can leave on one thread and be
  // read on another: Start hands `st` to libpq, which writes what the
  // socket takes at once, without waiting and without touching the watch;
  // FinishSend, on the executor that then reads the results, writes the
  // rest. *sent as for Exec. On a kUsed session the reset goes in front of
  // the text in the same message (for a statement with parameters: the
  // reset's shorter form, its statements one by one and then the query in
  // libpq's pipeline mode, behind one sync point, which the server runs in
  // the same way); its
  // results are passed over, and its failure comes as the query's error
  // (see RefusedBeforeStart). REQUIRES: state() == kIdle (Start);
  // state() == kSending (FinishSend).
  //
  // kBounded: the caller knows the first result to be small in rows and
  // allows it `wire_limit` bytes on the wire. When the socket counts its
  // bytes (TCP; pg/wire_bytes.h) the first result comes whole, as one
  // PGRES_TUPLES_OK with all its rows, which costs the client far less than
  // a result per row; once more than `wire_limit` bytes reached the socket
  // since the send while it is incomplete, the wait fails, the connection
  // is broken (closed rather than drained, so nothing more gathers) and
  // OverWireLimit tells why. Without the count it falls back to kRowByRow.
  Error Start(const Statement& st, Delivery how, bool* sent, int64_t wire_limit = 0);
  boost::asio::awaitable<Error> FinishSend();

  // Waits until the carried reset's results are through (at once when
  // none was carried). An error is the reset's (see RefusedBeforeStart) or
  // the connection's; it is the query's error too.
  boost::asio::awaitable<Error> PassPrefix();

  // Reading a started query's results one at a time: one per row
  // (PGRES_SINGLE_TUPLE), then the result's end (PGRES_TUPLES_OK, with the
  // column descriptions and, when it came whole, the rows), an error, or
  // null when the query is over. The caller owns each result. TakeResult
  // never waits: call it only when ResultReady, else co_await WaitResult
  // first (its error means the connection is broken).
  bool ResultReady();
  boost::asio::awaitable<Error> WaitResult();
  Result<PGresult*> TakeResult();
  // The rest of a whole-result query: the first row set among its results,
  // or the first error (Exec after Start/FinishSend).
  boost::asio::awaitable<Result<Rows>> Collect();

  // The caller has read what it wants of the first result: further rows or
  // results are cancelled by Finish.
  void EndFirstResult();
  // Whether the started query's first result comes whole (kBounded over
  // TCP), and whether a wait failed for its wire limit.
  bool StreamsWhole() const { return wire_.limit > 0; }
  bool OverWireLimit() const;

  // Cuts the connection off at once (its socket is shut down through a
  // descriptor of its own): every wait on it ends with the connection
  // lost. Safe to call from any thread while the Conn lives.
  void Abort();

  // Asks the server to cancel the running query. Returns at once: the
  // request goes out on a thread of its own. Safe to call from any thread,
  // also while another operation uses the connection; a second call before
  // the query's Finish does nothing.
  void RequestCancel();

  // Finishes the running query without keeping any of its results (rows of
  // its first result left unread, and any result of a further statement,
  // get the query cancelled; every such result is thrown away as it
  // arrives) and waits for a cancel request still under way. On an error
  // the connection is broken. Does not suspend when the query is over and
  // no cancel request is under way.
  boost::asio::awaitable<Error> Finish();

  // True when the used session may carry its reset in front of the next
  // query (call after Finish): idle, no transaction open, the server said
  // nothing since the query's end (a session the server ended meanwhile is
  // never handed on), carrying not refused before on this connection, and
  // the message would be read as in the opened session. Else the session
  // is marked kMustDiscard (when used).
  bool CanCarryReset();
  // Whether a reset carried in front of `st` comes in time for how its
  // text is read. The server reads a message's string literals before it
  // runs any of it, and backslash_quote (a setting the reset restores, which
  // the server does not report) decides whether a \' in an escape string is
  // taken or refused: a text holding \' gets a reset of its own first. A
  // statement with parameters goes statement by statement, each read after
  // the one before it ran.
  static bool ResetMayRideWith(const Statement& st) {
    return !st.params.empty() || st.sql.find("\\'") == std::string::npos;
  }

  // When the last query's message carried the reset and the server refused
  // it with an error of its own before the reset was through: that error's
  // SQLSTATE (then the query never started); else "". An error that libpq
  // made up (a lost connection) has none.
  const std::string& RefusedBeforeStart() const { return refused_sqlstate_; }

  // Runs one statement of the pool's own (the session reset's) as a whole
  // query without marking the session used. REQUIRES: state() == kIdle.
  boost::asio::awaitable<Error> RunCommand(const char* sql);
  // The session reset is through: the session is as opened.
  void MarkClean() { session_ = Session::kClean; }

  // True when the connection had to set DateStyle itself (see Connect).
  bool NeedsIsoAfterReset() const { return iso_by_statement_; }

  State state() const { return state_; }
  Session session() const { return session_; }
  bool Used() const { return session_ != Session::kClean; }

  // True when the connection may take another query: open, idle, no
  // transaction left open, the server said nothing since, and its session
  // clean.
  bool Reusable() const;
  // True when a reset may be tried: open and not broken.
  bool Resettable() const;
  // For a connection that sat idle: tells, without waiting, whether it is
  // still usable (the server sends nothing between queries but a goodbye).
  bool StillAlive();

  // True when a coroutine on `ex` may wait on this connection: its socket
  // is watched on that execution context and the context has not shut
  // down. (Safe to call from any thread.)
  bool CanWaitOn(const boost::asio::any_io_executor& ex) const;

  // The session's TimeZone setting when it was opened, which every query
  // starts with ("" when unknown).
  const std::string& TimeZone() const { return time_zone_; }

  // libpq's socket (-1 when none), and the server process of the session.
  int Socket() const;
  int BackendPid() const;

 private:
  explicit Conn(PGconn* conn);

  // libpq's notice receiver: drops every notice, and marks the session
  // ended on a FATAL one.
  static void dropNotice(void* self, const PGresult* notice);

  // Moves to kBroken for `why` (the first reason is kept) and returns it.
  Error breakWith(Error why);
  // The error for a connection that libpq lost.
  Error lostError();
  // Waits for the socket.
  boost::asio::awaitable<Error> waitSocket(boost::asio::posix::descriptor_base::wait_type w);
  // Waits until libpq can hand over a result without blocking, keeping a
  // whole result's wire limit. An error means the connection is broken.
  boost::asio::awaitable<Error> waitReady();
  // Makes watch_ fit for waits by a coroutine running on `ex`.
  Error watchOn(const boost::asio::any_io_executor& ex);
  // True when the server sent nothing since libpq last read from it.
  bool quietSinceQuery();
  // True when the session reads a message as the opened one did.
  bool readsAsOpened() const;
  // Passes over the carried reset's results that libpq holds; false when
  // one is still to come. An error among them ends the reset: it is kept
  // for TakeResult.
  bool skipPrefix();
  // Whether nextResult hands over the next result without waiting; in a
  // pipeline it passes over the pipeline's own markers first.
  bool ready();
  PGresult* nextResult();

  // Constant after Connect:
  PGconn* const conn_;
  bool iso_by_statement_ = false;  // the start-up option did not take
  bool counts_wire_ = false;       // the socket counts its received bytes (TCP)
  std::string time_zone_;          // the session's TimeZone when opened
  std::shared_ptr<PGcancel> cancel_;  // usable from any thread
  int abort_fd_ = -1;                 // a duplicate of the socket, for Abort
  // client_encoding and standard_conforming_strings when opened.
  std::string encoding_, conforming_;

  // Used by one operation at a time:
  State state_ = State::kIdle;
  Session session_ = Session::kClean;
  Error broken_;        // why the connection is kBroken
  int prefix_left_ = 0;         // kPrefix: results of the carried reset still to come
  Error prefix_error_;          // the carried reset's error, not yet handed over
  std::string refused_sqlstate_;  // see RefusedBeforeStart
  // A carried reset was refused on this connection for another reason than
  // the query's own syntax (a role that may not run one of its statements):
  // it resets with messages of its own from then on.
  bool carry_refused_ = false;
  bool ended_ = false;  // the server sent a FATAL notice: the session is over
  // A kBounded first result: the bytes it may take on the wire (0 for
  // other queries), and the socket's count before the send.
  struct WireLimit {
    int64_t limit = 0;
    int64_t start = 0;
  } wire_;
  // In a pipeline: the next result, taken by ready, and whether the query
  // is to be read in single-row mode once the carried reset is through.
  PGresult* held_ = nullptr;
  bool single_row_pending_ = false;
  std::unique_ptr<SocketWatch> watch_;  // the socket's watch, kept between queries

  std::mutex cancel_mu_;
  std::shared_ptr<Task> cancel_task_;  // protected by cancel_mu_
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_CONN_H_
