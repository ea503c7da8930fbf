// The report catalogue: fetching and listing the stored reports.
//
// Reports come back as std::shared_ptr<Report>, each a fresh record owned by
// the caller (nothing is shared between calls or cached).
//
// Thread safety: every function may be called from any number of threads at
// once (each call runs one read transaction of the model store).
#ifndef VELMORIA_REPORT_CATALOGUE_H_
#define VELMORIA_REPORT_CATALOGUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/report.h"
#include "store/store.h"

namespace velmoria::report {

// The report stored under `id` (used as given: no case folding, no
// trimming). Not stored: a null pointer and no error. On a store or decoding
// error: a null pointer and that error.
Result<std::shared_ptr<Report>> GetReportById(std::string_view id);

// Every stored report, sorted with _reportSort. No reports: an empty list
// and no error. On a store or decoding error: an empty list and that error.
// When `version` is given, it receives the store version the reports were
// read at (see CatalogueVersion).
Result<std::vector<std::shared_ptr<Report>>> GetAllReports(
    store::Version* version = nullptr);

// The store version a read begun now would see: while it stays the same,
// GetAllReports gives the same reports. Fails as a read of the store would.
Result<store::Version> CatalogueVersion();

// The error of RestoreReport for a version that is not kept.
inline constexpr std::string_view kErrUnknownVersion = "Version not found";

// Makes version `version` of report `id` the report: over a current report
// as an update (the current one is kept as a version, recording `who`), and
// for a deleted report by storing it anew (which replaces nothing and keeps
// no version). "Version not found" when the version is not kept; store
// errors pass through. The stored record is exactly what saving the
// version's name, type and query through the form would store.
Error RestoreReport(std::string_view id, uint64_t version, std::string_view who);

// The name order of reports: `a` before `b` when a's lower-cased Name is
// below b's, comparing the UTF-8 bytes as unsigned values (a proper prefix
// first). Lower-casing is the Unicode simple lower-case mapping of each code
// point, independent of any locale. Bytes that are not valid UTF-8 are kept
// as they are. Names equal after lower-casing have no defined order.
bool _reportSort(const Report& a, const Report& b);

// The lower-cased form of `name` that _reportSort compares.
std::string reportSortKey(std::string_view name);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_CATALOGUE_H_
