// Bucket lookups, walks and the changes a transaction makes in memory:
// finding a key through pages or changed nodes, copying a path into nodes,
// Put, Delete and nested buckets.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "store/file/bucket.h"
#include "store/file/node.h"
#include "store/file/tx.h"

namespace velmoria::kv {

namespace {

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
  // When this is set, the elements come from the node and page is not read; the code here then
  // passes a null page.
  const Node* node;
  const PageView* page;

  bool leaf() const { return node ? node->leaf : page->IsLeaf(); }
  size_t count() const { return node ? node->inodes.size() : page->Count(); }

  // A node's keys are already in memory, so only the page path can fail. The index is not checked
  // for a node: callers keep i below count().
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
  // On a page, *child is written even when the read fails, so callers test the error before
  // following it.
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
    // Halves [lo, hi) and relies on rising keys. With keys b, d, f, seeking d first tests index 1
    // and sets hi to 1, then tests index 0 and sets lo to 1, giving 1. Seeking g gives 3, which
    // equals count(), so callers must check the result before reading that element.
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

// Resolves a page id to what this transaction should see: a node if one has been made for it, else
// the page as stored. Every lookup and walk in this file goes through here, which is how they see
// changes not yet written.
Result<Bucket::PageOrNode> Bucket::pageNode(uint64_t pgid) const {
  PageOrNode pn;
  if (pgid == 0) {
    // Id 0 stands for the leaf held inside the bucket's own value, so it is valid only when the
    // bucket's root is 0. In a bucket with a real root page, a reference to 0 is corruption.
    if (value_.root != 0) return {pn, Corrupt("tree refers to page 0")};
    // Once the inline leaf has become a node, the bytes in value_ are out of date as soon as that
    // node changes, so the node has to win.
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

// Descends from the root to the leaf where the key is or would be. Each path entry pairs a level
// with the index chosen there; the leaf's index may equal its count when every key is lower. A
// missing key is not an error: *exact stays false and *found is left untouched. Pass a null path
// when only the answer matters.
Error Bucket::seekPath(std::string_view key, std::vector<std::pair<PageOrNode, size_t>>* path,
                       bool* exact, LeafElement* found) const {
  *exact = false;
  uint64_t pgid = value_.root;
  // The bound ends the descent even when damaged pages point back at each other.
  for (int depth = 0; depth < kMaxTreeDepth; depth++) {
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
    // The choice below falls back to index 0, which must exist.
    if (el.count() == 0) return Corrupt(Format("branch page %d has no elements", pgid));
    // The element with the key sought, else the last one below it, else the first.
    std::string_view k;
    if (i < el.count()) {
      if (Error e = el.key(i, &k)) return e;
    }
    // With branch keys b, d, f: seeking d finds index 1 and stays there; seeking e finds 2, where
    // f differs, and steps back to 1; seeking a finds 0 and stays, since there is nothing lower.
    if (i == el.count() || k != key) i = i > 0 ? i - 1 : 0;
    if (path) path->emplace_back(pn, i);
    if (Error e = el.childAt(i, &pgid)) return e;
  }
  return Corrupt("tree deeper than any store file can be (cycle?)");
}

// Makes the in-memory node for a page, or returns the one already made. The elements are checked
// in full before the node is linked to its parent, nodes_ and node_order_, so a corrupt page never
// becomes reachable through them.
Result<Node*> Bucket::node(uint64_t pgid, Node* parent, std::string_view key_in_parent) {
  if (pgid != 0) {
    // An existing node is returned as it is, ignoring the parent and key passed in, so it is not
    // added to its parent's children a second time.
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
      // Child ids must lie in [2, hwm). Letting 0 through would make it look like a request for an
      // inline root.
      if (e.child < 2 || e.child >= tx_->meta_.hwm) {
        return {nullptr, Corrupt(Format("page %d: child page %d is out of range", pgid, e.child))};
      }
      in.key = e.key;
      in.pgid = e.child;
    }
    // lowerBound needs strictly rising keys, so empty, equal or falling ones are refused: in a, c,
    // c the third key fails because it is not above the second.
    if (in.key.empty() || (i > 0 && in.key <= n->inodes[i - 1].key)) {
      return {nullptr, Corrupt(Format("page %d: keys out of order", pgid))};
    }
  }
  // A child takes the key its parent files it under, which need not be its own first key, because
  // a lookup for a lower key also descends into the first child.
  if (parent != nullptr) {
    n->key = key_in_parent;
    parent->children.push_back(n);
  } else {
    n->key = n->inodes.empty() ? std::string_view() : n->inodes[0].key;
    // A node without a parent becomes the bucket's root, so a null parent may be passed only for
    // the root page.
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

// Works in two passes: seekPath finds the path without making nodes, then the nodes along it are
// made from the root down, so each parent exists before its child. The recorded indexes still fit
// because node() keeps the elements' number and order.
Result<Node*> Bucket::leafFor(std::string_view key, bool* exact, LeafElement* found) {
  std::vector<std::pair<PageOrNode, size_t>> path;
  if (Error err = seekPath(key, &path, exact, found)) return {nullptr, err};
  auto [n, err] = rootNode();
  if (err) return {nullptr, err};
  // The last path entry is a position in the leaf, not a child, so it is left out. When the root
  // is itself the leaf, the loop does not run.
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto [c, cerr] = childAt(n, path[i].second);
    if (cerr) return {nullptr, cerr};
    n = c;
  }
  if (!n->leaf) return {nullptr, Corrupt(Format("page %d: expected a leaf", n->pgid))};
  return {n, Error()};
}

// The transaction owns the node and buckets hold plain pointers to it. Only the node's own parent
// field is set here; adding it to the parent's children and to nodes_ is up to the caller.
Node* Bucket::newNode(bool leaf, Node* parent) {
  tx_->nodes_.push_back(std::make_unique<Node>());
  Node* n = tx_->nodes_.back().get();
  n->bucket = this;
  n->leaf = leaf;
  n->parent = parent;
  return n;
}

// A nested bucket under the key counts as absent. An empty optional without an error means not
// found; a present but empty value is still returned as a value.
Result<std::optional<std::string_view>> Bucket::Find(std::string_view key) const {
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(key, nullptr, &exact, &e)) return {std::nullopt, err};
  if (!exact || (e.flags & kBucketElement)) return {std::nullopt, Error()};
  return {e.value, Error()};
}

// Drops the error, so a failed lookup looks like a missing key; callers that must tell them apart
// use Find.
std::optional<std::string_view> Bucket::Get(std::string_view key) const {
  return Find(key).value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  // These checks come before leafFor, so a call refused here copies no path into nodes.
  if (!tx_->writable_) return notWritable();
  if (key.empty()) return Error::New("key required");
  if (key.size() > kMaxKeySize) return Error::New("key too large");
  if (value.size() > kMaxValueSize) return Error::New("value too large");
  bool exact = false;
  LeafElement e;
  auto [n, err] = leafFor(key, &exact, &e);
  if (err) return err;
  // Overwriting this element would drop the nested bucket stored in it.
  if (exact && (e.flags & kBucketElement)) return Error::New("incompatible value");
  // An existing key reuses the view from the leaf element; only a new key goes through keep.
  const std::string_view k = exact ? e.key : tx_->keep(key);
  n->Put(k, k, tx_->keep(value), 0, 0);
  return Error();
}

Error Bucket::Delete(std::string_view key) {
  if (!tx_->writable_) return notWritable();
  bool exact = false;
  LeafElement e;
  // Looks without making nodes first, so deleting a missing key succeeds and leaves the tree as it
  // was. The path is copied only once there is something to remove.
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
  // This and the fields below are shared by the whole recursion, which is what lets order be
  // checked from one page to the next.
  std::string_view last_leaf;
  bool have_leaf = false;
  std::string_view highest_branch;
  bool have_branch = false;
  // Keys below `start` are passed over: a branch is entered at the child
  // that may hold `start`, a leaf's keys below it are not handed to fn.
  bool bounded = false;
  std::string_view start;
  // Set by fn to end the walk early.
  bool stop = false;

  Error walk(uint64_t pgid, int depth) {
    if (depth >= kMaxTreeDepth) return Corrupt("tree deeper than any store file can be (cycle?)");
    auto [pn, err] = fetch(pgid);
    if (err) return err;
    Elems el{pn.first, pn.first ? nullptr : &pn.second};
    const size_t count = el.count();
    if (el.leaf()) {
      size_t first = 0;
      // This runs in every leaf reached, but in a well-ordered tree only the first can hold keys
      // below start; in later ones the search gives 0.
      if (bounded) {
        if (Error berr = el.lowerBound(start, &first)) return berr;
      }
      // Testing stop in both this loop and the branch loop lets a stop set in a leaf unwind every
      // level without an error.
      for (size_t i = first; i < count && !stop; i++) {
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
    size_t first = 0;
    if (bounded && count > 0) {
      // As a lookup descends: the child whose key equals `start`, else the
      // last one below it, else the first.
      if (Error berr = el.lowerBound(start, &first)) return berr;
      std::string_view k;
      if (first < count) {
        if (Error kerr = el.key(first, &k)) return kerr;
      }
      // With keys b, d, f and start e, the search gives 2; f is not e, so the walk enters at d and
      // never fetches the page under b.
      if (first == count || k != start) first = first > 0 ? first - 1 : 0;
    }
    for (size_t i = first; i < count && !stop; i++) {
      std::string_view k;
      uint64_t child = 0;
      if (Error kerr = el.key(i, &k)) return kerr;
      // A page's first key is exempt because it may repeat the key its parent holds for it. If the
      // parent's key is d, a child branch may begin with d, but its second key must be above d.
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
  // The values follow the order of Walker's fields, so a field added there must be added here and
  // in ForEachFrom too. With bounded false, start is not used.
  Walker<decltype(fetch), Fn> w{fetch, fn, {}, false, {}, false, false, {}, false};
  return w.walk(root, 0);
}

}  // namespace

Error Bucket::ForEach(
    const std::function<Error(std::string_view key, std::string_view value)>& fn) const {
  // A nested bucket is handed out by name with an empty value instead of its encoded bytes. An
  // error from fn ends the walk and is returned.
  return walkBucket(this, value_.root,
                    [&](std::string_view k, std::string_view v, uint32_t flags) -> Error {
                      return fn(k, (flags & kBucketElement) ? std::string_view() : v);
                    });
}

Error Bucket::ForEachFrom(
    std::string_view start,
    const std::function<Error(std::string_view key, std::string_view value, bool* stop)>& fn)
    const {
  auto fetch = [this](uint64_t pgid) -> Result<std::pair<Node*, PageView>> {
    auto [pn, err] = pageNode(pgid);
    return {{pn.node, pn.page}, err};
  };
  // The flag lives in the walker, which can only be built after the callback it calls. The
  // callback therefore captures this pointer by reference, and it must be set before the walk
  // begins or fn would receive null.
  bool* stop = nullptr;
  auto each = [&](std::string_view k, std::string_view v, uint32_t flags) -> Error {
    return fn(k, (flags & kBucketElement) ? std::string_view() : v, stop);
  };
  Walker<decltype(fetch), decltype(each)> w{fetch, each, {}, false, {}, false, true, start,
                                            false};
  stop = &w.stop;
  return w.walk(value_.root, 0);
}

Error Tx::ForEachBucket(const std::function<Error(std::string_view name)>& fn) const {
  return walkBucket(root_.get(), root_->value_.root,
                    [&](std::string_view k, std::string_view, uint32_t flags) -> Error {
                      // Walks the root bucket alone: plain keys are passed over and the buckets
                      // found are not entered.
                      if (!(flags & kBucketElement)) return Error();
                      return fn(k);
                    });
}

// Decodes a bucket's stored value and registers the result in buckets_, which owns it. The
// returned pointer is borrowed from there. If decoding fails, nothing is registered.
Result<Bucket*> Bucket::openChild(std::string_view name, std::string_view value) {
  auto [bv, err] = DecodeBucketValue(value);
  if (err) return {nullptr, err};
  std::unique_ptr<Bucket> child(new Bucket(tx_, bv));
  Bucket* p = child.get();
  buckets_.emplace(std::string(name), std::move(child));
  return {p, Error()};
}

Result<Bucket*> Bucket::FindBucket(std::string_view name) {
  // An open bucket may hold changes its stored value lacks, so it must be found here before the
  // tree is searched; repeated calls thus share one object.
  if (auto it = buckets_.find(name); it != buckets_.end()) return {it->second.get(), Error()};
  bool exact = false;
  LeafElement e;
  if (Error err = seekPath(name, nullptr, &exact, &e)) return {nullptr, err};
  // A missing name and a name holding a plain value both give a null bucket without an error.
  if (!exact || !(e.flags & kBucketElement)) return {nullptr, Error()};
  return openChild(name, e.value);
}

// Null stands for a failed lookup as well as a missing bucket; FindBucket keeps the two apart.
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
  // A root of 0 is what makes pageNode read the leaf from the value itself, so the header starts
  // out zeroed.
  std::memset(buf, 0, kBucketHeaderSize);
  EncodePageHeader(PageHeader{0, kLeafPage, 0, 0}, buf + kBucketHeaderSize);
  const std::string_view value(reinterpret_cast<const char*>(buf),
                               kBucketHeaderSize + kPageHeaderSize);
  const std::string_view k = tx_->keep(name);
  // The flag marks the value as a nested bucket: Find then passes over it, and Put and Delete
  // refuse the key.
  n->Put(k, k, value, 0, kBucketElement);
  return openChild(name, value);
}

}  // namespace velmoria::kv
