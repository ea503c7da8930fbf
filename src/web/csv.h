// CSV text of report results (RFC 4180) and the download's file name.
//
// Fields are separated by commas and rows end in CR LF. A field is quoted
// when it holds a comma, a double quote, a CR or a LF; a double quote inside
// is written twice. Values are written in the text form of the table page's
// cells (web/result_text.h): NULL becomes an empty field.
//
// Thread safety: pure functions.
#ifndef VELMORIA_WEB_CSV_H_
#define VELMORIA_WEB_CSV_H_

#include <string>
#include <string_view>

#include "report/result.h"

namespace velmoria::web {

// Appends `field` as one CSV field (no separator, no line end).
void AppendCsvField(std::string* out, std::string_view field);

// Appends the table-cell text of `v` as one field. `scratch` is working
// space that callers reuse across values to save allocations.
void AppendCsvValue(std::string* out, const report::ResultValue& v, std::string* scratch);

// The Content-Disposition value of the download of the report `name`:
//   attachment; filename="<ascii>.csv"; filename*=UTF-8''<percent-encoded>.csv
// The plain form keeps ASCII letters, digits, blanks, "-", "_" and "." of the
// name and makes every other byte run one "_" (a name with none of them
// reads "report"); the second form carries the whole UTF-8 name, every byte
// outside RFC 5987's attr-char set percent-encoded.
std::string CsvContentDisposition(std::string_view name);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CSV_H_
