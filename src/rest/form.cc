/*
 * Splits a media type value into a type and parameters, then uses the result to choose how a form
 * body is read. URL-encoded bodies go to the query functions, while multipart bodies are walked in
 * place by one template that hands fields to a callback as views into the body. The three body
 * readers share that walk and differ in the callback: one copies the fields, one stops at the
 * first match and one forwards matching values. Part headers go through the same media type
 * parser.
 */
#include "rest/form.h"

#include "base/ascii.h"
#include "rest/http.h"

namespace velmoria::rest {

namespace {

// Control characters, space, DEL and the bytes above it fail, as do the listed separators. '/' is
// among those, so ParseMediaType has to let it through itself when it checks a type.
bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127)
    return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Reads one parameter value at the front of *s: a token or a quoted string.
bool readValue(std::string_view* s, std::string* out) {
  out->clear();
  if (!s->empty() && s->front() == '"') {
    size_t i = 1;
    for (; i < s->size(); ++i) {
      char c = (*s)[i];
      // The byte after a backslash is taken as it stands, so "a\"b" reads as a"b rather than
      // ending at the second quote.
      if (c == '\\' && i + 1 < s->size()) {
        out->push_back((*s)[++i]);
      } else if (c == '"') {
        s->remove_prefix(i + 1);
        return true;
      } else {
        out->push_back(c);
      }
    }
    return false;  // unterminated quoted string
  }
  size_t i = 0;
  while (i < s->size() && (*s)[i] != ';' && (*s)[i] != ' ' && (*s)[i] != '\t') ++i;
  out->assign(s->substr(0, i));
  s->remove_prefix(i);
  return !out->empty();
}

// Parses the part headers of a multipart body section (without the blank
// line). Returns false on a malformed header line.
bool parsePartHeaders(std::string_view block, Headers* out) {
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The last line has no CRLF, and npos + 2 would wrap to 1 and read that line again from its
    // second character, so the end is tested first.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    out->Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
  return true;
}

// Calls field(name, content) for each field of a multipart body in order,
// until it returns false. Returns false when the body is malformed (after
// the fields before the fault were passed on).
template <class Field>
bool forEachMultipartField(std::string_view boundary, std::string_view body, Field field) {
  if (boundary.empty() || boundary.size() > 70) return false;
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  // The first delimiter stands at the start or after a preamble line.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    size_t at = body.find(delim);
    if (at == std::string_view::npos) return false;
    pos = at + delim.size();
  }
  // Each round starts with pos just past a delimiter. A break means a malformed part and ends in
  // false.
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return true;  // closing delimiter
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, 2) != "\r\n") break;
    rest.remove_prefix(2);
    size_t headEnd = rest.find("\r\n\r\n");
    std::string_view headBlock;
    // With no headers the blank line follows at once. Searching for CRLF CRLF instead could match
    // inside the content and take its start as headers.
    if (rest.substr(0, 2) == "\r\n") {
      headEnd = 0;  // a part without headers
      rest.remove_prefix(2);
    } else if (headEnd == std::string_view::npos) {
      break;
    } else {
      headBlock = rest.substr(0, headEnd);
      rest.remove_prefix(headEnd + 4);
    }
    // The CRLF before a delimiter belongs to the delimiter, so x CRLF y CRLF --B gives the content
    // x CRLF y.
    size_t end = rest.find(delim);
    if (end == std::string_view::npos) break;
    std::string_view content = rest.substr(0, end);
    // rest is still a view into body, so the pointer difference is its offset. pos must move on
    // before the checks below, because a skipped part continues from it.
    pos = static_cast<size_t>(rest.data() - body.data()) + end + delim.size();

    Headers headers;
    if (!parsePartHeaders(headBlock, &headers)) break;
    MediaType disposition;
    if (!ParseMediaType(headers.Get("Content-Disposition"), &disposition) ||
        disposition.type != "form-data") {
      continue;
    }
    // Param returns an empty view both for a missing parameter and for an empty one, so presence
    // is looked up by name: name="" still counts as a field and filename="" still marks a file.
    bool hasName = false;
    for (const auto& [k, v] : disposition.params) hasName |= k == "name";
    bool isFile = false;
    for (const auto& [k, v] : disposition.params) isFile |= k == "filename";
    if (!hasName || isFile) continue;
    // Stopping early is success, not a malformed body.
    if (!field(disposition.Param("name"), content)) return true;
  }
  return false;
}

}  // namespace

// Stored names are lower case and the comparison is exact, so name must be lower case too. The
// first of repeated parameters wins. The view points into params.
std::string_view MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool ParseMediaType(std::string_view text, MediaType* out) {
  out->type.clear();
  out->params.clear();
  size_t semi = text.find(';');
  std::string_view type = TrimBlanks(text.substr(0, semi));
  if (type.empty()) return false;
  for (char c : type) {
    if (!tokenChar(c) && c != '/') return false;
  }
  out->type = AsciiLower(type);
  if (semi == std::string_view::npos) return true;
  std::string_view rest = text.substr(semi + 1);
  for (;;) {
    rest = TrimBlanks(rest);
    if (rest.empty()) return true;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = TrimBlanks(rest.substr(0, eq));
    if (name.empty()) return false;
    for (char c : name) {
      if (!tokenChar(c)) return false;
    }
    rest = TrimBlanks(rest.substr(eq + 1));
    std::string value;
    if (!readValue(&rest, &value)) return false;
    out->params.emplace_back(AsciiLower(name), std::move(value));
    rest = TrimBlanks(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
}

QueryValues ParseFormBody(std::string_view contentType, std::string_view body) {
  MediaType media;
  if (contentType.empty() || !ParseMediaType(contentType, &media)) return {};
  if (media.type == "application/x-www-form-urlencoded") return ParseQuery(body);
  QueryValues values;
  if (media.type == "multipart/form-data" &&
      !forEachMultipartField(media.Param("boundary"), body,
                             [&](std::string_view name, std::string_view content) {
                               values.Add(std::string(name), std::string(content));
                               return true;
                             })) {
    values.MarkFailed();
  }
  return values;
}

bool FindFormValue(std::string_view contentType, std::string_view body, std::string_view key,
                   std::string* out) {
  // A miss leaves *out empty rather than holding the caller's old text.
  out->clear();
  MediaType media;
  if (contentType.empty() || !ParseMediaType(contentType, &media)) return false;
  if (media.type == "application/x-www-form-urlencoded") return FindQueryValue(body, key, out);
  if (media.type != "multipart/form-data") return false;
  bool found = false;
  forEachMultipartField(media.Param("boundary"), body,
                        [&](std::string_view name, std::string_view content) {
                          if (name != key) return true;
                          out->assign(content);
                          found = true;
                          return false;
                        });
  // The walk's own result is dropped: a field found before a fault still counts.
  return found;
}

bool ForEachFormValue(std::string_view contentType, std::string_view body, std::string_view key,
                      const std::function<bool(std::string_view value)>& fn) {
  MediaType media;
  if (contentType.empty() || !ParseMediaType(contentType, &media)) return false;
  bool found = false;
  auto each = [&](std::string_view value) {
    // Set before fn runs, so the result is true even when fn stops the walk at the first value.
    found = true;
    return fn(value);
  };
  if (media.type == "application/x-www-form-urlencoded") {
    ForEachQueryValue(body, key, each);
  } else if (media.type == "multipart/form-data") {
    forEachMultipartField(media.Param("boundary"), body,
                          [&](std::string_view name, std::string_view content) {
                            return name != key || each(content);
                          });
  }
  return found;
}

}  // namespace velmoria::rest
