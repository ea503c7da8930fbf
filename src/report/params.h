// Report parameters: the placeholders of a report's query text.
//
// A placeholder is "{{name}}" or "{{name:default}}" standing in the query's
// SQL code, with optional blanks (spaces and tabs) inside the braces:
// "{{ start }}", "{{ start : 2015-01-01 }}". The name is
// [A-Za-z_][A-Za-z0-9_]*, at most kMaxParamName bytes, case counting. The
// default is the text after the first ":" up to the closing "}}", blanks
// around it trimmed; it cannot hold "}}", and an empty default is no
// default. Anything else that looks like a brace stays in the text as it is.
//
// Placeholders are recognised only in SQL code, never inside string
// literals ('...' with '', E'...' with backslash escapes, U&'...'), quoted
// identifiers ("..."), dollar-quoted strings ($tag$...$tag$), "--" comments
// or "/* */" comments (which nest). After an unterminated literal or comment
// the rest of the text is inside it.
//
// The parameters of a query are its distinct placeholder names in order of
// first appearance; the k-th (from 1) becomes the positional parameter $k,
// and every placeholder of that name is replaced by "$k" in the text sent.
// Nothing else of the text changes, and a value never becomes part of it:
// values travel bound, as text-format parameters of unspecified type.
//
// A placeholder directly followed by a cast ("{{d}}::date", "{{d}} :: DATE",
// blanks optional, case ignored) picks the input its form field offers; the
// first placeholder of a name decides, and its first placeholder carrying a
// default gives the default.
//
// Thread safety: all functions are pure; the types are plain values.
#ifndef VELMORIA_REPORT_PARAMS_H_
#define VELMORIA_REPORT_PARAMS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::report {

inline constexpr size_t kMaxParamName = 63;

// The form input a parameter gets, from the cast after its placeholder.
enum class ParamInput {
  kText,           // no cast, or one not below (CAST(... AS ...) included)
  kDate,           // ::date
  kDateTimeLocal,  // ::timestamp, ::timestamptz, ::timestamp with[out] time zone
  kInteger,        // ::smallint, integer, int, bigint, int2, int4, int8
  kDecimal,        // ::numeric, decimal (precision optional), real, float4,
                   //   float8, double precision
};

// The HTML input type of `in`: "text", "date", "datetime-local", "number".
std::string_view ParamInputType(ParamInput in);

struct Param {
  std::string name;
  std::string default_value;  // empty: no default
  ParamInput input = ParamInput::kText;

  bool has_default() const { return !default_value.empty(); }
  friend bool operator==(const Param&, const Param&) = default;
};

struct ParsedQuery {
  // The distinct placeholder names in order of first appearance; params[k]
  // is bound as $(k+1).
  std::vector<Param> params;
  // The query with each placeholder replaced by its "$k"; equal to the
  // input when params is empty.
  std::string text;
  // The first "$n" (a "$" and digits) standing in SQL code of the input, as
  // written ("$1", "$12"); empty when there is none. A query with
  // parameters and such an "$n" is refused (see ParamsError).
  std::string own_positional;
};

// Scans `query` for placeholders as described above.
ParsedQuery ParseParams(std::string_view query);

// The error of a query with parameters that also holds "$n" in its SQL
// code: "$n is not allowed in a report with parameters" with the "$n" as
// written; ok for a query without parameters or without "$n".
Error ParamsError(const ParsedQuery& q);

// The values in use for a query's parameters, in parameter order, from the
// values given (given(name): nullptr or the empty text when none was given).
struct ParamValues {
  // The value in use for each parameter: the given one, else its default,
  // else the empty text. Filled also when `error` is set (forms show them).
  std::vector<std::string> values;
  // The first failure in parameter order, nothing run: "missing value for
  // parameter <name>" (neither a value nor a default) or "invalid value for
  // parameter <name>" (a given value holding a zero byte or bytes that are
  // not UTF-8).
  Error error;
};
ParamValues ResolveParamValues(
    const std::vector<Param>& params,
    const std::function<const std::string*(std::string_view name)>& given);

// A report's query ready to run with its parameters bound: the text with
// $1, $2, ... (ParsedQuery::text) and one value per parameter, in order.
struct BoundQuery {
  std::string text;
  std::vector<std::string> values;
};

// True when `s` is valid UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_PARAMS_H_
