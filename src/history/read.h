// Reading the kept versions: one report's history, one version, and the
// reports that have versions but no current record (the deleted ones).
//
// Each call is one read transaction of the model store, so what it returns
// is one consistent state of the store file.
//
// Thread safety: every function may run on any number of threads at once.
#ifndef VELMORIA_HISTORY_READ_H_
#define VELMORIA_HISTORY_READ_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "history/version.h"
#include "store/store.h"

namespace velmoria::history {

struct NumberedVersion {
  uint64_t number = 0;
  ReportVersion version;
};

struct ReportHistory {
  // The current report (its four fields), when there is one.
  std::optional<ReportVersion> current;
  // The kept versions, newest first.
  std::vector<NumberedVersion> versions;
};

// The history of report `id` (used as given). Neither a report nor a
// version: no current report and no versions, and no error.
Result<ReportHistory> GetHistory(std::string_view id);

// Version `number` of report `id`, or nullopt when it is not kept.
Result<std::optional<ReportVersion>> GetVersion(std::string_view id, uint64_t number);

// A report with versions and no current record: its id and its newest
// version, which records the deletion.
struct DeletedReport {
  std::string id;
  NumberedVersion last;
};

// Every deleted report, newest deletion first (equal times by id).
Result<std::vector<DeletedReport>> ListDeleted();

// Whether any report is deleted; `at`, when given, receives the store
// version this was read at.
Result<bool> AnyDeleted(store::Version* at = nullptr);

}  // namespace velmoria::history

#endif  // VELMORIA_HISTORY_READ_H_
