// What becomes of a connection after a query: its session is reset, and it
// goes back to the pool (pg/lease.h).
//
// Recycle runs on the executor of the query's coroutine, after the query's
// caller has its answer. When a query waits, the connection goes straight
// to it and the reset rides in front of that query's text, in the same
// message (Conn::CanCarryReset); else the thread first finishes its current
// work (such as sending the page of the query that ended), a query that
// came meanwhile then gets the connection in the same way, and otherwise
// the reset runs in a message of its own (pg/session_reset.h), and only
// then is the connection idle again (or handed to a query that came
// meanwhile, which then sends it as it is handed over). A connection whose
// reset fails, or is cut off for taking too long (PoolCore::kResetTimeout),
// is closed.
//
// The recycle holds a ticket of the pool made before it is spawned (so a
// newcomer waits for this connection rather than open another; see
// PoolCore::BeginReset) and a share of the pool's core, so the Pool may be
// destroyed while it runs. A connection not used, not resettable, or whose
// socket cannot be waited on from `ex` (its context is gone) goes straight
// back, and is closed when its session was used.
//
// Thread safety: may be called from any thread; `ex` must be the executor
// the connection's last query ran on.
#ifndef VELMORIA_PG_RECYCLE_H_
#define VELMORIA_PG_RECYCLE_H_

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace velmoria::pg {

class Conn;
class PoolCore;

void Recycle(std::shared_ptr<PoolCore> core, std::unique_ptr<Conn> conn,
             const boost::asio::any_io_executor& ex);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_RECYCLE_H_
