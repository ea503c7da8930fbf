// What keeping versions costs an update: the same update of one of 1,000
// reports, on the disk, through the model store's plain update (no version
// kept) and through the catalogue's, which keeps the replaced report in the
// same write transaction. Every report already holds the full 50 versions,
// so each kept update also removes the oldest one. Run both in one go,
// interleaved:
//
//   build/src/history/history_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>

#include "history/keep.h"
#include "history/version.h"
#include "report/report.h"
#include "store/filled_store.h"

namespace velmoria::history {
namespace {

constexpr int kReports = 1000;

report::Report make(int i) {
  report::Report r;
  r.Name = "sales by shop " + std::to_string(i);
  r.Type = "table";
  r.Query = "SELECT shop, sum(amount) FROM orders WHERE region = " + std::to_string(i) +
            " GROUP BY 1";
  return r;
}

// The store of kReports reports, each with kKeptVersions versions (written
// in one transaction, as the history of 50 earlier updates).
class Fixture {
 public:
  Fixture() : store_(kReports, make) {
    Error err = store::Put(
        *std::make_unique<report::Report>(make(0)), [](store::Scope& scope, const store::Replaced&) {
          for (int i = 0; i < kReports; ++i) {
            report::Report r = make(i);
            r.Identifier();
            auto [bytes, err] = store::encodeModel(r);
            if (err) return err;
            for (size_t n = 0; n < kKeptVersions; ++n) {
              if (Error e = KeepVersion(scope, {kReportsBucket, r.Id, bytes, false}, "", 1)) {
                return e;
              }
            }
          }
          return Error();
        });
    if (err) std::abort();
  }

 private:
  store::FilledStore store_;
};

void run(benchmark::State& state, bool keep) {
  static Fixture fixture;
  int i = 0;
  for (auto _ : state) {
    report::Report r = make(i % kReports);
    r.Query += " -- " + std::to_string(i);
    ++i;
    Error err = keep ? r.Update() : store::Update(r);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}

void BM_UpdatePlain(benchmark::State& state) { run(state, false); }
void BM_UpdateKeepingVersion(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_UpdatePlain)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdateKeepingVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace velmoria::history

BENCHMARK_MAIN();
