#include "base/html_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Writes byte `c` escaped at `dst`; returns the end.
inline char* putEscaped(char* dst, char c) {
  const char* rep;
  size_t n;
  switch (c) {
    case '&': rep = "&amp;"; n = 5; break;
    case '<': rep = "&lt;"; n = 4; break;
    case '>': rep = "&gt;"; n = 4; break;
    case '"': rep = "&#34;"; n = 5; break;
    case '\'': rep = "&#39;"; n = 5; break;
    default:
      *dst = c;
      return dst + 1;
  }
  std::memcpy(dst, rep, n);
  return dst + n;
}

}  // namespace

char* WriteHtmlEscaped(char* dst, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time, stored whole: while sixteen or more remain,
  // the room left is at least five times that, so the store never passes
  // it even when only the bytes before a replaced one count.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)),
                     _mm_cmpeq_epi8(v, apos)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if (mask == 0) {
      dst += 16;
      p += 16;
      continue;
    }
    const int k = __builtin_ctz(mask);  // the first byte to replace
    dst = putEscaped(dst + k, p[k]);
    p += k + 1;
  }
#else
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (hasEscaped(w)) {
      for (int i = 0; i < 8; ++i) dst = putEscaped(dst, p[i]);
    } else {
      std::memcpy(dst, &w, 8);
      dst += 8;
    }
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    const char c = *p;
    if (kEscaped[static_cast<unsigned char>(c)]) {
      dst = putEscaped(dst, c);
    } else {
      *dst++ = c;
    }
  }
  return dst;
}

}  // namespace velmoria
