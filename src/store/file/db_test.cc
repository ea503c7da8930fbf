#include "store/file/db.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "store/file/check.h"
#include "store/file/testing/fault_io.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

std::unique_ptr<DB> MustOpen(const std::string& path, const Options& opts = {}) {
  auto [db, err] = DB::Open(path, opts);
  EXPECT_TRUE(err.ok()) << err.message();
  return std::move(db);
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

uint64_t U64(const std::string& f, size_t off) {
  return Load64(reinterpret_cast<const uint8_t*>(f.data()) + off);
}
uint32_t U32(const std::string& f, size_t off) {
  return Load32(reinterpret_cast<const uint8_t*>(f.data()) + off);
}
uint16_t U16(const std::string& f, size_t off) {
  return Load16(reinterpret_cast<const uint8_t*>(f.data()) + off);
}

// A report-sized record: 16-byte key, 100-byte value.
std::string Key16(int i) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016x", i);
  return buf;
}
std::string Value100(int i) { return std::string(100, static_cast<char>('a' + i % 26)); }

Error InsertReport(DB& db, const std::string& key, const std::string& value) {
  return db.Update([&](Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucketIfNotExists("reports");
    if (err) return err;
    return b->Put(key, value);
  });
}

TEST(NewFile, LayoutAndFirstBytes) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  const mode_t old = umask(022);
  auto db = MustOpen(path);
  umask(old);
  ASSERT_TRUE(db->Close().ok());

  const std::string f = ReadFileBytes(path);
  ASSERT_EQ(f.size(), 32768u);
  const std::string want80 =
      Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0xED, 0xDA, 0x0C, 0xED, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(f.substr(0, 80), want80);
  std::string page1 = want80;
  page1[0] = 1;
  page1[64] = 1;
  EXPECT_EQ(f.substr(4096, 80), page1);
  EXPECT_EQ(f.substr(80, 4096 - 80), std::string(4096 - 80, '\0'));
  // Freelist page 2 and the empty leaf page 3.
  EXPECT_EQ(f.substr(8192, 16), Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.substr(12288, 16), Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}));
  // Four zero pages follow.
  EXPECT_EQ(f.substr(16384), std::string(16384, '\0'));

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(NewFile, ZeroLengthFileGetsTheInitialLayout) {
  TempDir dir;
  const std::string path = dir.File("empty.db");
  WriteFileBytes(path, "");
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Close().ok());
  TempDir dir2;
  auto db2 = MustOpen(dir2.File("fresh.db"));
  ASSERT_TRUE(db2->Close().ok());
  EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(dir2.File("fresh.db")));
}

TEST(Commit, FirstInsertBytes) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  const std::string before = ReadFileBytes(path);
  ASSERT_TRUE(InsertReport(*db, Key16(1), Value100(1)).ok());
  const std::string f = ReadFileBytes(path);
  ASSERT_EQ(f.size(), 32768u);

  // Page 4: the top-level leaf with the one key "reports".
  const size_t p4 = 4 * 4096;
  EXPECT_EQ(U64(f, p4), 4u);
  EXPECT_EQ(U16(f, p4 + 8), 0x02);
  EXPECT_EQ(U16(f, p4 + 10), 1);
  EXPECT_EQ(U32(f, p4 + 12), 0u);
  EXPECT_EQ(U32(f, p4 + 16), 1u);    // element flags: nested bucket
  EXPECT_EQ(U32(f, p4 + 20), 16u);   // position
  EXPECT_EQ(U32(f, p4 + 24), 7u);    // key size
  EXPECT_EQ(U32(f, p4 + 28), 164u);  // value size
  EXPECT_EQ(f.substr(p4 + 32, 7), "reports");
  const size_t v = p4 + 39;
  EXPECT_EQ(f.substr(v, 16), std::string(16, '\0'));  // inline bucket header
  EXPECT_EQ(f.substr(v + 16, 16), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(U32(f, v + 32), 0u);
  EXPECT_EQ(U32(f, v + 36), 16u);
  EXPECT_EQ(U32(f, v + 40), 16u);
  EXPECT_EQ(U32(f, v + 44), 100u);
  EXPECT_EQ(f.substr(v + 48, 16), Key16(1));
  EXPECT_EQ(f.substr(v + 64, 100), Value100(1));
  EXPECT_EQ(f.substr(v + 164, 4096 - 39 - 164), std::string(4096 - 39 - 164, '\0'));

  // Page 5: the freelist with ids 2 and 3.
  const size_t p5 = 5 * 4096;
  EXPECT_EQ(f.substr(p5, 32), Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 2, 0, 0, 0, 0, 0,  //
                                     2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));

  // Page 0: the meta of transaction 2; page 1 unchanged.
  EXPECT_EQ(U64(f, 16 + 16), 4u);  // root
  EXPECT_EQ(U64(f, 16 + 32), 5u);  // freelist
  EXPECT_EQ(U64(f, 16 + 40), 6u);  // high-water mark
  EXPECT_EQ(U64(f, 16 + 48), 2u);  // transaction id
  EXPECT_EQ(f.substr(72, 8), Bytes({0x6E, 0x33, 0x1B, 0x2C, 0x7A, 0x6D, 0xF9, 0xEE}));
  EXPECT_EQ(f.substr(80, 4096 - 80), std::string(4096 - 80, '\0'));
  EXPECT_EQ(f.substr(4096, 4096), before.substr(4096, 4096));
  ASSERT_TRUE(db->Close().ok());
  Error cerr = CheckFile(path);
  EXPECT_TRUE(cerr.ok()) << cerr.message();
}

// Only changed nodes are written: deleting a key that is not there changes
// no node, so the commit writes a new freelist page and a meta page only.
TEST(Commit, DeleteOfAMissingKeyWritesOnlyTheFreelist) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(InsertReport(*db, Key16(1), Value100(1)).ok());
  const std::string before = ReadFileBytes(path);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucketIfNotExists("reports");
    if (err) return err;
    return b->Delete(Key16(2));
  }).ok());
  const std::string f = ReadFileBytes(path);
  ASSERT_EQ(f.size(), before.size());

  // Page 1: the meta of transaction 3, root still on page 4, the freelist
  // moved to page 2 (the first free id), high-water mark unchanged.
  Meta m;
  m.root = 4;
  m.freelist = 2;
  m.hwm = 6;
  m.txid = 3;
  std::string meta(4096, '\0');
  EncodeMetaPage(m, 1, true, reinterpret_cast<uint8_t*>(meta.data()), 4096);
  EXPECT_TRUE(f.substr(4096, 4096) == meta);
  // Page 2: the freelist with ids 3 and 5 (the old freelist page).
  EXPECT_EQ(f.substr(2 * 4096, 32), Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 2, 0, 0, 0, 0, 0,  //
                                           3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  // Every other byte of the file is as it was: page 4 was not rewritten.
  std::string rest_before = before, rest_after = f;
  for (std::string* s : {&rest_before, &rest_after}) {
    s->replace(4096, 4096, 4096, '\0');
    s->replace(2 * 4096, 32, 32, '\0');
  }
  EXPECT_TRUE(rest_after == rest_before);
  ASSERT_TRUE(db->Close().ok());
  Error cerr = CheckFile(path);
  EXPECT_TRUE(cerr.ok()) << cerr.message();
}

TEST(Commit, MetaPagesAlternate) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  for (int t = 2; t <= 7; t++) {
    const std::string before = ReadFileBytes(path);
    ASSERT_TRUE(InsertReport(*db, Key16(t), Value100(t)).ok());
    const std::string after = ReadFileBytes(path);
    const size_t written = (t % 2) * 4096, other = ((t + 1) % 2) * 4096;
    EXPECT_EQ(U64(after, written), static_cast<uint64_t>(t % 2)) << t;
    EXPECT_EQ(U64(after, written + 64), static_cast<uint64_t>(t)) << t;
    EXPECT_EQ(after.substr(other, 4096), before.substr(other, 4096)) << t;
  }
}

// The bucket value of "reports" in the top-level leaf at the root page.
std::string ReportsValue(const std::string& f) {
  const uint64_t t0 = U64(f, 64), t1 = U64(f, 4096 + 64);
  const size_t meta = t0 > t1 ? 0 : 4096;
  const size_t page = U64(f, meta + 32) * 4096;
  EXPECT_EQ(U16(f, page + 10), 1);
  const size_t e = page + 16;
  return f.substr(e + U32(f, e + 4) + U32(f, e + 8), U32(f, e + 12));
}

TEST(Commit, EighthReportMovesBucketToItsOwnPage) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  for (int i = 1; i <= 8; i++) {
    ASSERT_TRUE(InsertReport(*db, Key16(i), Value100(i)).ok());
    const std::string f = ReadFileBytes(path);
    const std::string bv = ReportsValue(f);
    if (i <= 7) {
      EXPECT_EQ(bv.size(), 16u + 16 + 132u * i) << i;
      EXPECT_EQ(U64(bv, 0), 0u) << i;
    } else {
      ASSERT_EQ(bv.size(), 16u);
      const uint64_t root = U64(bv, 0);
      ASSERT_NE(root, 0u);
      EXPECT_EQ(U16(f, root * 4096 + 8), 0x02);
      EXPECT_EQ(U16(f, root * 4096 + 10), 8);
    }
  }
  ASSERT_TRUE(db->Close().ok());
  ASSERT_TRUE(CheckFile(path).ok());
}

// A bucket's fill fraction sets where its commit cuts a node that it
// splits: keys put in ascending order fill every page but the last up to
// that fraction of the page size (one more element would pass it). Outside
// the range, the nearest bound holds; a NaN takes the lower one.
TEST(Commit, FillFractionSetsWhereSplitsCut) {
  struct Case {
    const char* name;
    double set;  // < 0: not set
    double fill;
  };
  const Case cases[] = {
      {"default", -1, 0.5},  {"three quarters", 0.75, 0.75}, {"whole page", 1.0, 1.0},
      {"above range", 2.0, 1.0}, {"below range", 0.01, 0.1},     {"NaN", std::nan(""), 0.1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("a.db");
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Error {
      auto [b, err] = tx.CreateBucketIfNotExists("a");
      if (err) return err;
      if (c.set >= 0 || std::isnan(c.set)) b->SetFillFraction(c.set);
      for (int i = 0; i < 200; i++) {
        if (Error e = b->Put(Key16(i), Value100(i))) return e;
      }
      return Error();
    }).ok()) << c.name;
    ASSERT_TRUE(db->Close().ok());
    ASSERT_TRUE(CheckFile(path).ok()) << c.name;

    const std::string f = ReadFileBytes(path);
    const uint64_t t0 = U64(f, 64), t1 = U64(f, 4096 + 64);
    const size_t top = U64(f, (t0 > t1 ? 0 : 4096) + 32) * 4096;
    const size_t e = top + 16;
    const size_t root = U64(f, e + U32(f, e + 4) + U32(f, e + 8)) * 4096;
    ASSERT_EQ(U16(f, root + 8), 0x01) << c.name;  // a branch over the leaves
    const size_t leaves = U16(f, root + 10);
    const uint64_t limit = static_cast<uint64_t>(4096 * c.fill);
    const uint64_t element = 16 + 16 + 100;
    for (size_t i = 0; i + 1 < leaves; i++) {
      const size_t be = root + 16 + 16 * i;
      const size_t leaf = U64(f, be + 8) * 4096;
      const uint64_t size = 16 + element * U16(f, leaf + 10);
      EXPECT_LE(size, std::max<uint64_t>(limit, 16 + 2 * element)) << c.name << " leaf " << i;
      EXPECT_GT(size + element, limit) << c.name << " leaf " << i;
    }
  }
}

TEST(Commit, GrowthWhenPageSevenIsAllocated) {
  struct Case {
    size_t value_size;
    uint64_t hwm;
    size_t file_size;
  };
  // 100 bytes: inline bucket, pages 4 (leaf) and 5 (freelist).
  // 2000 bytes: bucket page 4, top-level leaf 5, freelist 6: (6+1+1)*4096 = 32768.
  // 5000 bytes: bucket pages 4-5, leaf 6, freelist 7: grows to 65536.
  for (const Case c : {Case{100, 6, 32768}, Case{2000, 7, 32768}, Case{5000, 8, 65536}}) {
    TempDir dir;
    const std::string path = dir.File("a.db");
    auto db = MustOpen(path);
    ASSERT_TRUE(InsertReport(*db, Key16(1), std::string(c.value_size, 'x')).ok());
    const std::string f = ReadFileBytes(path);
    EXPECT_EQ(U64(f, 56), c.hwm) << c.value_size;
    EXPECT_EQ(f.size(), c.file_size) << c.value_size;
    ASSERT_TRUE(db->Close().ok());
    EXPECT_TRUE(CheckFile(path).ok()) << c.value_size;
  }
}

TEST(Commit, RollbackLeavesFileUnchanged) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(InsertReport(*db, Key16(i), Value100(i)).ok());
  const std::string before = ReadFileBytes(path);
  Error err = db->Update([&](Tx& tx) -> Error {
    auto [b, e] = tx.CreateBucketIfNotExists("other");
    if (e) return e;
    if (Error pe = b->Put("k", std::string(9000, 'z'))) return pe;
    Bucket* r = tx.GetBucket("reports");
    for (int i = 0; i < 20; i++) {
      if (Error de = r->Delete(Key16(i))) return de;
    }
    return Error::New("changed my mind");
  });
  EXPECT_EQ(err.message(), "changed my mind");
  EXPECT_EQ(ReadFileBytes(path), before);
  // The store still holds the committed state and accepts the next commit.
  ASSERT_TRUE(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("other"), nullptr);
    EXPECT_EQ(tx.GetBucket("reports")->Get(Key16(3)), Value100(3));
    return Error();
  }).ok());
  ASSERT_TRUE(InsertReport(*db, "zz", "1").ok());
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(CheckFile(path).ok());
}

// ForEachFrom over a tree of several levels, committed and with changes in
// memory: it starts at the first key at or above `start` and stops where fn
// says.
TEST(Walk, ForEachFromStartsAtTheKeyAndStopsWhenAsked) {
  TempDir dir;
  auto db = MustOpen(dir.File("walk.db"));
  // 3000 keys of 100-byte values: three levels of pages.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucketIfNotExists("reports");
    if (err) return err;
    for (int i = 0; i < 3000; i += 2) {
      if (Error e = b->Put(Key16(i), Value100(i))) return e;
    }
    return Error();
  }).ok());
  struct Case {
    std::string start;
    int take;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Key16(0), 2, {Key16(0), Key16(2)}},
      {"", 1, {Key16(0)}},
      {Key16(1001), 3, {Key16(1002), Key16(1004), Key16(1006)}},   // between keys
      {Key16(2998), 5, {Key16(2998)}},                             // the last key
      {Key16(2999), 5, {}},                                        // past the end
      {Key16(1000).substr(0, 15), 2, {Key16(992), Key16(994)}},  // a prefix
  };
  for (bool inMemory : {false, true}) {
    auto check = [&](Tx& tx) -> Error {
      Bucket* b = tx.GetBucket("reports");
      if (b == nullptr) return Error::New("no bucket");
      if (inMemory) {
        // Changes of this transaction are walked too.
        if (Error e = b->Put(Key16(1003), "x")) return e;
        if (Error e = b->Delete(Key16(1003))) return e;
      }
      for (const Case& c : cases) {
        std::vector<std::string> got;
        Error e = b->ForEachFrom(c.start, [&](std::string_view k, std::string_view v,
                                              bool* stop) -> Error {
          EXPECT_EQ(v.size(), 100u);
          got.emplace_back(k);
          *stop = static_cast<int>(got.size()) == c.take;
          return Error();
        });
        if (e) return e;
        EXPECT_EQ(got, c.want) << "from " << c.start << (inMemory ? " (in memory)" : "");
      }
      return Error();
    };
    if (inMemory) {
      EXPECT_EQ(db->Update([&](Tx& tx) -> Error {
        if (Error e = check(tx)) return e;
        return Error::New("rollback");
      }).message(), "rollback");
    } else {
      ASSERT_TRUE(db->View(check).ok());
    }
  }
  // An error from fn ends the walk and comes back as it is.
  Error err = db->View([](Tx& tx) -> Error {
    return tx.GetBucket("reports")->ForEachFrom(
        Key16(10), [](std::string_view, std::string_view, bool*) { return Error::New("enough"); });
  });
  EXPECT_EQ(err.message(), "enough");
}

TEST(Errors, BucketAndKeyTexts) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  // The top-level bucket holds only buckets when this engine writes it; a
  // plain value there is made by turning the bucket "plain" into one.
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("plain").error; }).ok());
    ASSERT_TRUE(db->Close().ok());
    std::string f = ReadFileBytes(path);
    const uint64_t root = U64(f, 16 + 16);  // transaction 2 is in meta page 0
    ASSERT_EQ(U16(f, root * 4096 + 10), 1);
    ASSERT_EQ(U32(f, root * 4096 + 16), 1u);
    Store32(reinterpret_cast<uint8_t*>(f.data()) + root * 4096 + 16, 0);
    WriteFileBytes(path, f);
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("plain"), nullptr);
    return Error();
  }).ok());
  // A 2 GiB range that is never touched, for the value size check.
  const size_t big = 2147483647;
  void* mem = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  struct Case {
    const char* name;
    std::function<Error(Tx&)> fn;
    const char* want;
  };
  const Case cases[] = {
      {"empty bucket name", [](Tx& tx) { return tx.CreateBucketIfNotExists("").error; },
       "bucket name required"},
      {"empty key", [](Tx& tx) { return tx.CreateBucketIfNotExists("b").value->Put("", "v"); },
       "key required"},
      {"key of 32769", [](Tx& tx) {
         return tx.CreateBucketIfNotExists("b").value->Put(std::string(32769, 'k'), "v");
       }, "key too large"},
      {"value too large", [&](Tx& tx) {
         return tx.CreateBucketIfNotExists("b").value->Put(
             "k", std::string_view(static_cast<const char*>(mem), big));
       }, "value too large"},
      {"put over a bucket", [](Tx& tx) {
         Bucket* b = tx.CreateBucketIfNotExists("b").value;
         if (Error e = b->CreateBucketIfNotExists("nested").error) return e;
         return b->Put("nested", "v");
       }, "incompatible value"},
      {"delete a bucket key", [](Tx& tx) {
         Bucket* b = tx.CreateBucketIfNotExists("b").value;
         if (Error e = b->CreateBucketIfNotExists("nested").error) return e;
         return b->Delete("nested");
       }, "incompatible value"},
      {"bucket over a value", [](Tx& tx) {
         Bucket* b = tx.CreateBucketIfNotExists("b").value;
         if (Error e = b->Put("plain", "v")) return e;
         return b->CreateBucketIfNotExists("plain").error;
       }, "incompatible value"},
      {"top-level bucket over a value", [](Tx& tx) {
         // "plain" is a plain value of the top-level bucket (see above).
         return tx.CreateBucketIfNotExists("plain").error;
       }, "incompatible value"},
      {"key of 32768 is fine", [](Tx& tx) {
         return tx.CreateBucketIfNotExists("b").value->Put(std::string(32768, 'k'), "v");
       }, ""},
      {"absent key delete is fine", [](Tx& tx) {
         return tx.CreateBucketIfNotExists("b").value->Delete("absent");
       }, ""},
  };
  for (const auto& c : cases) {
    Error got = db->Update([&](Tx& tx) -> Error {
      Error e = c.fn(tx);
      return e ? e : Error::New("");  // roll back either way
    });
    EXPECT_EQ(got.message(), c.want) << c.name;
  }
  munmap(mem, big);

  // Read-only transactions refuse changes.
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("b").error; }).ok());
  EXPECT_EQ(db->View([](Tx& tx) { return tx.GetBucket("b")->Put("k", "v"); }).message(),
            "tx not writable");
  EXPECT_EQ(db->View([](Tx& tx) { return tx.CreateBucketIfNotExists("c").error; }).message(),
            "tx not writable");
}

TEST(Errors, LookupsOfWrongKinds) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.CreateBucketIfNotExists("b").value;
    if (Error e = b->Put("plain", "v")) return e;
    return b->CreateBucketIfNotExists("nested").error;
  }).ok());
  ASSERT_TRUE(db->View([](Tx& tx) -> Error {
    Bucket* b = tx.GetBucket("b");
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(tx.GetBucket("missing"), nullptr);
    EXPECT_EQ(b->GetBucket("plain"), nullptr);   // a plain value is no bucket
    EXPECT_EQ(b->Get("nested"), std::nullopt);   // a bucket has no value
    EXPECT_EQ(b->Get("absent"), std::nullopt);
    EXPECT_EQ(b->Get("plain"), "v");
    std::vector<std::pair<std::string, std::string>> seen;
    EXPECT_TRUE(b->ForEach([&](std::string_view k, std::string_view v) {
      seen.emplace_back(k, v);
      return Error();
    }).ok());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"nested", ""},
                                                                      {"plain", "v"}}));
    // An error from the function stops the walk and comes back unchanged.
    int calls = 0;
    EXPECT_EQ(b->ForEach([&](std::string_view, std::string_view) {
      calls++;
      return Error::New("stop");
    }).message(), "stop");
    EXPECT_EQ(calls, 1);
    return Error();
  }).ok());
}

TEST(Errors, ClosedDatabase) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(db->Update([](Tx&) { return Error(); }).message(), "database not open");
  EXPECT_EQ(db->View([](Tx&) { return Error(); }).message(), "database not open");
  EXPECT_TRUE(db->Close().ok());
}

TEST(Errors, FnErrorComesBackFromView) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  EXPECT_EQ(db->View([](Tx&) { return Error::New("mine"); }).message(), "mine");
}

// Number of mappings of `path` in this process.
int MappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) n++;
  }
  return n;
}

// A transaction's function that throws (an allocation failure, say) leaves
// the store as if it had returned an error: a reader is unregistered, so the
// pages later commits free are reused, and a writer's replaced mapping is
// released.
TEST(Errors, ThrowingFunctionsLeaveNothingBehind) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto io = std::make_shared<testing::FaultIO>();
  Options opts;
  opts.io = io;
  auto db = MustOpen(path, opts);
  auto put = [&](char c) { return InsertReport(*db, "k", std::string(3000, c)); };
  ASSERT_TRUE(put('0').ok());

  EXPECT_THROW(db->View([](Tx&) -> Error { throw std::runtime_error("view"); }),
               std::runtime_error);
  const std::string before = ReadFileBytes(path);
  EXPECT_THROW(db->Update([](Tx& tx) -> Error {
    if (Error e = tx.CreateBucketIfNotExists("reports").value->Put("other", "v")) return e;
    throw std::runtime_error("update");
  }), std::runtime_error);
  EXPECT_TRUE(ReadFileBytes(path) == before);

  // With no reader left, every commit reuses the pages of the one before.
  ASSERT_TRUE(put('1').ok());
  ASSERT_TRUE(put('2').ok());
  uint64_t hwm = 0;
  ASSERT_TRUE(db->View([&](Tx& tx) { hwm = tx.meta().hwm; return Error(); }).ok());
  for (char c = '3'; c <= '9'; c++) ASSERT_TRUE(put(c).ok());
  ASSERT_TRUE(db->View([&](Tx& tx) {
    EXPECT_EQ(tx.meta().hwm, hwm) << "freed pages were held back for a reader that is gone";
    EXPECT_EQ(tx.GetBucket("reports")->Get("other"), std::nullopt);
    return Error();
  }).ok());

  // A throw inside a commit that grew the file: the old mapping goes too.
  ASSERT_EQ(MappingsOf(path), 1);
  bool mapped = false;
  io->before = [&](testing::Op op, uint64_t, size_t) -> Error {
    if (op == testing::Op::kMap) mapped = true;
    if (op == testing::Op::kWrite && mapped) throw std::runtime_error("write");
    return Error();
  };
  EXPECT_THROW(InsertReport(*db, "big", std::string(200000, 'b')), std::runtime_error);
  io->before = nullptr;
  EXPECT_TRUE(mapped);
  EXPECT_EQ(MappingsOf(path), 1);
  ASSERT_TRUE(InsertReport(*db, "big", std::string(200000, 'b')).ok());
  ASSERT_TRUE(db->View([](Tx& tx) { return CheckTx(tx); }).ok());
  ASSERT_TRUE(db->Close().ok());
}

TEST(Open, LockedFileTimesOut) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  auto db = MustOpen(path);
  Options opts;
  const auto start = std::chrono::steady_clock::now();
  auto [db2, err] = DB::Open(path, opts);
  EXPECT_EQ(err.message(), "timeout");
  EXPECT_EQ(db2, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Released on close: the next open succeeds.
  ASSERT_TRUE(db->Close().ok());
  auto db3 = MustOpen(path);
  EXPECT_NE(db3, nullptr);
}

// A page-0 meta that is broken in a given way.
std::string BreakMeta(std::string f, size_t page_off, const std::string& how) {
  uint8_t* b = reinterpret_cast<uint8_t*>(f.data()) + page_off + 16;
  if (how == "torn") {
    std::memset(b + 32, 0x5A, 24);  // half a meta write: fields changed, old checksum
  } else if (how == "magic") {
    Store32(b, 0x12345678);
    Store64(b + 56, MetaChecksum(b));
  } else if (how == "version") {
    Store32(b + 4, 3);
    Store64(b + 56, MetaChecksum(b));
  } else if (how == "zeros") {
    std::memset(b, 0, 64);
  }
  return f;
}

std::string MakeStore(const TempDir& dir, int reports) {
  const std::string path = dir.File("src.db");
  auto db = MustOpen(path);
  for (int i = 0; i < reports; i++) EXPECT_TRUE(InsertReport(*db, Key16(i), Value100(i)).ok());
  EXPECT_TRUE(db->Close().ok());
  return ReadFileBytes(path);
}

int CountReports(DB& db) {
  int n = 0;
  Error err = db.View([&](Tx& tx) -> Error {
    Bucket* b = tx.GetBucket("reports");
    if (b == nullptr) return Error();
    return b->ForEach([&](std::string_view, std::string_view) {
      n++;
      return Error();
    });
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return n;
}

TEST(Open, RefusesFilesThatAreNotStores) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* want;
  };
  auto zeros = [] { return std::string(8192, '\0'); };
  const Case cases[] = {
      {"zeros", zeros, "meta0 error: invalid database"},
      {"text", [] { return std::string(10000, 'x'); }, "meta0 error: checksum error"},
      {"bytes 72-79 zero", [] {
         std::string s(5000, 'x');
         std::memset(s.data() + 72, 0, 8);
         return s;
       }, "meta0 error: invalid database"},
      {"short non-empty file", [] { return std::string(100, '\0'); }, "file size too small"},
      {"one valid page only", [] { return InitialFileImage(4096).substr(0, 4096); },
       "file size too small"},
      {"both metas torn", [] {
         std::string f = InitialFileImage(4096);
         uint8_t* p = reinterpret_cast<uint8_t*>(f.data());
         for (size_t off : {size_t{16}, size_t{4096 + 16}}) {
           Store64(p + off + 56, 1);  // a checksum that cannot match
         }
         return f;
       }, "meta0 error: checksum error"},
      {"both metas of version 3", [] {
         std::string f = InitialFileImage(4096);
         uint8_t* p = reinterpret_cast<uint8_t*>(f.data());
         Store32(p + 20, 3);
         Store32(p + 4096 + 20, 3);
         return f;
       }, "meta0 error: version mismatch"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("x.db");
    const std::string content = c.make();
    WriteFileBytes(path, content);
    auto [db, err] = DB::Open(path);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(ReadFileBytes(path), content) << c.name << ": file changed";
  }
}

TEST(Open, OneBadMetaPageOpensFromTheOther) {
  struct Case {
    const char* name;
    size_t page_off;
    std::string how;
    int reports;  // what the surviving meta page holds
  };
  // After 5 inserts (transactions 2..6) page 0 holds transaction 6 (5 reports)
  // and page 1 transaction 5 (4 reports).
  const Case cases[] = {
      {"page 0 torn", 0, "torn", 4},
      {"page 0 zeroed", 0, "zeros", 4},
      {"page 0 wrong magic", 0, "magic", 4},
      {"page 0 wrong version", 0, "version", 4},
      {"page 1 torn", 4096, "torn", 5},
      {"page 1 wrong magic", 4096, "magic", 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string good = MakeStore(dir, 5);
    const std::string path = dir.File("x.db");
    WriteFileBytes(path, BreakMeta(good, c.page_off, c.how));
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(CountReports(*db), c.reports) << c.name;
    EXPECT_TRUE(db->View([](Tx& tx) { return CheckTx(tx); }).ok()) << c.name;
    // The next commits overwrite the bad page; afterwards both pages pass.
    ASSERT_TRUE(InsertReport(*db, "next", "1").ok()) << c.name;
    ASSERT_TRUE(InsertReport(*db, "next2", "1").ok()) << c.name;
    ASSERT_TRUE(db->Close().ok());
    const std::string f = ReadFileBytes(path);
    EXPECT_TRUE(CheckMetaBody(reinterpret_cast<const uint8_t*>(f.data()) + 16).ok()) << c.name;
    EXPECT_TRUE(CheckMetaBody(reinterpret_cast<const uint8_t*>(f.data()) + 4096 + 16).ok())
        << c.name;
    auto db2 = MustOpen(path);
    EXPECT_EQ(CountReports(*db2), c.reports + 2) << c.name;
  }
}

TEST(Open, CurrentMetaIsTheGreaterTransaction) {
  struct Case {
    uint64_t t0, t1;
    int want_root_page;  // the root each meta names: page 0 names 3, page 1 names 9
  };
  for (const Case c : {Case{5, 4, 3}, Case{4, 5, 9}, Case{4, 4, 9}}) {
    // Two snapshots: page 0's root is the empty leaf 3, page 1's root is a
    // leaf at page 9 holding one bucket.
    std::string f = InitialFileImage(4096);
    f.resize(10 * 4096, '\0');
    auto* p = reinterpret_cast<uint8_t*>(f.data());
    Meta m;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 10;
    m.txid = c.t0;
    EncodeMetaPage(m, 0, true, p, 4096);
    m.root = 9;
    m.txid = c.t1;
    EncodeMetaPage(m, 1, true, p + 4096, 4096);
    // Freelist: 4..8 free (page 9 or 3 unaccounted for in one of the views;
    // not checked here).
    std::vector<uint64_t> ids = {4, 5, 6, 7, 8};
    EncodePageHeader(PageHeader{2, kFreelistPage, 5, 0}, p + 2 * 4096);
    for (size_t i = 0; i < ids.size(); i++) Store64(p + 2 * 4096 + 16 + 8 * i, ids[i]);
    // Page 9: a leaf with bucket "b" (inline, empty).
    uint8_t* l = p + 9 * 4096;
    EncodePageHeader(PageHeader{9, kLeafPage, 1, 0}, l);
    Store32(l + 16, 1);
    Store32(l + 20, 16);
    Store32(l + 24, 1);
    Store32(l + 28, 32);
    l[32] = 'b';
    EncodePageHeader(PageHeader{0, kLeafPage, 0, 0}, l + 33 + 16);
    TempDir dir;
    const std::string path = dir.File("x.db");
    WriteFileBytes(path, f);
    auto db = MustOpen(path);
    ASSERT_TRUE(db->View([&](Tx& tx) -> Error {
      EXPECT_EQ(tx.meta().root, static_cast<uint64_t>(c.want_root_page));
      EXPECT_EQ(tx.GetBucket("b") != nullptr, c.want_root_page == 9);
      return Error();
    }).ok());
  }
}

}  // namespace
}  // namespace velmoria::kv

namespace velmoria::kv {
namespace {

// With meta page 0 unreadable the page size is unknown; the other meta page
// is found at the offset that matches its own page size.
TEST(Open, BadFirstMetaPageWithAnotherPageSize) {
  for (uint32_t ps : {512u, 1024u, 8192u}) {
    TempDir dir;
    const std::string path = dir.File("p.db");
    std::string image = InitialFileImage(ps);
    image.resize(std::max<size_t>(image.size(), 32768), '\0');
    WriteFileBytes(path, image);
    {
      auto db = MustOpen(path);
      for (int i = 0; i < 3; i++) ASSERT_TRUE(InsertReport(*db, Key16(i), Value100(i)).ok());
      ASSERT_TRUE(db->Close().ok());  // transactions 2, 3, 4: page 0 holds 4, page 1 holds 3
    }
    std::string f = ReadFileBytes(path);
    std::memset(f.data() + 40, 0x77, 8);  // tear page 0's body
    WriteFileBytes(path, f);
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok()) << ps << ": " << err.message();
    EXPECT_EQ(db->page_size(), ps);
    EXPECT_EQ(CountReports(*db), 2) << ps;
    ASSERT_TRUE(db->View([](Tx& tx) { return CheckTx(tx); }).ok()) << ps;
  }
}

}  // namespace
}  // namespace velmoria::kv
