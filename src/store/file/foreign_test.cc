// Files this writer would not make itself: long freelists built by hand,
// and files damaged in ways that opening does not test. Other page sizes,
// overflow pages, branch roots and nested buckets with pages of their own
// are covered by the model test.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// A file of page size `ps` with `n` free pages listed on one freelist page:
// meta 0 and 1, freelist page 2 (with its overflow), an empty root leaf,
// then the free pages.
std::string LongFreelistFile(uint32_t ps, uint64_t n) {
  const uint64_t fl_slots = (16 + 8 + 8 * n) / ps + 1;
  const uint64_t root = 2 + fl_slots;
  const uint64_t hwm = root + 1 + n;
  std::string f(hwm * ps, '\0');
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  for (uint64_t i = 0; i < 2; i++) {
    Meta m;
    m.page_size = ps;
    m.root = root;
    m.freelist = 2;
    m.hwm = hwm;
    m.txid = 10 + i;
    EncodeMetaPage(m, i, true, p + i * ps, ps);
  }
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; i++) ids[i] = root + 1 + i;
  WriteFreelistPage(ids, 2, static_cast<uint32_t>(fl_slots - 1), p + 2 * ps);
  EncodePageHeader(PageHeader{root, kLeafPage, 0, 0}, p + root * ps);
  return f;
}

TEST(ForeignFile, LongFreelistsAreReadAndWritten) {
  for (uint64_t n : {uint64_t{65534}, uint64_t{65535}, uint64_t{70000}}) {
    TempDir dir(/*in_memory=*/true);
    const std::string path = dir.File("long.db");
    WriteFileBytes(path, LongFreelistFile(512, n));
    {
      auto [db, err] = DB::Open(path);
      ASSERT_TRUE(err.ok()) << err.message();
      Error cerr = db->View([](Tx& tx) { return CheckTx(tx); });
      ASSERT_TRUE(cerr.ok()) << n << ": " << cerr.message();
      ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
        auto [b, e] = tx.CreateBucketIfNotExists("reports");
        if (e) return e;
        return b->Put("key", std::string(700, 'v'));  // a leaf with an overflow slot
      }).ok());
      cerr = db->View([](Tx& tx) { return CheckTx(tx); });
      ASSERT_TRUE(cerr.ok()) << n << ": " << cerr.message();
      ASSERT_TRUE(db->Close().ok());
    }
    // The written freelist uses the long count form whenever it must.
    const std::string f = ReadFileBytes(path);
    const auto* p = reinterpret_cast<const uint8_t*>(f.data());
    const Meta m = DecodeMeta(p + 512 * (Load64(p + 64) > Load64(p + 512 + 64) ? 0 : 1) + 16);
    const PageHeader h = DecodePageHeader(p + m.freelist * 512);
    auto [ids, ferr] = ReadFreelistPage(p + m.freelist * 512, (h.overflow + 1) * 512ull,
                                        m.freelist, m.hwm);
    ASSERT_TRUE(ferr.ok()) << ferr.message();
    if (ids.size() >= 0xFFFF) {
      EXPECT_EQ(h.count, 0xFFFF) << n;
      EXPECT_EQ(Load64(p + m.freelist * 512 + 16), ids.size()) << n;
    } else {
      EXPECT_EQ(h.count, ids.size()) << n;
    }
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(db->View([](Tx& tx) -> Error {
      EXPECT_EQ(tx.GetBucket("reports")->Get("key"), std::string(700, 'v'));
      return CheckTx(tx);
    }).ok());
  }
}

// With a page size of 4 MiB, half a page holds more elements than a page's
// 16-bit count can say: the writer must cut nodes by count as well.
TEST(ForeignFile, LargePagesKeepEveryNodeWithinItsCountField) {
  constexpr uint32_t kPage = 4u << 20;
  constexpr int kN = 120000;  // 4-byte keys, empty values: 20 bytes each
  TempDir dir(/*in_memory=*/true);
  const std::string path = dir.File("large.db");
  WriteFileBytes(path, InitialFileImage(kPage));
  auto key = [](int i) {
    std::string k(4, '\0');
    for (int b = 0; b < 4; b++) k[3 - b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    return k;
  };
  {
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(db->page_size(), kPage);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Error {
      auto [b, e] = tx.CreateBucketIfNotExists("reports");
      if (e) return e;
      for (int i = 0; i < kN; i++) {
        if (Error pe = b->Put(key(i), "")) return pe;
      }
      return Error();
    }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  auto [db, err] = DB::Open(path);
  ASSERT_TRUE(err.ok()) << err.message();
  Error verr = db->View([&](Tx& tx) -> Error {
    if (Error c = CheckTx(tx)) return c;
    Bucket* b = tx.GetBucket("reports");
    int n = 0;
    if (Error e = b->ForEach([&](std::string_view k, std::string_view) {
          if (k != key(n)) return Error::New(Format("key %d out of place", n));
          n++;
          return Error();
        })) {
      return e;
    }
    EXPECT_EQ(n, kN);
    for (int i = 0; i < kN; i += 997) {
      EXPECT_TRUE(b->Get(key(i)).has_value()) << i;
    }
    return Error();
  });
  EXPECT_TRUE(verr.ok()) << verr.message();
}

// Reads the layout of a store written by this engine, for damaging it.
struct Layout {
  std::string f;
  Meta meta;
  uint64_t meta_slot = 0;    // the current meta page
  uint64_t bucket_root = 0;  // root page of "reports"

  uint8_t* page(uint64_t id) { return reinterpret_cast<uint8_t*>(f.data()) + id * 4096; }
  uint8_t* elem(uint64_t id, size_t i) { return page(id) + 16 + 16 * i; }
  // The root page id inside the bucket value of top-level element `i`.
  uint8_t* bucketRootField(size_t i) {
    uint8_t* e = elem(meta.root, i);
    return e + Load32(e + 4) + Load32(e + 8);
  }
  // Writes `m` as the current meta page, with its checksum.
  void setMeta(const Meta& m) {
    meta = m;
    EncodeMetaPage(m, meta_slot, true, page(meta_slot), 4096);
  }
  // Replaces the current freelist page's ids (the page keeps its slot).
  void setFreeIds(const std::vector<uint64_t>& ids) {
    WriteFreelistPage(ids, meta.freelist, Load32(page(meta.freelist) + 12), page(meta.freelist));
  }
  std::vector<uint64_t> freeIds() {
    const auto* p = page(meta.freelist);
    return ReadFreelistPage(p, (Load32(p + 12) + 1) * 4096ull, meta.freelist, meta.hwm).value;
  }
  uint64_t leaf(size_t i) { return Load64(elem(bucket_root, i) + 8); }
};

Layout ReadLayout(const std::string& path) {
  Layout l;
  l.f = ReadFileBytes(path);
  const auto* p = reinterpret_cast<const uint8_t*>(l.f.data());
  l.meta_slot = Load64(p + 64) > Load64(p + 4096 + 64) ? 0 : 1;
  l.meta = DecodeMeta(p + l.meta_slot * 4096 + 16);
  l.bucket_root = Load64(l.bucketRootField(0));
  return l;
}

constexpr int kKeys = 600;

// A store with two buckets that have pages of their own: "reports" (a
// branch root over many leaves) and "zcopy" (a few leaves).
std::string GoodStore(const TempDir& dir) {
  const std::string path = dir.File("good.db");
  auto [db, err] = DB::Open(path);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.CreateBucketIfNotExists("reports").value;
    for (int i = 0; i < kKeys; i++) {
      if (Error e = b->Put(Format("key%05d", i), std::string(60, 'v'))) return e;
    }
    Bucket* c = tx.CreateBucketIfNotExists("zcopy").value;
    for (int i = 0; i < 100; i++) {
      if (Error e = c->Put(Format("key%05d", i), std::string(60, 'c'))) return e;
    }
    return Error();
  }).ok());
  EXPECT_TRUE(db->Close().ok());
  return path;
}

// What a damaged file must lead to. Every file that opens refuses every
// write before anything reaches the disk: the file stays byte for byte as
// it was, so no damage can spread and no write can land outside the pages
// it was given.
enum class Expect {
  kOpenRefused,  // opening fails with a "corrupt store file" error
  kWalkFails,    // the walk of "reports" fails with a "corrupt store file" error
  kWalkReads,    // the damage lies outside what the walk reads
};

TEST(CorruptFile, OperationsFailCleanly) {
  struct Case {
    const char* name;
    Expect expect;
    std::function<void(Layout&)> damage;
    const char* open_error = "corrupt store file";
  };
  const Case cases[] = {
      {"child is the freelist page", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, l.meta.freelist); }},
      {"child is a meta page", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, 1); }},
      {"child at the high-water mark", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 2) + 8, l.meta.hwm); }},
      {"child far beyond the file", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 2) + 8, 1ull << 60); }},
      {"child is its own parent", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, l.bucket_root); }},
      {"two elements share a child", Expect::kWalkFails,
       [](Layout& l) { Store64(l.elem(l.bucket_root, 2) + 8, l.leaf(1)); }},
      {"branch key outside the page", Expect::kWalkFails,
       [](Layout& l) { Store32(l.elem(l.bucket_root, 0), 0x7FFFFFF0); }},
      {"leaf key size outside the page", Expect::kWalkFails,
       [](Layout& l) { Store32(l.elem(l.leaf(1), 3) + 8, 0xFFFFFFFF); }},
      {"leaf value outside the page", Expect::kWalkFails,
       [](Layout& l) { Store32(l.elem(l.leaf(1), 0) + 12, 5000); }},
      {"element count beyond the page", Expect::kWalkFails,
       [](Layout& l) { Store16(l.page(l.leaf(1)) + 10, 60000); }},
      {"overflow beyond the file", Expect::kWalkFails,
       [](Layout& l) { Store32(l.page(l.leaf(1)) + 12, 0xFFFFFFFF); }},
      {"page carries another id", Expect::kWalkFails,
       [](Layout& l) { Store64(l.page(l.leaf(1)), l.leaf(1) + 1); }},
      {"leaf keys out of order", Expect::kWalkFails,
       [](Layout& l) {
         uint8_t* e = l.elem(l.leaf(1), 2);
         uint8_t* key = e + Load32(e + 4);
         key[0] = 'a';  // "key..." becomes "aey...": below its predecessors
       }},
      {"branch keys out of order", Expect::kWalkFails,
       [](Layout& l) {
         uint8_t* e = l.elem(l.bucket_root, 2);
         uint8_t* key = e + Load32(e);
         key[0] = 'z';
       }},
      {"root of the bucket is a freelist page", Expect::kWalkFails,
       [](Layout& l) { Store16(l.page(l.bucket_root) + 8, kFreelistPage); }},
      // A live leaf also listed as free: the next commit would hand it out
      // and overwrite it.
      {"live leaf listed as free", Expect::kWalkReads,
       [](Layout& l) {
         std::vector<uint64_t> ids = l.freeIds();
         ids.push_back(l.leaf(3));
         std::sort(ids.begin(), ids.end());
         l.setFreeIds(ids);
       }},
      // The bucket "zcopy" names the pages of "reports": a write to either
      // frees pages the other still reaches.
      {"one tree reached from two buckets", Expect::kWalkReads,
       [](Layout& l) { Store64(l.bucketRootField(1), l.bucket_root); }},
      {"the freelist page is also the root of another bucket", Expect::kWalkReads,
       [](Layout& l) {
         Meta m = l.meta;
         m.freelist = Load64(l.bucketRootField(1));
         l.setMeta(m);
         std::vector<uint64_t> none;
         WriteFreelistPage(none, m.freelist, 0, l.page(m.freelist));
       }},
      // A high-water mark of 2^60 with free ids near 2^52: page offsets
      // that wrap past 2^64 would put new pages over the meta pages.
      {"high-water mark far beyond the file", Expect::kOpenRefused,
       [](Layout& l) {
         Meta m = l.meta;
         m.hwm = 1ull << 60;
         l.setMeta(m);
         l.setFreeIds({1ull << 52, (1ull << 52) + 1, (1ull << 52) + 2});
       }},
      {"high-water mark one page beyond the file", Expect::kOpenRefused,
       [](Layout& l) {
         Meta m = l.meta;
         m.hwm = l.f.size() / 4096 + 1;
         l.setMeta(m);
       }},
      {"page size that is not a power of two", Expect::kOpenRefused,
       [](Layout& l) {
         for (uint64_t slot : {0, 1}) {
           Meta m = DecodeMeta(l.page(slot) + 16);
           m.page_size = 4104;
           EncodeMetaPage(m, slot, true, l.page(slot), 4096);
         }
       },
       "meta0 error: invalid page size 4104"},
  };
  TempDir dir;
  const std::string good = GoodStore(dir);
  ASSERT_TRUE(CheckFile(good).ok());
  Layout base = ReadLayout(good);
  ASSERT_NE(base.bucket_root, 0u);
  ASSERT_EQ(Load16(base.page(base.bucket_root) + 8), kBranchPage);
  ASSERT_NE(Load64(base.bucketRootField(1)), 0u);
  ASSERT_FALSE(base.freeIds().empty());

  for (const auto& c : cases) {
    Layout l = base;
    c.damage(l);
    const std::string path = dir.File("bad.db");
    WriteFileBytes(path, l.f);
    auto [db, err] = DB::Open(path);
    if (c.expect == Expect::kOpenRefused) {
      EXPECT_NE(err.message().find(c.open_error), std::string::npos)
          << c.name << ": " << err.message();
      EXPECT_TRUE(ReadFileBytes(path) == l.f) << c.name << ": file changed";
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();

    // The checker names the damage.
    Error cerr = db->View([](Tx& tx) { return CheckTx(tx); });
    EXPECT_NE(cerr.message().find("corrupt store file"), std::string::npos)
        << c.name << ": " << cerr.message();

    // A walk of the bucket fails with a clear error, or reads every key.
    int seen = 0;
    Error werr = db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.GetBucket("reports");
      if (b == nullptr) return Error::New("no bucket");
      return b->ForEach([&](std::string_view, std::string_view) {
        seen++;
        return Error();
      });
    });
    if (c.expect == Expect::kWalkFails) {
      EXPECT_NE(werr.message().find("corrupt store file"), std::string::npos)
          << c.name << ": " << werr.message();
      EXPECT_LE(seen, kKeys) << c.name;
    } else {
      EXPECT_TRUE(werr.ok()) << c.name << ": " << werr.message();
      EXPECT_EQ(seen, kKeys) << c.name;
    }

    // Lookups either work or fail cleanly; none reads outside the mapping
    // (run under ASan) or hangs.
    Error gerr = db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.GetBucket("reports");
      for (int i = 0; i < kKeys; i += 7) {
        auto r = b->Find(Format("key%05d", i));
        if (r.error && r.error.message().find("corrupt store file") == std::string::npos) {
          return r.error;
        }
      }
      return Error();
    });
    EXPECT_TRUE(gerr.ok()) << c.name << ": " << gerr.message();

    // Every write is refused before anything reaches the disk, whichever
    // part of the tree it touches.
    for (int i = 0; i < kKeys; i += 97) {
      Error uerr = db->Update([&](Tx& tx) -> Error {
        Bucket* b = tx.GetBucket("reports");
        if (b == nullptr) return Error::New("no bucket");
        if (Error e = b->Put(Format("key%05d", i), "new")) return e;
        return b->Delete(Format("key%05d", i + 1));
      });
      EXPECT_NE(uerr.message().find("corrupt store file"), std::string::npos)
          << c.name << ": " << uerr.message();
    }
    Error uerr = db->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("new").error; });
    EXPECT_NE(uerr.message().find("corrupt store file"), std::string::npos)
        << c.name << ": " << uerr.message();
    ASSERT_TRUE(db->Close().ok());
    EXPECT_TRUE(ReadFileBytes(path) == l.f) << c.name << ": file changed";
  }
}

}  // namespace
}  // namespace velmoria::kv
