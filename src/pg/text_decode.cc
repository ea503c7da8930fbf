#include "pg/text_decode.h"

#include <charconv>
#include <system_error>

namespace velmoria::pg {

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counts in 400-year eras starting on 1 March, so the leap day is the last
  // day of each shifted year.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // [0, 399]
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A forward reader over one text; every Read* advances only on success.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return i_ == s_.size(); }
  // REQUIRES: n bytes remain.
  void Advance(size_t n) { i_ += n; }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Skip(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  bool SkipText(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }

  // Between min and max decimal digits (max at most 18).
  bool ReadDigits(int min, int max, int64_t* v) {
    int64_t n = 0;
    int count = 0;
    while (count < max && i_ + count < s_.size() && isDigit(s_[i_ + count])) {
      n = n * 10 + (s_[i_ + count] - '0');
      ++count;
    }
    if (count < min) return false;
    // More digits than allowed is malformed, not a shorter number.
    if (i_ + count < s_.size() && isDigit(s_[i_ + count])) return false;
    i_ += count;
    *v = n;
    return true;
  }

  // "." and 1 to 9 digits, as nanoseconds; absent fraction gives 0.
  bool ReadFraction(int32_t* nanos) {
    *nanos = 0;
    if (!Skip('.')) return true;
    int64_t v = 0;
    size_t start = i_;
    if (!ReadDigits(1, 9, &v)) return false;
    for (size_t n = i_ - start; n < 9; ++n) v *= 10;
    *nanos = static_cast<int32_t>(v);
    return true;
  }

  // "+HH[:MM[:SS]]" or "-HH[:MM[:SS]]" as seconds east of UTC.
  bool ReadOffset(int32_t* offset) {
    int sign;
    if (Skip('+')) {
      sign = 1;
    } else if (Skip('-')) {
      sign = -1;
    } else {
      return false;
    }
    int64_t h = 0, m = 0, s = 0;
    if (!ReadDigits(2, 2, &h)) return false;
    if (Skip(':')) {
      if (!ReadDigits(2, 2, &m) || m > 59) return false;
      if (Skip(':') && (!ReadDigits(2, 2, &s) || s > 59)) return false;
    }
    *offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + s));
    return true;
  }

  // "HH:MM:SS[.f]" as seconds since midnight and nanoseconds. 24:00:00 is
  // allowed (the server writes it for the end of a day).
  bool ReadClock(int64_t* seconds, int32_t* nanos) {
    int64_t h, m, s;
    if (!ReadDigits(2, 2, &h) || !Skip(':') || !ReadDigits(2, 2, &m) ||
        !Skip(':') || !ReadDigits(2, 2, &s) || !ReadFraction(nanos)) {
      return false;
    }
    if (m > 59 || s > 59 || h > 24) return false;
    if (h == 24 && (m != 0 || s != 0 || *nanos != 0)) return false;
    *seconds = h * 3600 + m * 60 + s;
    return true;
  }

  // "YYYY-MM-DD" with at least four year digits, the year counted in the
  // common era (the caller applies " BC").
  bool ReadDate(int64_t* year, int* month, int* day) {
    int64_t y, m, d;
    if (!ReadDigits(4, 9, &y) || !Skip('-') || !ReadDigits(2, 2, &m) ||
        !Skip('-') || !ReadDigits(2, 2, &d)) {
      return false;
    }
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    *year = y;
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool validDay(int64_t year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

// The two digits at `p` as a number, or -1.
int twoDigits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - '0';
  const unsigned b = static_cast<unsigned char>(p[1]) - '0';
  return a <= 9 && b <= 9 ? static_cast<int>(a * 10 + b) : -1;
}

// The fixed-width start that the server writes for years 1000 to 9999,
// "YYYY-MM-DD" and, with `time_part`, " HH:MM:SS", read without the
// general reader; the same ranges are checked as there. False when the
// text does not start so (the general reader then decides): a shorter
// text, other separators, or a digit right after the fixed part (a longer
// field).
bool readFixedStart(std::string_view text, bool time_part, int64_t* year, int* month,
                    int* day, int64_t* clock) {
  const size_t n = time_part ? 19 : 10;
  if (text.size() < n || (text.size() > n && isDigit(text[n]))) return false;
  const char* p = text.data();
  const int hi = twoDigits(p), lo = twoDigits(p + 2), m = twoDigits(p + 5),
            d = twoDigits(p + 8);
  if (hi < 0 || lo < 0 || m < 1 || m > 12 || d < 1 || d > 31 || p[4] != '-' || p[7] != '-') {
    return false;
  }
  *year = hi * 100 + lo;
  *month = m;
  *day = d;
  *clock = 0;
  if (!time_part) return true;
  const int h = twoDigits(p + 11), mi = twoDigits(p + 14), sec = twoDigits(p + 17);
  if (p[10] != ' ' || p[13] != ':' || p[16] != ':' || h < 0 || h > 24 || mi < 0 || mi > 59 ||
      sec < 0 || sec > 59) {
    return false;
  }
  *clock = h * 3600 + mi * 60 + sec;
  return true;
}

// Reads the date part and the optional time part; `time_part` says whether
// the clock (and, with `with_zone`, the offset) must follow the date.
DateTimeForm decodeDateTime(std::string_view text, bool time_part,
                            bool with_zone, DateTime* out) {
  if (text == "infinity" || text == "-infinity") return DateTimeForm::kInfinite;
  Reader r(text);
  int64_t year;
  int month, day;
  int64_t clock = 0;
  int32_t nanos = 0, offset = 0;
  if (readFixedStart(text, time_part, &year, &month, &day, &clock)) {
    // The common form, up to the seconds; 24:00:00 has no fraction.
    r.Advance(time_part ? 19 : 10);
    if (time_part && (!r.ReadFraction(&nanos) || (clock == 86400 && nanos != 0) ||
                      clock > 86400)) {
      return DateTimeForm::kInvalid;
    }
  } else if (!r.ReadDate(&year, &month, &day) ||
             (time_part && (!r.Skip(' ') || !r.ReadClock(&clock, &nanos)))) {
    return DateTimeForm::kInvalid;
  }
  if (time_part && with_zone && !r.ReadOffset(&offset)) return DateTimeForm::kInvalid;
  if (r.SkipText(" BC")) {
    if (year == 0) return DateTimeForm::kInvalid;
    year = 1 - year;  // 1 BC is year 0
  } else if (year == 0) {
    return DateTimeForm::kInvalid;
  }
  if (!r.Done() || !validDay(year, month, day)) return DateTimeForm::kInvalid;
  out->unix_seconds = DaysFromCivil(year, month, day) * 86400 + clock - offset;
  out->nanos = nanos;
  out->offset = offset;
  return DateTimeForm::kValue;
}

template <typename F>
bool decodeFloat(std::string_view text, F* v) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, *v);
  return ec == std::errc() && ptr == last;
}

}  // namespace

bool DecodeBytea(std::string_view text, std::string* out) {
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    if (text.size() % 2 != 0) return false;
    out->reserve(out->size() + (text.size() - 2) / 2);
    for (size_t i = 2; i < text.size(); i += 2) {
      int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
  }
  out->reserve(out->size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out->push_back('\\');
      ++i;
      continue;
    }
    if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' &&
        text[i + 3] <= '7') {
      out->push_back(static_cast<char>((text[i + 1] - '0') << 6 |
                                       (text[i + 2] - '0') << 3 |
                                       (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

bool DecodeInt(std::string_view text, int64_t* out) {
  if (text.empty() || text[0] == '+') return false;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, *out);
  return ec == std::errc() && ptr == last;
}

bool DecodeFloat8(std::string_view text, double* out) {
  return decodeFloat(text, out);
}

bool DecodeFloat4(std::string_view text, double* out) {
  float f;
  if (!decodeFloat(text, &f)) return false;
  *out = static_cast<double>(f);
  return true;
}

DateTimeForm DecodeDate(std::string_view text, DateTime* out) {
  return decodeDateTime(text, false, false, out);
}

DateTimeForm DecodeTimestamp(std::string_view text, bool with_zone,
                             DateTime* out) {
  return decodeDateTime(text, true, with_zone, out);
}

bool DecodeTimeOfDay(std::string_view text, bool with_zone, DateTime* out) {
  Reader r(text);
  int64_t clock;
  int32_t nanos, offset = 0;
  if (!r.ReadClock(&clock, &nanos)) return false;
  if (with_zone && !r.ReadOffset(&offset)) return false;
  if (!r.Done()) return false;
  out->unix_seconds = DaysFromCivil(0, 1, 1) * 86400 + clock - offset;
  out->nanos = nanos;
  out->offset = offset;
  return true;
}

}  // namespace velmoria::pg
