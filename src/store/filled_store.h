// For benchmarks: a new store file holding `n` records, opened as the store.
//
// FilledStore store(n, [](int i) { return MyRecord(...); });
//
// The records make(0) ... make(n - 1) are encoded and written under their
// Identifier() into their Bucket() in one transaction of the file engine,
// which keeps the set-up short; the file is then opened as the model store's
// handle, and closed and removed when the FilledStore is destroyed. Any
// failure aborts the process: there is nothing to measure without the file.
#ifndef VELMORIA_STORE_FILLED_STORE_H_
#define VELMORIA_STORE_FILLED_STORE_H_

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/file/db.h"
#include "store/store.h"

namespace velmoria::store {

class FilledStore {
 public:
  template <typename Make>
  FilledStore(int n, Make make) {
    char tmpl[] = "/tmp/velmoria-bench-store.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    const std::string path = dir_ + "/store.db";
    {
      auto [db, err] = kv::DB::Open(path);
      if (err) std::abort();
      err = db->Update([n, &make](kv::Tx& tx) -> Error {
        for (int i = 0; i < n; ++i) {
          auto record = make(i);
          auto [b, err] = tx.CreateBucketIfNotExists(record.Bucket());
          if (err) return err;
          auto [bytes, encErr] = encodeModel(record);
          if (encErr) return encErr;
          if (Error e = b->Put(record.Identifier(), bytes)) return e;
        }
        return {};
      });
      if (err || db->Close()) std::abort();
    }
    if (Open(path)) std::abort();
  }
  ~FilledStore() {
    (void)Close();
    std::filesystem::remove_all(dir_);
  }
  FilledStore(const FilledStore&) = delete;
  FilledStore& operator=(const FilledStore&) = delete;

 private:
  std::string dir_;
};

}  // namespace velmoria::store

#endif  // VELMORIA_STORE_FILLED_STORE_H_
