/*
 * Rebuilds decoded paths in canonical form, tests for that form without building a string, and
 * writes redirects. Callers test with IsCleanPath and, when it fails, turn CleanPath's result into
 * a Location with LocationWithQuery.
 */
#include "web/routing/paths.h"

#include <vector>

#include "base/html_escape.h"
#include "rest/query.h"

namespace velmoria::web {

// Keeps a stack of views into path: for "/a//b/../c/" it pushes a, skips the empty piece, pushes
// b, pops it at "..", pushes c, and joins the rest to "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // Nothing is left for "", "/" or "/.."; returning here keeps the step below from turning the
  // root into "//".
  if (out.empty()) return "/";
  // The trailing "/" of the original stays, also after a final "." or ".."
  // segment written with one ("/a/b/../" is "/a/").
  if (!path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after a "/" must be non-empty (except a final trailing
  // one) and neither "." nor "..".
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    // A final "/" ends the loop before its empty segment is looked at, so "/a/" passes, while
    // "/a//" fails here with i at 3.
    if (seg.empty() && j != path.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string LocationWithQuery(std::string_view path, const rest::Request& r) {
  std::string loc = rest::EscapePath(path);
  if (!r.RawQuery().empty()) {
    loc.push_back('?');
    loc.append(r.RawQuery());
  }
  return loc;
}

void WriteMovedPermanently(rest::ResponseWriter& w, const rest::Request& r,
                           const std::string& location) {
  w.Header().Set("Location", location);
  if (r.Method() == "GET") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    std::string note = "<a href=\"";
    AppendHtmlEscaped(&note, location);
    note += "\">Moved Permanently</a>.\n";
    w.Write(note);
  } else {
    w.WriteHeader(301);
  }
}

}  // namespace velmoria::web
