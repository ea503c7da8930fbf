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
// Route rights: each route states whether it reads or changes the stored
// data (RouteInfo). A router made with a guard calls it for every matched
// route that is about to run its handler (so not for a trailing-slash
// redirect, which changes nothing), with the path variables set; a guard
// that answers the request itself returns false, and the handler is not
// called.
//
// Thread safety: Handle is for set-up only; once serving starts the router is
// read-only and Serve may run concurrently for any number of requests.
#ifndef VELMORIA_WEB_ROUTER_H_
#define VELMORIA_WEB_ROUTER_H_

#include <functional>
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

// What a route does with the stored data.
enum class RouteAccess {
  kReads,    // shows pages or files, changes nothing
  kChanges,  // a form page or form post that creates, changes or deletes
};

// What the guard learns of the matched route.
struct RouteInfo {
  std::string handler;  // the handler's name, for log lines ("handleReportSave")
  RouteAccess access = RouteAccess::kReads;
};

// Decides whether a matched route may go on (true), or answers the request
// itself (false).
using RouteGuard =
    std::function<bool(const RouteInfo&, rest::ResponseWriter&, rest::Request&)>;

class Router {
 public:
  explicit Router(RouteGuard guard = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route after the existing ones. Fails (and adds nothing) for a
  // malformed template or regular expression.
  Error Handle(std::string method, std::string_view pattern,
               std::vector<QueryCondition> query, rest::RawHTTPHandler handler,
               RouteInfo info = {});

  // Routes one request. While the chosen handler runs, the request's path
  // variables hold the template's bindings; they are cleared afterwards.
  boost::asio::awaitable<void> Serve(rest::ResponseWriter& w, rest::Request& r) const;

  // The router as a server handler. REQUIRES: the router outlives it.
  rest::RawHTTPHandler AsHandler() const;

 private:
  struct Route;
  RouteGuard guard_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_ROUTER_H_
