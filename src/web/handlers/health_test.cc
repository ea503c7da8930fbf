#include "web/handlers/health.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pg/testing/test_server.h"
#include "store/store.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A TCP listener that accepts connections (the kernel does, from its
// backlog) and never says a word: a PostgreSQL server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=x dbname=x sslmode=disable";
  }

 private:
  int fd_;
  int port_;
};

// The port of a libpq connection string ("" when it names none).
std::string portOf(const std::string& conninfo) {
  const size_t at = conninfo.find("port=");
  if (at == std::string::npos) return "";
  return conninfo.substr(at + 5, conninfo.find(' ', at) - at - 5);
}

// Runs `n` health checks at once and returns their outcomes.
std::vector<std::string> checkConcurrently(int n) {
  asio::io_context io;
  std::vector<std::string> out(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, [&out, i]() -> asio::awaitable<void> {
      out[i] = co_await CheckHealth();
    }, asio::detached);
  }
  io.run();
  return out;
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoria-health-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(store::Open(dir_ + "/store.db").ok());
  }
  void TearDown() override {
    (void)store::Close();
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

TEST_F(HealthTest, AHangingServerFailsWithinTheLimitAndConcurrentChecksShareOnePing) {
  SilentServer silent;
  ConfigureHealth(silent.Conninfo(), std::chrono::milliseconds(300));
  const auto start = Clock::now();
  std::vector<std::string> outcomes = checkConcurrently(8);
  const auto took = Clock::now() - start;
  for (const std::string& o : outcomes) {
    EXPECT_EQ(o, "postgresql: no answer within 300 ms");
  }
  // Eight checks one after the other would take 2.4 s; sharing, one ping's
  // limit. The upper bound leaves room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(HealthTest, NamesThePartThatFails) {
  // Nothing listens on the port of a socket that was bound and closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  ConfigureHealth("host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) +
                  " user=x dbname=x sslmode=disable");
  std::string refused = checkConcurrently(1)[0];
  EXPECT_EQ(refused.rfind("postgresql: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;

  ConfigureHealth("host=127.0.0.1 port=notaport");
  std::string bad = checkConcurrently(1)[0];
  EXPECT_EQ(bad.rfind("postgresql: ", 0), 0u) << bad;

  // The store is checked first.
  ASSERT_TRUE(store::Close().ok());
  EXPECT_EQ(checkConcurrently(1)[0], "store: database not open");
}

// A healthy check names the server it reached; with several hosts in the
// connection string, the one the check connection got (a refused first
// host is passed over).
TEST_F(HealthTest, AHealthyCheckNamesTheServerItReached) {
  const std::string& test = pg::testing::TestConninfo();
  const std::string port = portOf(test);
  ASSERT_FALSE(port.empty()) << test;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string refused = std::to_string(ntohs(a.sin_port));
  ConfigureHealth("host=127.0.0.1,127.0.0.1 port=" + refused + "," + port +
                  " user=postgres dbname=postgres sslmode=disable");
  asio::io_context io;
  std::string reason = "unset", server;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    reason = co_await CheckHealth(&server);
  }, asio::detached);
  io.run();
  EXPECT_EQ(reason, "");
  EXPECT_EQ(server, "127.0.0.1:" + port + " primary");
}

// A first host that takes the TCP connection and never says a word holds
// each new check connection for connect_timeout, longer than a check may
// take: the checks fail meanwhile, but the opening goes on past them, and
// once libpq got past that host to the next one, the checks succeed there.
TEST_F(HealthTest, ACheckGetsPastAHostThatNeverAnswers) {
  const std::string port = portOf(pg::testing::TestConninfo());
  SilentServer silent;
  const std::string silentPort = portOf(silent.Conninfo());
  ConfigureHealth("host=127.0.0.1,127.0.0.1 port=" + silentPort + "," + port +
                      " user=postgres dbname=postgres sslmode=disable connect_timeout=2",
                  std::chrono::milliseconds(300));
  const auto start = Clock::now();
  std::vector<std::string> outcomes;
  std::string server;
  while (Clock::now() - start < std::chrono::seconds(15)) {
    asio::io_context io;
    std::string reason;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      reason = co_await CheckHealth(&server);
    }, asio::detached);
    io.run();
    outcomes.push_back(reason);
    if (reason.empty()) break;
  }
  ASSERT_EQ(outcomes.back(), "");
  EXPECT_EQ(server, "127.0.0.1:" + port + " primary");
  // The checks before took their 300 ms each, no more.
  for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i], "postgresql: no answer within 300 ms");
  }
}

}  // namespace
}  // namespace velmoria::web
