// In-memory copy of a branch or leaf page that a read-write transaction is
// changing. Keys and values are views into the mapping (whose old versions
// stay mapped until the transaction ends) or into the transaction's own
// storage, so they stay valid for the whole transaction.
//
// Thread safety: belongs to the one writer.
#ifndef VELMORIA_STORE_FILE_NODE_H_
#define VELMORIA_STORE_FILE_NODE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/file/format.h"

namespace velmoria::kv {

class Bucket;

struct Inode {
  uint32_t flags = 0;  // leaf element flags
  uint64_t pgid = 0;   // branch child
  std::string_view key;
  std::string_view value;
};

struct Node {
  Bucket* bucket = nullptr;
  bool leaf = true;
  bool unbalanced = false;
  bool spilled = false;
  bool removed = false;
  std::string_view key;   // the key the parent knows this node by
  uint64_t pgid = 0;      // former (then new) page id; 0 for a new or inline node
  uint32_t overflow = 0;  // overflow of the former page
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialised children
  std::vector<Inode> inodes;

  // 16 plus, per element, 16 plus key and value sizes.
  uint64_t Size() const {
    uint64_t s = kPageHeaderSize;
    for (const Inode& in : inodes) s += kElementSize + in.key.size() + in.value.size();
    return s;
  }
  size_t MinKeys() const { return leaf ? 1 : 2; }

  // Index of the first element whose key is >= `key`.
  size_t LowerBound(std::string_view key) const;

  // Replaces the element keyed `old_key` (or inserts one when absent).
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t pgid, uint32_t flags);
  // Removes the element `key`, if present, and marks the node unbalanced.
  void Del(std::string_view key);

  // Writes the node as a page: header (id, flags, count, overflow) then the
  // elements and packed data. `out` must hold Size() bytes.
  void Write(uint64_t id, uint32_t overflow, uint8_t* out) const;

  std::string_view FirstKey() const { return inodes.empty() ? key : inodes.front().key; }
};

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_NODE_H_
