/*
 * Finds loopback ports by letting the kernel assign one to a throwaway socket, and passes the bare
 * number to a start callback. The socket is closed before the number is used, so nothing reserves
 * the port meanwhile; the callback's answer decides whether to return, give up or pick again.
 */
#include "base/testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmoria::testing {

int PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The zeroed sin_port asks the kernel to choose, and getsockname then overwrites `a` with the
  // choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

int StartOnFreePort(const std::function<PortAttempt(int port)>& start, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const int port = PickFreePort();
    if (port == 0) return 0;
    switch (start(port)) {
      case PortAttempt::kReady:
        return port;
      case PortAttempt::kFailed:
        return 0;
      case PortAttempt::kPortTaken:
        // Leaves only the switch, so the loop goes on to the next attempt.
        break;
    }
  }
  return 0;
}

}  // namespace velmoria::testing
