// HTML escaping of element text and quoted attribute values, shared by the
// page templates and the server's own small answers.
//
// Thread safety: a pure function.
#ifndef VELMORIA_BASE_HTML_ESCAPE_H_
#define VELMORIA_BASE_HTML_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoria {

// Appends `s` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string* out, std::string_view s);

// The most bytes that one input byte becomes.
inline constexpr size_t kHtmlEscapedMaxGrowth = 5;

// Writes the same text as AppendHtmlEscaped at `dst`, which has room for
// kHtmlEscapedMaxGrowth * s.size() bytes, and returns the end of what it
// wrote. For callers that size their buffer once for many short texts.
char* WriteHtmlEscaped(char* dst, std::string_view s);

}  // namespace velmoria

#endif  // VELMORIA_BASE_HTML_ESCAPE_H_
