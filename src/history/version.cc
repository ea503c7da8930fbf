/*
 * Defines the text forms that versions rely on: the key built from id and number, and the time of
 * replacement. VersionKey and ParseVersionKey must stay exact counterparts, as scans recognise a
 * version by parsing its key.
 */
#include "history/version.h"

#include <charconv>
#include <ctime>

#include "base/format.h"

namespace velmoria::history {

namespace {
constexpr size_t kNumberDigits = 16;
}  // namespace

int64_t ReportVersion::ReplacedAt() const {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(Replaced.data(), Replaced.data() + Replaced.size(), v);
  // Empty text, trailing characters or an out-of-range number all give 0.
  if (ec != std::errc() || end != Replaced.data() + Replaced.size()) return 0;
  return v;
}

std::string VersionKey(std::string_view id, uint64_t number) {
  // The fixed width makes text order match number order: 26 of "r1" becomes "r1/000000000000001a".
  return Format("%s/%016x", id, number);
}

std::string VersionPrefix(std::string_view id) { return std::string(id) + "/"; }

bool ParseVersionKey(std::string_view key, std::string_view* id, uint64_t* number) {
  // The shortest key has 18 characters, so an empty id is refused.
  if (key.size() < kNumberDigits + 2) return false;
  const size_t slash = key.size() - kNumberDigits - 1;
  if (key[slash] != '/') return false;
  const std::string_view digits = key.substr(slash + 1);
  // Checked by hand because from_chars would also accept uppercase digits.
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  uint64_t n = 0;
  // Sixteen hex digits fill 64 bits exactly, so this cannot overflow.
  std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  *id = key.substr(0, slash);
  *number = n;
  return true;
}

std::string FormatUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace velmoria::history
