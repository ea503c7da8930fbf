#include "web/handlers/run_blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velmoria::web {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a private one-thread event loop.
template <class F>
void runOnLoop(F body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  done.get();
}

TEST(RunBlockingTest, RunsOffTheLoopAndResumesOnIt) {
  runOnLoop([]() -> asio::awaitable<void> {
    const std::thread::id loop = std::this_thread::get_id();
    std::thread::id worker;
    std::string got = co_await RunBlocking([&] {
      worker = std::this_thread::get_id();
      return std::string("value");
    });
    EXPECT_EQ(got, "value");
    EXPECT_NE(worker, loop);
    EXPECT_EQ(std::this_thread::get_id(), loop);

    int calls = 0;
    co_await RunBlocking([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::this_thread::get_id(), loop);
  });
}

TEST(RunBlockingTest, ExceptionReachesTheCoroutine) {
  runOnLoop([]() -> asio::awaitable<void> {
    std::string caught;
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "disk full");
  });
}

TEST(RunBlockingTest, LoopDoesNotEndWhileFunctionRuns) {
  // The coroutine is the loop's only work: the loop must stay alive until
  // the blocking function has returned and the coroutine resumed.
  bool resumed = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await RunBlocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        resumed = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(resumed);
}

// The context of a waiting coroutine is stopped and destroyed while its
// function still runs (a shutdown with a store write under way): the
// destruction waits for the function, which then hands its completion to
// the dying context (destroyed unrun with it) instead of posting into freed
// memory later. Under AddressSanitizer a late post would show.
TEST(RunBlockingTest, ContextDestroyedWhileTheFunctionRuns) {
  std::atomic<bool> started{false}, finished{false};
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await RunBlocking([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
          });
          resumed = true;
        },
        asio::detached);
    while (!started) io.run_for(std::chrono::milliseconds(1));
    io.stop();
  }
  EXPECT_TRUE(finished.load());  // the destruction waited for it
  // Had it not, the function would post its completion to the freed
  // context when it ends: let that happen here, where AddressSanitizer
  // sees it.
  for (int i = 0; i < 500 && !finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace velmoria::web
