/*
 * Talks to a server over a loopback TCP socket with blocking calls and splits the bytes it gets
 * back into answers. Received bytes gather in one buffer per connection; the parsing methods take
 * what they need from its front and call fill for more. What lies past one answer stays there for
 * the next call, so several answers can be read in turn from one connection.
 */
#include "web/server/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "rest/http.h"

namespace velmoria::web::testing {

// The first match wins, ignoring case. A missing field gives the same empty string as an empty
// value; HasHeader tells them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (rest::EqualFold(k, name)) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (rest::EqualFold(k, name)) return true;
  }
  return false;
}

Conn::Conn(uint16_t port, bool connectNow, int timeoutSeconds) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // These limits apply to a single blocking socket call, so an answer that trickles in may take
  // longer in total.
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connectNow) Connect();
}

bool Conn::Connect() {
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the descriptor again.
    fd_ = -1;
    return false;
  }
  return true;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// End of stream, timeout and error all give false.
bool Conn::fill() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

bool Conn::ReadChunk(std::string* data) {
  data->clear();
  size_t eol;
  while ((eol = buf_.find("\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  char* end = nullptr;
  // Parsing stops at the first character that is not a hex digit. For "5\r\nhello\r\n" the size
  // line's 3 bytes go, then 7 more are needed: 5 of data and the closing line break.
  size_t len = std::strtoull(buf_.c_str(), &end, 16);
  if (end == buf_.c_str()) return false;
  buf_.erase(0, eol + 2);
  while (buf_.size() < len + 2) {
    if (!fill()) return false;
  }
  if (buf_.compare(len, 2, "\r\n") != 0) return false;
  data->assign(buf_, 0, len);
  buf_.erase(0, len + 2);
  return true;
}

bool Conn::Read(Response* out, bool head) {
  if (!ReadHead(out)) return false;
  // The final answer is still to come and takes another Read.
  if (out->status / 100 == 1) return true;  // interim answer: no body
  if (head || out->status == 204 || out->status == 304) return true;
  if (rest::EqualFold(out->Header("Transfer-Encoding"), "chunked")) {
    std::string chunk;
    for (;;) {
      if (!ReadChunk(&chunk)) return false;
      if (chunk.empty()) break;
      out->body += chunk;
      // The moved-from string can be reused because ReadChunk clears it first.
      out->chunks.push_back(std::move(chunk));
    }
    out->complete = true;
    return true;
  }
  if (!out->HasHeader("Content-Length")) {
    if (!rest::EqualFold(out->Header("Connection"), "close")) return true;
    // The body is whatever arrives until fill fails.
    while (fill()) {
    }
    out->body = std::move(buf_);
    buf_.clear();
    return true;
  }
  size_t len = std::strtoull(out->Header("Content-Length").c_str(), nullptr, 10);
  while (buf_.size() < len) {
    if (!fill()) return false;
  }
  out->body = buf_.substr(0, len);
  buf_.erase(0, len);
  return true;
}

bool Conn::ReadHead(Response* out) {
  *out = Response();
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  // These views point into buf_, so its erase must wait until the fields are copied out.
  std::string_view block(buf_.data(), end);
  size_t eol = block.find("\r\n");
  std::string_view statusLine = block.substr(0, eol);
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return false;
  out->version.assign(statusLine.substr(0, sp));
  // "HTTP/1.1 200 OK" has its first space at 8, so the three characters from 9 give 200.
  out->status = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  std::string_view rest = eol == std::string_view::npos ? "" : block.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  buf_.erase(0, end + 4);
  return true;
}

bool Conn::ClosedByPeer() {
  if (!buf_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // The probe took a byte of real data; keeping it lets a later read see it.
    buf_.push_back(c);
    return false;
  }
}

bool Conn::AbortOnClose() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger lg{1, 0};
  return ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

bool Conn::Quiet(int millis) {
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // Only a timeout returns 0; a closed connection polls as readable and so is not quiet.
  return ::poll(&p, 1, millis) == 0;
}

bool Fetch(uint16_t port, std::string_view raw, Response* out, bool head) {
  Conn c(port);
  return c.ok() && c.Send(raw) && c.Read(out, head);
}

std::string Get(std::string_view target, std::string_view method) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

}  // namespace velmoria::web::testing
