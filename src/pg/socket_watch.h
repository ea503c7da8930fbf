// SocketWatch: waits for readiness of a socket that another library owns
// (libpq's), on one execution context, and may be kept for many waits.
//
// The watch works on a duplicate of the socket's descriptor, made when the
// watch is opened and closed with it. The duplicate keeps the socket's file
// description alive even if the owner closes its own descriptor, so the
// watch never ends up watching whatever a reused descriptor number names
// meanwhile; a user that keeps a watch across operations compares the
// owner's current descriptor number with source() and opens a new watch on
// a change.
//
// Lifetime: a watch may outlive its execution context. Every context that
// has watches holds a small service of ours; when the context shuts down
// (which it does before its reactor and other services are destroyed), the
// service closes the descriptors of all watches made on it, and from then
// on those watches never touch the context again: destroying such a watch
// only frees its memory. A watch may therefore be destroyed on any thread at
// any time, including after its context is gone.
//
// Thread safety: a watch is used (Wait) by one operation at a time, and
// only from a handler running on its own context (check Serves first).
// Destroying a watch may happen on any thread, concurrently with the
// shutdown of its context; the two are serialized by a lock shared between
// the context's service and its watches.
#ifndef VELMORIA_PG_SOCKET_WATCH_H_
#define VELMORIA_PG_SOCKET_WATCH_H_

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace velmoria::pg {

class SocketWatch {
 public:
  // Opens a watch of descriptor `fd` (>= 0) on the execution context of
  // `ex`. REQUIRES: called from a handler running on that context (so the
  // context is not shutting down).
  static Result<std::unique_ptr<SocketWatch>> Open(const boost::asio::any_io_executor& ex,
                                                   int fd);

  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // True when this watch may serve a wait for descriptor `fd` by a handler
  // running on `ex`: it was made for that descriptor number, on the same
  // execution context, and that context has not shut down. (A context that
  // shut down may have been replaced by a new one at the same address; its
  // shutdown mark tells them apart.)
  bool Serves(const boost::asio::any_io_executor& ex, int fd) const;

  // The descriptor number the watch was made for.
  int source() const { return source_; }

  // Waits until the socket is ready for `w`; resolves to
  // std::tuple<boost::system::error_code>.
  // REQUIRES: Serves(executor of the calling coroutine, source()).
  auto Wait(boost::asio::posix::descriptor_base::wait_type w) {
    return sd_->async_wait(w, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  class Set;      // the watches of one execution context
  class Service;  // holds a context's Set and closes it at shutdown

  SocketWatch(const boost::asio::any_io_executor& ex, int source);

  // Constant after Open:
  int source_;
  boost::asio::execution_context* context_;
  std::shared_ptr<Set> set_;  // null only while Open has not registered it
  // Owns the duplicate descriptor. Emptied (closing the duplicate) by the
  // destructor or, if the context shuts down first, by the context's
  // service; under the set's lock once registered.
  std::optional<boost::asio::posix::stream_descriptor> sd_;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_SOCKET_WATCH_H_
