/*
 * Turns the parameters of a report's query into HTML inputs and reads their values back from a
 * request. ReadRequestParams and ReadPostedParams take the same path: parse the query, resolve one
 * value per parameter, then keep the first reason not to run it. They differ only in where a given
 * value comes from, the raw query string or a posted field. AppendParamForm and AppendParamFields
 * put different wrappers around the same inputs, and ParamQueryString writes values back into a
 * link. ParamKey ties these together, so inputs, links and readers agree on the key.
 */
#include "web/pages/param_form.h"

#include "base/html_escape.h"
#include "rest/query.h"

namespace velmoria::web {

std::string ParamKey(std::string_view name) {
  std::string key = "p_";
  key.append(name);
  return key;
}

report::ParamValues ReadParamValues(std::string_view rawQuery,
                                    const std::vector<report::Param>& params) {
  const rest::QueryValues query = rest::ParseQuery(rawQuery);
  static const std::string kNone;
  return report::ResolveParamValues(params, [&](std::string_view name) -> const std::string* {
    // As the request context's UrlVar: a malformed piece anywhere makes
    // every value empty.
    if (query.failed()) return &kNone;
    return query.First(ParamKey(name));
  });
}

RequestParams ReadRequestParams(std::string_view query, std::string_view rawQuery) {
  // On either early return `refused` stays ok and Bound() has no text to run from a skipped parse,
  // so callers look at any() first and run their own query text.
  RequestParams rp;
  // Most reports have no placeholder at all: their text is not copied.
  if (query.find("{{") == std::string_view::npos) return rp;
  rp.parsed = report::ParseParams(query);
  // "{{" may stand inside a string literal, as in "SELECT $1, '{{x}}'". Such a query has no
  // parameters, and returning here keeps its own $1 from being refused below.
  if (!rp.any()) return rp;
  rp.values = ReadParamValues(rawQuery, rp.parsed.params);
  // The values are already read at this point, so a refused request still has them for filling the
  // form.
  rp.refused = report::ParamsError(rp.parsed);
  if (rp.refused.ok()) rp.refused = rp.values.error;
  return rp;
}

RequestParams ReadPostedParams(std::string_view query,
                               const std::function<std::string(std::string_view key)>& formValue) {
  RequestParams rp;
  // Same order of steps as ReadRequestParams; a change to one belongs in the other too.
  if (query.find("{{") == std::string_view::npos) return rp;
  rp.parsed = report::ParseParams(query);
  if (!rp.any()) return rp;
  std::string given;  // the value of the name asked last
  rp.values = report::ResolveParamValues(rp.parsed.params, [&](std::string_view name) {
    // The lambda hands out a pointer, so the text must outlive the call. Each call overwrites it:
    // a pointer holds its value only until the next name is asked.
    given = formValue(ParamKey(name));
    return &given;
  });
  rp.refused = report::ParamsError(rp.parsed);
  if (rp.refused.ok()) rp.refused = rp.values.error;
  return rp;
}

namespace {

// One labelled input per parameter, each on a line of its own.
void appendParamInputs(std::string* out, const std::vector<report::Param>& params,
                       const std::vector<std::string>& values) {
  for (size_t i = 0; i < params.size(); ++i) {
    const report::Param& p = params[i];
    const std::string key = ParamKey(p.name);
    out->append("<span class=\"report-param\"><label for=\"");
    out->append(key);  // names are letters, digits and "_": nothing to escape
    out->append("\">");
    out->append(p.name);
    out->append("</label> <input id=\"");
    out->append(key);
    out->append("\" name=\"");
    out->append(key);
    out->append("\" type=\"");
    out->append(report::ParamInputType(p.input));
    out->append("\"");
    // Without a step a browser accepts only whole numbers in a number input, so 1.5 would fail its
    // validation.
    if (p.input == report::ParamInput::kDecimal) out->append(" step=\"any\"");
    out->append(" class=\"form-control\" value=\"");
    // With fewer values than parameters the remaining inputs are left blank.
    if (i < values.size()) AppendHtmlEscaped(out, values[i]);
    out->append("\"></span>\n");
  }
}

}  // namespace

void AppendParamForm(std::string* out, std::string_view action,
                     const std::vector<report::Param>& params,
                     const std::vector<std::string>& values) {
  out->append("<form class=\"report-params\" method=\"get\" action=\"");
  AppendHtmlEscaped(out, action);
  out->append("\">\n");
  appendParamInputs(out, params, values);
  out->append("<button type=\"submit\" class=\"btn btn-primary\">Run</button>\n</form>");
}

void AppendParamFields(std::string* out, std::string_view runAction,
                       const std::vector<report::Param>& params,
                       const std::vector<std::string>& values) {
  out->append("<div class=\"report-params\">\n");
  appendParamInputs(out, params, values);
  // The button's formaction overrides the enclosing form's action for this button alone, and
  // formnovalidate lets it submit while other fields of that form are still incomplete.
  out->append("<button type=\"submit\" class=\"btn btn-primary report-params-run\" formaction=\"");
  AppendHtmlEscaped(out, runAction);
  out->append("\" formnovalidate>Run</button>\n</div>");
}

std::string ParamQueryString(const std::vector<report::Param>& params,
                             const std::vector<std::string>& values) {
  std::string q;
  for (size_t i = 0; i < params.size() && i < values.size(); ++i) {
    if (values[i].empty()) continue;
    // Testing `q` rather than `i` keeps the "?" right when leading values are skipped: values ""
    // and "2" for a and b give "?p_b=2".
    q.push_back(q.empty() ? '?' : '&');
    rest::AppendQueryEscaped(&q, ParamKey(params[i].name));
    q.push_back('=');
    rest::AppendQueryEscaped(&q, values[i]);
  }
  return q;
}

}  // namespace velmoria::web
