// Keeping a version: the write a report's update or delete takes along in
// its own write transaction (store::ReplaceHook), so that a crash keeps
// both the change and its version or neither.
//
// Thread safety: runs inside the store's one write transaction; Keeper's
// hook may be used by one change at a time (each change makes its own).
#ifndef VELMORIA_HISTORY_KEEP_H_
#define VELMORIA_HISTORY_KEEP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace velmoria::history {

// Writes the report `replaced.before` (its stored bytes) as the next version
// of `replaced.id`, recording the change that replaces it: `when` (UTC
// seconds), `who` (empty without sign-in) and whether it removes the
// report. Then removes the oldest versions of that id beyond kKeptVersions.
// Fails with the decoder's error for bytes that are not a report, or with
// the store's error; the caller's transaction is then discarded.
Error KeepVersion(store::Scope& scope, const store::Replaced& replaced, std::string_view who,
                  int64_t when);

// A hook that keeps the replaced report as a version, made at the time the
// change runs, by `who`.
store::ReplaceHook Keeper(std::string who);

// The time a change made now records: UTC seconds since 1970.
int64_t NowUtcSeconds();

}  // namespace velmoria::history

#endif  // VELMORIA_HISTORY_KEEP_H_
