// The pool against a real PostgreSQL server.
#include "pg/pool.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pg/conn.h"
#include "base/testing/ports.h"
#include "base/testing/wait.h"
#include "pg/testing/blackhole.h"
#include "pg/testing/descriptors.h"
#include "pg/testing/run.h"
#include "pg/testing/test_server.h"
#include "pg/text_decode.h"

namespace velmoria::pg {
namespace {

namespace asio = boost::asio;
using testing::QueryOne;
using testing::RunAt;
using testing::RunOn;
using testing::TestConninfo;

// The pool tests give a condition up to 30 s (sanitizer builds are slow).
bool waitFor(const std::function<bool()>& cond) {
  return velmoria::testing::WaitFor(cond, std::chrono::seconds(30), std::chrono::milliseconds(10));
}

// Waits until no connection of `pool` is in use: a query's answer comes
// before its connection's session reset ends, and only then is the
// connection idle again.
void settle(const Pool& pool) {
  ASSERT_TRUE(waitFor([&] {
    PoolStats s = pool.Stats();
    return s.open == s.idle;
  }));
}

// A connection string whose backends this test alone can count.
std::string tagged(const std::string& tag) {
  return TestConninfo() + " application_name=vmpool_" + tag + "_" +
         std::to_string(::getpid());
}

int64_t backendsOf(const std::string& tag) {
  Result<std::string> r = QueryOne(
      TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vmpool_" +
                          tag + "_" + std::to_string(::getpid()) + "'");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  return std::stoll(r.value);
}

// An advisory lock held by a plain session outside any pool, so that pool
// queries can be made to wait on it for as long as a test needs.
class LockHolder {
 public:
  explicit LockHolder(int64_t key) : key_(std::to_string(key)) {
    conn_ = PQconnectdb(TestConninfo().c_str());
    PGresult* r = PQexec(conn_, ("SELECT pg_advisory_lock(" + key_ + ")").c_str());
    held_ = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  ~LockHolder() {
    Release();
    PQfinish(conn_);
  }
  bool held() const { return held_; }
  void Release() {
    if (!held_) return;
    PQclear(PQexec(conn_, ("SELECT pg_advisory_unlock(" + key_ + ")").c_str()));
    held_ = false;
  }

 private:
  std::string key_;
  PGconn* conn_;
  bool held_ = false;
};

// Runs a background io_context on `threads` threads for concurrent queries.
class Runner {
 public:
  explicit Runner(int threads = 1) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(Pool, QueryGivesNamesTypesNullsAndText) {
  Pool pool(TestConninfo());
  asio::io_context io;
  Result<Rows> r = RunOn(io, pool.Query("SELECT 1::int4 AS a, 'x y'::text AS b, NULL::int8 AS a, "
                                        "'\\x00ff'::bytea AS d FROM generate_series(1, 3)"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  const Rows& rows = r.value;
  ASSERT_EQ(rows.RowCount(), 3);
  ASSERT_EQ(rows.ColumnCount(), 4);
  EXPECT_EQ(rows.ColumnName(0), "a");
  EXPECT_EQ(rows.ColumnName(2), "a");
  EXPECT_EQ(rows.ColumnType(0), kInt4Oid);
  EXPECT_EQ(rows.ColumnType(2), kInt8Oid);
  EXPECT_EQ(rows.ColumnType(3), kByteaOid);
  EXPECT_EQ(rows.Text(2, 1), "x y");
  EXPECT_TRUE(rows.IsNull(1, 2));
  EXPECT_FALSE(rows.IsNull(1, 1));
  EXPECT_EQ(rows.Text(0, 3), "\\x00ff");
  EXPECT_FALSE(rows.TimeZone().empty());
}

TEST(Pool, ErrorsReadAsSeverityAndPrimaryMessage) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT 1/0", "ERROR:  division by zero"},
      {"SELEC 1", "ERROR:  syntax error at or near \"SELEC\""},
      {"SELECT * FROM velmoria_no_such_table", "ERROR:  relation \"velmoria_no_such_table\" does not exist"},
      {"SELECT 1; SELECT 2/0", "ERROR:  division by zero"},
      {"SELECT CASE WHEN g = 5 THEN 1/0 ELSE g END FROM generate_series(1, 10) g",
       "ERROR:  division by zero"},
      {"DO $$BEGIN RAISE NOTICE 'hello'; RAISE EXCEPTION 'custom %', 42; END$$",
       "ERROR:  custom 42"},
  };
  Pool pool(TestConninfo());
  asio::io_context io;
  for (const auto& c : cases) {
    Result<Rows> r = RunOn(io, pool.Query(c.sql));
    EXPECT_EQ(r.error.message(), c.want) << c.sql;
  }
  // A zero byte would cut the statement short: refused, nothing sent.
  Result<Rows> cut = RunOn(io, pool.Query(std::string("SELECT 1\0 + 1", 13)));
  EXPECT_EQ(cut.error.message(), "query text contains a zero byte");
  // Failed statements leave the connection usable.
  EXPECT_EQ(pool.Stats().open, 1);
  Result<Rows> ok = RunOn(io, pool.Query("SELECT 7"));
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_EQ(ok.value.Text(0, 0), "7");
}

TEST(Pool, OpenRefusesMalformedConnectionStrings) {
  Result<std::unique_ptr<Pool>> bad = Pool::Open("host=127.0.0.1 nonsense");
  EXPECT_EQ(bad.error.message(), "missing \"=\" after \"nonsense\" in connection info string");
  EXPECT_EQ(Pool::Open("bogus_key=1").error.message(), "invalid connection option \"bogus_key\"");
  EXPECT_TRUE(Pool::Open(TestConninfo()).error.ok());
}

TEST(Pool, UnreachableServerFailsWithLibpqText) {
  Pool pool("host=127.0.0.1 port=1 user=postgres dbname=postgres sslmode=disable");
  asio::io_context io;
  Error err = RunOn(io, pool.Ping());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_NE(err.message().back(), '\n');
  EXPECT_EQ(pool.Stats().open, 0);  // the failed attempt gave its place back
}

TEST(Dial, SetsDbLimitsAndPings) {
  ASSERT_TRUE(dial(tagged("dial")).ok());
  ASSERT_NE(db, nullptr);
  PoolStats s = db->Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(backendsOf("dial"), 1);
  db.reset();
  EXPECT_TRUE(waitFor([] { return backendsOf("dial") == 0; }));

  // Unreachable: the ping's error, and db set all the same.
  Error err = dial("host=127.0.0.1 port=1 sslmode=disable");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(db, nullptr);
  // Malformed: the open error, and db not set.
  db.reset();
  EXPECT_FALSE(dial("nonsense").ok());
  EXPECT_EQ(db, nullptr);
}

// Three queries hold every connection on an advisory lock; a fourth waits,
// then runs once the lock goes.
TEST(Pool, NeverMoreThanThreeOpenAndAFourthQueryWaits) {
  const std::string tag = "limit";
  Pool pool(tagged(tag));
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(1);

  LockHolder lock(770001);
  ASSERT_TRUE(lock.held());

  std::atomic<int> done{0};
  std::vector<std::string> errors(4);
  {
    Runner runner(2);
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(runner.io(), pool.Query("SELECT pg_advisory_xact_lock_shared(770001)"),
                     [&, i](std::exception_ptr, Result<Rows> r) {
                       errors[i] = r.error.message();
                       ++done;
                     });
    }
    ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 1 && backendsOf(tag) == 3; }));
    EXPECT_EQ(pool.Stats().open, 3);
    EXPECT_EQ(done.load(), 0);
    lock.Release();
    ASSERT_TRUE(waitFor([&] { return done.load() == 4; }));
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.peak_open, 3);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_TRUE(waitFor([&] { return backendsOf(tag) == 1; })) << backendsOf(tag);
}

// With one connection, waiting queries run in the order they arrived.
TEST(Pool, WaitersAreServedFirstComeFirstServed) {
  Result<std::string> made = QueryOne(TestConninfo(),
      "DROP SEQUENCE IF EXISTS vm_pool_fifo_seq; CREATE SEQUENCE vm_pool_fifo_seq");
  ASSERT_TRUE(made.error.ok()) << made.error.message();
  Pool pool(TestConninfo());
  pool.SetMaxOpenConns(1);
  LockHolder lock(770002);
  ASSERT_TRUE(lock.held());
  std::vector<int64_t> order(6, -1);
  std::atomic<int> done{0};
  {
    Runner runner(2);
    // The first query holds the only connection until the lock goes.
    asio::co_spawn(runner.io(),
                   pool.Query("SELECT pg_advisory_xact_lock_shared(770002), "
                              "nextval('vm_pool_fifo_seq')"),
                   [&](std::exception_ptr, Result<Rows> r) {
                     if (r.error.ok()) order[0] = std::stoll(std::string(r.value.Text(0, 1)));
                     ++done;
                   });
    ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1; }));
    for (int i = 1; i < 6; ++i) {
      asio::co_spawn(runner.io(), pool.Query("SELECT nextval('vm_pool_fifo_seq')"),
                     [&, i](std::exception_ptr, Result<Rows> r) {
                       if (r.error.ok()) order[i] = std::stoll(std::string(r.value.Text(0, 0)));
                       ++done;
                     });
      ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == i; }));
    }
    EXPECT_EQ(done.load(), 0);
    lock.Release();
    ASSERT_TRUE(waitFor([&] { return done.load() == 6; }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], i + 1) << "query " << i;
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// One thread runs both a query that waits on the server and a ticking
// timer: the timer keeps ticking while the query waits.
TEST(Pool, AWaitingQueryLeavesItsThreadFree) {
  Pool pool(TestConninfo());
  LockHolder lock(770003);
  ASSERT_TRUE(lock.held());
  asio::io_context io;  // run by this thread alone
  int ticks_before_answer = -1;
  int ticks = 0;
  Error err = Error::New("not run");
  asio::co_spawn(io, pool.Query("SELECT pg_advisory_xact_lock_shared(770003)"),
                 [&](std::exception_ptr, Result<Rows> r) {
                   err = r.error;
                   ticks_before_answer = ticks;
                 });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Tick until the query is surely waiting on the lock, then a few more.
        while (ticks < 1000) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
          if (ticks >= 5 && QueryOne(TestConninfo(),
                                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                     "AND objid = 770003 AND NOT granted")
                                    .value == "1") {
            break;
          }
        }
        lock.Release();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_GE(ticks_before_answer, 5);
  EXPECT_LT(ticks, 1000);
}

// A server that takes the connection but never answers: connecting waits
// without holding the thread, and fails once the peer goes away.
TEST(Pool, ConnectingLeavesItsThreadFree) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Pool pool("host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " sslmode=disable");

  asio::io_context io;
  int ticks = 0, ticks_before_answer = -1;
  Error err;
  asio::co_spawn(io, pool.Ping(), [&](std::exception_ptr, Error e) {
    err = e;
    ticks_before_answer = ticks;
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (; ticks < 5; ++ticks) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Take the pending connection and drop it: the client sees the end.
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) ::close(peer);
        ::close(listener);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ticks_before_answer, 5);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("server closed the connection unexpectedly"), std::string::npos)
      << err.message();
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST(Pool, TwentyConcurrentQueriesOnTwoThreadsStayWithinThree) {
  const std::string tag = "twenty";
  Pool pool(tagged(tag));
  std::atomic<int> ok{0}, done{0};
  std::atomic<int64_t> most_backends{0};
  {
    Runner runner(2);
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(runner.io(), pool.Query("SELECT pg_sleep(0.05), " + std::to_string(i)),
                     [&, i](std::exception_ptr, Result<Rows> r) {
                       if (r.error.ok() && r.value.Text(0, 1) == std::to_string(i)) ++ok;
                       ++done;
                     });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done.load() < 20 && std::chrono::steady_clock::now() < deadline) {
      int64_t n = backendsOf(tag);
      if (n > most_backends) most_backends = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(done.load(), 20) << "queries still running after 30 s";
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(most_backends.load(), 3);
  EXPECT_EQ(pool.Stats().peak_open, 3);
  EXPECT_LE(pool.Stats().idle, 1);
}

TEST(Pool, TerminatedIdleConnectionIsReplaced) {
  Pool pool(TestConninfo());
  asio::io_context io;
  Result<Rows> first = RunOn(io, pool.Query("SELECT pg_backend_pid()"));
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  std::string pid(first.value.Text(0, 0));
  ASSERT_TRUE(QueryOne(TestConninfo(), "SELECT pg_terminate_backend(" + pid + ")").error.ok());
  ASSERT_TRUE(waitFor([&] {
    return QueryOne(TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)
               .value == "0";
  }));
  Result<Rows> second = RunOn(io, pool.Query("SELECT pg_backend_pid()"));
  ASSERT_TRUE(second.error.ok()) << second.error.message();
  EXPECT_NE(second.value.Text(0, 0), pid);
  EXPECT_EQ(pool.Stats().open, 1);
}

TEST(Pool, ConnectionLostMidQueryFailsThatQueryOnly) {
  const std::string tag = "lost";
  Pool pool(tagged(tag));
  Runner runner;
  std::atomic<bool> done{false};
  Error err;
  asio::co_spawn(runner.io(), pool.Query("SELECT pg_sleep(60)"),
                 [&](std::exception_ptr, Result<Rows> r) {
                   err = r.error;
                   done = true;
                 });
  const std::string active =
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = 'vmpool_" +
      tag + "_" + std::to_string(::getpid()) + "'";
  ASSERT_TRUE(waitFor([&] { return QueryOne(TestConninfo(), active).value == "1"; }));
  ASSERT_TRUE(QueryOne(TestConninfo(),
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vmpool_" +
                           tag + "_" + std::to_string(::getpid()) + "'")
                  .error.ok());
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(err.message(), "FATAL:  terminating connection due to administrator command");
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_EQ(pool.Stats().idle, 0);
  // The next query opens a new connection.
  std::atomic<bool> again{false};
  asio::co_spawn(runner.io(), pool.Query("SELECT 1"), [&](std::exception_ptr, Result<Rows> r) {
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    again = true;
  });
  ASSERT_TRUE(waitFor([&] { return again.load(); }));
}

TEST(Pool, ConnectionLeftInATransactionIsNotReused) {
  Pool pool(TestConninfo());
  asio::io_context io;
  Result<Rows> r = RunOn(io, pool.Query("BEGIN; SELECT 1"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.Text(0, 0), "1");
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_EQ(pool.Stats().idle, 0);
  // A fresh session, outside any transaction: a statement's start is its
  // transaction's start.
  r = RunOn(io, pool.Query("SELECT now() = statement_timestamp()"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.Text(0, 0), "t");
}

TEST(Pool, ClosedPoolRefusesQueriesAndWaiters) {
  Pool pool(TestConninfo());
  pool.SetMaxOpenConns(1);
  Runner runner;
  std::atomic<int> done{0};
  std::vector<std::string> errors(2);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(runner.io(), pool.Query(i == 0 ? "SELECT pg_sleep(0.5)" : "SELECT 2"),
                   [&, i](std::exception_ptr, Result<Rows> r) {
                     errors[i] = r.error.message();
                     ++done;
                   });
  }
  ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 1; }));
  pool.Close();
  ASSERT_TRUE(waitFor([&] { return done.load() == 2; }));
  EXPECT_EQ(errors[0], "");  // a query under way finishes
  EXPECT_EQ(errors[1], "PostgreSQL pool is closed");
  EXPECT_EQ(pool.Stats().open, 0);
  std::atomic<bool> late{false};
  asio::co_spawn(runner.io(), pool.Ping(), [&](std::exception_ptr, Error e) {
    EXPECT_EQ(e.message(), "PostgreSQL pool is closed");
    late = true;
  });
  ASSERT_TRUE(waitFor([&] { return late.load(); }));
}

// The connection outlives every execution context it ran on: the start-up
// ping's short-lived context, a server I/O thread, a later context; it is
// closed after all of them are gone. Under AddressSanitizer a watch that
// touches a destroyed context shows here.
TEST(Pool, ConnectionOutlivesTheContextsItRanOn) {
  const std::string conninfo = TestConninfo();
  const int before = testing::OpenDescriptors();
  {
    Pool pool(conninfo);
    std::string pid;
    {
      asio::io_context ping;
      Result<Rows> r = RunOn(ping, pool.Query("SELECT pg_backend_pid()"));
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      pid = r.value.Text(0, 0);
    }
    for (int i = 0; i < 2; ++i) {
      Runner runner;
      for (int j = 0; j < 3; ++j) {
        Result<Rows> r = RunAt(runner.io(), pool.Query("SELECT pg_backend_pid()"));
        ASSERT_TRUE(r.error.ok()) << r.error.message();
        EXPECT_EQ(r.value.Text(0, 0), pid);  // the same connection each time
        settle(pool);
      }
    }
    {
      asio::io_context later;
      Result<Rows> r = RunOn(later, pool.Query("SELECT pg_backend_pid()"));
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      EXPECT_EQ(r.value.Text(0, 0), pid);
    }
    EXPECT_EQ(pool.Stats().idle, 1);
  }
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

// One connection used in turn from two I/O threads, each with its own
// context, then from both at once.
TEST(Pool, QueriesAlternateBetweenTwoContexts) {
  const std::string tag = "alternate";
  Pool pool(tagged(tag));
  Runner a, b;
  std::string pid;
  for (int i = 0; i < 40; ++i) {
    Result<Rows> r = RunAt(i % 2 ? b.io() : a.io(),
                           pool.Query("SELECT pg_backend_pid(), " + std::to_string(i)));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.value.Text(0, 1), std::to_string(i));
    if (i == 0) pid = r.value.Text(0, 0);
    EXPECT_EQ(r.value.Text(0, 0), pid);
    settle(pool);
  }
  EXPECT_EQ(pool.Stats().peak_open, 1);

  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < 30; ++i) {
    asio::co_spawn(i % 2 ? b.io() : a.io(), pool.Query("SELECT " + std::to_string(i)),
                   [&, i](std::exception_ptr, Result<Rows> r) {
                     if (r.error.ok() && r.value.Text(0, 0) == std::to_string(i)) ++ok;
                     ++done;
                   });
  }
  ASSERT_TRUE(waitFor([&] { return done.load() == 30; }));
  EXPECT_EQ(ok.load(), 30);
  EXPECT_LE(pool.Stats().peak_open, 3);
  EXPECT_LE(backendsOf(tag), 3);
}

// The server ends the session between two queries of one connection: the
// next query on it reports the server's reason, and the connection is not
// used again. Then the same on a second context.
TEST(Conn, ServerClosedTheSessionBetweenQueries) {
  for (int other_context = 0; other_context < 2; ++other_context) {
    asio::io_context io, io2;
    Result<std::unique_ptr<Conn>> c = RunOn(io, Conn::Connect(TestConninfo()));
    ASSERT_TRUE(c.error.ok()) << c.error.message();
    Result<Rows> r = RunOn(io, c.value->Exec("SELECT 1"));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    const std::string pid = std::to_string(c.value->BackendPid());
    ASSERT_TRUE(QueryOne(TestConninfo(), "SELECT pg_terminate_backend(" + pid + ")").error.ok());
    ASSERT_TRUE(waitFor([&] {
      return QueryOne(TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)
                 .value == "0";
    }));
    bool sent = false;
    r = RunOn(other_context ? io2 : io, c.value->Exec("SELECT 2", &sent));
    EXPECT_EQ(r.error.message(), "FATAL:  terminating connection due to administrator command");
    EXPECT_TRUE(sent);
    EXPECT_FALSE(c.value->Reusable());
    EXPECT_FALSE(c.value->StillAlive());
  }
}

// A context destroyed while a query of the pool waits on the server: the
// query's coroutine goes with it, the connection it held is closed and
// counted out, and the pool serves the next query.
TEST(Pool, ContextDestroyedUnderARunningQuery) {
  const std::string conninfo = TestConninfo();
  const int before = testing::OpenDescriptors();
  {
    Pool pool(conninfo);
    LockHolder lock(770004);
    ASSERT_TRUE(lock.held());
    bool finished = false;
    {
      asio::io_context io;
      asio::co_spawn(io, pool.Query("SELECT pg_advisory_xact_lock_shared(770004)"),
                     [&](std::exception_ptr, Result<Rows>) { finished = true; });
      ASSERT_TRUE(waitFor([&] {
        io.run_for(std::chrono::milliseconds(5));
        return QueryOne(conninfo,
                        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                        "AND objid = 770004 AND NOT granted")
                   .value == "1";
      }));
      EXPECT_EQ(pool.Stats().open, 1);
    }
    EXPECT_FALSE(finished);
    EXPECT_EQ(pool.Stats().open, 0);
    lock.Release();
    asio::io_context next;
    Result<Rows> r = RunOn(next, pool.Query("SELECT 5"));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.value.Text(0, 0), "5");
  }
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

// A query waiting for a connection on a context that is destroyed goes with
// the context: the connection given back afterwards and the pool's Close
// never reach that context (a post into it would be a use after free, which
// AddressSanitizer reports; the waiting count shows it in any build).
TEST(Pool, WaiterOfADestroyedContextIsDroppedNotResumed) {
  const std::string conninfo = TestConninfo();
  Pool pool(conninfo);
  pool.SetMaxOpenConns(1);
  LockHolder lock(770005);
  ASSERT_TRUE(lock.held());
  Runner holder;
  std::atomic<bool> held_done{false};
  asio::co_spawn(holder.io(), pool.Query("SELECT pg_advisory_xact_lock_shared(770005)"),
                 [&](std::exception_ptr, Result<Rows>) { held_done = true; });
  ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1; }));
  bool resumed = false;
  {
    asio::io_context gone;
    asio::co_spawn(gone, pool.Query("SELECT 1"),
                   [&](std::exception_ptr, Result<Rows>) { resumed = true; });
    ASSERT_TRUE(waitFor([&] {
      gone.poll();
      return pool.Stats().waiting == 1;
    }));
  }
  EXPECT_EQ(pool.Stats().waiting, 0);
  // The held connection comes back with no waiter left to take it.
  lock.Release();
  ASSERT_TRUE(waitFor([&] { return held_done.load(); }));
  settle(pool);
  EXPECT_FALSE(resumed);
  PoolStats st = pool.Stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  pool.Close();
  asio::io_context next;
  Result<Rows> r = RunOn(next, pool.Query("SELECT 5"));
  EXPECT_EQ(r.error.message(), "PostgreSQL pool is closed");
}

// Stops and starts a private server under the pool.
TEST(Pool, ServerRestartHealsByItself) {
  testing::PrivateCluster cluster;
  Error started = cluster.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  Pool pool(cluster.conninfo());
  asio::io_context io;
  ASSERT_TRUE(RunOn(io, pool.Ping()).ok());
  EXPECT_EQ(pool.Stats().idle, 1);

  // Restarted while a connection sat idle: the next query just works.
  ASSERT_TRUE(cluster.Stop().ok());
  ASSERT_TRUE(cluster.Start().ok());
  Result<Rows> r = RunOn(io, pool.Query("SELECT 42"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.Text(0, 0), "42");

  // Down: each query fails at once with the client's text.
  ASSERT_TRUE(cluster.Stop().ok());
  for (int i = 0; i < 2; ++i) {
    r = RunOn(io, pool.Query("SELECT 1"));
    ASSERT_FALSE(r.error.ok());
    EXPECT_NE(r.error.message().find("127.0.0.1"), std::string::npos) << r.error.message();
    EXPECT_EQ(pool.Stats().open, 0);
  }

  // Back: the pool opens a new connection.
  ASSERT_TRUE(cluster.Start().ok());
  r = RunOn(io, pool.Query("SELECT 43"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.Text(0, 0), "43");
}

// The socket of a new connection carries the network defaults, unless the
// connection string sets its own values.
TEST(Conn, NetworkDefaultsUnlessTheStringSetsThem) {
  struct Case {
    const char* name;
    std::string extra;
    int idle, interval, count, user_timeout_ms;
  } cases[] = {
      {"defaults", "", kKeepalivesIdleSeconds, kKeepalivesIntervalSeconds, kKeepalivesCount,
       kTcpUserTimeoutMs},
      {"the string's own", " keepalives_idle=7 keepalives_interval=3 keepalives_count=9 "
                           "tcp_user_timeout=4500", 7, 3, 9, 4500},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Conn>> conn = RunOn(io, Conn::Connect(TestConninfo() + c.extra));
    ASSERT_TRUE(conn.error.ok()) << conn.error.message();
    const int fd = conn.value->Socket();
    auto opt = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
      return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
  }
  // A connect that gets no answer gives up after connect_timeout: a
  // loopback port whose connection attempts are dropped (where this
  // process may not drop packets, nothing listens there and the attempt is
  // refused at once instead, so the error just comes sooner).
  const int port = velmoria::testing::PickFreePort();
  ASSERT_NE(port, 0);
  std::optional<testing::Blackhole> hole;
  if (testing::BlackholeAvailable()) hole.emplace(port, /*filter_only=*/true);
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Conn>> none = RunOn(
      io, Conn::Connect("host=127.0.0.1 port=" + std::to_string(port) +
                        " connect_timeout=2 user=x dbname=x"));
  EXPECT_FALSE(none.error.ok());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  if (hole && hole->ok()) {
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << "the attempt was not dropped";
  }
}

}  // namespace
}  // namespace velmoria::pg
