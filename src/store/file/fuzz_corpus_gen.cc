// Writes the seed files of fuzz_corpus/: small stores of several page sizes
// and shapes (inline and paged buckets, branch roots, overflow pages, nested
// buckets, a long freelist), each cut to the pages below its high-water mark.
//
//   store_file_fuzz_corpus_gen DIR
#include <cstdio>
#include <string>

#include "base/format.h"
#include "store/file/db.h"
#include "store/file/format.h"
#include "store/file/testing/temp_dir.h"

using namespace velmoria;
using namespace velmoria::kv;

namespace {

// Cuts a store file to its used pages and writes it elsewhere. The two meta pages start at offsets
// 0 and ps, each with its meta behind a 16-byte page header, and the page size is read from byte
// 24 of the first. With 512-byte pages and a mark of 6, the pages take 3072 bytes, so the 4096
// floor decides the length.
void Save(const std::string& from, const std::string& to) {
  std::string f = testing::ReadFileBytes(from);
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  const uint32_t ps = Load32(p + 24);
  const Meta m0 = DecodeMeta(p + 16), m1 = DecodeMeta(p + ps + 16);
  // The larger mark covers the pages of both metas, whichever is newer.
  const uint64_t hwm = std::max(m0.hwm, m1.hwm);
  f.resize(std::max<uint64_t>(hwm * ps, 4096));
  testing::WriteFileBytes(to, f);
}

// Returns 0 or 1 so that main can add up failures. DB::Open has no page size argument here, so
// another size is set by writing the initial image first.
int Make(const std::string& out, const std::string& name, uint32_t ps,
         const std::function<Error(Tx&)>& fill) {
  testing::TempDir dir;
  const std::string path = dir.File("seed.db");
  if (ps != kDefaultPageSize) {
    std::string image = InitialFileImage(ps);
    image.resize(std::max<size_t>(image.size(), 4096));
    testing::WriteFileBytes(path, image);
  }
  auto [db, err] = DB::Open(path);
  if (err) return std::fprintf(stderr, "%s: %s\n", name.c_str(), err.message().c_str()), 1;
  if (fill) {
    if (Error e = db->Update(fill)) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
    // A second commit so both meta pages and the freelist carry something.
    if (Error e = db->Update([](Tx& tx) -> Error {
          auto [b, be] = tx.CreateBucketIfNotExists("reports");
          if (be) return be;
          // nested-512 puts only 00000000 to 00000002 in this bucket, so there the key is absent.
          return b->Delete("00000003");
        })) {
      return 1;
    }
  }
  // The store is closed before Save reads its file.
  if (db->Close()) return 1;
  Save(path, out + "/" + name);
  return 0;
}

// Zero-padded numbers make key order equal numeric order, so the puts arrive sorted.
Error Reports(Tx& tx, int n, size_t size) {
  auto [b, e] = tx.CreateBucketIfNotExists("reports");
  if (e) return e;
  for (int i = 0; i < n; i++) {
    if (Error pe = b->Put(Format("%08d", i), std::string(size, 'v'))) return pe;
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s DIR\n", argv[0]), 2;
  const std::string out = argv[1];
  int bad = 0;
  bad += Make(out, "new-4096", 4096, nullptr);
  bad += Make(out, "inline-4096", 4096, [](Tx& tx) { return Reports(tx, 5, 100); });
  // As a leaf these need 16 + 6 * (16 + 8 + 100) = 760 bytes, more than one 512-byte page.
  bad += Make(out, "paged-512", 512, [](Tx& tx) { return Reports(tx, 6, 100); });
  bad += Make(out, "branch-512", 512, [](Tx& tx) { return Reports(tx, 40, 20); });
  // A single 2500-byte value is larger than two 1024-byte pages, which calls for overflow pages.
  bad += Make(out, "overflow-1024", 1024, [](Tx& tx) { return Reports(tx, 4, 2500); });
  bad += Make(out, "nested-512", 512, [](Tx& tx) -> Error {
    auto [a, e] = tx.CreateBucketIfNotExists("a");
    if (e) return e;
    auto [n, ne] = a->CreateBucketIfNotExists("inner");
    if (ne) return ne;
    for (int i = 0; i < 12; i++) {
      if (Error pe = n->Put(Format("%03d", i), std::string(30, 'n'))) return pe;
    }
    if (Error pe = a->Put("plain", "value")) return pe;
    return Reports(tx, 3, 10);
  });
  return bad == 0 ? 0 : 1;
}
