#include "web/handlers/export_gate.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoria::web {

namespace asio = boost::asio;

// One export in line: woken through its timer, on its own executor.
struct ExportGate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // Wakes the waiting coroutine (posted to its executor, where the timer
  // lives). An expiry in the past also ends a wait not yet begun.
  static void wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->timer.get_executor(), [w] {
      w->timer.expires_at(std::chrono::steady_clock::time_point::min());
    });
  }
  asio::steady_timer timer;
  bool granted = false;  // protected by the gate's mu_
  bool left = false;     // protected by the gate's mu_
};

ExportGate::Pass& ExportGate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    reset();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

void ExportGate::Pass::reset() {
  if (gate_ != nullptr) gate_->leave();
  gate_ = nullptr;
}

asio::awaitable<ExportGate::Pass> ExportGate::Enter(std::shared_ptr<CancelToken> gone) {
  if (gone && gone->Fired()) co_return Pass();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (running_ < limit_) {
      ++running_;
      co_return Pass(this);
    }
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
  }
  CancelToken::Registration onGone;
  if (gone) {
    onGone = CancelToken::OnFire(gone, [this, w] {
      std::lock_guard lock(mu_);
      if (w->granted) return;  // its place is taken; the export ends itself
      w->left = true;
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
      Waiter::wake(w);
    });
  }
  for (;;) {
    (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (w->granted) co_return Pass(this);
    if (w->left) co_return Pass();
  }
}

void ExportGate::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --running_;
      return;
    }
    // The place goes straight to the first in line.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  Waiter::wake(next);
}

int ExportGate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int ExportGate::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

ExportGate& Exports() {
  static ExportGate gate(2);
  return gate;
}

}  // namespace velmoria::web
