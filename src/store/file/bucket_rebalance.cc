// Commit, first step: nodes that lost elements are rebalanced by moving an
// element over from a sibling or merging with it; a root branch with one
// child is replaced by the child, and empty nodes leave their parents.
#include <algorithm>

#include "base/format.h"
#include "store/file/bucket.h"
#include "store/file/node.h"
#include "store/file/tx.h"

namespace velmoria::kv {

void Bucket::removeChild(Node* parent, Node* child) {
  auto& c = parent->children;
  c.erase(std::remove(c.begin(), c.end(), child), c.end());
}

Result<Node*> Bucket::sibling(Node* n, bool next) {
  Node* p = n->parent;
  const size_t i = p->LowerBound(n->key);
  if (i == p->inodes.size() || p->inodes[i].key != n->key) {
    return {nullptr, Corrupt(Format("page %d: node not found in its parent", n->pgid))};
  }
  if (next) {
    if (i + 1 >= p->inodes.size()) return {nullptr, Error()};
    return childAt(p, i + 1);
  }
  if (i == 0) return {nullptr, Error()};
  return childAt(p, i - 1);
}

Error Bucket::rebalance() {
  const std::vector<Node*> order = node_order_;
  for (Node* n : order) {
    if (n->removed || !n->unbalanced) continue;
    if (Error err = rebalanceNode(n)) return err;
  }
  for (auto& [name, child] : buckets_) {
    if (Error err = child->rebalance()) return err;
  }
  return Error();
}

Error Bucket::rebalanceNode(Node* n) {
  if (!n->unbalanced || n->removed) return Error();
  n->unbalanced = false;
  const uint64_t threshold = tx_->meta_.page_size / 4;
  if (n->Size() > threshold && n->inodes.size() > n->MinKeys()) return Error();

  auto dropNode = [this](Node* gone) {
    if (gone->pgid != 0) {
      tx_->freePage(gone->pgid, gone->overflow);
      nodes_.erase(gone->pgid);
    }
    gone->removed = true;
    gone->inodes.clear();
    gone->children.clear();
  };

  if (n->parent == nullptr) {
    // A root branch with a single child is replaced by that child.
    if (!n->leaf && n->inodes.size() == 1) {
      auto [child, err] = childAt(n, 0);
      if (err) return err;
      n->leaf = child->leaf;
      n->inodes = child->inodes;
      n->children = child->children;
      for (Node* c : n->children) c->parent = n;
      child->children.clear();
      dropNode(child);
    }
    return Error();
  }

  Node* parent = n->parent;
  if (n->inodes.empty()) {
    parent->Del(n->key);
    removeChild(parent, n);
    dropNode(n);
    return rebalanceNode(parent);
  }

  const size_t index = parent->LowerBound(n->key);
  const bool use_next = index == 0;
  auto [target, serr] = sibling(n, use_next);
  if (serr) return serr;
  if (target == nullptr) return Error();  // an only child: nothing to balance with
  if (target->leaf != n->leaf) return Corrupt("sibling pages of different kinds");

  auto reparent = [this](const Inode& in, Node* from, Node* to) {
    if (to->leaf) return;
    auto it = nodes_.find(in.pgid);
    if (it == nodes_.end() || it->second->parent != from) return;
    removeChild(from, it->second);
    it->second->parent = to;
    to->children.push_back(it->second);
  };

  if (target->inodes.size() > target->MinKeys()) {
    if (use_next) {
      const Inode moved = target->inodes.front();
      reparent(moved, target, n);
      n->inodes.push_back(moved);
      target->inodes.erase(target->inodes.begin());
      parent->Put(target->key, target->inodes[0].key, {}, target->pgid, 0);
      target->key = target->inodes[0].key;
    } else {
      const Inode moved = target->inodes.back();
      reparent(moved, target, n);
      n->inodes.insert(n->inodes.begin(), moved);
      target->inodes.pop_back();
      // The previous sibling's key in the parent may be above its first
      // element (a smaller key went into a first child); the moved element
      // may carry exactly that key, so the sibling is keyed by its own first
      // element again before this node takes the moved key.
      parent->Put(target->key, target->inodes[0].key, {}, target->pgid, 0);
      target->key = target->inodes[0].key;
    }
    parent->Put(n->key, n->inodes[0].key, {}, n->pgid, 0);
    n->key = n->inodes[0].key;
    return Error();
  }

  if (use_next) {
    for (const Inode& in : target->inodes) reparent(in, target, n);
    n->inodes.insert(n->inodes.end(), target->inodes.begin(), target->inodes.end());
    parent->Del(target->key);
    removeChild(parent, target);
    dropNode(target);
  } else {
    for (const Inode& in : n->inodes) reparent(in, n, target);
    target->inodes.insert(target->inodes.end(), n->inodes.begin(), n->inodes.end());
    parent->Del(n->key);
    removeChild(parent, n);
    dropNode(n);
  }
  return rebalanceNode(parent);
}

}  // namespace velmoria::kv
