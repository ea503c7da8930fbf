// JSON string escaping shared by the encoder and the page templates.
//
// AppendQuoted writes `s` as one JSON string literal, quotes included, with
// the escapes that make the text safe both as JSON and inside an HTML
// <script> element:
//   - `"` and `\` get a backslash; line feed is \n, carriage return is \r;
//   - every other byte below 0x20 (tab included) and the characters <, >, &
//     are \u00XX with two lower-case hexadecimal digits;
//   - U+2028 and U+2029 are \u2028 and \u2029 (JavaScript line terminators);
//   - each byte that is not part of a valid UTF-8 sequence is \ufffd;
//   - everything else is copied unchanged.
//
// Thread safety: pure functions.
#ifndef VELMORIA_JSON_QUOTE_H_
#define VELMORIA_JSON_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoria::json {

// Appends the quoted, escaped form of `s` to `*dst`.
void AppendQuoted(std::string* dst, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// `s` is empty or does not start with a complete, shortest-form encoding of a
// code point up to U+10FFFF outside the surrogate range. `*cp` receives the
// code point when the result is not 0.
size_t DecodeUtf8(std::string_view s, char32_t* cp);

}  // namespace velmoria::json

#endif  // VELMORIA_JSON_QUOTE_H_
