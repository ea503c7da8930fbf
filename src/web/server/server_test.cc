/*
 * Runs real servers on local ports and checks over plain sockets what a client sees: answers,
 * framing, limits, host checks, accept failures and how connections end. ServerFixture starts a
 * server on its own thread with a set of test routes and stops it in its destructor, while the
 * tests talk to it through Conn or Fetch. Handlers and tests meet through promises and a Gate, so
 * that a test knows a handler is waiting before it acts. A few tests look into /proc or change the
 * process's descriptors and standard error, which affects the whole process while they run.
 */
#include "web/server/server.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancel.h"
#include "rest/context.h"
#include "web/routing/dispatcher.h"
#include "web/routing/router.h"
#include "web/handlers/run_blocking.h"
#include "web/server/test_client.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;
using testing::Conn;
using testing::Fetch;
using testing::Get;
using testing::Response;

// A wait that a test ends from outside: the handler awaits a timer set far
// in the future; Release cancels it on the timer's own executor.
struct Gate {
  // Guards the timer pointer, which the handler sets and clears on an I/O thread while Release
  // reads it on the test's thread.
  std::mutex mu;
  asio::steady_timer* timer = nullptr;
  // Set once the timer can be cancelled. A promise takes one value only, so a Gate serves a single
  // Wait, and the tests that wait use a fresh fixture for each.
  std::promise<void> armed;
  void Release() {
    std::lock_guard lock(mu);
    // A timer must not be touched from two threads at once, so the cancel is posted to the thread
    // that runs the handler. Before Wait has set the pointer this does nothing, and the handler
    // would go on waiting; callers therefore wait for `armed` first.
    if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }
  // Waits until Release, or until `gone` (when given) fires; the token
  // fires on the connection's own thread, which is the timer's too.
  asio::awaitable<void> Wait(std::shared_ptr<CancelToken> gone = nullptr) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Declared after the timer and so destroyed before it, as the callback refers to the timer.
    CancelToken::Registration reg;
    if (gone) reg = CancelToken::OnFire(gone, [&t] { t.cancel(); });
    {
      std::lock_guard lock(mu);
      timer = &t;
    }
    // A Release right after this cannot be lost: its cancel is queued on the thread that is
    // running this coroutine, and so runs only once the coroutine is suspended in async_wait.
    armed.set_value();
    // A cancelled wait completes with an error; as_tuple hands it back as a value, which is
    // ignored, where plain use_awaitable would throw and fail the request.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    timer = nullptr;
  }
};

// The server still answers a fresh connection: what a test checks after
// disturbing it.
void expectServesHello(uint16_t port) {
  Response res;
  ASSERT_TRUE(Fetch(port, Get("/hello"), &res));
  EXPECT_EQ(res.body, "hello");
}

// A running server (on 127.0.0.1 unless `listen` says otherwise) with test
// routes behind the dispatcher. The raw requests of these tests name the
// host "t", which the fixture accepts unless `acceptT` is false.
class ServerFixture {
 public:
  // Listens before starting the thread, so port() is valid as soon as the constructor returns, and
  // clients may connect even before Serve runs, since the kernel queues them.
  explicit ServerFixture(ServerOptions options = {.ioThreads = 1},
                         std::string listen = "127.0.0.1:0", bool acceptT = true) {
    if (acceptT) options.extraHosts.push_back("t");
    auto add = [&](std::string method, std::string pattern, rest::HTTPHandler h) {
      ASSERT_TRUE(router_.Handle(std::move(method), pattern, {}, rest::Wrap(std::move(h))).ok());
    };
    add("GET", "/hello", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      ctx.Writer.Write("hello");
      co_return;
    });
    // Sets no Content-Type, so that the server has to derive one from the first bytes.
    add("GET", "/page", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Write("<!DOCTYPE html>\n<html><body>x</body></html>");
      co_return;
    });
    add("GET", "/date", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Header().Set("Date", "2015-10-21T07:28:00Z");
      ctx.Writer.Write("{}");
      co_return;
    });
    // Puts a value chosen by the client into a header as it is, for the test of line breaks in
    // header values.
    add("GET", "/header", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Header().Set("X-Echo", ctx.UrlVar("v"));
      ctx.Writer.WriteHeader(204);
      co_return;
    });
    add("GET", "/slow", [this](rest::Context ctx) -> asio::awaitable<void> {
      co_await gate.Wait();
      ctx.Writer.Write("slow");
    });
    add("GET", "/blocking", [this](rest::Context ctx) -> asio::awaitable<void> {
      // The work blocks on a future until the test releases it. It runs through RunBlocking so
      // that the wait does not take up the only I/O thread.
      std::string got = co_await RunBlocking([this] {
        blockingStarted.set_value();
        blockingRelease.get_future().wait();
        return std::string("blocked");
      });
      ctx.Writer.Write(got);
    });
    // A value that is no 64-bit integer makes MuxInt64Var fail instead of returning, which ends
    // the request without an answer. The int32 route below does the same for its smaller range.
    add("GET", "/int/{n}", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Write(std::to_string(ctx.MuxInt64Var("n")));
      co_return;
    });
    add("GET", "/int32/{n}", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Write(std::to_string(ctx.MuxInt32Var("n")));
      co_return;
    });
    add("POST", "/form", [](rest::Context ctx) -> asio::awaitable<void> {
      // The mark " large" tells a body that was dropped for its size from one that just lacks the
      // field.
      ctx.Writer.Write("a=" + ctx.Request.FormValue("a") +
                       (ctx.Request.BodyTooLarge() ? " large" : ""));
      co_return;
    });
    add("GET", "/echo/{rest:.*}", [](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Write(ctx.Request.Path() + "?" + ctx.Request.RawQuery());
      co_return;
    });
    // Waits on the gate, or until the client is gone; answers which.
    add("GET", "/watch", [this](rest::Context ctx) -> asio::awaitable<void> {
      co_await gate.Wait(ctx.Request.ClientGone());
      // Asked after the wait, so it tells which of the two ended it: Release leaves the token
      // unfired, a departed client has fired it.
      bool gone = ctx.Request.ClientGone()->Fired();
      watched.set_value(gone);
      ctx.Writer.Write(gone ? "gone" : "here");
    });
    // Streams `parts` flushed pieces, optionally waits on the gate, then
    // writes a tail that goes out after the handler returns.
    auto stream = [this](rest::Context ctx) -> asio::awaitable<void> {
      ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      // This wrong length must not reach the client: the streaming test expects no Content-Length
      // at all.
      ctx.Writer.Header().Set("Content-Length", "1");  // the server frames the body
      int parts = std::atoi(ctx.UrlVar("parts").c_str());
      for (int i = 0; i < parts; ++i) {
        ctx.Writer.Write("part" + std::to_string(i) + ";");
        // Flush completes with false when the piece could not be sent, for instance because the
        // client left; the handler then stops without writing its tail.
        bool sent = co_await ctx.Writer.Flush();
        if (!sent) co_return;
      }
      if (ctx.UrlVar("wait") == "1") co_await gate.Wait();
      ctx.Writer.Write("tail");
      // Comes after the tail was written but not flushed, so an aborted stream must end after the
      // last flushed part and not contain "tail".
      if (ctx.UrlVar("abort") == "1") ctx.Writer.Abort();
    };
    add("GET", "/stream", stream);
    add("HEAD", "/stream", stream);
    // Flushes 16 KiB pieces until the client can no longer be written to.
    add("GET", "/flood", [this](rest::Context ctx) -> asio::awaitable<void> {
      const std::string piece(16 * 1024, 'x');
      // At most 16384 pieces of 16 KiB, 256 MiB in all: far more than socket buffers take, so a
      // client that stops reading makes a Flush stall or fail long before the end.
      for (int i = 0; i < 16 * 1024; ++i) {
        ctx.Writer.Write(piece);
        bool sent = co_await ctx.Writer.Flush();
        if (!sent) {
          watched.set_value(ctx.Request.ClientGone()->Fired());
          co_return;
        }
      }
      // Reached only if all pieces went out. It still sets the promise, so that a test fails on
      // the value instead of waiting for it in vain.
      watched.set_value(false);
    });
    server_ = std::make_unique<Server>(NewDispatcher(router_.AsHandler()), options);
    Error err = server_->Listen(listen);
    EXPECT_TRUE(err.ok()) << err.message();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }

  // Serve has to end before its result is read, hence Shutdown, join and check in this order. A
  // fixture thus also checks in each test that Serve ended without an error.
  ~ServerFixture() {
    server_->Shutdown();
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
  }

  uint16_t port() const { return server_->Port(); }

  Gate gate;
  // Set by /watch and /flood: whether the request's ClientGone had fired.
  std::promise<bool> watched;
  std::promise<void> blockingStarted;
  std::promise<void> blockingRelease;

 private:
  // Declared before the server and so destroyed after it, as the server's dispatcher is built from
  // this router.
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error served_;
};

// One request and the redirect expected for it. `location` is the exact header value, empty when
// there must be none; `noteInBody` says whether a 301 carries an HTML note with a link or an empty
// body.
struct RedirectCase {
  std::string method;
  std::string target;
  int status;
  std::string location;
  bool noteInBody;
};

// Paths are cleaned before routing: double slashes, "." and ".." go, while the query is kept byte
// for byte, even the malformed "%zz". "/a/../b/?x=1&y=%zz" becomes "/b/?x=1&y=%zz". The root has
// no route and is a plain 404, and "/hello/" leads to the route without the slash.
TEST(ServerTest, DispatcherCanonicalPaths) {
  ServerFixture f;
  const RedirectCase cases[] = {
      {"GET", "//reports", 301, "/reports", true},
      {"GET", "/a/./b", 301, "/a/b", true},
      {"GET", "/a/../b", 301, "/b", true},
      {"GET", "/a//b/", 301, "/a/b/", true},
      {"GET", "/a/../b/?x=1&y=%zz", 301, "/b/?x=1&y=%zz", true},
      {"POST", "//reports?action=insert", 301, "/reports?action=insert", false},
      {"HEAD", "/x/../hello", 301, "/hello", false},
      {"GET", "/x/..%2f/hello", 301, "/hello", true},
      {"GET", "/a%20b//c", 301, "/a%20b/c", true},
      // Escapes that decode to line breaks stay escaped in the Location
      // header, so a request cannot add header lines to the answer.
      {"GET", "//a%0d%0aX-Injected:%20yes", 301, "/a%0D%0AX-Injected:%20yes", true},
      {"GET", "/x/%3Cb%3E/../y", 301, "/x/y", true},
      {"GET", "/%3Cb%3E//y", 301, "/%3Cb%3E/y", true},
      {"GET", "/", 404, "", false},
      {"GET", "/hello", 200, "", false},
      {"GET", "/hello/", 301, "/hello", true},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res;
    // The last argument tells the client not to expect a body after a HEAD answer, whatever its
    // Content-Length says.
    ASSERT_TRUE(Fetch(f.port(), Get(c.target, c.method), &res, c.method == "HEAD"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_FALSE(res.HasHeader("X-Injected"));
    if (c.status == 301) {
      if (c.noteInBody) {
        EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
        std::string href;
        // In the HTML note an ampersand has to be escaped, so "/b/?x=1&y=%zz" is looked for as
        // "/b/?x=1&amp;y=%zz", while the Location header holds it unescaped.
        for (char ch : c.location) href += ch == '&' ? std::string("&amp;") : std::string(1, ch);
        EXPECT_NE(res.body.find("href=\"" + href + "\""), std::string::npos) << res.body;
      } else {
        EXPECT_EQ(res.body, "");
      }
    }
  }
}

// Each raw request is sent together with a second, valid one. Requests whose end could be
// understood in two ways must get a 400 and a closed connection, so that bytes of the body are
// never taken for another request. The accepted cases show the limits of the rule: a target in
// absolute form, "Chunked" in mixed case, and HTTP/1.0 without a Host.
TEST(ServerTest, StarTargetAndBadRequests) {
  ServerFixture f;
  const std::pair<std::string, int> cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET nothing HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET http://example.test/hello?x HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      // Framing that two parsers could read differently.
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "3\r\na=1\r\n0\r\n\r\n", 400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\na=1",
       400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "3\r\na=1\r\n0\r\n\r\n", 400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\na=1\r\n0\r\n\r\n", 400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", 400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\na=1x",
       400},
      {"POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 4\r\n\r\na=1x", 400},
      {"POST /form HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", 400},
      // HTTP/1.1 names exactly one host.
      {"GET /hello HTTP/1.1\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      // Unambiguous framing goes on as before.
      {"POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3\r\na=1\r\n0\r\n\r\n", 200},
      {"POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na=1", 200},
      {"GET /hello HTTP/1.0\r\n\r\n", 200},
  };
  // Sent right behind each request: after a 400 nothing of it may be read
  // as a request of its own.
  const std::string next = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw);
    Conn c(f.port());
    Response res;
    // Both requests go out in one write, so the second is normally there already when the server
    // decides about the first.
    ASSERT_TRUE(c.Send(raw + next));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.status, status);
    if (status == 400) {
      EXPECT_EQ(res.Header("Connection"), "close");
      // The connection has to end after the 400, with no answer to the request sent behind it.
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

TEST(ServerTest, NotFoundAnswer) {
  ServerFixture f;
  Response res;
  ASSERT_TRUE(Fetch(f.port(), Get("/missing"), &res));
  EXPECT_EQ(res.version, "HTTP/1.1");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "404 page not found\n");
  // 18 characters and the line feed make 19.
  EXPECT_EQ(res.Header("Content-Length"), "19");

  // HEAD gets the same headers and no body: the next answer on the
  // connection must start right after the header block.
  Conn c(f.port());
  ASSERT_TRUE(c.Send(Get("/", "HEAD") + Get("/hello")));
  // The client reads headers only. Had the server sent the 19 bytes of text all the same, the next
  // Read would find them where the status line of the second answer belongs.
  ASSERT_TRUE(c.Read(&res, /*head=*/true));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Content-Length"), "19");
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
}

// One connection carries five requests in turn, then three in one write, then one that asks for
// the close. The numbers and letters in the echoed paths show that each answer belongs to its
// request and that the order is kept.
TEST(ServerTest, KeepAliveServesRequestsInOrderOnOneConnection) {
  ServerFixture f;
  Conn c(f.port());
  Response res;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Send(Get("/echo/" + std::to_string(i))));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.body, "/echo/" + std::to_string(i) + "?");
    // HTTP/1.1 connections persist by default, so the answer need not say so.
    EXPECT_FALSE(res.HasHeader("Connection"));
  }
  // Pipelined: three requests in one write, answers in the same order.
  ASSERT_TRUE(c.Send(Get("/echo/a?1") + Get("/missing") + Get("/echo/b?2")));
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "/echo/a?1");
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.status, 404);
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "/echo/b?2");
  // "Connection: close" from the client ends it after the answer.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

// In HTTP/1.0 the default is the other way round: the connection closes after the answer unless
// the client asks to keep it, and the server then confirms with "keep-alive". No Host header is
// needed in this version.
TEST(ServerTest, Http10) {
  ServerFixture f;
  {
    Conn c(f.port());
    Response res;
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.version, "HTTP/1.0");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hello");
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Conn c(f.port());
    Response res;
    // The second round on the same connection shows that it really stayed open, not just that the
    // header said so.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      ASSERT_TRUE(c.Read(&res));
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Header("Connection"), "keep-alive");
    }
  }
}

TEST(ServerTest, StandardHeaders) {
  ServerFixture f;
  Response res;
  ASSERT_TRUE(Fetch(f.port(), Get("/page"), &res));
  EXPECT_TRUE(RE2::FullMatch(res.Header("Date"),
                             R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)"))
      << res.Header("Date");
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  // No type set by the handler: derived from the page's first bytes.
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");

  // A Date set by the handler replaces the server's own, once.
  {
    Conn c(f.port());
    ASSERT_TRUE(c.Send(Get("/date")));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.Header("Date"), "2015-10-21T07:28:00Z");
    size_t dates = 0;
    // Adds 1 for each header named Date, as the comparison counts as 0 or 1. Looking up the header
    // alone would not show a second one.
    for (const auto& [name, value] : res.headers) dates += name == "Date";
    EXPECT_EQ(dates, 1u);
  }

  // Line breaks in a header value set by a handler become blanks; 204 goes
  // out without a length or body.
  Conn c(f.port());
  // The value decodes to "a", CR, LF, "Set-Cookie:", a blank from the plus sign, "x" and NUL. With
  // the three control characters made blanks it is "a  Set-Cookie: x ", with two blanks after the
  // "a" and one at the end.
  ASSERT_TRUE(c.Send(Get("/header?v=a%0D%0ASet-Cookie:+x%00") + Get("/hello")));
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.Header("X-Echo"), "a  Set-Cookie: x ");
  EXPECT_FALSE(res.HasHeader("Set-Cookie"));
  EXPECT_FALSE(res.HasHeader("Content-Length"));
  // The second answer is read correctly only if the 204 before it left no stray body bytes on the
  // connection.
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "hello");
}

TEST(ServerTest, ThousandConcurrentConnections) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Client and server share this process, so 1000 connections take 2000 descriptors; 200 more
  // cover the rest and the server's reserve of 64. The limit is raised before the fixture starts,
  // because the accept loop reads it once at its start and would otherwise close idle connections
  // too early.
  if (lim.rlim_cur < 2200 && lim.rlim_max >= 2200) {
    lim.rlim_cur = 2200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 2200u) << "needs 2,200 file descriptors";
  ServerFixture f(ServerOptions{.ioThreads = 2});
  constexpr int kConns = 1000;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>(f.port()));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  // Every connection is open at once; each sends a request, and only then
  // are the answers read.
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Send(Get("/echo/" + std::to_string(i))));
  }
  int served = 0;
  for (int i = 0; i < kConns; ++i) {
    Response res;
    // Failures are counted and not asserted one by one, so that a broken run reports how many
    // connections were served.
    if (conns[i]->Read(&res) && res.body == "/echo/" + std::to_string(i) + "?") ++served;
  }
  EXPECT_EQ(served, kConns);
  // And every connection is still usable afterwards.
  for (int i = 0; i < kConns; i += 97) {
    Response res;
    ASSERT_TRUE(conns[i]->Send(Get("/hello")));
    ASSERT_TRUE(conns[i]->Read(&res));
    EXPECT_EQ(res.body, "hello");
  }
}

// A way for a handler to wait. `waitStarted` returns once the handler is waiting, `release` ends
// the wait, and `body` is the answer expected after that.
struct WaitingCase {
  std::string name;
  std::string target;
  std::function<void(ServerFixture&)> waitStarted;
  std::function<void(ServerFixture&)> release;
  std::string body;
};

TEST(ServerTest, WaitingHandlerDoesNotHoldUpOthers) {
  const WaitingCase cases[] = {
      {"awaiting a timer", "/slow", [](ServerFixture& f) { f.gate.armed.get_future().wait(); },
       [](ServerFixture& f) { f.gate.Release(); }, "slow"},
      {"blocking work off the I/O thread", "/blocking",
       [](ServerFixture& f) { f.blockingStarted.get_future().wait(); },
       [](ServerFixture& f) { f.blockingRelease.set_value(); }, "blocked"},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;  // one I/O thread
    Conn waiting(f.port());
    ASSERT_TRUE(waiting.Send(Get(c.target)));
    // Without this the quick requests could be served before the waiting one had even reached its
    // handler, and the test would show nothing.
    c.waitStarted(f);
    // Each call opens a new connection, and all are served by the one I/O thread on which the
    // waiting request was started.
    for (int i = 0; i < 3; ++i) expectServesHello(f.port());
    EXPECT_TRUE(waiting.Quiet(50)) << "the waiting request finished before its release";
    c.release(f);
    Response res;
    ASSERT_TRUE(waiting.Read(&res));
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(ServerTest, OversizeHeadersAreRefused) {
  ServerFixture f;
  {
    Conn c(f.port());
    Response res;
    // The value alone fills the whole limit, so with the request line and the header names the
    // head is certainly too long.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " +
                       std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n"));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // Just under the bound is served.
    Response res;
    // The rest of this request takes 41 bytes, so the head has 65536 - 200 + 41 = 65377 bytes, 159
    // below the limit.
    ASSERT_TRUE(Fetch(f.port(),
                      "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " +
                          std::string(kMaxHeaderBytes - 200, 'a') + "\r\n\r\n",
                      &res));
    EXPECT_EQ(res.status, 200);
  }
}

// `diagnostic` is the text expected on standard error for a value that cannot be converted; it is
// compared only when no answer is expected.
struct MuxCase {
  std::string target;
  bool answered;
  std::string body;
  std::string diagnostic;
};

// Takes the values at the edge of each type: -9223372036854775808 and 2147483647 still fit,
// 9223372036854775808 and 2147483648 are one too many. A failed conversion ends that connection
// without an answer and leaves its reason on standard error, and the server goes on.
TEST(ServerTest, MuxIntFailureClosesConnectionWithoutAnswer) {
  ServerFixture f;
  const MuxCase cases[] = {
      {"/int/42", true, "42", ""},
      {"/int/-9223372036854775808", true, "-9223372036854775808", ""},
      {"/int/abc", false, "", "Context.MuxInt64Var(): \"abc\" is not a base-10 integer"},
      {"/int/9223372036854775808", false, "", "Context.MuxInt64Var(): \"9223372036854775808\" is out of range"},
      {"/int32/2147483647", true, "2147483647", ""},
      {"/int32/2147483648", false, "", "Context.MuxInt32Var(): \"2147483648\" is out of range"},
  };
  for (const MuxCase& c : cases) {
    SCOPED_TRACE(c.target);
    ::testing::internal::CaptureStderr();
    Conn conn(f.port());
    ASSERT_TRUE(conn.Send(Get(c.target)));
    Response res;
    bool answered = conn.Read(&res);
    // Taken only after Read has returned, so that the handler's failure had its time to be
    // written.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answered, c.answered);
    if (c.answered) {
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_NE(err.find("http: handler failure serving 127.0.0.1:"), std::string::npos) << err;
      EXPECT_NE(err.find(c.diagnostic), std::string::npos) << err;
    }
  }
  // The process and the server go on.
  expectServesHello(f.port());
}

// Builds a POST whose Content-Length fits the body. `extra` must consist of complete header lines
// ending in CRLF, because the blank line that ends the head follows it directly.
std::string post(const std::string& target, const std::string& type, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// For a field that occurs more than once, the first value in the body wins, then the query:
// "a=b&a=c" with "?a=q" gives "b", and a body without "a" gives "q". A multipart part with a file
// name is not a form value, and a text/plain body is not parsed, so both fall back to the query.
// The last case puts the field behind 1 MiB of other data.
TEST(ServerTest, FormValuesFromBodyBeforeQuery) {
  ServerFixture f;
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom multipart\r\n--XyZ--\r\n";
  const std::string fileOnly =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile\r\n--XyZ--\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {post("/form?a=q", "application/x-www-form-urlencoded", "a=b&a=c"), "a=b"},
      {post("/form?a=q", "application/x-www-form-urlencoded", "x=1"), "a=q"},
      {post("/form?a=q", "application/x-www-form-urlencoded; charset=UTF-8", "a=%C3%A9+x"), "a=é x"},
      {post("/form?a=q", "multipart/form-data; boundary=XyZ", multipart), "a=from multipart"},
      {post("/form?a=q", "multipart/form-data; boundary=XyZ", fileOnly), "a=q"},
      {post("/form?a=q", "text/plain", "a=b"), "a=q"},
      {post("/form", "application/x-www-form-urlencoded", std::string(1 << 20, 'x') + "&a=big"),
       "a=big"},
  };
  for (const auto& [raw, want] : cases) {
    // Cut to 120 characters, as one of the requests is over a megabyte long.
    SCOPED_TRACE(raw.substr(0, 120));
    Response res;
    ASSERT_TRUE(Fetch(f.port(), raw, &res));
    EXPECT_EQ(res.body, want);
  }
  // A client that waits for "100 Continue" before sending its body.
  Conn c(f.port());
  Response res;
  ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n"));
  // The body is held back until the interim answer has arrived. A server that waited for the body
  // first would leave both sides waiting.
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.status, 100);
  ASSERT_TRUE(c.Send("a=z"));
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "a=z");
}

TEST(ServerTest, BodyBeyondLimitCountsAsEmpty) {
  ServerFixture f(ServerOptions{.ioThreads = 1, .maxBodyBytes = 1024});
  // 2 + 2000 = 2002 bytes, above the limit of 1024 set for this server. The chunked request
  // carries the same bytes as chunks of hexadecimal 7d0 = 2000 and 2, so there the size shows only
  // while the body is being read.
  const std::string big = "a=" + std::string(2000, 'x');
  const std::string chunked =
      "POST /form?a=q HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string("7d0\r\n") + big.substr(0, 2000) + "\r\n2\r\nxx\r\n0\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {post("/form?a=q", "application/x-www-form-urlencoded", "a=small"), "a=small"},
      {post("/form?a=q", "application/x-www-form-urlencoded", big), "a=q large"},
      {chunked, "a=q large"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(want);
    Conn c(f.port());
    Response res;
    ASSERT_TRUE(c.Send(raw));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.status, 200);
    // With the body dropped, "a" comes from the query, hence "a=q large"; the small body still
    // overrides it.
    EXPECT_EQ(res.body, want);
    if (want.ends_with("large")) {
      // The server does not keep a body that is too large, so the connection is closed instead of
      // being used for another request.
      EXPECT_EQ(res.Header("Connection"), "close");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

TEST(ServerTest, ListenAddresses) {
  auto handler = [](rest::ResponseWriter& w, rest::Request&) -> asio::awaitable<void> {
    w.Write("ok");
    co_return;
  };
  struct Case {
    std::string addr;
    bool ok;
    std::string errorPart;
  };
  // Never served, but its listening socket holds a port for the "Address already in use" case
  // below.
  Server busy(handler);
  ASSERT_TRUE(busy.Listen("127.0.0.1:0").ok());
  const Case cases[] = {
      {"127.0.0.1:0", true, ""},
      {":0", true, ""},
      {"", true, ""},
      {"localhost:0", true, ""},
      {"[::1]:0", true, ""},
      {"127.0.0.1:" + std::to_string(busy.Port()), false,
       "listen 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use"},
      {"127.0.0.1", false, "listen 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", false, "listen 127.0.0.1:99999: "},
      {"::1:80", false, "too many colons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // Each address gets a new server, and those that must fail are destroyed without having been
    // served.
    Server s(handler);
    Error err = s.Listen(c.addr);
    if (c.addr == "[::1]:0" && !err.ok()) continue;  // host without IPv6
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      continue;
    }
    EXPECT_NE(s.Port(), 0);
    if (c.addr == "[::1]:0") continue;
    // Reachable on the IPv4 loopback.
    std::thread t([&] { EXPECT_TRUE(s.Serve().ok()); });
    Response res;
    // The client connects over IPv4, so for ":0" and the empty address this also shows that the
    // wildcard listener takes IPv4 connections. The checks here do not return early, since the
    // thread has to be joined in any case.
    EXPECT_TRUE(Fetch(s.Port(), Get("/"), &res));
    EXPECT_EQ(res.body, "ok");
    s.Shutdown();
    t.join();
  }
}

// Sends standard error to a temporary file while it lives, so that a test
// can watch what the server writes there.
class StderrToFile {
 public:
  // The file loses its name at once and vanishes when its descriptor is closed. Pending output is
  // flushed before descriptor 2 is exchanged, so that it still goes to the old target; the
  // destructor flushes for the same reason before it restores descriptor 2.
  StderrToFile() {
    char path[] = "/tmp/velmoria-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ < 0) return;
    ::unlink(path);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Has to be checked before use: when the file could not be made, standard error was left as it
  // was.
  bool ok() const { return fd_ >= 0 && saved_ >= 0; }
  // What was written so far; opens no descriptor.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (;;) {
      // pread takes its own offset and leaves the one that standard error writes at alone, so
      // reading here cannot disturb later output. It works even when no descriptor is free, which
      // the test below depends on.
      ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Fills the descriptor table so that accept fails with EMFILE. No connection is idle at that time,
// so the server has nothing to close and falls back to its growing waits, whose messages the test
// reads from the redirected standard error. Once the descriptors are back, the client that
// connected in the meantime is served.
TEST(ServerTest, AcceptRetriesWhenOutOfFileDescriptors) {
  ServerFixture f;
  StderrToFile err;
  ASSERT_TRUE(err.ok());
  // The client socket exists first; then every free descriptor is taken, so
  // that the server's accept fails with EMFILE until they are given back.
  Conn second(f.port(), /*connectNow=*/false);
  ASSERT_TRUE(second.ok());
  // A modest descriptor limit keeps the table small on hosts with a huge one.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Puts the old limit back even when an assertion below leaves the test early.
  struct Restore {
    rlimit lim;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  rlimit small = saved;
  small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> hogs;
  for (;;) {
    int fd = ::dup(second.fd());
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  // Must directly follow the loop, before another call can change errno.
  ASSERT_EQ(errno, EMFILE);
  // Connecting needs no new descriptor, as the socket exists already, and the kernel completes it
  // while the server cannot accept: the connection waits in the listen queue.
  ASSERT_TRUE(second.Connect());
  // Two retries must have failed (5ms, then 10ms) before the descriptors
  // come back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps the test from hanging if the second message never comes; the checks at the
  // end then report it.
  while (err.Text().find("retrying in 10ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : hogs) ::close(fd);
  Response res;
  ASSERT_TRUE(second.Send(Get("/hello")));
  ASSERT_TRUE(second.Read(&res));
  EXPECT_EQ(res.body, "hello");
  std::string text = err.Text();
  EXPECT_TRUE(RE2::PartialMatch(text, R"(http: Accept error: Too many open files; retrying in 5ms\n)"))
      << text;
  EXPECT_TRUE(RE2::PartialMatch(text, R"(retrying in 10ms\n)")) << text;
}

struct HostCase {
  std::string host;  // the Host header; "-" for none
  int status;
};

// The rule looks at the name and not at the port, which need not be the server's own. IP literals,
// localhost and names below it, and the names from the options pass in any letter case. Names that
// merely begin or end like an allowed one are refused, as are subdomains of a named host,
// malformed ports and brackets, and an empty Host.
TEST(ServerTest, HostCheck) {
  const HostCase loopback[] = {
      {"127.0.0.1:9999", 200},
      {"127.0.0.1", 200},
      {"10.1.2.3:80", 200},
      {"[::1]:9999", 200},
      {"[::1]", 200},
      {"localhost", 200},
      {"LocalHost:9999", 200},
      {"app.localhost:9999", 200},
      {"a.b.localhost", 200},
      {"reports.example.com:443", 200},  // named by the option
      {"Reports.Example.com", 200},
      {"evil.example:9999", 403},
      {"evil.example", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"evil-localhost", 403},
      {".localhost", 403},
      {"sub.reports.example.com", 403},
      {"[::1", 403},
      {"[evil.example]:80", 403},
      {"localhost:x", 403},
      {"localhost:9999:1", 403},
      {"", 403},
  };
  ServerOptions options{.ioThreads = 1, .extraHosts = {"reports.example.com"}};
  ServerFixture f(options, "127.0.0.1:0", /*acceptT=*/false);
  for (const HostCase& c : loopback) {
    // Both methods are tried, so that the check is seen to come before the handler for requests
    // with and without a body.
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " Host: " + c.host);
      std::string raw = method == "GET"
                            ? "GET /hello HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"
                            : "POST /form HTTP/1.1\r\nHost: " + c.host +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: 3\r\n\r\na=1";
      Response res;
      ASSERT_TRUE(Fetch(f.port(), raw, &res));
      EXPECT_EQ(res.status, c.status);
      // The body shows who answered: the refusal, the /hello route or the form route.
      EXPECT_EQ(res.body, c.status == 403 ? "host not allowed" : method == "GET" ? "hello" : "a=1");
    }
  }
  // HTTP/1.0 without Host is let through.
  Response res;
  ASSERT_TRUE(Fetch(f.port(), "GET /hello HTTP/1.0\r\n\r\n", &res));
  EXPECT_EQ(res.status, 200);

  // On all addresses (as on an internal one, where a rebinding page can
  // point its name too) the rule applies the same, with or without the
  // option.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "option given" : "no option");
    ServerOptions o{.ioThreads = 1};
    if (named) o.extraHosts = {"reports.example.com"};
    ServerFixture all(o, "0.0.0.0:0", /*acceptT=*/false);
    const HostCase cases[] = {
        {"evil.example:9999", 403},
        {"reports.example.com", named ? 200 : 403},
        {"10.0.0.5:9999", 200},
        {"127.0.0.1:1", 200},
    };
    for (const HostCase& c : cases) {
      SCOPED_TRACE(c.host);
      ASSERT_TRUE(Fetch(all.port(), "GET /hello HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", &res));
      EXPECT_EQ(res.status, c.status);
    }
  }
}

// Bytes waiting unread in the server's socket of the connection whose client
// end is `clientPort` on 127.0.0.1, from /proc/net/tcp; -1 when not found.
long serverReceiveQueue(uint16_t serverPort, uint16_t clientPort) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return -1;
  char line[512];
  long found = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local = 0, remote = 0, lport = 0, rport = 0, st = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %lX:%lX", &local, &lport, &remote, &rport,
                    &st, &tx, &rx) == 7 &&
        lport == serverPort && rport == clientPort) {
      found = static_cast<long>(rx);
    }
  }
  std::fclose(f);
  return found;
}

// The port the client's socket got from the system, with which its connection is found in the
// kernel's table; 0 when the call fails.
uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// True when `f` is ready within a generous deadline.
template <class T>
bool ready(std::future<T>& f) {
  // Waits at most 20 seconds, so that a promise that is never set makes a test fail instead of
  // hang.
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Runs once with an orderly close and once with AbortOnClose for a reset, since the server meets
// the two differently: as an end of input or as an error. Both must fire the token while the
// handler waits.
TEST(ServerTest, ClientGoneFiresWhenTheClientLeaves) {
  enum class Leave { kClose, kReset };
  for (Leave leave : {Leave::kClose, Leave::kReset}) {
    SCOPED_TRACE(leave == Leave::kClose ? "close" : "reset");
    ServerFixture f;
    auto armed = f.gate.armed.get_future();
    auto watched = f.watched.get_future();
    {
      Conn c(f.port());
      ASSERT_TRUE(c.Send(Get("/watch")));
      // The client may leave only once the handler is waiting. The Conn then goes at the end of
      // this block, and that ends the connection.
      ASSERT_TRUE(ready(armed));
      if (leave == Leave::kReset) {
        ASSERT_TRUE(c.AbortOnClose());
      }
    }
    ASSERT_TRUE(ready(watched)) << "the handler never learnt that its client left";
    EXPECT_TRUE(watched.get());
    expectServesHello(f.port());
  }
}

// Bytes that arrive while a handler runs are read to notice a departed client, yet they may be the
// next requests. They must neither fire the token nor get lost, so both pipelined requests are
// expected to be answered in order after the waiting one.
TEST(ServerTest, PipelinedRequestDuringHandlerIsNotAClientLeaving) {
  ServerFixture f;
  auto armed = f.gate.armed.get_future();
  auto watched = f.watched.get_future();
  Conn c(f.port());
  ASSERT_TRUE(c.Send(Get("/watch")));
  ASSERT_TRUE(ready(armed));
  // The next two requests arrive while the handler waits; the server reads
  // them off the socket (its receive queue empties) and keeps them.
  ASSERT_TRUE(c.Send(Get("/echo/next") + Get("/hello")));
  uint16_t mine = localPort(c.fd());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A result of -1, when the socket is not found, also keeps the loop going until the deadline.
  // Only an empty queue shows that the server has taken the bytes.
  while (serverReceiveQueue(f.port(), mine) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pipelined bytes never read";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.gate.Release();
  ASSERT_TRUE(ready(watched));
  // The wait was ended by Release, so the token must not have fired although new bytes came in.
  EXPECT_FALSE(watched.get());
  Response res;
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "here");
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "/echo/next?");
  ASSERT_TRUE(c.Read(&res));
  EXPECT_EQ(res.body, "hello");
}

struct StreamCase {
  std::string request;
  bool head;
  std::string version;
  std::vector<std::string> chunks;  // of a chunked answer
  std::string body;                 // of any answer
  bool complete;                    // whole answer, terminating chunk included
  bool closed;                      // connection closed after it
};

TEST(ServerTest, StreamedAnswers) {
  const StreamCase cases[] = {
      // Each Flush is one chunk; the tail written after the last one goes
      // out with the terminating chunk, and the connection stays open.
      {Get("/stream?parts=2"), false, "HTTP/1.1", {"part0;", "part1;", "tail"},
       "part0;part1;tail", true, false},
      {Get("/stream?parts=1"), false, "HTTP/1.1", {"part0;", "tail"}, "part0;tail", true, false},
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      {"GET /stream?parts=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "HTTP/1.0", {},
       "part0;part1;tail", true, true},
      // HEAD: the head of the streamed answer only.
      {Get("/stream?parts=2", "HEAD"), true, "HTTP/1.1", {}, "", true, false},
      // Abort after a Flush: closed without the terminating chunk.
      {Get("/stream?parts=2&abort=1"), false, "HTTP/1.1", {"part0;", "part1;"}, "part0;part1;",
       false, true},
  };
  ServerFixture f;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn(f.port());
    ASSERT_TRUE(conn.Send(c.request));
    Response res;
    // Read reports whether the answer was complete. The aborted stream lacks its last chunk, so it
    // must fail there and still hold the parts received before.
    EXPECT_EQ(conn.Read(&res, c.head), c.complete);
    EXPECT_EQ(res.version, c.version);
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.HasHeader("Content-Length"));
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    if (c.version == "HTTP/1.1") {
      EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
    } else {
      // For HTTP/1.0 the answer says "close" although the client asked to keep the connection,
      // because only the end of the connection marks the end of the body.
      EXPECT_FALSE(res.HasHeader("Transfer-Encoding"));
      EXPECT_EQ(res.Header("Connection"), "close");
    }
    EXPECT_EQ(res.chunks, c.chunks);
    EXPECT_EQ(res.body, c.body);
    if (c.closed) {
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      // A second request on the same connection shows that the client and the server agree on
      // where the streamed answer ended.
      ASSERT_TRUE(conn.Send(Get("/hello")));
      ASSERT_TRUE(conn.Read(&res));
      EXPECT_EQ(res.body, "hello");
    }
  }
}

// The handler flushes one part and then waits on the gate. Head and first chunk are read before
// the gate is released, so they can only have been sent while the handler was still running. The
// empty chunk at the end is the terminating one.
TEST(ServerTest, FlushSendsBeforeTheHandlerReturns) {
  ServerFixture f;
  auto armed = f.gate.armed.get_future();
  Conn c(f.port());
  ASSERT_TRUE(c.Send(Get("/stream?parts=1&wait=1")));
  Response res;
  ASSERT_TRUE(c.ReadHead(&res));
  EXPECT_EQ(res.status, 200);
  std::string chunk;
  ASSERT_TRUE(c.ReadChunk(&chunk));
  EXPECT_EQ(chunk, "part0;");
  ASSERT_TRUE(ready(armed));
  f.gate.Release();
  ASSERT_TRUE(c.ReadChunk(&chunk));
  EXPECT_EQ(chunk, "tail");
  ASSERT_TRUE(c.ReadChunk(&chunk));
  EXPECT_EQ(chunk, "");
}

TEST(ServerTest, AbortBeforeAnyFlushClosesWithoutAnAnswer) {
  ServerFixture f;
  Conn c(f.port());
  // With no parts the loop in the handler does not run, so nothing is flushed before Abort.
  ASSERT_TRUE(c.Send(Get("/stream?parts=0&abort=1")));
  Response res;
  EXPECT_FALSE(c.Read(&res));
  // Still the initial value, so not even a status line arrived.
  EXPECT_EQ(res.status, 0);
}

TEST(ServerTest, FlushFailsOnceTheClientIsGone) {
  ServerFixture f;
  auto watched = f.watched.get_future();
  {
    Conn c(f.port());
    ASSERT_TRUE(c.Send(Get("/flood")));
    Response res;
    ASSERT_TRUE(c.ReadHead(&res));
    // The client has read the head but not the endless body when it resets the connection at the
    // end of this block, so the handler is in the middle of its pieces.
    ASSERT_TRUE(c.AbortOnClose());
  }
  ASSERT_TRUE(ready(watched)) << "Flush never reported the client gone";
  EXPECT_TRUE(watched.get());
  expectServesHello(f.port());
}

// The listening socket of this process bound to `port`, found through
// /proc/self/fd; -1 when none.
int listeningSocketOn(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and "..", which atoi would turn into descriptor 0, and the descriptor that opendir
    // itself uses for this listing.
    if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    // SO_ACCEPTCONN is set only for listening sockets, so accepted and client sockets are passed
    // over. For files and pipes the call fails, and they are passed over too.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0) {
      continue;
    }
    // The port sits in a different structure for each address family, and is in network byte order
    // in both.
    uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (p == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

// Shutting down the listening socket makes accept fail with EINVAL, which is in neither of the
// server's lists of errors to retry. Serve must then stop by itself and return that error. Two I/O
// threads are used so that it also has to stop and join the second one.
TEST(ServerTest, FatalAcceptErrorEndsServe) {
  auto handler = [](rest::ResponseWriter& w, rest::Request&) -> asio::awaitable<void> {
    w.Write("ok");
    co_return;
  };
  Server server(handler, ServerOptions{.ioThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::promise<Error> result;
  // The result goes through a promise, so the test can wait for it with a time limit, which join
  // does not offer.
  std::thread serving([&] { result.set_value(server.Serve()); });
  Response res;
  ASSERT_TRUE(Fetch(server.Port(), Get("/"), &res));
  EXPECT_EQ(res.body, "ok");
  // Shutting the listening socket down makes every further accept fail
  // with an error that is not a temporary one.
  int fd = listeningSocketOn(server.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto done = result.get_future();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Ends the server before the test fails, as a thread that was never joined would end the whole
    // process when destroyed.
    server.Shutdown();
    serving.join();
    FAIL() << "Serve went on after a fatal accept error";
  }
  serving.join();
  Error err = done.get();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Invalid argument");
}

TEST(ServerTest, DefaultTimeLimits) {
  const HttpTimeouts d;
  EXPECT_EQ(d.firstRequest, std::chrono::seconds(30));
  EXPECT_EQ(d.keepAlive, std::chrono::seconds(75));
  EXPECT_EQ(d.head, std::chrono::seconds(30));
  EXPECT_EQ(d.body, std::chrono::seconds(30));
  EXPECT_EQ(d.bodyPer64KiB, std::chrono::seconds(1));
  EXPECT_EQ(d.write, std::chrono::seconds(30));
  // Hundredths of the defaults: 75000 ms becomes 750 ms and 1000 ms becomes 10 ms.
  const HttpTimeouts s = d.Scaled(0.01);
  EXPECT_EQ(s.keepAlive, std::chrono::milliseconds(750));
  EXPECT_EQ(s.bodyPer64KiB, std::chrono::milliseconds(10));
  EXPECT_EQ(ServerOptions{}.bodyBudgetBytes, 64u << 20);
  EXPECT_EQ(ServerOptions{}.descriptorReserve, 64);
}

// The time limits on a short clock: each phase that stalls ends its
// connection without an answer, while one that keeps within its limit is
// served.
TEST(ServerTest, TimeLimits) {
  ServerOptions options{.ioThreads = 1};
  // The keep-alive limit is twice the first-request limit, so a measured time can tell which of
  // the two was applied.
  options.timeouts = HttpTimeouts{.firstRequest = std::chrono::milliseconds(300),
                                  .keepAlive = std::chrono::milliseconds(600),
                                  .head = std::chrono::milliseconds(300),
                                  .body = std::chrono::milliseconds(300),
                                  .bodyPer64KiB = std::chrono::milliseconds(400),
                                  .write = std::chrono::milliseconds(300)};
  ServerFixture f(options);
  using Clock = std::chrono::steady_clock;
  auto closedAfter = [](Conn& c) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(c.ClosedByPeer());
    return Clock::now() - t0;
  };
  {
    SCOPED_TRACE("a connection that sends nothing");
    Conn c(f.port());
    // The bound lies below the limit of 300 ms because the server's clock may start before this
    // one does: the connection exists before the measuring begins.
    EXPECT_GE(closedAfter(c), std::chrono::milliseconds(250));
  }
  {
    SCOPED_TRACE("keep-alive after an answer: its own, longer limit");
    Conn c(f.port());
    Response res;
    ASSERT_TRUE(c.Send(Get("/hello")));
    ASSERT_TRUE(c.Read(&res));
    EXPECT_EQ(res.body, "hello");
    // At least 500 ms is out of reach for the limit of 300 ms on a first request, so the longer
    // keep-alive limit must have applied.
    EXPECT_GE(closedAfter(c), std::chrono::milliseconds(500));
  }
  {
    SCOPED_TRACE("a head trickled past its limit");
    Conn c(f.port());
    const std::string raw = Get("/hello");
    const auto t0 = Clock::now();
    bool closed = false;
    // Stops before the last four bytes, the CRLF CRLF that would complete the head. With one byte
    // about every 40 ms, the 300 ms are over after roughly eight bytes, long before the text runs
    // out.
    for (size_t i = 0; i + 4 < raw.size() && !closed; ++i) {
      closed = !c.Send(raw.substr(i, 1)) || !c.Quiet(40);
    }
    // Bytes kept coming, yet the head was not complete in time.
    EXPECT_TRUE(closed || c.ClosedByPeer());
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
  }
  {
    SCOPED_TRACE("a stalled body");
    Conn c(f.port());
    // Announces 100 bytes and sends 3, so the server waits for a body that never comes.
    ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\na=1"));
    Response res;
    EXPECT_FALSE(c.Read(&res));
    EXPECT_EQ(res.status, 0);
  }
  {
    SCOPED_TRACE("a slow body within its time: 300 ms + 400 ms per 64 KiB");
    Conn c(f.port());
    const std::string body = "a=1&b=" + std::string(4 * 65536, 'x');
    ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    // Sent in pieces over about 600 ms: past the bare 300 ms, well within
    // the 2300 ms this length allows (also under a sanitizer's slowness).
    for (size_t at = 0; at < body.size(); at += 65536) {
      ASSERT_TRUE(c.Send(body.substr(at, 65536)));
      // The 262150 bytes go out as four pieces of 65536 and one of 6. The pause comes after each
      // but the last, four times 150 ms.
      if (at + 65536 < body.size()) {
        EXPECT_TRUE(c.Quiet(150));
      }
    }
    Response res;
    ASSERT_TRUE(c.Read(&res)) << res.status;
    EXPECT_EQ(res.body, "a=1");
  }
  {
    SCOPED_TRACE("an answer that the client does not read");
    Conn c(f.port());
    int small = 4096;
    // A small receive buffer fills quickly, so that the server's writes soon stop making progress
    // and its write limit begins to count.
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(c.Send(Get("/flood")));
    auto watched = f.watched.get_future();
    ASSERT_TRUE(ready(watched));
    EXPECT_TRUE(watched.get());  // the handler saw its client gone
  }
  // The server still serves.
  Response res;
  ASSERT_TRUE(Fetch(f.port(), Get("/hello"), &res));
  EXPECT_EQ(res.body, "hello");
}

// The budget is 1048576 bytes. The first body of 716806 bytes is held 10 bytes short of its end,
// which leaves 331780 bytes: too little for a second body of that size, enough for one of 3 bytes.
// Once the first request is finished, a large body must be accepted again.
TEST(ServerTest, BodyBudgetOverAllConnections) {
  ServerOptions options{.ioThreads = 2};
  options.bodyBudgetBytes = 1 << 20;
  ServerFixture f(options);
  const std::string big = "a=1&b=" + std::string(700 * 1024, 'x');
  auto head = [](size_t n) {
    return "POST /form HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n";
  };
  // One body holds most of the budget while it arrives...
  Conn holder(f.port());
  ASSERT_TRUE(holder.Send(head(big.size()) + big.substr(0, big.size() - 10)));
  // Its bytes are all read (and counted) before anyone else sends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (serverReceiveQueue(f.port(), localPort(holder.fd())) != 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // ...so another that needs more than is left is refused and closed.
  bool refused = false;
  // An empty receive queue does not strictly prove that the bytes have been counted, so a 200 is
  // tolerated and the attempt repeated, up to 200 times.
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    Conn other(f.port());
    Response res;
    ASSERT_TRUE(other.Send(head(big.size())));
    (void)other.Send(big);
    if (other.Read(&res) && res.status == 503) {
      refused = true;
      EXPECT_EQ(res.Header("Connection"), "close");
    } else {
      ASSERT_EQ(res.status, 200);  // the holder's bytes were not all in yet
    }
  }
  EXPECT_TRUE(refused);
  // Small bodies fit beside it.
  Response res;
  ASSERT_TRUE(Fetch(f.port(), head(3) + "a=7", &res));
  EXPECT_EQ(res.body, "a=7");
  // Once the holder's request ends, the budget is back.
  ASSERT_TRUE(holder.Send(big.substr(big.size() - 10)));
  // The holder's body is complete now and its answer has been read, so its share can return to the
  // budget before the next large body is sent.
  ASSERT_TRUE(holder.Read(&res));
  EXPECT_EQ(res.body, "a=1");
  Conn again(f.port());
  ASSERT_TRUE(again.Send(head(big.size()) + big));
  ASSERT_TRUE(again.Read(&res));
  EXPECT_EQ(res.status, 200);
}

TEST(ServerTest, AnswerHeadersOnEveryAnswer) {
  ServerOptions options{.ioThreads = 1, .extraHosts = {}};
  options.answerHeaders = {{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}};
  ServerFixture f(options, "127.0.0.1:0", /*acceptT=*/false);
  // Covers four sources of answers: a handler, the 404 for an unknown path, a streamed answer
  // whose head goes out at the first Flush, and the refusal by the host check, which does not
  // reach the routes.
  for (const std::string& raw :
       {Get("/hello"), Get("/nothing-here"), Get("/stream?parts=2"),
        std::string("GET /hello HTTP/1.1\r\nHost: evil.example\r\n\r\n")}) {
    SCOPED_TRACE(raw);
    Response res;
    ASSERT_TRUE(Fetch(f.port(), raw, &res));
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace velmoria::web
