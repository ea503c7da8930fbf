// The small I/O interface through which the store reaches its file. Every
// read, write, flush, resize, lock and mapping of the store file passes
// through one FileIO, so tests can crash, tear or fail any single call.
//
// One FileIO serves one open store at a time: Open() binds it to a file and
// Close() releases it. The store calls it from Open and Close, and from its
// one writer: writes, flushes, Size and Truncate when a commit grows the
// file, mappings. ReadAt is called at open only.
//
// Thread safety: the store serialises its calls (one writer at a time), so an
// implementation needs no locking of its own unless tests inspect it from
// other threads.
#ifndef VELMORIA_STORE_FILE_FILE_IO_H_
#define VELMORIA_STORE_FILE_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmoria::kv {

class FileIO {
 public:
  virtual ~FileIO() = default;

  // Opens `path` for reading and writing, creating it with permission bits
  // `mode` (reduced by the umask) when missing; sets *created accordingly.
  virtual Error Open(const std::string& path, uint32_t mode, bool* created) = 0;
  // Closes the file (releasing any lock with it).
  virtual Error Close() = 0;

  // One attempt at an exclusive advisory lock on the whole file. Sets *busy
  // (and returns no error) when another holder has it.
  virtual Error TryLock(bool* busy) = 0;
  virtual Error Unlock() = 0;

  // The file's length in bytes.
  virtual Result<uint64_t> Size() = 0;

  // Positioned read and write of exactly `n` bytes.
  virtual Error ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  virtual Error WriteAt(uint64_t offset, const void* buf, size_t n) = 0;

  // Flushes data and metadata (the length included) to the disk.
  virtual Error Sync() = 0;
  // Flushes the data written so far; enough when the length did not change.
  virtual Error DataSync() = 0;
  // Sets the file's length (the store only ever extends it).
  virtual Error Truncate(uint64_t size) = 0;
  // Flushes the directory entry of the file (after creating it).
  virtual Error SyncDir() = 0;

  // Maps the first `size` bytes read-only and shared.
  virtual Result<const uint8_t*> Map(uint64_t size) = 0;
  virtual Error Unmap(const uint8_t* addr, uint64_t size) = 0;
  // Advises that the mapping is read in random order.
  virtual Error AdviseRandom(const uint8_t* addr, uint64_t size) = 0;
};

// The default implementation over POSIX calls.
std::shared_ptr<FileIO> NewPosixFileIO();

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_FILE_IO_H_
