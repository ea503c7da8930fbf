// Decoding of PostgreSQL values from their text output form.
//
// Every value of a query result arrives as text together with its type OID.
// These functions read the text forms the server writes with DateStyle ISO
// (which every pooled connection uses) into plain C++ values. They never
// allocate except where they fill a caller's string, and they accept exactly
// the server's forms: anything else is refused with `false`, never guessed.
//
// Thread safety: all functions are pure.
#ifndef VELMORIA_PG_TEXT_DECODE_H_
#define VELMORIA_PG_TEXT_DECODE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoria::pg {

// Type OIDs that get a conversion of their own; every other type is text.
inline constexpr uint32_t kBoolOid = 16;
inline constexpr uint32_t kByteaOid = 17;
inline constexpr uint32_t kInt8Oid = 20;
inline constexpr uint32_t kInt2Oid = 21;
inline constexpr uint32_t kInt4Oid = 23;
inline constexpr uint32_t kFloat4Oid = 700;
inline constexpr uint32_t kFloat8Oid = 701;
inline constexpr uint32_t kDateOid = 1082;
inline constexpr uint32_t kTimeOid = 1083;
inline constexpr uint32_t kTimestampOid = 1114;
inline constexpr uint32_t kTimestampTzOid = 1184;
inline constexpr uint32_t kTimeTzOid = 1266;

// An instant with the UTC offset it was written in.
struct DateTime {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;         // 0 to 999999999
  int32_t offset = 0;        // seconds east of UTC
};

// A date on the proleptic Gregorian calendar with astronomical year
// numbering (1 BC is year 0, 2 BC is year -1).
struct CivilDate {
  int64_t year = 0;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
};

// Days since 1970-01-01 of a civil date, and back. Valid for any year that
// keeps the day count within int64.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);

// bool: true when the text begins with the letter t.
inline bool DecodeBool(std::string_view text) {
  return !text.empty() && text[0] == 't';
}

// bytea in the hex form ("\x0aff") or the escape form (octal "\ooo",
// "\\" for a backslash, other bytes as themselves). Appends to *out.
bool DecodeBytea(std::string_view text, std::string* out);

// int2, int4, int8: optional minus sign and decimal digits, within int64.
bool DecodeInt(std::string_view text, int64_t* out);

// float8: a decimal literal, "NaN", "Infinity" or "-Infinity".
bool DecodeFloat8(std::string_view text, double* out);

// float4: read at single precision, then widened (0.1 -> 0.10000000149011612).
bool DecodeFloat4(std::string_view text, double* out);

// How a date or timestamp text read.
enum class DateTimeForm { kValue, kInfinite, kInvalid };

// date "YYYY-MM-DD[ BC]" at midnight UTC, or "infinity"/"-infinity".
DateTimeForm DecodeDate(std::string_view text, DateTime* out);

// timestamp "YYYY-MM-DD HH:MM:SS[.ffffff][ BC]" (offset 0) and, with
// `with_zone`, timestamptz which carries "+HH[:MM[:SS]]" or "-..." after the
// seconds; or "infinity"/"-infinity".
DateTimeForm DecodeTimestamp(std::string_view text, bool with_zone,
                             DateTime* out);

// time "HH:MM:SS[.ffffff]" and, with `with_zone`, timetz with its offset,
// placed on 1 January of year 0. "24:00:00" is a valid time of day.
bool DecodeTimeOfDay(std::string_view text, bool with_zone, DateTime* out);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_TEXT_DECODE_H_
