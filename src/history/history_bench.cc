// What keeping versions costs an update: the same update of one of 1,000
// reports, on the disk, through the model store's plain update (no version
// kept) and through the catalogue's, which keeps the replaced report in the
// same write transaction. With every report at the full 50 versions each
// kept update also removes the oldest one; with 10 it only adds a key. Run
// the two updates of one store interleaved (a store is built anew whenever
// the run moves to the other one, so filter by store):
//
//   build/src/history/history_bench --benchmark_filter=/50 --benchmark_repetitions=8
//       --benchmark_enable_random_interleaving=true
//   (and the same with /10)
//
// On a loaded machine the disk's speed changes from one second to the
// next; BM_UpdateSideBySide makes both updates in one loop and gives their
// ratio as a counter:
//
//   taskset -c 2-5 build/src/history/history_bench --benchmark_filter=SideBySide
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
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

// The store of kReports reports, each with `kept` versions already (as the
// history of earlier updates), written a hundred reports per transaction.
class Fixture {
 public:
  explicit Fixture(size_t kept) : store_(kReports, make) {
    for (int first = 0; first < kReports; first += 100) {
      Error err = store::Put(*std::make_unique<report::Report>(make(first)),
                             [&](store::Scope& scope, const store::Replaced&) {
                               for (int i = first; i < first + 100; ++i) {
                                 report::Report r = make(i);
                                 r.Identifier();
                                 auto [bytes, err] = store::encodeModel(r);
                                 if (err) return err;
                                 for (size_t n = 0; n < kept; ++n) {
                                   if (Error e = KeepVersion(
                                           scope, {kReportsBucket, r.Id, bytes, false}, "", 1)) {
                                     return e;
                                   }
                                 }
                               }
                               return Error();
                             });
      if (err) std::abort();
    }
  }

 private:
  store::FilledStore store_;
};

// One store at a time is open (the model store is process-wide): the
// benchmarks of one kind of store share it.
void useFixture(benchmark::State& state);

void run(benchmark::State& state, bool keep) {
  useFixture(state);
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

// The same store, one fixture.
void useFixture(benchmark::State& state) {
  static std::unique_ptr<Fixture> fixture;
  static int64_t fixtureKept = -1;
  if (fixtureKept != state.range(0)) {
    fixture.reset();
    fixture = std::make_unique<Fixture>(static_cast<size_t>(state.range(0)));
    fixtureKept = state.range(0);
  }
}

// Both updates in one loop: each iteration makes one plain update and one
// that keeps a version (taking turns at going first), of different reports
// of the same store, and times each. On a disk shared with other work the
// two then see the same load, which separate runs a second apart do not:
// the counter `ratio` (time keeping / time plain) is the figure to read.
void BM_UpdateSideBySide(benchmark::State& state) {
  useFixture(state);
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{}, keeping{};
  int i = 0;
  auto once = [&](bool keep) -> bool {
    report::Report r = make(i % kReports);
    r.Query += " -- " + std::to_string(i);
    ++i;
    const auto start = Clock::now();
    Error err = keep ? r.Update() : store::Update(r);
    (keep ? keeping : plain) += Clock::now() - start;
    if (err) state.SkipWithError(err.message().c_str());
    return !err;
  };
  int64_t n = 0;
  for (auto _ : state) {
    const bool keepFirst = n % 2 == 1;
    if (!once(keepFirst) || !once(!keepFirst)) break;
    ++n;
  }
  if (n == 0) return;
  const double plainUs = std::chrono::duration<double, std::micro>(plain).count() / n;
  const double keepUs = std::chrono::duration<double, std::micro>(keeping).count() / n;
  state.counters["plain_us"] = plainUs;
  state.counters["keeping_us"] = keepUs;
  state.counters["ratio"] = keepUs / plainUs;
}

void BM_UpdatePlain(benchmark::State& state) { run(state, false); }
void BM_UpdateKeepingVersion(benchmark::State& state) { run(state, true); }
// Arg: the versions each report holds when the run starts. At 50 every kept
// update also removes the oldest version; at 10 none is removed during a run.
// Registered by store, so that a run without interleaving builds each once.
// The update as it is on a store that has never kept a version.
BENCHMARK(BM_UpdatePlain)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdatePlain)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdateKeepingVersion)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdateSideBySide)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_UpdatePlain)->Arg(10)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdateKeepingVersion)->Arg(10)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_UpdateSideBySide)->Arg(10)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace velmoria::history

BENCHMARK_MAIN();
