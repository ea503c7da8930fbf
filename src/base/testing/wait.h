// Waiting in tests for something another thread or process brings about,
// with a deadline instead of a fixed sleep: the wait ends as soon as the
// condition holds, and a condition that never comes fails the test in
// bounded time instead of hanging it.
#ifndef VELMORIA_BASE_TESTING_WAIT_H_
#define VELMORIA_BASE_TESTING_WAIT_H_

#include <chrono>
#include <thread>

namespace velmoria::testing {

// Calls `cond` until it returns true or `limit` has passed, sleeping `every`
// between calls; returns the last result. The condition is always tried
// once more at the deadline.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace velmoria::testing

#endif  // VELMORIA_BASE_TESTING_WAIT_H_
