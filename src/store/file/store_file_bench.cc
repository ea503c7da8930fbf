// The store file engine beside LMDB, on the same keys and values in one run:
// 10,000 keys of 16 bytes with values of about 150 bytes. Random get, full
// scan in key order, and one put per committed transaction; the commit is
// also set against the bare cost of its own I/O pattern (write the pages,
// flush, write the meta page, flush) on the same disk.
//
//   build/src/store/file/store_file_bench [--benchmark_filter=...]
// Files go to $TMPDIR (default /tmp): put it on the disk to be measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/format.h"
#include "store/file/db.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

constexpr int kKeys = 10000;

std::string KeyOf(int i) { return Format("%016x", static_cast<uint64_t>(i) * 2654435761u); }
std::string ValueOf(int i) { return std::string(140 + i % 21, static_cast<char>('a' + i % 26)); }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Both stores, filled once, shared by every benchmark of the run.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<DB> db;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::vector<std::string> keys;
  std::vector<int> order;  // a random permutation of the key indexes

  Fixture() {
    for (int i = 0; i < kKeys; i++) keys.push_back(KeyOf(i));
    order.resize(kKeys);
    for (int i = 0; i < kKeys; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));

    auto [d, err] = DB::Open(dir.File("velmoria.db"));
    Check(err.ok(), "open");
    db = std::move(d);
    Check(db->Update([&](Tx& tx) -> Error {
      auto [b, e] = tx.CreateBucketIfNotExists("reports");
      if (e) return e;
      for (int i = 0; i < kKeys; i++) {
        if (Error pe = b->Put(keys[i], ValueOf(i))) return pe;
      }
      return Error();
    }).ok(), "fill");

    Check(mdb_env_create(&env) == 0, "lmdb env");
    mdb_env_set_mapsize(env, 1ull << 30);
    Check(mdb_env_open(env, dir.File("lmdb.db").c_str(), MDB_NOSUBDIR, 0640) == 0, "lmdb open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "lmdb txn");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "lmdb dbi");
    for (int i = 0; i < kKeys; i++) {
      std::string v = ValueOf(i);
      MDB_val k{keys[i].size(), keys[i].data()}, val{v.size(), v.data()};
      Check(mdb_put(txn, dbi, &k, &val, 0) == 0, "lmdb put");
    }
    Check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
  ~Fixture() {
    mdb_env_close(env);
    Error ignored = db->Close();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_RandomGet_Velmoria(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0, bytes = 0;
  Error err = f.db->View([&](Tx& tx) -> Error {
    Bucket* b = tx.GetBucket("reports");
    for (auto _ : state) {
      auto v = b->Get(f.keys[f.order[i++ % kKeys]]);
      bytes += v->size();
    }
    return Error();
  });
  Check(err.ok(), "view");
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RandomGet_Velmoria);

void BM_RandomGet_Lmdb(benchmark::State& state) {
  Fixture& f = F();
  MDB_txn* txn;
  Check(mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn) == 0, "txn");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& key = f.keys[f.order[i++ % kKeys]];
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    Check(mdb_get(txn, f.dbi, &k, &v) == 0, "get");
    bytes += v.mv_size;
  }
  mdb_txn_abort(txn);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RandomGet_Lmdb);

// Time per key of a full walk in key order.
void BM_Scan_Velmoria(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    Error err = f.db->View([&](Tx& tx) -> Error {
      return tx.GetBucket("reports")->ForEach([&](std::string_view k, std::string_view v) {
        bytes += k.size() + v.size();
        return Error();
      });
    });
    Check(err.ok(), "scan");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Scan_Velmoria);

void BM_Scan_Lmdb(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    MDB_cursor* cur;
    Check(mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn) == 0, "txn");
    Check(mdb_cursor_open(txn, f.dbi, &cur) == 0, "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      bytes += k.mv_size + v.mv_size;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Scan_Lmdb);

void BM_PutCommit_Velmoria(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0;
  for (auto _ : state) {
    const int k = f.order[i++ % kKeys];
    Error err = f.db->Update([&](Tx& tx) -> Error {
      return tx.GetBucket("reports")->Put(f.keys[k], ValueOf(k + 1));
    });
    Check(err.ok(), "commit");
  }
}
BENCHMARK(BM_PutCommit_Velmoria)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PutCommit_Lmdb(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0;
  for (auto _ : state) {
    const int k = f.order[i++ % kKeys];
    std::string v = ValueOf(k + 1);
    MDB_txn* txn;
    Check(mdb_txn_begin(f.env, nullptr, 0, &txn) == 0, "txn");
    MDB_val key{f.keys[k].size(), const_cast<char*>(f.keys[k].data())}, val{v.size(), v.data()};
    Check(mdb_put(txn, f.dbi, &key, &val, 0) == 0, "put");
    Check(mdb_txn_commit(txn) == 0, "commit");
  }
}
BENCHMARK(BM_PutCommit_Lmdb)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The I/O pattern of a one-put commit alone: its pages (the changed leaf,
// its branch, the top-level leaf and the freelist page: 4 pages) written,
// a data flush, the meta page written, a data flush.
void BM_PutCommit_BareIO(benchmark::State& state) {
  Fixture& f = F();
  const std::string path = f.dir.File("bare.io");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0640);
  Check(fd >= 0, "open");
  Check(ftruncate(fd, 1 << 20) == 0 && fsync(fd) == 0, "size");
  std::vector<char> page(4096, 'p');
  size_t i = 0;
  for (auto _ : state) {
    const off_t base = static_cast<off_t>(8 + (i++ % 32) * 4) * 4096;
    for (int p = 0; p < state.range(0); p++) {
      Check(pwrite(fd, page.data(), page.size(), base + p * 4096) == 4096, "write");
    }
    Check(fdatasync(fd) == 0, "flush");
    Check(pwrite(fd, page.data(), page.size(), (i % 2) * 4096) == 4096, "meta");
    Check(fdatasync(fd) == 0, "flush");
  }
  ::close(fd);
}
BENCHMARK(BM_PutCommit_BareIO)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velmoria::kv

BENCHMARK_MAIN();
