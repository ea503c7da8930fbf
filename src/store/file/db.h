// The store file engine: an embedded, ordered, transactional key/value store
// in one file. A copy-on-write B+tree of named buckets; two alternating meta
// pages record the last committed transaction (see format.h and
// docs/store-file.md for the layout).
//
//   auto [db, err] = DB::Open("/var/lib/velmoria.db");
//   err = db->Update([](Tx& tx) -> Error {
//     auto [b, err] = tx.CreateBucketIfNotExists("reports");
//     if (err) return err;
//     return b->Put("key", "value");
//   });
//
// Thread safety: a DB may be used from any number of threads. Update runs one
// read-write transaction at a time (a second caller waits); View runs any
// number of read-only transactions at once, also beside the writer, each on
// the snapshot of the last commit finished before it began. A Tx and the
// Buckets reached from it belong to the thread running the transaction's
// function and are valid only until that function returns. Calling Update or
// Close from inside a View (or Update) function deadlocks.
#ifndef VELMORIA_STORE_FILE_DB_H_
#define VELMORIA_STORE_FILE_DB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/file/file_io.h"
#include "store/file/format.h"
#include "store/file/freelist.h"

namespace velmoria::kv {

struct Options {
  // Permission bits of a newly created file (reduced by the umask).
  uint32_t mode = 0640;
  // How long Open waits for another holder of the file lock ("timeout"
  // afterwards); retried every 50 ms.
  std::chrono::milliseconds lock_timeout{1000};
  // The I/O layer; null means POSIX.
  std::shared_ptr<FileIO> io;
};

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

  // The nested bucket `name`, created empty when missing. "bucket name
  // required", "key too large", "incompatible value" (holds a plain value).
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  // The nested bucket `name`, or nullptr when there is none.
  Bucket* GetBucket(std::string_view name);

  // Like GetBucket but reports a corrupt file as an error.
  Result<Bucket*> FindBucket(std::string_view name);

 private:
  friend class Tx;
  friend class DB;
  friend class Cursor;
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
  BucketValue value_;        // root page id and sequence (inline image when root == 0)
  Node* root_node_ = nullptr;
  std::unordered_map<uint64_t, Node*> nodes_;  // materialised nodes by former page id
  std::vector<Node*> node_order_;               // in order of materialisation
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;  // opened children
};

// A transaction: read-write inside DB::Update, read-only inside DB::View.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Top-level buckets; see Bucket for the errors.
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  Bucket* GetBucket(std::string_view name);
  Result<Bucket*> FindBucket(std::string_view name);

  // Calls `fn` with the name of every top-level bucket in ascending order.
  Error ForEachBucket(const std::function<Error(std::string_view name)>& fn) const;

  bool writable() const { return writable_; }
  // The id of the committed transaction this one reads (read-only), or the
  // id this one will commit as (read-write).
  uint64_t id() const { return meta_.txid; }
  const Meta& meta() const { return meta_; }
  uint32_t page_size() const { return meta_.page_size; }

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend class Checker;
  friend struct Node;

  Tx(DB* db, const Meta& meta, bool writable);

  // The page `id` with all its slots, checked against the high-water mark
  // and the mapping. `want` is the page kind expected (0 for any).
  Result<const uint8_t*> pageData(uint64_t id, uint64_t* span_bytes) const;
  Result<PageView> nodePage(uint64_t id) const;

  // Copies bytes into storage that lives as long as the transaction.
  std::string_view keep(std::string_view bytes);
  uint8_t* keepBuffer(size_t n);

  Error commit();
  // Allocates a run of `n` pages (growing the file when needed) and returns
  // its buffer, registered to be written at commit.
  Result<uint8_t*> allocate(size_t n, uint64_t* id);
  void freePage(uint64_t id, uint32_t overflow);

  DB* db_;
  bool writable_;
  Meta meta_;
  std::unique_ptr<Bucket> root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arena_left_ = 0;
  char* arena_next_ = nullptr;
  Freelist freelist_;                                  // writer's working copy
  std::map<uint64_t, std::vector<uint8_t>> dirty_;      // pages to write at commit
};

class DB {
 public:
  // Opens (or creates, with the initial layout) the store file at `path`.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& opts = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Waits for the running write transaction and the open readers, then
  // unmaps, unlocks and closes the file. Later transactions fail with
  // "database not open". Closing twice is no error.
  Error Close();

  // Runs `fn` in a read-write transaction and commits it, or rolls it back
  // when `fn` returns an error (that error is returned).
  Error Update(const std::function<Error(Tx&)>& fn);

  // Runs `fn` in a read-only transaction on the latest committed snapshot.
  Error View(const std::function<Error(Tx&)>& fn);

  uint32_t page_size() const { return page_size_; }
  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  friend class Bucket;
  friend class Checker;

  DB() = default;
  Error openFile(const std::string& path, const Options& opts);
  Error initEmpty();
  Error readPageSize(uint64_t file_size);
  // Sets meta_ to the current one of the two meta bodies.
  Error chooseMeta(const uint8_t* body0, const uint8_t* body1);
  // The page-owner check of the committed state `committed`, run once per
  // open before the first write (see CheckPageOwners).
  Error verifyPages(const Meta& committed);
  // Sets the file to the growth size for `needed` bytes and maps it. With
  // `keep_old`, the previous mapping stays valid until releaseRetired().
  Error mmap(uint64_t needed, bool keep_old);
  Error checkMetas(bool require_both_readable);
  void releaseRetired();
  void closeLocked(Error* err);

  // Constant after Open.
  std::string path_;
  std::shared_ptr<FileIO> io_;
  uint32_t page_size_ = kDefaultPageSize;

  // Held for the whole of a read-write transaction; also by Close.
  std::mutex writer_mu_;
  Freelist freelist_;             // protected by writer_mu_
  bool pages_verified_ = false;   // protected by writer_mu_
  Error pages_error_;             // protected by writer_mu_

  // Guards the committed meta, the open flag and the set of open readers.
  std::mutex meta_mu_;
  bool opened_ = false;
  Meta meta_;
  // Set when a commit's meta page write or flush failed: whether that commit
  // survives a restart is unknown, so every later transaction is refused
  // until the file is opened again.
  Error failed_;
  std::multiset<uint64_t> readers_;

  // Readers hold it shared for their whole run; replacing the mapping takes
  // it exclusively, so remapping waits for readers of the old mapping. New
  // readers wait while a remap is waiting, so a stream of overlapping
  // readers cannot hold the writer off for ever.
  class MapLock {
   public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int readers_ = 0;
    bool writer_ = false;  // waiting or holding
  };
  MapLock mmap_mu_;
  const uint8_t* map_ = nullptr;
  uint64_t map_size_ = 0;
  uint64_t map_slots_ = 0;  // map_size_ / page_size_
  std::vector<std::pair<const uint8_t*, uint64_t>> retired_;  // writer only
};

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_DB_H_
