// Fuzz target for the decoders of server value texts: no input may crash or
// overflow, and every decoded date and time must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pg/text_decode.h"

using namespace velmoria::pg;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkDateTime(const DateTime& dt) {
  check(dt.nanos >= 0 && dt.nanos < 1000000000);
  // The local calendar day of the instant maps back to the same day count.
  int64_t local = dt.unix_seconds + dt.offset;
  int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  CivilDate c = CivilFromDays(days);
  check(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31);
  check(DaysFromCivil(c.year, c.month, c.day) == days);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (DecodeBytea(text, &bytes)) check(bytes.size() <= text.size());
  int64_t i;
  (void)DecodeInt(text, &i);
  double d;
  (void)DecodeFloat4(text, &d);
  (void)DecodeFloat8(text, &d);
  DateTime dt;
  if (DecodeDate(text, &dt) == DateTimeForm::kValue) checkDateTime(dt);
  for (bool zone : {false, true}) {
    if (DecodeTimestamp(text, zone, &dt) == DateTimeForm::kValue) checkDateTime(dt);
    if (DecodeTimeOfDay(text, zone, &dt)) checkDateTime(dt);
  }
  return 0;
}
