// The pool's cost per query over a plain blocking libpq round trip: the
// same statement sent through Pool::Query on one io_context (as an I/O
// thread does) and through PQexec on a connection of its own, alternated
// within one loop so that a busy machine weighs on both alike. Counters give
// the mean wall time of each and their difference. The server is
// VELMORIA_TEST_PQ, or a private cluster started for the run.
//
//   build/src/pg/pg_pool_bench --benchmark_repetitions=5 --benchmark_min_time=2
//       --benchmark_report_aggregates_only=true
#include <libpq-fe.h>

#include <chrono>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pg/pool.h"
#include "pg/testing/test_server.h"

namespace velmoria::pg {
namespace {

namespace asio = boost::asio;

// Arg: rows of the result.
void BM_PoolOverPQexec(benchmark::State& state) {
  const std::string sql =
      "SELECT g, 'row ' || g FROM generate_series(1, " + std::to_string(state.range(0)) + ") g";
  Pool pool(testing::TestConninfo());
  asio::io_context io;
  PGconn* conn = PQconnectdb(testing::TestConninfo().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration pooled{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    PGresult* r = PQexec(conn, sql.c_str());
    bool raw_ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == state.range(0);
    PQclear(r);
    auto t1 = Clock::now();
    std::optional<Result<Rows>> out;
    asio::co_spawn(io, pool.Query(sql),
                   [&](std::exception_ptr, Result<Rows> res) { out.emplace(std::move(res)); });
    io.restart();
    io.run();
    auto t2 = Clock::now();
    if (!raw_ok || !out || out->error || out->value.RowCount() != state.range(0)) {
      state.SkipWithError("query failed");
      break;
    }
    raw += t1 - t0;
    pooled += t2 - t1;
  }
  PQfinish(conn);
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  const double pooled_us = std::chrono::duration<double, std::micro>(pooled).count() / n;
  const double raw_us = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["pool_us"] = pooled_us;
  state.counters["pqexec_us"] = raw_us;
  state.counters["extra_us"] = pooled_us - raw_us;
}
BENCHMARK(BM_PoolOverPQexec)->Arg(1)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace velmoria::pg

BENCHMARK_MAIN();
