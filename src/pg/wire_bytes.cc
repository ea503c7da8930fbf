#include "pg/wire_bytes.h"

// The kernel's own header: the C library's copy of struct tcp_info lacks the
// byte counters (and the two headers cannot be used together).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace velmoria::pg {

int64_t ReceivedBytes(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // A kernel too old to fill the counter gives a shorter structure.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_received);
}

}  // namespace velmoria::pg
