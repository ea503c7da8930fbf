#include "pg/session_reset.h"

#include "pg/conn.h"

namespace velmoria::pg {

namespace {
constexpr char kDiscardSql[] = "DISCARD ALL";
// For a connection whose date style start-up option did not take.
constexpr char kIsoSql[] = "SET DateStyle TO ISO";
}  // namespace

boost::asio::awaitable<Error> ResetSession(Conn& conn) {
  if (Error err = co_await conn.Finish()) co_return err;
  if (Error err = co_await conn.RunCommand(kDiscardSql)) co_return err;
  if (conn.NeedsIsoAfterReset()) {
    if (Error err = co_await conn.RunCommand(kIsoSql)) co_return err;
  }
  conn.MarkClean();
  co_return Error();
}

}  // namespace velmoria::pg
