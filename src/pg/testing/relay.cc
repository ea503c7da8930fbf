#include "pg/testing/relay.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace velmoria::pg::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of `n` bytes (the sockets are blocking); false on failure.
bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

void resetAndClose(int fd) {
  linger l{1, 0};  // closing sends a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

Relay::Relay(int target_port) : target_(target_port) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (const Pair& p : pairs_) {
    if (p.client >= 0) ::close(p.client);
    ::close(p.server);
  }
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Relay::wake() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void Relay::CutClients() {
  {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  wake();
}

void Relay::run() {
  char buf[65536];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (cut_) {
        cut_ = false;
        for (Pair& p : pairs_) {
          if (p.client >= 0) resetAndClose(p.client);
          p.client = -1;
        }
      }
    }
    const size_t relayed = pairs_.size();
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const Pair& p : pairs_) {
      fds.push_back({p.client, POLLIN, 0});  // a negative descriptor is skipped
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents) (void)!::read(wake_[0], buf, sizeof buf);
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in t = loopback(target_);
      if (c >= 0 && s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
        pairs_.push_back({c, s});
      } else {
        if (c >= 0) ::close(c);
        if (s >= 0) ::close(s);
      }
    }
    for (size_t k = 0; k < relayed; ++k) {
      Pair& p = pairs_[k];
      const pollfd& cf = fds[2 + 2 * k];
      const pollfd& sf = fds[3 + 2 * k];
      if (p.client >= 0 && cf.fd == p.client && (cf.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        if (n <= 0 || !writeAll(p.server, buf, n)) {
          ::close(p.client);
          p.client = -1;
          ::shutdown(p.server, SHUT_WR);
        }
      }
      if (sf.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
        // Once cut, the server's bytes go nowhere.
        if (n > 0 && p.client >= 0 && !writeAll(p.client, buf, n)) {
          ::close(p.client);
          p.client = -1;
        }
        if (n <= 0 && p.client >= 0) ::shutdown(p.client, SHUT_WR);
        if (n <= 0) {
          // The server closed its side: nothing more to relay.
          if (p.client >= 0) ::close(p.client);
          p.client = -1;
          ::close(p.server);
          p.server = -1;
        }
      }
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.server < 0; });
  }
}

int PortOf(const std::string& conninfo) {
  int port = 5432;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  if (opts == nullptr) return port;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string_view(o->keyword) == "port") port = std::atoi(o->val);
  }
  PQconninfoFree(opts);
  return port;
}

}  // namespace velmoria::pg::testing
