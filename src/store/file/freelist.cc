/*
 * Tracks reusable page ids in two pools and converts them to and from freelist pages. Free parks
 * ids under the transaction that freed them, Release moves them to the free pool once no older
 * reader remains by the caller's count, and Allocate draws from that pool alone. An allocated id
 * is in neither pool until it is freed again. AllIds joins both pools into the ascending list that
 * a page needs, and ReadFreelistPage returns ids in the order Reset requires.
 */
#include "store/file/freelist.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"
#include "store/file/format.h"

namespace velmoria::kv {

void Freelist::Reset(std::vector<uint64_t> ids) {
  free_ = std::move(ids);
  pending_.clear();
}

void Freelist::Release(uint64_t min_reader) {
  std::vector<uint64_t> released;
  // The map is ordered by txid, so the loop can stop at the first transaction not below
  // `min_reader`.
  for (auto it = pending_.begin(); it != pending_.end() && it->first < min_reader;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  // Ids from several Free calls may be out of order, and std::merge needs both inputs sorted.
  // Allocate in turn relies on the ascending result to find runs.
  std::sort(released.begin(), released.end());
  std::vector<uint64_t> merged;
  merged.reserve(free_.size() + released.size());
  std::merge(free_.begin(), free_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  free_ = std::move(merged);
}

void Freelist::Free(uint64_t txid, uint64_t first, uint64_t count) {
  auto& ids = pending_[txid];
  for (uint64_t i = 0; i < count; i++) ids.push_back(first + i);
}

uint64_t Freelist::Allocate(size_t n) {
  if (n == 0 || free_.size() < n) return 0;
  size_t run_start = 0;
  for (size_t i = 0; i < free_.size(); i++) {
    // A gap starts a new run. For {3, 5, 6, 8, 9, 10} and n = 3, run_start moves to 1, then 3; at
    // i = 5 the run is 3 long and 8 is returned.
    if (i > 0 && free_[i] != free_[i - 1] + 1) run_start = i;
    if (i - run_start + 1 == n) {
      const uint64_t first = free_[run_start];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(run_start),
                  free_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return first;
    }
  }
  return 0;
}

size_t Freelist::Count() const {
  size_t n = free_.size();
  for (const auto& [txid, ids] : pending_) n += ids.size();
  return n;
}

Result<std::vector<uint64_t>> Freelist::AllIds() const {
  std::vector<uint64_t> all = free_;
  for (const auto& [txid, ids] : pending_) all.insert(all.end(), ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so comparing neighbours finds a repeat within one pool or
  // across both.
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); i++) {
    if (all[i] == all[i - 1]) return {{}, Corrupt(Format("page %d freed twice", all[i]))};
  }
  return {std::move(all), Error()};
}

Result<std::vector<uint64_t>> ReadFreelistPage(const uint8_t* data, uint64_t size,
                                               uint64_t id, uint64_t hwm) {
  if (size < kPageHeaderSize) return {{}, Corrupt(Format("freelist page %d is truncated", id))};
  const PageHeader h = DecodePageHeader(data);
  if (!(h.flags & kFreelistPage)) {
    return {{}, Corrupt(Format("page %d is not a freelist page (flags %x)", id, h.flags))};
  }
  uint64_t n = h.count;
  uint64_t off = kPageHeaderSize;
  if (h.count == kFreelistLongCount) {
    if (size < kPageHeaderSize + 8) {
      return {{}, Corrupt(Format("freelist page %d is truncated", id))};
    }
    n = Load64(data + kPageHeaderSize);
    off += 8;
  }
  // Dividing the space instead of multiplying `n` keeps a huge stored count from overflowing, and
  // the test must precede the vector sized by `n`.
  if (n > (size - off) / 8) {
    return {{}, Corrupt(Format("freelist page %d: %d ids do not fit in the page", id, n))};
  }
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t v = Load64(data + off + 8 * i);
    // Ids 0 and 1 are the meta pages. Comparing with the previous id catches both duplicates and
    // descending order.
    if (v < 2 || v >= hwm || (i > 0 && v <= ids[i - 1])) {
      return {{}, Corrupt(Format("freelist page %d: bad free id %d", id, v))};
    }
    ids[i] = v;
  }
  return {std::move(ids), Error()};
}

uint64_t FreelistPageBytes(uint64_t n) {
  // 65534 ids take 524288 bytes; one more takes 524304, as the count word is added too.
  return kPageHeaderSize + (n >= kFreelistLongCount ? 8 : 0) + 8 * n;
}

void WriteFreelistPage(const std::vector<uint64_t>& ids, uint64_t id, uint32_t overflow,
                       uint8_t* page) {
  const uint64_t n = ids.size();
  uint8_t* p = page + kPageHeaderSize;
  // The cast drops high bits for large lists (70000 becomes 4464), but the long form replaces it.
  // Ids are written in the order given, so the caller must pass them ascending for
  // ReadFreelistPage to accept them.
  uint16_t count = static_cast<uint16_t>(n);
  if (n >= kFreelistLongCount) {
    count = kFreelistLongCount;
    Store64(p, n);
    p += 8;
  }
  EncodePageHeader(PageHeader{id, kFreelistPage, count, overflow}, page);
  for (uint64_t i = 0; i < n; i++) Store64(p + 8 * i, ids[i]);
}

}  // namespace velmoria::kv
