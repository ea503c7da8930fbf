/*
 * Keeps the recent failure times of each client address and turns too many within the window into
 * a timed block. RecordFailure builds up that state and starts blocks; Blocked reads it and drops
 * an entry whose block it finds over. Both use the table under the mutex, while the atomic end of
 * the latest block lets Blocked skip the lock.
 */
#include "auth/failure_limiter.h"

namespace velmoria::auth {

FailureLimiter::FailureLimiter(SteadyClock clock, size_t maxAddresses)
    : clock_(std::move(clock)), maxAddresses_(maxAddresses) {}

bool FailureLimiter::Blocked(std::string_view address) {
  const auto now = clock_();
  // The common case, every request of a signed-in user: nobody is blocked.
  if (now.time_since_epoch().count() >= lastBlockEnd_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(std::string(address));
  if (it == byAddress_.end()) return false;
  Failures& f = it->second;
  // The clock's epoch stands for "no block": this entry only holds failures so far.
  if (f.blockedUntil == std::chrono::steady_clock::time_point{}) return false;
  if (now < f.blockedUntil) return true;
  // The block is over: the address starts afresh.
  byAddress_.erase(it);
  return false;
}

bool FailureLimiter::RecordFailure(std::string_view address) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(std::string(address));
  if (it == byAddress_.end()) {
    if (byAddress_.size() >= maxAddresses_) makeRoom(now);
    it = byAddress_.emplace(std::string(address), Failures{}).first;
  }
  Failures& f = it->second;
  if (f.blockedUntil != std::chrono::steady_clock::time_point{}) {
    if (now < f.blockedUntil) return false;  // refused already: not counted
    // Blocked may have answered without the lock and left the ended block in place, so it is
    // cleared here too.
    f = Failures{};
  }
  while (!f.at.empty() && now - f.at.front() >= kWindow) f.at.pop_front();
  f.at.push_back(now);
  f.last = now;
  if (static_cast<int>(f.at.size()) < kLimit) return false;
  f.at.clear();
  f.blockedUntil = now + kBlock;
  // Under the lock, so the latest end only ever grows.
  if (f.blockedUntil.time_since_epoch().count() > lastBlockEnd_.load(std::memory_order_relaxed)) {
    lastBlockEnd_.store(f.blockedUntil.time_since_epoch().count(), std::memory_order_release);
  }
  return true;
}

// The caller holds mu_. Sweeps out the stale addresses first and, only if the table is still full,
// searches it for the smallest last and evicts that one.
void FailureLimiter::makeRoom(std::chrono::steady_clock::time_point now) {
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    const Failures& f = it->second;
    const bool blocked = f.blockedUntil != std::chrono::steady_clock::time_point{} &&
                         now < f.blockedUntil;
    if (!blocked && now - f.last >= kWindow) {
      it = byAddress_.erase(it);
    } else {
      ++it;
    }
  }
  // With a cap of 0 the table can be empty here, and there would be no entry to erase.
  if (byAddress_.size() < maxAddresses_ || byAddress_.empty()) return;
  auto oldest = byAddress_.begin();
  for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
    if (it->second.last < oldest->second.last) oldest = it;
  }
  byAddress_.erase(oldest);
}

size_t FailureLimiter::Addresses() const {
  std::lock_guard lock(mu_);
  return byAddress_.size();
}

std::string_view ClientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    if (close != std::string_view::npos) return remote.substr(1, close - 1);
    return remote;
  }
  const size_t colon = remote.rfind(':');
  // Different first and last colons mean a bare IPv6 address: in "::1" they are at 0 and 1, so
  // nothing is cut.
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

}  // namespace velmoria::auth
