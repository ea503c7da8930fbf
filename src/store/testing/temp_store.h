// The model store opened on a fresh store file in a temporary folder, for
// tests of the store and of everything above it (catalogue, handlers).
//
//   store::testing::TempStore s;            // opened; closed and removed at the end
//   kv::testing::FaultIO* io = ...;
//   ASSERT_TRUE(s.Reopen(faultIo).ok());    // the same file through a failing layer
//
// Thread safety: one test thread drives a TempStore; the store it opens is
// the process-wide one, so only one TempStore may be open at a time.
#ifndef VELMORIA_STORE_TESTING_TEMP_STORE_H_
#define VELMORIA_STORE_TESTING_TEMP_STORE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "store/file/file_io.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
class Tx;
}  // namespace velmoria::kv

namespace velmoria::store::testing {

class TempStore {
 public:
  // Makes the folder; opens the store on <folder>/store.db unless `open` is
  // false. A failed open is reported by error().
  explicit TempStore(bool open = true);
  // Closes the store and removes the folder with its contents.
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& path() const { return path_; }
  // The error of the last open (constructor or Reopen).
  const Error& error() const { return error_; }

  // Closes the store and opens the same file again, through `io` when given
  // (see store::OpenWith), else through the POSIX layer.
  Error Reopen(std::shared_ptr<kv::FileIO> io = nullptr);

  // Runs `fn` in one transaction (a write one when `write`) on the file
  // itself, with the model store closed meanwhile, then opens the store
  // again through the POSIX layer. For planting records the model store
  // would refuse to write, and for reading the file as it is on disk.
  Error OnFile(const std::function<Error(kv::Tx&)>& fn, bool write);

 private:
  kv::testing::TempDir dir_;
  std::string path_;
  Error error_;
};

}  // namespace velmoria::store::testing

#endif  // VELMORIA_STORE_TESTING_TEMP_STORE_H_
