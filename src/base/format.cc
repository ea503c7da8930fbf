#include "base/format.h"

#include <charconv>
#include <cstdint>

#include "base/ascii.h"
#include "base/float_format.h"

namespace velmoria {

namespace format_internal {
// Declared for the compile-time check only; a call never survives to run
// time because the check runs in consteval context.
void FormatStringHasUnknownVerb() {}
void FormatStringEndsInsideVerb() {}
void FormatStringVerbCannotTakeThisArgumentType() {}
void FormatStringHasTooFewArguments() {}
void FormatStringHasTooManyArguments() {}
}  // namespace format_internal

namespace {

using format_internal::Arg;
using format_internal::ArgKind;
using format_internal::Conversion;


const char* kindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::kText:
      return "text";
    case ArgKind::kInt:
      return "int";
    case ArgKind::kUint:
      return "uint";
    case ArgKind::kBool:
      return "bool";
    case ArgKind::kDouble:
      return "float";
    case ArgKind::kError:
      return "error";
  }
  return "?";
}

void appendUnsigned(std::string* dst, std::uint64_t v, int base) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  dst->append(buf, r.ptr);
}

void appendSigned(std::string* dst, std::int64_t v, int base) {
  if (v < 0) {
    dst->push_back('-');
    // Negate in unsigned arithmetic so that the most negative value works.
    appendUnsigned(dst, 0 - static_cast<std::uint64_t>(v), base);
  } else {
    appendUnsigned(dst, static_cast<std::uint64_t>(v), base);
  }
}

// Decodes one UTF-8 sequence at s[i]. Returns its length (1 to 4) and the
// code point in *cp, or 0 when the byte at s[i] does not start a valid,
// shortest-form sequence of a code point other than a surrogate.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return n;
}

// Code points above U+007F that are valid but do not print as themselves:
// C1 controls, separators other than the ASCII blank, format characters,
// private use and noncharacters.
bool isNonPrinting(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x180E, 0x180E},
      {0x1680, 0x1680}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
      {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+nFFFE and U+nFFFF
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

void appendHexByte(std::string* dst, unsigned char b) {
  dst->push_back(kHexLower[b >> 4]);
  dst->push_back(kHexLower[b & 0xF]);
}

void appendHexText(std::string* dst, std::string_view s) {
  for (char c : s) appendHexByte(dst, static_cast<unsigned char>(c));
}

// The number of code points in s, counting each invalid byte as one.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// The default text form (%v) of an argument.
void appendValue(std::string* dst, const Arg& a) {
  switch (a.kind) {
    case ArgKind::kText:
    case ArgKind::kError:
      dst->append(a.text);
      return;
    case ArgKind::kInt:
      appendSigned(dst, a.i, 10);
      return;
    case ArgKind::kUint:
      appendUnsigned(dst, a.u, 10);
      return;
    case ArgKind::kBool:
      dst->append(a.b ? "true" : "false");
      return;
    case ArgKind::kDouble:
      AppendShortestFloat(dst, a.d);
      return;
  }
}

bool isNumeric(ArgKind kind) {
  return kind == ArgKind::kInt || kind == ArgKind::kUint ||
         kind == ArgKind::kDouble;
}

// Renders one conversion of an argument that the verb takes.
void appendConversion(std::string* dst, const Conversion& conv, const Arg& a) {
  const std::size_t start = dst->size();
  switch (conv.verb) {
    case 's':
    case 'v':
      appendValue(dst, a);
      break;
    case 'd':
      if (a.kind == ArgKind::kInt) {
        appendSigned(dst, a.i, 10);
      } else {
        appendUnsigned(dst, a.u, 10);
      }
      break;
    case 'x':
      if (a.kind == ArgKind::kInt) {
        appendSigned(dst, a.i, 16);
      } else if (a.kind == ArgKind::kUint) {
        appendUnsigned(dst, a.u, 16);
      } else {
        appendHexText(dst, a.text);
      }
      break;
    case 'q':
      AppendQuoted(dst, a.text);
      break;
  }
  if (conv.width <= 0) return;
  const std::size_t have =
      runeCount(std::string_view(*dst).substr(start));
  const auto want = static_cast<std::size_t>(conv.width);
  if (have >= want) return;
  const std::size_t pad = want - have;
  if (conv.minus) {
    dst->append(pad, ' ');
  } else if (conv.zero && isNumeric(a.kind) && conv.verb != 'q') {
    std::size_t at = start;
    if (at < dst->size() && ((*dst)[at] == '-' || (*dst)[at] == '+')) ++at;
    // Infinities and NaN are not padded with zeros.
    if (at < dst->size() && ((*dst)[at] == 'I' || (*dst)[at] == 'N')) {
      dst->insert(start, pad, ' ');
    } else {
      dst->insert(at, pad, '0');
    }
  } else {
    dst->insert(start, pad, ' ');
  }
}

void appendBadArg(std::string* dst, const Arg& a) {
  dst->append(kindName(a.kind));
  dst->push_back('=');
  appendValue(dst, a);
}

}  // namespace

void AppendQuoted(std::string* dst, std::string_view s) {
  dst->push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decodeRune(s, i, &cp);
    if (len == 0) {
      dst->append("\\x");
      appendHexByte(dst, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          dst->append("\\\"");
          break;
        case '\\':
          dst->append("\\\\");
          break;
        case '\a':
          dst->append("\\a");
          break;
        case '\b':
          dst->append("\\b");
          break;
        case '\f':
          dst->append("\\f");
          break;
        case '\n':
          dst->append("\\n");
          break;
        case '\r':
          dst->append("\\r");
          break;
        case '\t':
          dst->append("\\t");
          break;
        case '\v':
          dst->append("\\v");
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            dst->append("\\x");
            appendHexByte(dst, static_cast<unsigned char>(cp));
          } else {
            dst->push_back(c);
          }
      }
    } else if (isNonPrinting(cp)) {
      const int digits = cp > 0xFFFF ? 8 : 4;
      dst->append(cp > 0xFFFF ? "\\U" : "\\u");
      for (int k = digits - 1; k >= 0; --k) {
        dst->push_back(kHexLower[(cp >> (4 * k)) & 0xF]);
      }
    } else {
      dst->append(s.substr(i, len));
    }
    i += len;
  }
  dst->push_back('"');
}

void VAppendFormat(std::string* dst, std::string_view fmt, FormatArgs args) {
  // One allocation for the common case: the format plus the texts plus a
  // little for each number.
  std::size_t estimate = dst->size() + fmt.size();
  for (const Arg& a : args) estimate += a.text.size() + 8;
  dst->reserve(estimate);
  std::size_t pos = 0, litBegin = 0, litEnd = 0, used = 0;
  Conversion conv;
  bool noVerb = false;
  while (format_internal::NextConversion(fmt, &pos, &litBegin, &litEnd, &conv)) {
    dst->append(fmt.substr(litBegin, litEnd - litBegin));
    if (conv.verb == 0) {
      dst->append("%!(NOVERB)");
      noVerb = true;
      break;
    }
    if (conv.verb == '%') {
      dst->push_back('%');
      continue;
    }
    if (used >= args.size()) {
      dst->append("%!");
      dst->push_back(conv.verb);
      dst->append("(MISSING)");
      continue;
    }
    const Arg& a = args[used++];
    if (!format_internal::VerbTakes(conv.verb, a.kind)) {
      dst->append("%!");
      dst->push_back(conv.verb);
      dst->push_back('(');
      appendBadArg(dst, a);
      dst->push_back(')');
      continue;
    }
    appendConversion(dst, conv, a);
  }
  if (!noVerb) dst->append(fmt.substr(litBegin, litEnd - litBegin));
  if (used < args.size()) {
    dst->append("%!(EXTRA ");
    for (std::size_t k = used; k < args.size(); ++k) {
      if (k > used) dst->append(", ");
      appendBadArg(dst, args[k]);
    }
    dst->push_back(')');
  }
}

}  // namespace velmoria
