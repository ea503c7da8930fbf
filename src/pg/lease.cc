#include "pg/lease.h"

#include <algorithm>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/recycle.h"

namespace velmoria::pg {

namespace asio = boost::asio;

namespace {
const char kClosedMessage[] = "PostgreSQL pool is closed";
}  // namespace

// ---- Lease

Lease::Lease(Lease&& o) noexcept
    : core_(std::move(o.core_)),
      conn_(std::move(o.conn_)),
      may_open_(std::exchange(o.may_open_, false)),
      from_idle_(o.from_idle_),
      error_(std::move(o.error_)),
      sent_(std::exchange(o.sent_, std::nullopt)),
      ex_(std::move(o.ex_)),
      on_cancel_(std::move(o.on_cancel_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    GiveBack();
    core_ = std::move(o.core_);
    conn_ = std::move(o.conn_);
    may_open_ = std::exchange(o.may_open_, false);
    from_idle_ = o.from_idle_;
    error_ = std::move(o.error_);
    sent_ = std::exchange(o.sent_, std::nullopt);
    ex_ = std::move(o.ex_);
    on_cancel_ = std::move(o.on_cancel_);
  }
  return *this;
}

void Lease::Opened(std::unique_ptr<Conn> conn) {
  conn_ = std::move(conn);
  may_open_ = false;
}

void Lease::Discard() {
  on_cancel_.Reset();
  if (!conn_) return;
  conn_.reset();
  may_open_ = true;  // still counted as open
}

void Lease::CancelOn(const std::shared_ptr<CancelToken>& token) {
  if (!token || !conn_) return;
  Conn* conn = conn_.get();
  on_cancel_ = CancelToken::OnFire(token, [conn] { conn->RequestCancel(); });
}

void Lease::GiveBack() {
  // No cancel callback runs past this point, so none can reach the
  // connection once it is back in the pool.
  on_cancel_.Reset();
  if (conn_) {
    if (ex_) {
      Recycle(core_, std::move(conn_), ex_);
    } else {
      core_->Release(std::move(conn_));
    }
  } else if (may_open_) {
    core_->releaseOpenRight();
  }
  may_open_ = false;
  sent_.reset();
}

// ---- Waiters

// The queue's timer for the resets that queries wait behind (see
// PoolCore::BeginReset): when one passes its grace or its time limit, the
// queue is looked at again. One per core at most, kept while queries wait
// (so a busy queue does not arm and cancel a timer per query); it runs on
// the executor of a waiter that was first in the queue when it was made,
// and ends when the queue empties, when that executor's context shuts down
// (Stop), or when the core is gone. Arm and Stop may run on different
// threads: mu_ keeps the timer's operations apart. Lock order: the core's
// mu_ before this one's.
class PoolCore::ResetWake : public std::enable_shared_from_this<ResetWake> {
 public:
  ResetWake(const asio::any_io_executor& ex, std::weak_ptr<PoolCore> core)
      : timer_(ex), core_(std::move(core)) {}

  // Looks at the queue at `at`, or sooner when armed for sooner already.
  void Arm(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu_);
    if (stopped_ || (armed_ && at_ <= at)) return;
    armed_ = true;
    at_ = at;
    // A wait still pending ends as aborted.
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fired();
    });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void fired() {
    {
      std::lock_guard lock(mu_);
      armed_ = false;
    }
    // The queue arms the wake again while queries still wait behind resets.
    if (std::shared_ptr<PoolCore> core = core_.lock()) core->wakeQueue();
  }

  std::mutex mu_;
  asio::steady_timer timer_;  // protected by mu_
  bool armed_ = false;        // protected by mu_
  std::chrono::steady_clock::time_point at_;  // protected by mu_
  bool stopped_ = false;      // protected by mu_
  const std::weak_ptr<PoolCore> core_;
};

struct PoolCore::Waiter {
  // Built in place: this Asio version's move assignment of a type-erased
  // handler recurses without end, so handlers are only ever constructed.
  template <typename Handler>
  Waiter(uint64_t t, const Outgoing* o, Handler&& h)
      : ticket(t),
        out(o),
        ex(asio::get_associated_executor(h)),
        context(&asio::query(ex, asio::execution::context)),
        handler(std::forward<Handler>(h)) {}

  uint64_t ticket;  // 0 when the waiter cannot be cancelled
  const Outgoing* out;  // sent at hand-over; may be null
  asio::any_io_executor ex;  // where the waiting coroutine resumes
  const asio::execution_context* context;  // ex's context
  asio::any_completion_handler<void(Lease)> handler;
};

namespace {
// Every core that exists, for the contexts' shutdown (WaiterGuard). Never
// destroyed: a core may itself end while the process exits (the
// process-wide pool, after main returns), and it then still leaves this
// list.
std::mutex g_cores_mu;
std::vector<PoolCore*>& liveCores() {
  static auto* cores = new std::vector<PoolCore*>;  // protected by g_cores_mu
  return *cores;
}
}  // namespace

// One per execution context on which a query has waited for a connection.
// At the context's shutdown every core drops the waiters that would resume
// on it: their handlers are destroyed without running, as the context does
// with its own pending work.
class PoolCore::WaiterGuard : public asio::execution_context::service {
 public:
  using key_type = WaiterGuard;
  static asio::execution_context::id id;

  explicit WaiterGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Waiter>> gone;
    {
      std::lock_guard lock(g_cores_mu);
      for (PoolCore* c : liveCores()) c->dropWaitersOn(&context(), &gone);
    }
    // The handlers (and the coroutines they would resume) end here,
    // outside every lock: a coroutine may hold the last share of a core.
  }
};

asio::execution_context::id PoolCore::WaiterGuard::id;

// ---- PoolCore

PoolCore::PoolCore(std::string conninfo) : conninfo_(std::move(conninfo)) {
  std::lock_guard lock(g_cores_mu);
  liveCores().push_back(this);
}

PoolCore::~PoolCore() {
  std::lock_guard lock(g_cores_mu);
  std::erase(liveCores(), this);
}

void PoolCore::dropWaitersOn(const asio::execution_context* ctx,
                             std::vector<std::unique_ptr<Waiter>>* gone) {
  std::unique_lock lock(mu_);
  // A hand-over to this context that is sending its query posts once the
  // send is done: wait for it, so that the post reaches the context before
  // its shutdown destroys its pending work.
  ++shutting_down_;
  sent_cv_.wait(lock, [&] { return std::find(sending_.begin(), sending_.end(), ctx) == sending_.end(); });
  --shutting_down_;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->context == ctx) {
      gone->push_back(std::move(*it));
      it = waiters_.erase(it);
      noteWaiters();
    } else {
      ++it;
    }
  }
  // The wake's timer goes with the context; another waiter's takes over.
  if (wake_context_ == ctx || waiters_.empty()) stopWake();
  if (!waiters_.empty()) wakeBehindResets(std::chrono::steady_clock::now());
}

Lease PoolCore::lease(std::unique_ptr<Conn> conn, bool may_open) {
  Lease l;
  l.core_ = shared_from_this();
  l.conn_ = std::move(conn);
  l.may_open_ = may_open;
  return l;
}

void PoolCore::post(std::unique_ptr<Waiter> w, Lease l) {
  if (waiters_.empty()) stopWake();  // nobody waits behind a reset now
  // Under mu_: the waiter's context cannot have finished its shutdown. If
  // it shuts down before the handler runs, the handler (and the lease in
  // it) is destroyed, and the lease gives its connection back.
  asio::post(w->ex, [h = std::move(w->handler), l = std::move(l)]() mutable {
    std::move(h)(std::move(l));
  });
}

bool PoolCore::tryTake(Lease* out) {
  if (closed_) {
    *out = Lease(Error::New(kClosedMessage));
    return true;
  }
  // Waiters are served first: a newcomer never overtakes them.
  if (!waiters_.empty()) return false;
  if (!idle_.empty()) {
    *out = lease(std::move(idle_.back()), false);
    out->from_idle_ = true;
    idle_.pop_back();
    return true;
  }
  // A connection being reset comes back in a moment: wait for it.
  if (!resets_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    cutOffStalledResets(now);
    if (youngResets(now) > 0) return false;
  }
  if (max_open_ <= 0 || open_ < max_open_) {
    ++open_;
    peak_open_ = std::max(peak_open_, open_);
    *out = lease(nullptr, true);
    return true;
  }
  return false;
}

int PoolCore::youngResets(std::chrono::steady_clock::time_point now) const {
  int n = 0;
  for (const Reset& r : resets_) n += now - r.start < reset_grace_;
  return n;
}

void PoolCore::cutOffStalledResets(std::chrono::steady_clock::time_point now) {
  for (Reset& r : resets_) {
    if (!r.cut && now - r.start >= reset_timeout_) {
      r.cut = true;
      r.conn->Abort();
    }
  }
}

bool PoolCore::mayOpen() const { return !closed_ && (max_open_ <= 0 || open_ < max_open_); }

std::optional<std::chrono::steady_clock::time_point> PoolCore::nextResetLimit(
    std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> next;
  if (waiters_.empty() || closed_) return next;
  auto sooner = [&next](std::chrono::steady_clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  const bool opens = mayOpen();
  for (const Reset& r : resets_) {
    if (r.cut) continue;  // its recycle ends now, giving its place back
    // A waiter may open a connection once the reset's grace is over.
    if (opens && now - r.start < reset_grace_) sooner(r.start + reset_grace_);
    sooner(r.start + reset_timeout_);
  }
  return next;
}

void PoolCore::wakeBehindResets(std::chrono::steady_clock::time_point now) {
  const std::optional<std::chrono::steady_clock::time_point> at = nextResetLimit(now);
  if (!at) return;
  if (!wake_) {
    const Waiter& first = *waiters_.front();
    wake_ = std::make_shared<ResetWake>(first.ex, weak_from_this());
    wake_context_ = first.context;
  }
  wake_->Arm(*at);
}

void PoolCore::stopWake() {
  if (!wake_) return;
  wake_->Stop();
  wake_.reset();
  wake_context_ = nullptr;
}

void PoolCore::wakeQueue() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  cutOffStalledResets(now);
  while (static_cast<int>(waiters_.size()) > youngResets(now) && mayOpen()) offerOpenRight();
  wakeBehindResets(now);
}

void PoolCore::SetResetLimits(std::chrono::steady_clock::duration grace,
                              std::chrono::steady_clock::duration timeout) {
  std::lock_guard lock(mu_);
  reset_grace_ = grace;
  reset_timeout_ = timeout;
}

asio::awaitable<Lease> PoolCore::Acquire(const std::shared_ptr<CancelToken>& cancel,
                                         const Outgoing* out) {
  const bool timed = static_cast<bool>(wait_observer_);
  const auto started = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point();
  Lease got;
  bool taken;
  {
    std::lock_guard lock(mu_);
    taken = tryTake(&got);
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
    got = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Lease)>(
        [this, ticket, &cancel, out](auto handler) {
          // A context that has a waiter drops it at its shutdown.
          asio::use_service<WaiterGuard>(
              asio::query(asio::get_associated_executor(handler), asio::execution::context));
          std::unique_lock lock(mu_);
          Lease l;
          bool now = tryTake(&l);
          if (!now && cancel && cancel->Fired()) {
            l = Lease(Error::New(std::string(kCancelledMessage)));
            now = true;
          }
          if (now) {
            lock.unlock();
            // The caller's own context runs this: it is alive.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), l = std::move(l)]() mutable {
              std::move(h)(std::move(l));
            });
            return;
          }
          waiters_.push_back(std::make_unique<Waiter>(ticket, out, std::move(handler)));
          noteWaiters();
          // More waiters than connections on their way back: the first one
          // opens a connection of its own while the limit allows.
          const auto at = std::chrono::steady_clock::now();
          if (static_cast<int>(waiters_.size()) > youngResets(at)) offerOpenRight();
          wakeBehindResets(at);
        },
        asio::use_awaitable);
  }
  if (timed && got.error().ok()) {
    wait_observer_(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started));
  }
  if (got.conn() && got.from_idle() && !got.conn()->StillAlive()) {
    // Gone stale while idle (server restart, terminated backend): close it
    // and open a new connection in its place (it stays counted as open).
    got.Discard();
  }
  co_return got;
}

void PoolCore::dropWaiter(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [ticket](const std::unique_ptr<Waiter>& w) { return w->ticket == ticket; });
  if (it == waiters_.end()) return;
  std::unique_ptr<Waiter> w = std::move(*it);
  waiters_.erase(it);
  noteWaiters();
  post(std::move(w), Lease(Error::New(std::string(kCancelledMessage))));
}

void PoolCore::SetWaitObserver(std::function<void(std::chrono::nanoseconds)> observer) {
  wait_observer_ = std::move(observer);
}

uint64_t PoolCore::BeginReset(Conn* conn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_ticket_++;
  const auto now = std::chrono::steady_clock::now();
  cutOffStalledResets(now);
  resets_.push_back(Reset{id, now, conn});
  return id;
}

void PoolCore::EndReset(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(resets_, [id](const Reset& r) { return r.id == id; });
}

void PoolCore::deliver(std::unique_lock<std::mutex>& lock, std::unique_ptr<Waiter> w,
                       std::unique_ptr<Conn> conn) {
  if (waiters_.empty()) stopWake();  // nobody waits behind a reset now
  Lease l = lease(std::move(conn), false);
  const Outgoing* out = w->out;
  // The send and the hand-over's post run outside the lock (a post may wake
  // a thread, which is slow to do under a lock every query takes); the
  // waiter's context, counted in sending_, cannot finish its shutdown
  // meanwhile (see dropWaitersOn), so the post reaches a live context.
  const boost::asio::execution_context* context = w->context;
  sending_.push_back(context);
  lock.unlock();
  if (out && !(*out->cancel && (*out->cancel)->Fired())) {
    // The waiter's query leaves now rather than when its thread gets to
    // resume it (on a busy thread, much later): the server runs it
    // meanwhile. A waiter that has given up is not sent.
    SendOutcome& sent = l.sent_.emplace();
    sent.error = l.conn_->Start(*out->statement, out->how, &sent.sent, out->wire_limit);
  }
  // If the context shuts down before the handler runs, the handler (and
  // the lease in it) is destroyed, and the lease gives its connection back.
  asio::post(w->ex, [h = std::move(w->handler), l = std::move(l)]() mutable {
    std::move(h)(std::move(l));
  });
  w.reset();
  lock.lock();
  sending_.erase(std::find(sending_.begin(), sending_.end(), context));
  if (shutting_down_ > 0) sent_cv_.notify_all();
}

bool PoolCore::HandOverUnreset(std::unique_ptr<Conn>* conn, uint64_t ticket) {
  auto wanted = [this] {
    if (closed_ || waiters_.empty() || (max_open_ > 0 && open_ > max_open_)) return false;
    const Outgoing* out = waiters_.front()->out;
    return out == nullptr || Conn::ResetMayRideWith(*out->statement);
  };
  {
    std::lock_guard lock(mu_);
    if (!wanted()) return false;
  }
  // The look at the connection's socket runs outside the lock; a waiter
  // may have left meanwhile.
  if (!(*conn)->CanCarryReset()) {
    // Its reset runs in a message of its own, with queries waiting.
    std::lock_guard lock(mu_);
    wakeBehindResets(std::chrono::steady_clock::now());
    return false;
  }
  std::unique_lock lock(mu_);
  if (!wanted()) return false;
  std::erase_if(resets_, [ticket](const Reset& r) { return r.id == ticket; });
  std::unique_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  noteWaiters();
  deliver(lock, std::move(w), std::move(*conn));
  return true;
}

void PoolCore::offerOpenRight() {
  if (waiters_.empty() || closed_ || (max_open_ > 0 && open_ >= max_open_)) return;
  ++open_;
  peak_open_ = std::max(peak_open_, open_);
  std::unique_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  noteWaiters();
  post(std::move(w), lease(nullptr, true));
}

void PoolCore::releaseOpenRight() {
  std::lock_guard lock(mu_);
  --open_;
  offerOpenRight();
}

void PoolCore::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  const bool keep = conn->Reusable() && !closed_ && (max_open_ <= 0 || open_ <= max_open_);
  if (keep && !waiters_.empty()) {
    std::unique_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    noteWaiters();
    deliver(lock, std::move(w), std::move(conn));
    return;
  }
  if (keep && static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  if (!keep) offerOpenRight();
  lock.unlock();
  conn.reset();  // closes outside the lock
}

void PoolCore::SetMaxOpenConns(int n) {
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

void PoolCore::SetMaxIdleConns(int n) {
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

PoolStats PoolCore::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.waiting = static_cast<int>(waiters_.size());
  s.peak_open = peak_open_;
  return s;
}

void PoolCore::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  while (!waiters_.empty()) {
    std::unique_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    noteWaiters();
    post(std::move(w), Lease(Error::New(kClosedMessage)));
  }
}

}  // namespace velmoria::pg
