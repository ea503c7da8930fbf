#include "web/server/conn_deadline.h"

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace velmoria::web {

namespace asio = boost::asio;

ConnDeadline::ConnDeadline(asio::ip::tcp::socket& sock)
    : sock_(&sock), timer_(sock.get_executor()) {
  timer_.expires_at(Clock::time_point::max());
}

// Close() has left the list; this is for a connection whose session
// never got to it.
ConnDeadline::~ConnDeadline() { LeaveIdle(); }

void ConnDeadline::Start() { wait(); }

// A wait of the timer, as a plain completion handler: a connection's
// watcher then holds one pending operation and no coroutine frames of its
// own while the connection waits.
void ConnDeadline::wait() {
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->onTimer(); });
}

void ConnDeadline::onTimer() {
  if (closed_) return;
  const auto now = Clock::now();
  if (armed_ && now >= at_) {
    expire();
    timer_.expires_at(Clock::time_point::max());
  } else if (armed_) {
    timer_.expires_at(at_);  // moved later meanwhile: wait for it
  } else if (timer_.expiry() <= now) {
    timer_.expires_at(Clock::time_point::max());
  }
  wait();
}

void ConnDeadline::ArmAt(Clock::time_point at) {
  at_ = at;
  armed_ = true;
  // A later limit is found when the timer fires; only an earlier one needs
  // the timer moved (which wakes the watcher to wait again).
  if (at < timer_.expiry()) timer_.expires_at(at);
}

void ConnDeadline::expire() {
  if (expired_ || closed_) return;
  expired_ = true;
  boost::system::error_code ignored;
  sock_->cancel(ignored);
}

void ConnDeadline::EnterIdle(IdleList* idle) {
  if (idle == nullptr || idle_ != nullptr) return;
  idle_ = idle;
  idle->Add(this);
}

void ConnDeadline::LeaveIdle() {
  if (idle_ == nullptr) return;
  idle_->Remove(this);
  idle_ = nullptr;
}

void ConnDeadline::CloseIfIdle() {
  if (idle_ != nullptr) {
    LeaveIdle();
    expire();
  }
}

void ConnDeadline::Close() {
  LeaveIdle();
  closed_ = true;
  armed_ = false;
  timer_.cancel();
}

void IdleList::Add(ConnDeadline* c) {
  const size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
  Shard& sh = shards_[shard];
  const auto now = ConnDeadline::Clock::now();
  std::lock_guard lock(sh.mu);
  c->idleSince_ = now;
  c->older_ = sh.newest;
  c->newer_ = nullptr;
  if (sh.newest != nullptr) {
    sh.newest->newer_ = c;
  } else {
    sh.oldest = c;
  }
  sh.newest = c;
  ++sh.size;
  c->shard_ = shard;
  c->listed_ = true;
}

void IdleList::unlink(Shard& sh, ConnDeadline* c) {
  (c->older_ != nullptr ? c->older_->newer_ : sh.oldest) = c->newer_;
  (c->newer_ != nullptr ? c->newer_->older_ : sh.newest) = c->older_;
  c->older_ = c->newer_ = nullptr;
  c->listed_ = false;
  --sh.size;
}

void IdleList::Remove(ConnDeadline* c) {
  Shard& sh = shards_[c->shard_];
  std::lock_guard lock(sh.mu);
  if (!c->listed_) return;  // taken by CloseOldest meanwhile
  unlink(sh, c);
}

size_t IdleList::CloseOldest(size_t n) {
  std::vector<std::shared_ptr<ConnDeadline>> taken;
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(kShards);
    for (Shard& sh : shards_) locks.emplace_back(sh.mu);
    // The oldest first over all shards: each shard's list is in order.
    while (taken.size() < n) {
      Shard* oldest = nullptr;
      for (Shard& sh : shards_) {
        if (sh.oldest != nullptr &&
            (oldest == nullptr || sh.oldest->idleSince_ < oldest->oldest->idleSince_)) {
          oldest = &sh;
        }
      }
      if (oldest == nullptr) break;
      ConnDeadline* c = oldest->oldest;
      unlink(*oldest, c);
      // A listed connection is alive (it leaves the list before it is
      // destroyed), but its last owner may be letting go right now.
      if (auto owned = c->weak_from_this().lock()) taken.push_back(std::move(owned));
    }
  }
  for (auto& c : taken) {
    auto ex = c->sock_->get_executor();
    asio::post(ex, [c = std::move(c)] { c->CloseIfIdle(); });
  }
  return taken.size();
}

size_t IdleList::Size() const {
  size_t n = 0;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    n += sh.size;
  }
  return n;
}

}  // namespace velmoria::web
