#include "pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <functional>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "pg/off_thread.h"
#include "pg/socket_watch.h"
#include "pg/wire_bytes.h"

namespace velmoria::pg {

namespace asio = boost::asio;

namespace {

// libpq messages end in a line end (sometimes followed by more lines); the
// system shows them on one page, so the trailing white space goes.
std::string trimmed(const char* text) {
  std::string_view s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Error connError(PGconn* conn) {
  std::string msg = trimmed(PQerrorMessage(conn));
  if (msg.empty()) msg = "PostgreSQL connection failed";
  return Error::New(std::move(msg));
}

Error resultError(const PGresult* r, PGconn* conn) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity && primary) {
    std::string msg = severity;
    msg += ":  ";
    msg += primary;
    return Error::New(std::move(msg));
  }
  std::string msg = trimmed(PQresultErrorMessage(r));
  if (msg.empty()) return connError(conn);
  return Error::New(std::move(msg));
}

const char kNoSocket[] = "PostgreSQL connection has no socket";
// The error of a whole result past its wire limit; its reader gives its own
// text (see OverWireLimit).
const char kOverWireLimitMessage[] = "result past its limit of bytes on the wire";

// True for a FATAL or PANIC severity: the server process ends the session.
bool endsSession(const char* severity) {
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

}  // namespace

Conn::Conn(PGconn* conn) : conn_(conn) {}

Conn::~Conn() {
  if (held_) PQclear(held_);
  watch_.reset();  // leaves the reactor before libpq closes the socket
  PQfinish(conn_);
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

namespace {

// The connection string's settings as keyword/value lists for
// PQconnectdbParams, with the network defaults added where it sets none.
struct ConnParams {
  std::vector<std::string> keys, values;
  Error error;
};

ConnParams withNetworkDefaults(const std::string& conninfo) {
  ConnParams p;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    p.error = Error::New(trimmed(err ? err : "out of memory"));
    if (err) PQfreemem(err);
    return p;
  }
  const std::pair<const char*, std::string> defaults[] = {
      {"connect_timeout", std::to_string(kConnectTimeoutSeconds)},
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(kKeepalivesIdleSeconds)},
      {"keepalives_interval", std::to_string(kKeepalivesIntervalSeconds)},
      {"keepalives_count", std::to_string(kKeepalivesCount)},
      {"tcp_user_timeout", std::to_string(kTcpUserTimeoutMs)},
  };
  bool given[std::size(defaults)] = {};
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    for (size_t i = 0; i < std::size(defaults); ++i) {
      if (std::string_view(o->keyword) == defaults[i].first) given[i] = true;
    }
    p.keys.emplace_back(o->keyword);
    p.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  for (size_t i = 0; i < std::size(defaults); ++i) {
    if (given[i]) continue;
    p.keys.emplace_back(defaults[i].first);
    p.values.push_back(defaults[i].second);
  }
  return p;
}

// A connection being opened off the I/O threads.
class Opening {
 public:
  ~Opening() {
    if (conn_) PQfinish(conn_);
  }
  void Run() {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < params.keys.size(); ++i) {
      keys.push_back(params.keys[i].c_str());
      values.push_back(params.values[i].c_str());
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

  ConnParams params;  // set before Run

 private:
  std::mutex mu_;
  PGconn* conn_ = nullptr;  // protected by mu_
};

bool endsResult(ExecStatusType st) {
  return st != PGRES_SINGLE_TUPLE;
}

// The session reset, sent in a message of its own once the query is over:
// DISCARD ALL may not run inside the implicit transaction of a message of
// several statements, and the server writes out what it holds for the
// client when a message's statements are done, so the query's rows leave
// before the reset runs.
constexpr char kResetSql[] = "DISCARD ALL";
constexpr char kIsoSql[] = "SET DateStyle TO ISO";

// The reset carried in front of a query (see Conn::CanCarryReset): DISCARD
// ALL's parts, which may run in a message of several statements. BEGIN
// and COMMIT make a transaction of the settings, the session user and
// LISTEN (UNLISTEN takes effect at commit), so the query starts a new
// transaction with the restored defaults and listens to nothing; no
// statement of the message raises a notice (the server sends out what it
// holds at each notice). The DateStyle statement goes after RESET ALL when
// Connect had to set it. Function names are qualified, and no quote or
// comment opens, so nothing of the query's text changes what these
// statements do.
constexpr std::string_view kCarriedSettings =
    "BEGIN;SET SESSION AUTHORIZATION DEFAULT;RESET ALL;";
constexpr std::string_view kCarriedIso = "SET DateStyle TO ISO;";
constexpr std::string_view kCarriedRest =
    "UNLISTEN *;COMMIT;CLOSE ALL;DEALLOCATE ALL;SELECT pg_catalog.pg_advisory_unlock_all();"
    "DISCARD PLANS;DISCARD TEMP;DISCARD SEQUENCES;";
// The results (one per statement) of kCarriedSettings and kCarriedRest.
constexpr int kCarriedResults = 11;

// The reset carried in front of a bound query, which goes in pipeline mode
// (each statement of a pipeline is one extended-protocol query, parsed,
// bound and run on its own, so a dozen small statements would cost the
// server far more than the one message above). DISCARD ALL is the
// pipeline's first statement: it runs in a transaction of its own, which
// the server commits as soon as it is through (it may not run inside a
// transaction block, and no block is open), so the query's transaction
// starts with the restored defaults. The DateStyle statement follows when
// Connect had to set it.
const std::vector<std::string>& carriedStatements(bool iso) {
  static const std::vector<std::string> plain = {kResetSql};
  static const std::vector<std::string> with_iso = {kResetSql, kIsoSql};
  return iso ? with_iso : plain;
}

}  // namespace

void Conn::dropNotice(void* self, const PGresult* notice) {
  // Reports' notices have no place on the page (and libpq would print them
  // on standard error). A FATAL one comes from a server that ends the
  // session while it sits between queries (libpq passes on such an error
  // as a notice), such as when a report set idle_session_timeout.
  if (endsSession(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED))) {
    static_cast<Conn*>(self)->ended_ = true;
  }
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::Connect(std::string conninfo) {
  using R = Result<std::unique_ptr<Conn>>;
  ConnParams params = withNetworkDefaults(conninfo);
  if (params.error) co_return R{nullptr, params.error};
  // Name lookup, connect and authentication block: they run off this
  // thread, bounded by connect_timeout. The thread shares the opening with
  // this coroutine: if the coroutine is destroyed meanwhile (its context
  // shutting down), the connection it never took is closed with the
  // opening.
  auto opening = std::make_shared<Opening>();
  opening->params = std::move(params);
  // (Named first: GCC 12 mishandles a lambda temporary inside a co_await
  // expression and destroys its captures twice.)
  std::function<void()> job = [opening] { opening->Run(); };
  co_await RunOffThread(std::move(job));
  PGconn* raw = opening->Take();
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
  conn->counts_wire_ = ReceivedBytes(PQsocket(raw)) >= 0;
  // Dates and times are read in the ISO output form only.
  const char* style = PQparameterStatus(raw, "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    Result<Rows> set = co_await conn->exec(kIsoSql, nullptr, 0);
    if (set.error) co_return R{nullptr, set.error};
    conn->iso_set_ = true;
  }
  co_return R{std::move(conn), Error()};
}

asio::awaitable<Error> Conn::waitReady() {
  while (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) {
    auto [ec] = co_await watch_->Wait(asio::posix::descriptor_base::wait_read);
    if (ec) {
      poisoned_ = true;
      co_return Error::New(ec.message());
    }
    if (!PQconsumeInput(conn_)) {
      lost_ = trimmed(PQerrorMessage(conn_));
      if (PQstatus(conn_) == CONNECTION_OK) {
        // Input failed on a connection libpq still holds open; waiting on
        // it further could hang, so the query ends here.
        poisoned_ = true;
        co_return Error::New(lost_);
      }
    } else if (wire_limit_ > 0 && PQisBusy(conn_)) {
      // A whole result still incomplete: what libpq gathered is at most
      // what reached the socket since the send. Past the limit the
      // connection is given up, so that nothing more gathers.
      const int64_t now = ReceivedBytes(PQsocket(conn_));
      if (now < 0 || now - wire_start_ > wire_limit_) {
        over_wire_limit_ = true;
        poisoned_ = true;
        co_return Error::New(kOverWireLimitMessage);
      }
    }
  }
  co_return Error();
}

const char* Conn::messageFor(const std::string& sql, std::string* buf, int* carried) {
  *carried = 0;
  if (!used_) return sql.c_str();
  buf->reserve(kCarriedSettings.size() + kCarriedIso.size() + kCarriedRest.size() + sql.size());
  buf->append(kCarriedSettings);
  if (iso_set_) buf->append(kCarriedIso);
  buf->append(kCarriedRest).append(sql);
  *carried = kCarriedResults + (iso_set_ ? 1 : 0);
  return buf->c_str();
}

void Conn::sendSucceeded(int carried) {
  prefix_left_ = carried;
  carried_error_ = Error();
  never_started_ = false;
}

asio::awaitable<Result<Rows>> Conn::Exec(const std::string& sql, bool* sent,
                                         const std::vector<std::string>* params) {
  if (params) {
    if (sent) *sent = false;
    wire_limit_ = 0;
    int carried;
    if (!sendBound(sql, *params, &carried)) co_return Result<Rows>{Rows(), connError(conn_)};
    used_ = true;
    co_return co_await collect(sent, carried);
  }
  std::string buf;
  const bool carry = used_;
  int carried;
  const char* text = messageFor(sql, &buf, &carried);
  if (!sql.empty()) used_ = true;
  Result<Rows> r = co_await exec(text, sent, carried);
  // An empty query with the reset carried is the reset alone.
  if (carry && sql.empty() && r.error.ok() && !carry_failed_) used_ = false;
  co_return r;
}

asio::awaitable<Result<Rows>> Conn::exec(const char* sql, bool* sent, int carried) {
  if (sent) *sent = false;
  wire_limit_ = 0;
  bound_ = false;
  if (!PQsendQuery(conn_, sql)) co_return Result<Rows>{Rows(), connError(conn_)};
  co_return co_await collect(sent, carried);
}

asio::awaitable<Result<Rows>> Conn::collect(bool* sent, int carried) {
  sendSucceeded(carried);
  if (sent) *sent = true;
  phase_ = Phase::kRest;
  failed_ = false;

  // Only operations of this coroutine's context wait on the watch (a watch
  // of another context is replaced first), and a context is never shut
  // down while one of its handlers runs: so the watch's context is alive
  // and not shutting down for as long as this coroutine runs. If the
  // context is destroyed while this coroutine waits, the coroutine is
  // destroyed without resuming; the context's shutdown has closed the
  // watch by then, so whoever later destroys or reuses this connection
  // never touches that context.
  auto ex = co_await asio::this_coro::executor;
  if (Error err = watchOn(ex)) co_return Result<Rows>{Rows(), err};

  int flushed;
  while ((flushed = PQflush(conn_)) == 1) {
    auto [ec] = co_await watch_->Wait(asio::posix::descriptor_base::wait_write);
    if (ec) co_return Result<Rows>{Rows(), Error::New(ec.message())};
  }
  if (flushed < 0) co_return Result<Rows>{Rows(), connError(conn_)};

  PGresult* rows = nullptr;
  Error first_error;
  lost_.clear();
  for (;;) {
    if (Error err = co_await waitReady()) {
      if (rows) PQclear(rows);
      co_return Result<Rows>{Rows(), err};
    }
    // The carried reset's results are passed over; its error (after which
    // the server skips the rest of the text) is the query's.
    if (!skipCarriedReset()) continue;
    if (carried_error_ && first_error.ok()) first_error = std::exchange(carried_error_, Error());
    PGresult* r;
    if (!fetch(&r)) continue;
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
        if (rows == nullptr && first_error.ok()) {
          rows = r;
          r = nullptr;
        }
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // A copy stream would tie up the connection; end the session.
        PQclear(r);
        if (rows) PQclear(rows);
        poisoned_ = true;  // the stream is left open: never reuse this session
        co_return Result<Rows>{Rows(), Error::New("COPY is not supported")};
      default:
        if (first_error.ok()) first_error = resultError(r, conn_);
        break;
    }
    if (r) PQclear(r);
  }
  phase_ = Phase::kIdle;
  if (first_error.ok() && PQstatus(conn_) != CONNECTION_OK) {
    first_error = Error::New(lost_.empty() ? trimmed(PQerrorMessage(conn_)) : lost_);
  }
  if (first_error) {
    if (rows) PQclear(rows);
    co_return Result<Rows>{Rows(), first_error};
  }
  const char* tz = PQparameterStatus(conn_, "TimeZone");
  co_return Result<Rows>{Rows(rows, tz ? tz : ""), Error()};
}

Error Conn::StartStreamed(const std::string& sql, bool* sent, int64_t whole_wire_limit,
                          const std::vector<std::string>* params) {
  *sent = false;
  std::string buf;
  int carried = 0;
  const char* text = params ? nullptr : messageFor(sql, &buf, &carried);
  // Counted before the send, so that every byte of the answer counts
  // (between queries the server sends nothing).
  wire_limit_ = 0;
  over_wire_limit_ = false;
  bool whole = false;
  if (whole_wire_limit > 0 && counts_wire_) {
    wire_start_ = ReceivedBytes(PQsocket(conn_));
    whole = wire_start_ >= 0;
  }
  // In non-blocking mode PQsendQuery writes what the socket takes and keeps
  // the rest for PQflush.
  if (params) {
    if (!sendBound(sql, *params, &carried)) return connError(conn_);
  } else {
    bound_ = false;
    if (!PQsendQuery(conn_, text)) return connError(conn_);
  }
  sendSucceeded(carried);
  *sent = true;
  used_ = true;
  phase_ = Phase::kFirst;
  failed_ = false;
  lost_.clear();
  if (whole) {
    wire_limit_ = whole_wire_limit;
  } else if (pipeline_) {
    // Single-row mode applies to the statement being read: it is set once
    // the carried reset's statements are through (see fetch).
    single_row_pending_ = true;
  } else if (!PQsetSingleRowMode(conn_)) {
    poisoned_ = true;
    return Error::New("PostgreSQL connection refused single-row mode");
  }
  return Error();
}

asio::awaitable<Error> Conn::SendStreamed(const std::string& sql, bool* sent,
                                         int64_t whole_wire_limit,
                                         const std::vector<std::string>* params) {
  if (Error err = StartStreamed(sql, sent, whole_wire_limit, params)) co_return err;
  co_return co_await FinishSend();
}

asio::awaitable<Error> Conn::FinishSend() {
  // See exec on why the watch stays valid while this coroutine runs.
  auto ex = co_await asio::this_coro::executor;
  if (Error err = watchOn(ex)) co_return err;
  int flushed;
  while ((flushed = PQflush(conn_)) == 1) {
    auto [ec] = co_await watch_->Wait(asio::posix::descriptor_base::wait_write);
    if (ec) {
      poisoned_ = true;
      co_return Error::New(ec.message());
    }
  }
  if (flushed < 0) co_return connError(conn_);
  co_return Error();
}

bool Conn::skipCarriedReset() {
  while (prefix_left_ > 0) {
    PGresult* r;
    if (!fetch(&r)) return false;
    if (r == nullptr) {  // dropped: TakeResult tells why
      prefix_left_ = 0;
      break;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      if (st != PGRES_SINGLE_TUPLE) --prefix_left_;
      PQclear(r);
      continue;
    }
    // The server sends its results in order and skips the rest of the text
    // after an error, so an error that comes before the reset is through
    // (a reset statement that failed, such as under a statement_timeout the
    // previous report set; a FATAL one ending the session; or a syntax
    // error in the query's text, which stops the whole text) means the
    // query never started.
    carried_error_ = resultError(r, conn_);
    never_started_ = true;
    PQclear(r);
    prefix_left_ = 0;
    carry_failed_ = true;
  }
  return true;
}

bool Conn::sendBound(const std::string& sql, const std::vector<std::string>& params,
                     int* carried) {
  *carried = 0;
  bound_ = true;
  single_row_pending_ = false;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& v : params) values.push_back(v.c_str());
  const int n = static_cast<int>(values.size());
  // Text format, and no types: the server infers each from its context.
  auto send = [&](const char* text, int count, const char* const* vals) {
    return PQsendQueryParams(conn_, text, count, nullptr, vals, nullptr, nullptr, 0) == 1;
  };
  if (!used_) return send(sql.c_str(), n, values.data());
  // The reset rides in front: its statements and the query leave together,
  // ahead of one sync point, so the server runs them in order with no
  // round trip in between (see the file comment).
  if (!PQenterPipelineMode(conn_)) return false;
  const std::vector<std::string>& carried_stmts = carriedStatements(iso_set_);
  bool ok = true;
  for (const std::string& stmt : carried_stmts) ok = ok && send(stmt.c_str(), 0, nullptr);
  ok = ok && send(sql.c_str(), n, values.data()) && PQpipelineSync(conn_) == 1;
  if (!ok) {
    poisoned_ = true;  // a pipeline half sent: never reuse this session
    return false;
  }
  pipeline_ = true;
  statements_left_ = static_cast<int>(carried_stmts.size());
  *carried = statements_left_;
  return true;
}

bool Conn::fetch(PGresult** out) {
  if (held_ready_) {
    held_ready_ = false;
    *out = std::exchange(held_, nullptr);
    return true;
  }
  for (;;) {
    if (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) return false;
    PGresult* r = PQgetResult(conn_);
    if (!pipeline_) {
      *out = r;
      return true;
    }
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) {  // dropped: the message's end
        *out = nullptr;
        return true;
      }
      // One statement's end. After the carried reset's last one, the
      // query's turn has come: single-row mode now applies to it.
      if (statements_left_ > 0 && --statements_left_ == 0 && single_row_pending_) {
        single_row_pending_ = false;
        if (!PQsetSingleRowMode(conn_) && carried_error_.ok() && !carry_failed_) {
          poisoned_ = true;
        }
      }
      continue;
    }
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_ABORTED) {  // skipped after an error
      PQclear(r);
      continue;
    }
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      pipeline_ = false;
      if (!PQexitPipelineMode(conn_)) poisoned_ = true;
      *out = nullptr;
      return true;
    }
    *out = r;
    return true;
  }
}

bool Conn::ResultReady() {
  if (prefix_left_ > 0 && !skipCarriedReset()) return false;
  if (carried_error_) return true;
  if (pipeline_ || held_ready_) {
    // A statement's end is not the message's: the next result is fetched
    // here, and TakeResult hands it over.
    if (!held_ready_) {
      if (!fetch(&held_)) return false;
      held_ready_ = true;
    }
    return true;
  }
  // PQisBusy parses what has arrived (in single-row mode, the next row).
  return !PQisBusy(conn_) || PQstatus(conn_) != CONNECTION_OK;
}

asio::awaitable<Error> Conn::WaitResult() { co_return co_await waitReady(); }

Result<PGresult*> Conn::TakeResult() {
  if (carried_error_) {
    phase_ = Phase::kRest;
    failed_ = true;
    return {nullptr, std::exchange(carried_error_, Error())};
  }
  // Ready: PQgetResult does not wait now.
  PGresult* r;
  if (!fetch(&r)) r = PQgetResult(conn_);
  if (r == nullptr) {
    phase_ = Phase::kIdle;
    if (PQstatus(conn_) != CONNECTION_OK) {
      return {nullptr, Error::New(lost_.empty() ? trimmed(PQerrorMessage(conn_)) : lost_)};
    }
    return {nullptr, Error()};
  }
  switch (PQresultStatus(r)) {
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      PQclear(r);
      poisoned_ = true;  // the stream is left open: never reuse this session
      return {nullptr, Error::New("COPY is not supported")};
    case PGRES_SINGLE_TUPLE:
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return {r, Error()};
    default: {
      // The server skips the rest of the text after an error.
      phase_ = Phase::kRest;
      failed_ = true;
      Error err = resultError(r, conn_);
      PQclear(r);
      return {nullptr, err};
    }
  }
}

void Conn::RequestCancel() {
  std::lock_guard lock(cancel_mu_);
  if (cancel_task_ || !cancel_) return;
  cancel_task_ = Task::Start([cancel = cancel_] {
    char buf[256];
    // A failed request leaves the query running; Reset then waits for it
    // to end (or for the connection to fail).
    (void)PQcancel(cancel.get(), buf, sizeof buf);
  });
}

asio::awaitable<Error> Conn::Finish() {
  if (poisoned_ || PQstatus(conn_) != CONNECTION_OK) {
    poisoned_ = true;
    co_return Error::New("PostgreSQL connection is not usable");
  }
  auto ex = co_await asio::this_coro::executor;
  if (Error err = watchOn(ex)) {
    poisoned_ = true;
    co_return err;
  }
  // Finish the running query without keeping any of its results: rows of
  // its first result left unread, or any result of a further statement,
  // get it cancelled. Past the first result, a query that libpq does not
  // see at its end with what has arrived runs a further statement, unless
  // it failed: the server skips the rest of the text after an error, and
  // only the end of the query is still to come.
  if (phase_ == Phase::kFirst) RequestCancel();
  if (prefix_left_ > 0 || carried_error_) {
    // The reader left before the carried reset was seen through: whether it
    // ran is unknown, so the next reset is a DISCARD ALL.
    prefix_left_ = 0;
    carried_error_ = Error();
    carry_failed_ = true;
  }
  while (phase_ != Phase::kIdle) {
    // (A bound query is one statement: past its first result only the end
    // of its message is still to come.)
    if (phase_ == Phase::kRest && !failed_ && !bound_ && PQisBusy(conn_)) {
      (void)PQconsumeInput(conn_);
      if (PQisBusy(conn_)) RequestCancel();
    }
    if (Error err = co_await waitReady()) co_return err;
    PGresult* r;
    if (!fetch(&r)) continue;
    if (r == nullptr) {
      phase_ = Phase::kIdle;
      break;
    }
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      poisoned_ = true;
      co_return Error::New("COPY is not supported");
    }
    if (st == PGRES_FATAL_ERROR) {
      failed_ = true;
    } else if (phase_ == Phase::kRest) {
      RequestCancel();
    }
    if (endsResult(st)) phase_ = Phase::kRest;
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    poisoned_ = true;
    co_return Error::New(lost_.empty() ? trimmed(PQerrorMessage(conn_)) : lost_);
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
    poisoned_ = true;
    co_return Error::New("session left inside a transaction");
  }
  co_return Error();
}

asio::awaitable<Error> Conn::Reset() {
  if (Error err = co_await Finish()) co_return err;
  for (const char* sql : {kResetSql, kIsoSql}) {
    if (sql == kIsoSql && !iso_set_) break;
    Result<Rows> r = co_await exec(sql, nullptr, 0);
    if (r.error) {
      poisoned_ = true;
      co_return r.error;
    }
  }
  used_ = false;
  carry_failed_ = false;
  co_return Error();
}

bool Conn::betweenQueries() const {
  return !poisoned_ && phase_ == Phase::kIdle && PQstatus(conn_) == CONNECTION_OK &&
         !pipeline_ && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
         !PQisBusy(conn_) && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::CanCarryReset() {
  // Finish leaves no cancel request under way, and none starts afterwards
  // (the cursor's cancel callback is gone before the connection is given
  // back).
  return !carry_failed_ && betweenQueries() && quietSinceQuery();
}

bool Conn::quietSinceQuery() {
  if (ended_) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // Between queries the server speaks only to say goodbye (shutdown,
  // termination, a session timeout) or to report a rare setting change;
  // either way the session is not one to hand on as it is.
  return ::poll(&p, 1, 0) == 0;
}

bool Conn::Reusable() const { return !used_ && betweenQueries(); }

bool Conn::StillAlive() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // A fresh connection is the safe choice when the server spoke meanwhile.
  return quietSinceQuery() && Reusable();
}

bool Conn::Resettable() const { return !poisoned_ && PQstatus(conn_) == CONNECTION_OK; }

bool Conn::CanWaitOn(const asio::any_io_executor& ex) const {
  if (!ex || !watch_) return false;
  return watch_->Serves(ex, PQsocket(conn_));
}

int Conn::Socket() const { return PQsocket(conn_); }

int Conn::BackendPid() const { return PQbackendPID(conn_); }

}  // namespace velmoria::pg
