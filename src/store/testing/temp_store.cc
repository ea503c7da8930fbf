/*
 * Switches one file between the process-wide store and direct access, closing one side before the
 * other opens because the file is locked while open.
 */
#include "store/testing/temp_store.h"

#include "store/file/db.h"
#include "store/store.h"

namespace velmoria::store::testing {

TempStore::TempStore(bool open) : path_(dir_.File("store.db")) {
  if (open) error_ = store::Open(path_);
}

// Runs before the members are destroyed, so the file is closed before dir_ removes the folder.
TempStore::~TempStore() { (void)store::Close(); }

Error TempStore::Reopen(std::shared_ptr<kv::FileIO> io) {
  if (Error e = store::Close(); !e.ok()) return e;
  error_ = store::OpenWith(path_, std::move(io));
  return error_;
}

Error TempStore::OnFile(const std::function<Error(kv::Tx&)>& fn, bool write) {
  if (Error e = store::Close(); !e.ok()) return e;
  Error err;
  {
    auto [db, openErr] = kv::DB::Open(path_);
    if (!openErr.ok()) return openErr;
    err = write ? db->Update(fn) : db->View(fn);
    if (Error e = db->Close(); err.ok()) err = e;
  }
  if (Error e = Reopen(); err.ok()) err = e;
  return err;
}

}  // namespace velmoria::store::testing
