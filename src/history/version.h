// The kept versions of reports: the record of one version and its key in
// the store bucket "report_versions" (docs/record-encoding.md describes
// both).
//
// Every update and every delete of a report first writes the report it
// replaces as a version, in the same write transaction (keep.h). A version
// records the change that replaced it: the time of that change and, with
// sign-in on, who made it. Versions of one report are numbered 1, 2, ...
// in the order they were kept; the newest kKeptVersions are kept.
//
// Thread safety: plain values and pure functions.
#ifndef VELMORIA_HISTORY_VERSION_H_
#define VELMORIA_HISTORY_VERSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/codec/codec.h"

namespace velmoria::history {

// The bucket of the kept versions, and the one of the reports they keep.
inline constexpr std::string_view kVersionsBucket = "report_versions";
inline constexpr std::string_view kReportsBucket = "reports";

// How many versions of one report are kept; a change that keeps one more
// removes the oldest in the same transaction.
inline constexpr size_t kKeptVersions = 50;

// Where the commit cuts a page of kVersionsBucket that it splits, as a
// fraction of the page size (the store's default is one half). A report's
// versions arrive in ascending key order at the end of its run, so the page
// left of a cut gets no more of them. Cut at three quarters, a thousand
// reports of 50 versions take 5,100 leaves instead of 7,100, under one
// level of branches instead of two, and an update that keeps a version
// writes about one page less (history_bench).
inline constexpr double kVersionsFillFraction = 0.75;

// The values of `Change`.
inline constexpr std::string_view kChangeUpdate = "update";
inline constexpr std::string_view kChangeDelete = "delete";

// One kept version. The first four fields are the report's own, under the
// report's field names, so a stored report decodes into a ReportVersion as
// it is (its fields pair by name; the others stay empty).
struct ReportVersion {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Query;
  std::string Replaced;  // the replacing change's time: UTC seconds since 1970, decimal
  std::string By;        // who made that change; empty without sign-in
  std::string Change;    // kChangeUpdate or kChangeDelete

  bool Deleted() const { return Change == kChangeDelete; }
  // Replaced as a number; 0 when it does not read as one.
  int64_t ReplacedAt() const;
};
VELMORIA_RECORD(ReportVersion, (Id, Name, Type, Query, Replaced, By, Change))

// The key of version `number` of report `id`: the id, "/", and the number
// as 16 lower-case hexadecimal digits. Report ids are lower-case
// hexadecimal, which sorts above "/", so the keys sort by id, then by
// number, and the versions of one id are one run of keys.
std::string VersionKey(std::string_view id, uint64_t number);
// Where the run of `id`'s keys begins: the id and "/".
std::string VersionPrefix(std::string_view id);
// Splits a key made by VersionKey; false for any other key.
bool ParseVersionKey(std::string_view key, std::string_view* id, uint64_t* number);

// A time as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string FormatUtc(int64_t seconds);

}  // namespace velmoria::history

#endif  // VELMORIA_HISTORY_VERSION_H_
