#include "pg/recycle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/conn.h"
#include "pg/lease.h"
#include "pg/session_reset.h"

namespace velmoria::pg {

namespace asio = boost::asio;

namespace {

// Bounds a recycle in time: past the deadline the connection's socket is
// shut down (through a descriptor of its own, from the timer's thread),
// which ends every wait on it with the connection lost. Disarm before the
// connection is handed on.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  Deadline(const asio::any_io_executor& ex, int fd) : fd_(::dup(fd)), timer_(ex) {}
  ~Deadline() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Arm(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(self->mu_);
      if (self->fd_ >= 0) ::shutdown(self->fd_, SHUT_RDWR);
    });
  }
  void Disarm() {
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    timer_.cancel();
  }

 private:
  std::mutex mu_;
  int fd_;  // protected by mu_
  asio::steady_timer timer_;
};

// A connection on its way back. Gives it back on every way out, also when
// the coroutine holding it is destroyed unfinished (its context shutting
// down): used, it is then closed.
class Ticket {
 public:
  Ticket(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn)
      : core_(std::move(core)), id_(core_->BeginReset()), conn_(std::move(conn)) {}
  Ticket(Ticket&& o) noexcept
      : core_(std::move(o.core_)),
        id_(o.id_),
        conn_(std::move(o.conn_)),
        deadline_(std::move(o.deadline_)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (!core_) return;
    core_->EndReset(id_);
    if (deadline_) deadline_->Disarm();
    if (conn_) core_->Release(std::move(conn_));
  }
  PoolCore& core() { return *core_; }
  std::unique_ptr<Conn>& conn() { return conn_; }
  // Starts the time bound, on the executor the recycle runs on.
  void Bound(const asio::any_io_executor& ex) {
    deadline_ = std::make_shared<Deadline>(ex, conn_->Socket());
    deadline_->Arm(kRecycleTimeout);
  }
  void Unbound() {
    if (deadline_) deadline_->Disarm();
    deadline_.reset();
  }

 private:
  std::shared_ptr<PoolCore> core_;
  uint64_t id_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Deadline> deadline_;
};

asio::awaitable<void> recycle(Ticket t, bool later) {
  auto ex = co_await asio::this_coro::executor;
  if (later) {
    // No query waited: the reset's message goes out once this thread is
    // done with what it does now (building and sending the page of the
    // query that just ended), which thus does not pay for sending it; a
    // query that comes meanwhile and finds no idle connection waits for
    // this one and carries its reset.
    co_await asio::post(ex, asio::use_awaitable);
  }
  Conn& conn = *t.conn();
  // A failed finish or reset leaves the connection broken: it is closed.
  // Only a query still running makes Finish wait, and only then does the
  // time bound's timer start.
  if (!conn.FinishedWithoutWaiting()) {
    t.Bound(ex);
    if (Error err = co_await conn.Finish()) co_return;
    t.Unbound();
  } else if (Error err = co_await conn.Finish()) {
    co_return;
  }
  // A query waits: the reset rides in front of it.
  if (t.core().HandOverUnreset(&t.conn())) co_return;
  t.Bound(ex);
  (void)co_await ResetSession(conn);
}

}  // namespace

void Recycle(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn,
             const asio::any_io_executor& ex) {
  if (!conn->Used() || !conn->Resettable() || !conn->CanWaitOn(ex) || core->closing()) {
    core->Release(std::move(conn));  // closes it when its session was used
    return;
  }
  const bool waited_for = core->Stats().waiting > 0;
  // Called on `ex`'s own thread, co_spawn starts recycling at once (it
  // dispatches): when a query waits, it gets the connection, and its query
  // leaves, before the caller goes on with the rows.
  asio::co_spawn(ex, recycle(Ticket(std::move(core), std::move(conn)), !waited_for),
                 asio::detached);
}

}  // namespace velmoria::pg
