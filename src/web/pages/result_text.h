// Text forms of evaluated report values on the report page: the text of a
// table cell and the JSON of the chart data inside the inline script.
//
// Thread safety: pure functions.
#ifndef VELMORIA_WEB_RESULT_TEXT_H_
#define VELMORIA_WEB_RESULT_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "report/result.h"
#include "web/pages/pages.h"

namespace velmoria::web {

// The values of an evaluated report (see report/result.h).
using PageTime = report::ResultTime;
using PageValue = report::ResultValue;

// The text of a table cell (before HTML escaping):
//   text as is; integers in decimal; floats in the shortest form
//   (1e+06, 123456.5); true/false; times as "2015-08-08 18:39:51 +0000 UTC"
//   (fraction without trailing zeros, offset, zone abbreviation or the offset
//   again); nothing for NULL.
std::string CellText(const PageValue& v);
// Appends the same text to *dst.
void AppendCellText(std::string* dst, const PageValue& v);

// Appends `t` in RFC 3339 form ("2015-08-08T18:39:51.5Z",
// "2015-08-08T20:39:51+02:00"). Fails, appending nothing, when the year in
// the value's own offset lies outside 0 to 9999.
Error AppendRfc3339(std::string* dst, const PageTime& t);

// The chart data of the report page's script: {"columns":[...],"rows":[...]}
// with `grid`'s columns in the server's order and one object per row keyed
// by name (members in ascending byte order of their names, each the value of
// the last column of that name), strings escaped for a <script> element,
// floats in the shortest form, times in RFC 3339 and NULL as null. An
// evaluation without rows has no lists: both are written as null.
// When a value cannot be written as JSON (a NaN or infinite float, a year
// outside 0 to 9999) the result is " /* <error> */ null " with every "*/" of
// the error text changed to "* /".
std::string ResultDataJson(const report::ResultGrid& grid);

// The report page's view of an evaluated result, read straight from its
// column order: header cells in `grid`'s column order, one cell per column
// for each row (a name used by several columns shows the value of the last
// of them in each), and the chart data JSON. A table or number page needs
// only the cells and a chart page only the JSON: `cells` and `json` say
// which parts to build (the other stays empty).
PageResult MakePageResult(const report::ResultGrid& grid, bool cells = true, bool json = true);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_RESULT_TEXT_H_
