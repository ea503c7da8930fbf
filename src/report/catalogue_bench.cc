// Listing the catalogue: GetAllReports (read, decode, lower-case and sort by
// name) over 1,000 and 10,000 stored reports.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "report/catalogue.h"
#include "store/file/db.h"
#include "store/store.h"

namespace velmoria::report {
namespace {

class Fixture {
 public:
  explicit Fixture(int n) {
    char tmpl[] = "/tmp/velmoria-catalogue-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    const std::string path = dir_ + "/store.db";
    {
      // One transaction of the file engine keeps set-up short.
      auto [db, err] = kv::DB::Open(path);
      if (err) std::abort();
      err = db->Update([n](kv::Tx& tx) -> Error {
        auto [b, err] = tx.CreateBucketIfNotExists("reports");
        if (err) return err;
        for (int i = 0; i < n; ++i) {
          Report r;
          r.Name = (i % 2 ? "Umsatz Région " : "sales by shop ") +
                   std::to_string((i * 7919) % n);
          r.Type = "table";
          r.Query = "SELECT shop, sum(amount) FROM orders WHERE region = " +
                    std::to_string(i) + " GROUP BY 1";
          const std::string id = r.Identifier();
          auto [bytes, encErr] = store::encodeModel(r);
          if (encErr) return encErr;
          if (Error e = b->Put(id, bytes)) return e;
        }
        return {};
      });
      if (err || db->Close()) std::abort();
    }
    if (store::Open(path)) std::abort();
  }
  ~Fixture() {
    (void)store::Close();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

void BM_GetAllReports(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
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
