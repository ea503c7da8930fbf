// A small blocking HTTP/1.x client for the server tests: it sends raw bytes
// (so that tests control every byte of the request) and reads answers by
// their Content-Length. Every read gives up after a generous deadline so that
// a broken server fails a test instead of hanging it.
#ifndef VELMORIA_WEB_TEST_CLIENT_H_
#define VELMORIA_WEB_TEST_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoria::web::testing {

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For a chunked answer: the chunks as they arrived, and whether the
  // terminating chunk came.
  std::vector<std::string> chunks;
  bool complete = false;
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Conn {
 public:
  // Connects to 127.0.0.1:port (or, with `connectNow` false, only creates
  // the socket until Connect); ok() tells whether it worked.
  explicit Conn(uint16_t port, bool connectNow = true, int timeoutSeconds = 30);
  bool Connect();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // Reads one answer; `head` for answers to HEAD (no body). The body is
  // framed by Content-Length, by chunked transfer coding, or (for an answer
  // with "Connection: close" and neither) by the end of the connection.
  // False when the connection closed or failed before a whole answer
  // arrived; what did arrive is in *out.
  bool Read(Response* out, bool head = false);
  // Reads only the status line and headers of an answer.
  bool ReadHead(Response* out);
  // Reads one chunk of a chunked body; an empty *data is the terminating
  // chunk (its trailing blank line read too).
  bool ReadChunk(std::string* data);
  // True when the server closed the connection (end of stream) with no more
  // bytes pending.
  bool ClosedByPeer();
  // True when no byte is ready to read within `millis`.
  bool Quiet(int millis);
  // Makes closing this connection abort it: the server sees a reset rather
  // than an orderly end. False when the socket refused.
  bool AbortOnClose();

 private:
  bool fill();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
};

// Sends one request on a fresh connection and reads its answer.
bool Fetch(uint16_t port, std::string_view raw, Response* out, bool head = false);

// "GET <target> HTTP/1.1" with "Host: localhost".
std::string Get(std::string_view target, std::string_view method = "GET");

}  // namespace velmoria::web::testing

#endif  // VELMORIA_WEB_TEST_CLIENT_H_
