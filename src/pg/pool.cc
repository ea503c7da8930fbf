#include "pg/pool.h"

#include <libpq-fe.h>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "pg/conn.h"
#include "pg/retry.h"
#include "pg/session_reset.h"

namespace velmoria::pg {

namespace asio = boost::asio;

std::unique_ptr<Pool> db;

namespace {

// libpq takes texts as C strings: a zero byte would cut one short.
Error zeroByte(const std::string& sql, const std::vector<std::string>& params) {
  if (sql.find('\0') != std::string::npos) return Error::New("query text contains a zero byte");
  for (const std::string& p : params) {
    if (p.find('\0') != std::string::npos) {
      return Error::New("query parameter contains a zero byte");
    }
  }
  return Error();
}

}  // namespace

Pool::Pool(std::string conninfo) : core_(std::make_shared<PoolCore>(std::move(conninfo))) {}

Pool::~Pool() { core_->Close(); }

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& conninfo) {
  Result<ConnOptions> parsed = OptionsFor(conninfo);
  if (parsed.error) return {nullptr, parsed.error};
  return {std::make_unique<Pool>(conninfo), Error()};
}

void Pool::SetMaxOpenConns(int n) { core_->SetMaxOpenConns(n); }
void Pool::SetMaxIdleConns(int n) { core_->SetMaxIdleConns(n); }
void Pool::SetWaitObserver(std::function<void(std::chrono::nanoseconds)> observer) {
  core_->SetWaitObserver(std::move(observer));
}
void Pool::Close() { core_->Close(); }
PoolStats Pool::Stats() const { return core_->Stats(); }

asio::awaitable<Result<Lease>> Pool::start(const Statement& st, Delivery how, int64_t wire_limit,
                                           const std::shared_ptr<CancelToken>& cancel) {
  using R = Result<Lease>;
  const std::shared_ptr<PoolCore> core = core_;  // the frame's own share
  auto ex = co_await asio::this_coro::executor;
  const Outgoing out{&st, how, wire_limit, &cancel};
  Lease lease = co_await core->Acquire(cancel, &out);
  if (lease.error()) co_return R{Lease(), lease.error()};
  lease.Bind(ex);
  for (bool first = true;; first = false) {
    std::optional<SendOutcome> early = lease.TakeSentAtHandover();
    // A view given up meanwhile is not sent (one sent at hand-over is
    // finished below, so that its recycle cancels it).
    if (!early && cancel && cancel->Fired()) {
      co_return R{Lease(), Error::New(std::string(kCancelledMessage))};
    }
    if (lease.may_open()) {
      Result<std::unique_ptr<Conn>> opened = co_await Conn::Connect(core->conninfo());
      if (opened.error) co_return R{Lease(), opened.error};
      lease.Opened(std::move(opened.value));
    }
    Conn& conn = *lease.conn();
    // From here on the token's firing cancels the query on the server (the
    // carried reset's results come only with the query's first result).
    lease.CancelOn(cancel);
    Attempt tried;
    tried.first = first;
    Error err;
    if (early) {
      tried.sent = early->sent;
      err = early->error;
    } else {
      // A session that may not carry its reset, or whose reset would come
      // too late for this text, gets one of its own first.
      if (conn.session() == Conn::Session::kMustDiscard ||
          (conn.session() == Conn::Session::kUsed && !Conn::ResetMayRideWith(st))) {
        if (Error reset = co_await ResetSession(conn)) {
          lease.Discard();  // the query never left: it goes on a new connection
          continue;
        }
      }
      err = conn.Start(st, how, &tried.sent, wire_limit);
    }
    // Finished also when the token fired meanwhile: the connection's watch
    // then serves this executor, on which the recycle cancels the query.
    if (!err) err = co_await conn.FinishSend();
    if (!err) err = co_await conn.PassPrefix();
    tried.refused_sqlstate = conn.RefusedBeforeStart();
    tried.given_up = cancel && cancel->Fired();
    if (tried.given_up) co_return R{Lease(), Error::New(std::string(kCancelledMessage))};
    if (!err) co_return R{std::move(lease), Error()};
    if (!MayRunAgain(tried)) co_return R{Lease(), err};
    // The server ran nothing: the query runs again on this connection once
    // its session is reset, or on a new one in its place.
    if (!conn.Resettable() || (co_await ResetSession(conn))) lease.Discard();
  }
}

asio::awaitable<Result<Rows>> Pool::Query(std::string sql, std::vector<std::string> params) {
  if (Error err = zeroByte(sql, params)) co_return Result<Rows>{Rows(), err};
  const Statement st{std::move(sql), std::move(params)};
  const std::shared_ptr<CancelToken> no_cancel;
  Result<Lease> lease = co_await start(st, Delivery::kWhole, 0, no_cancel);
  if (lease.error) co_return Result<Rows>{Rows(), lease.error};
  Result<Rows> r = co_await lease.value.conn()->Collect();
  lease.value.GiveBack();
  co_return r;
}

asio::awaitable<Result<RowCursor>> Pool::Stream(std::string sql, StreamOptions opts) {
  using R = Result<RowCursor>;
  if (Error err = zeroByte(sql, opts.params)) co_return R{RowCursor(), err};
  const bool bounded = opts.bounded_rows && opts.byte_budget > 0;
  const Statement st{std::move(sql), std::move(opts.params)};
  Result<Lease> lease =
      co_await start(st, bounded ? Delivery::kBounded : Delivery::kRowByRow,
                     bounded ? opts.byte_budget + kWireAllowance : 0, opts.cancel);
  if (lease.error) co_return R{RowCursor(), lease.error};
  co_return R{RowCursor(std::move(lease.value), opts), Error()};
}

asio::awaitable<Error> Pool::Ping() {
  Result<Rows> r = co_await Query(std::string());
  co_return r.error;
}

Error dial(const std::string& pqStr) {
  Result<std::unique_ptr<Pool>> opened = Pool::Open(pqStr);
  if (opened.error) return opened.error;
  db = std::move(opened.value);
  db->SetMaxOpenConns(3);
  db->SetMaxIdleConns(1);
  asio::io_context io;
  Error result;
  asio::co_spawn(io, db->Ping(), [&result](std::exception_ptr e, Error err) {
    result = e ? Error::New("PostgreSQL ping failed") : std::move(err);
  });
  io.run();
  return result;
}

}  // namespace velmoria::pg
