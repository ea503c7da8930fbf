#include "base/cancel.h"

#include <utility>

namespace velmoria {

CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::move(other.token_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    token_ = std::move(other.token_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::Reset() {
  if (token_ && id_ != 0) token_->unregister(id_);
  token_.reset();
  id_ = 0;
}

void CancelToken::Fire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (fired_) return;
  fired_ = true;
  firing_thread_ = std::this_thread::get_id();
  // Entries are taken one at a time, so that a registration destroyed while
  // an earlier callback runs is never called afterwards.
  while (!entries_.empty()) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    running_id_ = e.id;
    lock.unlock();
    e.fn();
    lock.lock();
    running_id_ = 0;
    done_.notify_all();
  }
}

bool CancelToken::Fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

CancelToken::Registration CancelToken::OnFire(
    const std::shared_ptr<CancelToken>& token, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(token->mu_);
  if (token->fired_) {
    lock.unlock();
    fn();
    return Registration();
  }
  std::uint64_t id = token->next_id_++;
  token->entries_.push_back(Entry{id, std::move(fn)});
  return Registration(token, id);
}

void CancelToken::unregister(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.erase(it);
      return;
    }
  }
  // Not listed: either it ran already or Fire is running it now. Wait for
  // the latter, unless this thread is the one running it.
  if (firing_thread_ == std::this_thread::get_id()) return;
  done_.wait(lock, [&] { return running_id_ != id; });
}

}  // namespace velmoria
