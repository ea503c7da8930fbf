// A bucket: one key space of a store file transaction, a B+tree of its own
// (or, when small, a single leaf stored inline in its parent's value).
// Lookups and walks read pages through the mapping, or the nodes this
// transaction has changed; changes copy the path to a key into memory as
// nodes (node.h), which the commit rebalances and writes out
// (bucket_rebalance.cc, bucket_spill.cc).
//
// Thread safety: a Bucket belongs to its transaction and to the thread that
// runs it; it is valid until the transaction ends.
#ifndef VELMORIA_STORE_FILE_BUCKET_H_
#define VELMORIA_STORE_FILE_BUCKET_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/file/format.h"

namespace velmoria::kv {

class DB;
class Tx;
struct Node;

// A key space of a transaction. Valid until its transaction ends.
class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  // The value stored under `key`; nullopt when the key is absent or holds a
  // nested bucket (or the file is corrupt on the way). The bytes stay valid
  // until the transaction ends, unless this transaction changes that key.
  std::optional<std::string_view> Get(std::string_view key) const;

  // Like Get but reports a corrupt file as an error instead of nullopt.
  Result<std::optional<std::string_view>> Find(std::string_view key) const;

  // Inserts or replaces. Read-write transactions only. Errors: "key required",
  // "key too large", "value too large", "incompatible value" (the key holds a
  // nested bucket), "tx not writable".
  Error Put(std::string_view key, std::string_view value);

  // Removes `key`; an absent key is no error. "incompatible value" when the
  // key holds a nested bucket.
  Error Delete(std::string_view key);

  // Calls `fn` for every key in ascending order (the value is empty for a
  // nested bucket). An error from `fn` stops the walk and is returned as is.
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn)
      const;

  // Calls `fn` for every key at or above `start`, in ascending order, until
  // `fn` sets *stop (or returns an error, which ends the walk and is
  // returned as is). Only the pages on the way to `start` and those after
  // it are read, so a walk over a short run of keys costs about one lookup.
  Error ForEachFrom(
      std::string_view start,
      const std::function<Error(std::string_view key, std::string_view value, bool* stop)>& fn)
      const;

  // The nested bucket `name`, created empty when missing. "bucket name
  // required", "key too large", "incompatible value" (holds a plain value).
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  // The nested bucket `name`, or nullptr when there is none.
  Bucket* GetBucket(std::string_view name);

  // Like GetBucket but reports a corrupt file as an error.
  Result<Bucket*> FindBucket(std::string_view name);

  // Where this transaction's commit cuts the nodes of this bucket that it
  // splits: a fraction of the page size, from kMinFillFraction to
  // kMaxFillFraction (values outside are taken as the nearest bound);
  // kFillFraction unless set. A bucket whose keys mostly arrive in
  // ascending runs keeps fuller pages, and so fewer of them, with a higher
  // one. Not stored in the file: each transaction sets it anew.
  void SetFillFraction(double fraction);

 private:
  friend class Tx;
  friend class DB;
  friend class Checker;
  friend struct Node;
  friend struct BucketAccess;

  Bucket(Tx* tx, const BucketValue& value);

  // Where a page id leads: a node materialised in this transaction or a page.
  struct PageOrNode {
    Node* node = nullptr;
    PageView page;
  };
  Result<PageOrNode> pageNode(uint64_t pgid) const;

  // Materialises (or returns) the node for `pgid` under `parent`.
  Result<Node*> node(uint64_t pgid, Node* parent, std::string_view key_in_parent);
  Result<Node*> childAt(Node* n, size_t index);
  Result<Node*> rootNode();

  Error seekPath(std::string_view key, std::vector<std::pair<PageOrNode, size_t>>* path,
                 bool* exact, LeafElement* found) const;
  Result<Node*> leafFor(std::string_view key, bool* exact, LeafElement* found);
  Result<Bucket*> openChild(std::string_view name, std::string_view value);

  bool inlineable() const;
  Error freeAll();
  Error rebalance();
  Error rebalanceNode(Node* n);
  Error spill();
  Error spillNode(Node* n);
  std::vector<Node*> split(Node* n);
  Node* newNode(bool leaf, Node* parent);
  Result<Node*> sibling(Node* n, bool next);
  void removeChild(Node* parent, Node* child);

  Tx* tx_;
  double fill_ = kFillFraction;
  BucketValue value_;        // root page id and sequence (inline image when root == 0)
  Node* root_node_ = nullptr;
  std::unordered_map<uint64_t, Node*> nodes_;  // materialised nodes by former page id
  std::vector<Node*> node_order_;               // in order of materialisation
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;  // opened children
};

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_BUCKET_H_
