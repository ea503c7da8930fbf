/*
 * Turns prepared report data into HTML by filling named values into templates compiled from
 * embedded files. Compilation reads a file, splices in its shared parts, parses the text and
 * stores the outcome in a file-level pointer. Each renderer then builds a tree of values and
 * executes its template through that pointer. The pointers are shared by all threads without a
 * lock, so compilation has to be finished before rendering starts. Values borrow their texts, so
 * the data behind them must live until execution returns.
 */
#include "web/pages/pages.h"

#include "json/quote.h"
#include "report/report.h"
#include "web/pages/assets.h"
#include "web/pages/page_templates.h"
#include "web/pages/template.h"

namespace velmoria::web {

// Completes the type that pages.h only declares, so it has to stay outside the unnamed namespace;
// code that sees just the header can hold a pointer to it but not look inside.
struct CompiledTemplate {
  std::string name;
  std::shared_ptr<const Template> tpl;
};

namespace {

// These pointers are null until compilation stores a template through kSlots; execute turns a null
// one into an error.
std::shared_ptr<CompiledTemplate> tplError;
std::shared_ptr<CompiledTemplate> tplReportList;
std::shared_ptr<CompiledTemplate> tplReportShow;
std::shared_ptr<CompiledTemplate> tplReportEdit;
std::shared_ptr<CompiledTemplate> tplDashboardList;
std::shared_ptr<CompiledTemplate> tplDashboardShow;
std::shared_ptr<CompiledTemplate> tplDashboardEdit;
std::shared_ptr<CompiledTemplate> tplReportHistory;
std::shared_ptr<CompiledTemplate> tplReportDeleted;

// The template view of a report; borrows from `r`.
TplValue reportData(const PageReport& r) {
  // The five Is flags compare the type with fixed names, so at most one is true, and a type
  // outside those names leaves all of them false.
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
  // A row count alone is not enough: a result may report 3 rows yet hold no cell texts. Testing
  // the columns and cells too keeps columns[0] and Cell(0) within bounds.
  const bool hasRow = result.rowCount > 0 && !result.columns.empty() && result.CellCount() > 0;
  constexpr std::string_view kEmDash = "\xe2\x80\x94";  // U+2014 in UTF-8
  d->Set("Figure", TplValue::Text(hasRow ? result.Cell(0) : kEmDash));
  d->Set("HasFigureName", TplValue::Bool(hasRow));
  if (hasRow) d->Set("FigureName", TplValue::Text(result.columns[0]));
  // The column count matters as much as the cell count. With one column and the rows 5 and 7 there
  // are two cells, but cell 1 is the second row's value and must not become the caption.
  const bool hasCaption = hasRow && result.columns.size() >= 2 && result.CellCount() >= 2;
  d->Set("HasCaption", TplValue::Bool(hasCaption));
  if (hasCaption) d->Set("Caption", TplValue::Text(result.Cell(1)));
}

// The renderers all run their templates through here, so none needs its own null check. When the
// template is missing, nothing is appended to *out.
Error execute(const std::shared_ptr<CompiledTemplate>& t, const TplValue& data,
              std::string* out) {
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

// `text` with each include tag "{{> NAME}}" replaced by the embedded file
// bindata/NAME.html (a part two pages share), the tag's line end included:
// the part's own last line end takes its place. Parts hold no includes.
Result<std::string> expandIncludes(std::string text) {
  constexpr std::string_view kOpen = "{{> ";
  // The search resumes at `at`, which the loop body moves behind each inserted part, so the text
  // is walked once from front to back.
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    const size_t close = text.find("}}", at);
    if (close == std::string::npos) {
      return {std::string(), Error::New("unclosed include at " + std::to_string(at))};
    }
    // For "{{> page_head}}" at position 0 the opening takes 4 characters and the closing braces
    // start at 13, so the name is the 9 characters from position 4.
    const std::string name = text.substr(at + kOpen.size(), close - at - kOpen.size());
    auto part = Asset("bindata/" + name + ".html");
    if (!part.error.ok()) return {std::string(), part.error};
    size_t end = close + 2;
    if (end < text.size() && text[end] == '\n') ++end;
    text.replace(at, end - at, part.value);
    // Stepping over the inserted part leaves a tag inside it unexpanded, which also keeps a part
    // that names itself from looping forever.
    at += part.value.size();
  }
  return {std::move(text), Error()};
}

// The page templates: where each is kept, its name and its embedded file.
struct Slot {
  // The address of one of the file-level pointers, so that compiling can assign to it and
  // ExecutePageTemplate can read its current value.
  std::shared_ptr<CompiledTemplate>* dst;
  const char* name;
  const char* path;
};
// report_deleted must stay last: CompileTemplates fills the slots in this order and takes that
// pointer being set as proof that the others are set too. A new template belongs before it, or the
// check there has to change with it.
const Slot kSlots[] = {
    {&tplError, "error", "bindata/error.html"},
    {&tplReportList, "report_list", "bindata/report_list.html"},
    {&tplReportShow, "report_show", "bindata/report_show.html"},
    {&tplReportEdit, "report_edit", "bindata/report_edit.html"},
    {&tplDashboardList, "dashboard_list", "bindata/dashboard_list.html"},
    {&tplDashboardShow, "dashboard_show", "bindata/dashboard_show.html"},
    {&tplDashboardEdit, "dashboard_edit", "bindata/dashboard_edit.html"},
    {&tplReportHistory, "report_history", "bindata/report_history.html"},
    {&tplReportDeleted, "report_deleted", "bindata/report_deleted.html"},
};

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // An escaped character becomes a five-character entity and so adds four bytes; the 16 spare
  // bytes cover four of them before the string has to grow.
  out.reserve(s.size() + 16);
  AppendHtmlEscaped(&out, s);
  return out;
}

// Stores nothing in the slots; the caller decides what becomes of the returned template. An error
// from any of the three steps ends the work with a null pointer.
Result<std::shared_ptr<CompiledTemplate>> CompileTpl(std::string_view name,
                                                     std::string_view path) {
  auto text = Asset(path);
  if (!text.error.ok()) return {nullptr, text.error};
  auto expanded = expandIncludes(std::move(text.value));
  if (!expanded.error.ok()) return {nullptr, expanded.error};
  return parseTpl(name, expanded.value);
}

Error CompileTemplates() {
  // This slot is the last one filled, so it is non-null only after a complete pass. It is also set
  // by CompileTemplatesEdited, whose templates a later call here therefore leaves alone.
  if (tplReportDeleted != nullptr) return Error();  // compiled already
  for (const Slot& s : kSlots) {
    auto r = CompileTpl(s.name, s.path);
    // Slots filled before the failure keep their templates, but the last one is still null, so
    // another call starts again from the first.
    if (!r.error.ok()) return r.error;
    *s.dst = std::move(r.value);
  }
  return Error();
}

Error CompileTemplatesEdited(std::span<const TemplateEdit> edits) {
  // Counts replacements for each edit over all templates together; an edit needs to match in only
  // one of them.
  std::vector<size_t> uses(edits.size(), 0);
  // The new templates wait here until every check has passed, so that a failure never leaves a mix
  // of old and new ones in the slots.
  std::shared_ptr<CompiledTemplate> compiled[std::size(kSlots)];
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    auto raw = Asset(kSlots[i].path);
    if (!raw.error.ok()) return raw.error;
    // Includes are expanded before the edits run, so text in a shared part is replaced in each
    // page that includes it.
    auto text = expandIncludes(std::move(raw.value));
    if (!text.error.ok()) return text.error;
    std::string& t = text.value;
    // Edits apply in the order given to the same text, so a later one also sees what an earlier
    // one inserted.
    for (size_t e = 0; e < edits.size(); ++e) {
      const TemplateEdit& edit = edits[e];
      // An empty search text would match at every position. Skipping it leaves its count at 0, so
      // the call ends in the "not found" error below.
      if (edit.from.empty()) continue;
      // The search goes on behind the inserted text. Replacing "a" with "aa" would otherwise find
      // its own output again and never end.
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
  for (size_t e = 0; e < edits.size(); ++e) {
    if (uses[e] == 0) {
      return Error::New("template text not found: " + std::string(edits[e].from));
    }
  }
  // Nothing can fail from here on, so all slots change together.
  for (size_t i = 0; i < std::size(kSlots); ++i) *kSlots[i].dst = std::move(compiled[i]);
  return Error();
}

Error RenderErrorPage(std::string_view message, std::string* out) {
  TplValue d = TplValue::Object();
  d.Set("Message", TplValue::Text(message));
  return execute(tplError, d, out);
}

Error RenderReportList(const std::vector<PageReport>& reports, bool mayChange,
                       std::string* out, bool hasDeleted) {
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
  d.Set("HasDeleted", TplValue::Bool(hasDeleted));
  // A guess at the final size, 1024 bytes for the frame and 160 for each report, to avoid repeated
  // growth; 50 reports reserve 9024 bytes beyond what *out already holds. A longer page is still
  // correct.
  out->reserve(out->size() + 1024 + reports.size() * 160);
  return execute(tplReportList, d, out);
}

namespace {

// What the result part of a page (report_result.html and report_chart.html)
// reads, set into `d`; `scratch` holds the texts the values borrow and must
// outlive the rendering.
struct ResultScratch {
  std::string rowCount;
  std::string typeJson;
  std::vector<std::string_view> cellViews;  // the rows' cells, row after row
};

// Null `params` leave the parameter members unset. With both `result` and `error` null, only
// HasError is set, to false.
void setResultData(const PageReport& report, const PageResult* result,
                   const std::string* error, const PageParams* params, TplValue* dp,
                   ResultScratch* scratch) {
  TplValue& d = *dp;
  if (params != nullptr) {
    d.Set("HasParams", TplValue::Bool(true));
    d.Set("ParamForm", TplValue::Text(params->form));
    d.Set("CsvQuery", TplValue::Text(params->csvQuery));
  }
  const bool hasError = error != nullptr;
  d.Set("HasError", TplValue::Bool(hasError));
  if (hasError) d.Set("Error", TplValue::Text(*error));
  // An error takes precedence: when both pointers are given, the result is ignored.
  if (!hasError && result != nullptr) {
    scratch->rowCount = std::to_string(result->rowCount);
    d.Set("RowCount", TplValue::Text(scratch->rowCount));
    d.Set("HasColumns", TplValue::Bool(!result->columns.empty()));
    TplValue columns = TplValue::List();
    columns.Reserve(result->columns.size());
    for (const std::string& c : result->columns) columns.Push(TplValue::Text(c));
    d.Set("Columns", std::move(columns));
    // Each row is the list of its cells.
    TplValue rows = TplValue::List();
    const size_t width = result->columns.size();
    // A zero width must not get past this test, since the row count below divides by it and the
    // loop would never advance.
    if (width > 0 && result->CellCount() > 0) {
      std::vector<std::string_view>& cellViews = scratch->cellViews;
      cellViews.reserve(result->CellCount());
      // All views are collected before any row is cut from them, because the rows are spans over
      // this vector and a later reallocation would leave them dangling.
      for (size_t i = 0; i < result->CellCount(); ++i) cellViews.push_back(result->Cell(i));
      const std::span<const std::string_view> all(cellViews);
      rows.Reserve(all.size() / width);
      // Only full rows are taken: with 3 columns, 7 cells give rows at 0 and 3, and the cell at 6
      // is dropped.
      for (size_t i = 0; i + width <= all.size(); i += width) {
        rows.Push(TplValue::Texts(all.subspan(i, width)));
      }
    }
    d.Set("Rows", std::move(rows));
    if (report.type == "number") setNumberFigure(*result, &d);
    // A type that is neither table nor number counts as a chart here, including one this file
    // doesn't know.
    if (report.type != "table" && report.type != "number") {
      d.Set("HasChart", TplValue::Bool(true));
      // The quoted type is appended, so each page needs a fresh scratch; a reused one would hold
      // two quoted strings in a row.
      json::AppendQuoted(&scratch->typeJson, report.type);
      d.Set("TypeJSON", TplValue::Text(scratch->typeJson));
      // Empty chart data is written as the JSON value null, so the script still gets a valid
      // expression.
      d.Set("DataJSON", TplValue::Text(result->dataJson.empty()
                                           ? std::string_view("null")
                                           : std::string_view(result->dataJson)));
    }
  }
}

// Does nothing for a null result, as on an error page. For 100 rows of 3 columns it allows 4096
// bytes for the frame, 3000 for cell markup and 2400 for row markup, plus the texts and chart
// data.
void reserveForResult(const PageResult* result, std::string* out) {
  if (result != nullptr) {
    // The frame, each cell's text and markup, and the chart data; escaping
    // may take more, but the page rarely has to grow.
    out->reserve(out->size() + 4096 + result->cellText.size() +
                 result->CellCount() * 10 + result->rowCount * 24 +
                 result->dataJson.size());
  }
}

}  // namespace

Error RenderReportShow(const PageReport& report, const PageResult* result,
                       const std::string* error, bool mayChange, std::string* out,
                       const PageParams* params, bool tile) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  d.Set("MayChange", TplValue::Bool(mayChange));
  if (tile) d.Set("Tile", TplValue::Bool(true));
  // Declared in this function and not inside the helper, because the values in `d` point into it
  // until execute returns.
  ResultScratch scratch;
  setResultData(report, result, error, params, &d, &scratch);
  reserveForResult(result, out);
  return execute(tplReportShow, d, out);
}

Error RenderReportPreview(const PageReport& report, bool isEdit, const PageResult* result,
                          const std::string* error, std::string* out,
                          const PageParams* params) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  // Set to false for the form itself; a failed evaluation sets HasError only in the preview object
  // below.
  d.Set("HasError", TplValue::Bool(false));
  d.Set("IsEdit", TplValue::Bool(isEdit));
  // The result's members sit in an object of their own, so that its error
  // never reads as the form's alert (both are named Error).
  TplValue preview = TplValue::Object();
  ResultScratch scratch;
  setResultData(report, result, error, params, &preview, &scratch);
  d.Set("Preview", std::move(preview));
  reserveForResult(result, out);
  return execute(tplReportEdit, d, out);
}

// Uses the same template as the preview but sets no Preview member. An empty `error` means there
// is no alert to show.
Error RenderReportEdit(const PageReport& report, std::string_view error,
                       bool isEdit, std::string* out) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  d.Set("HasError", TplValue::Bool(!error.empty()));
  d.Set("Error", TplValue::Text(error));
  d.Set("IsEdit", TplValue::Bool(isEdit));
  return execute(tplReportEdit, d, out);
}

// An unknown name and a known one whose slot is still null give the same error text, so callers
// can't tell the two apart by it.
Error ExecutePageTemplate(std::string_view name, const TplValue& data, std::string* out) {
  for (const Slot& s : kSlots) {
    if (name == s.name) return execute(*s.dst, data, out);
  }
  return Error::New("template is not compiled");
}

Error RenderReportHistory(const PageReport& report, bool isDeleted,
                          const std::vector<PageVersion>& versions, std::string_view error,
                          bool mayChange, std::string* out) {
  TplValue d = TplValue::Object();
  d.Set("Report", reportData(report));
  d.Set("IsDeleted", TplValue::Bool(isDeleted));
  d.Set("HasError", TplValue::Bool(!error.empty()));
  d.Set("Error", TplValue::Text(error));
  d.Set("MayChange", TplValue::Bool(mayChange));
  TplValue list = TplValue::List();
  list.Reserve(versions.size());
  size_t bytes = 0;
  // Iterating by reference is required: the values borrow from strings the element owns, such as
  // `number`, and a copy would be gone before rendering.
  for (const PageVersion& v : versions) {
    TplValue item = TplValue::Object(9);
    item.Set("Number", TplValue::Text(v.number))
        .Set("Change", TplValue::Text(v.change))
        .Set("When", TplValue::Text(v.when))
        .Set("HasBy", TplValue::Bool(!v.by.empty()))
        .Set("By", TplValue::Text(v.by))
        .Set("Type", TplValue::Text(v.type))
        .Set("TypeClass", TplValue::Text(report::reportTypeToClass(v.type)))
        .Set("Diff", TplValue::Text(v.diffHtml));
    // The 600 bytes are an estimate of one version's markup and short fields; the diff, usually
    // the larger part, is counted exactly.
    bytes += v.diffHtml.size() + 600;
    list.Push(std::move(item));
  }
  d.Set("Versions", std::move(list));
  out->reserve(out->size() + 2048 + bytes);
  return execute(tplReportHistory, d, out);
}

Error RenderReportsDeleted(const std::vector<PageDeletedReport>& reports, std::string* out) {
  TplValue list = TplValue::List();
  list.Reserve(reports.size());
  // The deletion time is a string owned by the element, so here too the loop must not copy it.
  for (const PageDeletedReport& r : reports) {
    TplValue item = TplValue::Object(6);
    item.Set("Id", TplValue::Text(r.id))
        .Set("Name", TplValue::Text(r.name))
        .Set("TypeClass", TplValue::Text(report::reportTypeToClass(r.type)))
        .Set("When", TplValue::Text(r.when))
        .Set("HasBy", TplValue::Bool(!r.by.empty()))
        .Set("By", TplValue::Text(r.by));
    list.Push(std::move(item));
  }
  TplValue d = TplValue::Object();
  d.Set("Reports", std::move(list));
  return execute(tplReportDeleted, d, out);
}

}  // namespace velmoria::web
