#include "pg/socket_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace velmoria::pg {

namespace asio = boost::asio;

// The watches made on one execution context. Shared by the context's
// service and by each of its watches, so that it outlives whichever goes
// last.
class SocketWatch::Set {
 public:
  void Add(SocketWatch* w) {
    std::lock_guard lock(mu_);
    watches_.push_back(w);
  }

  // Closes the descriptor of `w` and forgets it, unless the context has
  // already closed it at its shutdown. Holding the lock while the
  // descriptor is destroyed keeps the context's shutdown (and so the
  // destruction of its reactor) from starting meanwhile.
  void Remove(SocketWatch* w) {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    auto it = std::find(watches_.begin(), watches_.end(), w);
    if (it != watches_.end()) watches_.erase(it);
    w->sd_.reset();
  }

  // Called at the context's shutdown, while all its services still exist:
  // closes every watch's descriptor through the reactor (a wait still
  // pending is cancelled and its handler is destroyed with the context's
  // other pending work). Called again by later shutdown passes; the first
  // one does the work.
  void CloseAll() {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    for (SocketWatch* w : watches_) w->sd_.reset();
    watches_.clear();
  }

  // Readable without the lock: a handler running on the context reads it,
  // and while it runs the context cannot be shutting down.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> closed_{false};    // set once, under mu_
  std::vector<SocketWatch*> watches_;  // protected by mu_
};

// One per execution context that has had a watch: its shutdown closes the
// context's watches before the reactor they are registered with goes away.
//
// It is registered after the reactor (a watch's descriptor, which brings
// the reactor in, is made first), and a context shuts its services down in
// the reverse order of registration, so the watches are closed before the
// reactor shuts down and abandons the waits still pending on it.
class SocketWatch::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<Set>()) {}

  const std::shared_ptr<Set>& set() const { return set_; }

 private:
  void shutdown() override { set_->CloseAll(); }

  const std::shared_ptr<Set> set_;
};

asio::execution_context::id SocketWatch::Service::id;

SocketWatch::SocketWatch(const asio::any_io_executor& ex, int source)
    : source_(source), context_(&asio::query(ex, asio::execution::context)) {
  sd_.emplace(ex);
}

Result<std::unique_ptr<SocketWatch>> SocketWatch::Open(const asio::any_io_executor& ex, int fd) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return {nullptr, Error::FromErrno(errno)};
  std::unique_ptr<SocketWatch> w(new SocketWatch(ex, fd));
  boost::system::error_code ec;
  w->sd_->assign(dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return {nullptr, Error::New(ec.message())};
  }
  // Only now, with the reactor in place (see Service).
  w->set_ = asio::use_service<Service>(*w->context_).set();
  w->set_->Add(w.get());
  return {std::move(w), Error()};
}

SocketWatch::~SocketWatch() {
  if (set_) {
    set_->Remove(this);
  } else {
    // Open failed before registering: it runs on the live context.
    sd_.reset();
  }
}

bool SocketWatch::Serves(const asio::any_io_executor& ex, int fd) const {
  return fd == source_ && &asio::query(ex, asio::execution::context) == context_ &&
         !set_->closed();
}

}  // namespace velmoria::pg
