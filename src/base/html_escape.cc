#include "base/html_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace velmoria {

namespace {

// Bytes that the HTML escaping replaces.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  return t;
}();

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `w` is one that the escaping replaces
// (a byte equal to c makes w ^ (c * kOnes) have a zero byte, which the
// subtraction finds).
bool hasEscaped(uint64_t w) {
  uint64_t found = 0;
  for (unsigned char c : {'&', '<', '>', '"', '\''}) {
    const uint64_t y = w ^ (kOnes * c);
    found |= (y - kOnes) & ~y & kHighs;
  }
  return found != 0;
}

}  // namespace

void AppendHtmlEscaped(std::string* out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* start = p;  // first byte not yet appended
  while (true) {
    // Whole words without a byte to replace are passed over at once.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (hasEscaped(w)) break;
      p += 8;
    }
    while (p < end && !kEscaped[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    std::string_view rep;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      default: rep = "&#39;"; break;  // the apostrophe
    }
    out->append(start, static_cast<size_t>(p - start));
    out->append(rep);
    start = ++p;
  }
  out->append(start, static_cast<size_t>(end - start));
}

}  // namespace velmoria
