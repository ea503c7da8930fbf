/*
 * Sends ten requests through the real router and dispatcher, wrapped in CountRequests, and reads
 * the counts back from the serialized text. The requests share one thread and one event loop, so
 * they also share the thread-local note that links a request to its route; a mix-up between them
 * would show as a wrong count.
 */
#include "web/handlers/metrics_handler.h"

#include <map>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rest/context.h"
#include "web/routing/dispatcher.h"
#include "web/routing/router.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;

// The value of one series in an exposition text, or -1 when it is absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The space ends the series name, so that asking for "a" does not find the line "a_count 4".
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST(CountRequests, EachRequestCountsOnceUnderTheRouteThatTookIt) {
  metrics::Metrics m;
  Router router;
  auto page = [](int status, bool suspend) {
    return rest::Wrap([status, suspend](rest::Context ctx) -> asio::awaitable<void> {
      if (suspend) {
        // A handler that suspends, as one waiting for PostgreSQL does.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        // Other requests run on this thread during the wait. Three requests come through here,
        // which gives the lower bound of 0.006 s checked at the end.
        co_await t.async_wait(asio::use_awaitable);
      }
      ctx.Writer.WriteHeader(status);
    });
  };
  ASSERT_TRUE(router.Handle("GET", "/", {}, CountRoute(m.Route("list"), page(200, false))).ok());
  ASSERT_TRUE(router.Handle("GET", "/reports/{id:[0-9a-f]+}", {},
                            CountRoute(m.Route("show"), page(200, true))).ok());
  // Shares the label "show" with the route above, so that one label collects both 2xx and 4xx
  // answers.
  ASSERT_TRUE(router.Handle("GET", "/missing", {}, CountRoute(m.Route("show"), page(404, false))).ok());
  rest::RawHTTPHandler handler =
      CountRequests(m.Route("unmatched"), NewDispatcher(router.AsHandler()));

  // "/reports/ABC" misses the route because its pattern takes lower-case hex digits only.
  const char* targets[] = {
      "/", "/", "/reports/ab12", "/reports/ab12", "/reports/ab12",  // routed
      "/missing",                                                    // routed, 404
      "/nope", "/reports/ABC",                                       // router's 404
      "/reports/ab12/",                                              // router's 301
      "//reports/ab12",                                              // dispatcher's 301
  };
  // All requests at once on one event loop, so that they interleave.
  asio::io_context io;
  // The coroutines keep references to their request and writer until io.run() returns. Holding
  // both by pointer keeps them in place when the vectors grow.
  std::vector<std::unique_ptr<rest::Request>> requests;
  std::vector<std::unique_ptr<rest::ResponseWriter>> writers;
  for (const char* target : targets) {
    auto r = std::make_unique<rest::Request>();
    ASSERT_TRUE(rest::Request::Parse("GET", target, 11, r.get()).ok()) << target;
    writers.push_back(std::make_unique<rest::ResponseWriter>());
    asio::co_spawn(io, handler(*writers.back(), *r), asio::detached);
    requests.push_back(std::move(r));
  }
  io.run();

  const std::string text = m.Serialize();
  // The ten requests split into 2 for "list", 3 + 1 = 4 for "show" and 2 + 2 = 4 for "unmatched".
  // The expected 0 also demands that the series is present, since sample() gives -1 for an absent
  // one.
  const std::map<std::string, double> want = {
      {R"(velmoria_http_requests_total{code="2xx",route="list"})", 2},
      {R"(velmoria_http_requests_total{code="2xx",route="show"})", 3},
      {R"(velmoria_http_requests_total{code="4xx",route="show"})", 1},
      {R"(velmoria_http_requests_total{code="4xx",route="unmatched"})", 2},
      {R"(velmoria_http_requests_total{code="3xx",route="unmatched"})", 2},
      {R"(velmoria_http_requests_total{code="2xx",route="unmatched"})", 0},
      {R"(velmoria_http_request_duration_seconds_count{route="show"})", 4},
      {R"(velmoria_http_request_duration_seconds_count{route="unmatched"})", 4},
  };
  for (const auto& [series, value] : want) {
    EXPECT_EQ(sample(text, series), value) << series;
  }
  // The suspending handler's 2 ms are in its durations.
  EXPECT_GE(sample(text, R"(velmoria_http_request_duration_seconds_sum{route="show"})"), 0.006);
}

}  // namespace
}  // namespace velmoria::web
