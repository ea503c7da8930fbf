/*
 * Ends a connection's pending socket operations when its time limit passes or when it is picked
 * from the idle ones. Run waits on a single timer that ArmAt moves and Close cancels. The idle
 * list is shared under a mutex, while closing is posted to the connection's own executor, where
 * CloseIfIdle decides.
 */
#include "web/conn_deadline.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoria::web {

namespace asio = boost::asio;

ConnDeadline::ConnDeadline(asio::ip::tcp::socket& sock)
    : sock_(&sock), timer_(sock.get_executor()) {
  timer_.expires_at(Clock::time_point::max());
}

asio::awaitable<void> ConnDeadline::Run() {
  // Keeps the object alive across suspensions; a shared_ptr must already own it when Run starts.
  auto self = shared_from_this();
  while (!closed_) {
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    const auto now = Clock::now();
    if (armed_ && now >= at_) {
      expire();
      timer_.expires_at(Clock::time_point::max());
    } else if (armed_) {
      timer_.expires_at(at_);  // moved later meanwhile: wait for it
    } else if (timer_.expiry() <= now) {
      // Nothing is armed and the expiry has passed: left as it is, each new wait would end at once
      // and the loop would spin.
      timer_.expires_at(Clock::time_point::max());
    }
  }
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
  std::lock_guard lock(mu_);
  list_.push_back(c->weak_from_this());
  c->idleAt_ = std::prev(list_.end());
  c->listed_ = true;
}

void IdleList::Remove(ConnDeadline* c) {
  std::lock_guard lock(mu_);
  if (!c->listed_) return;  // taken by CloseOldest meanwhile
  list_.erase(c->idleAt_);
  c->listed_ = false;
}

size_t IdleList::CloseOldest(size_t n) {
  std::vector<std::shared_ptr<ConnDeadline>> taken;
  {
    std::lock_guard lock(mu_);
    while (taken.size() < n && !list_.empty()) {
      if (auto c = list_.front().lock()) {
        // Cleared under the lock before pop_front drops the node, so a later Remove does not erase
        // through a dead iterator.
        c->listed_ = false;
        taken.push_back(std::move(c));
      }
      list_.pop_front();
    }
  }
  for (auto& c : taken) {
    auto ex = c->sock_->get_executor();
    // The connection may stop being idle before this runs; CloseIfIdle then does nothing, so the
    // count returned is an upper bound.
    asio::post(ex, [c = std::move(c)] { c->CloseIfIdle(); });
  }
  return taken.size();
}

size_t IdleList::Size() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

}  // namespace velmoria::web
