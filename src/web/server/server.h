// The HTTP/1.x server: one listening TCP socket, one I/O thread per core,
// each connection served by a coroutine that handles its requests one after
// the other (persistent connections for HTTP/1.1, and for HTTP/1.0 with
// "Connection: keep-alive"), many connections at once.
//
// This file holds the listener (address parsing, accepting, the I/O
// threads); each connection is served by a session (web/server/session.h), whose
// answers' heads are written by web/response_head.h.
//
// For every request the server reads the header and the body, hands a
// rest::Request and an empty rest::ResponseWriter to the handler, and when the
// handler's coroutine completes sends the whole answer with Date,
// Content-Length (not for 1xx, 204 and 304) and, when the handler set none
// and the body is not empty, a Content-Type guessed from the body's first
// bytes ("text/html; charset=utf-8" for an HTML document, "text/plain;
// charset=utf-8" for other text, else "application/octet-stream"). Answers
// to HEAD carry the headers only. CR, LF and NUL in header values set by a
// handler are replaced by blanks.
//
// Streamed answers: the writer's Flush sends the head at once, without
// Content-Length: with "Transfer-Encoding: chunked" for HTTP/1.1, each Flush
// one chunk, and after the handler returns the rest and the terminating
// chunk; for HTTP/1.0 the body goes out as it is and the connection is
// closed at its end. A handler that calls Abort ends a streamed answer
// without the terminating chunk and the connection is closed; an aborted
// answer that was never flushed is not sent at all (the connection is
// closed without an answer), as it would look whole to the client.
//
// While a handler runs, the server watches its connection: when the client
// closes it or it fails, the request's ClientGone token fires. Bytes of a
// next, pipelined request read meanwhile are kept for it.
//
// Limits that protect the process:
//  - the request line and headers together may be at most kMaxHeaderBytes
//    (64 KiB); a larger header is answered 431 and the connection closed;
//  - a request body is read up to kMaxBodyBytes (10 MiB); a larger body is
//    not kept: the handler still runs, its form fields from the body count as
//    empty (Request::BodyTooLarge), and the connection is closed after the
//    answer;
//  - a request the parser cannot read is answered 400 and the connection
//    closed.
//  - request bodies held at once, over all connections, at most
//    ServerOptions::bodyBudgetBytes (64 MiB): a body that finds the budget
//    spent is answered 503 and the connection closed (see body_budget.h);
//  - time (HttpTimeouts): a new connection that sends nothing is closed
//    after 30 s, one that sends nothing after an answer after 75 s; a
//    request head must be complete within 30 s of its first byte, a body
//    within 30 s of the end of its head plus 1 s per 64 KiB; an answer that
//    makes no progress (the client takes no byte) for 30 s is abandoned.
//    A connection past a limit is closed without an answer. While a handler
//    runs nothing is timed but its writes (a report view may wait for a
//    database connection as long as its client stays);
//  - descriptors: when an accepted connection leaves fewer than
//    ServerOptions::descriptorReserve (64) descriptors below the soft
//    RLIMIT_NOFILE, or accepting fails for lack of descriptors, the oldest
//    connections that wait for a request are closed, so that new requests
//    (health checks included) are still answered.
//
// Answer headers: every answer that a handler gives (the host refusal's
// too) starts with ServerOptions::answerHeaders set; a handler may change
// or remove them.
//
// Host check: a request whose Host header is not allowed by HostAllowed
// (web/server/host_check.h) does not reach the handler, whatever address the
// server listens on: ServerOptions::hostRefused answers it (by default 403
// with the plain text "host not allowed"). A request without Host
// (HTTP/1.0) is let through.
//
// A handler whose coroutine throws ends its request: the server writes
// "http: handler failure serving <client>: <what>" to standard error and
// closes the connection without an answer; other connections go on.
//
// Accept failures: running out of file descriptors or kernel memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) writes "http: Accept error: <error>; retrying in
// <wait>" to standard error and retries after a wait that starts at 5ms,
// doubles with each consecutive failure up to 1s, and starts again after a
// success. Any other accept failure ends Serve with that error.
//
// Thread safety: Listen and Serve are called from one thread, in that order.
// Shutdown, Addr and Port may be called from any thread once Listen
// succeeded.
#ifndef VELMORIA_WEB_SERVER_H_
#define VELMORIA_WEB_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rest/http.h"

namespace velmoria::web {

inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr size_t kBodyBudgetBytes = 64 * 1024 * 1024;
inline constexpr int kDescriptorReserve = 64;

// The time limits of a connection (see the file comment).
struct HttpTimeouts {
  // A new connection's first byte.
  std::chrono::milliseconds firstRequest{30000};
  // The next request's first byte after an answer.
  std::chrono::milliseconds keepAlive{75000};
  // A request head, from its first byte.
  std::chrono::milliseconds head{30000};
  // A body, from the end of its head, plus bodyPer64KiB per 64 KiB of it
  // (its Content-Length, or for a chunked body what arrived so far).
  std::chrono::milliseconds body{30000};
  std::chrono::milliseconds bodyPer64KiB{1000};
  // An answer that makes no progress.
  std::chrono::milliseconds write{30000};

  // Every limit multiplied by `factor` (for tests: the same rules on a
  // shorter clock), each at least one millisecond.
  HttpTimeouts Scaled(double factor) const;
};

struct ServerOptions {
  // I/O threads; 0 means one per processor the process may run on
  // (base/cores.h).
  unsigned ioThreads = 0;
  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  // Host names accepted besides IP literals and local names (lower case);
  // when not empty the host check applies on any listen address.
  std::vector<std::string> extraHosts = {};
  // Answers a request refused by the host check; empty for the plain 403.
  rest::RawHTTPHandler hostRefused = {};
  // Headers every answer starts with (see the file comment).
  std::vector<std::pair<std::string, std::string>> answerHeaders = {};
  HttpTimeouts timeouts = {};
  // Request bodies held at once over all connections; 0: no limit.
  size_t bodyBudgetBytes = kBodyBudgetBytes;
  int descriptorReserve = kDescriptorReserve;
};

class Server {
 public:
  // `handler` answers every request (usually NewDispatcher over a Router).
  explicit Server(rest::RawHTTPHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port". An empty host listens on all
  // local addresses, port 0 takes a free port chosen by the system, and an
  // empty address means both. A host name is resolved and the first address
  // is used. Returns the system's error text, prefixed by "listen <addr>: ".
  Error Listen(std::string_view addr);

  // True when the bound address is a loopback address.
  bool ListensOnLoopback() const;

  // The bound address as "host:port" and the bound port.
  std::string Addr() const;
  uint16_t Port() const;

  // Serves until a fatal accept error (returned) or Shutdown (no error).
  // REQUIRES: Listen succeeded.
  Error Serve();

  // Makes Serve return: stops accepting and stops the I/O threads; open
  // connections are dropped. Safe from any thread, also before Serve.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_SERVER_H_
