// A consistency checker for store files: proves that every page slot below
// the high-water mark belongs to exactly one of the two meta pages, the
// current freelist page (with its overflow slots), a page reachable from the
// top-level bucket (with its overflow slots, nested buckets included) or the
// list of free ids, and that every reachable tree is well formed (page kinds,
// positions inside pages, keys strictly ascending and inside the range their
// parent gives them, bucket values well formed).
//
// Thread safety: CheckTx runs inside the read-only transaction it is given;
// any number may run at once.
#ifndef VELMORIA_STORE_FILE_CHECK_H_
#define VELMORIA_STORE_FILE_CHECK_H_

#include <string>

#include "base/error.h"
#include "store/file/db.h"

namespace velmoria::kv {

// Checks the snapshot of `tx`, which must be read-only.
Error CheckTx(const Tx& tx);

// The part of the check that keeps writes safe: every page slot below the
// high-water mark has at most one owner (meta page, freelist page, tree
// page, free id), and every reachable tree is well formed. Slots that no one
// owns are let pass: a write never touches them. Runs on a read-only
// transaction of the state to be written over.
Error CheckPageOwners(const Tx& tx);

// Opens the store at `path`, checks its current state and closes it.
Error CheckFile(const std::string& path, const Options& opts = {});

}  // namespace velmoria::kv

#endif  // VELMORIA_STORE_FILE_CHECK_H_
