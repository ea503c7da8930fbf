/*
 * Turns reports, query results and messages into HTML pages by filling a tree of template values
 * and running one of four parsed templates over it. A compile function has to succeed first: it
 * loads the embedded files, parses them and stores the results in file-level pointers that the
 * render functions read. The value trees borrow their text, so a string that a render function
 * builds for itself has to live until the template has run.
 */
#include "web/pages.h"

#include "json/quote.h"
#include "report/report.h"
#include "web/assets.h"
#include "web/template.h"

namespace velmoria::web {

struct CompiledTemplate {
  std::string name;
  std::shared_ptr<const Template> tpl;
};

namespace {

// Null until a compile function fills them. They are plain variables without a lock, so compiling
// has to be over before other threads render pages.
std::shared_ptr<CompiledTemplate> tplError;
std::shared_ptr<CompiledTemplate> tplReportList;
std::shared_ptr<CompiledTemplate> tplReportShow;
std::shared_ptr<CompiledTemplate> tplReportEdit;

// The template view of a report; borrows from `r`.
TplValue reportData(const PageReport& r) {
  // At most one of the Is flags is true; a type outside the five compared here leaves them all
  // false.
  TplValue d = TplValue::Object(10);
  d.Set("Id", TplValue::Text(r.id))
      .Set("Name", TplValue::Text(r.name))
      .Set("Type", TplValue::Text(r.type))
      .Set("Query", TplValue::Text(r.query))
      .Set("TypeClass", TplValue::Text(report::reportTypeToClass(r.type)))
      .Set("IsTable", TplValue::Bool(r.type == "table"))
      .Set("IsProgress", TplValue::Bool(r.type == "progress"))
      .Set("IsRatio", TplValue::Bool(r.type == "ratio"))
      .Set("IsBar", TplValue::Bool(r.type == "bar"))
      .Set("IsNumber", TplValue::Bool(r.type == "number"));
  return d;
}

// A number report's figure: the first cell's text (as a table cell shows
// it), the first column's name under it and the second cell as its caption
// when the result has a second column. Without a row the figure is an em
// dash and there is neither name nor caption.
void setNumberFigure(const PageResult& result, TplValue* d) {
  // Cells are numbered row after row, so Cell(1) is a caption only if there are two columns; with
  // one column and two rows it would be the second row's value. Columns "n" and "label" with cells
  // "42" and "of 50" give the figure "42", the name "n" and the caption "of 50".
  const bool hasRow = result.rowCount > 0 && !result.columns.empty() && result.CellCount() > 0;
  constexpr std::string_view kEmDash = "\xe2\x80\x94";  // U+2014 in UTF-8
  d->Set("Figure", TplValue::Text(hasRow ? result.Cell(0) : kEmDash));
  d->Set("HasFigureName", TplValue::Bool(hasRow));
  if (hasRow) d->Set("FigureName", TplValue::Text(result.columns[0]));
  const bool hasCaption = hasRow && result.columns.size() >= 2 && result.CellCount() >= 2;
  d->Set("HasCaption", TplValue::Bool(hasCaption));
  if (hasCaption) d->Set("Caption", TplValue::Text(result.Cell(1)));
}

Error execute(const std::shared_ptr<CompiledTemplate>& t, const TplValue& data,
              std::string* out) {
  // The pointer is still null if no compile function has succeeded, so an early render returns an
  // error instead of dereferencing it.
  if (t == nullptr) return Error::New("template is not compiled");
  t->tpl->Render(data, out);
  return Error();
}

// Parses the template `name` from `text`.
Result<std::shared_ptr<CompiledTemplate>> parseTpl(std::string_view name,
                                                   std::string_view text) {
  auto parsed = Template::Parse(text);
  if (!parsed.error.ok()) {
    return {nullptr, Error::New("template " + std::string(name) + ": " +
                                parsed.error.message())};
  }
  return {std::make_shared<CompiledTemplate>(
              CompiledTemplate{std::string(name), std::move(parsed.value)}),
          Error()};
}

// The four templates: where each is kept, its name and its embedded file.
struct Slot {
  std::shared_ptr<CompiledTemplate>* dst;
  const char* name;
  const char* path;
};
// The edit template has to stay last: CompileTemplates fills the slots in this order and takes a
// set tplReportEdit as proof that the others are set too.
const Slot kSlots[] = {
    {&tplError, "error", "bindata/error.html"},
    {&tplReportList, "report_list", "bindata/report_list.html"},
    {&tplReportShow, "report_show", "bindata/report_show.html"},
    {&tplReportEdit, "report_edit", "bindata/report_edit.html"},
};

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  AppendHtmlEscaped(&out, s);
  return out;
}

Result<std::shared_ptr<CompiledTemplate>> CompileTpl(std::string_view name,
                                                     std::string_view path) {
  auto text = Asset(path);
  // A load error is passed on unchanged, while a parse error gets the template's name in front
  // from parseTpl.
  if (!text.error.ok()) return {nullptr, text.error};
  return parseTpl(name, text.value);
}

// Stores each template as soon as it is parsed. If the third one fails, the first two stay set but
// tplReportEdit is still null, so the next call starts over with all four.
Error CompileTemplates() {
  if (tplReportEdit != nullptr) return Error();  // compiled already
  for (const Slot& s : kSlots) {
    auto r = CompileTpl(s.name, s.path);
    if (!r.error.ok()) return r.error;
    *s.dst = std::move(r.value);
  }
  return Error();
}

// Applies the edits to each template's text before parsing it. The results wait in a local array
// and reach the slots only when every template has parsed and every edit has matched, so a failure
// leaves the earlier templates in use. Afterwards CompileTemplates does nothing, which keeps the
// edited versions.
Error CompileTemplatesEdited(std::span<const TemplateEdit> edits) {
  std::vector<size_t> uses(edits.size(), 0);
  std::shared_ptr<CompiledTemplate> compiled[std::size(kSlots)];
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    auto text = Asset(kSlots[i].path);
    if (!text.error.ok()) return text.error;
    std::string& t = text.value;
    for (size_t e = 0; e < edits.size(); ++e) {
      const TemplateEdit& edit = edits[e];
      // An empty search text matches at every position, so the loop below would never end.
      // Skipping it leaves its count at zero, and the call fails in the final check.
      if (edit.from.empty()) continue;
      // The search resumes behind the inserted text, so a replacement that contains the search
      // text is not replaced again: "a" to "aa" turns "ba" into "baa" and goes on at index 3.
      // Later edits see the output of earlier ones.
      for (size_t at = t.find(edit.from); at != std::string::npos;
           at = t.find(edit.from, at + edit.to.size())) {
        t.replace(at, edit.from.size(), edit.to);
        ++uses[e];
      }
    }
    auto r = parseTpl(kSlots[i].name, t);
    if (!r.error.ok()) return r.error;
    compiled[i] = std::move(r.value);
  }
  // Checked only after all the templates, because an edit needs to match in just one of them.
  for (size_t e = 0; e < edits.size(); ++e) {
    if (uses[e] == 0) {
      return Error::New("template text not found: " + std::string(edits[e].from));
    }
  }
  for (size_t i = 0; i < std::size(kSlots); ++i) *kSlots[i].dst = std::move(compiled[i]);
  return Error();
}

Error RenderErrorPage(std::string_view message, std::string* out) {
  TplValue d = TplValue::Object();
  d.Set("Message", TplValue::Text(message));
  return execute(tplError, d, out);
}

Error RenderReportList(const std::vector<PageReport>& reports, bool mayChange,
                       std::string* out) {
  TplValue list = TplValue::List();
  list.Reserve(reports.size());
  for (const PageReport& r : reports) {
    TplValue item = TplValue::Object(3);
    item.Set("Id", TplValue::Text(r.id))
        .Set("Name", TplValue::Text(r.name))
        .Set("TypeClass", TplValue::Text(report::reportTypeToClass(r.type)));
    list.Push(std::move(item));
  }
  TplValue d = TplValue::Object();
  d.Set("Reports", std::move(list));
  d.Set("MayChange", TplValue::Bool(mayChange));
  out->reserve(out->size() + 1024 + reports.size() * 160);
  return execute(tplReportList, d, out);
}

Error RenderReportShow(const PageReport& report, const PageResult* result,
                       const std::string* error, bool mayChange, std::string* out,
                       const PageParams* params) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  d.Set("MayChange", TplValue::Bool(mayChange));
  if (params != nullptr) {
    d.Set("HasParams", TplValue::Bool(true));
    d.Set("ParamForm", TplValue::Text(params->form));
    d.Set("CsvQuery", TplValue::Text(params->csvQuery));
  }
  // A non-null pointer counts as an error even if its text is empty, unlike in RenderReportEdit,
  // where empty text means no error.
  const bool hasError = error != nullptr;
  d.Set("HasError", TplValue::Bool(hasError));
  if (hasError) d.Set("Error", TplValue::Text(*error));
  // Declared outside the block below because the value tree refers to their contents until execute
  // returns.
  std::string rowCount;
  std::string typeJson;
  std::vector<std::string_view> cellViews;  // the rows' cells, row after row
  // An error takes precedence: when both are given, no part of the result is put into the page
  // data.
  if (!hasError && result != nullptr) {
    rowCount = std::to_string(result->rowCount);
    d.Set("RowCount", TplValue::Text(rowCount));
    d.Set("HasColumns", TplValue::Bool(!result->columns.empty()));
    TplValue columns = TplValue::List();
    columns.Reserve(result->columns.size());
    for (const std::string& c : result->columns) columns.Push(TplValue::Text(c));
    d.Set("Columns", std::move(columns));
    // Each row is the list of its cells.
    TplValue rows = TplValue::List();
    const size_t width = result->columns.size();
    // A zero width would divide by zero and never advance the loop. Only whole rows are taken:
    // seven cells at width 3 give rows at 0 and 3, and the seventh cell is left out because 6 + 3
    // exceeds 7. The views are all in place before the first span is taken, since a growing vector
    // would move them.
    if (width > 0 && result->CellCount() > 0) {
      cellViews.reserve(result->CellCount());
      for (size_t i = 0; i < result->CellCount(); ++i) cellViews.push_back(result->Cell(i));
      const std::span<const std::string_view> all(cellViews);
      rows.Reserve(all.size() / width);
      for (size_t i = 0; i + width <= all.size(); i += width) {
        rows.Push(TplValue::Texts(all.subspan(i, width)));
      }
    }
    d.Set("Rows", std::move(rows));
    if (report.type == "number") setNumberFigure(*result, &d);
    // Every type but these two gets a chart, including one that sets none of the Is flags.
    if (report.type != "table" && report.type != "number") {
      d.Set("HasChart", TplValue::Bool(true));
      json::AppendQuoted(&typeJson, report.type);
      d.Set("TypeJSON", TplValue::Text(typeJson));
      // Empty text is not valid JSON, so missing chart data becomes the literal null.
      d.Set("DataJSON", TplValue::Text(result->dataJson.empty()
                                           ? std::string_view("null")
                                           : std::string_view(result->dataJson)));
    }
  }
  if (result != nullptr) {
    // The frame, each cell's text and markup, and the chart data; escaping
    // may take more, but the page rarely has to grow.
    out->reserve(out->size() + 4096 + result->cellText.size() +
                 result->CellCount() * 10 + result->rowCount * 24 +
                 result->dataJson.size());
  }
  return execute(tplReportShow, d, out);
}

Error RenderReportEdit(const PageReport& report, std::string_view error,
                       bool isEdit, std::string* out) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  d.Set("HasError", TplValue::Bool(!error.empty()));
  d.Set("Error", TplValue::Text(error));
  d.Set("IsEdit", TplValue::Bool(isEdit));
  return execute(tplReportEdit, d, out);
}

}  // namespace velmoria::web
