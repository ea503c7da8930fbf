// A FileIO for tests: passes every call to the POSIX layer, can fail any
// call through a hook, and keeps the image of the file as it would be after
// a power cut (the bytes made durable by the last flush) together with the
// writes since then, so tests can build the files a crash could leave.
//
// Thread safety: calls are serialised by the store; the hooks run on the
// calling thread.
#ifndef VELMORIA_STORE_FILE_TESTING_FAULT_IO_H_
#define VELMORIA_STORE_FILE_TESTING_FAULT_IO_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/file/file_io.h"

namespace velmoria::kv::testing {

enum class Op { kOpen, kLock, kSize, kRead, kWrite, kSync, kDataSync, kTruncate, kSyncDir, kMap, kUnmap, kAdvise, kClose };

const char* OpName(Op op);

// A write or length change not yet made durable.
struct PendingWrite {
  bool truncate = false;
  uint64_t offset = 0;  // or the new length for a truncate
  std::string bytes;
};

class FaultIO : public FileIO {
 public:
  FaultIO();

  // Called before every operation; an error it returns fails the call
  // without performing it.
  std::function<Error(Op op, uint64_t offset, size_t n)> before;
  // Called at every flush (Sync, DataSync) before it takes effect, with the
  // durable image and the writes since the last flush.
  std::function<void(const std::string& durable, const std::vector<PendingWrite>& pending)>
      at_flush;

  const std::string& durable() const { return durable_; }
  const std::vector<PendingWrite>& pending() const { return pending_; }
  // Seeds the durable image (for a file that exists before Open).
  void set_durable(std::string bytes) { durable_ = std::move(bytes); }

  Error Open(const std::string& path, uint32_t mode, bool* created) override;
  Error Close() override;
  Error TryLock(bool* busy) override;
  Error Unlock() override;
  Result<uint64_t> Size() override;
  Error ReadAt(uint64_t offset, void* buf, size_t n) override;
  Error WriteAt(uint64_t offset, const void* buf, size_t n) override;
  Error Sync() override;
  Error DataSync() override;
  Error Truncate(uint64_t size) override;
  Error SyncDir() override;
  Result<const uint8_t*> Map(uint64_t size) override;
  Error Unmap(const uint8_t* addr, uint64_t size) override;
  Error AdviseRandom(const uint8_t* addr, uint64_t size) override;

 private:
  Error hook(Op op, uint64_t offset, size_t n) { return before ? before(op, offset, n) : Error(); }
  void flush();

  std::shared_ptr<FileIO> inner_;
  std::string durable_;
  std::vector<PendingWrite> pending_;
};

// Applies `w` to `image` (a write extends the image with zeros as needed).
void ApplyWrite(std::string* image, const PendingWrite& w);

}  // namespace velmoria::kv::testing

#endif  // VELMORIA_STORE_FILE_TESTING_FAULT_IO_H_
