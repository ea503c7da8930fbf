/*
 * Builds JSON string literals and decodes single UTF-8 sequences. AppendQuoted alternates between
 * copying a run of plain ASCII in bulk and handling the one byte or sequence that stopped the run,
 * with DecodeUtf8 judging whatever starts at 0x80 or above. No state outlives a call; output goes
 * straight into the caller's string.
 */
#include "json/quote.h"

#include "base/ascii.h"

namespace velmoria::json {

namespace {


// True for the ASCII bytes that are copied without any escape.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendShortEscape(std::string* dst, unsigned char c) {
  switch (c) {
    case '"':
      dst->append("\\\"");
      return;
    case '\\':
      dst->append("\\\\");
      return;
    case '\n':
      dst->append("\\n");
      return;
    case '\r':
      dst->append("\\r");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0xf]};
      dst->append(esc, sizeof esc);
    }
  }
}

}  // namespace

size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;  // continuation byte, overlong lead 0xC0/0xC1, or 0xF5..0xFF
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800 and so must not
  // take three bytes.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void AppendQuoted(std::string* dst, std::string_view s) {
  dst->reserve(dst->size() + s.size() + 2);
  dst->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of plain ASCII in one go.
    size_t start = i;
    while (i < s.size() && isPlainAscii(static_cast<unsigned char>(s[i]))) ++i;
    dst->append(s.data() + start, i - start);
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendShortEscape(dst, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      dst->append("\\ufffd");
      ++i;
    } else if (cp == 0x2028) {
      dst->append("\\u2028");
      i += n;
    } else if (cp == 0x2029) {
      dst->append("\\u2029");
      i += n;
    } else {
      dst->append(s.data() + i, n);
      i += n;
    }
  }
  dst->push_back('"');
}

}  // namespace velmoria::json
