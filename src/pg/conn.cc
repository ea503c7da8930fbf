#include "pg/conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Watches one socket for readiness on the calling coroutine's executor,
// through a duplicate descriptor owned by the watch (see conn.h).
class SocketWatch {
 public:
  static Error Open(const asio::any_io_executor& ex, int fd,
                    std::optional<SocketWatch>* out) {
    if (fd < 0) return Error::New("PostgreSQL connection has no socket");
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Error::FromErrno(errno);
    boost::system::error_code ec;
    asio::posix::stream_descriptor sd(ex);
    sd.assign(dup_fd, ec);
    if (ec) {
      ::close(dup_fd);
      return Error::New(ec.message());
    }
    out->emplace(std::move(sd), fd);
    return Error();
  }

  SocketWatch(asio::posix::stream_descriptor sd, int source)
      : sd_(std::move(sd)), source_(source) {}

  int source() const { return source_; }

  asio::awaitable<Error> Wait(asio::posix::descriptor_base::wait_type w) {
    auto [ec] = co_await sd_.async_wait(w, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::New(ec.message());
    co_return Error();
  }

 private:
  asio::posix::stream_descriptor sd_;  // closes the duplicate when destroyed
  int source_;
};

}  // namespace

Conn::~Conn() { PQfinish(conn_); }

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
      std::optional<SocketWatch> watch;
      Error err = SocketWatch::Open(ex, PQsocket(raw), &watch);
      if (err) co_return Result<std::unique_ptr<Conn>>{nullptr, err};
      err = co_await watch->Wait(st == PGRES_POLLING_READING
                                     ? asio::posix::descriptor_base::wait_read
                                     : asio::posix::descriptor_base::wait_write);
      if (err) co_return Result<std::unique_ptr<Conn>>{nullptr, err};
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

  auto ex = co_await asio::this_coro::executor;
  std::optional<SocketWatch> watch;
  Error err = SocketWatch::Open(ex, PQsocket(conn_), &watch);
  if (err) co_return Result<Rows>{Rows(), err};

  int flushed;
  while ((flushed = PQflush(conn_)) == 1) {
    err = co_await watch->Wait(asio::posix::descriptor_base::wait_write);
    if (err) co_return Result<Rows>{Rows(), err};
  }
  if (flushed < 0) co_return Result<Rows>{Rows(), connError(conn_)};

  PGresult* rows = nullptr;
  Error first_error;
  std::string lost;  // libpq's text when the connection broke under the query
  for (;;) {
    while (PQisBusy(conn_) && PQstatus(conn_) == CONNECTION_OK) {
      err = co_await watch->Wait(asio::posix::descriptor_base::wait_read);
      if (err) {
        if (rows) PQclear(rows);
        co_return Result<Rows>{Rows(), err};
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
