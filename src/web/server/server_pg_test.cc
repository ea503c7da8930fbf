// The server with real PostgreSQL queries: a query that waits inside the
// database must not hold up other requests, not even on one I/O thread.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/wait.h"
#include "pg/pool.h"
#include "pg/testing/test_server.h"
#include "rest/context.h"
#include "web/routing/dispatcher.h"
#include "web/routing/router.h"
#include "web/server/server.h"
#include "web/server/test_client.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;
using testing::Conn;
using testing::Fetch;
using testing::Get;
using testing::Response;

constexpr int kLockKey = 730119;

// A plain connection of the test's own that holds an advisory lock, so that
// a query taking the same lock waits in the database until it is released.
class LockHolder {
 public:
  explicit LockHolder(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~LockHolder() { PQfinish(conn_); }
  bool Exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << PQerrorMessage(conn_);
    PQclear(res);
    return ok;
  }

 private:
  PGconn* conn_;
};

TEST(ServerPgTest, QueryWaitingInDatabaseDoesNotHoldUpOthers) {
  const std::string& conninfo = pg::testing::TestConninfo();
  LockHolder holder(conninfo);
  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_lock(" + std::to_string(kLockKey) + ")"));

  pg::Pool pool(conninfo);
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(1);
  auto answer = [&pool](std::string sql) {
    return rest::Wrap([&pool, sql](rest::Context ctx) -> asio::awaitable<void> {
      Result<pg::Rows> rows = co_await pool.Query(sql);
      if (!rows.error.ok()) {
        ctx.Writer.WriteHeader(500);
        ctx.Writer.Write(rows.error.message());
        co_return;
      }
      ctx.Writer.Write(std::string(rows.value.Text(0, 0)));
    });
  };
  const std::string waitSql = "SELECT 'waited' FROM pg_advisory_lock(" +
                              std::to_string(kLockKey) + "), pg_advisory_unlock(" +
                              std::to_string(kLockKey) + ")";
  Router router;
  ASSERT_TRUE(router.Handle("GET", "/wait", {}, answer(waitSql)).ok());
  ASSERT_TRUE(router.Handle("GET", "/quick", {}, answer("SELECT 40 + 2")).ok());
  Server server(NewDispatcher(router.AsHandler()), ServerOptions{.ioThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  Error served;
  std::thread serving([&] { served = server.Serve(); });
  // Stops serving however the test ends.
  struct Stop {
    Server& server;
    std::thread& thread;
    ~Stop() {
      server.Shutdown();
      if (thread.joinable()) thread.join();
    }
  } stop{server, serving};

  Conn waiting(server.Port());
  ASSERT_TRUE(waiting.Send(Get("/wait")));
  // The query is in the database, waiting for the lock.
  Error probe;
  const bool seen = velmoria::testing::WaitFor(
      [&] {
        Result<std::string> n = pg::testing::QueryOne(
            conninfo,
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
            "position('pg_advisory_unlock(" + std::to_string(kLockKey) + ")' in query) > 0");
        probe = n.error;
        return n.error || n.value == "1";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(probe.ok()) << probe.message();
  ASSERT_TRUE(seen) << "the waiting query never reached the database";

  for (int i = 0; i < 5; ++i) {
    Response res;
    ASSERT_TRUE(Fetch(server.Port(), Get("/quick"), &res));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "42");
  }
  Response res;
  ASSERT_TRUE(Fetch(server.Port(), Get("/missing"), &res));
  EXPECT_EQ(res.status, 404);
  EXPECT_TRUE(waiting.Quiet(50)) << "the waiting request finished while the lock was held";

  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_unlock(" + std::to_string(kLockKey) + ")"));
  ASSERT_TRUE(waiting.Read(&res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "waited");

  server.Shutdown();
  serving.join();
  EXPECT_TRUE(served.ok()) << served.message();
  // Held until the end so that a failed step above cannot leave the
  // waiting query blocked.
  (void)holder;
}

}  // namespace
}  // namespace velmoria::web
