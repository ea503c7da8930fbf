// A transaction of a store file: read-only inside DB::View, read-write
// inside DB::Update. It reads the tree of the meta page copy it took when
// it began; a read-write one also keeps the pages it will write at commit
// and its working copy of the free list.
//
// Thread safety: a Tx belongs to the thread running the transaction's
// function and is valid only until that function returns.
#ifndef VELMORIA_STORE_FILE_TX_H_
#define VELMORIA_STORE_FILE_TX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/file/bucket.h"
#include "store/file/format.h"
#include "store/file/freelist.h"

namespace velmoria::kv {

class DB;
struct Node;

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
  friend class Checker;
  friend struct Node;

  Tx(DB* db, const Meta& meta, bool writable);

  // The page `id` with all its slots, checked against the high-water mark
  // and the mapping; *span_bytes is set to its length in bytes.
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

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_TX_H_
