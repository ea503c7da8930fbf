// The request router: ordered routes of method, path template and query
// conditions, tried in registration order; the first route whose conditions
// all hold handles the request.
//
// Path templates: literal text matches itself; "{name:expr}" matches the
// regular expression `expr` (RE2 syntax) and binds the matched text to the
// path variable `name`; "{name}" alone matches one segment ("[^/]+"). The
// decoded request path must match the template as a whole. Trailing slashes
// are strict: a template also accepts one trailing "/" more (or, when it ends
// in "/", one less) than it has, and such a request is answered 301 to the
// same URL with that "/" removed (or added), query included, plus a short
// HTML note for GET; the handler is not called. The template "/" accepts only
// "/".
//
// Query condition key=value: the query is parsed by the query rules, ignoring
// malformed pieces, and holds when `key` is present and its first value is
// exactly `value`. Method: compared exactly with the request method.
//
// No route: 404 with Content-Type "text/plain; charset=utf-8" and the body
// "404 page not found\n" (also for a known path with another method).
//
// Thread safety: Handle is for set-up only; once serving starts the router is
// read-only and Serve may run concurrently for any number of requests.
#ifndef VELMORIA_WEB_ROUTER_H_
#define VELMORIA_WEB_ROUTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "rest/http.h"

namespace velmoria::web {

struct QueryCondition {
  std::string key;
  std::string value;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route after the existing ones. Fails (and adds nothing) for a
  // malformed template or regular expression.
  Error Handle(std::string method, std::string_view pattern,
               std::vector<QueryCondition> query, rest::RawHTTPHandler handler);

  // Routes one request. While the chosen handler runs, the request's path
  // variables hold the template's bindings; they are cleared afterwards.
  boost::asio::awaitable<void> Serve(rest::ResponseWriter& w, rest::Request& r) const;

  // The router as a server handler. REQUIRES: the router outlives it.
  rest::RawHTTPHandler AsHandler() const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ROUTER_H_
