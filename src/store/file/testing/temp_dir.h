// A temporary directory for tests, removed with its contents on destruction.
#ifndef VELMORIA_STORE_FILE_TESTING_TEMP_DIR_H_
#define VELMORIA_STORE_FILE_TESTING_TEMP_DIR_H_

#include <string>

namespace velmoria::kv::testing {

class TempDir {
 public:
  // In the system's temporary directory ($TMPDIR or /tmp); with
  // `in_memory`, under /dev/shm when it exists, where flushes are cheap (for
  // tests that commit thousands of times but are not about the disk).
  explicit TempDir(bool in_memory = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace velmoria::kv::testing

#endif  // VELMORIA_STORE_FILE_TESTING_TEMP_DIR_H_
