/*
 * Pins down the byte-level rules of the page format and the behaviour of the freelist. All but the
 * last test walk a table of cases and attach the case's name or input to a failure. Page tests
 * write an image, sometimes damage it, and read it back through the checking functions. The last
 * test is one ordered sequence in which each step depends on the ids left by the steps before it.
 */
#include "store/file/format.h"

#include <gtest/gtest.h>

#include <vector>

#include "store/file/freelist.h"

namespace velmoria::kv {
namespace {

// Fixed outputs are needed because meta checksums are written and checked with this same function:
// a changed hash would still agree with itself, yet reject checksums already on disk.
TEST(Fnv1a64, KnownValues) {
  struct Case {
    std::string in;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1a64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.want)
        << c.in;
  }
}

TEST(GrowthSize, Table) {
  struct Case {
    uint64_t need;
    uint32_t page;
    uint64_t want;
  };
  const uint64_t G = 1ull << 30;
  // The last case uses 3000, a size ValidPageSize refuses, because every accepted size divides 1
  // GiB and so never needs the second rounding.
  const Case cases[] = {
      {0, 4096, 32768},
      {1, 4096, 32768},
      {32768, 4096, 32768},
      {32769, 4096, 65536},
      {9 * 4096, 4096, 65536},
      {G, 4096, G},
      {G + 1, 4096, 2 * G},
      {5 * G - 7, 4096, 5 * G},
      {G + 1, 3000, 2 * G + (3000 - (2 * G) % 3000)},  // rounded up to a page multiple
  };
  for (const auto& c : cases) {
    auto [got, err] = GrowthSize(c.need, c.page);
    ASSERT_TRUE(err.ok()) << c.need;
    EXPECT_EQ(got, c.want) << c.need;
  }
  // The limit is inclusive: kMaxMapSize itself succeeds and one byte more fails.
  EXPECT_EQ(GrowthSize(kMaxMapSize + 1, 4096).error.message(), "mmap too large");
  EXPECT_TRUE(GrowthSize(kMaxMapSize, 4096).error.ok());
}

TEST(MetaCheck, OrderOfTests) {
  std::vector<uint8_t> page(4096);
  Meta m;
  m.root = 3;
  m.freelist = 2;
  m.hwm = 4;
  struct Case {
    const char* name;
    std::function<void(uint8_t* body)> mutate;
    const char* want;
  };
  // Byte 40 is the low byte of hwm, so the flip turns 4 into 5 under the old sum. The resummed and
  // version cases store a new sum after their change; otherwise the checksum test would stop them
  // before magic or version is read.
  const Case cases[] = {
      {"intact", [](uint8_t*) {}, ""},
      {"zero checksum means unchecked", [](uint8_t* b) { Store64(b + 56, 0); Store64(b + 16, 99); }, ""},
      {"changed field", [](uint8_t* b) { b[40] ^= 1; }, "checksum error"},
      // Checksum test comes first: a bad checksum with a bad magic reports the checksum.
      {"bad magic and sum", [](uint8_t* b) { b[0] = 0; }, "checksum error"},
      {"bad magic unchecked", [](uint8_t* b) { b[0] = 0; Store64(b + 56, 0); }, "invalid database"},
      {"bad magic resummed", [](uint8_t* b) { b[0] = 0; Store64(b + 56, MetaChecksum(b)); }, "invalid database"},
      {"version 1", [](uint8_t* b) { Store32(b + 4, 1); Store64(b + 56, MetaChecksum(b)); }, "version mismatch"},
  };
  for (const auto& c : cases) {
    // Encoding again for each case keeps one mutation from leaking into the next.
    EncodeMetaPage(m, 0, true, page.data(), page.size());
    c.mutate(page.data() + kPageHeaderSize);
    EXPECT_EQ(CheckMetaBody(page.data() + kPageHeaderSize).message(), c.want) << c.name;
  }
}

TEST(Freelist, CountFormsAtTheBoundary) {
  struct Case {
    uint64_t n;
    uint16_t count;
  };
  // 65534 is the largest count the header can hold directly; 65535 equals the long-form marker, so
  // it already needs the separate count word.
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{65534, 65534}, Case{65535, 0xFFFF},
                       Case{70000, 0xFFFF}}) {
    std::vector<uint64_t> ids(c.n);
    for (uint64_t i = 0; i < c.n; i++) ids[i] = i + 4;
    const uint64_t bytes = FreelistPageBytes(c.n);
    // Rounds up to whole 4096-byte slots: 65535 ids take 524304 bytes, hence 129 slots.
    std::vector<uint8_t> page((bytes / 4096 + 1) * 4096);
    WriteFreelistPage(ids, 9, 0, page.data());
    const PageHeader h = DecodePageHeader(page.data());
    EXPECT_EQ(h.count, c.count) << c.n;
    EXPECT_EQ(h.flags, kFreelistPage);
    if (c.n >= 0xFFFF) {
      EXPECT_EQ(Load64(page.data() + 16), c.n);
    }
    // The highest id is n + 3, so n + 10 as high-water mark admits them all.
    auto [got, err] = ReadFreelistPage(page.data(), page.size(), 9, c.n + 10);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got, ids) << c.n;
  }
}

TEST(Freelist, RejectsBadIds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  };
  // With a high-water mark of 100, valid ids run from 2 to 99.
  const Case cases[] = {
      {"meta page", {1, 5}},
      {"at high-water mark", {5, 100}},
      {"descending", {6, 5}},
      {"duplicate", {5, 5}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> page(4096);
    WriteFreelistPage(c.ids, 2, 0, page.data());
    auto [got, err] = ReadFreelistPage(page.data(), page.size(), 2, 100);
    EXPECT_FALSE(err.ok()) << c.name;
  }
  std::vector<uint8_t> page(4096);
  // After the header, 4080 bytes hold at most 510 ids, so the read fails on the count before
  // looking at an id.
  EncodePageHeader(PageHeader{2, kFreelistPage, 600, 0}, page.data());  // 600 ids do not fit
  EXPECT_FALSE(ReadFreelistPage(page.data(), page.size(), 2, 10000).error.ok());
}

TEST(Freelist, AllocateTakesFirstRunAndHoldsBack) {
  Freelist f;
  f.Reset({3, 5, 6, 8, 9, 10});
  // The longest run is 8, 9, 10, so four fail and three skip the shorter run 5, 6.
  EXPECT_EQ(f.Allocate(4), 0u);
  EXPECT_EQ(f.Allocate(3), 8u);
  EXPECT_EQ(f.Allocate(1), 3u);  // free: 5, 6
  f.Free(7, 20, 2);
  EXPECT_EQ(f.Count(), 4u);  // 5, 6 free; 20, 21 held back
  EXPECT_EQ(f.Allocate(2), 5u);
  EXPECT_EQ(f.Allocate(1), 0u);  // held back ids are not handed out
  // Release is strict: 7 leaves transaction 7's pages held back, and 8 frees them.
  f.Release(7);                  // a reader of transaction 7 still open
  EXPECT_EQ(f.Allocate(1), 0u);
  f.Release(8);
  EXPECT_EQ(f.Allocate(2), 20u);
  // Free accepts the repeated id without complaint; AllIds is where it surfaces.
  f.Free(9, 30, 1);
  f.Free(9, 30, 1);
  EXPECT_FALSE(f.AllIds().error.ok());
}

}  // namespace
}  // namespace velmoria::kv
