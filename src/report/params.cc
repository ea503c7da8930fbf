#include "report/params.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoria::report {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return isAsciiLetter(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
// A byte that may continue a SQL identifier or keyword: letters, digits,
// "_", "$" and every byte of a multi-byte character.
bool isIdentChar(char c) {
  return isNameChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentStart(char c) { return isNameStart(c) || static_cast<unsigned char>(c) >= 0x80; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One placeholder found at some position: its name, default and the length
// of its text ("{{" to "}}").
struct Placeholder {
  std::string_view name;
  std::string_view default_value;
  size_t length = 0;
};

// Reads a placeholder at the start of `s` (which begins with "{{").
bool readPlaceholder(std::string_view s, Placeholder* out) {
  size_t i = 2;
  while (i < s.size() && isBlank(s[i])) ++i;
  size_t name_start = i;
  if (i >= s.size() || !isNameStart(s[i])) return false;
  while (i < s.size() && isNameChar(s[i])) ++i;
  size_t name_end = i;
  if (name_end - name_start > kMaxParamName) return false;
  while (i < s.size() && isBlank(s[i])) ++i;
  std::string_view def;
  if (i < s.size() && s[i] == ':') {
    size_t close = s.find("}}", i + 1);
    if (close == std::string_view::npos) return false;
    size_t a = i + 1, b = close;
    while (a < b && isBlank(s[a])) ++a;
    while (b > a && isBlank(s[b - 1])) --b;
    def = s.substr(a, b - a);
    i = close;
  }
  if (s.substr(i, 2) != "}}") return false;
  out->name = s.substr(name_start, name_end - name_start);
  out->default_value = def;
  out->length = i + 2;
  return true;
}

// The next word of `s` from `*i` (letters, digits, "_"), lower-cased;
// blanks before it are skipped. Empty when none stands there.
std::string nextWord(std::string_view s, size_t* i) {
  size_t j = *i;
  while (j < s.size() && isBlank(s[j])) ++j;
  std::string w;
  while (j < s.size() && isNameChar(s[j])) w.push_back(lower(s[j++]));
  if (!w.empty()) *i = j;
  return w;
}

// The input that the cast at the start of `s` (text right after a
// placeholder's "}}") asks for.
ParamInput castInput(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (s.substr(i, 2) != "::") return ParamInput::kText;
  i += 2;
  std::string w = nextWord(s, &i);
  if (w.empty()) return ParamInput::kText;
  ParamInput in = ParamInput::kText;
  if (w == "date") {
    in = ParamInput::kDate;
  } else if (w == "timestamp" || w == "timestamptz") {
    in = ParamInput::kDateTimeLocal;
  } else if (w == "smallint" || w == "integer" || w == "int" || w == "bigint" || w == "int2" ||
             w == "int4" || w == "int8") {
    in = ParamInput::kInteger;
  } else if (w == "numeric" || w == "decimal" || w == "real" || w == "float4" ||
             w == "float8") {
    in = ParamInput::kDecimal;
  } else if (w == "double") {
    size_t j = i;
    if (nextWord(s, &j) != "precision") return ParamInput::kText;
    in = ParamInput::kDecimal;
    i = j;
  } else {
    return ParamInput::kText;
  }
  // An array of the type ("::int[]", "::date []") is not a single value of it.
  size_t j = i;
  while (j < s.size() && isBlank(s[j])) ++j;
  if (j < s.size() && s[j] == '[') return ParamInput::kText;
  // "timestamp with[out] time zone" and "numeric(10, 2)" are decided by
  // their first word already.
  return in;
}

// Length of the dollar-quote opener "$tag$" at the start of `s`, or 0.
size_t dollarTag(std::string_view s) {
  size_t i = 1;
  if (i < s.size() && isIdentStart(s[i])) {
    while (i < s.size() && isIdentChar(s[i]) && s[i] != '$') ++i;
  }
  if (i < s.size() && s[i] == '$') return i + 1;
  return 0;
}

// The end of a quoted run that begins at `i` (just past the opening
// quote): past its closing quote, a doubled quote standing for one;
// `backslash`: a backslash escapes the next byte. s.size() when it is not
// closed.
size_t skipQuoted(std::string_view s, size_t i, char quote, bool backslash) {
  while (i < s.size()) {
    char c = s[i];
    if (backslash && c == '\\') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// The end of a "/* */" comment whose opener starts at `i`, nesting counted.
size_t skipBlockComment(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (s.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

}  // namespace

std::string_view ParamInputType(ParamInput in) {
  switch (in) {
    case ParamInput::kDate:
      return "date";
    case ParamInput::kDateTimeLocal:
      return "datetime-local";
    case ParamInput::kInteger:
    case ParamInput::kDecimal:
      return "number";
    case ParamInput::kText:
      break;
  }
  return "text";
}

ParsedQuery ParseParams(std::string_view s) {
  ParsedQuery q;
  std::string out;
  size_t copied = 0;  // s[copied, i) is still to be copied to out
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool after_ident = i > 0 && isIdentChar(s[i - 1]);
    if (c == '\'') {
      // A string right after an identifier's "E" or "U&" is an escape or
      // Unicode string only when that letter starts its word.
      bool escapes = false;
      if (i > 0 && lower(s[i - 1]) == 'e' && !(i > 1 && isIdentChar(s[i - 2]))) escapes = true;
      i = skipQuoted(s, i + 1, '\'', escapes);
    } else if (c == '"') {
      i = skipQuoted(s, i + 1, '"', false);
    } else if (c == '-' && s.compare(i, 2, "--") == 0) {
      size_t e = s.find_first_of("\r\n", i);
      i = e == std::string_view::npos ? s.size() : e;
    } else if (c == '/' && s.compare(i, 2, "/*") == 0) {
      i = skipBlockComment(s, i);
    } else if (c == '$' && !after_ident) {
      if (i + 1 < s.size() && isDigit(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && isDigit(s[j])) ++j;
        if (q.own_positional.empty()) q.own_positional = std::string(s.substr(i, j - i));
        i = j;
      } else if (size_t t = dollarTag(s.substr(i)); t > 0) {
        size_t close = s.find(s.substr(i, t), i + t);
        i = close == std::string_view::npos ? s.size() : close + t;
      } else {
        ++i;
      }
    } else if (c == '{' && s.compare(i, 2, "{{") == 0) {
      Placeholder ph;
      if (!readPlaceholder(s.substr(i), &ph)) {
        ++i;
        continue;
      }
      size_t k = 0;
      while (k < q.params.size() && q.params[k].name != ph.name) ++k;
      if (k == q.params.size()) {
        Param p;
        p.name = std::string(ph.name);
        p.input = castInput(s.substr(i + ph.length));
        q.params.push_back(std::move(p));
      }
      if (!q.params[k].has_default()) q.params[k].default_value = std::string(ph.default_value);
      out.append(s.substr(copied, i - copied));
      out.push_back('$');
      out.append(std::to_string(k + 1));
      i += ph.length;
      copied = i;
    } else {
      ++i;
    }
  }
  if (q.params.empty()) {
    q.text = std::string(s);
  } else {
    out.append(s.substr(copied));
    q.text = std::move(out);
  }
  return q;
}

Error ParamsError(const ParsedQuery& q) {
  if (q.params.empty() || q.own_positional.empty()) return Error();
  return Error::New(q.own_positional + " is not allowed in a report with parameters");
}

ParamValues ResolveParamValues(
    const std::vector<Param>& params,
    const std::function<const std::string*(std::string_view name)>& given) {
  ParamValues pv;
  pv.values.reserve(params.size());
  for (const Param& p : params) {
    const std::string* v = given(p.name);
    if (v != nullptr && !v->empty()) {
      pv.values.push_back(*v);
      if (pv.error.ok() && (v->find('\0') != std::string::npos || !IsValidUtf8(*v))) {
        pv.error = Error::New("invalid value for parameter " + p.name);
      }
    } else {
      pv.values.push_back(p.default_value);
      if (pv.error.ok() && !p.has_default()) {
        pv.error = Error::New("missing value for parameter " + p.name);
      }
    }
  }
  return pv;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace velmoria::report
