#include "pg/recycle.h"

#include <utility>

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

// A connection on its way back. Gives it back on every way out, also when
// the coroutine holding it is destroyed unfinished (its context shutting
// down): used, it is then closed.
class Ticket {
 public:
  Ticket(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn)
      : core_(std::move(core)), id_(core_->BeginReset(conn.get())), conn_(std::move(conn)) {}
  Ticket(Ticket&& o) noexcept
      : core_(std::move(o.core_)), id_(o.id_), conn_(std::move(o.conn_)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (!core_) return;
    core_->EndReset(id_);
    if (conn_) core_->Release(std::move(conn_));
  }
  PoolCore& core() { return *core_; }
  std::unique_ptr<Conn>& conn() { return conn_; }
  // Hands the connection, unreset, to the first waiter (see
  // PoolCore::HandOverUnreset), which ends the ticket.
  bool HandOverUnreset() { return core_->HandOverUnreset(&conn_, id_); }

 private:
  std::shared_ptr<PoolCore> core_;
  uint64_t id_;
  std::unique_ptr<Conn> conn_;
};

asio::awaitable<void> recycle(Ticket t, bool later) {
  if (later) {
    // No query waited: the reset's message goes out once this thread is
    // done with what it does now (building and sending the page of the
    // query that just ended), which thus does not pay for sending it; a
    // query that comes meanwhile and finds no idle connection waits for
    // this one and carries its reset.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  Conn& conn = *t.conn();
  // A failed finish or reset leaves the connection broken: it is closed.
  if (Error err = co_await conn.Finish()) co_return;
  // A query waits: the reset rides in front of it.
  if (t.HandOverUnreset()) co_return;
  (void)co_await ResetSession(conn);
}

}  // namespace

void Recycle(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn,
             const asio::any_io_executor& ex) {
  if (!conn->Used() || !conn->Resettable() || !conn->CanWaitOn(ex) || core->closing()) {
    core->Release(std::move(conn));  // closes it when its session was used
    return;
  }
  const bool waited_for = core->HasWaiters();
  // Called on `ex`'s own thread, co_spawn starts recycling at once (it
  // dispatches): when a query waits, it gets the connection, and its query
  // leaves, before the caller goes on with the rows.
  asio::co_spawn(ex, recycle(Ticket(std::move(core), std::move(conn)), !waited_for),
                 asio::detached);
}

}  // namespace velmoria::pg
