// Files this writer would not make itself: long freelists built by hand,
// and files damaged in ways that opening does not test. Other page sizes,
// overflow pages, branch roots and nested buckets with pages of their own
// are covered by the model test.
#include <gtest/gtest.h>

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

// Reads the layout of a store written by this engine, for damaging it.
struct Layout {
  std::string f;
  Meta meta;
  uint64_t bucket_root = 0;  // root page of "reports"

  uint8_t* page(uint64_t id) { return reinterpret_cast<uint8_t*>(f.data()) + id * 4096; }
  uint8_t* elem(uint64_t id, size_t i) { return page(id) + 16 + 16 * i; }
};

Layout ReadLayout(const std::string& path) {
  Layout l;
  l.f = ReadFileBytes(path);
  const auto* p = reinterpret_cast<const uint8_t*>(l.f.data());
  l.meta = DecodeMeta(p + (Load64(p + 64) > Load64(p + 4096 + 64) ? 0 : 4096) + 16);
  PageView v = MakeNodeView(p + l.meta.root * 4096, 4096, l.meta.root).value;
  LeafElement e;
  EXPECT_TRUE(ReadLeafElement(v, 0, &e).ok());
  l.bucket_root = Load64(reinterpret_cast<const uint8_t*>(e.value.data()));
  return l;
}

constexpr int kKeys = 600;

std::string GoodStore(const TempDir& dir) {
  const std::string path = dir.File("good.db");
  auto [db, err] = DB::Open(path);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.CreateBucketIfNotExists("reports").value;
    for (int i = 0; i < kKeys; i++) {
      if (Error e = b->Put(Format("key%05d", i), std::string(60, 'v'))) return e;
    }
    return Error();
  }).ok());
  EXPECT_TRUE(db->Close().ok());
  return path;
}

TEST(CorruptFile, OperationsFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> damage;
  };
  const Case cases[] = {
      {"child is the freelist page",
       [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, l.meta.freelist); }},
      {"child is a meta page", [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, 1); }},
      {"child at the high-water mark",
       [](Layout& l) { Store64(l.elem(l.bucket_root, 2) + 8, l.meta.hwm); }},
      {"child far beyond the file",
       [](Layout& l) { Store64(l.elem(l.bucket_root, 2) + 8, 1ull << 60); }},
      {"child is its own parent",
       [](Layout& l) { Store64(l.elem(l.bucket_root, 1) + 8, l.bucket_root); }},
      {"two elements share a child",
       [](Layout& l) {
         Store64(l.elem(l.bucket_root, 2) + 8, Load64(l.elem(l.bucket_root, 1) + 8));
       }},
      {"branch key outside the page",
       [](Layout& l) { Store32(l.elem(l.bucket_root, 0), 0x7FFFFFF0); }},
      {"leaf key size outside the page",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         Store32(l.elem(leaf, 3) + 8, 0xFFFFFFFF);
       }},
      {"leaf value outside the page",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         Store32(l.elem(leaf, 0) + 12, 5000);
       }},
      {"element count beyond the page",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         Store16(l.page(leaf) + 10, 60000);
       }},
      {"overflow beyond the file",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         Store32(l.page(leaf) + 12, 0xFFFFFFFF);
       }},
      {"page carries another id",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         Store64(l.page(leaf), leaf + 1);
       }},
      {"leaf keys out of order",
       [](Layout& l) {
         const uint64_t leaf = Load64(l.elem(l.bucket_root, 1) + 8);
         uint8_t* e = l.elem(leaf, 2);
         uint8_t* key = e + Load32(e + 4);
         key[0] = 'a';  // "key..." becomes "aey...": below its predecessors
       }},
      {"branch keys out of order",
       [](Layout& l) {
         uint8_t* e = l.elem(l.bucket_root, 2);
         uint8_t* key = e + Load32(e);
         key[0] = 'z';
       }},
      {"root of the bucket is a leaf element",
       [](Layout& l) { Store16(l.page(l.bucket_root) + 8, kFreelistPage); }},
  };
  TempDir dir;
  const std::string good = GoodStore(dir);
  ASSERT_TRUE(CheckFile(good).ok());
  Layout base = ReadLayout(good);
  ASSERT_NE(base.bucket_root, 0u);
  ASSERT_EQ(Load16(base.page(base.bucket_root) + 8), kBranchPage);

  for (const auto& c : cases) {
    Layout l = base;
    c.damage(l);
    const std::string path = dir.File("bad.db");
    WriteFileBytes(path, l.f);
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();

    // The checker names the damage.
    Error cerr = db->View([](Tx& tx) { return CheckTx(tx); });
    EXPECT_NE(cerr.message().find("corrupt store file"), std::string::npos)
        << c.name << ": " << cerr.message();

    // A walk of the bucket fails with a clear error.
    int seen = 0;
    Error werr = db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.GetBucket("reports");
      if (b == nullptr) return Error::New("no bucket");
      return b->ForEach([&](std::string_view, std::string_view) {
        seen++;
        return Error();
      });
    });
    EXPECT_NE(werr.message().find("corrupt store file"), std::string::npos)
        << c.name << ": " << werr.message();
    EXPECT_LE(seen, kKeys) << c.name;

    // Lookups and writes either work or fail cleanly; none reads outside the
    // mapping (run under ASan) or hangs.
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
    for (int i = 0; i < kKeys; i += 97) {
      Error uerr = db->Update([&](Tx& tx) -> Error {
        Bucket* b = tx.GetBucket("reports");
        if (Error e = b->Put(Format("key%05d", i), "new")) return e;
        return b->Delete(Format("key%05d", i + 1));
      });
      if (uerr) {
        EXPECT_NE(uerr.message().find("corrupt store file"), std::string::npos)
            << c.name << ": " << uerr.message();
      }
    }
    ASSERT_TRUE(db->Close().ok());
  }
}

}  // namespace
}  // namespace velmoria::kv
