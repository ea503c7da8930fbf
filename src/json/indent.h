// Re-layout of JSON text.
//
// Indent puts every member of a non-empty object and every element of a
// non-empty array on its own line, starting with `prefix` and then `indent`
// once per nesting level; a colon is followed by one blank; empty objects and
// arrays stay {} and []. Whitespace of the input between tokens is dropped and
// there is no line end at the end of the text.
//
// Compact drops every whitespace between tokens.
//
// Both validate the whole input first: invalid JSON gives the empty text and
// the scanner's error.
//
// Thread safety: pure functions.
#ifndef VELMORIA_JSON_INDENT_H_
#define VELMORIA_JSON_INDENT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoria::json {

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent);
Result<std::string> Compact(std::string_view src);

}  // namespace velmoria::json

#endif  // VELMORIA_JSON_INDENT_H_
