#include "pg/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/conn.h"

namespace velmoria::pg {

namespace asio = boost::asio;

std::unique_ptr<Pool> db;

namespace {
const char kClosedMessage[] = "PostgreSQL pool is closed";
const char kZeroByteMessage[] = "query text contains a zero byte";

// Bound values go to libpq as C strings too.
Error checkParams(const std::vector<std::string>& params) {
  for (const std::string& v : params) {
    if (v.find('\0') != std::string::npos) {
      return Error::New("query parameter contains a zero byte");
    }
  }
  return Error();
}
}  // namespace

// What a query gets from the pool: a connection, or the right to open one
// (counted in open_ already), or an error.
struct Pool::Lease {
  std::unique_ptr<Conn> conn;
  bool may_open = false;
  bool from_idle = false;  // the connection sat idle and may have gone stale
  Error error;
  // Set when the waiter's streamed query was sent as the connection was
  // handed over: Conn::StartStreamed's outcome.
  std::optional<SendOutcome> sent_at_handover;
};

struct Pool::Waiter {
  // Built in place: this Asio version's move assignment of a type-erased
  // handler recurses without end, so handlers are only ever constructed.
  template <typename Handler>
  Waiter(uint64_t t, Handler&& h)
      : ticket(t),
        ex(asio::get_associated_executor(h)),
        context(&asio::query(ex, asio::execution::context)),
        handler(std::forward<Handler>(h)) {}

  uint64_t ticket;           // 0 when the waiter cannot be cancelled
  // A streamed query (in the waiting coroutine's frame), sent by whoever
  // hands a connection over; null for other queries.
  const StreamSend* stream = nullptr;
  asio::any_io_executor ex;  // where the waiting coroutine resumes
  const asio::execution_context* context;  // ex's context
  asio::any_completion_handler<void(Lease)> handler;
};

namespace {
// Every pool that exists, for the contexts' shutdown (WaiterGuard). Never
// destroyed: a pool may itself be destroyed while the process exits (the
// process-wide `db`, after main returns), and it then still leaves this
// list; a list destroyed before it would be written after being freed.
std::mutex g_pools_mu;
std::vector<Pool*>& livePools() {
  static auto* pools = new std::vector<Pool*>;  // protected by g_pools_mu
  return *pools;
}
}  // namespace

// One per execution context on which a query has waited for a connection.
// At the context's shutdown every pool drops the waiters that would resume
// on it: their handlers are destroyed without running, as the context does
// with its own pending work. So a connection given back later, or the
// pool's Close, never posts into a context that is gone, whatever the order
// in which contexts and pools end.
class Pool::WaiterGuard : public asio::execution_context::service {
 public:
  using key_type = WaiterGuard;
  static asio::execution_context::id id;

  explicit WaiterGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {
    std::lock_guard lock(g_pools_mu);
    for (Pool* p : livePools()) p->dropWaitersOn(&context());
  }
};

asio::execution_context::id Pool::WaiterGuard::id;

void Pool::dropWaitersOn(const asio::execution_context* ctx) {
  std::deque<std::unique_ptr<Waiter>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->context == ctx) {
        gone.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The handlers (and the coroutines they would resume) end here, outside
  // the lock.
}

// Holds a query's connection, or its right to open one, and gives it back
// to the pool on every way out, the coroutine's destruction included. A used
// session is reset on `ex` first (see giveBack); with an empty `ex` the
// connection goes straight back (and is closed when its session was used).
class Pool::Slot {
 public:
  Slot(Pool* pool, asio::any_io_executor ex) : pool_(pool), ex_(std::move(ex)) {}
  ~Slot() {
    if (conn_) {
      pool_->giveBack(std::move(conn_), ex_);
    } else if (may_open_) {
      pool_->releaseOpenRight();
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void Take(Lease* lease) {
    conn_ = std::move(lease->conn);
    may_open_ = lease->may_open;
    sent_at_handover_ = std::move(lease->sent_at_handover);
  }
  Conn* conn() const { return conn_.get(); }
  // Set when the pool sent the streamed query as it handed the connection
  // over (see Pool::release).
  const std::optional<SendOutcome>& sent_at_handover() const { return sent_at_handover_; }
  void Opened(std::unique_ptr<Conn> conn) {
    conn_ = std::move(conn);
    may_open_ = false;
  }
  // Gives the connection back now.
  void Release() {
    if (conn_) pool_->giveBack(std::move(conn_), ex_);
    may_open_ = false;
  }
  // Hands the connection over to a new owner, who gives it back.
  std::unique_ptr<Conn> Detach() { return std::move(conn_); }

 private:
  Pool* pool_;
  asio::any_io_executor ex_;
  std::unique_ptr<Conn> conn_;
  bool may_open_ = false;
  std::optional<SendOutcome> sent_at_handover_;
};

Pool::Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {
  std::lock_guard lock(g_pools_mu);
  livePools().push_back(this);
}

Pool::~Pool() {
  Close();
  std::lock_guard lock(g_pools_mu);
  std::erase(livePools(), this);
}

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return {nullptr, Error::New(std::move(msg))};
  }
  PQconninfoFree(opts);
  return {std::make_unique<Pool>(conninfo), Error()};
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  max_open_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.back()));
    idle_.pop_back();
    --open_;
  }
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  max_idle_ = n > 0 ? n : 0;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.back()));
    idle_.pop_back();
    --open_;
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.waiting = static_cast<int>(waiters_.size());
  s.peak_open = peak_open_;
  return s;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::deque<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    asio::post(w->ex, [h = std::move(w->handler)]() mutable {
      Lease l;
      l.error = Error::New(kClosedMessage);
      std::move(h)(std::move(l));
    });
  }
}

bool Pool::tryTake(Lease* lease) {
  if (closed_) {
    lease->error = Error::New(kClosedMessage);
    return true;
  }
  // Waiters are served first: a newcomer never overtakes them.
  if (!waiters_.empty()) return false;
  if (!idle_.empty()) {
    lease->conn = std::move(idle_.back());
    lease->from_idle = true;
    idle_.pop_back();
    return true;
  }
  // A connection being reset comes back in a moment: wait for it.
  if (resetting_ > 0) return false;
  if (max_open_ <= 0 || open_ < max_open_) {
    ++open_;
    peak_open_ = std::max(peak_open_, open_);
    lease->may_open = true;
    return true;
  }
  return false;
}

asio::awaitable<Pool::Lease> Pool::acquire(const std::shared_ptr<CancelToken>& cancel,
                                           const StreamSend* stream) {
  const bool timed = static_cast<bool>(wait_observer_);
  const auto started = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point();
  Lease lease;
  bool taken;
  {
    std::lock_guard lock(mu_);
    taken = tryTake(&lease);
  }
  if (!taken) {
    uint64_t ticket = 0;
    CancelToken::Registration on_cancel;
    if (cancel) {
      {
        std::lock_guard lock(mu_);
        ticket = next_ticket_++;
      }
      // Registered before the waiter is queued: if the token fires first,
      // the queueing below sees it fired (Fire marks the token before it
      // runs callbacks); if later, the callback finds the waiter queued.
      on_cancel = CancelToken::OnFire(cancel, [this, ticket] { dropWaiter(ticket); });
    }
    lease = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Lease)>(
        [this, ticket, &cancel, stream](auto handler) {
          // A context that has a waiter drops it at its shutdown.
          asio::use_service<WaiterGuard>(
              asio::query(asio::get_associated_executor(handler), asio::execution::context));
          std::unique_lock lock(mu_);
          Lease l;
          bool now = tryTake(&l);
          if (!now && cancel && cancel->Fired()) {
            l.error = Error::New(std::string(kCancelledMessage));
            now = true;
          }
          if (now) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), l = std::move(l)]() mutable {
              std::move(h)(std::move(l));
            });
            return;
          }
          waiters_.push_back(std::make_unique<Waiter>(ticket, std::move(handler)));
          waiters_.back()->stream = stream;
          // More waiters than connections on their way back: the first one
          // opens a connection of its own while the limit allows.
          if (static_cast<int>(waiters_.size()) > resetting_) {
            offerOpenRight(lock);  // unlocks
          }
        },
        asio::use_awaitable);
  }
  if (timed && lease.error.ok()) {
    wait_observer_(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started));
  }
  if (lease.conn && lease.from_idle && !lease.conn->StillAlive()) {
    // Gone stale while idle (server restart, terminated backend): close it
    // and open a new connection in its place (it stays counted as open).
    lease.conn.reset();
    lease.may_open = true;
  }
  co_return lease;
}

asio::awaitable<Error> Pool::take(Slot* slot, const std::shared_ptr<CancelToken>& cancel,
                                  bool* reused, const StreamSend* stream) {
  Lease lease = co_await acquire(cancel, stream);
  if (lease.error) co_return lease.error;
  slot->Take(&lease);
  *reused = slot->conn() != nullptr;
  if (*reused) co_return Error();
  Result<std::unique_ptr<Conn>> opened = co_await Conn::Connect(conninfo_);
  if (opened.error) co_return opened.error;
  slot->Opened(std::move(opened.value));
  co_return Error();
}

void Pool::dropWaiter(uint64_t ticket) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [ticket](const std::unique_ptr<Waiter>& w) { return w->ticket == ticket; });
  if (it == waiters_.end()) return;
  std::unique_ptr<Waiter> w = std::move(*it);
  waiters_.erase(it);
  lock.unlock();
  asio::post(w->ex, [h = std::move(w->handler)]() mutable {
    Lease l;
    l.error = Error::New(std::string(kCancelledMessage));
    std::move(h)(std::move(l));
  });
}

void Pool::SetWaitObserver(std::function<void(std::chrono::nanoseconds)> observer) {
  wait_observer_ = std::move(observer);
}

void Pool::giveBack(std::unique_ptr<Conn> conn, const asio::any_io_executor& ex) {
  // A closed pool closes the connection anyway: no reset for it.
  if (!conn->Used() || !conn->Resettable() || !conn->CanWaitOn(ex) ||
      closing_.load(std::memory_order_acquire)) {
    release(std::move(conn));  // closes it when its session was used
    return;
  }
  bool waited_for;
  {
    std::lock_guard lock(mu_);
    ++resetting_;
    waited_for = !waiters_.empty();
  }
  // Called on `ex`'s own thread, co_spawn starts recycling at once (it
  // dispatches): when a query waits, it gets the connection, and its query
  // leaves, before the caller goes on with the rows.
  asio::co_spawn(ex, recycle(std::move(conn), !waited_for), asio::detached);
}

asio::awaitable<void> Pool::recycle(std::unique_ptr<Conn> conn, bool later) {
  // Gives the connection back also when this coroutine is destroyed
  // unfinished (its context shutting down): used, it is then closed.
  struct Back {
    Pool* pool;
    std::unique_ptr<Conn> conn;
    ~Back() {
      if (conn) pool->release(std::move(conn), /*was_resetting=*/true);
    }
  };
  Back back{this, std::move(conn)};
  if (later) {
    // No query waited: the reset's message goes out once this thread is
    // done with what it does now (building and sending the page of the
    // query that just ended), which thus does not pay for sending it; a
    // query that comes meanwhile and finds no idle connection waits for
    // this one and carries its reset.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  // A failed finish or reset leaves the connection unusable: it is closed.
  if (Error err = co_await back.conn->Finish()) co_return;
  // A query waits: the reset rides in front of it instead of taking a
  // message of its own.
  if (handOverUnreset(&back.conn)) co_return;
  (void)co_await back.conn->Reset();
}

bool Pool::handOverUnreset(std::unique_ptr<Conn>* conn) {
  std::unique_lock lock(mu_);
  auto wanted = [this] {
    return !closed_ && !waiters_.empty() && (max_open_ <= 0 || open_ <= max_open_);
  };
  if (!wanted()) return false;
  // The look at the connection's socket runs outside the lock; a waiter
  // may have left meanwhile.
  lock.unlock();
  if (!(*conn)->CanCarryReset()) return false;
  lock.lock();
  if (!wanted()) return false;
  --resetting_;
  std::unique_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  deliver(std::move(w), std::move(*conn));
  return true;
}

void Pool::deliver(std::unique_ptr<Waiter> w, std::unique_ptr<Conn> conn) {
  Lease l;
  if (w->stream) {
    // The waiter's query leaves now rather than when its thread gets to
    // resume it (on a busy thread, much later): the server runs it
    // meanwhile, and the connection does not sit idle in between.
    SendOutcome& out = l.sent_at_handover.emplace();
    out.error = conn->StartStreamed(*w->stream->sql, &out.sent, w->stream->whole_wire_limit,
                                    w->stream->params);
  }
  l.conn = std::move(conn);
  asio::post(w->ex, [h = std::move(w->handler), l = std::move(l)]() mutable {
    std::move(h)(std::move(l));
  });
}

void Pool::offerOpenRight(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty() || closed_ || (max_open_ > 0 && open_ >= max_open_)) {
    lock.unlock();
    return;
  }
  ++open_;
  peak_open_ = std::max(peak_open_, open_);
  std::unique_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  asio::post(w->ex, [h = std::move(w->handler)]() mutable {
    Lease l;
    l.may_open = true;
    std::move(h)(std::move(l));
  });
}

void Pool::releaseOpenRight() {
  std::unique_lock lock(mu_);
  --open_;
  offerOpenRight(lock);
}

void Pool::release(std::unique_ptr<Conn> conn, bool was_resetting) {
  std::unique_lock lock(mu_);
  if (was_resetting) --resetting_;
  bool keep = conn->Reusable() && !closed_ && (max_open_ <= 0 || open_ <= max_open_);
  if (!keep) {
    --open_;
    offerOpenRight(lock);  // unlocks
    conn.reset();          // closes outside the lock
    return;
  }
  if (!waiters_.empty()) {
    std::unique_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    deliver(std::move(w), std::move(conn));
    return;
  }
  if (static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  lock.unlock();
  conn.reset();
}

asio::awaitable<Result<Rows>> Pool::run(std::string sql, std::vector<std::string> params) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    Slot slot(this, ex);
    bool reused = false;
    if (Error err = co_await take(&slot, nullptr, &reused)) co_return Result<Rows>{Rows(), err};
    bool sent = false;
    Result<Rows> res =
        co_await slot.conn()->Exec(sql, &sent, params.empty() ? nullptr : &params);
    const bool never_started = slot.conn()->QueryNeverStarted();
    slot.Release();
    // A query that never left the client, or that the server never started
    // (see Conn::QueryNeverStarted), did not run: one more try on a fresh
    // connection is safe when the failed one came from the pool.
    if (res.error && (!sent || never_started) && reused && attempt == 0) continue;
    co_return res;
  }
}

asio::awaitable<Result<Rows>> Pool::Query(std::string sql, std::vector<std::string> params) {
  // libpq takes the statement as a C string: a zero byte would cut it short
  // and run only its beginning.
  if (sql.find('\0') != std::string::npos) {
    co_return Result<Rows>{Rows(), Error::New(kZeroByteMessage)};
  }
  if (Error err = checkParams(params)) co_return Result<Rows>{Rows(), err};
  co_return co_await run(std::move(sql), std::move(params));
}

asio::awaitable<Result<RowCursor>> Pool::Stream(std::string sql, StreamOptions opts) {
  using R = Result<RowCursor>;
  if (sql.find('\0') != std::string::npos) co_return R{RowCursor(), Error::New(kZeroByteMessage)};
  if (Error err = checkParams(opts.params)) co_return R{RowCursor(), err};
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string>* params = opts.params.empty() ? nullptr : &opts.params;
  const StreamSend send{&sql,
                        opts.bounded_rows && opts.byte_budget > 0
                            ? opts.byte_budget + kWireAllowance
                            : 0,
                        params};
  for (int attempt = 0;; ++attempt) {
    Slot slot(this, ex);
    bool reused = false;
    if (Error err = co_await take(&slot, opts.cancel, &reused, &send)) {
      co_return R{RowCursor(), err};
    }
    const std::optional<SendOutcome>& early = slot.sent_at_handover();
    bool sent = false;
    Error err;
    if (early) {
      // Finished also when the token fired meanwhile: the connection's
      // watch then serves this executor, on which the reset cancels the
      // query.
      sent = early->sent;
      err = early->error;
      if (!err) err = co_await slot.conn()->FinishSend();
    }
    if (opts.cancel && opts.cancel->Fired()) {
      co_return R{RowCursor(), Error::New(std::string(kCancelledMessage))};
    }
    if (!early) {
      err = co_await slot.conn()->SendStreamed(sql, &sent, send.whole_wire_limit, params);
    }
    // Not sent: see run.
    if (err && !sent && reused && attempt == 0) continue;
    if (err) co_return R{RowCursor(), err};
    RowCursor c;
    c.pool_ = this;
    c.conn_ = slot.Detach();
    c.ex_ = ex;
    c.sql_ = std::move(sql);
    c.may_rerun_ = reused;
    c.opts_ = std::move(opts);
    c.row_ = Rows(nullptr, c.conn_->TimeZone());
    c.done_ = false;
    if (c.opts_.cancel) {
      Conn* conn = c.conn_.get();
      c.on_cancel_ = CancelToken::OnFire(c.opts_.cancel, [conn] { conn->RequestCancel(); });
    }
    co_return R{std::move(c), Error()};
  }
}

RowCursor::RowCursor(RowCursor&& o) noexcept
    : pool_(o.pool_),
      conn_(std::move(o.conn_)),
      ex_(std::move(o.ex_)),
      sql_(std::move(o.sql_)),
      may_rerun_(o.may_rerun_),
      rerun_(o.rerun_),
      opts_(std::move(o.opts_)),
      on_cancel_(std::move(o.on_cancel_)),
      row_(std::move(o.row_)),
      error_(std::move(o.error_)),
      wait_error_(std::move(o.wait_error_)),
      rows_(o.rows_),
      bytes_(o.bytes_),
      done_(std::exchange(o.done_, true)),
      held_(std::exchange(o.held_, 0)),
      index_(o.index_) {}

RowCursor& RowCursor::operator=(RowCursor&& o) noexcept {
  if (this != &o) {
    finish();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    ex_ = std::move(o.ex_);
    sql_ = std::move(o.sql_);
    may_rerun_ = o.may_rerun_;
    rerun_ = o.rerun_;
    opts_ = std::move(o.opts_);
    on_cancel_ = std::move(o.on_cancel_);
    row_ = std::move(o.row_);
    error_ = std::move(o.error_);
    wait_error_ = std::move(o.wait_error_);
    rows_ = o.rows_;
    bytes_ = o.bytes_;
    done_ = std::exchange(o.done_, true);
    held_ = std::exchange(o.held_, 0);
    index_ = o.index_;
  }
  return *this;
}

RowCursor::~RowCursor() { finish(); }

void RowCursor::finish() {
  done_ = true;
  // No cancel callback runs past this point, so none can reach the
  // connection once it is back in the pool.
  on_cancel_.Reset();
  if (conn_) pool_->giveBack(std::move(conn_), ex_);
}

void RowCursor::Abandon() {
  done_ = true;
  on_cancel_.Reset();
  // A connection that ran a query is never reusable unreset: release
  // closes it, which ends the server's side of the query too.
  if (conn_) pool_->release(std::move(conn_));
}

asio::awaitable<bool> RowCursor::Next() {
  for (;;) {
    Step s = TryNext();
    if (s != Step::kWait) co_return s == Step::kRow;
    co_await Wait();
  }
}

asio::awaitable<void> RowCursor::Wait() {
  if (rerun_) {
    co_await rerun();
    co_return;
  }
  if (done_ || wait_error_) co_return;
  if (Error err = co_await conn_->WaitResult()) wait_error_ = std::move(err);
}

asio::awaitable<void> RowCursor::rerun() {
  rerun_ = false;
  may_rerun_ = false;
  // The query never started (see TryNext): the connection goes back (to be
  // reset, or closed when the server ended it), and the query runs once
  // more, as a new stream.
  on_cancel_.Reset();
  pool_->giveBack(std::move(conn_), ex_);
  Result<RowCursor> again = co_await pool_->Stream(std::move(sql_), std::move(opts_));
  if (again.error) {
    error_ = std::move(again.error);
    done_ = true;
    co_return;
  }
  // This cursor becomes the new stream (whose connection it takes over),
  // which never runs the query a third time.
  *this = std::move(again.value);
  may_rerun_ = false;
}

RowCursor::Step RowCursor::TryNext() {
  // The rest of a whole result, whose connection is back in the pool.
  if (index_ + 1 < held_) {
    ++index_;
    ++rows_;
    return Step::kRow;
  }
  if (done_) return Step::kEnd;
  if (rerun_) return Step::kWait;
  Result<PGresult*> r;
  if (wait_error_) {
    r.error = std::move(wait_error_);
    wait_error_ = Error();
  } else if (!conn_->ResultReady()) {
    return Step::kWait;
  } else {
    r = conn_->TakeResult();
  }
  if (r.error) {
    if (may_rerun_ && conn_->QueryNeverStarted()) {
      // The carried reset failed, so the query never started (see
      // Conn::QueryNeverStarted): Wait runs it again, once, as a query that
      // did not leave the client would be.
      rerun_ = true;
      return Step::kWait;
    }
    if (opts_.cancel && opts_.cancel->Fired()) {
      error_ = Error::New(std::string(kCancelledMessage));
    } else if (conn_->OverWireLimit()) {
      error_ = tooLarge();
    } else {
      error_ = std::move(r.error);
    }
    finish();
    return Step::kEnd;
  }
  if (r.value == nullptr) {  // the query ended without a result (empty text)
    row_.Reset(nullptr);
    finish();
    return Step::kEnd;
  }
  if (PQresultStatus(r.value) == PGRES_SINGLE_TUPLE) {
    // Past the limit: the connection's reset cancels the rest.
    if (opts_.row_limit > 0 && rows_ >= opts_.row_limit) {
      PQclear(r.value);
      finish();
      return Step::kEnd;
    }
    row_.Reset(r.value);
    bytes_ += row_.RowBytes();
    if (opts_.byte_budget > 0 && bytes_ > opts_.byte_budget) {
      row_.Reset(nullptr);
      error_ = tooLarge();
      finish();
      return Step::kEnd;
    }
    ++rows_;
    return Step::kRow;
  }
  // The end of the first result; whatever follows is left to the reset.
  const bool whole = conn_->StreamsWhole();
  conn_->EndFirstResult();
  row_.Reset(r.value);
  finish();
  if (!whole) return Step::kEnd;
  // A whole result: held to the budget, then handed over row by row with
  // its connection already back in the pool.
  int n = row_.RowCount();
  if (opts_.row_limit > 0 && n > opts_.row_limit) n = static_cast<int>(opts_.row_limit);
  bytes_ = row_.TextBytes(n);
  if (opts_.byte_budget > 0 && bytes_ > opts_.byte_budget) {
    row_.Reset(nullptr);
    error_ = tooLarge();
    return Step::kEnd;
  }
  if (n == 0) return Step::kEnd;
  held_ = n;
  index_ = 0;
  rows_ = 1;
  return Step::kRow;
}

Error RowCursor::tooLarge() const {
  return Error::New(std::string(kTooLargePrefix) + std::to_string(opts_.byte_budget) + " bytes");
}

asio::awaitable<Error> Pool::Ping() {
  Result<Rows> r = co_await run(std::string());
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
