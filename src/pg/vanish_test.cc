// A database host that vanishes mid-query: between the pool and PostgreSQL
// sits a TCP relay of the test's own, and a traffic-control filter on the
// loopback device then drops every packet to and from the relay's port,
// closing nothing (as a power loss or a dropped NAT flow would). The
// queries under way and new ones fail within the network timeouts, and the
// pool works again once the path is back.
//
// Needs root and tc (iproute2) with the kernel's drop action, or nft; skipped
// otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/testing/wait.h"
#include "pg/pool.h"
#include "pg/testing/blackhole.h"
#include "pg/testing/test_server.h"

namespace velmoria::pg {
namespace {

namespace asio = boost::asio;
using testing::Blackhole;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Copies bytes both ways between each accepted client and the server port.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      pumps_.emplace_back([c, s] { pump(c, s); });
      pumps_.emplace_back([c, s] { pump(s, c); });
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        // A side already closed must not end the test with SIGPIPE.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};


int portOf(const std::string& conninfo) {
  size_t at = conninfo.find("port=");
  return at == std::string::npos ? 5432 : std::atoi(conninfo.c_str() + at + 5);
}

asio::awaitable<std::string> firstValue(Pool& pool, std::string sql) {
  Result<RowCursor> c = co_await pool.Stream(std::move(sql), {});
  if (c.error) co_return "error: " + c.error.message();
  std::string v;
  while (co_await c.value.Next()) v = c.value.Row().Text(0, 0);
  if (c.value.error()) co_return "error: " + c.value.error().message();
  co_return v;
}

TEST(VanishedHost, QueriesFailInTimeAndThePoolHeals) {
  if (!testing::BlackholeAvailable()) {
    GTEST_SKIP() << "needs root and tc or nft";
  }
  const std::string base = testing::TestConninfo();
  Relay relay(portOf(base));
  ASSERT_NE(relay.port(), 0);
  // The string's own timeouts, short for the test: keepalive probes after
  // 1 s idle, unacknowledged data or probes given up after 3 s, a connect
  // given up after 2 s.
  std::string conninfo = base;
  conninfo.replace(conninfo.find("port="), 5 + std::to_string(portOf(base)).size(),
                   "port=" + std::to_string(relay.port()));
  const std::string app = "vmvanish_" + std::to_string(::getpid());
  conninfo += " keepalives_idle=1 keepalives_interval=1 keepalives_count=2 "
              "tcp_user_timeout=3000 connect_timeout=2 application_name=" + app;
  Pool pool(conninfo);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto start = [&](std::string sql) {
    auto p = std::make_shared<std::promise<std::string>>();
    asio::co_spawn(io, firstValue(pool, std::move(sql)),
                   [p](std::exception_ptr, std::string v) { p->set_value(std::move(v)); });
    return p->get_future();
  };
  ASSERT_EQ(start("SELECT 1").get(), "1");

  std::future<std::string> inflight = start("SELECT pg_sleep(20)::text");
  // The server runs it before the path goes.
  ASSERT_TRUE(velmoria::testing::WaitFor(
      [&] {
        return testing::QueryOne(base, "SELECT count(*) FROM pg_stat_activity WHERE state = "
                                       "'active' AND application_name = '" + app + "'")
                   .value == "1";
      },
      seconds(15)));
  {
    Blackhole hole(relay.port());
    ASSERT_TRUE(hole.ok()) << "neither a tc filter nor an nft rule could be set";
    std::printf("dropping the relay's packets with a %s\n", hole.how());
    const auto cut = std::chrono::steady_clock::now();
    std::future<std::string> later = start("SELECT 2");
    ASSERT_EQ(inflight.wait_for(seconds(15)), std::future_status::ready);
    std::string a = inflight.get();
    EXPECT_TRUE(a.starts_with("error: ")) << a;
    ASSERT_EQ(later.wait_for(seconds(15)), std::future_status::ready);
    std::string b = later.get();
    EXPECT_TRUE(b.starts_with("error: ")) << b;
    const auto took = std::chrono::steady_clock::now() - cut;
    EXPECT_LT(took, seconds(10));
    std::printf("in flight: %s\nnew: %s\nboth failed after %lld ms\n", a.c_str(), b.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(took).count()));
  }
  // The path is back: the next report works.
  std::future<std::string> again = start("SELECT 3");
  ASSERT_EQ(again.wait_for(seconds(15)), std::future_status::ready);
  EXPECT_EQ(again.get(), "3");
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace velmoria::pg
