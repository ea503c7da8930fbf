#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "store/file/db.h"
#include "store/file/node.h"

namespace velmoria::kv {

namespace {

// Deeper trees than this are taken for a cycle in a corrupt file.
constexpr int kMaxDepth = 256;

Error notWritable() { return Error::New("tx not writable"); }

}  // namespace

// Lets the walker below reach a bucket's pages.
struct BucketAccess {
  static Result<Bucket::PageOrNode> pageNode(const Bucket* b, uint64_t pgid) {
    return b->pageNode(pgid);
  }
};

namespace {

// Uniform element access over a node or a page.
struct Elems {
  const Node* node;
  const PageView* page;

  bool leaf() const { return node ? node->leaf : page->IsLeaf(); }
  size_t count() const { return node ? node->inodes.size() : page->Count(); }

  Error key(size_t i, std::string_view* k) const {
    if (node) {
      *k = node->inodes[i].key;
      return Error();
    }
    return ReadKey(*page, i, k);
  }
  Error leafAt(size_t i, LeafElement* e) const {
    if (node) {
      const Inode& in = node->inodes[i];
      *e = LeafElement{in.flags, in.key, in.value};
      return Error();
    }
    return ReadLeafElement(*page, i, e);
  }
  Error childAt(size_t i, uint64_t* child) const {
    if (node) {
      *child = node->inodes[i].pgid;
      return Error();
    }
    BranchElement be;
    Error err = ReadBranchElement(*page, i, &be);
    *child = be.child;
    return err;
  }
  // First index whose key is >= `k`.
  Error lowerBound(std::string_view k, size_t* out) const {
    size_t lo = 0, hi = count();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      std::string_view mk;
      if (Error err = key(mid, &mk)) return err;
      if (mk < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    *out = lo;
    return Error();
  }
};

}  // namespace

Bucket::Bucket(Tx* tx, const BucketValue& value) : tx_(tx), value_(value) {}
Bucket::~Bucket() = default;

Result<Bucket::PageOrNode> Bucket::pageNode(uint64_t pgid) const {
  PageOrNode pn;
  if (pgid == 0) {
    if (value_.root != 0) return {pn, Corrupt("tree refers to page 0")};
    if (root_node_ != nullptr) {
      pn.node = root_node_;
      return {pn, Error()};
    }
    auto [v, err] = MakeNodeView(reinterpret_cast<const uint8_t*>(value_.inline_page.data()),
                                 value_.inline_page.size(), 0);
    if (err) return {pn, err};
    if (!v.IsLeaf()) return {pn, Corrupt("inline bucket is not a leaf")};
    pn.page = v;
    return {pn, Error()};
  }
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(pgid); it != nodes_.end()) {
      pn.node = it->second;
      return {pn, Error()};
    }
  }
  auto [v, err] = tx_->nodePage(pgid);
  pn.page = v;
  return {pn, err};
}

Error Bucket::seekPath(std::string_view key, std::vector<std::pair<PageOrNode, size_t>>* path,
                       bool* exact, LeafElement* found) const {
  *exact = false;
  uint64_t pgid = value_.root;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    auto [pn, err] = pageNode(pgid);
    if (err) return err;
    Elems el{pn.node, pn.node ? nullptr : &pn.page};
    size_t i = 0;
    if (Error e = el.lowerBound(key, &i)) return e;
    if (el.leaf()) {
      if (path) path->emplace_back(pn, i);
      if (i < el.count()) {
        LeafElement e;
        if (Error lerr = el.leafAt(i, &e)) return lerr;
        if (e.key == key) {
          *exact = true;
          *found = e;
        }
      }
      return Error();
    }
    if (el.count() == 0) return Corrupt(Format("branch page %d has no elements", pgid));
    // The element with the key sought, else the last one below it, else the first.
    std::string_view k;
    if (i < el.count()) {
      if (Error e = el.key(i, &k)) return e;
    }
    if (i == el.count() || k != key) i = i > 0 ? i - 1 : 0;
    if (path) path->emplace_back(pn, i);
    if (Error e = el.childAt(i, &pgid)) return e;
  }
  return Corrupt("tree deeper than any store file can be (cycle?)");
}

Result<Node*> Bucket::node(uint64_t pgid, Node* parent, std::string_view key_in_parent) {
  if (pgid != 0) {
    if (auto it = nodes_.find(pgid); it != nodes_.end()) return {it->second, Error()};
  }
  PageView v;
  if (pgid == 0) {
    auto [pn, err] = pageNode(0);
    if (err) return {nullptr, err};
    if (pn.node) return {pn.node, Error()};
    v = pn.page;
  } else {
    auto [pv, err] = tx_->nodePage(pgid);
    if (err) return {nullptr, err};
    v = pv;
  }
  Node* n = newNode(v.IsLeaf(), parent);
  n->pgid = pgid;
  n->overflow = pgid == 0 ? 0 : v.header.overflow;
  n->inodes.resize(v.Count());
  for (size_t i = 0; i < v.Count(); i++) {
    Inode& in = n->inodes[i];
    if (v.IsLeaf()) {
      LeafElement e;
      if (Error err = ReadLeafElement(v, i, &e)) return {nullptr, err};
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      BranchElement e;
      if (Error err = ReadBranchElement(v, i, &e)) return {nullptr, err};
      if (e.child < 2 || e.child >= tx_->meta_.hwm) {
        return {nullptr, Corrupt(Format("page %d: child page %d is out of range", pgid, e.child))};
      }
      in.key = e.key;
      in.pgid = e.child;
    }
    if (in.key.empty() || (i > 0 && in.key <= n->inodes[i - 1].key)) {
      return {nullptr, Corrupt(Format("page %d: keys out of order", pgid))};
    }
  }
  if (parent != nullptr) {
    n->key = key_in_parent;
    parent->children.push_back(n);
  } else {
    n->key = n->inodes.empty() ? std::string_view() : n->inodes[0].key;
    root_node_ = n;
  }
  nodes_[pgid] = n;
  node_order_.push_back(n);
  return {n, Error()};
}

Result<Node*> Bucket::rootNode() {
  if (root_node_ != nullptr) return {root_node_, Error()};
  return node(value_.root, nullptr, {});
}

Result<Node*> Bucket::childAt(Node* n, size_t index) {
  if (n->leaf || index >= n->inodes.size()) {
    return {nullptr, Corrupt(Format("page %d: no child %d", n->pgid, index))};
  }
  return node(n->inodes[index].pgid, n, n->inodes[index].key);
}

Result<Node*> Bucket::leafFor(std::string_view key, bool* exact, LeafElement* found) {
  std::vector<std::pair<PageOrNode, size_t>> path;
  if (Error err = seekPath(key, &path, exact, found)) return {nullptr, err};
  auto [n, err] = rootNode();
  if (err) return {nullptr, err};
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto [c, cerr] = childAt(n, path[i].second);
    if (cerr) return {nullptr, cerr};
    n = c;
  }
  if (!n->leaf) return {nullptr, Corrupt(Format("page %d: expected a leaf", n->pgid))};
  return {n, Error()};
}

Node* Bucket::newNode(bool leaf, Node* parent) {
  tx_->nodes_.push_back(std::make_unique<Node>());
  Node* n = tx_->nodes_.back().get();
  n->bucket = this;
  n->leaf = leaf;
  n->parent = parent;
  return n;
}

Result<std::optional<std::string_view>> Bucket::Find(std::string_view key) const {
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(key, nullptr, &exact, &e)) return {std::nullopt, err};
  if (!exact || (e.flags & kBucketElement)) return {std::nullopt, Error()};
  return {e.value, Error()};
}

std::optional<std::string_view> Bucket::Get(std::string_view key) const {
  return Find(key).value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->writable_) return notWritable();
  if (key.empty()) return Error::New("key required");
  if (key.size() > kMaxKeySize) return Error::New("key too large");
  if (value.size() > kMaxValueSize) return Error::New("value too large");
  bool exact = false;
  LeafElement e;
  auto [n, err] = leafFor(key, &exact, &e);
  if (err) return err;
  if (exact && (e.flags & kBucketElement)) return Error::New("incompatible value");
  const std::string_view k = exact ? e.key : tx_->keep(key);
  n->Put(k, k, tx_->keep(value), 0, 0);
  return Error();
}

Error Bucket::Delete(std::string_view key) {
  if (!tx_->writable_) return notWritable();
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(key, nullptr, &exact, &e)) return err;
  if (!exact) return Error();
  if (e.flags & kBucketElement) return Error::New("incompatible value");
  auto [n, err] = leafFor(key, &exact, &e);
  if (err) return err;
  n->Del(key);
  return Error();
}

namespace {

// Walks a tree in key order. Leaf keys must rise strictly across the walk,
// and every branch key but a page's first must lie above every key seen so
// far; a corrupt tree that shares or loops pages is thereby caught before it
// can make the walk repeat itself.
template <typename Fetch, typename Fn>
struct Walker {
  const Fetch& fetch;
  const Fn& fn;
  std::string_view last_leaf;
  bool have_leaf = false;
  std::string_view highest_branch;
  bool have_branch = false;

  Error walk(uint64_t pgid, int depth) {
    if (depth >= kMaxDepth) return Corrupt("tree deeper than any store file can be (cycle?)");
    auto [pn, err] = fetch(pgid);
    if (err) return err;
    Elems el{pn.first, pn.first ? nullptr : &pn.second};
    const size_t count = el.count();
    if (el.leaf()) {
      for (size_t i = 0; i < count; i++) {
        LeafElement e;
        if (Error lerr = el.leafAt(i, &e)) return lerr;
        if (have_leaf && e.key <= last_leaf) {
          return Corrupt(Format("page %d: keys out of order", pgid));
        }
        last_leaf = e.key;
        have_leaf = true;
        if (Error ferr = fn(e.key, e.value, e.flags)) return ferr;
      }
      return Error();
    }
    for (size_t i = 0; i < count; i++) {
      std::string_view k;
      uint64_t child = 0;
      if (Error kerr = el.key(i, &k)) return kerr;
      if (i > 0 && ((have_branch && k <= highest_branch) || (have_leaf && k <= last_leaf))) {
        return Corrupt(Format("page %d: keys out of order", pgid));
      }
      if (!have_branch || k > highest_branch) highest_branch = k;
      have_branch = true;
      if (Error cerr = el.childAt(i, &child)) return cerr;
      if (Error werr = walk(child, depth + 1)) return werr;
    }
    return Error();
  }
};

template <typename Fn>
Error walkBucket(const Bucket* b, uint64_t root, const Fn& fn) {
  auto fetch = [b](uint64_t pgid) -> Result<std::pair<Node*, PageView>> {
    auto [pn, err] = BucketAccess::pageNode(b, pgid);
    return {{pn.node, pn.page}, err};
  };
  Walker<decltype(fetch), Fn> w{fetch, fn, {}, false, {}, false};
  return w.walk(root, 0);
}

}  // namespace

Error Bucket::ForEach(
    const std::function<Error(std::string_view key, std::string_view value)>& fn) const {
  return walkBucket(this, value_.root,
                    [&](std::string_view k, std::string_view v, uint32_t flags) -> Error {
                      return fn(k, (flags & kBucketElement) ? std::string_view() : v);
                    });
}

Error Tx::ForEachBucket(const std::function<Error(std::string_view name)>& fn) const {
  return walkBucket(root_.get(), root_->value_.root,
                    [&](std::string_view k, std::string_view, uint32_t flags) -> Error {
                      if (!(flags & kBucketElement)) return Error();
                      return fn(k);
                    });
}

Result<Bucket*> Bucket::openChild(std::string_view name, std::string_view value) {
  auto [bv, err] = DecodeBucketValue(value);
  if (err) return {nullptr, err};
  std::unique_ptr<Bucket> child(new Bucket(tx_, bv));
  Bucket* p = child.get();
  buckets_.emplace(std::string(name), std::move(child));
  return {p, Error()};
}

Result<Bucket*> Bucket::FindBucket(std::string_view name) {
  if (auto it = buckets_.find(name); it != buckets_.end()) return {it->second.get(), Error()};
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(name, nullptr, &exact, &e)) return {nullptr, err};
  if (!exact || !(e.flags & kBucketElement)) return {nullptr, Error()};
  return openChild(name, e.value);
}

Bucket* Bucket::GetBucket(std::string_view name) { return FindBucket(name).value; }

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (!tx_->writable_) return {nullptr, notWritable()};
  if (name.empty()) return {nullptr, Error::New("bucket name required")};
  if (name.size() > kMaxKeySize) return {nullptr, Error::New("key too large")};
  if (auto it = buckets_.find(name); it != buckets_.end()) return {it->second.get(), Error()};
  // Look first: an existing bucket is opened without copying the path to
  // it into memory, so a transaction that then changes nothing (deleting a
  // missing key, say) rewrites no node.
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(name, nullptr, &exact, &e)) return {nullptr, err};
  if (exact) {
    if (!(e.flags & kBucketElement)) return {nullptr, Error::New("incompatible value")};
    return openChild(name, e.value);
  }
  auto [n, err] = leafFor(name, &exact, &e);
  if (err) return {nullptr, err};
  // A new bucket starts inline: the 16-byte header, then an empty leaf image.
  uint8_t* buf = tx_->keepBuffer(kBucketHeaderSize + kPageHeaderSize);
  std::memset(buf, 0, kBucketHeaderSize);
  EncodePageHeader(PageHeader{0, kLeafPage, 0, 0}, buf + kBucketHeaderSize);
  const std::string_view value(reinterpret_cast<const char*>(buf),
                               kBucketHeaderSize + kPageHeaderSize);
  const std::string_view k = tx_->keep(name);
  n->Put(k, k, value, 0, kBucketElement);
  return openChild(name, value);
}

// ---- commit: rebalance, inline decision and spill ----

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

std::vector<Node*> Bucket::split(Node* n) {
  const uint64_t ps = tx_->meta_.page_size;
  const auto threshold = static_cast<uint64_t>(static_cast<double>(ps) * kFillFraction);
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
