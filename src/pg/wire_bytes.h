// How many bytes a connection's socket has received, as the kernel counts
// them: everything that reached the socket since it was opened, read by its
// owner or not. So the growth of the count over a span of time is an upper
// bound of what the socket's reader (libpq) can have taken in that span,
// which lets a caller bound what libpq gathers into one result without
// asking libpq.
#ifndef VELMORIA_PG_WIRE_BYTES_H_
#define VELMORIA_PG_WIRE_BYTES_H_

#include <cstdint>

namespace velmoria::pg {

// The count for the TCP socket `fd`; -1 when `fd` is not a TCP socket (a
// Unix-domain one, say) or the system cannot tell. One system call.
int64_t ReceivedBytes(int fd);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_WIRE_BYTES_H_
