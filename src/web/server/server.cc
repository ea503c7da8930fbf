/*
 * Listens on one TCP socket and spreads the accepted connections over several single-threaded I/O
 * contexts, one session coroutine per connection. Listen turns an address into endpoints and
 * leaves a bound acceptor on context 0; Serve then runs the accept loop there on the calling
 * thread and gives the other contexts a thread each. The sessions share one settings block that
 * points at the handler, options, body budget and idle list held by Impl. Shutdown sets a flag and
 * posts the acceptor's close to context 0; the accept loop then stops all contexts, so that Serve
 * can join its threads and return.
 */
#include "web/server/server.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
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

#include "base/cores.h"
#include "web/server/session.h"

namespace velmoria::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstAcceptWait{5};
constexpr std::chrono::milliseconds kMaxAcceptWait{1000};

// The values are errno numbers only in the system category, so an error of another category is
// never taken for a temporary one. acceptLoop tries closing idle connections for EMFILE before it
// asks here.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Errors that concern one connection or one call, such as a client that left before it was
// accepted (ECONNABORTED) or a signal (EINTR). The listener still works, so the loop accepts again
// without a wait or a message.
bool retryAcceptAtOnce(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

// Only whole seconds are written in seconds: 1000 gives "1s", 640 gives "640ms".
std::string formatWait(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The default answer to a request refused by the host check.
asio::awaitable<void> refuseHost(rest::ResponseWriter& w, rest::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(403);
  w.Write("host not allowed");
  co_return;
}

// The soft limit of open descriptors, or 0 when there is none to mind.
size_t openFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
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
  BodyBudget bodyBudget;
  IdleList idle;
  // What the sessions share.
  SessionSettings settings;

  Impl(rest::RawHTTPHandler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), bodyBudget(options.bodyBudgetBytes) {
    if (!options.hostRefused) options.hostRefused = refuseHost;
    // The sessions get pointers into this object, so an Impl has to stay at one address while
    // sessions live; Server keeps it behind a unique_ptr.
    settings.handler = &handler;
    settings.options = &options;
    settings.bodyBudget = &bodyBudget;
    settings.idle = &idle;
    unsigned n = options.ioThreads;
    if (n == 0) n = UsableCores();
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  ~Impl() {
    // The acceptor refers to contexts[0] and must go before it. The contexts are emptied here in
    // the body, while the members that the sessions point to still exist.
    acceptor.reset();
    // Contexts go in reverse order; sessions of every context are destroyed
    // with it.
    while (!contexts.empty()) contexts.pop_back();
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }

  asio::awaitable<void> acceptLoop();
  // Closes idle connections when the descriptor `fd` just accepted (or -1
  // after running out of them) leaves fewer than the reserve free.
  void keepDescriptorsFree(int fd, size_t limit);
};

// Example with a limit of 1024 and a reserve of 64: descriptor 980 leaves at most 1024 - 980 - 1 =
// 43 free, so 2 * 64 - 43 = 85 is passed to CloseOldest. Descriptor 900 leaves 123 and nothing is
// closed. A descriptor at or above limit - 1 counts as 0 free, which also keeps the unsigned
// subtraction from wrapping.
void Server::Impl::keepDescriptorsFree(int fd, size_t limit) {
  if (limit == 0) return;
  const size_t reserve = static_cast<size_t>(std::max(0, options.descriptorReserve));
  // Descriptors are numbered lowest free first, so every number below the
  // new one is in use: at most limit - fd - 1 are free.
  const size_t free = fd < 0 ? 0 : (static_cast<size_t>(fd) + 1 >= limit ? 0 : limit - fd - 1);
  if (free >= reserve) return;
  // Close enough of the oldest waiting connections to have twice the
  // reserve free again, so that this does not run on every accept.
  idle.CloseOldest(2 * reserve - free);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer timer(*contexts[0]);
  std::chrono::milliseconds wait{0};
  size_t next = 0;
  const size_t limit = openFilesLimit();
  for (;;) {
    // The socket is created on the context that will serve it. The index moves on only after a
    // success: with 3 contexts, connections go to 0, 1, 2, 0 and so on.
    asio::io_context& target = *contexts[next];
    auto [ec, sock] = co_await acceptor->async_accept(target, kUseTuple);
    if (ec) {
      // The flag is needed besides operation_aborted: after a Shutdown before Serve the acceptor
      // is already closed at the first accept, which then fails with a different error.
      if (stopping || ec == asio::error::operation_aborted) break;
      if (retryAcceptAtOnce(ec)) continue;
      if (ec == boost::system::errc::too_many_files_open && idle.Size() > 0) {
        // Out of descriptors with connections that only wait: free some
        // of them and accept again soon.
        keepDescriptorsFree(-1, limit);
        timer.expires_after(kFirstAcceptWait);
        co_await timer.async_wait(kUseTuple);
        if (stopping) break;
        continue;
      }
      if (temporaryAcceptError(ec)) {
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000 ms, as 1280 is cut to
        // the maximum.
        wait = wait.count() == 0 ? kFirstAcceptWait : std::min(wait * 2, kMaxAcceptWait);
        std::fprintf(stderr, "http: Accept error: %s; retrying in %s\n", ec.message().c_str(),
                     formatWait(wait).c_str());
        timer.expires_after(wait);
        co_await timer.async_wait(kUseTuple);
        // Shutdown does not cancel the timer, so the flag is read after the wait; Serve may
        // therefore return up to a second late.
        if (stopping) break;
        continue;
      }
      fatal = Error::New(ec.message());
      break;
    }
    wait = std::chrono::milliseconds{0};
    next = (next + 1) % contexts.size();
    keepDescriptorsFree(sock.native_handle(), limit);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(target, ServeConnection(std::move(sock), settings), asio::detached);
  }
  // Each way out of the loop ends here. Without it the work guards in Serve would keep the threads
  // running.
  stopAll();
}

HttpTimeouts HttpTimeouts::Scaled(double factor) const {
  // The product is cut to whole milliseconds and then raised to at least 1: 75000 ms at 0.01 gives
  // 750 ms, while 50 ms at 0.01 gives 0 and so becomes 1 ms.
  auto scale = [factor](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(
        std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(d.count()) * factor)));
  };
  return HttpTimeouts{scale(firstRequest), scale(keepAlive), scale(head),
                      scale(body),         scale(bodyPer64KiB), scale(write)};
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
    // The last colon separates the port, so "[::1]:0" splits into "[::1]" and "0". An IPv6 host
    // without brackets, as in "::1:80", still has colons left and is refused below.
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
  // Only numeric ports are checked here; service names go on to getaddrinfo. The length test comes
  // first so that stoul never sees a number too large for it.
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
    // Only the first address is tried, so the fallback below, which needs two candidates, applies
    // to the wildcard pair alone.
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
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. The
    // bind that follows overwrites ec, so a failure here does not end the attempt by itself.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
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
  return ec ? std::string() : EndpointText(ep);
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  if (!impl_->acceptor) return 0;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Context 0 runs on the calling thread, so one context needs no extra thread. The work guards keep
// run from returning while a context has no connections. The fatal error is written by the accept
// loop on this same thread and needs no lock.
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
  // The accept loop uses the acceptor on context 0, so it is closed there and not on the caller's
  // thread. The flag is set first, so the loop finds it when the close wakes it.
  asio::post(*impl->contexts[0], [impl] {
    boost::system::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
}

}  // namespace velmoria::web
