// Randomised transactions checked against an in-memory model after every
// commit and after reopening, with the consistency checker run each time.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::TempDir;
using testing::WriteFileBytes;

// Model of one bucket. A name may be in values or in buckets but not in both, because the store
// keeps them in one key space; RunRandom checks for a clash before it changes either map.
struct MBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, MBucket> buckets;
};

// Compares a bucket with its model, recursively; returns a description of
// the first difference (empty when equal).
std::string Diff(Bucket* b, const MBucket& m, const std::string& where) {
  std::vector<std::pair<std::string, std::string>> got;
  // The walk is copied out first, then compared as a list, so wrong order and duplicates show up
  // as well as missing keys.
  Error err = b->ForEach([&](std::string_view k, std::string_view v) {
    got.emplace_back(k, v);
    return Error();
  });
  if (err) return where + ": walk failed: " + err.message();
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, v] : m.values) want.emplace_back(k, v);
  // ForEach is expected to report a nested bucket as a key with an empty value.
  for (const auto& [k, c] : m.buckets) want.emplace_back(k, "");
  // Values and buckets were appended as two separate runs; sorting merges them into the single key
  // order of the walk.
  std::sort(want.begin(), want.end());
  if (got.size() != want.size()) {
    return where + Format(": %d keys, want %d", got.size(), want.size());
  }
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].first != want[i].first) return where + ": key " + std::to_string(i) + " differs";
    if (got[i].second != want[i].second) return where + ": value of key " + std::to_string(i);
  }
  // Get searches for the key instead of walking, so this tests the lookup path against the same
  // data.
  for (const auto& [k, v] : m.values) {
    auto g = b->Get(k);
    if (!g || *g != v) return where + ": Get differs for a key of size " + std::to_string(k.size());
  }
  for (const auto& [k, c] : m.buckets) {
    Bucket* child = b->GetBucket(k);
    if (child == nullptr) return where + ": bucket missing";
    std::string d = Diff(child, c, where + "/" + k.substr(0, 8));
    if (!d.empty()) return d;
    // Get must tell a nested bucket from an empty value: nothing for the first, an empty string
    // for the second.
    if (b->Get(k).has_value()) return where + ": a bucket key has a value";
  }
  return "";
}

// Runs the checker before the comparison, so structural damage is reported as such. A mismatch
// travels in diff while the callback returns success; an error from View means that the check or a
// walk failed.
std::string Verify(DB& db, const MBucket& model) {
  std::string diff;
  Error err = db.View([&](Tx& tx) -> Error {
    if (Error c = CheckTx(tx)) return c;
    MBucket top;
    std::vector<std::string> names;
    if (Error e = tx.ForEachBucket([&](std::string_view n) {
          names.emplace_back(n);
          return Error();
        })) {
      return e;
    }
    std::vector<std::string> want;
    for (const auto& [k, c] : model.buckets) want.push_back(k);
    // The model's map is sorted, so this also requires ForEachBucket to give names in ascending
    // order.
    if (names != want) {
      diff = "top-level bucket names differ";
      return Error();
    }
    for (const auto& [k, c] : model.buckets) {
      diff = Diff(tx.GetBucket(k), c, k);
      if (!diff.empty()) return Error();
    }
    return Error();
  });
  if (err) return "view: " + err.message();
  return diff;
}

// Source of all random choices. They share one generator, so adding, removing or reordering a draw
// changes everything after it for a given seed.
class Workload {
 public:
  explicit Workload(uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap around at zero.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < static_cast<size_t>(percent); }

  std::string Key() {
    // Only 400 ids exist, so puts often overwrite and deletes often hit a present key.
    const size_t id = Pick(400);
    std::string k = Format("k%05d", id);
    // A few keys are long, so that branch pages hold long keys too.
    if (id % 97 == 0) k += std::string(1500 + id, 'L');
    if (id == 388) k += std::string(32768 - k.size(), 'M');  // the longest key allowed
    return k;
  }

  std::string Value() {
    static const size_t kSizes[] = {0, 1, 10, 100, 150, 500, 1000, 3000, 5000, 9000, 30000};
    size_t size = kSizes[Pick(std::size(kSizes))];
    // Applies to 5000, 9000 and 30000; seven times in ten they become 100.
    if (size > 3000 && !Chance(30)) size = 100;  // big values: now and then
    std::string v(size, '\0');
    const char c = static_cast<char>('a' + Pick(26));
    // The letters repeat every seven bytes, so a value read from a slightly wrong offset does not
    // compare equal.
    for (size_t i = 0; i < size; i++) v[i] = static_cast<char>(c + (i % 7));
    return v;
  }

  std::string BucketName() {
    static const char* kNames[] = {"reports", "b1", "b2", "zz"};
    return kNames[Pick(std::size(kNames))];
  }

 private:
  std::mt19937_64 rng_;
};

// Runs `txs` random transactions against `db` and the model; returns the
// first difference or error.
std::string RunRandom(DB& db, MBucket& model, Workload& w, int txs, int reopen_every,
                      const std::string& path, std::unique_ptr<DB>* holder) {
  for (int t = 0; t < txs; t++) {
    // Operations change this copy, and the model takes it over only after a commit. A rolled-back
    // transaction therefore leaves the model as it was.
    MBucket next = model;
    const bool rollback = w.Chance(10);
    // One transaction in ten may have up to 200 operations, the others up to 20.
    const int ops = 1 + static_cast<int>(w.Pick(w.Chance(10) ? 200 : 20));
    Error err = db.Update([&](Tx& tx) -> Error {
      for (int i = 0; i < ops; i++) {
        const std::string name = w.BucketName();
        auto [b, e] = tx.CreateBucketIfNotExists(name);
        if (e) return e;
        // Indexing creates the model bucket if needed, just as the store call above does. The
        // pointer stays good because map nodes do not move on insertion.
        MBucket* mb = &next.buckets[name];
        if (w.Chance(20)) {  // work in a nested bucket
          // Key() also makes k00001, for id 1, so a value and a nested bucket can compete for that
          // name. It cannot make "nest".
          const std::string nested = w.Chance(50) ? "nest" : "k00001";
          if (mb->values.count(nested)) {
            // A refused call must leave the transaction usable: the loop goes on, and the later
            // comparison shows whether the refusal changed anything.
            if (b->CreateBucketIfNotExists(nested).error.message() != "incompatible value") {
              return Error::New("nested over a value was not refused");
            }
            continue;
          }
          auto [nb, ne] = b->CreateBucketIfNotExists(nested);
          if (ne) return ne;
          b = nb;
          mb = &mb->buckets[nested];
        }
        const std::string key = w.Key();
        if (mb->buckets.count(key)) {
          if (b->Put(key, "x").message() != "incompatible value") {
            return Error::New("put over a bucket was not refused");
          }
          continue;
        }
        if (w.Chance(35)) {
          // The key may be absent; the store must then report success, as erase on the model does
          // nothing.
          if (Error de = b->Delete(key)) return de;
          mb->values.erase(key);
        } else {
          const std::string value = w.Value();
          if (Error pe = b->Put(key, value)) return pe;
          mb->values[key] = value;
        }
      }
      // Reads inside the writer see its own changes, walks included.
      for (const auto& [name, mb] : next.buckets) {
        Bucket* b = tx.GetBucket(name);
        if (b == nullptr) return Error::New("own bucket not visible");
        std::string d = Diff(b, mb, "writer " + name);
        if (!d.empty()) return Error::New(d);
      }
      // Returning an error is how the callback makes Update drop its changes. The message is
      // compared below, so a real failure cannot pass for the intended rollback.
      return rollback ? Error::New("rollback") : Error();
    });
    if (rollback) {
      if (err.message() != "rollback") return "rollback returned " + err.message();
    } else {
      if (err) return Format("tx %d: %s", t, err);
      model = std::move(next);
    }
    std::string diff = Verify(db, model);
    if (!diff.empty()) return Format("after tx %d: %s", t, diff);
    // With 50 this holds at t = 49. The new DB replaces the one db refers to, so db must not be
    // used afterwards; the caller passes 50 for both counts, which puts the reopening after the
    // last transaction.
    if (reopen_every > 0 && t % reopen_every == reopen_every - 1) {
      if (Error ce = holder->get()->Close()) return "close: " + ce.message();
      auto [db2, oe] = DB::Open(path);
      if (oe) return "reopen: " + oe.message();
      *holder = std::move(db2);
      diff = Verify(**holder, model);
      if (!diff.empty()) return Format("after reopen at tx %d: %s", t, diff);
    }
  }
  return "";
}

// One parameter set. txs is turned into rounds of 50 transactions, so 1000 gives 20 rounds unless
// MODEL_ROUNDS overrides it.
struct ModelCase {
  uint32_t page_size;
  uint64_t seed;
  int txs;
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, RandomTransactionsMatchTheModel) {
  const ModelCase c = GetParam();
  TempDir dir(/*in_memory=*/true);
  const std::string path = dir.File("model.db");
  // Files of another page size are made by hand: their initial layout with
  // that page size; the store keeps the page size it finds.
  if (c.page_size != kDefaultPageSize) {
    std::string image = InitialFileImage(c.page_size);
    image.resize(std::max<size_t>(image.size(), 32768), '\0');
    WriteFileBytes(path, image);
  }
  auto [db, err] = DB::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  // Confirms that the store took its page size from the prepared file; otherwise the case would
  // test another size than its name says.
  ASSERT_EQ(db->page_size(), c.page_size);
  MBucket model;
  Workload w(c.seed);
  std::unique_ptr<DB> holder = std::move(db);
  // `RunRandom` reopens through `holder`; pass the current DB each round.
  const int rounds = std::getenv("MODEL_ROUNDS") ? std::atoi(std::getenv("MODEL_ROUNDS")) : c.txs / 50;
  for (int round = 0; round < rounds; round++) {
    std::string diff = RunRandom(*holder, model, w, 50, 50, path, &holder);
    ASSERT_EQ(diff, "") << "page size " << c.page_size << " seed " << c.seed << " round "
                        << round;
  }
  ASSERT_TRUE(holder->Close().ok());
  // Checks the closed file on its own, after the checks made through an open DB.
  EXPECT_TRUE(CheckFile(path).ok());
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, ModelTest,
    ::testing::Values(ModelCase{4096, 1, 1000}, ModelCase{4096, 2, 600},
                      ModelCase{1024, 3, 600}, ModelCase{512, 4, 400},
                      ModelCase{16384, 5, 400}),
    [](const ::testing::TestParamInfo<ModelCase>& i) {
      // Gives names such as P4096_seed1. They must be unique and use only letters, digits and
      // underscores.
      return Format("P%d_seed%d", i.param.page_size, i.param.seed);
    });

// The value of the bucket `name` in the current top-level root, which must
// be a single leaf; read from the file.
Result<std::string> TopLevelBucketValue(const std::string& path, std::string_view name) {
  const std::string f = testing::ReadFileBytes(path);
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  // Works for 4096-byte pages only: the metas are at 0 and 4096, and the one with the larger
  // number at offset 64 is current. Page ids turn into file offsets by the same factor.
  const Meta m = DecodeMeta(p + (Load64(p + 64) > Load64(p + 4096 + 64) ? 0 : 4096) + 16);
  auto [v, err] = MakeNodeView(p + m.root * 4096, 4096, m.root);
  if (err) return {"", err};
  if (!v.IsLeaf()) return {"", Error::New("the top-level root is not a leaf")};
  for (size_t i = 0; i < v.Count(); i++) {
    LeafElement e;
    if (Error le = ReadLeafElement(v, i, &e)) return {"", le};
    // The value is copied because the page bytes belong to f, which goes away on return.
    if (e.key == name) return {std::string(e.value), Error()};
  }
  return {"", Error::New("no such bucket")};
}

// Deleting everything collapses the tree back to a single leaf and a bucket
// goes inline again; the file stays consistent throughout.
TEST(ModelShrink, DeleteAllAfterBigGrowth) {
  TempDir dir(/*in_memory=*/true);
  const std::string path = dir.File("shrink.db");
  auto [db, err] = DB::Open(path);
  ASSERT_TRUE(err.ok());
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.CreateBucketIfNotExists("reports").value;
      // The elements take 3000 * (16 + 8 + 150) = 522000 bytes, over 127 pages of 4096 bytes, so
      // the tree needs branch pages.
      for (int i = 0; i < 3000; i++) {
        if (Error e = b->Put(Format("%08d", i), std::string(150, 'v'))) return e;
      }
      return Error();
    }).ok());
    ASSERT_TRUE(db->View([](Tx& tx) { return CheckTx(tx); }).ok());
    // Delete in a few transactions, from both ends and the middle.
    for (int part = 0; part < 3; part++) {
      ASSERT_TRUE(db->Update([&](Tx& tx) -> Error {
        Bucket* b = tx.GetBucket("reports");
        // Part 0 removes 0, 3, 6 and so on, part 1 removes 1, 4, 7. Each part takes 1000 keys
        // spread over the whole range, so leaves thin out everywhere and the third part empties
        // them.
        for (int i = part; i < 3000; i += 3) {
          if (Error e = b->Delete(Format("%08d", i))) return e;
        }
        return Error();
      }).ok());
      Error cerr = db->View([](Tx& tx) { return CheckTx(tx); });
      ASSERT_TRUE(cerr.ok()) << cerr.message();
    }
    ASSERT_TRUE(db->View([](Tx& tx) -> Error {
      Bucket* b = tx.GetBucket("reports");
      int n = 0;
      if (Error e = b->ForEach([&](std::string_view, std::string_view) {
            n++;
            return Error();
          })) {
        return e;
      }
      EXPECT_EQ(n, 0);
      return Error();
    }).ok());
    // The empty bucket is inline again: its value is the 16-byte header with
    // root 0, then the image of one empty leaf.
    auto [value, verr] = TopLevelBucketValue(path, "reports");
    ASSERT_TRUE(verr.ok()) << verr.message();
    std::string want(32, '\0');
    // The page header starts at byte 16 of the value and its flags are 8 bytes into it. The other
    // 31 bytes stay zero, including the element count.
    want[16 + 8] = kLeafPage;
    EXPECT_TRUE(value == want) << "round " << round << ": bucket value of " << value.size()
                               << " bytes, root page " << Load64(reinterpret_cast<const uint8_t*>(value.data()));
  }
  // One more key keeps it a single inline leaf.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
    return tx.GetBucket("reports")->Put("a", "b");
  }).ok());
  auto [value, verr] = TopLevelBucketValue(path, "reports");
  ASSERT_TRUE(verr.ok()) << verr.message();
  // Bucket header, page header, one leaf element, then the key and value of one byte each: 50
  // bytes, with the data starting at 48.
  ASSERT_EQ(value.size(), 16u + 16 + 16 + 2);
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  EXPECT_EQ(Load64(v), 0u);
  EXPECT_EQ(DecodePageHeader(v + 16).flags, kLeafPage);
  EXPECT_EQ(DecodePageHeader(v + 16).count, 1);
  EXPECT_EQ(value.substr(48), "ab");
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(CheckFile(path).ok());
}

}  // namespace
}  // namespace velmoria::kv
