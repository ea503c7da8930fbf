#include "history/read.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace velmoria::history {

namespace {

// Calls `fn` once per report id with versions, in key order, with the raw
// key and value of its newest version. `fn` may set *stop.
Error forEachId(const store::Scope& scope,
                const std::function<Error(std::string_view id, uint64_t number,
                                          std::string_view value, bool* stop)>& fn) {
  std::string lastId;
  uint64_t lastNumber = 0;
  std::string_view lastValue;
  bool have = false;
  bool stopped = false;
  Error err = scope.Scan(kVersionsBucket, "",
                         [&](std::string_view key, std::string_view value, bool* stop) -> Error {
                           std::string_view id;
                           uint64_t n = 0;
                           if (!ParseVersionKey(key, &id, &n)) return Error();
                           if (have && id != lastId) {
                             if (Error e = fn(lastId, lastNumber, lastValue, &stopped)) return e;
                             if (stopped) {
                               *stop = true;
                               return Error();
                             }
                           }
                           lastId.assign(id);
                           lastNumber = n;
                           lastValue = value;
                           have = true;
                           return Error();
                         });
  if (err) return err;
  if (have && !stopped) return fn(lastId, lastNumber, lastValue, &stopped);
  return Error();
}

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
  if (r.error) return {{}, r.error};
  std::reverse(r.value.versions.begin(), r.value.versions.end());
  return r;
}

Result<std::optional<ReportVersion>> GetVersion(std::string_view id, uint64_t number) {
  Result<std::optional<ReportVersion>> r;
  r.error = store::View([&](const store::Scope& scope) -> Error {
    auto [value, err] = scope.Get(kVersionsBucket, VersionKey(id, number));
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
    return forEachId(scope, [&](std::string_view id, uint64_t number, std::string_view value,
                                bool*) -> Error {
      auto [current, err] = isCurrent(scope, id);
      if (err || current) return err;
      DeletedReport d{std::string(id), {number, {}}};
      if (Error e = codec::Decode(value, &d.last.version)) return e;
      r.value.push_back(std::move(d));
      return Error();
    });
  });
  if (r.error) return {{}, r.error};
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
        return forEachId(scope, [&](std::string_view id, uint64_t, std::string_view,
                                    bool* stop) -> Error {
          auto [current, err] = isCurrent(scope, id);
          if (err) return err;
          if (!current) r.value = *stop = true;
          return Error();
        });
      },
      at);
  return r;
}

}  // namespace velmoria::history
