/*
 * Carries out the store's file operations with POSIX calls on one descriptor. Open sets it and
 * Close clears it, so locking, transfers, syncs and new mappings belong between the two. System
 * failures are returned as errors built from errno.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "store/file/file_io.h"

namespace velmoria::kv {
namespace {

class PosixFileIO final : public FileIO {
 public:
  ~PosixFileIO() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Open(const std::string& path, uint32_t mode, bool* created) override {
    path_ = path;
    *created = false;
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        fd_ = fd;
        return Error();
      }
      if (errno == EINTR) continue;
      if (errno != ENOENT) return Error::FromErrno(errno);
      // O_EXCL lets just one opener create the file and report it as created. If another process
      // creates it between the two calls, EEXIST leads back to the plain open.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        *created = true;
        return Error();
      }
      if (errno == EEXIST || errno == EINTR) continue;  // lost a race: open it
      return Error::FromErrno(errno);
    }
  }

  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor closes a number
    // that may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Error TryLock(bool* busy) override {
    *busy = false;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Error();
      if (errno == EINTR) continue;
      // A lock held elsewhere is reported through busy with a successful result, so the caller can
      // tell waiting from failure.
      if (errno == EWOULDBLOCK) {
        *busy = true;
        return Error();
      }
      return Error::FromErrno(errno);
    }
  }

  Error Unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, Error::FromErrno(errno)};
    return {static_cast<uint64_t>(st.st_size), Error()};
  }

  Error ReadAt(uint64_t offset, void* buf, size_t n) override {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      // Bytes are still wanted here, so a file that ends early is an error rather than a partly
      // filled buffer.
      if (r == 0) return Error::New("unexpected end of file");
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return Error();
  }

  Error WriteAt(uint64_t offset, const void* buf, size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno);
      }
      // pwrite may accept only part: if 4096 of 8192 bytes are taken, the next turn writes the
      // rest at offset + 4096.
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return Error();
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Error DataSync() override {
    if (::fdatasync(fd_) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Error Truncate(uint64_t size) override {
    for (;;) {
      if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return Error();
      if (errno != EINTR) return Error::FromErrno(errno);
    }
  }

  Error SyncDir() override {
    // Syncing the directory makes a newly created name durable, which syncing the file alone need
    // not do. "kill.db" gives ".", "/kill.db" gives "/" and "/a/kill.db" gives "/a".
    std::string dir = ".";
    const auto slash = path_.find_last_of('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path_.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno);
    Error err;
    // errno is captured before the close, which could overwrite it.
    if (::fsync(fd) != 0) err = Error::FromErrno(errno);
    ::close(fd);
    return err;
  }

  Result<const uint8_t*> Map(uint64_t size) override {
    // The mapping is read-only, so changes go through WriteAt, and it outlives the descriptor
    // until Unmap. A size of zero fails.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return {nullptr, Error::FromErrno(errno)};
    return {static_cast<const uint8_t*>(p), Error()};
  }

  Error Unmap(const uint8_t* addr, uint64_t size) override {
    if (::munmap(const_cast<uint8_t*>(addr), size) != 0) return Error::FromErrno(errno);
    return Error();
  }

  Error AdviseRandom(const uint8_t* addr, uint64_t size) override {
    if (::madvise(const_cast<uint8_t*>(addr), size, MADV_RANDOM) != 0) {
      return Error::FromErrno(errno);
    }
    return Error();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<FileIO> NewPosixFileIO() { return std::make_shared<PosixFileIO>(); }

}  // namespace velmoria::kv
