/*
 * Turns the bytes a change replaces into a numbered version record, then trims the oldest records
 * of the same id. Keeper wraps KeepVersion as a hook that supplies the name and the clock.
 * KeepVersion lists the held numbers first, since both the next number and the trimming depend on
 * that list, and returns at the first error.
 */
#include "history/keep.h"

#include <chrono>
#include <utility>
#include <vector>

#include "history/version.h"

namespace velmoria::history {

int64_t NowUtcSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error KeepVersion(store::Scope& scope, const store::Replaced& replaced, std::string_view who,
                  int64_t when) {
  ReportVersion v;
  if (Error e = codec::Decode(replaced.before, &v)) return e;
  v.Replaced = std::to_string(when);
  v.By = std::string(who);
  v.Change = std::string(replaced.removed ? kChangeDelete : kChangeUpdate);

  // The numbers of the versions kept so far, oldest first: one run of keys.
  const std::string prefix = VersionPrefix(replaced.id);
  std::vector<uint64_t> numbers;
  Error scanErr = scope.Scan(kVersionsBucket, prefix,
                             [&](std::string_view key, std::string_view, bool* stop) -> Error {
                               std::string_view id;
                               uint64_t n = 0;
                               // The scan is given a start but no end, so the callback stops it at
                               // the first key that is not this id's.
                               if (key.substr(0, prefix.size()) != prefix ||
                                   !ParseVersionKey(key, &id, &n) || id != replaced.id) {
                                 *stop = true;
                                 return Error();
                               }
                               numbers.push_back(n);
                               return Error();
                             });
  if (scanErr) return scanErr;
  // Keys sort by number, so back() is the highest: after 4, 5, 6 comes 7.
  const uint64_t next = numbers.empty() ? 1 : numbers.back() + 1;

  std::string value;
  if (Error e = codec::Encode(v, &value)) return e;
  if (Error e = scope.SetFillFraction(kVersionsBucket, kVersionsFillFraction)) return e;
  if (Error e = scope.Put(kVersionsBucket, VersionKey(replaced.id, next), value)) return e;
  // With the new one, numbers.size() + 1 versions are kept.
  for (size_t i = 0; i + kKeptVersions < numbers.size() + 1; ++i) {
    // With a limit of 3 and 4, 5, 6 held before the write, only i = 0 passes (0 + 3 < 4), so 4
    // goes.
    if (Error e = scope.Delete(kVersionsBucket, VersionKey(replaced.id, numbers[i]))) return e;
  }
  return Error();
}

store::ReplaceHook Keeper(std::string who) {
  return [who = std::move(who)](store::Scope& scope, const store::Replaced& replaced) {
    return KeepVersion(scope, replaced, who, NowUtcSeconds());
  };
}

}  // namespace velmoria::history
