/*
 * Forwards file operations to a POSIX-backed inner object, giving the test hook a chance to fail
 * all but Unlock first. Successful writes and length changes also queue as pending, and a
 * successful flush folds that queue into the durable image. Reads and maps never consult that
 * image: they go to the real file, so they see unflushed writes too.
 */
#include "store/file/testing/fault_io.h"

namespace velmoria::kv::testing {

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kLock: return "lock";
    case Op::kSize: return "size";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kSync: return "sync";
    case Op::kDataSync: return "datasync";
    case Op::kTruncate: return "truncate";
    case Op::kSyncDir: return "syncdir";
    case Op::kMap: return "map";
    case Op::kUnmap: return "unmap";
    case Op::kAdvise: return "advise";
    case Op::kClose: return "close";
  }
  return "?";
}

void ApplyWrite(std::string* image, const PendingWrite& w) {
  if (w.truncate) {
    image->resize(w.offset, '\0');
    return;
  }
  // Bytes between the old end and the offset become zeros: writing 4 bytes at offset 16 of a
  // 10-byte image grows it to 20, with bytes 10 to 15 zero.
  if (image->size() < w.offset + w.bytes.size()) image->resize(w.offset + w.bytes.size(), '\0');
  image->replace(w.offset, w.bytes.size(), w.bytes);
}

FaultIO::FaultIO() : inner_(NewPosixFileIO()) {}

Error FaultIO::Open(const std::string& path, uint32_t mode, bool* created) {
  if (Error err = hook(Op::kOpen, 0, 0)) return err;
  return inner_->Open(path, mode, created);
}
Error FaultIO::Close() {
  if (Error err = hook(Op::kClose, 0, 0)) return err;
  return inner_->Close();
}
Error FaultIO::TryLock(bool* busy) {
  if (Error err = hook(Op::kLock, 0, 0)) return err;
  return inner_->TryLock(busy);
}
Error FaultIO::Unlock() { return inner_->Unlock(); }
Result<uint64_t> FaultIO::Size() {
  if (Error err = hook(Op::kSize, 0, 0)) return {0, err};
  return inner_->Size();
}
Error FaultIO::ReadAt(uint64_t offset, void* buf, size_t n) {
  if (Error err = hook(Op::kRead, offset, n)) return err;
  return inner_->ReadAt(offset, buf, n);
}
Error FaultIO::WriteAt(uint64_t offset, const void* buf, size_t n) {
  if (Error err = hook(Op::kWrite, offset, n)) return err;
  if (Error err = inner_->WriteAt(offset, buf, n)) return err;
  // Queued only once the inner write succeeds, so a failed call adds nothing to the pending list.
  // The bytes are copied because the caller may reuse its buffer before the next flush.
  pending_.push_back(PendingWrite{false, offset, std::string(static_cast<const char*>(buf), n)});
  return Error();
}
void FaultIO::flush() {
  if (at_flush) at_flush(durable_, pending_);
  // Replayed in call order, since a later write may overlap an earlier one or follow a truncate.
  for (const PendingWrite& w : pending_) ApplyWrite(&durable_, w);
  pending_.clear();
}
Error FaultIO::Sync() {
  if (Error err = hook(Op::kSync, 0, 0)) return err;
  // An error here or from the hook skips flush(), so the writes stay pending and at_flush does not
  // run.
  if (Error err = inner_->Sync()) return err;
  flush();
  return Error();
}
Error FaultIO::DataSync() {
  if (Error err = hook(Op::kDataSync, 0, 0)) return err;
  if (Error err = inner_->DataSync()) return err;
  flush();
  return Error();
}
Error FaultIO::Truncate(uint64_t size) {
  if (Error err = hook(Op::kTruncate, size, 0)) return err;
  if (Error err = inner_->Truncate(size)) return err;
  pending_.push_back(PendingWrite{true, size, {}});
  return Error();
}
Error FaultIO::SyncDir() {
  if (Error err = hook(Op::kSyncDir, 0, 0)) return err;
  return inner_->SyncDir();
}
Result<const uint8_t*> FaultIO::Map(uint64_t size) {
  if (Error err = hook(Op::kMap, 0, size)) return {nullptr, err};
  return inner_->Map(size);
}
Error FaultIO::Unmap(const uint8_t* addr, uint64_t size) {
  if (Error err = hook(Op::kUnmap, 0, size)) return err;
  return inner_->Unmap(addr, size);
}
Error FaultIO::AdviseRandom(const uint8_t* addr, uint64_t size) {
  if (Error err = hook(Op::kAdvise, 0, size)) return err;
  return inner_->AdviseRandom(addr, size);
}

}  // namespace velmoria::kv::testing
