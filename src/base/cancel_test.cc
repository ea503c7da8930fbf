/*
 * Exercises the one-shot signal from both sides: callbacks registered before and after firing, and
 * registrations dropped before, during and inside a callback. Most cases run on one thread; the
 * waiting case needs a second one to fire.
 */
#include "base/cancel.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmoria {
namespace {

TEST(CancelTokenTest, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
  auto token = std::make_shared<CancelToken>();
  std::vector<int> calls;
  // The registration is kept in a variable because its destruction would unregister the callback
  // before Fire.
  auto a = CancelToken::OnFire(token, [&] { calls.push_back(1); });
  auto b = CancelToken::OnFire(token, [&] { calls.push_back(2); });
  EXPECT_FALSE(token->Fired());
  token->Fire();
  token->Fire();
  EXPECT_TRUE(token->Fired());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  auto c = CancelToken::OnFire(token, [&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST(CancelTokenTest, UnregisteredCallbackNeverRuns) {
  auto token = std::make_shared<CancelToken>();
  int calls = 0;
  {
    auto r = CancelToken::OnFire(token, [&] { ++calls; });
  }
  auto moved = CancelToken::OnFire(token, [&] { ++calls; });
  // The move leaves `moved` with id 0, so only `other` can still unregister the callback.
  CancelToken::Registration other = std::move(moved);
  other.Reset();
  token->Fire();
  EXPECT_EQ(calls, 0);
}

TEST(CancelTokenTest, UnregisterWaitsForARunningCallback) {
  auto token = std::make_shared<CancelToken>();
  std::atomic<bool> entered{false}, finished{false};
  auto r = CancelToken::OnFire(token, [&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread firer([&] { token->Fire(); });
  while (!entered) std::this_thread::yield();
  // The callback has entered and still sleeps, so its entry is off the list and Reset must wait on
  // the running id.
  r.Reset();
  // Reset returned: the callback must have finished, not merely started.
  EXPECT_TRUE(finished.load());
  firer.join();
}

TEST(CancelTokenTest, CallbackMayDropItsOwnRegistration) {
  auto token = std::make_shared<CancelToken>();
  CancelToken::Registration r;
  int calls = 0;
  r = CancelToken::OnFire(token, [&] {
    ++calls;
    r.Reset();  // same thread as Fire: must not wait for itself
  });
  token->Fire();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmoria
