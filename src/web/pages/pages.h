// The page templates: compiled once at start-up from the embedded files,
// then executed by many request threads at once.
//
// Values are escaped for the place they land: element text and quoted
// attributes get &amp; &lt; &gt; &#34; &#39;; the chart data inside the
// report page's script is JSON text made safe for a <script> element (see
// result_text.h), inserted as is.
//
// Thread safety: CompileTemplates() must run once, on one thread, before any
// Render* call; afterwards the Render* functions may be called concurrently
// (a compiled template is immutable; see template.h).
#ifndef VELMORIA_WEB_PAGES_H_
#define VELMORIA_WEB_PAGES_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::web {

// The four text fields of a report as the pages show them. The views borrow
// from the caller's record, which must outlive the Render* call.
struct PageReport {
  std::string_view id;
  std::string_view name;
  std::string_view type;
  std::string_view query;
};

// An evaluated report, prepared for the report page.
struct PageResult {
  std::vector<std::string> columns;  // header cells, in order
  size_t rowCount = 0;               // rows of the result
  // The table's cell texts, one per column for each row, row after row and
  // back to back in `cellText`; cellEnds[i] is where text i ends. A number
  // report's page takes its figure and caption from them (cells 0 and 1).
  // Empty when the page shows no table and no figure.
  std::string cellText;
  std::vector<size_t> cellEnds;
  std::string dataJson;  // the `data` member of the inline script

  // Cell texts held: rowCount * columns.size() for a table, else 0.
  size_t CellCount() const { return cellEnds.size(); }
  // The text of cell `i` (row i / columns, column i % columns).
  std::string_view Cell(size_t i) const {
    const size_t start = i == 0 ? 0 : cellEnds[i - 1];
    return std::string_view(cellText).substr(start, cellEnds[i] - start);
  }
};

// Compiles error, report_list, report_show, report_edit, dashboard_list,
// dashboard_show, dashboard_edit, report_history and report_deleted, in that
// order, from the embedded files; the report page and the form share the
// result part (bindata/report_result.html, bindata/report_chart.html),
// included where a page says "{{> report_result}}", and every page begins
// with the same head (bindata/page_head.html, "{{> page_head}}"). The first
// failure is returned ("Asset ... not found", or "template <name>: <parse
// error>"); the caller stops the process on it. Calls after a success do
// nothing.
Error CompileTemplates();

// A text of the page templates and the text that takes its place.
struct TemplateEdit {
  std::string_view from;
  std::string_view to;
};

// Compiles the page templates again from the embedded files, with every
// occurrence of each edit's `from` replaced by its `to` before parsing (the
// browser libraries' addresses, see vendor_assets.h). Fails with
// "template text not found: <from>" when an edit's text occurs in none
// of them, and then leaves the compiled templates as they were. Start-up
// only, before any Render* call.
Error CompileTemplatesEdited(std::span<const TemplateEdit> edits);

// Compiles one template from the embedded file `path`.
// (Exposed for tests; CompileTemplates uses it.)
struct CompiledTemplate;
Result<std::shared_ptr<CompiledTemplate>> CompileTpl(std::string_view name,
                                                     std::string_view path);

// HTML escaping of element text and quoted attribute values.
std::string HtmlEscape(std::string_view s);

// Renderers. Each appends the whole page to *out, or returns the engine's
// error (then *out holds a partial page the caller must discard).
Error RenderErrorPage(std::string_view message, std::string* out);
// `mayChange` false leaves out the buttons that lead to changes ("Create
// report" on the list, "Edit report" and "History" on the report page), for
// signed-in users without the editor right; with it true the pages are as
// they were before sign-in existed. `hasDeleted` adds the link to the
// deleted reports below the list.
Error RenderReportList(const std::vector<PageReport>& reports, bool mayChange,
                       std::string* out, bool hasDeleted = false);
// The parameter part of a report page (see param_form.h): the form's
// markup, shown above the result or the error, and the query string that
// the "Download CSV" link carries. A report without parameters passes none,
// and its page is exactly as it was before reports had parameters.
struct PageParams {
  std::string_view form;
  std::string_view csvQuery;
};

// Exactly one of `result` and `error` is used: `error` non-null means the
// evaluation failed with that text (or, with `params`, that its parameter
// values were refused). With `tile`, only the part of the page that shows
// the result is written (the table, the chart's elements or the error),
// followed for a chart by an inline script that draws it into the element
// the part is placed in: a dashboard tile's body, which the dashboard page
// (which loads the chart libraries and the page script) holds in an
// element of its own. A tile takes no `params` (the dashboard has one form
// for all its tiles).
Error RenderReportShow(const PageReport& report, const PageResult* result,
                       const std::string* error, bool mayChange, std::string* out,
                       const PageParams* params = nullptr, bool tile = false);
Error RenderReportEdit(const PageReport& report, std::string_view error,
                       bool isEdit, std::string* out);
// The form page of a preview: the form filled with `report` (in edit mode
// when `isEdit`, else in create mode; no alert), followed by the result
// part of the report page for `report` (the same markup, chart data and
// chart call that RenderReportShow writes for `result`, `error` and
// `params`), with the chart libraries in the head unless the type is
// number.
Error RenderReportPreview(const PageReport& report, bool isEdit, const PageResult* result,
                          const std::string* error, std::string* out,
                          const PageParams* params = nullptr);

// One kept version on the history page.
struct PageVersion {
  std::string number;    // decimal, also the restore form's `version`
  std::string_view change;  // "replaced" or "deleted"
  std::string when;      // "YYYY-MM-DD HH:MM:SS" (UTC)
  std::string_view by;   // who made the change; empty when unknown
  std::string_view type;
  std::string diffHtml;  // the inside of its <pre class="diff">, escaped already
};

// The history page of `report` (the current report, or for a deleted one
// its newest version), versions newest first. `error` non-empty shows that
// message; `mayChange` false leaves out the restore buttons.
Error RenderReportHistory(const PageReport& report, bool isDeleted,
                          const std::vector<PageVersion>& versions, std::string_view error,
                          bool mayChange, std::string* out);

// One entry of the deleted reports' page.
struct PageDeletedReport {
  std::string_view id;
  std::string_view name;
  std::string_view type;
  std::string when;  // the deletion, "YYYY-MM-DD HH:MM:SS" (UTC)
  std::string_view by;
};
Error RenderReportsDeleted(const std::vector<PageDeletedReport>& reports, std::string* out);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PAGES_H_
