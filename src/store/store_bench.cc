// GetAll over a store file holding 1,000 and 10,000 report-shaped records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "store/filled_store.h"
#include "store/store.h"

namespace velmoria::store {
namespace {

// Same stored shape as a report.
struct Report : ModelOf<Report> {
  std::string Id, Name, Type, Query;
  std::string_view Bucket() const override { return "reports"; }
  std::string Identifier() override { return Id; }
  Error Validate() const override { return {}; }
};
VELMORIA_RECORD(Report, (Id, Name, Type, Query))

std::string idOf(int i) {
  // At most 8 hex digits and the terminator are written, since unsigned has 32 bits here.
  char id[32];
  // The multiplier is odd, so distinct i give distinct ids modulo 2^32, and the ids do not rise
  // with i: 1 gives "9e3779b1", 2 gives "3c6ef362", which sorts before it.
  std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(i) * 2654435761u);
  return id;
}

Report record(int i) {
  Report r;
  r.Id = idOf(i);
  r.Name = "Report number " + std::to_string(i);
  r.Type = i % 3 == 0 ? "table" : i % 3 == 1 ? "progress" : "ratio";
  r.Query =
      "SELECT date_trunc('day', created_at) AS day, count(*) FROM orders "
      "WHERE shop_id = " + std::to_string(i) + " GROUP BY 1 ORDER BY 1";
  return r;
}

void BM_GetAll(benchmark::State& state) {
  FilledStore f(static_cast<int>(state.range(0)), record);
  for (auto _ : state) {
    GetAllResult r = GetAll(Report{});
    // A short list fails the run too, so a time is reported only for reads that returned the full
    // number of records. The loop must be left after SkipWithError.
    if (r.error || r.models.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("GetAll failed");
      break;
    }
    benchmark::DoNotOptimize(r.models.data());
  }
  // Records, not calls, are the items: 10 iterations over 1000 records count as 10000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  FilledStore f(1000, record);
  // Worked out before the loop so that formatting the id is not timed.
  const std::string id = idOf(500);
  for (auto _ : state) {
    Report r;
    GetResult g = Get(id, r);
    if (!g.found || g.error) {
      state.SkipWithError("Get failed");
      break;
    }
    benchmark::DoNotOptimize(r.Query.data());
  }
}
BENCHMARK(BM_Get);

}  // namespace
}  // namespace velmoria::store

BENCHMARK_MAIN();
