// Streamed queries against a real PostgreSQL server: limits, the first
// result only, cancellation by token, and session reset between uses.
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "pg/pool.h"
#include "pg/testing/relay.h"
#include "pg/testing/run.h"
#include "pg/testing/streams.h"
#include "base/testing/wait.h"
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
using std::chrono::milliseconds;

bool waitFor(const std::function<bool()>& cond, milliseconds limit = milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}



void settle(const Pool& pool) {
  ASSERT_TRUE(waitFor([&] {
    PoolStats s = pool.Stats();
    return s.open == s.idle;
  })) << "a connection still in use";
}

// The pool serves a query again: `SELECT <value>` gives that one row.
void expectServes(Runner& runner, Pool& pool, const std::string& value) {
  Streamed s = testing::RunAt(runner.io(), streamAll(pool, "SELECT " + value, {}));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, std::vector<std::string>{value});
}

std::string appName(const std::string& tag) {
  return "vmstream_" + tag + "_" + std::to_string(::getpid());
}

// A database and a login role of their own (named `prefix` and the
// process id) in which PUBLIC may not run pg_advisory_unlock_all(), so that
// the reset's advisory-lock statement fails every time there while
// DISCARD ALL (which needs no such right) still works. Both are dropped
// when it goes; `error` tells why it could not be made.
struct NoAdvisoryUnlockDb {
  std::string name;
  std::string conninfo;  // the test server's, in this database
  std::string error;

  explicit NoAdvisoryUnlockDb(const std::string& prefix)
      : name(prefix + std::to_string(::getpid())),
        conninfo(TestConninfo() + " dbname=" + name) {
    for (const std::string& step :
         {"CREATE ROLE " + name + " LOGIN", "CREATE DATABASE " + name + " TEMPLATE template0"}) {
      error = QueryOne(TestConninfo(), step).error.message();
      if (!error.empty()) return;
    }
    error = QueryOne(conninfo,
                     "REVOKE EXECUTE ON FUNCTION pg_catalog.pg_advisory_unlock_all() FROM PUBLIC")
                .error.message();
  }
  ~NoAdvisoryUnlockDb() {
    (void)QueryOne(TestConninfo(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    (void)QueryOne(TestConninfo(), "DROP ROLE IF EXISTS " + name);
  }
  NoAdvisoryUnlockDb(const NoAdvisoryUnlockDb&) = delete;
  NoAdvisoryUnlockDb& operator=(const NoAdvisoryUnlockDb&) = delete;
};


std::string tagged(const std::string& tag) {
  return TestConninfo() + " application_name=" + appName(tag);
}

// The state of this test's one backend in pg_stat_activity ("" if none).
std::string backendState(const std::string& tag) {
  return QueryOne(TestConninfo(), "SELECT coalesce(string_agg(state, ','), '') FROM "
                                  "pg_stat_activity WHERE application_name = '" +
                                      appName(tag) + "'")
      .value;
}

TEST(Stream, RowsColumnsAndLimits) {
  Pool pool(TestConninfo());
  pool.SetMaxOpenConns(1);
  Runner runner;
  struct Case {
    const char* name;
    std::string sql;
    int64_t row_limit, byte_budget;
    size_t rows;
    std::string error;
  } cases[] = {
      {"whole result", "SELECT g AS n, 'x' AS t FROM generate_series(1, 5) g", 0, 0, 5, ""},
      {"no rows keeps the columns", "SELECT 1 AS n, 'x'::text AS t WHERE false", 0, 0, 0, ""},
      {"row limit stops early", "SELECT g AS n, 'x' AS t FROM generate_series(1, 100000) g", 128,
       0, 128, ""},
      {"exactly the limit", "SELECT g AS n, 'x' AS t FROM generate_series(1, 128) g", 128, 0, 128,
       ""},
      {"within the byte budget", "SELECT g AS n, 'x' AS t FROM generate_series(1, 9) g", 0, 18, 9,
       ""},
      {"past the byte budget", "SELECT g AS n, 'x' AS t FROM generate_series(1, 10) g", 0, 18, 0,
       "result too large: more than 18 bytes"},
      {"late server error", "SELECT 10 / (5 - g) AS n, 'x' AS t FROM generate_series(1, 9) g", 0,
       0, 4, "ERROR:  division by zero"},
      {"statement error", "SELECT nope AS n", 0, 0, 0,
       "ERROR:  column \"nope\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions opts;
    opts.row_limit = c.row_limit;
    opts.byte_budget = c.byte_budget;
    Streamed s = testing::RunAt(runner.io(), streamAll(pool, c.sql, opts));
    EXPECT_EQ(s.error, c.error);
    if (c.error.empty() || c.error.starts_with("ERROR:  division")) {
      EXPECT_EQ(s.first.size(), c.rows);
      for (size_t i = 0; i < s.first.size() && c.error.empty(); ++i) {
        if (s.first[i] != std::to_string(i + 1)) {
          ADD_FAILURE() << "row " << i << " is " << s.first[i];
          break;
        }
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(s.columns, (std::vector<std::string>{"n", "t"}));
      EXPECT_EQ(s.types, (std::vector<uint32_t>{23, 25}));
    }
    // Whatever happened, the one connection is reset and serves again.
    settle(pool);
    expectServes(runner, pool, "7");
    settle(pool);
  }
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// A query known to send few rows (StreamOptions::bounded_rows) comes whole
// over TCP: the cursor holds all its rows at once and hands them over one
// by one, with the same limits, budget and errors as row by row. A result
// still arriving past its budget and the wire allowance gets its
// connection closed at once (nothing more gathers); the server process
// stops sending, and the pool opens a new connection for the next query.
TEST(Stream, BoundedRowsComeWhole) {
  const std::string tag = "bounded";
  Pool pool(tagged(tag));
  pool.SetMaxOpenConns(1);
  Runner runner;
  struct Case {
    const char* name;
    std::string sql;
    int64_t byte_budget;
    size_t rows;
    std::string error;
    bool replaced = false;  // the connection is closed, not reset
  } cases[] = {
      {"whole result", "SELECT g AS n, 'x' AS t FROM generate_series(1, 5) g", 1000, 5, ""},
      {"one row", "SELECT 1 AS n, 'x' AS t", 1000, 1, ""},
      {"no rows keeps the columns", "SELECT 1 AS n, 'x'::text AS t WHERE false", 1000, 0, ""},
      {"within the byte budget", "SELECT g AS n, 'x' AS t FROM generate_series(1, 9) g", 18, 9,
       ""},
      {"NULL counts nothing", "SELECT g AS n, NULL::text AS t FROM generate_series(1, 9) g", 9,
       9, ""},
      {"past the byte budget", "SELECT g AS n, 'x' AS t FROM generate_series(1, 10) g", 18, 0,
       "result too large: more than 18 bytes"},
      // About 100 MB, far past 1 byte and the wire allowance.
      {"past the wire allowance",
       "SELECT g AS n, repeat('x', 1000000) AS t FROM generate_series(1, 100) g", 1, 0,
       "result too large: more than 1 bytes", true},
      {"late server error", "SELECT 10 / (5 - g) AS n, 'x' AS t FROM generate_series(1, 9) g",
       1000, 0, "ERROR:  division by zero"},
      {"statement error", "SELECT nope AS n", 1000, 0, "ERROR:  column \"nope\" does not exist"},
  };
  auto backendPid = [&] {
    Streamed pid = testing::RunAt(runner.io(), streamAll(pool, "SELECT pg_backend_pid()", {}));
    settle(pool);
    return pid.first;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> pid = backendPid();
    StreamOptions opts;
    opts.row_limit = 128;
    opts.byte_budget = c.byte_budget;
    opts.bounded_rows = true;
    Streamed s = testing::RunAt(runner.io(), streamAll(pool, c.sql, opts));
    EXPECT_EQ(s.error, c.error);
    ASSERT_EQ(s.first.size(), c.rows);
    for (size_t i = 0; i < s.first.size(); ++i) EXPECT_EQ(s.first[i], std::to_string(i + 1));
    EXPECT_EQ(s.held, static_cast<int>(c.rows));  // all of them at once
    if (c.error.empty()) {
      EXPECT_EQ(s.columns, (std::vector<std::string>{"n", "t"}));
    }
    settle(pool);
    if (c.replaced) {
      EXPECT_NE(backendPid(), pid);
    } else {
      EXPECT_EQ(backendPid(), pid);
    }
    // No backend of the pool still runs a query (the one whose connection
    // was closed is gone or idle), and the next query is served.
    EXPECT_TRUE(waitFor([&] { return backendState(tag).find("active") == std::string::npos; },
                        milliseconds(1000)))
        << backendState(tag);
    expectServes(runner, pool, "7");
    settle(pool);
  }
}

// Over a Unix-domain socket, which counts no bytes, a bounded query's rows
// come one by one.
TEST(Stream, BoundedRowsOverAUnixSocketComeOneByOne) {
  Result<std::string> dirs = QueryOne(TestConninfo(), "SHOW unix_socket_directories");
  ASSERT_TRUE(dirs.error.ok()) << dirs.error.message();
  Result<std::string> port = QueryOne(TestConninfo(), "SHOW port");
  ASSERT_TRUE(port.error.ok()) << port.error.message();
  const std::string dir = dirs.value.substr(0, dirs.value.find(','));
  if (dir.empty()) GTEST_SKIP() << "the test server has no Unix-domain socket";
  Pool pool("host=" + dir + " port=" + port.value + " user=postgres dbname=postgres");
  Runner runner;
  StreamOptions opts;
  opts.row_limit = 128;
  opts.byte_budget = 1000;
  opts.bounded_rows = true;
  Streamed s = testing::RunAt(runner.io(),
                              streamAll(pool, "SELECT g FROM generate_series(1, 5) g", opts));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(s.held, 1);
}

// Only the first result is read; a further statement is cancelled on the
// server instead of running to its end (its rows are thrown away as they
// come), and the connection is reused. (The server sends the first result
// only once its output buffer fills or the query ends, so the further
// statement here is one that sends much.)
TEST(Stream, FirstResultOnlyAndTheRestCancelled) {
  const std::string tag = "multi";
  Pool pool(tagged(tag));
  Runner runner;
  const auto start = std::chrono::steady_clock::now();
  Streamed s = testing::RunAt(
      runner.io(),
      streamAll(pool,
                "SELECT 1 AS a; SELECT repeat('x', 1000) FROM generate_series(1, 100000) a, "
                "generate_series(1, 1000) b; "
                "SELECT 3",
                {}));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, std::vector<std::string>{"1"});
  settle(pool);
  // Run to its end, the second statement sends 100 GB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(backendState(tag), "idle");
  EXPECT_EQ(pool.Stats().open, 1);  // reset and kept, not closed
}

// A cancel token fired while the query runs: the server's backend is idle
// within a second, the cursor fails with the cancellation text, and the
// connection is reset and reused.
TEST(Stream, CancelledWhileRunning) {
  const std::string tag = "cancel_run";
  Pool pool(tagged(tag));
  Runner runner;
  auto token = std::make_shared<CancelToken>();
  StreamOptions opts;
  opts.cancel = token;
  std::future<Streamed> f = startStream(runner.io(), pool, "SELECT pg_sleep(30)", opts);
  ASSERT_TRUE(waitFor([&] { return backendState(tag) == "active"; }));
  std::this_thread::sleep_for(milliseconds(500));
  token->Fire();
  const auto fired = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([&] { return backendState(tag) == "idle"; }, milliseconds(1000)));
  ASSERT_EQ(f.wait_until(fired + std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(f.get().error, std::string(kCancelledMessage));
  settle(pool);
  EXPECT_EQ(pool.Stats().open, 1);
  expectServes(runner, pool, "8");
}

// Waiters whose tokens fire leave the queue at once; the others keep their
// places.
TEST(Stream, CancelledWhileWaitingLeavesTheQueue) {
  Pool pool(TestConninfo());
  pool.SetMaxOpenConns(1);
  Runner runner;
  std::future<Streamed> busy = startStream(runner.io(), pool, "SELECT pg_sleep(0.5), 1");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1; }));
  std::vector<std::shared_ptr<CancelToken>> tokens;
  std::vector<std::future<Streamed>> waiting;
  for (int i = 0; i < 10; ++i) {
    tokens.push_back(std::make_shared<CancelToken>());
    StreamOptions opts;
    opts.cancel = tokens.back();
    waiting.push_back(startStream(runner.io(), pool, "SELECT 2", opts));
  }
  std::future<Streamed> real = startStream(runner.io(), pool, "SELECT 3");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 11; }));
  for (auto& t : tokens) t->Fire();
  EXPECT_EQ(pool.Stats().waiting, 1);
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(f.get().error, std::string(kCancelledMessage));
  }
  EXPECT_EQ(busy.get().error, "");
  Streamed s = real.get();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, std::vector<std::string>{"3"});
}

// A token that fired before the query reaches the pool never runs it.
TEST(Stream, TokenFiredBeforehand) {
  Pool pool(TestConninfo());
  Runner runner;
  auto token = std::make_shared<CancelToken>();
  token->Fire();
  StreamOptions opts;
  opts.cancel = token;
  Streamed s = testing::RunAt(runner.io(), streamAll(pool, "SELECT 1", opts));
  EXPECT_EQ(s.error, std::string(kCancelledMessage));
  EXPECT_TRUE(s.first.empty());
}

TEST(Stream, WaitObserverSeesEachAcquiredConnection) {
  Pool pool(TestConninfo());
  pool.SetMaxOpenConns(1);
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  pool.SetWaitObserver([&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
  });
  Runner runner;
  std::future<Streamed> first = startStream(runner.io(), pool, "SELECT pg_sleep(0.3)");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1; }));
  std::future<Streamed> second = startStream(runner.io(), pool, "SELECT 1");
  first.get();
  second.get();
  std::lock_guard lock(mu);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_LT(waits[0], std::chrono::milliseconds(100));
  EXPECT_GE(waits[1], std::chrono::milliseconds(150));
}

// The backend statements of the connections tagged `tag`, joined by ",".
std::string lastStatements(const std::string& tag) {
  return QueryOne(TestConninfo(), "SELECT coalesce(string_agg(query, ','), '') FROM "
                                  "pg_stat_activity WHERE application_name = '" +
                                      appName(tag) + "'")
      .value;
}

// Whether the backend's last message carried the session reset in front of
// its query (see Conn::CanCarryReset).
bool carriedReset(const std::string& statement) {
  return statement.starts_with("BEGIN;SET SESSION AUTHORIZATION DEFAULT;RESET ALL;");
}

// Whether the backend's last message is `query` with the reset carried in
// front (the server shows at most the first 1023 bytes of a message).
bool carriedIn(const std::string& last, const std::string& query) {
  const std::string_view end = "DISCARD SEQUENCES;";
  const size_t at = last.find(end);
  if (!carriedReset(last) || at == std::string::npos) return false;
  const std::string_view shown = std::string_view(last).substr(at + end.size());
  return shown == query || (last.size() >= 1023 && std::string_view(query).starts_with(shown));
}

// As startStream, for a whole-result query (Pool::Query).
std::future<Streamed> startQuery(asio::io_context& io, Pool& pool, std::string sql,
                                 std::vector<std::string> params = {}) {
  auto done = std::make_shared<std::promise<Streamed>>();
  std::future<Streamed> f = done->get_future();
  asio::co_spawn(io, pool.Query(std::move(sql), std::move(params)),
                 [done](std::exception_ptr e, Result<Rows> r) {
    if (e) {
      done->set_exception(e);
      return;
    }
    Streamed s;
    s.error = r.error.message();
    for (int i = 0; i < r.value.RowCount(); ++i) s.first.emplace_back(r.value.Text(i, 0));
    done->set_value(std::move(s));
  });
  return f;
}

// Streams `first` on a pool of one connection (idle now, its connections
// tagged `tag`) and, while its rows are still unread, queues `then`: when
// `first` ends, the connection goes straight to `then`, whose message (as
// the server shows it) carries the session reset in front of its text.
// With `carried` false, the session that `first` left must not be handed on
// (the server ended it meanwhile): `then` runs on a new connection. With
// `whole`, `then` is a whole-result query (Pool::Query), whose message
// leaves only when its own thread runs, so the server is not looked at.
// Gives what `then` gave.
Streamed handedOver(Pool& pool, const std::string& tag, const std::string& first,
                    const std::string& then, bool carried = true, bool whole = false,
                    StreamOptions then_opts = {}) {
  asio::io_context io_first;
  asio::io_context io_then;
  std::future<Streamed> f1 = startStream(io_first, pool, first);
  // The stream's first handler takes the idle connection and sends the
  // query; the rows are read only when io_first runs again (a whole poll
  // could read them already when the server is quick).
  EXPECT_TRUE(waitFor([&] {
    io_first.poll_one();
    return pool.Stats().idle == 0;
  }));
  std::future<Streamed> f2 = whole ? startQuery(io_then, pool, then, then_opts.params)
                                   : startStream(io_then, pool, then, then_opts);
  EXPECT_TRUE(waitFor([&] {
    io_then.poll();
    return pool.Stats().waiting == 1;
  }));
  // The rows wait unread for a moment, as they do on a busy thread; the
  // session sits idle on the server meanwhile.
  std::this_thread::sleep_for(milliseconds(20));
  io_first.restart();
  io_first.run();
  EXPECT_EQ(f1.get().error, "");
  if (carried && !whole) {
    // A bound query carries the reset as statements of their own in front
    // of it (see boundCarried): the server shows the query alone.
    const bool bound = !then_opts.params.empty();
    EXPECT_TRUE(waitFor([&] {
      const std::string last = lastStatements(tag);
      // (The server shows at most the first 1023 bytes of a statement.)
      return bound ? last == then || (last.size() >= 1023 && then.starts_with(last))
                   : carriedIn(last, then);
    })) << lastStatements(tag);
  }
  io_then.restart();
  io_then.run();
  EXPECT_TRUE(isReady(f2));
  return f2.get();
}

// The session a query leaves behind never reaches the next query: each
// hostile statement runs on a pool of one connection, then a probe reads the
// settings, which must be what a fresh session shows. The probe runs once
// after the connection went back to the pool (reset on its own) and once
// queued while the hostile statement runs (the reset carried in front of
// the probe). The connection string's own options stay.
TEST(Stream, SessionIsResetBetweenQueries) {
  const std::string conninfo = tagged("session") +
                               " options='-c statement_timeout=4321 -c extra_float_digits=2'";
  const std::string probe =
      "SELECT current_setting('DateStyle') || '|' || current_setting('TimeZone') || '|' || "
      "current_setting('search_path') || '|' || current_setting('statement_timeout') || '|' || "
      "current_setting('extra_float_digits') || '|' || current_setting('client_encoding') || '|' "
      "|| (SELECT count(*) FROM pg_prepared_statements) || '|' || "
      "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()) "
      "|| '|' || (SELECT count(*) FROM pg_listening_channels()) || '|' || "
      "(to_regclass('pg_temp.vm_scratch') IS NULL) || '|' || current_user || '|' || "
      "current_setting('client_min_messages') || '|' || current_setting('transaction_read_only') "
      "|| '|' || current_setting('transaction_isolation') || '|' || "
      "(SELECT count(*) FROM pg_cursors) || '|' || current_setting('application_name') || '|' || "
      "current_setting('backslash_quote') || '|' || "
      // How the probe's own text is read: its encoding and its backslashes.
      "'Jos\xc3\xa9' || '|' || length('Jos\xc3\xa9') || '|' || length('a\\nb')";
  Pool pool(conninfo);
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, probe, {}));
  ASSERT_EQ(fresh.error, "");
  ASSERT_EQ(fresh.first.size(), 1u);
  EXPECT_TRUE(fresh.first[0].find("|4321ms|2|") != std::string::npos) << fresh.first[0];
  EXPECT_TRUE(fresh.first[0].ends_with("|Jos\xc3\xa9|4|4")) << fresh.first[0];
  settle(pool);
  // The same probe with a bound parameter, whose carried reset is the
  // shorter form of the extended protocol.
  const std::string bound_probe = probe + " || '|' || $1::text";
  StreamOptions bound_opts;
  bound_opts.params = {"bound"};
  Streamed fresh_bound = testing::RunAt(runner.io(), streamAll(pool, bound_probe, bound_opts));
  ASSERT_EQ(fresh_bound.error, "");
  // (Its own portal, unlike a simple query's, is among pg_cursors.)
  ASSERT_EQ(fresh_bound.first.size(), 1u);
  EXPECT_TRUE(fresh_bound.first[0].ends_with("|Jos\xc3\xa9|4|4|bound")) << fresh_bound.first[0];
  settle(pool);
  struct Hostile {
    const char* sql;
    // The probe, queued meanwhile, carries the reset; else the connection
    // is reset on its own before the probe gets it (or, when the server
    // ended the session, the probe gets a new one).
    bool carried = true;
  };
  const Hostile hostile[] = {
      {"SELECT set_config('DateStyle', 'SQL, DMY', false)"},
      {"SET TimeZone TO 'Asia/Kathmandu'"},
      {"SET search_path TO pg_catalog"},
      {"SET statement_timeout TO 1"},
      {"SET extra_float_digits TO -10"},
      // The server converts and parses a whole message before it runs any
      // of it: a reset carried in front would come too late for these two.
      {"SET client_encoding TO 'LATIN1'", false},
      {"SET standard_conforming_strings TO off", false},
      {"SELECT set_config('client_encoding', 'WIN1252', false)", false},
      // Changes how an escape string's \' is read, which this probe's text
      // does not hold (see BackslashQuoteOfAReportDoesNotChangeHowTheNextIsRead).
      {"SET backslash_quote TO off"},
      {"PREPARE vm_p AS SELECT 1"},
      {"SELECT pg_advisory_lock(77123)"},
      {"LISTEN vm_channel"},
      {"CREATE TEMP TABLE vm_scratch (x int)"},
      {"SELECT 1; SET TimeZone TO 'America/St_Johns'; SELECT 2"},
      {"SET ROLE pg_monitor"},
      {"SET client_min_messages TO error"},
      // Transaction defaults: the probe's own transaction must not start
      // with them.
      {"SET default_transaction_read_only TO on"},
      {"SET default_transaction_isolation TO 'serializable'"},
      {"DECLARE vm_cursor CURSOR WITH HOLD FOR SELECT 1"},
      {"SET application_name TO 'someone else'"},
      // The server ends the session a millisecond after the statement, before
      // a message could carry the reset: the probe gets a new connection.
      {"SET idle_session_timeout TO 1", false},
  };
  for (const auto& [sql, carries] : hostile) {
    SCOPED_TRACE(sql);
    Streamed h = testing::RunAt(runner.io(), streamAll(pool, sql, {}));
    EXPECT_EQ(h.error, "");
    settle(pool);
    Streamed after = testing::RunAt(runner.io(), streamAll(pool, probe, {}));
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.first, fresh.first);
    EXPECT_EQ(after.time_zone, fresh.time_zone);
    settle(pool);

    Streamed carried = handedOver(pool, "session", sql, probe, carries);
    EXPECT_EQ(carried.error, "");
    EXPECT_EQ(carried.first, fresh.first);
    EXPECT_EQ(carried.time_zone, fresh.time_zone);
    settle(pool);

    Streamed bound = handedOver(pool, "session", sql, bound_probe, carries, false, bound_opts);
    EXPECT_EQ(bound.error, "");
    EXPECT_EQ(bound.first, fresh_bound.first);
    EXPECT_EQ(bound.time_zone, fresh.time_zone);
    settle(pool);
  }
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// backslash_quote decides whether an escape string's \' is taken or
// refused, the server reads a message's literals before it runs any of it
// (so a reset carried in front would come too late), and the server does
// not report the setting. A report whose text holds \' gets a reset of
// its own first, and reads as in a fresh session: taken by default,
// refused with a client-only encoding (SJIS). The connection goes on
// carrying the reset in front of texts the setting cannot change.
TEST(Stream, BackslashQuoteOfAReportDoesNotChangeHowTheNextIsRead) {
  const struct {
    const char* name;
    const char* options;
    const char* hostile;
    std::vector<std::string> rows;
    std::string error;
  } cases[] = {
      {"off after the default", "", "SET backslash_quote TO off", {"it's"}, ""},
      {"on under SJIS", " client_encoding=SJIS", "SET backslash_quote TO on", {},
       "ERROR:  unsafe use of \\' in a string literal"},
  };
  const std::string probe = "SELECT E'it\\'s'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(tagged("bsquote") + c.options);
    pool.SetMaxOpenConns(1);
    pool.SetMaxIdleConns(1);
    Runner runner;
    Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, probe, {}));
    EXPECT_EQ(fresh.first, c.rows);
    EXPECT_EQ(fresh.error, c.error);
    settle(pool);
    Streamed after = handedOver(pool, "bsquote", c.hostile, probe, /*carried=*/false);
    EXPECT_EQ(after.first, c.rows);
    EXPECT_EQ(after.error, c.error);
    settle(pool);
    Streamed next = handedOver(pool, "bsquote", c.hostile, "SELECT 1");
    EXPECT_EQ(next.first, std::vector<std::string>{"1"});
    settle(pool);
    EXPECT_EQ(pool.Stats().peak_open, 1);
  }
}

// A query handed a connection whose reset it carries fails before anything
// of its message runs (a syntax error of its own text): its error is its
// own, and the connection is reset on its own before it is used again.
TEST(Stream, CarriedResetThatDidNotRunIsRedone) {
  Pool pool(tagged("redone"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, "SHOW TimeZone", {}));
  ASSERT_EQ(fresh.error, "");
  settle(pool);
  Streamed failed = handedOver(pool, "redone", "SET TimeZone TO 'Asia/Kathmandu'", "SELEC 1");
  EXPECT_EQ(failed.error, "ERROR:  syntax error at or near \"SELEC\"");
  settle(pool);
  EXPECT_EQ(lastStatements("redone"), "DISCARD ALL");
  Streamed after = testing::RunAt(runner.io(), streamAll(pool, "SHOW TimeZone", {}));
  EXPECT_EQ(after.first, fresh.first);
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// A bounded query handed a used connection carries its reset in front and
// still comes whole: the reset's results are passed over, and the rows
// show the session as opened.
TEST(Stream, BoundedRowsCarryTheReset) {
  const std::string tag = "bounded_carry";
  Pool pool(tagged(tag));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  const std::string probe =
      "SELECT current_setting('TimeZone') || '|' || current_setting('search_path') "
      "FROM generate_series(1, 3)";
  StreamOptions opts;
  opts.row_limit = 128;
  opts.byte_budget = 1000;
  opts.bounded_rows = true;
  Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, probe, opts));
  ASSERT_EQ(fresh.error, "");
  ASSERT_EQ(fresh.first.size(), 3u);
  settle(pool);
  Streamed carried = handedOver(pool, tag,
                                "SELECT set_config('TimeZone', 'Asia/Kathmandu', false), "
                                "set_config('search_path', 'pg_catalog', false)",
                                probe, /*carried=*/true, /*whole=*/false, opts);
  EXPECT_EQ(carried.error, "");
  EXPECT_EQ(carried.first, fresh.first);
  EXPECT_EQ(carried.held, 3);
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// A statement of the reset carried in front of a query can fail (under a
// statement_timeout of a millisecond that the report before set, when the
// server stalls): the query then never started, so it runs once more after
// a DISCARD ALL, and shows its own rows, not the trouble of the report
// before it. Here the reset's advisory-lock statement fails every time: in
// a database of its own, the test's role may not run that function
// (DISCARD ALL needs no such right).
TEST(Stream, QueryWhoseCarriedResetFailedRunsAgain) {
  const NoAdvisoryUnlockDb db("vmstream_noadv_");
  ASSERT_EQ(db.error, "");
  const std::string& name = db.name;
  const std::string& in_db = db.conninfo;
  for (const char* mode : {"Stream", "Query", "Stream with parameters"}) {
    SCOPED_TRACE(mode);
    const bool whole = std::string_view(mode) == "Query";
    const bool bound = std::string_view(mode) == "Stream with parameters";
    const std::string tag = std::string("noadv_") + (whole ? "query" : bound ? "bound" : "stream");
    Pool pool(in_db + " user=" + name + " application_name=" + appName(tag));
    pool.SetMaxOpenConns(1);
    pool.SetMaxIdleConns(1);
    {
      Runner runner;  // the pool's one connection, idle
      ASSERT_EQ(testing::RunAt(runner.io(), streamAll(pool, "SELECT 1", {})).error, "");
      settle(pool);
    }
    StreamOptions opts;
    if (bound) opts.params = {"42"};
    // (The server shows a pipeline's last statement only: no carried check.)
    Streamed s = handedOver(pool, tag, "SELECT 1", bound ? "SELECT $1::int" : "SELECT 42",
                            /*carried=*/!bound, whole, opts);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.first, std::vector<std::string>{"42"});
    settle(pool);
    // The connection resets on its own from then on: the next hand-over
    // carries nothing, and the query runs once.
    asio::io_context io_first, io_then;
    std::future<Streamed> f1 = startStream(io_first, pool, "SELECT 1");
    ASSERT_TRUE(waitFor([&] {
      io_first.poll_one();
      return pool.Stats().idle == 0;
    }));
    std::future<Streamed> f2 = startStream(io_then, pool, "SELECT 43");
    ASSERT_TRUE(waitFor([&] {
      io_then.poll();
      return pool.Stats().waiting == 1;
    }));
    io_first.restart();
    io_first.run();
    EXPECT_EQ(f1.get().error, "");
    io_then.restart();
    io_then.run();
    ASSERT_TRUE(isReady(f2));
    EXPECT_EQ(f2.get().first, std::vector<std::string>{"43"});
    settle(pool);
    EXPECT_EQ(lastStatements(tag), "DISCARD ALL");
    EXPECT_EQ(pool.Stats().peak_open, 1);  // reset and used again, not replaced
  }
}

// Stops a server process until destroyed (then lets it go on).
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~Stopped() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok() const { return stopped_; }

 private:
  int pid_;
  bool stopped_;
};

// A report set idle_session_timeout, and it runs out just as the next
// report's message, with the reset carried in front, reaches the server:
// the server ends the session before the reset is through, so that query
// never started, and it runs once more on a new connection (streamed, or
// as a whole-result query). The server process is stopped while its
// timeout runs out, so the pool's look at the socket before the hand-over
// sees nothing yet.
TEST(Stream, QueryOfASessionEndedUnderItsCarriedResetRunsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "stops a server process: needs root";
  // A bound query (the third run) carries its reset in a pipeline: the
  // same holds for it.
  for (const int run : {0, 1, 2}) {
    const bool whole = run == 1;
    const bool bound = run == 2;
    SCOPED_TRACE(whole ? "Query" : bound ? "bound Stream" : "Stream");
    const std::string tag = whole ? "rerun_query" : bound ? "rerun_bound" : "rerun_stream";
    Pool pool(tagged(tag));
    pool.SetMaxOpenConns(1);
    pool.SetMaxIdleConns(1);
    {
      Runner runner;  // the pool's one connection, idle
      ASSERT_EQ(testing::RunAt(runner.io(), streamAll(pool, "SELECT 1", {})).error, "");
      settle(pool);
    }
    asio::io_context io_first;
    asio::io_context io_then;
    std::future<Streamed> f1 = startStream(io_first, pool, "SET idle_session_timeout TO 1500");
    ASSERT_TRUE(waitFor([&] {
      io_first.poll_one();
      return pool.Stats().idle == 0;
    }));
    const std::string probe =
        bound ? "SELECT pg_backend_pid()::text || $1" : "SELECT pg_backend_pid()::text";
    StreamOptions probe_opts;
    if (bound) probe_opts.params = {""};
    std::future<Streamed> f2 = whole ? startQuery(io_then, pool, probe)
                                     : startStream(io_then, pool, probe, probe_opts);
    ASSERT_TRUE(waitFor([&] {
      io_then.poll();
      return pool.Stats().waiting == 1;
    }));
    std::string pid;
    ASSERT_TRUE(waitFor([&] {
      pid = QueryOne(TestConninfo(), "SELECT coalesce(string_agg(pid::text, ','), '') FROM "
                                     "pg_stat_activity WHERE state = 'idle' AND "
                                     "application_name = '" + appName(tag) + "'")
                .value;
      return !pid.empty();
    }));
    // The process reports itself idle just before it sends its last answer.
    std::this_thread::sleep_for(milliseconds(100));
    {
      Stopped stopped(std::stoi(pid));
      ASSERT_TRUE(stopped.ok());
      std::this_thread::sleep_for(milliseconds(2000));  // the timeout runs out meanwhile
      io_first.restart();
      io_first.run();
      EXPECT_EQ(f1.get().error, "");
    }
    io_then.restart();
    io_then.run();
    ASSERT_TRUE(isReady(f2));
    Streamed s = f2.get();
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.first.size(), 1u);
    EXPECT_NE(s.first[0], pid);  // it ran on a new connection
    EXPECT_EQ(pool.Stats().peak_open, 1);
  }
}

// The client's leg of a connection is cut while a report runs with the
// reset carried in front (a relay cuts only the client side, as a NAT reset
// or a failed keepalive does): the server holds the reset's replies while
// the report already runs, so the lost connection tells nothing of what ran.
// The report fails, and it never runs a second time on another connection.
TEST(Stream, ReportWhoseConnectionIsCutRunsOnce) {
  const std::string tag = "cut";
  const std::string table = "vmstream_bumps_" + std::to_string(::getpid());
  const std::string fn = "vmstream_bump_" + std::to_string(::getpid());
  ASSERT_EQ(QueryOne(TestConninfo(), "CREATE TABLE " + table + " (x int)").error.message(), "");
  ASSERT_EQ(QueryOne(TestConninfo(), "CREATE FUNCTION " + fn + "() RETURNS int LANGUAGE sql AS "
                                     "$$INSERT INTO " + table + " VALUES (1) RETURNING 1$$")
                .error.message(),
            "");
  struct Cleanup {
    std::string table, fn;
    ~Cleanup() {
      (void)QueryOne(TestConninfo(), "DROP FUNCTION IF EXISTS " + fn + "()");
      (void)QueryOne(TestConninfo(), "DROP TABLE IF EXISTS " + table);
    }
  } cleanup{table, fn};
  testing::Relay relay(testing::PortOf(TestConninfo()));
  ASSERT_NE(relay.port(), 0);
  Pool pool(tagged(tag) + " port=" + std::to_string(relay.port()));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  asio::io_context io_first, io_then;
  std::future<Streamed> f1 = startStream(io_first, pool, "SELECT 1");
  ASSERT_TRUE(waitFor([&] {
    io_first.poll_one();
    return pool.Stats().open == 1 && pool.Stats().idle == 0;
  }));
  const std::string report = "SELECT " + fn + "()::text, pg_sleep(1)";
  std::future<Streamed> f2 = startStream(io_then, pool, report);
  ASSERT_TRUE(waitFor([&] {
    io_then.poll();
    return pool.Stats().waiting == 1;
  }));
  io_first.restart();
  io_first.run();
  ASSERT_EQ(f1.get().error, "");
  // The report runs (its reset carried in front): cut the client's leg.
  ASSERT_TRUE(waitFor([&] {
    return QueryOne(TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE "
                                    "wait_event = 'PgSleep' AND application_name = '" +
                                        appName(tag) + "'")
               .value == "1";
  }));
  EXPECT_TRUE(carriedReset(lastStatements(tag))) << lastStatements(tag);
  relay.CutClients();
  io_then.restart();
  io_then.run();
  ASSERT_TRUE(isReady(f2));
  const Streamed got = f2.get();
  EXPECT_NE(got.error, "");
  EXPECT_TRUE(got.first.empty());
  // The server finished the one run it was given.
  ASSERT_TRUE(waitFor([&] {
    return QueryOne(TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE state = "
                                    "'active' AND application_name = '" + appName(tag) + "'")
               .value == "0";
  }));
  EXPECT_EQ(QueryOne(TestConninfo(), "SELECT count(*) FROM " + table).value, "1");
}

// A connection handed to a waiter whose execution context is destroyed
// before the hand-over runs goes back to the pool: with a pool of one, the
// next query still gets it.
TEST(Stream, HandOverToADestroyedContextGivesTheConnectionBack) {
  Pool pool(tagged("gone"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  for (const bool reset_first : {false, true}) {
    SCOPED_TRACE(reset_first ? "reset in a message of its own" : "reset carried");
    std::future<Streamed> holder = startStream(runner.io(), pool, "SELECT pg_sleep(0.1)");
    ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1 && pool.Stats().idle == 0; }));
    {
      asio::io_context gone;
      StreamOptions opts;
      // A query with parameters gets a reset of its own before it is sent.
      if (reset_first) opts.params = {"x"};
      std::future<Streamed> lost = startStream(gone, pool, reset_first ? "SELECT $1" : "SELECT 2",
                                               std::move(opts));
      ASSERT_TRUE(waitFor([&] {
        gone.poll();
        return pool.Stats().waiting == 1;
      }));
      EXPECT_EQ(holder.get().error, "");
      // The hand-over is posted to `gone`, which never runs it.
      ASSERT_TRUE(waitFor([&] { return pool.Stats().waiting == 0; }));
    }
    settle(pool);
    expectServes(runner, pool, "3");
    settle(pool);
  }
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// The pool is destroyed right after its last query, while that
// connection's reset is still to run on the query's thread: the reset
// finishes on its own and the connection is closed (a reset that reached
// the freed pool would be a use after free, which AddressSanitizer
// reports).
TEST(Stream, PoolDestroyedWhileItsLastResetRuns) {
  const std::string tag = "destroyed";
  Runner runner;
  for (int i = 0; i < 3; ++i) {
    auto pool = std::make_unique<Pool>(tagged(tag));
    asio::io_context io;
    std::future<Streamed> f = startStream(io, *pool, "SELECT set_config('TimeZone', 'UTC', false)");
    // Runs until the query's end; its reset is posted to run next.
    while (!isReady(f)) io.run_one();
    EXPECT_EQ(f.get().error, "");
    pool.reset();
    io.restart();
    io.run();
  }
  EXPECT_TRUE(waitFor([&] { return backendState(tag).empty(); })) << backendState(tag);
}

// Bound parameters travel as text of unspecified type, never as part of the
// text; a statement with them handed a used session carries its reset too
// (in a pipeline), and the session it runs in is as opened, also when the
// previous report changed how text is read.
TEST(Stream, ParametersAreBoundAndTheirSessionIsReset) {
  Pool pool(tagged("params"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  StreamOptions opts;
  opts.params = {"'; DROP TABLE x; --", "2015-08-08"};
  Streamed s = testing::RunAt(
      runner.io(), streamAll(pool, "SELECT $1::text || '|' || ($2::date + 1)::text", opts));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, std::vector<std::string>{"'; DROP TABLE x; --|2015-08-09"});
  settle(pool);
  const std::string probe =
      "SELECT current_setting($1) || '|' || length('Jos\xc3\xa9') || '|' || length('a\\nb') "
      "|| '|' || $2 FROM generate_series(1, 3)";
  StreamOptions tz;
  tz.params = {"TimeZone", "Jos\xc3\xa9"};
  Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, probe, tz));
  ASSERT_EQ(fresh.error, "");
  ASSERT_EQ(fresh.first.size(), 3u);
  EXPECT_TRUE(fresh.first[0].ends_with("|4|4|Jos\xc3\xa9")) << fresh.first[0];
  settle(pool);
  for (const char* hostile : {"SET TimeZone TO 'Asia/Kathmandu'", "SET client_encoding TO 'LATIN1'",
                              "SET standard_conforming_strings TO off"}) {
    SCOPED_TRACE(hostile);
    for (const bool bounded : {false, true}) {
      StreamOptions o = tz;
      o.row_limit = 128;
      o.byte_budget = bounded ? 1000 : 0;
      o.bounded_rows = bounded;
      Streamed carried = handedOver(pool, "params", hostile, probe, /*carried=*/false,
                                    /*whole=*/false, o);
      EXPECT_EQ(carried.error, "");
      EXPECT_EQ(carried.first, fresh.first);
      settle(pool);
    }
  }
  // Two statements do not go with parameters; a zero byte is refused.
  StreamOptions one;
  one.params = {"1"};
  EXPECT_NE(testing::RunAt(runner.io(), streamAll(pool, "SELECT $1; SELECT 2", one)).error, "");
  one.params = {std::string("a\0b", 3)};
  EXPECT_EQ(testing::RunAt(runner.io(), streamAll(pool, "SELECT $1", one)).error,
            "query parameter contains a zero byte");
  Result<Rows> q = testing::RunAt(runner.io(), pool.Query("SELECT $1::int + 1", {"41"}));
  ASSERT_EQ(q.error.message(), "");
  EXPECT_EQ(q.value.Text(0, 0), "42");
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// What the backend runs or ran last, seen twice after a stream ends: while
// the stream's coroutine still holds its thread, and once it gave the
// thread up for one turn.
struct Looks {
  std::string holding;
  std::string yielded;
};

// Streams `sql` to its end and then looks at the backend (see Looks).
asio::awaitable<Looks> streamThenLook(Pool& pool, std::string sql, std::string tag) {
  Looks looks;
  {
    Result<RowCursor> c = co_await pool.Stream(std::move(sql), {});
    if (c.error) {
      looks.holding = "stream failed: " + c.error.message();
      co_return looks;
    }
    while (co_await c.value.Next()) {
    }
  }
  looks.holding = lastStatements(tag);
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  looks.yielded = lastStatements(tag);
  co_return looks;
}

// With no query waiting, the reset waits until the cursor's caller gives up
// its thread (the page of the query goes out first, without paying for
// the reset's message), and then goes out at once when the query is over
// by then (an ordinary query, or one that failed): DISCARD ALL runs on the
// server while the caller's client reads the page. A query whose further
// statements sent results gets them cancelled and discarded first, so its
// reset comes later. Either way the session ends reset.
TEST(Stream, ResetGoesOutAsTheQueryEnds) {
  const std::string fn = "vmstream_temps_" + std::to_string(::getpid());
  ASSERT_EQ(QueryOne(TestConninfo(), "CREATE FUNCTION " + fn +
                                         "(n int) RETURNS int LANGUAGE plpgsql AS $$BEGIN "
                                         "FOR i IN 1..n LOOP EXECUTE format('CREATE TEMP TABLE "
                                         "vm_t%s (a int)', i); END LOOP; RETURN n; END$$")
                .error.message(),
            "");
  Pool pool(tagged("reset"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  auto isReset = [](const std::string& s) {
    return s == "DISCARD ALL" || s == "SET DateStyle TO ISO";
  };
  enum When { kAtOnce, kLater, kEither };  // the reset left at the caller's first turn, or not
  struct Case {
    std::string sql;
    When when;
  } cases[] = {
      {"SELECT 42", kAtOnce},
      {"SELECT set_config('TimeZone', 'Asia/Kathmandu', false)", kAtOnce},
      {"SELECT 7 -- a trailing comment", kAtOnce},
      {"SELECT " + fn + "(400)", kAtOnce},  // dropping its tables keeps the reset busy
      // The server sends an error at once and the query's end after it.
      {"SELECT 1/0", kEither},
      {"SELECT 1; SET TimeZone TO 'America/St_Johns'; SELECT 2", kLater},
      {"SELECT 1; SELECT 2", kLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Looks seen = testing::RunAt(runner.io(), streamThenLook(pool, c.sql, "reset"));
    EXPECT_FALSE(isReset(seen.holding)) << seen.holding;
    if (c.when == kAtOnce) {
      EXPECT_EQ(seen.yielded, "DISCARD ALL");
    } else if (c.when == kLater) {
      EXPECT_FALSE(isReset(seen.yielded)) << seen.yielded;
    }
    settle(pool);
    EXPECT_TRUE(isReset(lastStatements("reset"))) << lastStatements("reset");
  }
  Streamed left = testing::RunAt(
      runner.io(), streamAll(pool, "SELECT count(*) FROM pg_class WHERE relnamespace = "
                                   "pg_my_temp_schema()", {}));
  EXPECT_EQ(left.first, std::vector<std::string>{"0"});
  EXPECT_EQ(pool.Stats().peak_open, 1);
  QueryOne(TestConninfo(), "DROP FUNCTION " + fn + "(int)");
}

// A connection given back after a streamed query, whose session the server
// then ends: the next query finds out before it is sent, and runs on a new
// connection instead.
TEST(Stream, SessionEndedAfterAStreamedQueryIsReplaced) {
  Pool pool(tagged("ended"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  Streamed first = testing::RunAt(runner.io(), streamAll(pool, "SELECT pg_backend_pid()", {}));
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.first.size(), 1u);
  const std::string pid = first.first[0];
  ASSERT_TRUE(QueryOne(TestConninfo(), "SELECT pg_terminate_backend(" + pid + ")").error.ok());
  ASSERT_TRUE(velmoria::testing::WaitFor(
      [&] {
        return QueryOne(TestConninfo(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)
                   .value == "0";
      },
      std::chrono::seconds(10)));
  Streamed second = testing::RunAt(runner.io(), streamAll(pool, "SELECT pg_backend_pid()", {}));
  EXPECT_EQ(second.error, "");
  ASSERT_EQ(second.first.size(), 1u);
  EXPECT_NE(second.first[0], pid);
  EXPECT_EQ(pool.Stats().open, 1);
}

// A connection string whose options set another DateStyle: the
// connection's own start-up option comes after them and sets ISO (keeping
// the string's field order), which is the session's default that every
// reset brings back, so every query reads dates in the ISO form.
TEST(Stream, IsoDateStyleOutlivesTheReset) {
  Pool pool(tagged("iso") + " options='-c DateStyle=SQL,DMY'");
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  for (int i = 0; i < 3; ++i) {
    Streamed s = testing::RunAt(
        runner.io(), streamAll(pool, "SELECT current_setting('DateStyle'), date '2015-08-08'", {}));
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.first, std::vector<std::string>{"ISO, DMY"});
    settle(pool);
  }
  // ISO is a start-up option of the session, so DISCARD ALL keeps it.
  EXPECT_EQ(lastStatements("iso"), "DISCARD ALL");
  Streamed carried = handedOver(pool, "iso", "SET DateStyle TO German",
                                "SELECT current_setting('DateStyle'), date '2015-08-08'");
  EXPECT_EQ(carried.error, "");
  EXPECT_EQ(carried.first, std::vector<std::string>{"ISO, DMY"});
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// A streamed query that waits for a connection is sent as the connection is
// handed over, not when its own thread gets round to resuming it: here its
// thread does not run at all until the server has run the query. A waiter
// whose token fires between the hand-over and its resumption gets the
// cancellation error, and its query is cancelled by the reset.
TEST(Stream, WaiterQueryLeavesAtHandOver) {
  Pool pool(tagged("handover"));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  // Queues a stream of `sql` on `io`, which no thread runs: polled until
  // the stream waits for the pool's only connection.
  auto queue = [&](asio::io_context& io, const std::string& sql, StreamOptions opts) {
    std::future<Streamed> f = startStream(io, pool, sql, std::move(opts));
    EXPECT_TRUE(waitFor([&] {
      io.poll();
      return pool.Stats().waiting == 1;
    }));
    return f;
  };

  std::future<Streamed> holder = startStream(runner.io(), pool, "SELECT pg_sleep(0.2), 1");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().open == 1; }));
  const std::string waiter_sql = "SELECT 'sent at hand-over'";
  asio::io_context io;
  std::future<Streamed> waited = queue(io, waiter_sql, {});
  EXPECT_EQ(holder.get().error, "");
  EXPECT_TRUE(waitFor([&] {
    const std::string last = lastStatements("handover");
    return carriedIn(last, waiter_sql);
  })) << lastStatements("handover");
  EXPECT_FALSE(isReady(waited));
  io.restart();
  io.run();
  ASSERT_TRUE(isReady(waited));
  Streamed got = waited.get();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.first, std::vector<std::string>{"sent at hand-over"});
  settle(pool);

  std::future<Streamed> holder2 = startStream(runner.io(), pool, "SELECT pg_sleep(0.2), 2");
  ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 0; }));
  auto token = std::make_shared<CancelToken>();
  StreamOptions opts;
  opts.cancel = token;
  asio::io_context io2;
  std::future<Streamed> abandoned = queue(io2, "SELECT pg_sleep(30), 'abandoned'", opts);
  EXPECT_EQ(holder2.get().error, "");
  ASSERT_TRUE(waitFor([&] { return backendState("handover") == "active"; }));
  token->Fire();
  io2.restart();
  io2.run();
  ASSERT_TRUE(isReady(abandoned));
  EXPECT_EQ(abandoned.get().error, std::string(kCancelledMessage));
  EXPECT_TRUE(waitFor([&] { return backendState("handover") == "idle"; }, milliseconds(1000)))
      << backendState("handover");
  expectServes(runner, pool, "3");
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// Bound parameters arrive as data, whatever they hold; the query's text
// is one statement; errors and limits come as for any query, and the
// connection is used again afterwards.
TEST(Stream, BoundParametersArriveAsData) {
  const std::string tag = "bound";
  Pool pool(tagged(tag));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  const std::string hostile = "'; DROP TABLE t; -- \\ \" $1 $$x$$ {{v}}";
  StreamOptions opts;
  opts.params = {hostile, "41"};
  Streamed s = testing::RunAt(
      runner.io(), streamAll(pool, "SELECT $1::text AS v UNION ALL SELECT ($2 + 1)::text", opts));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, (std::vector<std::string>{hostile, "42"}));
  EXPECT_EQ(s.columns, std::vector<std::string>{"v"});
  settle(pool);

  // A type the server infers from the context, and its own error for a
  // value that does not fit it.
  opts.params = {"x"};
  s = testing::RunAt(runner.io(), streamAll(pool, "SELECT 1 + $1", opts));
  EXPECT_EQ(s.error, "ERROR:  invalid input syntax for type integer: \"x\"");
  settle(pool);
  // Two statements do not go in one extended-protocol message.
  opts.params = {"1"};
  s = testing::RunAt(runner.io(), streamAll(pool, "SELECT $1; SELECT 2", opts));
  EXPECT_EQ(s.error, "ERROR:  cannot insert multiple commands into a prepared statement");
  settle(pool);
  // The row limit cancels the rest; a zero byte is refused before sending.
  opts.params = {"1000000"};
  opts.row_limit = 5;
  s = testing::RunAt(runner.io(),
                     streamAll(pool, "SELECT g FROM generate_series(1, $1::int) g", opts));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first.size(), 5u);
  settle(pool);
  opts.params = {std::string("a\0b", 3)};
  s = testing::RunAt(runner.io(), streamAll(pool, "SELECT $1", opts));
  EXPECT_EQ(s.error, "query parameter contains a zero byte");
  Result<Rows> q = testing::RunAt(runner.io(), pool.Query("SELECT $1::int * 2", {"21"}));
  EXPECT_EQ(q.error.message(), "");
  ASSERT_EQ(q.value.RowCount(), 1);
  EXPECT_EQ(q.value.Text(0, 0), "42");
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// What the test server logged since `from` bytes into its log ("" when the
// log cannot be read).
std::string serverLogFrom(size_t from) {
  Result<std::string> log = QueryOne(
      TestConninfo(),
      "SELECT substr(pg_read_file(current_setting('data_directory') || '/../server.log'), " +
          std::to_string(from + 1) + ")");
  return log.error ? "" : log.value;
}

// A bound query handed a used connection carries the reset: the reset's
// statements go in front of it in one pipeline (the server logs each of
// them as a statement of the extended protocol, runs them all, and runs no
// DISCARD ALL of its own), and the query sees the session as opened,
// whatever the report before it changed. A bound query that comes whole
// does too, and a failing one leaves the connection fit for the next.
TEST(Stream, BoundQueryCarriesTheReset) {
  const std::string tag = "bound_carry";
  Pool pool(tagged(tag) + " options='-c log_statement=all'");
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  Runner runner;
  const std::string probe =
      "SELECT current_setting('TimeZone') || '|' || current_setting('search_path') || '|' || "
      "current_user || '|' || (SELECT count(*) FROM pg_prepared_statements) || '|' || "
      "(to_regclass('pg_temp.vm_bound_scratch') IS NULL) || '|' || "
      "current_setting('transaction_isolation') || '|' || "
      "current_setting('transaction_read_only') || '|' || $1::text "
      "FROM generate_series(1, 2)";
  StreamOptions opts;
  opts.params = {"marker-" + appName(tag)};
  Streamed fresh = testing::RunAt(runner.io(), streamAll(pool, probe, opts));
  ASSERT_EQ(fresh.error, "");
  ASSERT_EQ(fresh.first.size(), 2u);
  settle(pool);
  const std::string log_before = serverLogFrom(0);
  const std::string hostile[] = {
      "SELECT set_config('TimeZone', 'Asia/Kathmandu', false), "
      "set_config('search_path', 'pg_catalog', false)",
      "PREPARE vm_bound_p AS SELECT 1",
      "CREATE TEMP TABLE vm_bound_scratch (x int)",
      "SET ROLE pg_monitor",
      // Transaction defaults: the query's transaction must not start with
      // them.
      "SET default_transaction_isolation TO 'serializable'",
      "SET default_transaction_read_only TO on",
      "SELECT set_config('default_transaction_deferrable', 'on', false), "
      "set_config('default_transaction_isolation', 'serializable', false), "
      "set_config('default_transaction_read_only', 'on', false)",
  };
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    Streamed carried = handedOver(pool, tag, h, probe, /*carried=*/true, /*whole=*/false, opts);
    EXPECT_EQ(carried.error, "");
    EXPECT_EQ(carried.first, fresh.first);
    settle(pool);
  }
  // Each hostile statement is followed by the pipeline's first statement,
  // with no DISCARD ALL between them (that one runs only once the probe is
  // over and nothing waits).
  auto expectCarriedAfter = [&](const std::vector<std::string>& statements) {
    if (log_before.empty()) return;  // the server's log cannot be read here
    const std::string log = serverLogFrom(log_before.size());
    for (const std::string& h : statements) {
      size_t at = log.find("statement: " + h);
      ASSERT_NE(at, std::string::npos) << log;
      // The server's log is shared with every other session (a checkpoint,
      // another test): look for the next line of the same backend, whose
      // lines carry its process id as "[pid] ".
      const size_t line_start = log.rfind('\n', at) + 1;  // npos + 1 is 0
      const size_t pid_open = log.find('[', line_start);
      ASSERT_LT(pid_open, at) << log.substr(line_start, at - line_start);
      const std::string backend =
          log.substr(pid_open, log.find(']', pid_open) - pid_open + 1) + " ";
      // The backend's next lines (a bound statement's parameters, logged
      // on a DETAIL line of their own, left out): the carried reset whole,
      // none of it refused (an error would show on a line of its own, and
      // a reset of its own as a simple-protocol statement), then the probe.
      std::vector<std::string> next;
      for (size_t pos = log.find(backend, log.find('\n', at));
           pos != std::string::npos && next.size() < 5; pos = log.find(backend, pos)) {
        const size_t end = log.find('\n', pos);
        std::string line = log.substr(pos + backend.size(), end - pos - backend.size());
        pos = end;
        if (!line.starts_with("DETAIL:")) next.push_back(std::move(line));
      }
      ASSERT_EQ(next.size(), 5u) << log.substr(at);
      EXPECT_EQ(std::vector<std::string>(next.begin(), next.begin() + 4),
                (std::vector<std::string>{
                    "LOG:  execute <unnamed>: BEGIN", "LOG:  execute <unnamed>: RESET ALL",
                    "LOG:  execute <unnamed>: COMMIT", "LOG:  execute <unnamed>: DISCARD ALL"}))
          << log.substr(at);
      EXPECT_TRUE(next[4].starts_with("LOG:  execute <unnamed>: " + probe.substr(0, 40)))
          << next[4];
    }
  };
  expectCarriedAfter(std::vector<std::string>(std::begin(hostile), std::end(hostile)));

  StreamOptions whole = opts;
  whole.row_limit = 128;
  whole.byte_budget = 1000;
  whole.bounded_rows = true;
  Streamed w = handedOver(pool, tag, "SET TimeZone TO 'America/St_Johns'", probe, true, false,
                          whole);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.first, fresh.first);
  EXPECT_EQ(w.held, 2);
  settle(pool);

  // A whole-result query (Pool::Query) with parameters carries the reset
  // as it runs.
  Streamed q = handedOver(pool, tag, "SET TimeZone TO 'Asia/Kathmandu'", probe, true,
                          /*whole=*/true, opts);
  EXPECT_EQ(q.error, "");
  EXPECT_EQ(q.first, fresh.first);
  settle(pool);
  expectCarriedAfter({"SET TimeZone TO 'Asia/Kathmandu'"});

  StreamOptions zero;
  zero.params = {"0"};
  Streamed failed =
      handedOver(pool, tag, "SET search_path TO pg_catalog", "SELECT 1 / $1::int", true, false,
                 zero);
  EXPECT_EQ(failed.error, "ERROR:  division by zero");
  settle(pool);
  Streamed after = testing::RunAt(runner.io(), streamAll(pool, probe, opts));
  EXPECT_EQ(after.first, fresh.first);
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

// A bound query on a connection of a role that may not run
// pg_advisory_unlock_all() (a plain query's carried reset fails there, and
// the query runs once more after a DISCARD ALL): handed a used connection,
// it shows its own rows, whether its carried reset went through (the bound
// form needs no right that a role may lack) or was redone on its own.
TEST(Stream, BoundQueryWhoseCarriedResetFailedRunsAgain) {
  const NoAdvisoryUnlockDb db("vmstream_bnoadv_");
  ASSERT_EQ(db.error, "");
  const std::string& name = db.name;
  const std::string& in_db = db.conninfo;
  const std::string tag = "bnoadv";
  Pool pool(in_db + " user=" + name + " application_name=" + appName(tag));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  {
    Runner runner;
    ASSERT_EQ(testing::RunAt(runner.io(), streamAll(pool, "SELECT 1", {})).error, "");
    settle(pool);
  }
  StreamOptions opts;
  opts.params = {"42"};
  asio::io_context io_first, io_then;
  std::future<Streamed> f1 = startStream(io_first, pool, "SELECT 1");
  ASSERT_TRUE(waitFor([&] {
    io_first.poll_one();
    return pool.Stats().idle == 0;
  }));
  std::future<Streamed> f2 = startStream(io_then, pool, "SELECT $1::int", opts);
  ASSERT_TRUE(waitFor([&] {
    io_then.poll();
    return pool.Stats().waiting == 1;
  }));
  io_first.restart();
  io_first.run();
  EXPECT_EQ(f1.get().error, "");
  io_then.restart();
  io_then.run();
  Streamed s = f2.get();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.first, std::vector<std::string>{"42"});
  settle(pool);
  EXPECT_EQ(pool.Stats().peak_open, 1);
}

}  // namespace
}  // namespace velmoria::pg
