// The on-disk layout of a store file, written down once.
//
// A store file is a sequence of page slots of P bytes each (P = 4096 for a
// new file; an existing file's P is the page-size field of meta page 0).
// Every page starts with a 16-byte header:
//
//   offset 0  u64 page id        the page's own number
//   offset 8  u16 flags          kBranchPage, kLeafPage, kMetaPage, kFreelistPage
//   offset 10 u16 count          elements (branch, leaf) or free ids (freelist)
//   offset 12 u32 overflow       further slots this page spans
//
// Pages 0 and 1 are meta pages (body of 64 bytes at offset 16, see Meta);
// they take turns recording the last committed transaction. Branch and leaf
// pages start with `count` 16-byte elements followed by the packed keys (and
// values); each element's position is counted from the element itself. A
// freelist page holds ascending page ids of 8 bytes; with 0xFFFF or more ids
// the count field holds 0xFFFF and the first 8 body bytes hold the real count.
// All integers are little-endian. docs/store-file.md describes the format in
// full.
//
// Thread safety: everything here is a pure function of its arguments.
#ifndef VELMORIA_STORE_FILE_FORMAT_H_
#define VELMORIA_STORE_FILE_FORMAT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoria::kv {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kDefaultPageSize = 4096;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr size_t kMetaBodySize = 64;
inline constexpr size_t kMetaChecksummed = 56;  // body bytes covered by the checksum
inline constexpr size_t kBucketHeaderSize = 16;  // root page id, sequence

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

inline constexpr uint32_t kBucketElement = 0x01;  // leaf element flag: nested bucket

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElements = 65534;
inline constexpr uint16_t kFreelistLongCount = 0xFFFF;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFFull;  // 2^48 - 1
inline constexpr uint64_t kMaxMapStep = 1ull << 30;          // 1 GiB

// Page sizes this store opens: powers of two from 512 bytes to 1 GiB. A
// power of two keeps every page a multiple of the 8-byte freelist ids and
// of the system's page for the mapping; other sizes are refused at open.
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 1u << 30;
inline constexpr bool ValidPageSize(uint32_t ps) {
  return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0;
}

// Deeper trees (or buckets nested deeper) than this are taken for a loop in
// a damaged file.
inline constexpr int kMaxTreeDepth = 256;

// Writer policy constants.
inline constexpr double kFillFraction = 0.5;  // default; a bucket may set its own
inline constexpr double kMinFillFraction = 0.1;
inline constexpr double kMaxFillFraction = 1.0;
inline constexpr size_t kMinKeysPerPage = 2;

static_assert(kPageHeaderSize + kMetaBodySize == 80);

inline uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) {
  return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// FNV-1a, 64 bits.
uint64_t Fnv1a64(const uint8_t* data, size_t n);

// The 64-byte meta body, decoded.
struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t page_size = kDefaultPageSize;
  uint32_t flags = 0;
  uint64_t root = 0;       // root page of the top-level bucket
  uint64_t sequence = 0;   // top-level bucket sequence, kept as found
  uint64_t freelist = 0;   // freelist page id
  uint64_t hwm = 0;        // high-water mark: number of slots ever allocated
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Decodes the body that starts at `body` (page offset 16).
Meta DecodeMeta(const uint8_t* body);

// The checksum of an encoded body: FNV-1a of its first 56 bytes.
uint64_t MetaChecksum(const uint8_t* body);

// Writes a full meta page image (header with `page_id`, flags kMetaPage, the
// body with its checksum computed when `with_checksum`, zeros after it) into
// `page`, which must hold `page_size` bytes.
void EncodeMetaPage(const Meta& m, uint64_t page_id, bool with_checksum, uint8_t* page,
                    size_t page_size);

// The meta check, in its fixed order: "checksum error" (non-zero checksum
// that does not match), "invalid database" (magic), "version mismatch".
Error CheckMetaBody(const uint8_t* body);

// The bytes of a new file's four pages (meta 0 and 1, empty freelist page 2,
// empty leaf page 3) for page size `page_size`.
std::string InitialFileImage(uint32_t page_size);

// Growth rule: the mapping size for a needed size `x`. Powers of two from
// 32 KiB to 1 GiB, then multiples of 1 GiB rounded up to a multiple of
// `page_size`. Fails with "mmap too large" beyond kMaxMapSize.
Result<uint64_t> GrowthSize(uint64_t x, uint32_t page_size);

// A page header, decoded.
struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};

inline PageHeader DecodePageHeader(const uint8_t* p) {
  return PageHeader{Load64(p), Load16(p + 8), Load16(p + 10), Load32(p + 12)};
}
inline void EncodePageHeader(const PageHeader& h, uint8_t* p) {
  Store64(p, h.id);
  Store16(p + 8, h.flags);
  Store16(p + 10, h.count);
  Store32(p + 12, h.overflow);
}

// A branch or leaf page (or an inline bucket's page image) inside a byte
// range that is known to be readable. Element accessors check that every
// position lies inside the range and report a corrupt page otherwise.
struct PageView {
  const uint8_t* data = nullptr;  // start of the page header
  uint64_t size = 0;              // readable bytes from `data`
  uint64_t id = 0;                // page id, for messages (0 for inline images)
  PageHeader header;

  bool IsLeaf() const { return header.flags & kLeafPage; }
  bool IsBranch() const { return header.flags & kBranchPage; }
  size_t Count() const { return header.count; }
};

struct LeafElement {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
};

struct BranchElement {
  std::string_view key;
  uint64_t child = 0;
};

// Makes a view of the node page at `data` (`size` readable bytes), checking
// that the header fits, the page is a branch or a leaf and the element array
// fits. `id` names the page in messages (0 for an inline page image).
Result<PageView> MakeNodeView(const uint8_t* data, uint64_t size, uint64_t id);

// The error for element `i` of `v` lying outside the view.
Error ElementOutsidePage(const PageView& v, size_t i);

// Element `i` of a view; `i` < Count(). Fails when a key or value lies
// outside the view. Inline: these sit on every lookup's path.
inline bool ElementInView(const PageView& v, uint64_t elem_off, uint64_t pos, uint64_t n) {
  const uint64_t start = elem_off + pos;
  return start <= v.size && n <= v.size - start;
}

inline Error ReadLeafElement(const PageView& v, size_t i, LeafElement* out) {
  const uint64_t off = kPageHeaderSize + kElementSize * i;
  const uint8_t* e = v.data + off;
  const uint32_t pos = Load32(e + 4);
  const uint32_t ksize = Load32(e + 8);
  const uint32_t vsize = Load32(e + 12);
  if (!ElementInView(v, off, pos, static_cast<uint64_t>(ksize) + vsize)) {
    return ElementOutsidePage(v, i);
  }
  out->flags = Load32(e);
  out->key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  out->value = std::string_view(reinterpret_cast<const char*>(e + pos + ksize), vsize);
  return Error();
}

inline Error ReadBranchElement(const PageView& v, size_t i, BranchElement* out) {
  const uint64_t off = kPageHeaderSize + kElementSize * i;
  const uint8_t* e = v.data + off;
  const uint32_t pos = Load32(e);
  const uint32_t ksize = Load32(e + 4);
  if (!ElementInView(v, off, pos, ksize)) return ElementOutsidePage(v, i);
  out->key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  out->child = Load64(e + 8);
  return Error();
}

// The key of element `i`, leaf or branch.
inline Error ReadKey(const PageView& v, size_t i, std::string_view* key) {
  const uint64_t off = kPageHeaderSize + kElementSize * i;
  const uint8_t* e = v.data + off;
  const bool leaf = v.IsLeaf();
  const uint32_t pos = Load32(leaf ? e + 4 : e);
  const uint32_t ksize = Load32(leaf ? e + 8 : e + 4);
  const uint64_t extent = leaf ? static_cast<uint64_t>(ksize) + Load32(e + 12) : ksize;
  if (!ElementInView(v, off, pos, extent)) return ElementOutsidePage(v, i);
  *key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  return Error();
}

// A bucket value: header and, for an inline bucket, its page image.
struct BucketValue {
  uint64_t root = 0;
  uint64_t sequence = 0;
  std::string_view inline_page;  // the page image after the header when root == 0
};
Result<BucketValue> DecodeBucketValue(std::string_view value);

// "corrupt store file: " + detail.
Error Corrupt(std::string_view detail);

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_FORMAT_H_
