#include "web/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.h"
#include "base/cancel.h"
#include "web/client_watch.h"
#include "web/host_check.h"

namespace velmoria::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstAcceptWait{5};
constexpr std::chrono::milliseconds kMaxAcceptWait{1000};
// Bytes of an unread request body drained before closing, so that the
// client is likely to see the answer instead of a connection reset.
constexpr size_t kDrainBytes = 256 * 1024;
// Read and header buffers larger than this are released between requests.
constexpr size_t kIdleBufferBytes = 16 * 1024;
// Bodies up to this size are copied behind the header into one buffer.
constexpr size_t kCoalesceBytes = 16 * 1024;

// The Date header value of the current second, formatted once per second
// per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t last = -1;
  thread_local char buf[64];
  thread_local int len = 0;
  time_t now = std::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return {buf, static_cast<size_t>(len)};
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && rest::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The content type of a body whose handler set none.
std::string_view sniffContentType(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlStarts[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<TITLE", "<SCRIPT", "<!--",
      "<DIV", "<TABLE", "<H1", "<P", "<A", "<BR", "<IFRAME", "<STYLE", "<FONT", "<B"};
  for (std::string_view p : kHtmlStarts) {
    if (startsWithFold(s, p) && s.size() > p.size() &&
        (s[p.size()] == ' ' || s[p.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : body.substr(0, 512)) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) ||
        c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

void appendSanitized(std::string* out, std::string_view value) {
  for (char c : value) {
    out->push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
}

// How the body after the head is framed.
enum class Framing {
  kLength,   // Content-Length of the whole body (when the status allows one)
  kChunked,  // streamed with chunked transfer coding (HTTP/1.1)
  kClose,    // streamed, ended by closing the connection (HTTP/1.0)
};

// Writes the status line and headers of the answer into *out.
void serializeHead(const rest::ResponseWriter& w, int version, bool keepAlive,
                   Framing framing, std::string* out) {
  int status = w.Status();
  if (status < 100 || status > 999) status = 500;
  out->clear();
  out->append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out->append(std::to_string(status));
  out->push_back(' ');
  out->append(http::obsolete_reason(static_cast<http::status>(status)));
  out->append("\r\n");
  bool hasType = false;
  bool hasDate = false;
  for (const auto& [name, value] : w.Header().Fields()) {
    if (!validHeaderName(name) || rest::EqualFold(name, "Content-Length") ||
        rest::EqualFold(name, "Connection") || rest::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    hasType |= rest::EqualFold(name, "Content-Type");
    // A handler may set its own Date (the JSON answers use RFC 3339 form);
    // the server's HTTP-date is only the default.
    hasDate |= rest::EqualFold(name, "Date");
    out->append(name);
    out->append(": ");
    appendSanitized(out, value);
    out->append("\r\n");
  }
  const std::string& body = w.Body();
  if (!hasType && !body.empty() && bodyAllowed(status)) {
    out->append("Content-Type: ");
    out->append(sniffContentType(body));
    out->append("\r\n");
  }
  if (!hasDate) {
    out->append("Date: ");
    out->append(httpDate());
    out->append("\r\n");
  }
  if (bodyAllowed(status)) {
    if (framing == Framing::kLength) {
      out->append("Content-Length: ");
      out->append(std::to_string(body.size()));
      out->append("\r\n");
    } else if (framing == Framing::kChunked) {
      out->append("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!keepAlive) {
    out->append("Connection: close\r\n");
  } else if (version == 10) {
    out->append("Connection: keep-alive\r\n");
  }
  out->append("\r\n");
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
  ConnectionSink(tcp::socket& sock, int version, bool headOnly, bool keepAlive,
                 std::shared_ptr<CancelToken> gone)
      : sock_(sock),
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
      bodyless_ = headOnly_ || !bodyAllowed(w.Status());
      // Without chunked transfer coding (HTTP/1.0) only the end of the
      // connection marks the end of the body.
      framing_ = version_ == 10 ? Framing::kClose : Framing::kChunked;
      if (framing_ == Framing::kClose ||
          rest::EqualFold(w.Header().Get("Connection"), "close")) {
        keepAlive_ = false;
      }
      serializeHead(w, version_, keepAlive_, framing_, &head_);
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
    auto [ec, n] = co_await asio::async_write(
        sock_, std::span<const asio::const_buffer>(bufs.data(), used), kUseTuple);
    body.clear();
    if (ec) {
      failed_ = true;
      gone_->Fire();
      co_return false;
    }
    co_return true;
  }

  tcp::socket& sock_;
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

// A plain-text answer that the server gives on its own before closing.
std::string plainAnswer(int status) {
  std::string text = std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " +
         std::string(httpDate()) + "\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool retryAcceptAtOnce(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

std::string formatWait(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The default answer to a request refused by the host check.
asio::awaitable<void> refuseHost(rest::ResponseWriter& w, rest::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(403);
  w.Write("host not allowed");
  co_return;
}

bool loopbackAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

}  // namespace

struct Server::Impl {
  rest::RawHTTPHandler handler;
  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  Error fatal;
  // Set by Listen: whether requests are held to the host check.
  bool checkHosts = false;

  Impl(rest::RawHTTPHandler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    if (!options.hostRefused) options.hostRefused = refuseHost;
    unsigned n = options.ioThreads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  ~Impl() {
    acceptor.reset();
    // Contexts go in reverse order; sessions of every context are destroyed
    // with it.
    while (!contexts.empty()) contexts.pop_back();
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket sock);
};

asio::awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer timer(*contexts[0]);
  std::chrono::milliseconds wait{0};
  size_t next = 0;
  for (;;) {
    asio::io_context& target = *contexts[next];
    auto [ec, sock] = co_await acceptor->async_accept(target, kUseTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) break;
      if (retryAcceptAtOnce(ec)) continue;
      if (temporaryAcceptError(ec)) {
        wait = wait.count() == 0 ? kFirstAcceptWait : std::min(wait * 2, kMaxAcceptWait);
        std::fprintf(stderr, "http: Accept error: %s; retrying in %s\n", ec.message().c_str(),
                     formatWait(wait).c_str());
        timer.expires_after(wait);
        co_await timer.async_wait(kUseTuple);
        if (stopping) break;
        continue;
      }
      fatal = Error::New(ec.message());
      break;
    }
    wait = std::chrono::milliseconds{0};
    next = (next + 1) % contexts.size();
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(target, session(std::move(sock)), asio::detached);
  }
  stopAll();
}

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
  boost::system::error_code ignored;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ignored); !ignored) remote = endpointText(ep);
  beast::flat_buffer buffer;
  // Bytes of the next request read while a handler runs stay in `buffer`.
  auto watch = std::make_shared<ClientWatch>(sock, buffer, options.maxHeaderBytes);
  std::string head;
  bool drain = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    // The body bound is applied once the whole header is in: a declared
    // length above it is known then, and a chunked body is cut at it.
    parser.body_limit(boost::none);

    auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, kUseTuple);
    bool bodyTooLarge = false;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await asio::async_write(sock, asio::buffer(plainAnswer(431)), kUseTuple);
        drain = true;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await asio::async_write(sock, asio::buffer(plainAnswer(400)), kUseTuple);
        drain = true;
      }
      break;
    }
    auto& msg = parser.get();
    if (ambiguousRequest(msg)) {
      co_await asio::async_write(sock, asio::buffer(plainAnswer(400)), kUseTuple);
      drain = true;
      break;
    }
    if (auto length = parser.content_length(); length && *length > options.maxBodyBytes) {
      bodyTooLarge = true;
    }
    parser.body_limit(options.maxBodyBytes);
    if (!bodyTooLarge && !parser.is_done()) {
      auto expect = msg[http::field::expect];
      if (rest::EqualFold(expect, "100-continue") && msg.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(
            sock, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
        if (wec) break;
      }
      auto [bec, bn] = co_await http::async_read(sock, buffer, parser, kUseTuple);
      if (bec == http::error::body_limit) {
        bodyTooLarge = true;
      } else if (bec) {
        if (bec.category() == http::make_error_code(http::error::bad_target).category() &&
            bec != http::error::end_of_stream && bec != http::error::partial_message) {
          co_await asio::async_write(sock, asio::buffer(plainAnswer(400)), kUseTuple);
        }
        break;
      }
    }

    rest::Request req;
    int version = msg.version() == 10 ? 10 : 11;
    if (Error err = rest::Request::Parse(std::string(msg.method_string()),
                                         std::string(msg.target()), version, &req);
        !err.ok()) {
      co_await asio::async_write(sock, asio::buffer(plainAnswer(400)), kUseTuple);
      drain = true;
      break;
    }
    for (const auto& field : msg) {
      req.Header().Add(field.name_string(), field.value());
    }
    req.SetRemoteAddr(remote);
    if (bodyTooLarge) {
      req.SetBodyTooLarge();
    } else {
      req.Body() = std::move(msg.body());
    }
    bool keepAlive = msg.keep_alive() && !bodyTooLarge;
    bool headOnly = req.Method() == "HEAD";

    const rest::RawHTTPHandler& serve =
        checkHosts && req.Header().Has("Host") &&
                !HostAllowed(req.Header().Get("Host"), options.extraHosts)
            ? options.hostRefused
            : handler;

    rest::ResponseWriter w;
    ConnectionSink sink(sock, version, headOnly, keepAlive, req.ClientGone());
    w.SetSink(&sink);
    std::exception_ptr failure;
    watch->Start(req.ClientGone());
    try {
      co_await serve(w, req);
    } catch (...) {
      failure = std::current_exception();
    }
    watch->Stop();
    if (failure) {
      std::string what = "unknown failure";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::fprintf(stderr, "http: handler failure serving %s: %s\n", remote.c_str(), what.c_str());
      break;
    }
    if (w.Streaming()) {
      bool more = co_await sink.Finish(w);
      if (!more) {
        drain = bodyTooLarge && !w.Aborted();
        break;
      }
      continue;
    }
    // An answer that the handler gave up before any of it was sent: closing
    // without an answer is all that tells the client it failed.
    if (w.Aborted()) break;
    if (rest::EqualFold(w.Header().Get("Connection"), "close")) keepAlive = false;

    serializeHead(w, version, keepAlive, Framing::kLength, &head);
    const std::string& body = w.Body();
    bool sendBody = !headOnly && bodyAllowed(w.Status()) && !body.empty();
    boost::system::error_code wec;
    if (sendBody && body.size() <= kCoalesceBytes) {
      head.append(body);
      std::tie(wec, std::ignore) = co_await asio::async_write(sock, asio::buffer(head), kUseTuple);
    } else if (sendBody) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      std::tie(wec, std::ignore) = co_await asio::async_write(sock, bufs, kUseTuple);
    } else {
      std::tie(wec, std::ignore) = co_await asio::async_write(sock, asio::buffer(head), kUseTuple);
    }
    if (wec) break;
    if (!keepAlive) {
      drain = bodyTooLarge;
      break;
    }
    // An idle connection keeps little memory: drop a read buffer that grew
    // for a large request once nothing of the next one is in it.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
    if (head.capacity() > kIdleBufferBytes) std::string().swap(head);
  }
  watch->Close();
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) {
    // Read (and drop) what the client still sends, up to a bound, so that
    // closing does not reset the connection before it read the answer.
    std::array<char, 16 * 1024> scratch;
    size_t total = 0;
    while (total < kDrainBytes) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(scratch), kUseTuple);
      if (rec) break;
      total += rn;
    }
  }
  sock.close(ignored);
}

Server::Server(rest::RawHTTPHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() = default;

Error Server::Listen(std::string_view addr) {
  std::string host, port;
  std::string_view text = addr;
  if (text.empty()) {
    port = "0";
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::New("listen " + std::string(addr) + ": missing port in address");
    }
    host.assign(text.substr(0, colon));
    port.assign(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Error::New("listen " + std::string(addr) + ": too many colons in address");
    }
    if (port.empty()) port = "0";
  }
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error::New("listen " + std::string(addr) + ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All local addresses: the IPv6 wildcard that also takes IPv4, or the
    // IPv4 wildcard on hosts without IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(nullptr, port.c_str(), &hints, &res); rc != 0) {
      return Error::New("listen " + std::string(addr) + ": " + gai_strerror(rc));
    }
    uint16_t p = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
    freeaddrinfo(res);
    candidates.emplace_back(asio::ip::address_v6::any(), p);
    candidates.emplace_back(asio::ip::address_v4::any(), p);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Error::New("listen " + std::string(addr) + ": " + gai_strerror(rc));
    }
    // IPv4 addresses first, as a host name often resolves to both.
    for (int family : {AF_INET, AF_INET6}) {
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != family) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        candidates.push_back(ep);
      }
    }
    freeaddrinfo(res);
    if (candidates.empty()) {
      return Error::New("listen " + std::string(addr) + ": no address for host");
    }
    candidates.resize(1);
  }

  boost::system::error_code ec;
  for (const tcp::endpoint& ep : candidates) {
    impl_->acceptor.emplace(*impl_->contexts[0]);
    tcp::acceptor& a = *impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) continue;  // e.g. no IPv6 on this host: try the next one
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl_->checkHosts = loopbackAddress(ep.address()) || !impl_->options.extraHosts.empty();
      return Error();
    }
    // A host with IPv6 switched off refuses the IPv6 wildcard: fall back to
    // the IPv4 one. Any other bind or listen failure is final.
    if (candidates.size() > 1 && &ep == &candidates.front() &&
        (ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::address_family_not_supported)) {
      continue;
    }
    break;
  }
  impl_->acceptor.reset();
  return Error::New("listen " + std::string(addr) + ": " + ec.message());
}

bool Server::ListensOnLoopback() const {
  boost::system::error_code ec;
  if (!impl_->acceptor) return false;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return !ec && loopbackAddress(ep.address());
}

std::string Server::Addr() const {
  boost::system::error_code ec;
  if (!impl_->acceptor) return {};
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  if (!impl_->acceptor) return 0;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error Server::Serve() {
  if (!impl_->acceptor) return Error::New("serve: not listening");
  asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([ctx = impl_->contexts[i].get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  {
    auto guard = asio::make_work_guard(*impl_->contexts[0]);
    impl_->contexts[0]->run();
  }
  impl_->stopAll();
  for (auto& t : threads) t.join();
  return impl_->fatal;
}

void Server::Shutdown() {
  Impl* impl = impl_.get();
  impl->stopping = true;
  asio::post(*impl->contexts[0], [impl] {
    boost::system::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
}

}  // namespace velmoria::web
