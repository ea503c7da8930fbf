// ClientWatch: notices, while a handler runs, that the client of a
// connection has closed it or that the connection failed.
//
// While a handler runs nothing else reads the socket, so the watch waits for
// it to become readable and then reads what is there without blocking. The
// wait begins when the handler first suspends (a query, a store write): a
// handler that answers without waiting ends before it, and the watch then
// costs it nothing on the socket.
// Bytes that arrive are the client's next (pipelined) request: they are
// appended to the session's read buffer, where the next request's parser
// finds them, and do not count as the client going away. End of stream or a
// read error fires the token. The watch stops reading once `maxPending`
// bytes wait in the buffer; a client that sends that much ahead is not gone.
//
// The wait for readability may stay pending after the handler returns; when
// it completes between requests it does nothing (the session's own read
// takes the bytes), so ending a watch costs no cancellation and no wait.
//
// Thread safety: one per connection, created with std::make_shared. Start,
// Stop and Close are called from the connection's coroutine; the watch's
// completions run on the socket's executor, which must be the same
// single-threaded context (as the server's are).
#ifndef VELMORIA_WEB_CLIENT_WATCH_H_
#define VELMORIA_WEB_CLIENT_WATCH_H_

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/cancel.h"

namespace velmoria::web {

class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  // "sock" and "buffer" must stay valid until Close.
  ClientWatch(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buffer,
              size_t maxPending)
      : sock_(sock), buffer_(buffer), maxPending_(maxPending) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching while one handler runs; fires `gone` when the client
  // leaves meanwhile.
  void Start(std::shared_ptr<CancelToken> gone);
  // Ends the watch of the current handler.
  void Stop();
  // Detaches the watch from the socket and the buffer for good; called
  // before the connection's session ends.
  void Close();

 private:
  void arm();
  void onReadable(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& sock_;
  boost::beast::flat_buffer& buffer_;
  const size_t maxPending_;
  std::shared_ptr<CancelToken> gone_;  // set while a handler runs
  bool waiting_ = false;               // a wait for readability is pending
  bool armPosted_ = false;             // Start has posted the wait's beginning
  bool closed_ = false;
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CLIENT_WATCH_H_
