// Crash matrix: a scripted workload runs through a FaultIO that records, at
// every flush, the bytes made durable so far and the writes since the last
// flush. For each flush point the files a power cut could leave are built:
// every pending write kept, dropped or torn at a 512-byte boundary (from
// either end), alone and in combination. Each file must open, pass the
// consistency checker and hold exactly the last completed commit or the one
// in flight; a sample of them must also take a further commit.
#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/fault_io.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::ApplyWrite;
using testing::FaultIO;
using testing::PendingWrite;
using testing::TempDir;
using testing::WriteFileBytes;

// Every bucket, key and value of a snapshot, as text.
Result<std::string> Dump(Tx& tx) {
  std::string out;
  std::function<Error(Bucket*, const std::string&)> walk = [&](Bucket* b,
                                                                 const std::string& path) {
    return b->ForEach([&](std::string_view k, std::string_view v) -> Error {
      Bucket* child = b->GetBucket(k);
      if (child != nullptr) return walk(child, path + "/" + std::string(k));
      out += path + "|" + std::string(k) + "=" + std::to_string(v.size()) + ":" +
             std::to_string(std::hash<std::string_view>()(v)) + "\n";
      return Error();
    });
  };
  std::vector<std::string> names;
  Error err = tx.ForEachBucket([&](std::string_view n) {
    names.emplace_back(n);
    return Error();
  });
  for (const auto& n : names) {
    out += "bucket " + n + "\n";
    if (!err) err = walk(tx.GetBucket(n), n);
  }
  return {out, err};
}

// One transaction of the scripted workload. Sizes vary so that pages
// split, merge, overflow, buckets go inline and back, and the file grows.
Error Step(Tx& tx, int k, std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto [reports, e1] = tx.CreateBucketIfNotExists("reports");
  if (e1) return e1;
  const int ops = 1 + pick(k % 5 == 0 ? 60 : 8);
  for (int i = 0; i < ops; i++) {
    const std::string key = Format("%016x", pick(120));
    const int what = pick(10);
    if (what < 3) {
      if (Error e = reports->Delete(key)) return e;
    } else if (what < 4) {
      auto [other, e] = tx.CreateBucketIfNotExists(Format("b%d", pick(3)));
      if (e) return e;
      auto [nested, ne] = other->CreateBucketIfNotExists("nested");
      if (ne) return ne;
      if (Error pe = nested->Put(key, std::string(static_cast<size_t>(pick(3000)), 'n'))) {
        return pe;
      }
    } else {
      static const size_t kSizes[] = {10, 100, 100, 150, 700, 2500, 5000, 9000};
      const size_t size = kSizes[pick(8)];
      if (Error e = reports->Put(key, std::string(size, static_cast<char>('a' + k % 26)))) {
        return e;
      }
    }
  }
  return Error();
}

struct FlushPoint {
  int commit;  // the transaction in flight (states index of its result)
  std::string durable;
  std::vector<PendingWrite> pending;
};

// How a pending write survives the crash.
struct Fate {
  enum Kind { kKeep, kDrop, kHead, kTail } kind = kKeep;
  uint64_t cut = 0;  // bytes kept from the start (kHead) or dropped from the start (kTail)
};

std::string Build(const FlushPoint& fp, const std::vector<Fate>& fates) {
  std::string image = fp.durable;
  for (size_t i = 0; i < fp.pending.size(); i++) {
    const PendingWrite& w = fp.pending[i];
    const Fate& f = fates[i];
    if (f.kind == Fate::kDrop) continue;
    if (f.kind == Fate::kKeep || w.truncate) {
      ApplyWrite(&image, w);
      continue;
    }
    PendingWrite part;
    if (f.kind == Fate::kHead) {
      part.offset = w.offset;
      part.bytes = w.bytes.substr(0, f.cut);
    } else {
      part.offset = w.offset + f.cut;
      part.bytes = w.bytes.substr(f.cut);
    }
    ApplyWrite(&image, part);
  }
  return image;
}

// The tears of one write: at each 512-byte boundary from either end, and
// inside the first sector (where a meta page's body lies).
std::vector<Fate> Tears(const PendingWrite& w) {
  std::vector<Fate> out;
  if (w.truncate) return out;
  out.push_back({Fate::kHead, 40});
  for (uint64_t cut = 512; cut < w.bytes.size(); cut += 512) {
    out.push_back({Fate::kHead, cut});
    out.push_back({Fate::kTail, cut});
  }
  return out;
}

std::vector<std::vector<Fate>> Scenarios(const FlushPoint& fp, std::mt19937_64& rng,
                                         int random_count) {
  const size_t n = fp.pending.size();
  std::vector<std::vector<Fate>> out;
  out.push_back(std::vector<Fate>(n, {Fate::kKeep, 0}));
  out.push_back(std::vector<Fate>(n, {Fate::kDrop, 0}));
  for (size_t i = 0; i < n; i++) {
    for (Fate::Kind base : {Fate::kKeep, Fate::kDrop}) {
      std::vector<Fate> alone(n, {base, 0});
      alone[i] = {base == Fate::kKeep ? Fate::kDrop : Fate::kKeep, 0};
      out.push_back(alone);
      for (const Fate& t : Tears(fp.pending[i])) {
        std::vector<Fate> torn(n, {base, 0});
        torn[i] = t;
        out.push_back(torn);
      }
    }
  }
  for (int r = 0; r < random_count && n > 1; r++) {
    std::vector<Fate> mix(n);
    for (size_t i = 0; i < n; i++) {
      const auto tears = Tears(fp.pending[i]);
      const uint64_t roll = rng() % 3;
      if (roll == 0 || tears.empty()) {
        mix[i] = {rng() % 2 ? Fate::kKeep : Fate::kDrop, 0};
      } else {
        mix[i] = tears[rng() % tears.size()];
      }
    }
    out.push_back(mix);
  }
  return out;
}

TEST(CrashMatrix, EveryCrashStateOpensToALastOrInFlightCommit) {
  const int commits = std::getenv("CRASH_COMMITS") ? std::atoi(std::getenv("CRASH_COMMITS")) : 40;
  TempDir dir(/*in_memory=*/true);
  const std::string path = dir.File("work.db");
  auto io = std::make_shared<FaultIO>();
  Options opts;
  opts.io = io;
  auto [db, err] = DB::Open(path, opts);
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<std::string> states;  // states[k]: contents after commit k (0: new file)
  std::vector<FlushPoint> points;
  int in_flight = 0;
  io->at_flush = [&](const std::string& durable, const std::vector<PendingWrite>& pending) {
    if (!pending.empty()) points.push_back({in_flight, durable, pending});
  };
  auto snapshot = [&] {
    std::string s;
    ASSERT_TRUE(db->View([&](Tx& tx) -> Error {
      auto [d, e] = Dump(tx);
      s = d;
      return e;
    }).ok());
    states.push_back(s);
  };
  snapshot();
  std::mt19937_64 rng(7);
  for (int k = 1; k <= commits; k++) {
    in_flight = static_cast<int>(states.size());
    if (k % 9 == 0) {  // a rollback writes nothing and flushes nothing
      const size_t before = points.size();
      ASSERT_EQ(db->Update([&](Tx& tx) -> Error {
        if (Error e = Step(tx, k, rng)) return e;
        return Error::New("rollback");
      }).message(), "rollback");
      ASSERT_EQ(points.size(), before);
      continue;
    }
    Error uerr = db->Update([&](Tx& tx) { return Step(tx, k, rng); });
    ASSERT_TRUE(uerr.ok()) << uerr.message();
    snapshot();
  }
  ASSERT_TRUE(db->Close().ok());

  size_t checked = 0;
  const std::string crash_path = dir.File("crash.db");
  std::mt19937_64 mix_rng(11);
  for (size_t p = 0; p < points.size(); p++) {
    const FlushPoint& fp = points[p];
    const auto scenarios = Scenarios(fp, mix_rng, 40);
    for (size_t s = 0; s < scenarios.size(); s++) {
      const std::string image = Build(fp, scenarios[s]);
      WriteFileBytes(crash_path, image);
      auto [cdb, oerr] = DB::Open(crash_path);
      ASSERT_TRUE(oerr.ok()) << "flush point " << p << " scenario " << s << ": "
                             << oerr.message();
      std::string got;
      Error verr = cdb->View([&](Tx& tx) -> Error {
        if (Error c = CheckTx(tx)) return c;
        auto [d, e] = Dump(tx);
        got = d;
        return e;
      });
      ASSERT_TRUE(verr.ok()) << "flush point " << p << " scenario " << s << ": "
                             << verr.message();
      const bool last = got == states[fp.commit - 1];
      const bool next = fp.commit < static_cast<int>(states.size()) && got == states[fp.commit];
      ASSERT_TRUE(last || next) << "flush point " << p << " (commit " << fp.commit
                                << ") scenario " << s << " holds another state";
      if (s % 16 == 0) {  // the recovered file takes a further commit
        Error uerr = cdb->Update([](Tx& tx) -> Error {
          auto [b, e] = tx.CreateBucketIfNotExists("after");
          if (e) return e;
          return b->Put("k", std::string(5000, 'r'));
        });
        ASSERT_TRUE(uerr.ok()) << uerr.message();
        ASSERT_TRUE(cdb->View([](Tx& tx) { return CheckTx(tx); }).ok());
      }
      ASSERT_TRUE(cdb->Close().ok());
      checked++;
    }
  }
  RecordProperty("crash_states", static_cast<int>(checked));
  std::printf("crash states checked: %zu at %zu flush points\n", checked, points.size());
  EXPECT_GT(points.size(), static_cast<size_t>(commits));
}

}  // namespace
}  // namespace velmoria::kv
