// Execution of a compiled page template by name, for the page renderers
// outside pages.cc (the dashboard pages).
//
// Thread safety: as the Render* functions of pages.h.
#ifndef VELMORIA_WEB_PAGE_TEMPLATES_H_
#define VELMORIA_WEB_PAGE_TEMPLATES_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/pages/template.h"

namespace velmoria::web {

// Appends the page of the template `name` (one of those CompileTemplates
// compiles) for `data` to *out; "template is not compiled" before
// CompileTemplates or for another name.
Error ExecutePageTemplate(std::string_view name, const TplValue& data, std::string* out);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PAGE_TEMPLATES_H_
