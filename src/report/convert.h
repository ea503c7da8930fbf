// Reading the cells of a query result into the destinations of report
// evaluation: untyped (the value as the client gives it), float, text and
// time.
//
// What the client gives for a cell follows its type OID: bool as a boolean
// (true when the text begins with t); bytea as the decoded bytes; int2,
// int4, int8 as an integer; float4 (read at single precision, then
// widened) and float8 as a float, NaN and the infinities included; date,
// timestamp and timestamptz as a time (a date at its midnight, timestamp
// with offset 0, timestamptz with the offset in its text), or as the text
// "infinity"/"-infinity" itself; time and timetz as a time on 1 January of
// year 0; NULL as absent; any other type as the bytes of its text.
//
// Destinations then accept:
//   float: a float as is, an integer as the nearest float, bytes written as
//          a float literal (FloatLiteral below);
//   text:  bytes as they are, an integer in decimal, a float in the shortest
//          form, a boolean as true/false;
//   time:  a time only.
// A refusal reads "column N: cannot convert KIND to DESTINATION", N counted
// from 0, KIND one of NULL, boolean, integer, float, byte string, time.
//
// Thread safety: a CellReader only reads its Rows.
#ifndef VELMORIA_REPORT_CONVERT_H_
#define VELMORIA_REPORT_CONVERT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pg/rows.h"
#include "report/result.h"

namespace velmoria::report {

class CellReader {
 public:
  // REQUIRES: `rows` outlives the reader. The reader keeps the column types
  // the rows have now; `rows` may take other rows of the same columns
  // later (a streamed result, row by row).
  explicit CellReader(const pg::Rows& rows);

  // REQUIRES: 0 <= row < rows.RowCount(), 0 <= col < rows.ColumnCount().
  // Untyped fails only on a value whose text the client cannot decode.
  Error Untyped(int row, int col, ResultValue* out) const;
  Error Float(int row, int col, double* out) const;
  Error Text(int row, int col, std::string* out) const;
  Error Time(int row, int col, ResultTime* out) const;

 private:
  const pg::Rows& rows_;
  bool utc_session_;            // the session's time zone is UTC
  std::vector<uint32_t> oids_;  // each column's type
};

// A float literal: optional sign, digits with an optional decimal point (at
// least one digit), optional exponent (e or E, optional sign, digits); or,
// ignoring case, "inf"/"infinity" with an optional sign, or "nan". The
// whole text must match. A value too large for a float is refused; one too
// small becomes zero (keeping its sign).
bool FloatLiteral(std::string_view text, double* out);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_CONVERT_H_
