/*
 * Converts between raw page bytes and in-memory values, and refuses bytes that break the layout.
 * EncodeMetaPage and CheckMetaBody share MetaChecksum, so writer and checker hash the same 56
 * bytes. DecodeMeta checks nothing; a caller that needs a valid meta runs CheckMetaBody on the
 * same body. Nothing here keeps state, and the node and bucket views point into the caller's
 * bytes, which must outlive them.
 */
#include "store/file/format.h"

#include <vector>

#include "base/format.h"

namespace velmoria::kv {

uint64_t Fnv1a64(const uint8_t* data, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) {
    h ^= data[i];
    // The product wraps modulo 2^64, as the hash requires; xor before multiply is what separates
    // FNV-1a from FNV-1.
    h *= 1099511628211ull;
  }
  return h;
}

Meta DecodeMeta(const uint8_t* b) {
  Meta m;
  m.magic = Load32(b + 0);
  m.version = Load32(b + 4);
  m.page_size = Load32(b + 8);
  m.flags = Load32(b + 12);
  m.root = Load64(b + 16);
  m.sequence = Load64(b + 24);
  m.freelist = Load64(b + 32);
  m.hwm = Load64(b + 40);
  m.txid = Load64(b + 48);
  m.checksum = Load64(b + 56);
  return m;
}

uint64_t MetaChecksum(const uint8_t* body) { return Fnv1a64(body, kMetaChecksummed); }

void EncodeMetaPage(const Meta& m, uint64_t page_id, bool with_checksum, uint8_t* page,
                    size_t page_size) {
  std::memset(page, 0, page_size);
  EncodePageHeader(PageHeader{page_id, kMetaPage, 0, 0}, page);
  uint8_t* b = page + kPageHeaderSize;
  Store32(b + 0, m.magic);
  Store32(b + 4, m.version);
  Store32(b + 8, m.page_size);
  Store32(b + 12, m.flags);
  Store64(b + 16, m.root);
  Store64(b + 24, m.sequence);
  Store64(b + 32, m.freelist);
  Store64(b + 40, m.hwm);
  Store64(b + 48, m.txid);
  // Written last because the sum is taken over the bytes already stored at `b`; m.checksum is
  // ignored. Zero marks the body as unchecked.
  Store64(b + 56, with_checksum ? MetaChecksum(b) : 0);
}

Error CheckMetaBody(const uint8_t* body) {
  const uint64_t sum = Load64(body + 56);
  if (sum != 0 && sum != MetaChecksum(body)) return Error::New("checksum error");
  if (Load32(body) != kMagic) return Error::New("invalid database");
  if (Load32(body + 4) != kVersion) return Error::New("version mismatch");
  return Error();
}

std::string InitialFileImage(uint32_t page_size) {
  std::string buf(4 * static_cast<size_t>(page_size), '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  for (uint64_t i = 0; i < 2; i++) {
    Meta m;
    m.page_size = page_size;
    // Root and freelist match the two pages encoded after the loop, and hwm 4 counts slots 0 to 3.
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = i;
    EncodeMetaPage(m, i, /*with_checksum=*/false, p + i * page_size, page_size);
  }
  EncodePageHeader(PageHeader{2, kFreelistPage, 0, 0}, p + 2 * page_size);
  EncodePageHeader(PageHeader{3, kLeafPage, 0, 0}, p + 3 * page_size);
  return buf;
}

Result<uint64_t> GrowthSize(uint64_t x, uint32_t page_size) {
  if (x > kMaxMapSize) return {0, Error::New("mmap too large")};
  for (int shift = 15; shift <= 30; shift++) {
    if (x <= (1ull << shift)) return {1ull << shift, Error()};
  }
  // For x = 1 GiB + 1 and page size 3000, this gives 2147483648, and the next line adds 352 to
  // reach 2147484000.
  uint64_t sz = (x + kMaxMapStep - 1) / kMaxMapStep * kMaxMapStep;
  if (page_size != 0 && sz % page_size != 0) sz = (sz / page_size + 1) * page_size;
  // Rounding can pass the limit even when x does not: 2^48 - 1 rounds up to 2^48 and is cut back.
  if (sz > kMaxMapSize) sz = kMaxMapSize;
  return {sz, Error()};
}

Error Corrupt(std::string_view detail) {
  std::string s = "corrupt store file: ";
  s.append(detail);
  return Error::New(std::move(s));
}

Result<PageView> MakeNodeView(const uint8_t* data, uint64_t size, uint64_t id) {
  if (size < kPageHeaderSize) return {{}, Corrupt(Format("page %d is truncated", id))};
  PageView v;
  v.data = data;
  v.size = size;
  v.id = id;
  v.header = DecodePageHeader(data);
  // Bits outside the four kinds are ignored, but exactly one kind may be set: branch and leaf
  // together (0x03) match neither.
  const uint16_t kind = v.header.flags & (kBranchPage | kLeafPage | kMetaPage | kFreelistPage);
  if (kind != kBranchPage && kind != kLeafPage) {
    return {{}, Corrupt(Format("page %d is not a branch or leaf page (flags %x)", id,
                               v.header.flags))};
  }
  // A 4096-byte page fits 255 elements; 256 would need 16 + 4096 = 4112 bytes.
  if (kPageHeaderSize + kElementSize * static_cast<uint64_t>(v.header.count) > size) {
    return {{}, Corrupt(Format("page %d: %d elements do not fit in the page", id,
                               v.header.count))};
  }
  return {v, Error()};
}

Error ElementOutsidePage(const PageView& v, size_t i) {
  return Corrupt(Format("page %d: element %d lies outside the page", v.id, i));
}

Result<BucketValue> DecodeBucketValue(std::string_view value) {
  if (value.size() < kBucketHeaderSize) {
    return {{}, Corrupt(Format("bucket value of %d bytes is too short", value.size()))};
  }
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  BucketValue b;
  b.root = Load64(p);
  b.sequence = Load64(p + 8);
  // Page 0 is a meta page, so root 0 can mean "inline". Only the image's length is checked here;
  // MakeNodeView checks its kind and elements.
  if (b.root == 0) {
    b.inline_page = value.substr(kBucketHeaderSize);
    if (b.inline_page.size() < kPageHeaderSize) {
      return {{}, Corrupt("inline bucket without a page image")};
    }
  }
  return {b, Error()};
}

}  // namespace velmoria::kv
