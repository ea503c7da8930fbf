// A steady clock that tests move by hand.
#ifndef VELMORIA_AUTH_FAKE_CLOCK_H_
#define VELMORIA_AUTH_FAKE_CLOCK_H_

#include <chrono>
#include <memory>

#include "auth/credentials_cache.h"

namespace velmoria::auth::testing {

// The functions handed out by Clock share one time point with this object, so Advance moves the
// time for all of them.
class FakeClock {
 public:
  SteadyClock Clock() const {
    return [now = now_] { return *now; };
  }
  void Advance(std::chrono::steady_clock::duration d) { *now_ += d; }

 private:
  // Starts well past the epoch, which FailureLimiter takes as "no block".
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
};

}  // namespace velmoria::auth::testing

#endif  // VELMORIA_AUTH_FAKE_CLOCK_H_
