#include "pg/conn.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "pg/off_thread.h"
#include "pg/socket_watch.h"
#include "pg/wire_bytes.h"

namespace velmoria::pg {

namespace asio = boost::asio;

namespace {

// libpq's first message in `text`: its first line and the lines indented
// by a tab that go on with it, without the trailing line end. libpq appends
// a message for every later attempt to use a lost connection ("invalid
// socket", "no connection to the server"); those tell nothing new.
std::string firstMessage(const char* text) {
  std::string_view s = text ? text : "";
  for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
    if (nl + 1 < s.size() && s[nl + 1] != '\t') {
      s = s.substr(0, nl);
      break;
    }
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Error connError(PGconn* conn) {
  std::string msg = firstMessage(PQerrorMessage(conn));
  if (msg.empty()) msg = "PostgreSQL connection failed";
  return Error::New(std::move(msg));
}

Error resultError(const PGresult* r, PGconn* conn) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity && primary) return Error::New(std::string(severity) + ":  " + primary);
  std::string msg = firstMessage(PQresultErrorMessage(r));
  if (msg.empty()) return connError(conn);
  return Error::New(std::move(msg));
}

constexpr char kNoSocket[] = "PostgreSQL connection has no socket";
constexpr char kNotUsable[] = "PostgreSQL connection is not usable";
constexpr char kCopyMessage[] = "COPY is not supported";
// The error of a whole result past its wire limit; its reader gives its own
// text (see OverWireLimit).
constexpr char kOverWireLimitMessage[] = "result past its limit of bytes on the wire";
constexpr char kIsoSql[] = "SET DateStyle TO ISO";
// The reset carried in front of a query (see conn.h): DISCARD ALL's parts,
// which may run in a message of several statements. BEGIN and COMMIT make a
// transaction of the settings, the session user and LISTEN (UNLISTEN takes
// effect at commit), so the query starts a new transaction with the
// restored defaults and listens to nothing; no statement of the message
// raises a notice (the server sends out what it holds at each notice).
// Function names are qualified, and no quote or comment opens, so nothing
// of the query's text changes what these statements do.
constexpr std::string_view kCarriedSettings =
    "BEGIN;SET SESSION AUTHORIZATION DEFAULT;RESET ALL;";
constexpr std::string_view kCarriedIso = "SET DateStyle TO ISO;";
constexpr std::string_view kCarriedRest =
    "UNLISTEN *;COMMIT;CLOSE ALL;DEALLOCATE ALL;SELECT pg_catalog.pg_advisory_unlock_all();"
    "DISCARD PLANS;DISCARD TEMP;DISCARD SEQUENCES;";
// The results (one per statement) of kCarriedSettings and kCarriedRest.
constexpr int kCarriedResults = 11;
// The carried reset for a query with parameters. It goes in libpq's
// pipeline mode, each statement an extended-protocol query of its own (a
// Parse, Bind, Describe and Execute), all behind one sync point, so the
// server runs them in order and skips the rest after an error, with no
// round trip in between. Every statement of a pipeline costs the server a
// message round of its own, so the reset is as few statements as can do
// its work: a first transaction restores the settings (BEGIN, RESET ALL,
// COMMIT: no snapshot, no lock, so transaction characteristics that a
// report set cannot hold it up), then DISCARD ALL does the rest: the
// session user and role, cursors, prepared statements, LISTEN, advisory
// locks, plans, temporary tables, sequences. The server refuses DISCARD
// ALL inside a pipeline's transaction unless it is that transaction's
// first statement, which it is here, after the COMMIT. The query (behind
// "SET DateStyle TO ISO" when the connection sets it itself, which DISCARD
// ALL undoes) follows in the same transaction, started with the restored
// defaults. Should a server refuse the form, its error comes before the
// query ran, and the connection resets on its own from then on.
constexpr const char* kBoundCarried[] = {"BEGIN", "RESET ALL", "COMMIT", "DISCARD ALL"};
constexpr int kBoundCarriedResults = 4;
static_assert(std::size(kBoundCarried) == kBoundCarriedResults);

// The SQLSTATE of a syntax error: the query's own text is at fault.
constexpr std::string_view kSyntaxError = "42601";

// What a relay says when it passes no start-up options.
constexpr std::string_view kOptionsRefused = "unsupported startup parameter: options";

bool endsSession(const char* severity) {
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

bool isCopy(ExecStatusType st) {
  return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
}

// A connection being opened off the I/O threads. The thread shares it with
// the opening coroutine: if the coroutine is destroyed meanwhile (its
// context shutting down), the connection it never took closes with it.
class Opening {
 public:
  explicit Opening(ConnOptions o) : options_(std::move(o)) {}
  ~Opening() {
    if (conn_) PQfinish(conn_);
  }
  void Run() {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < options_.keys.size(); ++i) {
      keys.push_back(options_.keys[i].c_str());
      values.push_back(options_.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    std::lock_guard lock(mu_);
    conn_ = c;
  }
  // The connection, now owned by the caller (null when out of memory).
  PGconn* Take() {
    std::lock_guard lock(mu_);
    return std::exchange(conn_, nullptr);
  }

 private:
  const ConnOptions options_;
  std::mutex mu_;
  PGconn* conn_ = nullptr;  // protected by mu_
};

asio::awaitable<PGconn*> openOffThread(ConnOptions options) {
  auto opening = std::make_shared<Opening>(std::move(options));
  // (Named first: GCC 12 mishandles a lambda temporary inside a co_await
  // expression and destroys its captures twice.)
  std::function<void()> job = [opening] { opening->Run(); };
  co_await RunOffThread(std::move(job));
  co_return opening->Take();
}

}  // namespace

Conn::Conn(PGconn* conn) : conn_(conn) {}

Conn::~Conn() {
  if (abort_fd_ >= 0) ::close(abort_fd_);
  if (held_) PQclear(held_);
  watch_.reset();  // leaves the reactor before libpq closes the socket
  PQfinish(conn_);
}

void Conn::dropNotice(void* self, const PGresult* notice) {
  // Reports' notices have no place on the page (and libpq would print them
  // on standard error). A FATAL one comes from a server that ends the
  // session between queries (such as when a report set
  // idle_session_timeout).
  if (endsSession(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED))) {
    static_cast<Conn*>(self)->ended_ = true;
  }
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::Connect(std::string conninfo) {
  using R = Result<std::unique_ptr<Conn>>;
  Result<ConnOptions> options = OptionsFor(conninfo);
  if (options.error) co_return R{nullptr, options.error};
  PGconn* raw = co_await openOffThread(std::move(options.value));
  if (raw != nullptr && PQstatus(raw) != CONNECTION_OK &&
      std::string_view(PQerrorMessage(raw)).find(kOptionsRefused) != std::string_view::npos) {
    PQfinish(raw);
    options = OptionsFor(conninfo, /*iso_option=*/false);
    raw = co_await openOffThread(std::move(options.value));
  }
  if (raw == nullptr) co_return R{nullptr, Error::New("out of memory")};
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) != CONNECTION_OK) co_return R{nullptr, connError(raw)};
  PQsetNoticeReceiver(raw, &Conn::dropNotice, conn.get());
  if (PQsetnonblocking(raw, 1) != 0) co_return R{nullptr, connError(raw)};
  PGcancel* cancel = PQgetCancel(raw);
  if (cancel == nullptr) co_return R{nullptr, Error::New("PostgreSQL connection has no cancel key")};
  conn->cancel_.reset(cancel, PQfreeCancel);
  const char* tz = PQparameterStatus(raw, "TimeZone");
  conn->time_zone_ = tz ? tz : "";
  const char* enc = PQparameterStatus(raw, "client_encoding");
  const char* scs = PQparameterStatus(raw, "standard_conforming_strings");
  conn->encoding_ = enc ? enc : "";
  conn->conforming_ = scs ? scs : "";
  conn->counts_wire_ = ReceivedBytes(PQsocket(raw)) >= 0;
  conn->abort_fd_ = ::fcntl(PQsocket(raw), F_DUPFD_CLOEXEC, 0);
  // Dates and times are read in the ISO output form only.
  const char* style = PQparameterStatus(raw, "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    if (Error err = co_await conn->RunCommand(kIsoSql)) co_return R{nullptr, err};
    conn->iso_by_statement_ = true;
  }
  co_return R{std::move(conn), Error()};
}

Error Conn::breakWith(Error why) {
  if (state_ != State::kBroken) {
    state_ = State::kBroken;
    broken_ = why;
  }
  return broken_;
}

Error Conn::lostError() {
  std::string msg = firstMessage(PQerrorMessage(conn_));
  return Error::New(msg.empty() ? std::string(kNotUsable) : msg);
}

bool Conn::OverWireLimit() const {
  return state_ == State::kBroken && broken_.message() == kOverWireLimitMessage;
}

Error Conn::watchOn(const asio::any_io_executor& ex) {
  int fd = PQsocket(conn_);
  if (fd < 0) {
    watch_.reset();
    return Error::New(kNoSocket);
  }
  if (watch_ && watch_->Serves(ex, fd)) return Error();
  // The old duplicate is closed before the new one is made.
  watch_.reset();
  Result<std::unique_ptr<SocketWatch>> opened = SocketWatch::Open(ex, fd);
  if (opened.error) return opened.error;
  watch_ = std::move(opened.value);
  return Error();
}

asio::awaitable<Error> Conn::waitSocket(asio::posix::descriptor_base::wait_type w) {
  auto [ec] = co_await watch_->Wait(w);
  co_return ec ? breakWith(Error::New(ec.message())) : Error();
}

asio::awaitable<Error> Conn::waitReady() {
  while (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) {
    if (Error err = co_await waitSocket(asio::posix::descriptor_base::wait_read)) co_return err;
    if (!PQconsumeInput(conn_)) {
      // A lost connection: TakeResult tells why. Input failing on a
      // connection libpq still holds open could hang further waits.
      if (PQstatus(conn_) == CONNECTION_OK) co_return breakWith(lostError());
    } else if (wire_.limit > 0 && PQisBusy(conn_)) {
      // A whole result still incomplete: what libpq gathered is at most
      // what reached the socket since the send. Past the limit the
      // connection is given up, so that nothing more gathers.
      const int64_t now = ReceivedBytes(PQsocket(conn_));
      if (now < 0 || now - wire_.start > wire_.limit) {
        co_return breakWith(Error::New(kOverWireLimitMessage));
      }
    }
  }
  co_return Error();
}

Error Conn::Start(const Statement& st, Delivery how, bool* sent, int64_t wire_limit) {
  *sent = false;
  if (state_ != State::kIdle || ended_ || session_ == Session::kMustDiscard) {
    return breakWith(Error::New(kNotUsable));
  }
  wire_.limit = 0;
  refused_sqlstate_.clear();
  prefix_error_ = Error();
  single_row_pending_ = false;
  const bool carry = session_ == Session::kUsed;
  std::string carried;
  if (carry && st.params.empty()) {
    carried.reserve(kCarriedSettings.size() + kCarriedIso.size() + kCarriedRest.size() +
                    st.sql.size());
    carried.append(kCarriedSettings);
    if (iso_by_statement_) carried.append(kCarriedIso);
    carried.append(kCarriedRest).append(st.sql);
  }
  bool whole_bounded = false;
  if (how == Delivery::kBounded && wire_limit > 0 && counts_wire_) {
    // Counted before the send, so that every byte of the answer counts
    // (between queries the server sends nothing).
    wire_.start = ReceivedBytes(PQsocket(conn_));
    whole_bounded = wire_.start >= 0;
  }
  // In non-blocking mode libpq writes what the socket takes and keeps the
  // rest for PQflush. A send that fails has left no whole message.
  int ok;
  if (st.params.empty()) {
    ok = PQsendQuery(conn_, carry ? carried.c_str() : st.sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(st.params.size());
    for (const std::string& p : st.params) values.push_back(p.c_str());
    // Text format, no types: the server infers each from its context.
    auto send = [this](const char* text, int n, const char* const* vals) {
      return PQsendQueryParams(conn_, text, n, nullptr, vals, nullptr, nullptr, 0) == 1;
    };
    if (!carry) {
      ok = send(st.sql.c_str(), static_cast<int>(values.size()), values.data());
    } else {
      ok = PQenterPipelineMode(conn_);
      for (const char* stmt : kBoundCarried) ok = ok && send(stmt, 0, nullptr);
      if (iso_by_statement_) ok = ok && send(kIsoSql, 0, nullptr);
      ok = ok && send(st.sql.c_str(), static_cast<int>(values.size()), values.data()) &&
           PQpipelineSync(conn_) == 1;
      // A pipeline half queued may have left in part: never reused.
      if (!ok && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
        *sent = true;
        session_ = Session::kMustDiscard;
        return breakWith(lostError());
      }
    }
  }
  if (!ok) return breakWith(lostError());
  *sent = true;
  if (!st.sql.empty()) session_ = Session::kUsed;
  state_ = State::kSending;
  prefix_left_ = !carry                ? 0
                 : st.params.empty() ? kCarriedResults + (iso_by_statement_ ? 1 : 0)
                                     : kBoundCarriedResults + (iso_by_statement_ ? 1 : 0);
  if (how == Delivery::kWhole) return Error();
  if (whole_bounded) {
    wire_.limit = wire_limit;
  } else if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
    // In a pipeline, single-row mode is set for the query once the carried
    // reset's statements are through (see ready).
    single_row_pending_ = true;
  } else if (!PQsetSingleRowMode(conn_)) {
    return breakWith(Error::New("PostgreSQL connection refused single-row mode"));
  }
  return Error();
}

asio::awaitable<Error> Conn::FinishSend() {
  // Only operations of this coroutine's context wait on the watch (a watch
  // of another context is replaced first), and a context is never shut
  // down while one of its handlers runs: so the watch's context is alive
  // for as long as this coroutine runs. If the context is destroyed while
  // this coroutine waits, the coroutine is destroyed without resuming; the
  // context's shutdown has closed the watch by then.
  auto ex = co_await asio::this_coro::executor;
  if (Error err = watchOn(ex)) co_return breakWith(err);
  int flushed;
  while ((flushed = PQflush(conn_)) == 1) {
    if (Error err = co_await waitSocket(asio::posix::descriptor_base::wait_write)) co_return err;
  }
  if (flushed < 0) co_return breakWith(lostError());
  if (state_ == State::kSending) {
    state_ = prefix_left_ > 0 ? State::kPrefix : State::kFirstResult;
  }
  co_return Error();
}

bool Conn::skipPrefix() {
  while (state_ == State::kPrefix) {
    if (!ready()) return false;
    PGresult* r = nextResult();
    if (r == nullptr) {  // lost: TakeResult tells why
      session_ = Session::kMustDiscard;
      state_ = State::kFirstResult;
      break;
    }
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      if (st != PGRES_SINGLE_TUPLE && --prefix_left_ == 0) {
        state_ = State::kFirstResult;
      }
      PQclear(r);
      continue;
    }
    // The server runs a message's statements in order and skips the rest
    // after an error, so an error of the server's own (it carries a
    // SQLSTATE) before the reset is through means the query never started.
    // One that libpq made up (the connection was lost) tells nothing of
    // what the server ran.
    prefix_error_ = resultError(r, conn_);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    refused_sqlstate_ = code ? code : "";
    if (!refused_sqlstate_.empty() && refused_sqlstate_ != kSyntaxError) carry_refused_ = true;
    PQclear(r);
    session_ = Session::kMustDiscard;
    state_ = State::kEnding;
  }
  return true;
}

asio::awaitable<Error> Conn::PassPrefix() {
  while (!skipPrefix()) {
    if (Error err = co_await waitReady()) co_return err;
  }
  co_return std::exchange(prefix_error_, Error());
}

bool Conn::ResultReady() {
  if (state_ == State::kPrefix && !skipPrefix()) return false;
  return prefix_error_ || state_ == State::kBroken || ready();
}

bool Conn::ready() {
  if (held_) return true;
  for (;;) {
    // PQisBusy parses what has arrived (in single-row mode, the next row).
    if (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) return false;
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) return true;
    // In a pipeline: each statement's end, the statements skipped after an
    // error and the sync point are markers of the pipeline, not results;
    // the sync point ends the pipeline, and the query with it.
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) return true;
      if (single_row_pending_ && prefix_left_ == 0) {
        single_row_pending_ = false;
        if (!PQsetSingleRowMode(conn_)) {
          (void)breakWith(Error::New("PostgreSQL connection refused single-row mode"));
          return true;
        }
      }
      continue;
    }
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_ABORTED) {
      PQclear(r);
      continue;
    }
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      if (!PQexitPipelineMode(conn_)) (void)breakWith(connError(conn_));
      return true;
    }
    held_ = r;
    return true;
  }
}

PGresult* Conn::nextResult() {
  if (held_) return std::exchange(held_, nullptr);
  return PQgetResult(conn_);
}

asio::awaitable<Error> Conn::WaitResult() {
  if (state_ == State::kBroken) co_return broken_;
  co_return co_await waitReady();
}

Result<PGresult*> Conn::TakeResult() {
  if (prefix_error_) return {nullptr, std::exchange(prefix_error_, Error())};
  if (state_ == State::kBroken && PQstatus(conn_) == CONNECTION_OK) return {nullptr, broken_};
  // Ready: nextResult does not wait now.
  PGresult* r = nextResult();
  if (r == nullptr) {
    if (PQstatus(conn_) != CONNECTION_OK) return {nullptr, breakWith(lostError())};
    state_ = State::kIdle;
    return {nullptr, Error()};
  }
  const ExecStatusType st = PQresultStatus(r);
  if (isCopy(st)) {
    // A copy stream would tie up the connection; the session ends.
    PQclear(r);
    return {nullptr, breakWith(Error::New(kCopyMessage))};
  }
  switch (st) {
    case PGRES_SINGLE_TUPLE:
      return {r, Error()};
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      if (state_ == State::kFirstResult) state_ = State::kRest;
      return {r, Error()};
    default: {
      Error err = resultError(r, conn_);
      PQclear(r);
      if (PQstatus(conn_) != CONNECTION_OK) return {nullptr, breakWith(err)};
      // The server skips the rest of the text after an error.
      state_ = State::kEnding;
      return {nullptr, err};
    }
  }
}

void Conn::EndFirstResult() {
  if (state_ == State::kFirstResult) state_ = State::kRest;
}

asio::awaitable<Result<Rows>> Conn::Collect() {
  PGresult* rows = nullptr;
  Error first_error;
  for (;;) {
    if (!ResultReady()) {
      if (Error err = co_await waitReady()) {
        if (rows) PQclear(rows);
        co_return Result<Rows>{Rows(), err};
      }
      continue;
    }
    Result<PGresult*> r = TakeResult();
    if (r.error) {
      if (state_ == State::kBroken) {
        if (rows) PQclear(rows);
        co_return Result<Rows>{Rows(), first_error ? first_error : r.error};
      }
      if (first_error.ok()) first_error = r.error;
      continue;
    }
    if (r.value == nullptr) break;
    if (PQresultStatus(r.value) == PGRES_TUPLES_OK && rows == nullptr && first_error.ok()) {
      rows = r.value;
    } else {
      PQclear(r.value);
    }
  }
  if (first_error) {
    if (rows) PQclear(rows);
    co_return Result<Rows>{Rows(), first_error};
  }
  const char* tz = PQparameterStatus(conn_, "TimeZone");
  co_return Result<Rows>{Rows(rows, tz ? tz : ""), Error()};
}

asio::awaitable<Result<Rows>> Conn::Exec(Statement st, bool* sent) {
  bool was_sent = false;
  Error err = Start(st, Delivery::kWhole, &was_sent);
  if (sent) *sent = was_sent;
  if (!err) err = co_await FinishSend();
  if (err) co_return Result<Rows>{Rows(), err};
  co_return co_await Collect();
}

asio::awaitable<Error> Conn::RunCommand(const char* sql) {
  // Sent as it is: nothing is carried in front of the reset's own statements.
  const Session before = session_;
  session_ = Session::kClean;
  // (Named first: GCC 12 mishandles a temporary inside a co_await
  // expression.)
  Statement st;
  st.sql = sql;
  Result<Rows> r = co_await Exec(std::move(st));
  session_ = before;
  co_return r.error;
}

void Conn::Abort() {
  if (abort_fd_ >= 0) ::shutdown(abort_fd_, SHUT_RDWR);
}

void Conn::RequestCancel() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_task_ || !cancel_) return;
  cancel_task_ = Task::Start([cancel = cancel_] {
    char buf[256];
    // A failed request leaves the query running; Finish then waits for it
    // to end (or for the connection to fail).
    (void)PQcancel(cancel.get(), buf, sizeof buf);
  });
}

asio::awaitable<Error> Conn::Finish() {
  if (state_ == State::kBroken || PQstatus(conn_) != CONNECTION_OK) {
    co_return breakWith(Error::New(kNotUsable));
  }
  auto ex = co_await asio::this_coro::executor;
  if (Error err = watchOn(ex)) co_return breakWith(err);
  if (state_ == State::kSending) {
    if (Error err = co_await FinishSend()) co_return err;
  }
  if (state_ == State::kPrefix) {
    // The reader left before the carried reset was seen through: whether it
    // ran is unknown, so the next reset is one of its own.
    session_ = Session::kMustDiscard;
    state_ = State::kFirstResult;
  }
  prefix_error_ = Error();
  // Rows of the first result left unread get the query cancelled; past the
  // first result, a query that libpq does not see at its end with what has
  // arrived runs a further statement, which is cancelled too, unless it
  // failed: then only the query's end is still to come.
  if (state_ == State::kFirstResult) RequestCancel();
  while (state_ != State::kIdle) {
    if (state_ == State::kRest && PQisBusy(conn_)) {
      (void)PQconsumeInput(conn_);
      if (PQisBusy(conn_)) RequestCancel();
    }
    if (!ready()) {
      if (Error err = co_await waitReady()) co_return err;
      continue;
    }
    if (state_ == State::kBroken) co_return broken_;
    PGresult* r = nextResult();
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) co_return breakWith(lostError());
      state_ = State::kIdle;
      break;
    }
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (isCopy(st)) co_return breakWith(Error::New(kCopyMessage));
    if (st == PGRES_FATAL_ERROR) {
      state_ = State::kEnding;
    } else if (state_ == State::kRest) {
      RequestCancel();  // a further statement's result
    } else if (st != PGRES_SINGLE_TUPLE && state_ == State::kFirstResult) {
      state_ = State::kRest;
    }
  }
  // A cancel request still on its way could hit the next query: wait until
  // the server has taken it.
  std::shared_ptr<Task> pending;
  {
    std::lock_guard lock(cancel_mu_);
    pending = std::move(cancel_task_);
  }
  if (pending) co_await Task::Wait(std::move(pending));
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    co_return breakWith(Error::New("session left inside a transaction"));
  }
  wire_.limit = 0;
  co_return Error();
}

bool Conn::quietSinceQuery() {
  if (ended_) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // Between queries the server speaks only to say goodbye (shutdown,
  // termination, a session timeout) or to report a rare setting change;
  // either way the session is not one to hand on as it is.
  return ::poll(&p, 1, 0) == 0;
}

bool Conn::readsAsOpened() const {
  const char* enc = PQparameterStatus(conn_, "client_encoding");
  const char* scs = PQparameterStatus(conn_, "standard_conforming_strings");
  return encoding_ == (enc ? enc : "") && conforming_ == (scs ? scs : "");
}

bool Conn::CanCarryReset() {
  if (session_ != Session::kUsed) return false;
  // Finish leaves no cancel request under way, and none starts afterwards
  // (the cursor's cancel callback is gone before the connection is given
  // back).
  if (!carry_refused_ && readsAsOpened() && state_ == State::kIdle && !ended_ &&
      PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_) && !held_ &&
      PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
      PQtransactionStatus(conn_) == PQTRANS_IDLE && quietSinceQuery()) {
    return true;
  }
  session_ = Session::kMustDiscard;
  return false;
}

bool Conn::Reusable() const {
  return state_ == State::kIdle && session_ == Session::kClean && !ended_ && !held_ &&
         PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_) &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::Resettable() const {
  return state_ != State::kBroken && !ended_ && PQstatus(conn_) == CONNECTION_OK;
}

bool Conn::StillAlive() { return Reusable() && quietSinceQuery(); }

bool Conn::CanWaitOn(const asio::any_io_executor& ex) const {
  if (!ex || !watch_) return false;
  return watch_->Serves(ex, PQsocket(conn_));
}

int Conn::Socket() const { return PQsocket(conn_); }

int Conn::BackendPid() const { return PQbackendPID(conn_); }

}  // namespace velmoria::pg
