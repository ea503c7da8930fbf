/*
 * Turns result values into CSV fields and report names into a download header. Values with plain
 * text forms are appended directly, while strings and the remaining kinds pass through
 * AppendCsvField, which decides on quoting. All output is appended, so a caller can build whole
 * rows in one buffer.
 */
#include "web/csv.h"

#include "base/ascii.h"
#include "web/result_text.h"

namespace velmoria::web {

void AppendCsvField(std::string* out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(field);
    return;
  }
  out->push_back('"');
  size_t start = 0;
  // Each pass copies up to and including a quote and then adds the second one, so a"b is written
  // as "a""b".
  for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    out->append(field.substr(start, q + 1 - start));
    out->push_back('"');
    start = q + 1;
  }
  out->append(field.substr(start));
  out->push_back('"');
}

void AppendCsvValue(std::string* out, const report::ResultValue& v, std::string* scratch) {
  // The case numbers are positions in the report::ResultValue variant; a change to the order of
  // its alternatives must be made here as well.
  switch (v.index()) {
    case 0:  // NULL
      return;
    case 1:  // booleans, integers and floats never need quoting
    case 2:
    case 3:
      AppendCellText(out, v);
      return;
    case 4:
      AppendCsvField(out, std::get<std::string>(v));
      return;
    default:
      // The text must be complete before quoting can be decided, so it is built in `scratch`,
      // cleared first because callers reuse it.
      scratch->clear();
      AppendCellText(scratch, v);
      AppendCsvField(out, *scratch);
  }
}

std::string CsvContentDisposition(std::string_view name) {
  auto plain = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '-' || c == '_' || c == '.';
  };
  std::string ascii;
  bool kept = false;
  for (unsigned char c : name) {
    if (plain(c)) {
      ascii.push_back(static_cast<char>(c));
      // Blanks and dots stay in the name but do not count as content, so a name of nothing else
      // still becomes "report".
      if (c != ' ' && c != '.') kept = true;
    } else if (ascii.empty() || ascii.back() != '_') {
      ascii.push_back('_');
    }
  }
  if (!kept) ascii = "report";

  // RFC 5987 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" /
  // "." / "^" / "_" / "`" / "|" / "~".
  auto attrChar = [](unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string encoded;
  for (unsigned char c : name) {
    if (attrChar(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHexUpper[c >> 4]);
      encoded.push_back(kHexUpper[c & 15]);
    }
  }
  std::string out = "attachment; filename=\"";
  out += ascii;
  out += ".csv\"; filename*=UTF-8''";
  out += encoded;
  out += ".csv";
  return out;
}

}  // namespace velmoria::web
