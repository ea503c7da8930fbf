/*
 * Builds the escaped copy in one pass, deciding byte by byte.
 */
#include "logger/escape.h"

namespace velmoria::logger {

std::string EscapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes would otherwise be negative and be escaped as control
    // bytes.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out.push_back('\n');
      if (i + 1 < text.size()) out.push_back('\t');
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      // High digit first: 0x1b gives "1", then "b".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace velmoria::logger
