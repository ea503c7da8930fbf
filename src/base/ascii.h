// Small ASCII text helpers shared by the HTTP layer and the page code: blank
// trimming, letter-case folding and hexadecimal digits.
//
// Thread safety: pure functions and constants.
#ifndef VELMORIA_BASE_ASCII_H_
#define VELMORIA_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace velmoria {

// Upper-case hexadecimal digits, by value.
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
// Lower-case hexadecimal digits, by value.
inline constexpr char kHexLower[] = "0123456789abcdef";

// `s` without leading and trailing blanks (spaces and tabs).
std::string_view TrimBlanks(std::string_view s);

// `s` with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// The value of the hexadecimal digit `c` (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velmoria

#endif  // VELMORIA_BASE_ASCII_H_
