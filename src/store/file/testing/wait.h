// Waiting in tests: for a condition that another thread makes true, with a
// deadline so that a fault shows as a failed test rather than a hang; and a
// lock on a file held by a second descriptor, as another process would.
#ifndef VELMORIA_STORE_FILE_TESTING_WAIT_H_
#define VELMORIA_STORE_FILE_TESTING_WAIT_H_

#include <chrono>
#include <functional>
#include <string>

namespace velmoria::kv::testing {

// Polls `cond` until it holds or `timeout` has passed; returns its last value.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Holds an exclusive advisory lock on the whole of `path` (which must exist)
// through a descriptor of its own, so that opening the store there finds
// the file locked. Released on destruction.
class FileLockHolder {
 public:
  explicit FileLockHolder(const std::string& path);
  ~FileLockHolder();
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

  // Whether the lock was taken.
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace velmoria::kv::testing

#endif  // VELMORIA_STORE_FILE_TESTING_WAIT_H_
