// The parameter form of reports with parameters, and the reading of their
// values from a request's query string. A page that shows several reports
// at once passes the union of their parameters (one form for all); a
// single report page passes its own.
//
// Form markup, for the parameters in the order given:
//
//   <form class="report-params" method="get" action="ACTION">
//   <span class="report-param"><label for="p_NAME">NAME</label> <input
//     id="p_NAME" name="p_NAME" type="TYPE" class="form-control"
//     value="VALUE"></span>   (one line per parameter; step="any" after
//     type="number" for non-integer types)
//   <button type="submit" class="btn btn-primary">Run</button>
//   </form>                   (no line end after it)
//
// where TYPE comes from the parameter's cast (report::ParamInputType) and
// VALUE is the value in use, HTML-escaped. Submitting it loads ACTION with
// one "p_NAME=" key per parameter.
//
// Thread safety: pure functions.
#ifndef VELMORIA_WEB_PARAM_FORM_H_
#define VELMORIA_WEB_PARAM_FORM_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/params.h"

namespace velmoria::web {

// The query-string key of a parameter: "p_" and its name.
std::string ParamKey(std::string_view name);

// The values in use for `params` given the raw query string `rawQuery`: the
// first value of each "p_<name>" key by the router's query rules (a
// malformed percent escape anywhere makes every value empty), else the
// default; see report::ResolveParamValues for the errors. Keys of names not
// in `params` are ignored.
report::ParamValues ReadParamValues(std::string_view rawQuery,
                                    const std::vector<report::Param>& params);

// A report's parameters as one request gives them.
struct RequestParams {
  report::ParsedQuery parsed;  // the query's parameters and text sent
  report::ParamValues values;  // the values in use, one per parameter
  // What keeps the query from running, in this order: "$n is not allowed
  // in a report with parameters", then the values' error; ok when it may
  // run.
  Error refused;

  bool any() const { return !parsed.params.empty(); }
  report::BoundQuery Bound() const { return {parsed.text, values.values}; }
};
// Scans `query` and reads its parameters' values from `rawQuery` (as
// ReadParamValues). A query without parameters gives any() false and
// nothing refused.
RequestParams ReadRequestParams(std::string_view query, std::string_view rawQuery);
// The same with each parameter's given value read by `formValue` from the
// key "p_<name>" (a posted form's field; empty when absent), as the
// preview of the report form takes them.
RequestParams ReadPostedParams(std::string_view query,
                               const std::function<std::string(std::string_view key)>& formValue);

// Appends the form above for `params` with `values` (one per parameter, in
// order), submitting to `action` (a path, inserted HTML-escaped).
void AppendParamForm(std::string* out, std::string_view action,
                     const std::vector<report::Param>& params,
                     const std::vector<std::string>& values);

// The same fields inside an enclosing form (the report form's preview),
// which cannot hold a form of its own:
//
//   <div class="report-params">
//   (the parameter lines above)
//   <button type="submit" class="btn btn-primary report-params-run"
//     formaction="RUN" formnovalidate>Run</button>
//   </div>                    (no line end after it)
//
// so that Run posts the enclosing form, the values with it, to RUN (a
// path and query, inserted HTML-escaped).
void AppendParamFields(std::string* out, std::string_view runAction,
                       const std::vector<report::Param>& params,
                       const std::vector<std::string>& values);

// The query string carrying `values` as "?p_a=1&p_b=x+y": one key per
// parameter in order, form-encoded, leaving out parameters whose value is
// empty; "" when none is left.
std::string ParamQueryString(const std::vector<report::Param>& params,
                             const std::vector<std::string>& values);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PARAM_FORM_H_
