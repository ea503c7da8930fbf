// The pool's connections and the queries waiting for one (PoolCore), and
// what a query holds while it runs (Lease).
//
// PoolCore keeps the open and idle connections within their limits and a
// first-come-first-served queue of waiters. A query gets a Lease: a
// connection, or the right to open one (counted as open already), or an
// error. The Lease gives back what it holds when it is dropped, on every
// way out: a connection it never used goes straight back (to the first
// waiter, else the idle list); a used one is recycled on the executor the
// lease was bound to (pg/recycle.h); a right it never used is offered to
// the next waiter. A lease posted to a waiter whose execution context
// shuts down before it runs is dropped with the context's other pending
// work, and so gives back its connection as well.
//
// Every hand-over to a waiter is posted while the core's lock is held, and
// a context's shutdown takes that lock to drop its waiters first (and waits
// for a hand-over to it whose query is being sent): so a lease is never
// posted into a context that is gone.
//
// Lifetime: a PoolCore is shared by the Pool, by leases and by recycles
// under way, and lives until the last of them ends; the Pool's destruction
// closes it (Close). Thread safety: PoolCore's members are safe to call
// concurrently; a Lease is used by one coroutine at a time.
#ifndef VELMORIA_PG_LEASE_H_
#define VELMORIA_PG_LEASE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/conn.h"

namespace velmoria::pg {

class PoolCore;

// A query as the pool may send it while handing a connection over (it
// lives in the waiting coroutine's frame).
struct Outgoing {
  const Statement* statement;
  Delivery how;
  int64_t wire_limit;
  const std::shared_ptr<CancelToken>* cancel;  // may point to null
};

// Whether a query left the client (Conn::Start) and its error.
struct SendOutcome {
  bool sent = false;
  Error error;
};

class Lease {
 public:
  Lease() = default;
  explicit Lease(Error error) : error_(std::move(error)) {}
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { GiveBack(); }

  const Error& error() const { return error_; }
  Conn* conn() const { return conn_.get(); }
  bool may_open() const { return may_open_; }
  // The connection came from the idle list (it may have gone stale).
  bool from_idle() const { return from_idle_; }

  // The outcome of the query the pool sent as it handed the connection
  // over, taken once (empty when it did not send one).
  std::optional<SendOutcome> TakeSentAtHandover() { return std::exchange(sent_, std::nullopt); }

  // Where a used connection is recycled when given back. REQUIRES: the
  // caller runs on `ex`.
  void Bind(boost::asio::any_io_executor ex) { ex_ = std::move(ex); }
  // The right to open a connection was used. REQUIRES: may_open().
  void Opened(std::unique_ptr<Conn> conn);
  // Closes the connection but keeps its place: the lease holds the right
  // to open one instead (a query that runs again does not queue anew).
  void Discard();
  // Asks the server to cancel the connection's query when `token` fires,
  // for as long as the lease holds the connection.
  void CancelOn(const std::shared_ptr<CancelToken>& token);
  // Gives back what the lease holds now; it then holds nothing.
  void GiveBack();

 private:
  friend class PoolCore;

  std::shared_ptr<PoolCore> core_;
  std::unique_ptr<Conn> conn_;
  bool may_open_ = false;
  bool from_idle_ = false;
  Error error_;
  std::optional<SendOutcome> sent_;
  boost::asio::any_io_executor ex_;
  // Declared last: unregistered before the connection goes back.
  CancelToken::Registration on_cancel_;
};

// Counters of a pool at one moment.
struct PoolStats {
  int open = 0;       // connections open or being opened
  int idle = 0;       // open and not in use
  int waiting = 0;    // queries waiting for a connection
  int peak_open = 0;  // highest `open` since the pool was made
};

// The text of the error of a query given up because its cancel token fired.
inline constexpr std::string_view kCancelledMessage = "query cancelled: its requester has gone";

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  explicit PoolCore(std::string conninfo);
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  const std::string& conninfo() const { return conninfo_; }

  // A lease for a query; fails when the pool is closed or `cancel` fires
  // while waiting. An idle connection that went stale is closed and handed
  // over as the right to open one. `out`, when given, is sent by whoever
  // hands a connection over (unless its token fired by then), so that it
  // leaves before the waiting coroutine's thread gets to resume it.
  boost::asio::awaitable<Lease> Acquire(const std::shared_ptr<CancelToken>& cancel,
                                        const Outgoing* out);

  // Hands a finished used connection, its session not yet reset, to the
  // first waiter, whose query then carries the reset (Conn::CanCarryReset);
  // the reset `ticket` (BeginReset) ends then. False (and *conn kept) when
  // no query waits or the connection cannot carry its reset.
  bool HandOverUnreset(std::unique_ptr<Conn>* conn, uint64_t ticket);
  // Gives back a connection (closing it when it is not reusable or not
  // wanted): to the first waiter, else to the idle list.
  void Release(std::unique_ptr<Conn> conn);

  // A connection being reset is on its way back: a newcomer waits for it
  // rather than open another connection (which costs far more than a reset
  // and, past the idle limit, would be closed again at once), unless the
  // reset has run longer than kResetGrace. A reset that has run longer
  // than kResetTimeout has its connection cut off (Conn::Abort), so that
  // it ends and its place goes to a waiter. Both are looked at whenever the
  // pool is asked for a connection, and, while queries wait behind a
  // reset, when its grace or time limit runs out (a timer of the queue's,
  // on a waiter's executor): so a waiter never waits behind a stalled reset
  // for longer than these, also when no other query comes. BeginReset
  // returns the ticket's id; `conn` must live until EndReset (or the
  // hand-over that ends the ticket).
  static constexpr std::chrono::milliseconds kResetGrace{50};
  static constexpr std::chrono::seconds kResetTimeout{10};
  uint64_t BeginReset(Conn* conn);
  void EndReset(uint64_t id);
  // Replaces kResetGrace and kResetTimeout (tests make them short or
  // long). Set it before queries start.
  void SetResetLimits(std::chrono::steady_clock::duration grace,
                      std::chrono::steady_clock::duration timeout);

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetWaitObserver(std::function<void(std::chrono::nanoseconds)> observer);
  // Closes the idle connections and refuses further queries; waiters fail.
  void Close();
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  PoolStats Stats() const;
  // Whether a query waits for a connection, without taking the lock: a
  // hint that may already be out of date when it is read.
  bool HasWaiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }

 private:
  friend class Lease;
  struct Waiter;
  class WaiterGuard;
  class ResetWake;

  // Destroys, without resuming them, the waiters that would resume on
  // `ctx` (which is shutting down): moved into *gone, destroyed by the
  // caller outside every lock.
  void dropWaitersOn(const boost::asio::execution_context* ctx,
                     std::vector<std::unique_ptr<Waiter>>* gone);
  // Takes the waiter `ticket` out of the queue and fails it as cancelled.
  void dropWaiter(uint64_t ticket);
  void releaseOpenRight();

  // REQUIRES: mu_ held.
  bool tryTake(Lease* lease);                      // a lease now, or wait
  int youngResets(std::chrono::steady_clock::time_point now) const;
  void cutOffStalledResets(std::chrono::steady_clock::time_point now);
  bool mayOpen() const;                            // the open limit allows another
  void offerOpenRight();                           // to the first waiter, if the limit allows
  // When waiters wait behind resets: the next moment at which one of those
  // resets passes its grace or its time limit.
  std::optional<std::chrono::steady_clock::time_point> nextResetLimit(
      std::chrono::steady_clock::time_point now) const;
  // While queries wait behind resets, the queue's wake is armed for
  // nextResetLimit (see ResetWake in lease.cc); stopWake ends it.
  void wakeBehindResets(std::chrono::steady_clock::time_point now);
  void stopWake();
  // A reset's grace or time limit ran out while queries waited: cuts off
  // the stalled resets, offers the rights to open that the limit allows,
  // and arms the wake again. Takes mu_.
  void wakeQueue();
  // Hands `conn` to `w`, sending its query first (with the lock released
  // meanwhile: `lock` owns mu_ and owns it again on return).
  void deliver(std::unique_lock<std::mutex>& lock, std::unique_ptr<Waiter> w,
               std::unique_ptr<Conn> conn);
  void post(std::unique_ptr<Waiter> w, Lease lease);
  Lease lease(std::unique_ptr<Conn> conn, bool may_open);

  const std::string conninfo_;
  std::atomic<bool> closing_{false};  // closed_, readable without mu_
  std::function<void(std::chrono::nanoseconds)> wait_observer_;  // set before use

  mutable std::mutex mu_;
  // Protected by mu_:
  int max_open_ = 3;
  int max_idle_ = 1;
  int open_ = 0;
  int peak_open_ = 0;
  bool closed_ = false;
  uint64_t next_ticket_ = 1;
  std::chrono::steady_clock::duration reset_grace_ = kResetGrace;
  std::chrono::steady_clock::duration reset_timeout_ = kResetTimeout;
  // Connections being reset.
  struct Reset {
    uint64_t id;
    std::chrono::steady_clock::time_point start;
    Conn* conn;
    bool cut = false;
  };
  std::vector<Reset> resets_;
  // The queue's timer while queries wait behind resets, and the context it
  // runs on.
  std::shared_ptr<ResetWake> wake_;
  const boost::asio::execution_context* wake_context_ = nullptr;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::unique_ptr<Waiter>> waiters_;
  // waiters_.size(), readable without the lock (HasWaiters); set after
  // every change of waiters_.
  std::atomic<size_t> waiting_{0};
  void noteWaiters() { waiting_.store(waiters_.size(), std::memory_order_relaxed); }
  // Contexts of hand-overs whose query is being sent outside the lock, and
  // the shutdowns waiting for them.
  std::vector<const boost::asio::execution_context*> sending_;
  int shutting_down_ = 0;
  std::condition_variable sent_cv_;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_LEASE_H_
