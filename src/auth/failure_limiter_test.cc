/*
 * Pins down when a block starts and ends, which failures still count, and how large the table may
 * grow. Time moves only through Advance, so the boundaries are exact to the second. The last test
 * needs no clock and checks how the port is cut from a client address.
 */
#include "auth/failure_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/fake_clock.h"

namespace velmoria::auth {
namespace {

using std::chrono::seconds;

TEST(FailureLimiter, TenFailuresWithinAMinuteBlockForAMinuteFromTheTenth) {
  testing::FakeClock clock;
  FailureLimiter limiter(clock.Clock());
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(limiter.RecordFailure("10.0.0.1"));
    clock.Advance(seconds(5));
  }
  EXPECT_FALSE(limiter.Blocked("10.0.0.1"));
  EXPECT_TRUE(limiter.RecordFailure("10.0.0.1"));  // the tenth, 45 s after the first
  EXPECT_TRUE(limiter.Blocked("10.0.0.1"));
  EXPECT_FALSE(limiter.Blocked("10.0.0.2"));  // other addresses go on
  // Attempts during the block neither count nor extend it.
  clock.Advance(seconds(59));
  EXPECT_FALSE(limiter.RecordFailure("10.0.0.1"));
  EXPECT_TRUE(limiter.Blocked("10.0.0.1"));
  // The block began at 45 s and ends at 105 s, which is now; that instant itself is no longer
  // blocked.
  clock.Advance(seconds(1));
  EXPECT_FALSE(limiter.Blocked("10.0.0.1"));
  // Afresh: nine more failures do not block.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(limiter.RecordFailure("10.0.0.1"));
  EXPECT_FALSE(limiter.Blocked("10.0.0.1"));
}

TEST(FailureLimiter, FailuresOlderThanAMinuteDoNotCount) {
  testing::FakeClock clock;
  FailureLimiter limiter(clock.Clock());
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(limiter.RecordFailure("::1")) << i;  // one every 7 s: at most 9 in any minute
    clock.Advance(seconds(7));
  }
  EXPECT_FALSE(limiter.Blocked("::1"));
}

TEST(FailureLimiter, TheTableStaysBounded) {
  testing::FakeClock clock;
  FailureLimiter limiter(clock.Clock(), 100);
  for (int i = 0; i < 10; ++i) limiter.RecordFailure("blocked");
  // The clock stands still, so no entry is old enough to sweep and each new address beyond the cap
  // evicts one.
  for (int i = 0; i < 500; ++i) limiter.RecordFailure("10.1." + std::to_string(i));
  EXPECT_LE(limiter.Addresses(), 100u);
  clock.Advance(seconds(61));
  // After 61 s both the window and the block have passed, so the first new address at the full
  // table sweeps out all the old ones.
  for (int i = 0; i < 50; ++i) limiter.RecordFailure("10.2." + std::to_string(i));
  EXPECT_LE(limiter.Addresses(), 100u);
}

TEST(ClientAddress, DropsThePort) {
  EXPECT_EQ(ClientAddress("127.0.0.1:5123"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:5123"), "::1");
  EXPECT_EQ(ClientAddress("::1"), "::1");
  EXPECT_EQ(ClientAddress("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(ClientAddress(""), "");
}

}  // namespace
}  // namespace velmoria::auth
