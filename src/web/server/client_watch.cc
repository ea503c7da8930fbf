#include "web/server/client_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace velmoria::web {

namespace asio = boost::asio;

namespace {
// Bytes taken by one read of the watch.
constexpr size_t kReadChunk = 4096;
}  // namespace

void ClientWatch::Start(std::shared_ptr<CancelToken> gone) {
  gone_ = std::move(gone);
  // A wait left from an earlier handler serves this one as well. Else the
  // wait begins once the handler first waits itself: the posted function
  // runs after the handler has ended or suspended, so a handler that
  // answers at once (a kept page, a redirect) costs no wait on the socket,
  // which would change the descriptor's registration with the reactor.
  if (waiting_ || armPosted_) return;
  armPosted_ = true;
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->armPosted_ = false;
    if (!self->closed_ && self->gone_ && !self->waiting_) self->arm();
  });
}

void ClientWatch::Stop() { gone_.reset(); }

void ClientWatch::Close() {
  closed_ = true;
  gone_.reset();
}

void ClientWatch::arm() {
  if (buffer_.size() >= maxPending_) return;
  waiting_ = true;
  sock_.async_wait(asio::socket_base::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     self->onReadable(ec);
                   });
}

void ClientWatch::onReadable(const boost::system::error_code& ec) {
  waiting_ = false;
  // Between requests the readable bytes are the session's to read.
  if (closed_ || !gone_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    gone_->Fire();
    return;
  }
  for (;;) {
    auto room = buffer_.prepare(std::min(kReadChunk, maxPending_ - buffer_.size()));
    ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream, or a failed connection: nobody waits for the answer.
    gone_->Fire();
    return;
  }
  arm();
}

}  // namespace velmoria::web
