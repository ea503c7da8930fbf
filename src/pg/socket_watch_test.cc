// SocketWatch on socket pairs: waits on one registration, and lifetimes
// across the shutdown of its execution context. Run under AddressSanitizer
// and ThreadSanitizer, where a watch that touches a destroyed context shows.
#include "pg/socket_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "pg/testing/descriptors.h"

namespace velmoria::pg {
namespace {

namespace asio = boost::asio;
using Wait = asio::posix::descriptor_base;

// A connected pair of stream sockets, closed at the end.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) if (f >= 0) ::close(f);
  }
  int fd[2] = {-1, -1};
};

std::unique_ptr<SocketWatch> openOn(asio::io_context& io, int fd) {
  Result<std::unique_ptr<SocketWatch>> w = SocketWatch::Open(io.get_executor(), fd);
  EXPECT_TRUE(w.error.ok()) << w.error.message();
  return std::move(w.value);
}

// Waits for `w` to be readable, then reads one byte from `fd`.
asio::awaitable<int> readOne(SocketWatch* w, int fd) {
  auto [ec] = co_await w->Wait(Wait::wait_read);
  if (ec) co_return -1;
  char c = 0;
  co_return ::read(fd, &c, 1) == 1 ? c : -2;
}

// The byte read, or -3 when the wait did not end within seconds (the
// waiting coroutine is then destroyed with the context).
int runRead(asio::io_context& io, SocketWatch* w, int fd) {
  auto got = std::make_shared<int>(-3);
  asio::co_spawn(io, readOne(w, fd), [got](std::exception_ptr, int v) { *got = v; });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return *got;
}

// Lets the context's reactor take in every readiness event there is while
// no wait is pending.
void drainEvents(asio::io_context& io) {
  asio::steady_timer t(io, std::chrono::milliseconds(5));
  t.async_wait([](boost::system::error_code) {});
  io.restart();
  io.run();
}

TEST(SocketWatch, OneWatchServesManyWaits) {
  Pair p;
  asio::io_context io;
  auto w = openOn(io, p.fd[0]);
  for (char i = 1; i <= 50; ++i) {
    ASSERT_EQ(::write(p.fd[1], &i, 1), 1);
    EXPECT_EQ(runRead(io, w.get(), p.fd[0]), i);
  }
}

// Data that arrived, and was reported to the reactor, while nobody waited:
// a wait that starts later must still see it, or a kept registration would
// hang a query whose answer came early.
TEST(SocketWatch, WaitSeesDataThatArrivedBeforeIt) {
  Pair p;
  asio::io_context io;
  auto w = openOn(io, p.fd[0]);
  for (char i = 1; i <= 20; ++i) {
    ASSERT_EQ(::write(p.fd[1], &i, 1), 1);
    drainEvents(io);
    EXPECT_EQ(runRead(io, w.get(), p.fd[0]), i);
  }
  // Two bytes, one read each: the second wait finds the second byte that
  // no new event announces.
  char two[2] = {7, 8};
  ASSERT_EQ(::write(p.fd[1], two, 2), 2);
  EXPECT_EQ(runRead(io, w.get(), p.fd[0]), 7);
  drainEvents(io);
  EXPECT_EQ(runRead(io, w.get(), p.fd[0]), 8);
}

TEST(SocketWatch, ServesOnlyItsDescriptorOnItsLiveContext) {
  Pair p;
  asio::io_context other;
  std::optional<asio::io_context> io(std::in_place);
  auto w = openOn(*io, p.fd[0]);
  EXPECT_EQ(w->source(), p.fd[0]);
  EXPECT_TRUE(w->Serves(io->get_executor(), p.fd[0]));
  EXPECT_FALSE(w->Serves(io->get_executor(), p.fd[1]));
  EXPECT_FALSE(w->Serves(other.get_executor(), p.fd[0]));
  // A new context in the same storage has the old one's address, but is
  // not the context the watch was registered with.
  io.reset();
  io.emplace();
  EXPECT_FALSE(w->Serves(io->get_executor(), p.fd[0]));
  // The watch made in its place works.
  w = openOn(*io, p.fd[0]);
  char c = 5;
  ASSERT_EQ(::write(p.fd[1], &c, 1), 1);
  EXPECT_EQ(runRead(*io, w.get(), p.fd[0]), 5);
}

// The context goes first: its shutdown closes the duplicate descriptor, and
// the watch's later destruction touches nothing of the context.
TEST(SocketWatch, OutlivesItsContext) {
  Pair p;
  const int before = testing::OpenDescriptors();
  auto io = std::make_unique<asio::io_context>();
  auto w = openOn(*io, p.fd[0]);
  auto w2 = openOn(*io, p.fd[1]);
  const int with_both = testing::OpenDescriptors();  // also the reactor's own
  char c = 9;
  ASSERT_EQ(::write(p.fd[1], &c, 1), 1);
  EXPECT_EQ(runRead(*io, w.get(), p.fd[0]), 9);
  w2.reset();  // one goes while the context lives
  EXPECT_EQ(testing::OpenDescriptors(), with_both - 1);
  io.reset();
  EXPECT_EQ(testing::OpenDescriptors(), before);
  EXPECT_FALSE(w->Serves(asio::io_context().get_executor(), p.fd[0]));
  w.reset();
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

// A context destroyed while a coroutine waits on a watch the coroutine
// owns: the coroutine is destroyed without resuming, and the watch with
// it, in the middle of the context's shutdown.
TEST(SocketWatch, ContextDestroyedUnderAPendingWait) {
  Pair p;
  const int before = testing::OpenDescriptors();
  bool resumed = false;
  {
    asio::io_context io;
    auto w = openOn(io, p.fd[0]);
    asio::co_spawn(
        io,
        [&resumed, w = std::move(w)]() -> asio::awaitable<void> {
          co_await w->Wait(Wait::wait_read);
          resumed = true;
        },
        [](std::exception_ptr) {});
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(resumed);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(testing::OpenDescriptors(), before);

  // The same with the watch owned outside the coroutine and destroyed after
  // the context.
  std::unique_ptr<SocketWatch> kept;
  {
    asio::io_context io;
    kept = openOn(io, p.fd[0]);
    asio::co_spawn(
        io,
        [&resumed, w = kept.get()]() -> asio::awaitable<void> {
          co_await w->Wait(Wait::wait_read);
          resumed = true;
        },
        [](std::exception_ptr) {});
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(resumed);
  kept.reset();
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

// Watches of a context destroyed on other threads while that context shuts
// down: each watch is closed once, by one side or the other.
TEST(SocketWatch, DestroyedOnAnotherThreadWhileItsContextShutsDown) {
  Pair p;
  const int before = testing::OpenDescriptors();
  for (int round = 0; round < 100; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto guard = asio::make_work_guard(*io);
    std::thread runner([&] { io->run(); });
    std::unique_ptr<SocketWatch> a, b;
    std::atomic<bool> made{false};
    asio::post(*io, [&] {
      a = openOn(*io, p.fd[0]);
      b = openOn(*io, p.fd[1]);
      made = true;
    });
    while (!made) std::this_thread::yield();
    std::atomic<bool> go{false};
    std::thread killer([&] {
      while (!go) std::this_thread::yield();
      a.reset();
      b.reset();
    });
    go = true;
    guard.reset();
    io->stop();
    runner.join();
    io.reset();
    killer.join();
  }
  EXPECT_EQ(testing::OpenDescriptors(), before);
}

}  // namespace
}  // namespace velmoria::pg
