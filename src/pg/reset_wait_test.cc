// Queries that meet a connection whose session reset is slow or stalls,
// against a real PostgreSQL server: a newcomer waits for the connection
// being reset for a grace period and then opens one of its own, a reset
// that stalls is cut off and its place goes to a waiter, and a query whose
// requester leaves while the reset carried in front of it still runs is
// never run.
//
// The server stalls a reset for as long as a test needs: the report before
// made a temporary table, and another session holds a lock on that table,
// so the reset's dropping of temporary tables waits for the lock (in
// DISCARD ALL of its own, or in the reset carried in front of the next
// query).
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/testing/wait.h"
#include "pg/pool.h"
#include "pg/testing/run.h"
#include "pg/testing/streams.h"
#include "pg/testing/test_server.h"

namespace velmoria::pg {
namespace {

namespace asio = boost::asio;
using testing::QueryOne;
using testing::TestConninfo;
using testing::Runner;
using testing::Streamed;
using testing::isReady;
using testing::startStream;
using testing::streamAll;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond) {
  return velmoria::testing::WaitFor(cond, std::chrono::seconds(30), std::chrono::milliseconds(5));
}



// A plain session outside every pool that runs statements one by one.
class Session {
 public:
  Session() : conn_(PQconnectdb(TestConninfo().c_str())) {}
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Runs `sql`; its error's text, or "".
  std::string Run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : PQerrorMessage(conn_);
    PQclear(r);
    return err;
  }

 private:
  PGconn* conn_;
};

// One test's pool connections (told apart by their application name) and
// the means to stall the reset of the session a first query leaves: the
// first query makes a temporary table and then waits on an advisory lock
// held here; meanwhile another session here locks that table. Once the
// advisory lock goes, the first query ends, and its reset waits for the
// table's lock until Unstall.
class StalledReset {
 public:
  explicit StalledReset(const std::string& tag)
      : app_("vmreset_" + tag + "_" + std::to_string(::getpid())),
        table_("vm_stall_" + tag + "_" + std::to_string(::getpid())),
        key_(std::to_string(7700000 + ::getpid() % 100000)) {}
  // Whatever a failed test left held is let go, so that the reset ends.
  ~StalledReset() {
    Release();
    Unstall();
  }

  std::string Conninfo() const { return TestConninfo() + " application_name=" + app_; }

  // Runs the first query on `io` and holds it until its session holds the
  // temporary table and the table is locked here. Then Release lets it end.
  // REQUIRES: no connection of `pool` is open.
  std::future<Streamed> Begin(asio::io_context& io, Pool& pool) {
    EXPECT_EQ(advisory_.Run("SELECT pg_advisory_lock(" + key_ + ")"), "");
    advisory_held_ = true;
    std::future<Streamed> first =
        startStream(io, pool,
                    "BEGIN; CREATE TEMP TABLE " + table_ + " (x int); COMMIT; "
                    "SELECT pg_advisory_lock(" + key_ + ")");
    EXPECT_TRUE(waitFor([&] { return waiting("advisory", "BEGIN; CREATE TEMP"); }))
        << activity();
    pid_ = QueryOne(TestConninfo(),
                    "SELECT pid::text FROM pg_stat_activity WHERE application_name = '" + app_ + "'")
               .value;
    const std::string schema = QueryOne(TestConninfo(),
                                        "SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON "
                                        "n.oid = c.relnamespace WHERE c.relname = '" + table_ + "'")
                                   .value;
    EXPECT_NE(schema, "");
    EXPECT_EQ(locker_.Run("BEGIN"), "");
    locked_ = true;
    EXPECT_EQ(locker_.Run("LOCK TABLE " + schema + "." + table_ + " IN ACCESS SHARE MODE"), "");
    return first;
  }
  // Lets the first query end; its reset then waits for the table's lock.
  void Release() {
    if (std::exchange(advisory_held_, false)) {
      EXPECT_EQ(advisory_.Run("SELECT pg_advisory_unlock(" + key_ + ")"), "");
    }
  }
  // The reset can go on.
  void Unstall() {
    if (std::exchange(locked_, false)) {
      EXPECT_EQ(locker_.Run("COMMIT"), "");
    }
  }
  // The server process of the first query's session.
  const std::string& FirstPid() const { return pid_; }

  // True when a backend of this test waits on a lock of `kind` (advisory,
  // relation) while its statement text starts with `statement`.
  bool waiting(const std::string& kind, const std::string& statement) const {
    return QueryOne(TestConninfo(),
                    "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ +
                        "' AND wait_event_type = 'Lock' AND wait_event = '" + kind +
                        "' AND starts_with(query, '" + statement + "')")
               .value == "1";
  }
  // The session reset of its own waits for the table's lock.
  bool ResetStalled() const { return waiting("relation", "DISCARD ALL"); }
  // This test's backends: pid, state, wait event and statement.
  std::string activity() const {
    return QueryOne(TestConninfo(),
                    "SELECT coalesce(string_agg(pid || ' ' || coalesce(state, '') || ' ' || "
                    "coalesce(wait_event, '') || ' ' || left(query, 60), '; '), '') FROM "
                    "pg_stat_activity WHERE application_name = '" + app_ + "'")
        .value;
  }
  const std::string& table() const { return table_; }

 private:
  const std::string app_, table_, key_;
  std::string pid_;
  Session advisory_;
  Session locker_;
  bool advisory_held_ = false;
  bool locked_ = false;
};

// A query that comes while the only open connection is being reset, its
// reset stalled, waits for that connection rather than open another while
// the reset is in its grace period; it gets that very connection once the
// reset is through.
TEST(ResetWait, ANewcomerWaitsForTheConnectionBeingReset) {
  Runner runner;  // ends last: the stalled reset runs on it
  StalledReset stall("grace");
  Pool pool(stall.Conninfo());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(1);
  // A grace longer than the test: the newcomer never opens a connection.
  pool.SetResetLimitsForTesting(1h, 1h);
  std::future<Streamed> first = stall.Begin(runner.io(), pool);
  stall.Release();
  ASSERT_EQ(first.get().error, "");
  ASSERT_TRUE(waitFor([&] { return stall.ResetStalled(); })) << stall.activity();

  std::future<Streamed> newcomer = startStream(runner.io(), pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 1; }));
  EXPECT_EQ(pool.Stats().open, 1);
  EXPECT_FALSE(isReady(newcomer));
  stall.Unstall();
  const Streamed got = newcomer.get();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.first, std::vector<std::string>{stall.FirstPid()}) << "ran on another connection";
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// Once the grace period is over, a query that waits for a connection whose
// reset has stalled opens a connection of its own (the pool's limit allows
// it), although no other query comes to make the pool look again.
TEST(ResetWait, AWaiterOpensAConnectionOnceTheGraceIsOver) {
  Runner runner;
  StalledReset stall("opens");
  Pool pool(stall.Conninfo());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(1);
  // Long enough for the newcomer to come within it (it then waits for
  // the grace to end); should the machine be slower, it opens at once.
  pool.SetResetLimitsForTesting(1s, 1h);
  std::future<Streamed> first = stall.Begin(runner.io(), pool);
  stall.Release();
  ASSERT_EQ(first.get().error, "");
  ASSERT_TRUE(waitFor([&] { return stall.ResetStalled(); })) << stall.activity();

  std::future<Streamed> newcomer = startStream(runner.io(), pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(waitFor([&] { return isReady(newcomer); })) << "still waiting behind the reset";
  const Streamed got = newcomer.get();
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.first.size(), 1u);
  EXPECT_NE(got.first[0], stall.FirstPid());
  EXPECT_TRUE(stall.ResetStalled()) << stall.activity();
  EXPECT_EQ(pool.Stats().peak_open, 2);
  stall.Unstall();
  ASSERT_TRUE(waitFor([&] {
    PoolStats s = pool.Stats();
    return s.open == s.idle;
  }));
}

// A reset that runs past its time limit has its connection cut off, and
// the place goes to the query waiting for it (a pool of one connection):
// the waiter runs on a new connection while the old session still waits on
// the server, also when no other query comes.
TEST(ResetWait, AStalledResetIsCutOffAndItsPlaceGoesToTheWaiter) {
  Runner runner;
  StalledReset stall("cutoff");
  Pool pool(stall.Conninfo());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  pool.SetResetLimitsForTesting(PoolCore::kResetGrace, 1s);
  std::future<Streamed> first = stall.Begin(runner.io(), pool);
  stall.Release();
  ASSERT_EQ(first.get().error, "");
  ASSERT_TRUE(waitFor([&] { return stall.ResetStalled(); })) << stall.activity();

  std::future<Streamed> waiter = startStream(runner.io(), pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(waitFor([&] { return isReady(waiter); })) << "still waiting behind the reset";
  const Streamed got = waiter.get();
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.first.size(), 1u);
  EXPECT_NE(got.first[0], stall.FirstPid());
  // The cut-off session still waits for the lock on the server: the pool
  // never had two connections open.
  EXPECT_TRUE(stall.ResetStalled()) << stall.activity();
  EXPECT_EQ(pool.Stats().peak_open, 1);
  stall.Unstall();
  ASSERT_TRUE(waitFor([&] {
    PoolStats s = pool.Stats();
    return s.open == 1 && s.idle == 1;
  }));
}

// A report handed a used connection whose reset rides in front of it,
// while that reset still runs (stalled on the server): its requester
// leaves. The view fails as cancelled at once, the report never runs (not
// then, not once the reset could go on), nothing is run again or opened
// for it, and the connection is reset on its own and serves the next
// query. Without parameters the reset and the report go in one message;
// with them, statement by statement in a pipeline (the server then shows
// the reset's statement that waits).
TEST(ResetWait, RequesterLeavesWhileTheCarriedResetRuns) {
  const std::string side = "vm_side_" + std::to_string(::getpid());
  ASSERT_EQ(QueryOne(TestConninfo(), "CREATE TABLE " + side + " (x int)").error.message(), "");
  struct DropSide {
    std::string name;
    ~DropSide() { (void)QueryOne(TestConninfo(), "DROP TABLE IF EXISTS " + name); }
  } drop{side};
  const struct {
    const char* name;
    std::string sql;
    std::vector<std::string> params;
    std::string stalled_statement;  // what the server shows while it waits
  } cases[] = {
      {"one message", "INSERT INTO " + side + " VALUES (1) RETURNING x::text", {},
       "BEGIN;SET SESSION AUTHORIZATION DEFAULT;"},
      {"bound", "INSERT INTO " + side + " VALUES ($1::int) RETURNING x::text", {"1"},
       "DISCARD ALL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner first_thread;
    Runner then_thread;
    StalledReset stall(std::string("carried") + (c.params.empty() ? "" : "_bound"));
    Pool pool(stall.Conninfo());
    pool.SetMaxOpenConns(1);
    pool.SetMaxIdleConns(1);
    std::future<Streamed> first = stall.Begin(first_thread.io(), pool);
    StreamOptions opts;
    opts.params = c.params;
    opts.cancel = std::make_shared<CancelToken>();
    std::future<Streamed> report = startStream(then_thread.io(), pool, c.sql, opts);
    ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 1; }));
    stall.Release();
    EXPECT_EQ(first.get().error, "");
    ASSERT_TRUE(waitFor([&] { return stall.waiting("relation", c.stalled_statement); }))
        << stall.activity();

    opts.cancel->Fire();
    ASSERT_TRUE(waitFor([&] { return isReady(report); })) << stall.activity();
    const Streamed got = report.get();
    EXPECT_EQ(got.error, std::string(kCancelledMessage));
    EXPECT_TRUE(got.first.empty());
    EXPECT_EQ(QueryOne(TestConninfo(), "SELECT count(*) FROM " + side).value, "0");

    stall.Unstall();
    ASSERT_TRUE(waitFor([&] {
      PoolStats s = pool.Stats();
      return s.open == 1 && s.idle == 1;
    })) << stall.activity();
    const Streamed next = testing::RunAt(
        first_thread.io(),
        streamAll(pool, "SELECT (to_regclass('pg_temp." + stall.table() + "') IS NULL)::text", {}));
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.first, std::vector<std::string>{"true"}) << "the session was not reset";
    EXPECT_EQ(QueryOne(TestConninfo(), "SELECT count(*) FROM " + side).value, "0");
    EXPECT_EQ(pool.Stats().peak_open, 1);
  }
}

}  // namespace
}  // namespace velmoria::pg
