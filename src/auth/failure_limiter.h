// Limits guessing: after kLimit wrong sign-ins within kWindow from one client
// address, that address is refused for kBlock, counted from the failure that
// reached the limit; attempts during the block neither extend it nor count.
// Once the block is over the address starts from no failures.
//
// At most kMaxAddresses addresses are remembered; when a new one would pass
// that, addresses whose failures are all older than the window (and that
// are not blocked) are forgotten first, then the least recently failed one.
//
// Thread safety: every operation may be called from any thread; a mutex
// guards the table.
#ifndef VELMORIA_AUTH_FAILURE_LIMITER_H_
#define VELMORIA_AUTH_FAILURE_LIMITER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/credentials_cache.h"

namespace velmoria::auth {

class FailureLimiter {
 public:
  static constexpr int kLimit = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kBlock{60};
  static constexpr size_t kMaxAddresses = 10000;

  explicit FailureLimiter(SteadyClock clock = std::chrono::steady_clock::now,
                          size_t maxAddresses = kMaxAddresses);

  // True while `address` is refused.
  bool Blocked(std::string_view address);

  // Counts one wrong sign-in from `address`; true when it starts a block.
  bool RecordFailure(std::string_view address);

  size_t Addresses() const;

 private:
  struct Failures {
    std::deque<std::chrono::steady_clock::time_point> at;  // within the window, oldest first
    std::chrono::steady_clock::time_point blockedUntil{};
    std::chrono::steady_clock::time_point last{};
  };
  void makeRoom(std::chrono::steady_clock::time_point now);

  // Constant after construction.
  const SteadyClock clock_;
  const size_t maxAddresses_;

  // The end of the latest block, in the clock's ticks: once it is past,
  // no address is blocked and Blocked answers without the lock.
  std::atomic<std::chrono::steady_clock::rep> lastBlockEnd_{0};

  mutable std::mutex mu_;
  std::unordered_map<std::string, Failures> byAddress_;  // protected by mu_
};

// The address part of "address:port" (IPv6 without its brackets); the text
// itself when it has no port.
std::string_view ClientAddress(std::string_view remote);

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_FAILURE_LIMITER_H_
