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
// function and are valid only until that function returns.
//
// Deadlocks to avoid: calling Update or Close from inside a View or Update
// function on the same thread deadlocks. So may a View nested inside a View
// on one thread: while a commit that grows the file, or Close, waits for the
// open readers to end, new readers wait behind it (writers first), and the
// outer View never ends.
#ifndef VELMORIA_STORE_FILE_DB_H_
#define VELMORIA_STORE_FILE_DB_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/file/bucket.h"
#include "store/file/file_io.h"
#include "store/file/format.h"
#include "store/file/freelist.h"
#include "store/file/tx.h"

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

class DB {
 public:
  // Opens (or creates, with the initial layout) the store file at `path`.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& opts = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Waits for the running write transaction and the open readers, then
  // unmaps, unlocks and closes the file. Later transactions fail with
  // "database not open". Closing twice is no error. REQUIRES: not called
  // from inside a transaction's function.
  Error Close();

  // Runs `fn` in a read-write transaction and commits it, or rolls it back
  // when `fn` returns an error (that error is returned). An exception from
  // `fn` rolls back too and passes through. The first Update after Open
  // first checks that no page of the file has two owners (see
  // CheckPageOwners); a file that fails is refused every write with that
  // "corrupt store file: ..." error. REQUIRES: not called from inside a
  // transaction's function (one writer at a time: it would wait for itself).
  Error Update(const std::function<Error(Tx&)>& fn);

  // Runs `fn` in a read-only transaction on the latest committed snapshot.
  // An exception from `fn` ends the transaction and passes through.
  // REQUIRES: not called from inside another View's function on the same
  // thread (see the deadlocks above).
  Error View(const std::function<Error(Tx&)>& fn);

  // The transaction id of the last finished commit (the one a View begun
  // now reads), taken without any lock: for callers that only need to know
  // whether the file changed since an earlier read. False when a read would
  // fail now (the file is closed, or refused after a failed commit); View
  // then gives the reason. Thread safety: callable from any thread.
  bool LastCommit(uint64_t* txid) const;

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
  // What LastCommit reads: (meta_.txid << 1) | 1 while reads may run, 0
  // otherwise. Written under meta_mu_ by publishLocked whenever the meta,
  // the open flag or failed_ change.
  std::atomic<uint64_t> published_{0};
  void publishLocked();

  // Readers hold it shared for their whole run; replacing the mapping (and
  // Close) takes it exclusively, so remapping waits for readers of the old
  // mapping. New readers wait while a remap is waiting, so a stream of
  // overlapping readers cannot hold the writer off for ever.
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
  // The mapping. Changed only with mmap_mu_ held exclusively, and only by
  // the writer (holding writer_mu_), by Open and by Close; read by readers
  // holding mmap_mu_ shared and by the writer, whose own remaps cannot
  // happen beside its reads.
  const uint8_t* map_ = nullptr;
  uint64_t map_size_ = 0;
  uint64_t map_slots_ = 0;  // map_size_ / page_size_
  // Mappings replaced during the running write transaction, whose nodes may
  // still point into them; unmapped when it ends. Protected by writer_mu_
  // (Close holds it too; Open runs alone).
  std::vector<std::pair<const uint8_t*, uint64_t>> retired_;
};

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_DB_H_
