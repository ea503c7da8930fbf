#include "store/file/tx.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "store/file/db.h"
#include "store/file/node.h"

namespace velmoria::kv {

namespace {
constexpr size_t kArenaBlock = 64 * 1024;
}

Tx::Tx(DB* db, const Meta& meta, bool writable) : db_(db), writable_(writable), meta_(meta) {
  BucketValue root;
  root.root = meta.root;
  root.sequence = meta.sequence;
  root_.reset(new Bucket(this, root));
}

Tx::~Tx() = default;

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Bucket* Tx::GetBucket(std::string_view name) { return root_->GetBucket(name); }
Result<Bucket*> Tx::FindBucket(std::string_view name) { return root_->FindBucket(name); }

Result<const uint8_t*> Tx::pageData(uint64_t id, uint64_t* span_bytes) const {
  const uint64_t ps = meta_.page_size;
  if (id >= meta_.hwm) {
    return {nullptr, Corrupt(Format("page %d is at or above the high-water mark %d", id,
                                    meta_.hwm))};
  }
  const uint64_t slots = db_->map_slots_;
  if (id >= slots) {
    return {nullptr, Corrupt(Format("page %d lies beyond the end of the file", id))};
  }
  const uint8_t* p = db_->map_ + id * ps;
  const uint32_t overflow = Load32(p + 12);
  if (overflow >= meta_.hwm - id || overflow >= slots - id) {
    return {nullptr, Corrupt(Format("page %d spans beyond the high-water mark or the file", id))};
  }
  *span_bytes = (static_cast<uint64_t>(overflow) + 1) * ps;
  return {p, Error()};
}

Result<PageView> Tx::nodePage(uint64_t id) const {
  if (id < 2) return {{}, Corrupt(Format("tree refers to meta page %d", id))};
  uint64_t span = 0;
  auto [p, err] = pageData(id, &span);
  if (err) return {{}, err};
  auto r = MakeNodeView(p, span, id);
  if (r.error) return r;
  if (r.value.header.id != id) {
    return {{}, Corrupt(Format("page %d carries the id %d", id, r.value.header.id))};
  }
  return r;
}

uint8_t* Tx::keepBuffer(size_t n) {
  if (n > kArenaBlock / 4) {
    arena_.emplace_back(new char[n]);
    return reinterpret_cast<uint8_t*>(arena_.back().get());
  }
  if (n > arena_left_) {
    arena_.emplace_back(new char[kArenaBlock]);
    arena_next_ = arena_.back().get();
    arena_left_ = kArenaBlock;
  }
  char* p = arena_next_;
  arena_next_ += n;
  arena_left_ -= n;
  return reinterpret_cast<uint8_t*>(p);
}

std::string_view Tx::keep(std::string_view bytes) {
  if (bytes.empty()) return std::string_view();
  uint8_t* p = keepBuffer(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return std::string_view(reinterpret_cast<const char*>(p), bytes.size());
}

void Tx::freePage(uint64_t id, uint32_t overflow) {
  freelist_.Free(meta_.txid, id, static_cast<uint64_t>(overflow) + 1);
}

Result<uint8_t*> Tx::allocate(size_t n, uint64_t* id) {
  const uint64_t ps = meta_.page_size;
  // Runs whose end, plus the one slot the growth rule adds, lies beyond the
  // largest mapping: their offsets could wrap past 2^64.
  const uint64_t max_slots = kMaxMapSize / ps;
  if (n + 1 > max_slots) return {nullptr, Error::New("mmap too large")};
  uint64_t first = freelist_.Allocate(n);
  if (first != 0) {
    // Free ids lie below the high-water mark, which lies inside the file;
    // a run that does not is a damaged free list.
    if (first > meta_.hwm || n > meta_.hwm - first) {
      return {nullptr, Corrupt(Format("free pages %d to %d lie beyond the high-water mark %d",
                                      first, first + n - 1, meta_.hwm))};
    }
  } else {
    first = meta_.hwm;
    if (first > max_slots - n - 1) return {nullptr, Error::New("mmap too large")};
    meta_.hwm += n;
  }
  // Grow the mapping (and the file) before the run is used.
  const uint64_t needed = (first + n + 1) * ps;
  if (needed >= db_->map_size_) {
    if (Error err = db_->mmap(needed, /*keep_old=*/true)) {
      return {nullptr, Errorf("mmap allocate error: %s", err)};
    }
    if (Error err = db_->checkMetas(/*require_both_readable=*/false)) {
      return {nullptr, Errorf("mmap allocate error: %s", err)};
    }
  }
  auto& buf = dirty_[first];
  buf.assign(n * ps, 0);
  *id = first;
  return {buf.data(), Error()};
}

Error Tx::commit() {
  const uint64_t ps = meta_.page_size;

  // 1-2. Rebalance, then write the tree out bottom-up into new pages.
  if (Error err = root_->rebalance()) return err;
  if (Error err = root_->spill()) return err;
  // 3.
  meta_.root = root_->value_.root;

  // 4. The current freelist page is freed with all its slots.
  {
    uint64_t span = 0;
    auto [p, err] = pageData(meta_.freelist, &span);
    if (err) return err;
    freePage(meta_.freelist, Load32(p + 12));
  }

  // 5. A new freelist page for every free and held-back id.
  {
    // ⌊(16 + 8n)/P⌋ + 1 pages, or more when the ids and the extra count
    // word of a long list (from 0xFFFF ids on) do not fit in that many.
    const uint64_t n = freelist_.Count();
    const uint64_t bytes = FreelistPageBytes(n);
    const size_t pages = static_cast<size_t>(
        std::max((kPageHeaderSize + 8 * n) / ps + 1, (bytes + ps - 1) / ps));
    uint64_t id = 0;
    auto [buf, err] = allocate(pages, &id);
    if (err) return err;
    auto [ids, ierr] = freelist_.AllIds();
    if (ierr) return ierr;
    WriteFreelistPage(ids, id, static_cast<uint32_t>(pages - 1), buf);
    meta_.freelist = id;
  }

  // 6-7. Every new page in ascending id order, then a flush.
  for (const auto& [id, buf] : dirty_) {
    if (Error err = db_->io_->WriteAt(id * ps, buf.data(), buf.size())) return err;
  }
  if (Error err = db_->io_->DataSync()) return err;

  // 8-9. The meta page, then a flush. After a failure here the meta page may
  // or may not reach the disk, so the store refuses further work until it is
  // opened again and the file itself tells which commit is the last.
  std::vector<uint8_t> meta_page(ps);
  const uint64_t slot = meta_.txid % 2;
  EncodeMetaPage(meta_, slot, /*with_checksum=*/true, meta_page.data(), ps);
  Error err = db_->io_->WriteAt(slot * ps, meta_page.data(), ps);
  if (err.ok()) err = db_->io_->DataSync();
  std::lock_guard lock(db_->meta_mu_);
  if (err) {
    db_->failed_ = Errorf("database must be reopened after a failed meta page write: %s", err);
    db_->publishLocked();
    return err;
  }
  db_->meta_ = meta_;
  db_->publishLocked();
  db_->freelist_ = std::move(freelist_);
  return Error();
}

}  // namespace velmoria::kv
