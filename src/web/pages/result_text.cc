/*
 * Writes report values as text for table cells and as JSON for charts, and gathers both into a
 * PageResult. Small writers put the pieces of a time into a stack buffer and hand back the new
 * end, so they chain into one append. Cell text and RFC 3339 share them and differ in separator,
 * offset form and zone. Visitors choose the form for each kind of value. Cell text has no failure
 * path, while a JSON failure travels up to ResultDataJson, which replaces its whole output.
 */
#include "web/pages/result_text.h"

#include <charconv>
#include <cstring>

#include "base/float_format.h"
#include "json/encode.h"
#include "json/quote.h"

namespace velmoria::web {

namespace {

// The writers below put their text at `p` and return its end; the callers
// give them room (kTimeTextMax covers a whole time) and append once.

// Room for the longest time text before its zone name: a 20-character
// year, "-MM-DD HH:MM:SS", a fraction, and two offsets of at most six hour
// digits.
constexpr size_t kTimeTextMax = 96;

// `v` (>= 0) in decimal with at least `width` digits.
char* putPadded(char* p, std::int64_t v, int width) {
  // The largest 64-bit value has 19 digits and the widths asked for here are at most 9, so 24
  // bytes are enough.
  char buf[24];
  char* const end = buf + sizeof buf;
  // Digits come out lowest first, so they are written backwards from the end. The do loop makes
  // zero give one "0" before padding.
  char* q = end;
  do {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (end - q < width) *--q = '0';
  const size_t n = static_cast<size_t>(end - q);
  std::memcpy(p, q, n);
  return p + n;
}

// The two digits of `v` (0 to 99).
char* putTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// ".5", ".123456789"; nothing for zero.
char* putFraction(char* p, std::int32_t nanos) {
  // Zero must leave here: the loop below strips trailing zeros and would never end on it.
  if (nanos <= 0) return p;
  int digits = 9;
  // 500000000 loses eight zeros and becomes 5 with one digit, ".5"; 1000 becomes 1 with six
  // digits, and the padding restores the leading zeros as ".000001".
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  *p++ = '.';
  return putPadded(p, nanos, digits);
}

// "2015-08-08 18:39:51" with `sep` between date and time; a year outside 0
// to 9999 in full, with its sign.
char* putDateTime(char* p, const report::CivilTime& c, char sep) {
  if (c.year >= 0 && c.year <= 9999) {
    p = putTwo(p, static_cast<int>(c.year / 100));
    p = putTwo(p, static_cast<int>(c.year % 100));
  } else {
    std::int64_t year = c.year;
    if (year < 0) {
      *p++ = '-';
      year = -year;
    }
    // Year -1 gives "-0001" and year 10000 gives "10000".
    p = putPadded(p, year, 4);
  }
  *p++ = '-';
  p = putTwo(p, c.month);
  *p++ = '-';
  p = putTwo(p, c.day);
  *p++ = sep;
  p = putTwo(p, c.hour);
  *p++ = ':';
  p = putTwo(p, c.minute);
  *p++ = ':';
  return putTwo(p, c.second);
}

// "+0200" or, with `colon`, "+02:00".
char* putOffset(char* p, std::int32_t offset, bool colon) {
  // The sign is written apart from the magnitude, so that -12600 seconds splits into 3 hours and
  // 30 minutes and gives "-0330".
  const std::int32_t a = offset < 0 ? -offset : offset;
  const std::int32_t hours = a / 3600;
  *p++ = offset < 0 ? '-' : '+';
  // Above 99 hours it is not a real offset; written in full all the same.
  p = hours > 99 ? putPadded(p, hours, 2) : putTwo(p, hours);
  if (colon) *p++ = ':';
  // Whole minutes within the hour; leftover seconds are dropped. 360060 seconds are 6001 minutes,
  // hence "01" after the hours "100".
  return putTwo(p, a / 60 % 60);
}

void appendCellTime(std::string* s, const PageTime& t) {
  char buf[kTimeTextMax];
  char* p = putDateTime(buf, report::ToCivil(t), ' ');
  p = putFraction(p, t.nanos);
  *p++ = ' ';
  p = putOffset(p, t.offsetSeconds, false);
  *p++ = ' ';
  if (t.zone.empty()) p = putOffset(p, t.offsetSeconds, false);
  s->append(buf, static_cast<size_t>(p - buf));
  // The zone name goes straight to the string because its length has no bound that the buffer
  // could allow for.
  s->append(t.zone);
}

std::string cellTime(const PageTime& t) {
  std::string s;
  appendCellTime(&s, t);
  return s;
}

// Only floats and times can return an error; the other kinds always give ok.
Error appendJsonValue(std::string* dst, const PageValue& v) {
  struct Visitor {
    std::string* dst;
    Error operator()(std::monostate) const {
      dst->append("null");
      return Error();
    }
    Error operator()(bool b) const {
      dst->append(b ? "true" : "false");
      return Error();
    }
    Error operator()(std::int64_t i) const {
      dst->append(std::to_string(i));
      return Error();
    }
    Error operator()(double d) const { return json::AppendMarshal(dst, d); }
    Error operator()(const std::string& s) const {
      json::AppendQuoted(dst, s);
      return Error();
    }
    Error operator()(const PageTime& t) const {
      std::string s;
      Error e = AppendRfc3339(&s, t);
      if (!e.ok()) return e;
      json::AppendQuoted(dst, s);
      return Error();
    }
  };
  return std::visit(Visitor{dst}, v);
}

}  // namespace

void AppendCellText(std::string* dst, const PageValue& v) {
  struct Visitor {
    std::string* dst;
    void operator()(std::monostate) const {}
    void operator()(bool b) const { dst->append(b ? "true" : "false"); }
    void operator()(std::int64_t i) const {
      // Room for the longest value, "-9223372036854775808", which has 20 characters.
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
      dst->append(buf, static_cast<size_t>(end - buf));
    }
    void operator()(double d) const { AppendShortestFloat(dst, d); }
    void operator()(const std::string& s) const { dst->append(s); }
    void operator()(const PageTime& t) const { appendCellTime(dst, t); }
  };
  std::visit(Visitor{dst}, v);
}

std::string CellText(const PageValue& v) {
  std::string s;
  AppendCellText(&s, v);
  return s;
}

Error AppendRfc3339(std::string* dst, const PageTime& t) {
  const report::CivilTime c = report::ToCivil(t);
  // Checked before anything is appended, so a failure leaves *dst as it was. The year is the one
  // after applying the offset: the last second of 9999 in UTC fails at +01:00.
  if (c.year < 0 || c.year > 9999) {
    return Error::New("json: cannot encode the time " + cellTime(t) +
                      ": year outside 0 to 9999");
  }
  char buf[kTimeTextMax];
  char* p = putFraction(putDateTime(buf, c, 'T'), t.nanos);
  // The offset alone decides on "Z"; the zone name plays no part.
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    p = putOffset(p, t.offsetSeconds, true);
  }
  dst->append(buf, static_cast<size_t>(p - buf));
  return Error();
}

std::string ResultDataJson(const report::ResultGrid& grid) {
  std::string out = "{\"columns\":";
  if (grid.Columns.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < grid.Columns.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(&out, grid.Columns[i]);
    }
    out += ']';
  }
  out += ",\"rows\":";
  const size_t rows = grid.RowCount();
  if (rows == 0) {
    out += "null";
  } else {
    const size_t width = grid.Columns.size();
    // Indexes of the columns to write, one per distinct name and sorted by name. Columns x, y, x
    // give 2 and 1, so x takes its last column's value.
    const std::vector<size_t> keyed = grid.KeyedColumns();
    out += '[';
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) out += ',';
      out += '{';
      // Values lie row after row, so with three columns row 1 starts at index 3.
      const report::ResultValue* values = grid.Values.data() + r * width;
      for (size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendQuoted(&out, grid.Columns[keyed[i]]);
        out += ':';
        Error e = appendJsonValue(&out, values[keyed[i]]);
        if (!e.ok()) {
          std::string why = e.message();
          for (size_t p = why.find("*/"); p != std::string::npos;
               p = why.find("*/", p + 3)) {
            why.replace(p, 2, "* /");
          }
          // One bad value discards everything built so far, so the script sees null rather than
          // half a document.
          return " /* " + why + " */null ";
        }
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

PageResult MakePageResult(const report::ResultGrid& grid, bool cells, bool json) {
  PageResult r;
  r.columns = grid.Columns;
  r.rowCount = grid.RowCount();
  if (json) r.dataJson = ResultDataJson(grid);
  if (!cells) return r;
  const size_t width = grid.Columns.size();
  // For each column, the index whose value its cell shows: columns a, b, a, c give 2, 1, 2, 3.
  const std::vector<size_t> sources = grid.NameSources();
  r.cellEnds.reserve(r.rowCount * width);
  // Twelve bytes per cell is only an estimate to save regrowth; longer text still fits, as the
  // string grows.
  r.cellText.reserve(r.rowCount * width * 12);
  for (size_t row = 0; row < r.rowCount; ++row) {
    const report::ResultValue* values = grid.Values.data() + row * width;
    for (size_t c = 0; c < width; ++c) {
      AppendCellText(&r.cellText, values[sources[c]]);
      // Each entry is where a cell's text ends and the next begins. An empty cell repeats the
      // previous end, so NULL still takes its place in the row.
      r.cellEnds.push_back(r.cellText.size());
    }
  }
  return r;
}

}  // namespace velmoria::web
