/*
 * Builds CSV text by appending to a string the caller owns, and makes the header value that names
 * the download. A value goes from AppendCsvValue through the optional formula guard to
 * AppendCsvField, which alone decides on quoting; NULL, booleans and numbers leave before that.
 * The caller writes commas and line ends between fields. CsvGuardedType is asked once per column
 * and its answer passed in with each value. The file name is cut to length first, then written
 * twice, as plain ASCII and percent-encoded.
 */
#include "web/handlers/csv.h"

#include "base/ascii.h"
#include "web/pages/result_text.h"

namespace velmoria::web {

void AppendCsvField(std::string* out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(field);
    return;
  }
  out->push_back('"');
  size_t start = 0;
  // Each turn copies up to and including the next quote, then adds the second one. For a"b the
  // quote is at 1: a" is copied, one more quote added, start becomes 2, and b follows after the
  // loop.
  for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    out->append(field.substr(start, q + 1 - start));
    out->push_back('"');
    start = q + 1;
  }
  out->append(field.substr(start));
  out->push_back('"');
}

bool CsvGuardedType(uint32_t oid) {
  switch (oid) {
    case 16:    // bool
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26:    // oid
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
    case 1082:  // date
    case 1083:  // time
    case 1114:  // timestamp
    case 1184:  // timestamptz
    case 1266:  // timetz
      return false;
    // A type not listed here is guarded, so an unfamiliar OID gets the guard.
    default:
      return true;
  }
}

bool IsPlainNumber(std::string_view t) {
  // One cursor moves through the text; digits() advances it and reports whether it passed at least
  // one digit. The text is a number only if the cursor ends at its end, so "-2+3" stops at 2 and
  // fails.
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (digits()) {
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
  } else {
    if (i >= t.size() || t[i] != '.') return false;
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

void AppendCsvGuardedField(std::string* out, std::string_view text) {
  // The empty test must come first, since front() needs a character.
  if (text.empty() || std::string_view("=+-@\t\r\n").find(text.front()) == std::string_view::npos ||
      IsPlainNumber(text)) {
    AppendCsvField(out, text);
    return;
  }
  std::string guarded;
  guarded.reserve(text.size() + 1);
  // The apostrophe goes in before quoting and so lands inside the quotes, as the first character
  // of the cell.
  guarded.push_back('\'');
  guarded.append(text);
  AppendCsvField(out, guarded);
}

void AppendCsvValue(std::string* out, const report::ResultValue& v, std::string* scratch,
                    bool guarded) {
  switch (v.index()) {
    case 0:  // NULL
      return;
    case 1:  // booleans, integers and floats never need quoting
    case 2:
    case 3:
      // The guard flag is not consulted here: the integer -5 stays -5.
      AppendCellText(out, v);
      return;
    case 4:
      if (guarded) {
        AppendCsvGuardedField(out, std::get<std::string>(v));
      } else {
        AppendCsvField(out, std::get<std::string>(v));
      }
      return;
    default:
      scratch->clear();
      AppendCellText(scratch, v);
      if (guarded) {
        AppendCsvGuardedField(out, *scratch);
      } else {
        AppendCsvField(out, *scratch);
      }
  }
}

namespace {

// The first `n` characters (UTF-8 code points; a stray continuation byte
// counts with the character before it) of `s`.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The count moves only on bytes that start a character, so the cut falls between characters.
    // With n = 2, "aüb" is cut at b, index 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

// `name` with the characters a file name must not hold (C0, DEL, C1, "/"
// and "\") made "_".
std::string fileNameChars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out.push_back('_');  // a C1 control, U+0080 to U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string CsvContentDisposition(std::string_view fullName) {
  const std::string_view name = firstChars(fullName, kMaxFileNameChars);
  auto plain = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '-' || c == '_' || c == '.';
  };
  std::string ascii;
  // Set only by a letter, digit, "-" or "_" of the name itself, not by a substituted "_".
  bool kept = false;
  for (unsigned char c : name) {
    if (plain(c)) {
      ascii.push_back(static_cast<char>(c));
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
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xC3 becomes %C3.
  for (unsigned char c : fileNameChars(name)) {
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
