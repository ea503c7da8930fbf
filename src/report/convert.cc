/*
 * Turns the text of one result cell into a typed value, steered by the column's type OID.
 * CellReader's constructor captures the column types and whether the session runs in UTC; Untyped
 * then picks a decoder by kind and fills a ResultValue. Float and Text call Untyped first and
 * convert what it gives, while Time has a path of its own. Failures come back as an Error naming
 * the column, in one of two wordings: the text does not parse as its type, or the kind does not
 * fit the destination.
 */
#include "report/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/float_format.h"
#include "pg/text_decode.h"

namespace velmoria::report {

namespace {

// What the client makes of a cell, before any destination.
enum class Kind { kNull, kBool, kInt, kFloat, kBytes, kTime };

// Does not yield kNull: an OID says nothing about a single cell, so callers learn of NULL from
// Rows::Value and name kNull themselves.
Kind kindOf(uint32_t oid) {
  switch (oid) {
    case pg::kBoolOid:
      return Kind::kBool;
    case pg::kInt2Oid:
    case pg::kInt4Oid:
    case pg::kInt8Oid:
      return Kind::kInt;
    case pg::kFloat4Oid:
    case pg::kFloat8Oid:
      return Kind::kFloat;
    case pg::kDateOid:
    case pg::kTimestampOid:
    case pg::kTimestampTzOid:
    case pg::kTimeOid:
    case pg::kTimeTzOid:
      return Kind::kTime;
    default:
      return Kind::kBytes;  // bytea included: decoded bytes
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "NULL";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "float";
    case Kind::kBytes:
      return "byte string";
    case Kind::kTime:
      return "time";
  }
  return "value";
}

Error refused(int col, Kind k, const char* dest) {
  return Error::New("column " + std::to_string(col) + ": cannot convert " + kindName(k) +
                    " to " + dest);
}

Error undecodable(int col, std::string_view type, std::string_view text) {
  std::string msg = "column " + std::to_string(col) + ": invalid " + std::string(type) +
                    " value \"";
  // Quotes at most the first 64 bytes, so a huge cell does not make a huge message; shorter text
  // is quoted whole.
  msg.append(text.substr(0, 64));
  msg += '"';
  return Error::New(std::move(msg));
}

// Names types for undecodable's message. Bool and the types taken as plain text have no entry,
// since Untyped does not fail on them.
const char* typeName(uint32_t oid) {
  switch (oid) {
    case pg::kByteaOid: return "bytea";
    case pg::kInt2Oid: return "int2";
    case pg::kInt4Oid: return "int4";
    case pg::kInt8Oid: return "int8";
    case pg::kFloat4Oid: return "float4";
    case pg::kFloat8Oid: return "float8";
    case pg::kDateOid: return "date";
    case pg::kTimestampOid: return "timestamp";
    case pg::kTimestampTzOid: return "timestamptz";
    case pg::kTimeOid: return "time";
    case pg::kTimeTzOid: return "timetz";
    default: return "text";
  }
}

// The match is exact, case included. A name outside the list only costs timestamptz cells their
// zone label; the instant and offset stay as decoded.
bool isUtcName(std::string_view tz) {
  return tz == "UTC" || tz == "Etc/UTC" || tz == "UCT" || tz == "Etc/UCT" ||
         tz == "Universal" || tz == "Etc/Universal" || tz == "Zulu" || tz == "Etc/Zulu";
}

// Reads a date/time cell. Returns kInfinite for the texts infinity and
// -infinity of date, timestamp and timestamptz (bytes then).
pg::DateTimeForm decodeTime(uint32_t oid, std::string_view text, bool utc_session,
                            ResultTime* out) {
  pg::DateTime dt;
  pg::DateTimeForm form;
  bool fixed_utc = true;  // the type has no zone of its own
  switch (oid) {
    case pg::kDateOid:
      form = pg::DecodeDate(text, &dt);
      break;
    case pg::kTimestampOid:
      form = pg::DecodeTimestamp(text, false, &dt);
      break;
    case pg::kTimestampTzOid:
      form = pg::DecodeTimestamp(text, true, &dt);
      fixed_utc = false;
      break;
    case pg::kTimeOid:
      // This decoder answers only yes or no, so a time of day is either kValue or kInvalid, not
      // kInfinite.
      form = pg::DecodeTimeOfDay(text, false, &dt) ? pg::DateTimeForm::kValue
                                                   : pg::DateTimeForm::kInvalid;
      break;
    default:  // timetz
      form = pg::DecodeTimeOfDay(text, true, &dt) ? pg::DateTimeForm::kValue
                                                  : pg::DateTimeForm::kInvalid;
      fixed_utc = false;
      break;
  }
  // `out` is written only for a finite value; otherwise it stays as the caller had it.
  if (form != pg::DateTimeForm::kValue) return form;
  out->unixSeconds = dt.unix_seconds;
  out->nanos = dt.nanos;
  out->offsetSeconds = dt.offset;
  // Offset 0 alone does not make a timestamptz UTC: London also shows 0 in winter. The session's
  // zone must be a UTC name too. A timetz does not get the label.
  if (fixed_utc || (oid == pg::kTimestampTzOid && utc_session && dt.offset == 0)) {
    out->zone = "UTC";
  } else {
    out->zone.clear();
  }
  return form;
}

// `lower` must already be in lower case: only `a` is folded, and only its letters A to Z, whatever
// the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Tries the words first, then checks the grammar by hand, then lets std::from_chars compute the
// value. The hand check is needed because from_chars is content with a matching prefix and also
// takes forms such as "nan(1)". The sign is taken off beforehand since from_chars accepts no
// leading plus. `out` is written only on success.
bool FloatLiteral(std::string_view text, double* out) {
  // Compared before the sign is taken off, so "+nan" does not match here and then fails the
  // grammar.
  if (equalsIgnoringCase(text, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
    return true;
  }
  // Check the grammar, noting the decimal exponent of the first significant
  // digit to tell overflow from underflow.
  size_t i = 0;
  // These give the decimal exponent of the first significant digit: int_digits - 1 if the integer
  // part has one, else -lead_frac_zeros - 1. "120" gives 3 - 1 = 2; ".005" has two leading zeros
  // and gives -3.
  int64_t int_digits = 0, lead_frac_zeros = 0;
  bool any_digit = false, significant = false;
  while (i < body.size() && isDigit(body[i])) {
    any_digit = true;
    // Leading zeros are skipped but later ones count: "007" has one integer digit, "100" has
    // three.
    if (body[i] != '0' || significant) {
      significant = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) {
      any_digit = true;
      if (!significant) {
        if (body[i] == '0') {
          ++lead_frac_zeros;
        } else {
          significant = true;
        }
      }
      ++i;
    }
  }
  if (!any_digit) return false;
  int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    // Refuses "1e" and "1e+". In "1ex" the digit loop takes nothing and the end-of-text check
    // below refuses it.
    if (i == body.size()) return false;
    while (i < body.size() && isDigit(body[i])) {
      // Stops growing at 1000000000 or more, so exp stays below 10^10 however many digits follow
      // and cannot overflow. The remaining digits are still consumed.
      if (exp < 1000000000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
    if (exp_negative) exp = -exp;
  }
  if (i != body.size()) return false;

  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports overflow and underflow with the same code, so the magnitude decides:
  // "1e309" gives 1 - 1 + 309 = 309 and is refused, "1e-400" gives -400 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    int64_t magnitude = int_digits > 0 ? int_digits - 1 + exp : -lead_frac_zeros - 1 + exp;
    if (magnitude >= 0) return false;  // too large for a float
    v = 0;                             // too small: zero
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

CellReader::CellReader(const pg::Rows& rows)
    : rows_(rows), utc_session_(isUtcName(rows.TimeZone())) {
  oids_.resize(static_cast<size_t>(rows.ColumnCount()));
  for (size_t c = 0; c < oids_.size(); ++c) oids_[c] = rows.ColumnType(static_cast<int>(c));
}

// NULL is settled before the type is looked at, so it is no error here. Strings are copied out of
// the `text` view, so the result does not hang on the row's storage. `out` is untouched on
// failure.
Error CellReader::Untyped(int row, int col, ResultValue* out) const {
  std::string_view text;
  if (!rows_.Value(row, col, &text)) {
    *out = std::monostate();
    return Error();
  }
  const uint32_t oid = oids_[static_cast<size_t>(col)];
  switch (kindOf(oid)) {
    case Kind::kBool:
      *out = pg::DecodeBool(text);
      return Error();
    case Kind::kInt: {
      int64_t v;
      if (!pg::DecodeInt(text, &v)) return undecodable(col, typeName(oid), text);
      *out = v;
      return Error();
    }
    case Kind::kFloat: {
      double v;
      bool ok = oid == pg::kFloat4Oid ? pg::DecodeFloat4(text, &v) : pg::DecodeFloat8(text, &v);
      if (!ok) return undecodable(col, typeName(oid), text);
      *out = v;
      return Error();
    }
    case Kind::kTime: {
      ResultTime t;
      switch (decodeTime(oid, text, utc_session_, &t)) {
        case pg::DateTimeForm::kValue:
          *out = std::move(t);
          return Error();
        // One column may thus yield a time in one row and a string in the next. Float turns such a
        // string into an infinity through FloatLiteral.
        case pg::DateTimeForm::kInfinite:
          *out = std::string(text);
          return Error();
        case pg::DateTimeForm::kInvalid:
          break;
      }
      return undecodable(col, typeName(oid), text);
    }
    case Kind::kBytes:
    case Kind::kNull:
      break;
  }
  // bytea shares kBytes with the textual types, but its text is an encoding that must be undone
  // and can be malformed.
  if (oid == pg::kByteaOid) {
    std::string bytes;
    if (!pg::DecodeBytea(text, &bytes)) return undecodable(col, "bytea", text);
    *out = std::move(bytes);
    return Error();
  }
  *out = std::string(text);
  return Error();
}

// The float and text destinations take the untyped value and convert it, so
// decoding and its errors are the same for every destination.

Error CellReader::Float(int row, int col, double* out) const {
  // Each alternative but the string must be dealt with before the last line, since std::get throws
  // on a mismatch.
  ResultValue v;
  if (Error err = Untyped(row, col, &v)) return err;
  if (std::holds_alternative<std::monostate>(v)) return refused(col, Kind::kNull, "float");
  if (std::holds_alternative<bool>(v)) return refused(col, Kind::kBool, "float");
  if (std::holds_alternative<ResultTime>(v)) return refused(col, Kind::kTime, "float");
  // Integers beyond 2^53 in magnitude may round: 9007199254740993 becomes 9007199254740992.
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
    return Error();
  }
  if (const double* d = std::get_if<double>(&v)) {
    *out = *d;
    return Error();
  }
  // Bytes, an infinite date or time's text included, as a float literal.
  return FloatLiteral(std::get<std::string>(v), out) ? Error()
                                                     : refused(col, Kind::kBytes, "float");
}

Error CellReader::Text(int row, int col, std::string* out) const {
  ResultValue v;
  if (Error err = Untyped(row, col, &v)) return err;
  // NULL is refused, not turned into an empty string, so callers can tell the two apart.
  if (std::holds_alternative<std::monostate>(v)) return refused(col, Kind::kNull, "text");
  if (std::holds_alternative<ResultTime>(v)) return refused(col, Kind::kTime, "text");
  if (const bool* b = std::get_if<bool>(&v)) {
    *out = *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *out = std::to_string(*i);
  } else if (const double* d = std::get_if<double>(&v)) {
    // AppendShortestFloat adds to what is there, so `out` is emptied first; the other branches
    // assign.
    out->clear();
    AppendShortestFloat(out, *d);
  } else {
    *out = std::move(std::get<std::string>(v));
  }
  return Error();
}

// Does not go through Untyped, so a column of another kind is refused by its type alone, before
// its text is decoded.
Error CellReader::Time(int row, int col, ResultTime* out) const {
  std::string_view text;
  if (!rows_.Value(row, col, &text)) return refused(col, Kind::kNull, "time");
  const uint32_t oid = oids_[static_cast<size_t>(col)];
  Kind kind = kindOf(oid);
  if (kind != Kind::kTime) return refused(col, kind, "time");
  switch (decodeTime(oid, text, utc_session_, out)) {
    case pg::DateTimeForm::kValue:
      return Error();
    case pg::DateTimeForm::kInfinite:
      // Named a byte string to agree with Untyped, which gives an infinite date or timestamp as
      // its text.
      return refused(col, Kind::kBytes, "time");
    case pg::DateTimeForm::kInvalid:
      break;
  }
  return undecodable(col, typeName(oid), text);
}

}  // namespace velmoria::report
