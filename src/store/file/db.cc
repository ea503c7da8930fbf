#include "store/file/db.h"

#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/node.h"

namespace velmoria::kv {

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// Other page sizes tried when meta page 0 is unreadable and meta page 1 is
// not at offset 4096 (files written with another page size).
constexpr uint32_t kProbePageSizes[] = {4096, 512, 1024, 2048, 8192, 16384, 32768, 65536};

}  // namespace

void DB::MapLock::lock_shared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !writer_; });
  readers_++;
}

void DB::MapLock::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void DB::MapLock::lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !writer_; });
  writer_ = true;
  cv_.wait(lock, [this] { return readers_ == 0; });
}

void DB::MapLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& opts) {
  std::unique_ptr<DB> db(new DB());
  Error err = db->openFile(path, opts);
  if (err) {
    Error ignored;
    db->closeLocked(&ignored);
    return {nullptr, err};
  }
  {
    std::lock_guard lock(db->meta_mu_);
    db->publishLocked();
  }
  return {std::move(db), Error()};
}

Error DB::openFile(const std::string& path, const Options& opts) {
  path_ = path;
  io_ = opts.io ? opts.io : NewPosixFileIO();

  bool created = false;  // the directory is flushed whenever the file is initialised
  if (Error err = io_->Open(path, opts.mode, &created)) return err;
  opened_ = true;  // the file is open; closeLocked releases it on failure

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool busy = false;
    if (Error err = io_->TryLock(&busy)) return err;
    if (!busy) break;
    if (std::chrono::steady_clock::now() - start > opts.lock_timeout) {
      return Error::New("timeout");
    }
    std::this_thread::sleep_for(kLockRetry);
  }

  auto [size, serr] = io_->Size();
  if (serr) return Errorf("stat error: %s", serr);
  if (size == 0) {
    if (Error err = initEmpty()) return err;
    size = 4ull * page_size_;
  } else if (Error err = readPageSize(size)) {
    return err;
  }
  if (size < 2ull * page_size_) return Error::New("file size too small");

  // The meta pages are read and the current one chosen before the file is
  // mapped (mapping may extend it), so a file refused here stays as it is.
  uint8_t m0[kPageHeaderSize + kMetaBodySize], m1[kPageHeaderSize + kMetaBodySize];
  if (Error err = io_->ReadAt(0, m0, sizeof m0)) return err;
  if (Error err = io_->ReadAt(page_size_, m1, sizeof m1)) return err;
  if (Error err = chooseMeta(m0 + kPageHeaderSize, m1 + kPageHeaderSize)) return err;
  // Every page below the high-water mark must lie inside the file: page
  // offsets then stay far below 2^64, and so do those of free ids, which
  // lie below the mark.
  if (meta_.hwm < 4 || meta_.hwm > size / page_size_ || meta_.root < 2 ||
      meta_.root >= meta_.hwm || meta_.freelist < 2 || meta_.freelist >= meta_.hwm) {
    return Corrupt(Format("meta page of transaction %d names pages outside the file", meta_.txid));
  }

  if (Error err = mmap(size, /*keep_old=*/false)) return err;
  if (Error err = checkMetas(/*require_both_readable=*/false)) return err;

  // Read the free ids from the current freelist page.
  const uint64_t off = meta_.freelist * page_size_;
  if (off + page_size_ > map_size_) {
    return Corrupt(Format("freelist page %d lies beyond the end of the file", meta_.freelist));
  }
  const PageHeader fh = DecodePageHeader(map_ + off);
  const uint64_t span = (static_cast<uint64_t>(fh.overflow) + 1) * page_size_;
  if (fh.overflow >= meta_.hwm - meta_.freelist || off + span > map_size_) {
    return Corrupt(Format("freelist page %d lies beyond the end of the file", meta_.freelist));
  }
  auto [ids, ferr] = ReadFreelistPage(map_ + off, span, meta_.freelist, meta_.hwm);
  if (ferr) return ferr;
  freelist_.Reset(std::move(ids));
  return Error();
}

Error DB::chooseMeta(const uint8_t* body0, const uint8_t* body1) {
  // The current meta: the greater transaction id; page 1 on a tie. A page
  // that fails its check is passed over (the other one then describes the
  // last commit that completed).
  Error e0 = CheckMetaBody(body0);
  Error e1 = CheckMetaBody(body1);
  if (e0 && e1) return Errorf("meta0 error: %s", e0);
  const Meta meta0 = DecodeMeta(body0), meta1 = DecodeMeta(body1);
  if (e0.ok() && e1.ok()) {
    meta_ = meta0.txid > meta1.txid ? meta0 : meta1;
  } else {
    meta_ = e0.ok() ? meta0 : meta1;
  }
  meta_.page_size = page_size_;
  return Error();
}

Error DB::initEmpty() {
  page_size_ = kDefaultPageSize;
  const std::string image = InitialFileImage(page_size_);
  if (Error err = io_->WriteAt(0, image.data(), image.size())) return err;
  // The write made the file longer: a full flush makes the length durable.
  if (Error err = io_->Sync()) return err;
  // The directory entry too, whether or not this Open created the file: an
  // empty file may be left by a crash right after it was created, before
  // its entry reached the disk.
  return io_->SyncDir();
}

Error DB::readPageSize(uint64_t file_size) {
  // The first page tells the page size. When it fails its check, the other
  // meta page is looked for (at 4096 first, then at other page sizes), so a
  // meta write cut short by a crash does not make the file unreadable.
  uint8_t buf[kPageHeaderSize + kMetaBodySize];
  if (file_size < 4096) return Error::New("file size too small");
  if (Error err = io_->ReadAt(0, buf, sizeof buf)) return err;
  Error err0 = CheckMetaBody(buf + kPageHeaderSize);
  if (err0.ok()) {
    const uint32_t ps = Load32(buf + kPageHeaderSize + 8);
    if (!ValidPageSize(ps)) return Errorf("meta0 error: %s", Format("invalid page size %d", ps));
    page_size_ = ps;
    return Error();
  }
  for (uint32_t ps : kProbePageSizes) {
    if (file_size < 2ull * ps) continue;
    if (io_->ReadAt(ps, buf, sizeof buf)) continue;
    const PageHeader h = DecodePageHeader(buf);
    if (h.id != 1 || !(h.flags & kMetaPage)) continue;
    if (CheckMetaBody(buf + kPageHeaderSize)) continue;
    if (Load32(buf + kPageHeaderSize + 8) != ps) continue;
    page_size_ = ps;
    return Error();
  }
  return Errorf("meta0 error: %s", err0);
}

Error DB::checkMetas(bool require_both_readable) {
  Error e0 = CheckMetaBody(map_ + kPageHeaderSize);
  Error e1 = CheckMetaBody(map_ + page_size_ + kPageHeaderSize);
  if (e0 && e1) return Errorf("meta0 error: %s", e0);
  if (require_both_readable) {
    if (e0) return Errorf("meta0 error: %s", e0);
    if (e1) return Errorf("meta1 error: %s", e1);
  }
  return Error();
}

Error DB::mmap(uint64_t needed, bool keep_old) {
  auto [size, gerr] = GrowthSize(needed, page_size_);
  if (gerr) return gerr;
  if (map_ != nullptr && size <= map_size_) return Error();

  auto [file_size, serr] = io_->Size();
  if (serr) return Errorf("mmap stat error: %s", serr);
  if (file_size < size) {
    if (Error err = io_->Truncate(size)) return Errorf("file resize error: %s", err);
  }
  // A full flush: the new length must be durable before pages are written
  // beyond the old end.
  if (Error err = io_->Sync()) return Errorf("file sync error: %s", err);

  auto [addr, merr] = io_->Map(size);
  if (merr) return merr;
  if (Error err = io_->AdviseRandom(addr, size)) {
    Error ignored = io_->Unmap(addr, size);
    return Errorf("madvise: %s", err);
  }

  {
    std::unique_lock lock(mmap_mu_);  // waits for readers of the old mapping
    if (map_ != nullptr) {
      if (keep_old) {
        retired_.emplace_back(map_, map_size_);
      } else if (Error err = io_->Unmap(map_, map_size_)) {
        Error ignored = io_->Unmap(addr, size);
        return Error::New("unmap error: " + err.message());
      }
    }
    map_ = addr;
    map_size_ = size;
    map_slots_ = size / page_size_;
  }
  return Error();
}

void DB::releaseRetired() {
  for (auto [addr, size] : retired_) {
    Error ignored = io_->Unmap(addr, size);
  }
  retired_.clear();
}

void DB::closeLocked(Error* err) {
  std::unique_lock mlock(mmap_mu_);
  std::lock_guard lock(meta_mu_);
  if (!opened_) return;
  opened_ = false;
  publishLocked();
  if (map_ != nullptr) {
    if (Error e = io_->Unmap(map_, map_size_); e && err->ok()) {
      *err = Error::New("unmap error: " + e.message());
    }
    map_ = nullptr;
    map_size_ = 0;
    map_slots_ = 0;
  }
  releaseRetired();
  if (Error e = io_->Unlock(); e && err->ok()) *err = e;
  if (Error e = io_->Close(); e && err->ok()) *err = Errorf("db file close: %s", e);
}

Error DB::Close() {
  std::lock_guard wlock(writer_mu_);
  Error err;
  closeLocked(&err);
  return err;
}

DB::~DB() { Error ignored = Close(); }

namespace {

// Removes a reader's snapshot id from the set of open readers when the
// reader ends, however it ends (its function may throw).
class ReaderRegistration {
 public:
  ReaderRegistration(std::mutex* mu, std::multiset<uint64_t>* readers, uint64_t txid)
      : mu_(mu), readers_(readers), it_(readers->insert(txid)) {}
  ~ReaderRegistration() {
    std::lock_guard lock(*mu_);
    readers_->erase(it_);
  }
  ReaderRegistration(const ReaderRegistration&) = delete;
  ReaderRegistration& operator=(const ReaderRegistration&) = delete;

 private:
  std::mutex* mu_;
  std::multiset<uint64_t>* readers_;
  std::multiset<uint64_t>::iterator it_;
};

}  // namespace

void DB::publishLocked() {
  published_.store(opened_ && !failed_ ? (meta_.txid << 1) | 1 : 0, std::memory_order_release);
}

bool DB::LastCommit(uint64_t* txid) const {
  const uint64_t p = published_.load(std::memory_order_acquire);
  if ((p & 1) == 0) return false;
  *txid = p >> 1;
  return true;
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  Meta meta;
  std::optional<ReaderRegistration> reader;
  {
    std::lock_guard lock(meta_mu_);
    if (!opened_) return Error::New("database not open");
    if (failed_) return failed_;
    meta = meta_;
    reader.emplace(&meta_mu_, &readers_, meta.txid);
  }
  // Released before the registration (declared after it).
  std::shared_lock mlock(mmap_mu_);
  if (map_ == nullptr) return Error::New("database not open");  // closed in between
  Tx tx(this, meta, /*writable=*/false);
  return fn(tx);
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  std::lock_guard wlock(writer_mu_);
  Meta meta;
  uint64_t min_reader = UINT64_MAX;
  {
    std::lock_guard lock(meta_mu_);
    if (!opened_) return Error::New("database not open");
    if (failed_) return failed_;
    meta = meta_;
    if (!readers_.empty()) min_reader = *readers_.begin();
  }
  if (Error err = verifyPages(meta)) return err;
  meta.txid++;
  // Mappings replaced during this transaction are released once it has
  // ended, also when its function or its commit throws: the guard is
  // destroyed after the transaction.
  struct RetiredRelease {
    DB* db;
    ~RetiredRelease() { db->releaseRetired(); }
  } release{this};
  Tx tx(this, meta, /*writable=*/true);
  tx.freelist_ = freelist_;
  tx.freelist_.Release(min_reader);
  if (Error err = fn(tx)) return err;
  return tx.commit();
}

Error DB::verifyPages(const Meta& committed) {
  if (pages_verified_) return pages_error_;
  // Once per open, before the first write: every page of the committed
  // state must belong to one owner only. A page reached twice, or reached
  // and also listed as free, would be freed by one write while still in
  // use, and later handed out and overwritten. This store's own commits
  // keep the rule, so one check covers the whole session.
  Tx tx(this, committed, /*writable=*/false);
  pages_error_ = CheckPageOwners(tx);
  pages_verified_ = true;
  return pages_error_;
}

}  // namespace velmoria::kv
