/*
 * Checks port picking and the retry loop, first with real sockets and then with scripted answers.
 * The listenOn helper reports failure through errno, which the retry test turns into the answer
 * that StartOnFreePort acts on.
 */
#include "base/testing/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

namespace velmoria::testing {
namespace {

// A socket listening on 127.0.0.1:port, or -1 with errno set.
int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // close may change errno, and the caller needs the value from bind or listen to tell a taken
    // port from other failures.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

TEST(Ports, PickedPortCanBeListenedOn) {
  const int port = PickFreePort();
  ASSERT_GT(port, 0);
  const int fd = listenOn(port);
  EXPECT_GE(fd, 0) << "errno " << errno;
  if (fd >= 0) ::close(fd);
}

// Real listeners: while another socket holds the port picked first, the
// start meets "address in use" and the next attempt gets a port of its own.
TEST(Ports, StartMovesOnWhenThePortIsTaken) {
  std::vector<int> tried;
  int intruder = -1, mine = -1;
  const int port = StartOnFreePort([&](int p) {
    tried.push_back(p);
    // On the first attempt this socket takes the port, so the next listenOn fails with EADDRINUSE.
    // It stays open until the end of the test, which keeps the second pick from landing on the
    // same port.
    if (tried.size() == 1) intruder = listenOn(p);  // someone else got there first
    mine = listenOn(p);
    if (mine >= 0) return PortAttempt::kReady;
    return errno == EADDRINUSE ? PortAttempt::kPortTaken : PortAttempt::kFailed;
  });
  ASSERT_GE(intruder, 0);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_NE(tried[0], tried[1]);
  EXPECT_EQ(port, tried[1]);
  EXPECT_GE(mine, 0);
  ::close(intruder);
  if (mine >= 0) ::close(mine);
}

// The ports are really picked here but nothing listens on them; the table alone decides how each
// attempt ends.
TEST(Ports, GivesUpOnAFailureAndAfterTheLastTakenAttempt) {
  struct Case {
    const char* what;
    std::vector<PortAttempt> answers;  // one per attempt, in order
    int attempts;
    size_t calls;
    bool ready;
  } cases[] = {
      {"ready at once", {PortAttempt::kReady}, 8, 1, true},
      {"taken twice, then ready",
       {PortAttempt::kPortTaken, PortAttempt::kPortTaken, PortAttempt::kReady},
       8,
       3,
       true},
      {"failure is not retried", {PortAttempt::kFailed}, 8, 1, false},
      {"taken every time",
       {PortAttempt::kPortTaken, PortAttempt::kPortTaken, PortAttempt::kPortTaken},
       3,
       3,
       false},
  };
  for (const Case& c : cases) {
    std::vector<int> ports;
    const int got = StartOnFreePort(
        [&](int p) {
          ports.push_back(p);
          // The port was pushed first, so the first call has size 1 and reads answers[0]. Each row
          // lists as many answers as the calls it expects.
          return c.answers[ports.size() - 1];
        },
        c.attempts);
    EXPECT_EQ(ports.size(), c.calls) << c.what;
    for (int p : ports) EXPECT_GT(p, 0) << c.what;
    // Success must return the port of the last attempt, not of an earlier taken one.
    EXPECT_EQ(got, c.ready ? ports.back() : 0) << c.what;
  }
}

}  // namespace
}  // namespace velmoria::testing
