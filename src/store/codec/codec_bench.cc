// Encode and decode of a typical stored report.
#include <benchmark/benchmark.h>

#include <string>

#include "store/codec/codec.h"

namespace velmoria::codec {
namespace {

struct Report {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Query;
};
VELMORIA_RECORD(Report, (Id, Name, Type, Query))

Report typical() {
  Report r;
  r.Id = "a3f0c21b9d4e5f67";
  r.Name = "Monthly revenue by region";
  r.Type = "progress";
  r.Query =
      "SELECT date_trunc('month', o.created_at) AS month, r.name AS region,\n"
      "       sum(o.amount) AS revenue\n"
      "FROM orders o JOIN regions r ON r.id = o.region_id\n"
      "WHERE o.created_at > now() - interval '2 years'\n"
      "GROUP BY 1, 2 ORDER BY 1";
  return r;
}

void BM_EncodeReport(benchmark::State& state) {
  const Report r = typical();
  for (auto _ : state) {
    // A new string in every pass makes the timing include growing the output from empty.
    std::string out;
    Error e = Encode(r, &out);
    // These count as uses of the results, so the optimizer cannot treat them as dead.
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EncodeReport);

void BM_DecodeReport(benchmark::State& state) {
  std::string data;
  // The input is encoded once, ahead of the timed loop, so only decoding is measured. On failure
  // SkipWithError marks the run as failed and the return keeps the loop from starting.
  if (Error e = Encode(typical(), &data)) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  for (auto _ : state) {
    // A fresh record means no pass can reuse string storage left by the one before.
    Report r;
    Error e = Decode(data, &r);
    benchmark::DoNotOptimize(r.Query.data());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeReport);

}  // namespace
}  // namespace velmoria::codec

BENCHMARK_MAIN();
