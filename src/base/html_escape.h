// HTML escaping of element text and quoted attribute values, shared by the
// page templates and the server's own small answers.
//
// Thread safety: a pure function.
#ifndef VELMORIA_BASE_HTML_ESCAPE_H_
#define VELMORIA_BASE_HTML_ESCAPE_H_

#include <string>
#include <string_view>

namespace velmoria {

// Appends `s` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string* out, std::string_view s);

}  // namespace velmoria

#endif  // VELMORIA_BASE_HTML_ESCAPE_H_
