// The report record: a named SQL query and the way its result is shown.
//
// A report's identifier follows from its name (64-bit FNV-1a of the name's
// bytes, lower-case hexadecimal without leading zeros), so two reports
// cannot share a name and a stored report's name never changes. Reports
// live in the store bucket "reports"; in every record the catalogue writes,
// Id equals the key it is stored under.
//
// Thread safety: a Report is a plain value used by one thread at a time;
// reportTypes and the icon table are constants.
#ifndef VELMORIA_REPORT_REPORT_H_
#define VELMORIA_REPORT_REPORT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/tags.h"
#include "store/model.h"

namespace velmoria::report {

// The report types. Names compare exactly (case and spaces matter).
inline constexpr std::array<std::string_view, 5> reportTypes = {
    "table", "progress", "ratio", "bar", "number"};

// True when `type` is one of reportTypes.
bool IsReportType(std::string_view type);

// The icon class of a report type: "fa-table", "fa-line-chart",
// "fa-pie-chart", "fa-bar-chart", "fa-tachometer"; anything else (the empty
// text included) "fa-question".
std::string_view reportTypeToClass(std::string_view type);

// 64-bit FNV-1a hash of `bytes`.
uint64_t Fnv1a64(std::string_view bytes);

struct Report : store::ModelOf<Report> {
  std::string Id;     // the identifier; empty until derived from Name
  std::string Name;   // display name; never empty once stored
  std::string Type;   // one of reportTypes
  std::string Query;  // SQL text, stored exactly as entered

  // "reports".
  std::string_view Bucket() const override;
  // Derives the identifier from Name, stores it into Id and returns it.
  std::string Identifier() override;
  // "'name' is empty" when Name is empty, else "'type' is not valid" when
  // Type is not a report type. Id and Query are not examined.
  Error Validate() const override;

  // JSON keys of the fields for the JSON encoder (json/tags.h): Id is
  // written as "id" but never read from JSON.
  static constexpr json::FieldTag json_tags[] = {
      {"Id", "id,nodecode"},
      {"Name", "name"},
      {"Type", "type"},
      {"Query", "query"},
  };

  bool IsTable() const { return Type == "table"; }
  bool IsProgress() const { return Type == "progress"; }
  bool IsRatio() const { return Type == "ratio"; }
  bool IsBar() const { return Type == "bar"; }
  bool IsNumber() const { return Type == "number"; }

  // Hand the report to the model store (which validates it and derives its
  // identifier first): Insert refuses an existing name with "Already found
  // in store", Update a missing one with "Not found in store"; Delete of an
  // absent report succeeds. All three address the record by the identifier
  // of its Name, never by a key it was read under.
  //
  // Update and Delete keep the stored report they replace as a version
  // (history/keep.h) in the same write transaction, recording the time and
  // `who` made the change (the signed-in name; empty without sign-in).
  // Deleting an absent report keeps nothing.
  Error Insert();
  Error Update(std::string_view who = {});
  Error Delete(std::string_view who = {});
};
VELMORIA_RECORD(Report, (Id, Name, Type, Query))

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_REPORT_H_
