/*
 * Polls a condition against a steady-clock deadline, and holds a file lock through a separately
 * opened descriptor.
 */
#include "store/file/testing/wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace velmoria::kv::testing {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

FileLockHolder::FileLockHolder(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // flock ties the lock to this open file description, so it conflicts even with another open in
  // the same process.
  locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

FileLockHolder::~FileLockHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmoria::kv::testing
