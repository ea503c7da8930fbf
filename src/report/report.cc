/*
 * Implements the report record: which types are valid, how each is drawn, and how a name becomes
 * the store key. Insert, Update and Delete pass the record to the model store, which calls back
 * into Validate and Identifier before it touches the bucket.
 */
#include "report/report.h"

#include <charconv>

#include "history/keep.h"
#include "store/store.h"

namespace velmoria::report {

bool IsReportType(std::string_view type) {
  for (std::string_view t : reportTypes) {
    if (t == type) return true;
  }
  return false;
}

// Has one branch for each entry of reportTypes; a type added there without a branch here gets the
// question mark.
std::string_view reportTypeToClass(std::string_view type) {
  if (type == "ratio") return "fa-pie-chart";
  if (type == "table") return "fa-table";
  if (type == "progress") return "fa-line-chart";
  if (type == "bar") return "fa-bar-chart";
  if (type == "number") return "fa-tachometer";
  return "fa-question";
}

uint64_t Fnv1a64(std::string_view bytes) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = kOffsetBasis;
  for (char c : bytes) {
    // The cast matters where char is signed: byte 0xE9 would otherwise widen to 0xFFFFFFFFFFFFFFE9
    // and change the hash, and with it the stored keys.
    h ^= static_cast<uint8_t>(c);
    h *= kPrime;
  }
  return h;
}

std::string_view Report::Bucket() const { return "reports"; }

std::string Report::Identifier() {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Fnv1a64(Name), 16);
  (void)ec;  // 16 hexadecimal digits always fit
  // to_chars writes no terminating zero, so the text is taken as the range up to end.
  Id.assign(buf, end);
  return Id;
}

// The name is checked first, so a report with neither name nor valid type gets the name's message.
Error Report::Validate() const {
  if (Name.empty()) return Error::New("'name' is empty");
  if (!IsReportType(Type)) return Error::New("'type' is not valid");
  return {};
}

Error Report::Insert() { return store::Insert(*this); }
Error Report::Update(std::string_view who) {
  return store::Update(*this, history::Keeper(std::string(who)));
}
Error Report::Delete(std::string_view who) {
  return store::Delete(*this, history::Keeper(std::string(who)));
}

}  // namespace velmoria::report
