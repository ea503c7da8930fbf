/*
 * Answers history queries from two buckets: current reports by id, and versions by id and number.
 * Each public function does its lookups inside a single store::View call, so the reports and
 * versions it combines belong together. ListDeleted and AnyDeleted walk the ids that have versions
 * through forEachId and pick those for which isCurrent finds no record. Ordering that differs from
 * key order is applied after the transaction.
 */
#include "history/read.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace velmoria::history {

namespace {

// Calls `fn` once per report id with versions, in key order. Each id's run
// of keys is passed over with one lookup: "/" sorts just below "0", so the
// first key at or above the id followed by "0" is the next id's first one.
// `fn` may set *stop.
Error forEachId(const store::Scope& scope,
                const std::function<Error(std::string_view id, bool* stop)>& fn) {
  std::string from;
  for (bool stopped = false; !stopped;) {
    std::string id;
    bool found = false;
    Error err = scope.Scan(kVersionsBucket, from,
                           [&](std::string_view key, std::string_view, bool* stop) -> Error {
                             std::string_view kid;
                             uint64_t n = 0;
                             // A key that does not parse is passed over: returning without setting
                             // *stop lets the scan go on to the next one.
                             if (!ParseVersionKey(key, &kid, &n)) return Error();
                             // Copied into the outer string because the id is used after this scan
                             // has ended.
                             id.assign(kid);
                             found = true;
                             *stop = true;
                             return Error();
                           });
    // Finding no further id is the normal end of the walk; err then holds no error.
    if (err || !found) return err;
    if (Error e = fn(id, &stopped)) return e;
    // After "r1" the next scan starts at "r10". Keys such as "r1/0000000000000005" sort below
    // that, while "r10/0000000000000001" sorts above it, so the id "r10" is not missed.
    from = id + "0";
  }
  return Error();
}

// The newest version of `id`, which has at least one.
Result<NumberedVersion> newest(const store::Scope& scope, std::string_view id) {
  Result<NumberedVersion> r;
  const std::string prefix = VersionPrefix(id);
  // Holds a view of the latest value seen, so only one version is decoded however many are kept.
  // It is read after the scan returns, so the value's bytes must still be valid then, within the
  // same transaction.
  std::string_view last;
  r.error = scope.Scan(kVersionsBucket, prefix,
                       [&](std::string_view key, std::string_view value, bool* stop) -> Error {
                         std::string_view kid;
                         uint64_t n = 0;
                         if (key.substr(0, prefix.size()) != prefix ||
                             !ParseVersionKey(key, &kid, &n) || kid != id) {
                           *stop = true;
                           return Error();
                         }
                         r.value.number = n;
                         last = value;
                         return Error();
                       });
  // Decoded only after a scan without error; otherwise the scan's error is the one returned.
  if (!r.error) r.error = codec::Decode(last, &r.value.version);
  return r;
}

// A failed lookup may also come back as false, so callers must test the error before they take
// false to mean deleted.
Result<bool> isCurrent(const store::Scope& scope, std::string_view id) {
  auto [value, err] = scope.Get(kReportsBucket, id);
  return {value.has_value(), err};
}

}  // namespace

Result<ReportHistory> GetHistory(std::string_view id) {
  Result<ReportHistory> r;
  r.error = store::View([&](const store::Scope& scope) -> Error {
    auto [current, err] = scope.Get(kReportsBucket, id);
    if (err) return err;
    // A missing record is not an error: a deleted report still has versions to show, and `current`
    // then stays empty.
    if (current.has_value()) {
      ReportVersion c;
      if (Error e = codec::Decode(*current, &c)) return e;
      r.value.current = std::move(c);
    }
    const std::string prefix = VersionPrefix(id);
    return scope.Scan(kVersionsBucket, prefix,
                      [&](std::string_view key, std::string_view value, bool* stop) -> Error {
                        std::string_view kid;
                        uint64_t n = 0;
                        // Ends the scan at the first key outside this id's run; the versions
                        // gathered so far are the full set.
                        if (key.substr(0, prefix.size()) != prefix ||
                            !ParseVersionKey(key, &kid, &n) || kid != id) {
                          *stop = true;
                          return Error();
                        }
                        NumberedVersion v{n, {}};
                        if (Error e = codec::Decode(value, &v.version)) return e;
                        r.value.versions.push_back(std::move(v));
                        return Error();
                      });
  });
  // A decode error can come after some versions were added, so the partial history is dropped.
  if (r.error) return {{}, r.error};
  // The scan yields ascending numbers, so 4, 5, 6 become 6, 5, 4.
  std::reverse(r.value.versions.begin(), r.value.versions.end());
  return r;
}

Result<std::optional<ReportVersion>> GetVersion(std::string_view id, uint64_t number) {
  Result<std::optional<ReportVersion>> r;
  r.error = store::View([&](const store::Scope& scope) -> Error {
    auto [value, err] = scope.Get(kVersionsBucket, VersionKey(id, number));
    // For a version that is not kept, err holds no error and the result stays nullopt.
    if (err || !value.has_value()) return err;
    ReportVersion v;
    if (Error e = codec::Decode(*value, &v)) return e;
    r.value = std::move(v);
    return Error();
  });
  if (r.error) r.value.reset();
  return r;
}

Result<std::vector<DeletedReport>> ListDeleted() {
  Result<std::vector<DeletedReport>> r;
  r.error = store::View([&](const store::Scope& scope) -> Error {
    return forEachId(scope, [&](std::string_view id, bool*) -> Error {
      auto [current, err] = isCurrent(scope, id);
      // An id that still has a current record returns no error here, which makes forEachId move on
      // to the next id.
      if (err || current) return err;
      auto [last, lerr] = newest(scope, id);
      if (lerr) return lerr;
      r.value.push_back(DeletedReport{std::string(id), std::move(last)});
      return Error();
    });
  });
  if (r.error) return {{}, r.error};
  // ReplacedAt gives 0 for a time it cannot parse, so such an entry sorts after those with a
  // positive time. The id settles ties and makes the order repeatable.
  std::sort(r.value.begin(), r.value.end(), [](const DeletedReport& a, const DeletedReport& b) {
    const int64_t ta = a.last.version.ReplacedAt(), tb = b.last.version.ReplacedAt();
    if (ta != tb) return ta > tb;
    return a.id < b.id;
  });
  return r;
}

Result<bool> AnyDeleted(store::Version* at) {
  Result<bool> r;
  r.error = store::View(
      [&](const store::Scope& scope) -> Error {
        return forEachId(scope, [&](std::string_view id, bool* stop) -> Error {
          auto [current, err] = isCurrent(scope, id);
          if (err) return err;
          // One deleted report settles the answer, so the walk stops there without decoding a
          // version. A false result means that each id was checked.
          if (!current) r.value = *stop = true;
          return Error();
        });
      },
      at);
  return r;
}

}  // namespace velmoria::history
