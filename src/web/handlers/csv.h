// CSV text of report results (RFC 4180) and the download's file name.
//
// Fields are separated by commas and rows end in CR LF. A field is quoted
// when it holds a comma, a double quote, a CR or a LF; a double quote inside
// is written twice. Values are written in the text form of the table page's
// cells (web/pages/result_text.h): NULL becomes an empty field.
//
// Formulas: a spreadsheet runs a cell that begins with "=", "+", "-", "@",
// a tab, a CR or a LF. Every column name, and every value of a column whose
// type is not a number (integer, floating-point, numeric, oid), boolean,
// date or time type, that begins so gets a leading "'" (and is then quoted
// as any field), unless it is a plain number
// ([+-]?(digits[.digits]|.digits)([eE][+-]?digits)?, such as -5, +3.2, -.5,
// 1e5), which a spreadsheet reads as the number it is.
//
// Thread safety: pure functions.
#ifndef VELMORIA_WEB_CSV_H_
#define VELMORIA_WEB_CSV_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/result.h"

namespace velmoria::web {

// Appends `field` as one CSV field (no separator, no line end).
void AppendCsvField(std::string* out, std::string_view field);

// True when values of the column type `oid` (a PostgreSQL type OID) get
// the formula guard: every type but the number, boolean, date and time
// types.
bool CsvGuardedType(uint32_t oid);

// True when `text` is a plain number (see above).
bool IsPlainNumber(std::string_view text);

// Appends `text` as one field with the formula guard: a leading "'" when it
// begins with one of the formula characters and is not a plain number.
void AppendCsvGuardedField(std::string* out, std::string_view text);

// Appends the table-cell text of `v` as one field, with the formula guard
// when `guarded` (the column's CsvGuardedType). `scratch` is working space
// that callers reuse across values to save allocations.
void AppendCsvValue(std::string* out, const report::ResultValue& v, std::string* scratch,
                    bool guarded = false);

// The Content-Disposition value of the download of the report `name`:
//   attachment; filename="<ascii>.csv"; filename*=UTF-8''<percent-encoded>.csv
// Both forms are made from the first kMaxFileNameChars characters (UTF-8
// code points) of the name. The plain form keeps ASCII letters, digits,
// blanks, "-", "_" and "." and makes every other byte run one "_" (a name
// with none of them reads "report"); the second form carries the UTF-8
// name with every control character (C0, DEL, C1), "/" and "\" made "_",
// every byte outside RFC 5987's attr-char set percent-encoded.
inline constexpr size_t kMaxFileNameChars = 100;
std::string CsvContentDisposition(std::string_view name);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CSV_H_
