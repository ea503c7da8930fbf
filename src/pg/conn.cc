#include "pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "pg/socket_watch.h"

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

void ignoreNotice(void*, const char*) {}

const char kNoSocket[] = "PostgreSQL connection has no socket";

}  // namespace

Conn::Conn(PGconn* conn) : conn_(conn) {}

Conn::~Conn() {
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

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::Connect(std::string conninfo) {
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) {
    co_return Result<std::unique_ptr<Conn>>{nullptr, Error::New("out of memory")};
  }
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) co_return Result<std::unique_ptr<Conn>>{nullptr, connError(raw)};
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);

  auto ex = co_await asio::this_coro::executor;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      co_return Result<std::unique_ptr<Conn>>{nullptr, connError(raw)};
    }
    {
      // A watch for this step only: while connecting, libpq may close its
      // socket and open another (next address, encryption fallback), which
      // can get the same descriptor number.
      int fd = PQsocket(raw);
      if (fd < 0) co_return Result<std::unique_ptr<Conn>>{nullptr, Error::New(kNoSocket)};
      Result<std::unique_ptr<SocketWatch>> watch = SocketWatch::Open(ex, fd);
      if (watch.error) co_return Result<std::unique_ptr<Conn>>{nullptr, watch.error};
      auto [ec] = co_await watch.value->Wait(st == PGRES_POLLING_READING
                                                 ? asio::posix::descriptor_base::wait_read
                                                 : asio::posix::descriptor_base::wait_write);
      if (ec) co_return Result<std::unique_ptr<Conn>>{nullptr, Error::New(ec.message())};
    }
    st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return Result<std::unique_ptr<Conn>>{nullptr, connError(raw)};
  }
  // Dates and times are read in the ISO output form only.
  const char* style = PQparameterStatus(raw, "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    Result<Rows> set = co_await conn->Exec("SET DateStyle TO ISO");
    if (set.error) co_return Result<std::unique_ptr<Conn>>{nullptr, set.error};
  }
  co_return Result<std::unique_ptr<Conn>>{std::move(conn), Error()};
}

asio::awaitable<Result<Rows>> Conn::Exec(const std::string& sql, bool* sent) {
  if (sent) *sent = false;
  if (!PQsendQuery(conn_, sql.c_str())) co_return Result<Rows>{Rows(), connError(conn_)};
  if (sent) *sent = true;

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
  std::string lost;  // libpq's text when the connection broke under the query
  for (;;) {
    while (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) {
      auto [ec] = co_await watch_->Wait(asio::posix::descriptor_base::wait_read);
      if (ec) {
        if (rows) PQclear(rows);
        co_return Result<Rows>{Rows(), Error::New(ec.message())};
      }
      if (!PQconsumeInput(conn_)) {
        lost = trimmed(PQerrorMessage(conn_));
        if (PQstatus(conn_) == CONNECTION_OK) {
          // Input failed on a connection libpq still holds open; waiting on
          // it further could hang, so the query ends here.
          if (rows) PQclear(rows);
          co_return Result<Rows>{Rows(), Error::New(lost)};
        }
      }
    }
    // The connection is idle or dropped: PQgetResult does not wait now.
    PGresult* r = PQgetResult(conn_);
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
  if (first_error.ok() && PQstatus(conn_) != CONNECTION_OK) {
    first_error = Error::New(lost.empty() ? trimmed(PQerrorMessage(conn_)) : lost);
  }
  if (first_error) {
    if (rows) PQclear(rows);
    co_return Result<Rows>{Rows(), first_error};
  }
  const char* tz = PQparameterStatus(conn_, "TimeZone");
  co_return Result<Rows>{Rows(rows, tz ? tz : ""), Error()};
}

bool Conn::Reusable() const {
  return !poisoned_ && PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_) &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::StillAlive() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  // Between queries the server speaks only to say goodbye (shutdown,
  // termination) or to report a rare setting change; either way a fresh
  // connection is the safe choice.
  if (n != 0) return false;
  return Reusable();
}

int Conn::BackendPid() const { return PQbackendPID(conn_); }

}  // namespace velmoria::pg
