// Listing the catalogue: GetAllReports (read, decode, lower-case and sort by
// name) over 1,000 and 10,000 stored reports.
#include <benchmark/benchmark.h>

#include <string>

#include "report/catalogue.h"
#include "store/filled_store.h"

namespace velmoria::report {
namespace {

// For n = 1000 or 10000, which share no factor with 7919, the values of i from 0 to n - 1 give n
// different numbers in scattered order: with n = 1000, i = 1 gives 919 and i = 2 gives 838.
// Sorting thus has real work, and odd i adds a non-ASCII letter to the key.
Report report(int i, int n) {
  Report r;
  r.Name = (i % 2 ? "Umsatz Région " : "sales by shop ") + std::to_string((i * 7919) % n);
  r.Type = "table";
  r.Query = "SELECT shop, sum(amount) FROM orders WHERE region = " + std::to_string(i) +
            " GROUP BY 1";
  return r;
}

void BM_GetAllReports(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Built before the timed loop, so filling is not measured.
  store::FilledStore f(n, [n](int i) { return report(i, n); });
  for (auto _ : state) {
    auto [reports, err] = GetAllReports();
    if (err || reports.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("GetAllReports failed");
      break;
    }
    benchmark::DoNotOptimize(reports.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetAllReports)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmoria::report

BENCHMARK_MAIN();
