#include "web/pages.h"

#include <kainjow/mustache.hpp>

#include "json/quote.h"
#include "report/report.h"
#include "web/assets.h"

namespace velmoria::web {

namespace mustache = kainjow::mustache;

struct CompiledTemplate {
  std::string name;
  // render() is not a const member of the engine, but with page data made
  // only of texts, booleans, lists and objects it walks the parsed tree
  // without changing it (see the header), so concurrent renders are safe.
  mutable mustache::mustache tpl;

  explicit CompiledTemplate(std::string n, const std::string& text)
      : name(std::move(n)), tpl(text) {}
};

namespace {

std::shared_ptr<CompiledTemplate> tplError;
std::shared_ptr<CompiledTemplate> tplReportList;
std::shared_ptr<CompiledTemplate> tplReportShow;
std::shared_ptr<CompiledTemplate> tplReportEdit;

mustache::data reportData(const PageReport& r) {
  mustache::data d{mustache::data::type::object};
  d.set("Id", r.id);
  d.set("Name", r.name);
  d.set("Type", r.type);
  d.set("Query", r.query);
  d.set("TypeClass", std::string(report::reportTypeToClass(r.type)));
  d.set("IsTable", r.type == "table");
  d.set("IsProgress", r.type == "progress");
  d.set("IsRatio", r.type == "ratio");
  return d;
}

Error execute(const std::shared_ptr<CompiledTemplate>& t,
              const mustache::data& data, std::string* out) {
  if (t == nullptr) return Error::New("template is not compiled");
  t->tpl.render(data, [out](const std::string& s) { out->append(s); });
  if (!t->tpl.is_valid()) {
    return Error::New(t->name + ": " + t->tpl.error_message());
  }
  return Error();
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::shared_ptr<CompiledTemplate>> CompileTpl(std::string_view name,
                                                     std::string_view path) {
  auto text = Asset(path);
  if (!text.error.ok()) return {nullptr, text.error};
  auto t = std::make_shared<CompiledTemplate>(std::string(name), text.value);
  if (!t->tpl.is_valid()) {
    return {nullptr, Error::New("template " + std::string(name) + ": " +
                                t->tpl.error_message())};
  }
  t->tpl.set_custom_escape([](const std::string& s) { return HtmlEscape(s); });
  return {std::move(t), Error()};
}

Error CompileTemplates() {
  if (tplReportEdit != nullptr) return Error();  // compiled already
  struct Slot {
    std::shared_ptr<CompiledTemplate>* dst;
    const char* name;
    const char* path;
  };
  const Slot slots[] = {
      {&tplError, "error", "bindata/error.html"},
      {&tplReportList, "report_list", "bindata/report_list.html"},
      {&tplReportShow, "report_show", "bindata/report_show.html"},
      {&tplReportEdit, "report_edit", "bindata/report_edit.html"},
  };
  for (const Slot& s : slots) {
    auto r = CompileTpl(s.name, s.path);
    if (!r.error.ok()) return r.error;
    *s.dst = std::move(r.value);
  }
  return Error();
}

Error RenderErrorPage(std::string_view message, std::string* out) {
  mustache::data d{mustache::data::type::object};
  d.set("Message", std::string(message));
  return execute(tplError, d, out);
}

Error RenderReportList(const std::vector<PageReport>& reports,
                       std::string* out) {
  mustache::data list{mustache::data::type::list};
  for (const PageReport& r : reports) list.push_back(reportData(r));
  mustache::data d{mustache::data::type::object};
  d.set("Reports", list);
  return execute(tplReportList, d, out);
}

Error RenderReportShow(const PageReport& report, const PageResult* result,
                       const std::string* error, std::string* out) {
  mustache::data d{mustache::data::type::object};
  d.set("Report", reportData(report));
  const bool hasError = error != nullptr;
  d.set("HasError", hasError);
  if (hasError) d.set("Error", *error);
  if (!hasError && result != nullptr) {
    d.set("RowCount", std::to_string(result->cells.size()));
    d.set("HasColumns", !result->columns.empty());
    mustache::data columns{mustache::data::type::list};
    for (const std::string& c : result->columns) columns.push_back(c);
    d.set("Columns", columns);
    mustache::data rows{mustache::data::type::list};
    for (const auto& row : result->cells) {
      mustache::data cells{mustache::data::type::list};
      for (const std::string& c : row) cells.push_back(c);
      mustache::data r{mustache::data::type::object};
      r.set("Cells", cells);
      rows.push_back(r);
    }
    d.set("Rows", rows);
    if (report.type != "table") {
      d.set("HasChart", true);
      std::string typeJson;
      json::AppendQuoted(&typeJson, report.type);
      d.set("TypeJSON", typeJson);
      d.set("DataJSON",
            result->dataJson.empty() ? std::string("null") : result->dataJson);
    }
  }
  return execute(tplReportShow, d, out);
}

Error RenderReportEdit(const PageReport& report, std::string_view error,
                       bool isEdit, std::string* out) {
  mustache::data d{mustache::data::type::object};
  d.set("Report", reportData(report));
  d.set("HasError", !error.empty());
  d.set("Error", std::string(error));
  d.set("IsEdit", isEdit);
  return execute(tplReportEdit, d, out);
}

}  // namespace velmoria::web
