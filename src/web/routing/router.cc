/*
 * Turns path templates into RE2 expressions at set-up and picks a route by them for each request.
 * Handle compiles and checks a template before appending its route, so registration order is
 * matching order. Serve redirects unclean paths, then looks for the first route whose path, query
 * and method fit. That route ends the search: it redirects for a differing final slash, or binds
 * the variables, asks the guard and runs the handler.
 */
#include "web/routing/router.h"

#include <initializer_list>
#include <map>

#include <re2/re2.h>

#include "web/routing/paths.h"

namespace velmoria::web {

struct Router::Route {
  std::string method;
  std::string pattern;
  // The expression accepts the path with and without a final "/", so Serve needs this to tell
  // which form the template was written in.
  bool endsWithSlash = false;
  std::unique_ptr<RE2> regex;
  // Capture group index (1-based) to variable name.
  std::vector<std::pair<int, std::string>> vars;
  std::vector<QueryCondition> query;
  rest::RawHTTPHandler handler;
  RouteInfo info;
};

namespace {

// Joins the pieces of a message (appending avoids a false -Wrestrict report
// of GCC 12 on chains of string operator+).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

bool validVarName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Translates a path template into an anchored RE2 expression with one named
// group per variable.
Error compileTemplate(std::string_view tpl, bool strictSlashOptional,
                      std::string* regex) {
  std::vector<std::string_view> names;
  regex->clear();
  regex->push_back('^');
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find('{', i);
    size_t closeStray = tpl.find('}', i);
    // npos is the largest size_t, so this also catches a "}" with no "{" after it, and is false
    // when neither brace is left.
    if (closeStray < open) {
      return Error::New(join({"unbalanced braces in route template \"", tpl, "\""}));
    }
    if (open == std::string_view::npos) {
      *regex += RE2::QuoteMeta(std::string(tpl.substr(i)));
      break;
    }
    *regex += RE2::QuoteMeta(std::string(tpl.substr(i, open - i)));
    // Find the matching "}", allowing braces inside the expression.
    int depth = 0;
    // For "{id:[0-9a-f]{8}}" depth runs 1, 2, 1, 0, so the "}" after the 8 does not end the
    // variable. Splitting at the first ":" then leaves later colons to the expression.
    size_t end = open;
    for (; end < tpl.size(); ++end) {
      if (tpl[end] == '{') ++depth;
      if (tpl[end] == '}' && --depth == 0) break;
    }
    if (end == tpl.size()) {
      return Error::New(join({"unbalanced braces in route template \"", tpl, "\""}));
    }
    std::string_view inner = tpl.substr(open + 1, end - open - 1);
    size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string expr = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (!validVarName(name) || expr.empty()) {
      return Error::New(join({"malformed variable \"{", inner, "}\" in route template \"", tpl, "\""}));
    }
    for (std::string_view seen : names) {
      if (seen == name) {
        return Error::New(join({"route template \"", tpl, "\" binds \"", name, "\" twice"}));
      }
    }
    names.push_back(name);
    *regex += join({"(?P<", name, ">", expr, ")"});
    i = end + 1;
  }
  // Handle strips a final "/" first, so "/a" and "/a/" both compile to "^/a/?$". The root goes
  // without this and stays "^/$".
  if (strictSlashOptional) *regex += "/?";
  *regex += "$";
  return Error();
}

// An empty list holds. A null pointer means the key is absent, which differs from a key with an
// empty value; for "action=edit&action=update" only the condition action=edit holds.
bool queryHolds(const rest::QueryValues& q, const std::vector<QueryCondition>& conds) {
  for (const QueryCondition& c : conds) {
    const std::string* v = q.First(c.key);
    if (v == nullptr || *v != c.value) return false;
  }
  return true;
}

void notFound(rest::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// Clears the request's path variables when the handler call ends, however
// it ends.
struct VarsReset {
  rest::Request& r;
  ~VarsReset() { r.ClearVars(); }
};

boost::asio::awaitable<void> callHandler(const rest::RawHTTPHandler& h,
                                         rest::ResponseWriter& w, rest::Request& r) {
  VarsReset reset{r};
  co_await h(w, r);
}

}  // namespace

Router::Router(RouteGuard guard) : guard_(std::move(guard)) {}
// Defined here, where Route is complete, because destroying the unique_ptrs in routes_ needs the
// full type.
Router::~Router() = default;

Error Router::Handle(std::string method, std::string_view pattern,
                     std::vector<QueryCondition> query, rest::RawHTTPHandler handler,
                     RouteInfo info) {
  if (pattern.empty() || pattern.front() != '/') {
    return Error::New(join({"route template \"", pattern, "\" must begin with \"/\""}));
  }
  // Filled apart from routes_ and appended last, so an early error return leaves the table
  // unchanged.
  auto route = std::make_unique<Route>();
  route->method = std::move(method);
  route->pattern.assign(pattern);
  std::string_view tpl = pattern;
  bool root = tpl == "/";
  route->endsWithSlash = !root && tpl.back() == '/';
  if (route->endsWithSlash) tpl.remove_suffix(1);
  std::string regex;
  if (Error err = compileTemplate(tpl, !root, &regex); !err.ok()) return err;
  RE2::Options opts;
  opts.set_log_errors(false);
  // "." stands for any character: a path may hold a line feed (%0A).
  opts.set_dot_nl(true);
  route->regex = std::make_unique<RE2>(regex, opts);
  if (!route->regex->ok()) {
    return Error::New(join({"route template \"", pattern, "\": ", route->regex->error()}));
  }
  // Indices come from RE2 because an expression may hold groups of its own: in "/{a:(x|y)}/{b}" a
  // is group 1 and b is group 3.
  for (const auto& [name, index] : route->regex->NamedCapturingGroups()) {
    route->vars.emplace_back(index, name);
  }
  route->query = std::move(query);
  route->handler = std::move(handler);
  route->info = std::move(info);
  routes_.push_back(std::move(route));
  return Error();
}

boost::asio::awaitable<void> Router::Serve(rest::ResponseWriter& w, rest::Request& r) const {
  const std::string& path = r.Path();
  // Makes the dispatcher's path check again, so the router also works without it in front; this
  // redirect carries no HTML note.
  if (r.Method() != "CONNECT" && !IsCleanPath(path)) {
    w.Header().Set("Location", LocationWithQuery(CleanPath(path), r));
    w.WriteHeader(301);
    co_return;
  }
  std::vector<re2::StringPiece> groups;
  for (const auto& route : routes_) {
    // Group 0 is the whole match, hence one more than the expression's own groups.
    int n = route->regex->NumberOfCapturingGroups() + 1;
    groups.assign(n, re2::StringPiece());
    if (!route->regex->Match(path, 0, path.size(), RE2::ANCHOR_BOTH, groups.data(), n)) {
      continue;
    }
    if (!route->query.empty() && !queryHolds(r.Query(), route->query)) continue;
    // A mismatch moves on to later routes, since another may take the same path with this method.
    // It must come before the slash redirect, or a route for another method could answer.
    if (r.Method() != route->method) continue;

    // Judged from the path and not from the groups, because an expression such as ".+" can take
    // the final "/" into its variable. The size test keeps "/" from being cut to an empty target.
    bool pathSlash = path.size() > 1 && path.back() == '/';
    if (route->pattern != "/" && pathSlash != route->endsWithSlash) {
      std::string target = path;
      if (pathSlash) {
        target.pop_back();
      } else {
        target.push_back('/');
      }
      WriteMovedPermanently(w, r, LocationWithQuery(target, r));
      co_return;
    }
    std::map<std::string, std::string, std::less<>> vars;
    for (const auto& [index, name] : route->vars) {
      // The groups are views into the path, so each is copied into a string that the variable map
      // owns.
      vars[name] = std::string(groups[index].data(), groups[index].size());
    }
    r.SetVars(std::move(vars));
    // Runs after SetVars because a guard may read the variables, as AdmitRoute does with "id". A
    // refusal never reaches callHandler, whose VarsReset would clear them, so they are cleared
    // here.
    if (guard_ && !guard_(route->info, w, r)) {
      r.ClearVars();
      co_return;
    }
    co_await callHandler(route->handler, w, r);
    co_return;
  }
  notFound(w);
}

rest::RawHTTPHandler Router::AsHandler() const {
  // Not a coroutine itself: it hands back Serve's awaitable, which refers to the router and not to
  // this lambda's capture.
  return [this](rest::ResponseWriter& w, rest::Request& r) { return Serve(w, r); };
}

}  // namespace velmoria::web
