// Commit, second step: the tree is written out bottom-up, nested buckets
// first. Small buckets become inline values of their parents; every other
// changed node is split where it must be and written to a fresh run of
// pages, its former page being freed.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "store/file/bucket.h"
#include "store/file/node.h"
#include "store/file/tx.h"

namespace velmoria::kv {

void Bucket::SetFillFraction(double fraction) {
  // Written so that a NaN takes the lower bound.
  fill_ = fraction >= kMaxFillFraction   ? kMaxFillFraction
          : fraction >= kMinFillFraction ? fraction
                                         : kMinFillFraction;
}

bool Bucket::inlineable() const {
  const Node* n = root_node_;
  if (n == nullptr || !n->leaf) return false;
  uint64_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    if (in.flags & kBucketElement) return false;
    size += kElementSize + in.key.size() + in.value.size();
    if (size > tx_->meta_.page_size / 4) return false;
  }
  return true;
}

Error Bucket::freeAll() {
  // Only called for a bucket whose tree is a single leaf in memory; its
  // former pages (if any) are that leaf's page, the rest having been freed
  // while rebalancing.
  if (root_node_ != nullptr && root_node_->pgid != 0) {
    tx_->freePage(root_node_->pgid, root_node_->overflow);
    root_node_->pgid = 0;
  }
  return Error();
}

std::vector<Node*> Bucket::split(Node* n) {
  const uint64_t ps = tx_->meta_.page_size;
  const auto threshold = static_cast<uint64_t>(static_cast<double>(ps) * fill_);
  const std::vector<Inode>& in = n->inodes;
  auto elSize = [&](size_t i) {
    return kElementSize + in[i].key.size() + in[i].value.size();
  };
  // Find the cut points first (one pass over the elements), then build the
  // parts: the rest after a cut is split again while it still needs it.
  std::vector<size_t> cuts;
  size_t start = 0;
  uint64_t rest = n->Size();
  for (;;) {
    const size_t count = in.size() - start;
    if (count <= 2 * kMinKeysPerPage || (rest < ps && count <= kMaxElements)) break;
    // Cut before the first element from the third on (leaving at least two
    // behind) that would take the running size beyond the fill threshold.
    // A part never takes more elements than a page's count field holds.
    size_t cut = 0;
    uint64_t size = kPageHeaderSize, part = 0;
    for (size_t i = 0; i + kMinKeysPerPage < count; i++) {
      cut = i;
      const uint64_t el = elSize(start + i);
      if (i >= kMinKeysPerPage && (size + el > threshold || i == kMaxElements)) break;
      size += el;
    }
    for (size_t i = 0; i < cut; i++) part += elSize(start + i);
    cuts.push_back(start + cut);
    rest -= part;
    start += cut;
  }
  if (cuts.empty()) return {n};

  if (n->parent == nullptr) {
    Node* root = newNode(/*leaf=*/false, nullptr);
    root->children.push_back(n);
    n->parent = root;
  }
  std::vector<Node*> parts = {n};
  for (size_t c = 0; c < cuts.size(); c++) {
    const size_t end = c + 1 < cuts.size() ? cuts[c + 1] : in.size();
    Node* next = newNode(n->leaf, n->parent);
    n->parent->children.push_back(next);
    next->inodes.assign(in.begin() + static_cast<std::ptrdiff_t>(cuts[c]),
                        in.begin() + static_cast<std::ptrdiff_t>(end));
    parts.push_back(next);
  }
  n->inodes.resize(cuts[0]);
  return parts;
}

Error Bucket::spillNode(Node* n) {
  if (n->spilled) return Error();
  const uint64_t ps = tx_->meta_.page_size;
  std::sort(n->children.begin(), n->children.end(),
            [](const Node* a, const Node* b) { return a->FirstKey() < b->FirstKey(); });
  for (size_t i = 0; i < n->children.size(); i++) {
    if (Error err = spillNode(n->children[i])) return err;
  }
  n->children.clear();

  for (Node* part : split(n)) {
    if (part->inodes.size() > kMaxElements) {
      return Error::New(Format("a node of %d elements is more than a page can count", part->inodes.size()));
    }
    if (part->pgid != 0) {
      tx_->freePage(part->pgid, part->overflow);
      part->pgid = 0;
    }
    const uint64_t size = part->Size();
    const size_t pages = static_cast<size_t>(size / ps + 1);
    uint64_t id = 0;
    auto [buf, err] = tx_->allocate(pages, &id);
    if (err) return err;
    part->pgid = id;
    part->overflow = static_cast<uint32_t>(pages - 1);
    part->Write(id, part->overflow, buf);
    part->spilled = true;
    if (part->parent != nullptr) {
      const std::string_view old_key = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->Put(old_key, part->inodes[0].key, {}, part->pgid, 0);
      part->key = part->inodes[0].key;
    }
  }
  // A split root made a new root above it: write that one too.
  if (n->parent != nullptr && n->parent->pgid == 0 && !n->parent->spilled) {
    return spillNode(n->parent);
  }
  return Error();
}

Error Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      if (Error err = child->freeAll()) return err;
      child->value_.root = 0;
      const Node* r = child->root_node_;
      uint8_t* buf = tx_->keepBuffer(kBucketHeaderSize + r->Size());
      Store64(buf, 0);
      Store64(buf + 8, child->value_.sequence);
      r->Write(0, 0, buf + kBucketHeaderSize);
      value = std::string_view(reinterpret_cast<const char*>(buf),
                               kBucketHeaderSize + r->Size());
    } else {
      if (Error err = child->spill()) return err;
      uint8_t* buf = tx_->keepBuffer(kBucketHeaderSize);
      Store64(buf, child->value_.root);
      Store64(buf + 8, child->value_.sequence);
      value = std::string_view(reinterpret_cast<const char*>(buf), kBucketHeaderSize);
    }
    if (child->root_node_ == nullptr) continue;  // nothing of it was changed
    bool exact = false;
    LeafElement e;
    auto [n, err] = leafFor(name, &exact, &e);
    if (err) return err;
    if (!exact || !(e.flags & kBucketElement)) {
      return Corrupt(Format("bucket %q is missing from its parent", name));
    }
    n->Put(e.key, e.key, value, 0, kBucketElement);
  }
  if (root_node_ == nullptr) return Error();
  if (Error err = spillNode(root_node_)) return err;
  while (root_node_->parent != nullptr) root_node_ = root_node_->parent;
  value_.root = root_node_->pgid;
  return Error();
}

}  // namespace velmoria::kv
