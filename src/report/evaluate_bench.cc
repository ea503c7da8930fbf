// Evaluation of a 4-column table report (1 and 128 rows) against the raw
// cost of the same wrapped statement sent with PQexec and every text value
// read, on the same server. The server is VELMORIA_TEST_PQ, or a private
// cluster started for the run. BM_SideBySide alternates the two in one loop
// and reports their mean wall times and ratio as counters:
//
//   build/src/report/report_evaluate_bench --benchmark_repetitions=5
//       --benchmark_min_time=2 --benchmark_report_aggregates_only=true
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pg/pool.h"
#include "pg/testing/test_server.h"
#include "report/evaluate.h"

namespace velmoria::report {
namespace {

namespace asio = boost::asio;

std::string query(int64_t rows) {
  return "SELECT g AS id, g * 1.5 AS amount, 'name ' || g AS name, "
         "date '2015-01-01' + g AS day FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

void BM_Evaluate(benchmark::State& state) {
  pg::Pool pool(pg::testing::TestConninfo());
  asio::io_context io;
  const std::string q = query(state.range(0));
  for (auto _ : state) {
    std::optional<Result<ReportResult>> out;
    asio::co_spawn(io, EvaluateQuery(pool, "table", q),
                   [&](std::exception_ptr, Result<ReportResult> r) { out.emplace(std::move(r)); });
    io.restart();
    io.run();
    if (!out || out->error || static_cast<int64_t>(out->value.Rows.size()) != state.range(0)) {
      state.SkipWithError("evaluation failed");
      break;
    }
    benchmark::DoNotOptimize(out->value.Rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawPQexec(benchmark::State& state) {
  PGconn* conn = PQconnectdb(pg::testing::TestConninfo().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  const std::string sql = limitResultRows(query(state.range(0)));
  for (auto _ : state) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != state.range(0)) {
      PQclear(r);
      state.SkipWithError("query failed");
      break;
    }
    size_t bytes = 0;
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) {
        benchmark::DoNotOptimize(PQgetvalue(r, i, c));
        bytes += PQgetlength(r, i, c);
      }
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  PQfinish(conn);
}

// Both in alternation within one loop, so that a busy machine weighs on
// each alike: counters give the mean wall time of each and their ratio.
void BM_SideBySide(benchmark::State& state) {
  pg::Pool pool(pg::testing::TestConninfo());
  asio::io_context io;
  PGconn* conn = PQconnectdb(pg::testing::TestConninfo().c_str());
  const std::string q = query(state.range(0));
  const std::string sql = limitResultRows(q);
  using Clock = std::chrono::steady_clock;
  Clock::duration eval{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    PGresult* r = PQexec(conn, sql.c_str());
    size_t bytes = 0;
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) {
        benchmark::DoNotOptimize(PQgetvalue(r, i, c));
        bytes += PQgetlength(r, i, c);
      }
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
    auto t1 = Clock::now();
    std::optional<Result<ReportResult>> out;
    asio::co_spawn(io, EvaluateQuery(pool, "table", q),
                   [&](std::exception_ptr, Result<ReportResult> res) { out.emplace(std::move(res)); });
    io.restart();
    io.run();
    auto t2 = Clock::now();
    if (!out || out->error || static_cast<int64_t>(out->value.Rows.size()) != state.range(0)) {
      state.SkipWithError("evaluation failed");
      break;
    }
    raw += t1 - t0;
    eval += t2 - t1;
  }
  PQfinish(conn);
  double n = static_cast<double>(state.iterations());
  double eval_us = std::chrono::duration<double, std::micro>(eval).count() / n;
  double raw_us = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["eval_us"] = eval_us;
  state.counters["raw_us"] = raw_us;
  state.counters["eval/raw"] = eval_us / raw_us;
}

BENCHMARK(BM_Evaluate)->Arg(1)->Arg(128)->UseRealTime();
BENCHMARK(BM_SideBySide)->Arg(1)->Arg(128)->UseRealTime();
BENCHMARK(BM_RawPQexec)->Arg(1)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace velmoria::report

BENCHMARK_MAIN();
