#include "web/server/session.h"

#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.h"
#include "base/cancel.h"
#include "web/server/client_watch.h"
#include "web/server/host_check.h"
#include "web/server/response_head.h"

namespace velmoria::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of an unread request body drained before closing, so that the
// client is likely to see the answer instead of a connection reset.
constexpr size_t kDrainBytes = 256 * 1024;
// A read buffer larger than this is released between requests.
constexpr size_t kIdleBufferBytes = 16 * 1024;
// Bodies up to this size are copied behind the header into one buffer.
constexpr size_t kCoalesceBytes = 16 * 1024;
// Bytes one read may add to a body: its budget share is grown by this much
// ahead of each read.
constexpr size_t kBodyStep = 64 * 1024;

using Clock = ConnDeadline::Clock;

// Writes all of `bufs`; the connection's deadline gives up when no byte
// goes out for `limit` (each write that makes progress moves it on).
// `bufs` is taken by value: the coroutine may outlive the caller's
// expression that made it (the bytes it names must stay, as for any write).
template <class Buffers>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> writeTimed(
    tcp::socket& sock, Buffers bufs, ConnDeadline& deadline,
    std::chrono::milliseconds limit) {
  deadline.Arm(limit);
  size_t last = 0;
  auto progress = [&deadline, &last, limit](const boost::system::error_code& ec,
                                            size_t n) -> size_t {
    if (ec) return 0;
    if (n != last) {
      last = n;
      deadline.Arm(limit);
    }
    return kBodyStep;
  };
  auto result = co_await asio::async_write(sock, bufs, progress, kUseTuple);
  deadline.Disarm();
  co_return result;
}

// Reads (and drops) what the client still sends, up to kDrainBytes, so
// that closing does not reset the connection before it read the answer;
// the connection's deadline bounds the time. A coroutine of its own: its
// scratch buffer then takes memory only while a connection drains, not in
// the frame of every session.
asio::awaitable<void> drainInput(tcp::socket& sock) {
  std::array<char, 16 * 1024> scratch;
  size_t total = 0;
  while (total < kDrainBytes) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    total += n;
  }
}

// True when the header of a request leaves its framing or its target host
// in doubt, which a proxy in front might resolve differently: a
// Transfer-Encoding other than exactly "chunked" (or in an HTTP/1.0
// request), one together with Content-Length, Content-Length values that
// differ, and an HTTP/1.1 request without Host or with more than one.
template <class Fields>
bool ambiguousRequest(const http::request<http::string_body, Fields>& msg) {
  auto [teFirst, teLast] = msg.equal_range(http::field::transfer_encoding);
  if (teFirst != teLast) {
    if (std::next(teFirst) != teLast || msg.version() < 11 ||
        msg.count(http::field::content_length) != 0 ||
        !rest::EqualFold(TrimBlanks(teFirst->value()), "chunked")) {
      return true;
    }
  }
  auto [clFirst, clLast] = msg.equal_range(http::field::content_length);
  for (auto it = clFirst; it != clLast; ++it) {
    if (TrimBlanks(it->value()) != TrimBlanks(clFirst->value())) return true;
  }
  if (msg.version() >= 11 && msg.count(http::field::host) != 1) return true;
  return false;
}

// Sends the answer of one request as a stream (rest::ResponseWriter::Flush):
// the head on the first Send, then one chunk per Send, and Finish ends it.
class ConnectionSink final : public rest::StreamSink {
 public:
  ConnectionSink(tcp::socket& sock, ConnDeadline& deadline, std::chrono::milliseconds writeLimit,
                 int version, bool headOnly, bool keepAlive, std::shared_ptr<CancelToken> gone)
      : sock_(sock),
        deadline_(deadline),
        writeLimit_(writeLimit),
        version_(version),
        headOnly_(headOnly),
        keepAlive_(keepAlive),
        gone_(std::move(gone)) {}

  asio::awaitable<bool> Send(rest::ResponseWriter& w) override {
    if (failed_) co_return false;
    bool ok = co_await write(w, /*last=*/false);
    co_return ok;
  }

  // Sends what the handler wrote after its last Flush and ends the body.
  // False when the connection cannot carry another request: the client is
  // gone, the handler aborted the answer, or the end of the body is the end
  // of the connection.
  asio::awaitable<bool> Finish(rest::ResponseWriter& w) {
    if (failed_ || w.Aborted()) co_return false;
    bool ok = co_await write(w, /*last=*/true);
    co_return ok && keepAlive_;
  }

 private:
  asio::awaitable<bool> write(rest::ResponseWriter& w, bool last) {
    std::string& body = w.MutableBody();
    std::array<asio::const_buffer, 4> bufs;
    size_t used = 0;
    if (!started_) {
      started_ = true;
      bodyless_ = headOnly_ || !BodyAllowed(w.Status());
      // Without chunked transfer coding (HTTP/1.0) only the end of the
      // connection marks the end of the body.
      framing_ = version_ == 10 ? Framing::kClose : Framing::kChunked;
      if (framing_ == Framing::kClose ||
          rest::EqualFold(w.Header().Get("Connection"), "close")) {
        keepAlive_ = false;
      }
      SerializeHead(w, version_, keepAlive_, framing_, &head_);
      bufs[used++] = asio::buffer(head_);
    }
    if (bodyless_) body.clear();
    bool chunked = framing_ == Framing::kChunked && !bodyless_;
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kCrlfLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    char sizeLine[24];
    if (!body.empty()) {
      if (chunked) {
        int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", body.size());
        bufs[used++] = asio::buffer(sizeLine, static_cast<size_t>(n));
      }
      bufs[used++] = asio::buffer(body);
      if (chunked) bufs[used++] = asio::buffer(last ? kCrlfLast : kCrlf);
    } else if (chunked && last) {
      bufs[used++] = asio::buffer(kLast);
    }
    if (used == 0) co_return true;
    auto [ec, n] = co_await writeTimed(
        sock_, std::span<const asio::const_buffer>(bufs.data(), used), deadline_, writeLimit_);
    body.clear();
    if (ec) {
      failed_ = true;
      gone_->Fire();
      co_return false;
    }
    co_return true;
  }

  tcp::socket& sock_;
  ConnDeadline& deadline_;
  const std::chrono::milliseconds writeLimit_;
  const int version_;
  const bool headOnly_;
  bool keepAlive_;
  std::shared_ptr<CancelToken> gone_;
  Framing framing_ = Framing::kChunked;
  bool started_ = false;
  bool bodyless_ = false;
  bool failed_ = false;
  std::string head_;
};

// What a connection does after one of its requests.
enum class AfterRequest {
  kNext,   // reads the next request
  kClose,  // closes at once
  kDrain,  // reads what the client still sends, then closes
};

// One request of a connection: its head and body read, its handler run and
// its answer sent. A coroutine of its own, so that the parser, the request,
// the answer's writer and its head take memory only while a request is
// served, not while the connection waits for the next one.
asio::awaitable<AfterRequest> serveRequest(tcp::socket& sock, beast::flat_buffer& buffer,
                                           const SessionSettings& settings,
                                           ConnDeadline& deadline, ClientWatch& watch,
                                           const std::string& remote) {
  const ServerOptions& options = *settings.options;
  const HttpTimeouts& limits = options.timeouts;
  auto answer = [&](std::string_view text) {
    return writeTimed(sock, asio::buffer(text.data(), text.size()), deadline, limits.write);
  };
  std::string head;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
  // The body bound is applied once the whole header is in: a declared
  // length above it is known then, and a chunked body is cut at it.
  parser.body_limit(boost::none);
  // The memory this request's body holds of the server's budget; given
  // back when the request ends.
  BodyBudget::Share bodyShare(settings.bodyBudget);

  auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, kUseTuple);
  bool bodyTooLarge = false;
  if (ec) {
    if (deadline.Expired()) co_return AfterRequest::kClose;
    if (ec == http::error::header_limit) {
      co_await answer(PlainAnswer(431));
      co_return AfterRequest::kDrain;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await answer(PlainAnswer(400));
      co_return AfterRequest::kDrain;
    }
    co_return AfterRequest::kClose;
  }
  auto& msg = parser.get();
  if (ambiguousRequest(msg)) {
    co_await answer(PlainAnswer(400));
    co_return AfterRequest::kDrain;
  }
  if (auto length = parser.content_length(); length && *length > options.maxBodyBytes) {
    bodyTooLarge = true;
  }
  parser.body_limit(options.maxBodyBytes);
  bool overBudget = false;
  if (!bodyTooLarge && !parser.is_done()) {
    auto expect = msg[http::field::expect];
    if (rest::EqualFold(expect, "100-continue") && msg.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await answer(kContinue);
      if (wec) co_return AfterRequest::kClose;
    }
    // The body's time: its limit from the end of the head, plus a second
    // (by default) per 64 KiB of its declared length, or, for a chunked
    // body, of what arrived so far.
    const Clock::time_point bodyStart = Clock::now();
    const auto declared = parser.content_length();
    auto bodyLimit = [&](uint64_t bytes) {
      return bodyStart + limits.body + limits.bodyPer64KiB * ((bytes + kBodyStep - 1) / kBodyStep);
    };
    deadline.ArmAt(bodyLimit(declared ? *declared : 0));
    boost::system::error_code bec;
    // A declared length takes its share at once (so that of many bodies
    // arriving together those that fit complete, and the others are
    // refused before they send much); a chunked body grows its share
    // ahead of each read.
    if (declared && !bodyShare.GrowTo(static_cast<size_t>(*declared))) overBudget = true;
    while (!overBudget && !parser.is_done()) {
      const size_t got = msg.body().size();
      if (!declared && !bodyShare.GrowTo(got + kBodyStep)) {
        overBudget = true;
        break;
      }
      std::tie(bec, std::ignore) =
          co_await http::async_read_some(sock, buffer, parser, kUseTuple);
      if (bec) break;
      if (!declared) deadline.ArmAt(bodyLimit(msg.body().size()));
    }
    if (deadline.Expired()) co_return AfterRequest::kClose;
    if (overBudget) {
      // Request bodies hold all the memory they may: this one is refused.
      co_await answer(PlainAnswer(503));
      co_return AfterRequest::kDrain;
    }
    if (bec == http::error::body_limit) {
      bodyTooLarge = true;
    } else if (bec) {
      if (bec.category() == http::make_error_code(http::error::bad_target).category() &&
          bec != http::error::end_of_stream && bec != http::error::partial_message) {
        co_await answer(PlainAnswer(400));
      }
      co_return AfterRequest::kClose;
    }
  }
  // No limit while the handler runs, except on its writes.
  deadline.Disarm();

  rest::Request req;
  int version = msg.version() == 10 ? 10 : 11;
  if (Error err = rest::Request::Parse(std::string(msg.method_string()),
                                       std::string(msg.target()), version, &req);
      !err.ok()) {
    co_await answer(PlainAnswer(400));
    co_return AfterRequest::kDrain;
  }
  for (const auto& field : msg) {
    req.Header().Add(field.name_string(), field.value());
  }
  req.SetRemoteAddr(remote);
  if (bodyTooLarge) {
    req.SetBodyTooLarge();
    bodyShare.Release();
  } else {
    req.Body() = std::move(msg.body());
  }
  bool keepAlive = msg.keep_alive() && !bodyTooLarge;
  bool headOnly = req.Method() == "HEAD";

  const rest::RawHTTPHandler& serve =
      settings.checkHosts && req.Header().Has("Host") &&
              !HostAllowed(req.Header().Get("Host"), options.extraHosts)
          ? options.hostRefused
          : *settings.handler;

  rest::ResponseWriter w;
  // The answer headers are borrowed from the options, which outlive the
  // connection; a handler adds a few of its own.
  if (!options.answerHeaders.empty()) w.Header().Lead(&options.answerHeaders);
  w.Header().Reserve(4);
  ConnectionSink sink(sock, deadline, limits.write, version, headOnly, keepAlive,
                      req.ClientGone());
  w.SetSink(&sink);
  std::exception_ptr failure;
  watch.Start(req.ClientGone());
  try {
    co_await serve(w, req);
  } catch (...) {
    failure = std::current_exception();
  }
  watch.Stop();
  if (failure) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "http: handler failure serving %s: %s\n", remote.c_str(), what.c_str());
    co_return AfterRequest::kClose;
  }
  // The body is no longer held.
  req.Body().clear();
  req.Body().shrink_to_fit();
  bodyShare.Release();
  if (w.Streaming()) {
    bool more = co_await sink.Finish(w);
    if (!more) co_return bodyTooLarge && !w.Aborted() ? AfterRequest::kDrain : AfterRequest::kClose;
    co_return AfterRequest::kNext;
  }
  // An answer that the handler gave up before any of it was sent: closing
  // without an answer is all that tells the client it failed.
  if (w.Aborted()) co_return AfterRequest::kClose;
  if (rest::EqualFold(w.Header().Get("Connection"), "close")) keepAlive = false;

  const std::string& body = w.Body();
  bool sendBody = !headOnly && BodyAllowed(w.Status()) && !body.empty();
  const bool coalesce = sendBody && body.size() <= kCoalesceBytes;
  SerializeHead(w, version, keepAlive, Framing::kLength, &head, coalesce ? body.size() : 0);
  boost::system::error_code wec;
  if (coalesce) {
    head.append(body);
    std::tie(wec, std::ignore) = co_await answer(head);
  } else if (sendBody) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    std::tie(wec, std::ignore) = co_await writeTimed(sock, bufs, deadline, limits.write);
  } else {
    std::tie(wec, std::ignore) = co_await answer(head);
  }
  if (wec) co_return AfterRequest::kClose;
  if (!keepAlive) co_return bodyTooLarge ? AfterRequest::kDrain : AfterRequest::kClose;
  // An idle connection keeps little memory: drop a read buffer that grew
  // for a large request once nothing of the next one is in it.
  if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  co_return AfterRequest::kNext;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> ServeConnection(tcp::socket sock, const SessionSettings& settings) {
  const ServerOptions& options = *settings.options;
  const HttpTimeouts& limits = options.timeouts;
  boost::system::error_code ignored;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ignored); !ignored) remote = EndpointText(ep);
  beast::flat_buffer buffer;
  // Bytes of the next request read while a handler runs stay in `buffer`.
  auto watch = std::make_shared<ClientWatch>(sock, buffer, options.maxHeaderBytes);
  // Every phase below arms the connection's one time limit with its own.
  auto deadline = std::make_shared<ConnDeadline>(sock);
  deadline->Start();
  struct EndDeadline {
    ConnDeadline& d;
    ~EndDeadline() { d.Close(); }
  } endDeadline{*deadline};
  bool drain = false;
  bool firstRequest = true;
  for (;;) {
    // Waiting for a request: the connection counts as idle (it may be
    // closed when descriptors run short) until its first byte is in.
    if (buffer.size() == 0) {
      deadline->Arm(firstRequest ? limits.firstRequest : limits.keepAlive);
      deadline->EnterIdle(settings.idle);
      auto [rec, rn] =
          co_await sock.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kUseTuple);
      deadline->LeaveIdle();
      if (rec) break;  // closed by the client, failed, or waited too long
      buffer.commit(rn);
    }
    firstRequest = false;
    // The whole head must follow within its limit of the first byte.
    deadline->Arm(limits.head);

    const AfterRequest next =
        co_await serveRequest(sock, buffer, settings, *deadline, *watch, remote);
    if (next == AfterRequest::kNext) continue;
    drain = next == AfterRequest::kDrain;
    break;
  }
  watch->Close();
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  if (drain && !deadline->Expired()) {
    deadline->Arm(limits.head);
    co_await drainInput(sock);
  }
  sock.close(ignored);
}

}  // namespace velmoria::web
