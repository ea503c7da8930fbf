/*
 * Edits one in-memory page and turns it into its stored form. Put and Del find their place by
 * binary search in LowerBound, so inodes must stay sorted by key without duplicates. Write then
 * lays out a header, a table of fixed-size elements and the packed keys and values.
 */
#include "store/file/node.h"

#include <algorithm>
#include <cstring>

namespace velmoria::kv {

size_t Node::LowerBound(std::string_view k) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), k,
                             [](const Inode& in, std::string_view x) { return in.key < x; });
  return static_cast<size_t>(it - inodes.begin());
}

void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child, uint32_t flags) {
  // The element keeps its position when new_key differs from old_key, so new_key must still sort
  // between its neighbours.
  const size_t i = LowerBound(old_key);
  if (i == inodes.size() || inodes[i].key != old_key) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i), Inode{});
  }
  Inode& in = inodes[i];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = child;
}

void Node::Del(std::string_view k) {
  const size_t i = LowerBound(k);
  if (i == inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(i));
  unbalanced = true;
}

void Node::Write(uint64_t id, uint32_t overflow, uint8_t* out) const {
  EncodePageHeader(PageHeader{id, leaf ? kLeafPage : kBranchPage,
                              static_cast<uint16_t>(inodes.size()), overflow},
                   out);
  uint8_t* elems = out + kPageHeaderSize;
  uint8_t* data = elems + kElementSize * inodes.size();
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    uint8_t* e = elems + kElementSize * i;
    // Positions count from the element itself, not from the page. With two leaf elements and data
    // "ab" for the first, the first has 48 - 16 = 32 and the second 50 - 32 = 18.
    const auto pos = static_cast<uint32_t>(data - e);
    if (leaf) {
      Store32(e, in.flags);
      Store32(e + 4, pos);
      Store32(e + 8, static_cast<uint32_t>(in.key.size()));
      Store32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(e, pos);
      Store32(e + 4, static_cast<uint32_t>(in.key.size()));
      Store64(e + 8, in.pgid);
    }
    if (!in.key.empty()) std::memcpy(data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf && !in.value.empty()) {
      std::memcpy(data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

}  // namespace velmoria::kv
