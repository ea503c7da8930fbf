/*
 * Sends parsed requests through a Router and checks the status, body and headers that come back.
 * The handlers from recorder() write their own name and the variables they saw into the body, so
 * one string comparison shows both which route won and what it was given. makeRequest() builds the
 * request, run() drives the handler's coroutine to its end, and the tests then look at the
 * response and at what is left in the request. The last test calls the path cleaning functions
 * directly, without a router.
 */
#include "web/routing/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rest/context.h"
#include "web/routing/dispatcher.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;

// Runs `handler` for one request to completion on a private event loop.
rest::ResponseWriter run(const rest::RawHTTPHandler& handler, rest::Request& req) {
  asio::io_context io;
  rest::ResponseWriter w;
  // Spawning only queues the coroutine; it runs inside io.run(), which returns once no work is
  // left. `w` and `req` must stay alive until then.
  auto done = asio::co_spawn(io, handler(w, req), asio::use_future);
  io.run();
  // An exception thrown by the handler is kept in the future and rethrown here, so it fails the
  // test instead of passing as an ordinary response.
  done.get();
  return w;
}

rest::Request makeRequest(const std::string& method, const std::string& target) {
  rest::Request r;
  Error err = rest::Request::Parse(method, target, 11, &r);
  // EXPECT rather than ASSERT, since an ASSERT's bare return does not compile in a function that
  // returns a value.
  EXPECT_TRUE(err.ok()) << target << ": " << err.message();
  return r;
}

// A handler that records which route ran and what it saw through its
// Context: "name|id|file|action".
rest::HTTPHandler recorder(std::string name) {
  // The coroutine reads `name` through the closure, not from a copy in its frame, so the handler
  // object must outlive the coroutine.
  return [name](rest::Context ctx) -> asio::awaitable<void> {
    // A variable the route does not set leaves its field empty but keeps the separators: the list
    // route without a query gives "list|||".
    ctx.Writer.Write(name + "|" + ctx.MuxStringVar("id") + "|" + ctx.MuxStringVar("file") +
                     "|" + ctx.UrlVar("action"));
    // With no co_await in the body, this is what makes the lambda a coroutine.
    co_return;
  };
}

// The service's route table, in its order, with recording handlers.
void addServiceRoutes(Router* r) {
  ASSERT_TRUE(r->Handle("GET", "/assets/{file:.+}", {}, rest::Wrap(recorder("asset"))).ok());
  ASSERT_TRUE(r->Handle("GET", "/", {}, rest::Wrap(recorder("list"))).ok());
  ASSERT_TRUE(r->Handle("POST", "/reports", {{"action", "insert"}},
                        rest::Wrap(recorder("save"))).ok());
  ASSERT_TRUE(r->Handle("POST", "/reports/{id:[0-9a-f]+}", {{"action", "update"}},
                        rest::Wrap(recorder("save"))).ok());
  ASSERT_TRUE(r->Handle("GET", "/reports", {}, rest::Wrap(recorder("edit"))).ok());
  // Must come before the show route, which has the same pattern and no query condition and would
  // otherwise take action=edit too.
  ASSERT_TRUE(r->Handle("GET", "/reports/{id:[0-9a-f]+}", {{"action", "edit"}},
                        rest::Wrap(recorder("edit"))).ok());
  ASSERT_TRUE(r->Handle("GET", "/reports/{id:[0-9a-f]+}", {}, rest::Wrap(recorder("show"))).ok());
}

// One request with the complete answer expected for it.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;      // recorded "name|id|file|action", or the answer body
  std::string location;  // for 301
};

TEST(RouterTest, ServiceRouteTable) {
  Router router;
  addServiceRoutes(&router);
  const std::string k404 = "404 page not found\n";
  // Query conditions compare the first value of a key, exactly: "action=x&action=edit" and
  // "action=EDIT" both fall through to show. A semicolon separates pairs as "&" does. With a bad
  // escape such as "x=%zz" the route's condition still matches, yet the handler reads an empty
  // action. "/assets/x/" redirects although ".+" could match "x/", while "/assets/" leaves ".+"
  // nothing to match and gives 404. Trailing-slash redirects carry a link in the body for GET and
  // nothing for POST.
  const RouteCase cases[] = {
      {"GET", "/assets/style.css", 200, "asset||style.css|", ""},
      {"GET", "/assets/sub/x.js", 200, "asset||sub/x.js|", ""},
      // ".+" takes any characters, line breaks included.
      {"GET", "/assets/a%0Ab", 200, "asset||a\nb|", ""},
      {"GET", "/assets/%0D%0A", 200, "asset||\r\n|", ""},
      {"GET", "/reports/ab%0A", 404, k404, ""},
      {"GET", "/assets/", 404, k404, ""},
      {"GET", "/assets/x/", 301, "<a href=\"/assets/x\">Moved Permanently</a>.\n", "/assets/x"},
      {"GET", "/", 200, "list|||", ""},
      {"GET", "/?action=edit", 200, "list|||edit", ""},
      {"HEAD", "/", 404, k404, ""},
      {"POST", "/", 404, k404, ""},
      {"POST", "/reports?action=insert", 200, "save|||insert", ""},
      {"POST", "/reports?x=%zz&action=insert", 200, "save|||", ""},
      {"POST", "/reports", 404, k404, ""},
      {"POST", "/reports?action=update", 404, k404, ""},
      {"POST", "/reports?action=Insert", 404, k404, ""},
      {"POST", "/reports/abc?action=update", 200, "save|abc||update", ""},
      {"POST", "/reports/abc", 404, k404, ""},
      {"POST", "/reports/abc?action=insert", 404, k404, ""},
      {"POST", "/reports/?action=insert", 301, "", "/reports?action=insert"},
      {"GET", "/reports", 200, "edit|||", ""},
      {"GET", "/reports?action=edit", 200, "edit|||edit", ""},
      {"GET", "/reports?error=%27name%27+is+empty", 200, "edit|||", ""},
      {"GET", "/reports/", 301, "<a href=\"/reports\">Moved Permanently</a>.\n", "/reports"},
      {"GET", "/reports/abc?action=edit", 200, "edit|abc||edit", ""},
      {"GET", "/reports/abc?action=EDIT", 200, "show|abc||EDIT", ""},
      {"GET", "/reports/abc?action=edit&action=x", 200, "edit|abc||edit", ""},
      {"GET", "/reports/abc?action=x&action=edit", 200, "show|abc||x", ""},
      {"GET", "/reports/abc?a=1;action=edit", 200, "edit|abc||edit", ""},
      {"GET", "/reports/abc?action=ed%69t", 200, "edit|abc||edit", ""},
      {"GET", "/reports/abc?action=edit&x=%zz", 200, "edit|abc||", ""},
      {"GET", "/reports/abc", 200, "show|abc||", ""},
      {"GET", "/reports/3fa0", 200, "show|3fa0||", ""},
      {"GET", "/reports/ABC", 404, k404, ""},
      {"GET", "/reports/abg", 404, k404, ""},
      {"GET", "/reports/3fa0/?action=edit", 301,
       "<a href=\"/reports/3fa0?action=edit\">Moved Permanently</a>.\n",
       "/reports/3fa0?action=edit"},
      {"GET", "/reports/abc/def", 404, k404, ""},
      {"PUT", "/reports/abc", 404, k404, ""},
      {"get", "/", 404, k404, ""},
      {"GET", "/nowhere", 404, k404, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    rest::Request req = makeRequest(c.method, c.target);
    rest::ResponseWriter w = run(router.AsHandler(), req);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    // A header that is not set must read as empty, so the rows without a location also check that
    // no redirect target was sent.
    EXPECT_EQ(std::string(w.Header().Get("Location")), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // The recorded body proves the variables were there during the handler; afterwards the request
    // must hold none, on 301 and 404 as well.
    EXPECT_TRUE(req.Vars().empty()) << "path variables outlived the handler";
  }
}

// A doubled slash is redirected with the query kept but with an empty body, unlike the
// trailing-slash redirect of a GET.
TEST(RouterTest, RouterItselfRedirectsNonCanonicalPathsWithLocationOnly) {
  Router router;
  addServiceRoutes(&router);
  rest::Request req = makeRequest("GET", "//reports?x=1");
  rest::ResponseWriter w = run(router.AsHandler(), req);
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/reports?x=1");
  EXPECT_EQ(w.Body(), "");
}

// Both templates match "/x/abc". The empty id field shows that the second route left no variable
// behind.
TEST(RouterTest, FirstRegisteredRouteWins) {
  Router router;
  ASSERT_TRUE(router.Handle("GET", "/x/{a:.+}", {}, rest::Wrap(recorder("first"))).ok());
  ASSERT_TRUE(router.Handle("GET", "/x/{id:[0-9a-f]+}", {}, rest::Wrap(recorder("second"))).ok());
  rest::Request req = makeRequest("GET", "/x/abc");
  EXPECT_EQ(run(router.AsHandler(), req).Body(), "first|||");
}

// The slash rule works in both directions: here the template has the slash and the request lacks
// it, and it is added before the query, giving "/dir/?q=1".
TEST(RouterTest, TemplatesEndingInSlashRedirectToAddIt) {
  Router router;
  ASSERT_TRUE(router.Handle("GET", "/dir/", {}, rest::Wrap(recorder("dir"))).ok());
  rest::Request with = makeRequest("GET", "/dir/");
  EXPECT_EQ(run(router.AsHandler(), with).Body(), "dir|||");
  rest::Request without = makeRequest("GET", "/dir?q=1");
  rest::ResponseWriter w = run(router.AsHandler(), without);
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/dir/?q=1");
}

TEST(RouterTest, PathIsMatchedDecoded) {
  Router router;
  ASSERT_TRUE(router.Handle("GET", "/assets/{file:.+}", {}, rest::Wrap(recorder("asset"))).ok());
  rest::Request req = makeRequest("GET", "/assets/a%20b.css");
  EXPECT_EQ(run(router.AsHandler(), req).Body(), "asset||a b.css|");
}

TEST(RouterTest, MalformedTemplatesAreRefused) {
  // In order: unclosed brace, stray closing brace, empty variable name, invalid expression, no
  // leading slash, empty template, space in a name, and the same name twice.
  const char* bad[] = {"/x/{id", "/x/id}", "/x/{:a}", "/x/{id:(}", "x", "", "/{a b:.+}",
                       "/{a:.+}/{a:.+}"};
  for (const char* p : bad) {
    Router router;
    EXPECT_FALSE(router.Handle("GET", p, {}, rest::Wrap(recorder("x"))).ok()) << p;
  }
  Router router;
  // Braces nest, so "{2}" belongs to the expression and does not end the variable. The expression
  // must cover the whole segment: "12" matches, "123" does not.
  EXPECT_TRUE(router.Handle("GET", "/x/{n:[0-9]{2}}", {}, rest::Wrap(recorder("x"))).ok());
  rest::Request two = makeRequest("GET", "/x/12");
  EXPECT_EQ(run(router.AsHandler(), two).Status(), 200);
  rest::Request three = makeRequest("GET", "/x/123");
  EXPECT_EQ(run(router.AsHandler(), three).Status(), 404);
}

// A raw path and its canonical form, for the CleanPath test at the end.
struct CleanCase {
  std::string in;
  std::string out;
};

// The guard sees each matched route's right and handler name with the path
// variables set, right before the handler; what it refuses goes no further,
// and unmatched requests and trailing-slash redirects never reach it.
TEST(RouterTest, GuardRunsForMatchedRoutesBeforeTheHandler) {
  std::vector<std::string> seen;
  // `seen` is captured by reference and so is declared before the router. A guard that returns
  // false has to set the answer itself, here a bare 403.
  Router router([&seen](const RouteInfo& info, rest::ResponseWriter& w, rest::Request& r) {
    const bool changes = info.access == RouteAccess::kChanges;
    auto id = r.Vars().find("id");
    seen.push_back(info.handler + (changes ? " changes " : " reads ") +
                   (id == r.Vars().end() ? "" : id->second));
    if (changes && r.Header().Get("X-Refuse") == "1") {
      w.WriteHeader(403);
      return false;
    }
    return true;
  });
  ASSERT_TRUE(router.Handle("GET", "/r/{id:[0-9a-f]+}", {}, rest::Wrap(recorder("show")),
                            {"handleShow", RouteAccess::kReads}).ok());
  ASSERT_TRUE(router.Handle("POST", "/r/{id:[0-9a-f]+}", {{"action", "update"}},
                            rest::Wrap(recorder("save")), {"handleSave", RouteAccess::kChanges})
                  .ok());
  struct Case {
    std::string method, target;
    bool refuse;
    int status;
    std::string body, seen;
  };
  // The first row asks for refusal but only reads, so it passes. The last two ask for it on a
  // changing method and still give 301 and 404, which shows the guard was not consulted.
  const Case cases[] = {
      {"GET", "/r/ab", true, 200, "show|ab||", "handleShow reads ab"},
      {"POST", "/r/ab?action=update", false, 200, "save|ab||update", "handleSave changes ab"},
      {"POST", "/r/ab?action=update", true, 403, "", "handleSave changes ab"},
      {"POST", "/r/ab/?action=update", true, 301, "", ""},
      {"POST", "/r/ab?action=other", true, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The router and its guard are shared by the cases, so the record starts empty for each.
    seen.clear();
    rest::Request req = makeRequest(c.method, c.target);
    if (c.refuse) req.Header().Set("X-Refuse", "1");
    rest::ResponseWriter w = run(router.AsHandler(), req);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    // Comparing the whole vector also checks that the guard ran exactly once, or not at all where
    // `seen` is empty.
    EXPECT_EQ(seen, c.seen.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{c.seen});
    EXPECT_TRUE(req.Vars().empty());
  }
}

TEST(DispatcherTest, CleanPath) {
  // A trailing slash survives cleaning, but a final "." or ".." leaves none: "/a/b/../" gives
  // "/a/" and "/a/b/.." gives "/a". Going above the root stays at the root, and "..." or ".b" are
  // ordinary names.
  const CleanCase cases[] = {
      {"/", "/"},           {"", "/"},           {"//reports", "/reports"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"}, {"/..", "/"},        {"/../a", "/a"},
      {"/a/b/..", "/a"},    {"/a/b/../", "/a/"}, {"/a/.", "/a"},
      {"/./", "/"},         {"a/b", "/a/b"},     {"/reports", "/reports"},
      {"/a/...", "/a/..."}, {"/a/.b/", "/a/.b/"}, {"/a/b./c", "/a/b./c"},
      {"/a/b/.", "/a/b"},   {"/a//", "/a/"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.out) << c.in;
    // Cleaning must settle in one pass: its result always counts as clean.
    EXPECT_TRUE(IsCleanPath(c.out)) << c.out;
  }
}

}  // namespace
}  // namespace velmoria::web
