/*
 * Checks that keys depend on both the header and the cache's own secret, that entries end with
 * their lifetime, and that the table stays within its capacity. The two timed tests hand the cache
 * a clock moved by hand. Ten minutes therefore pass without waiting, and the boundary can be hit
 * exactly.
 */
#include "auth/credentials_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/fake_clock.h"

namespace velmoria::auth {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(CredentialsCache, KeysAreKeyedDigestsOfTheWholeHeader) {
  CredentialsCache a, b;
  EXPECT_EQ(a.KeyOf("Basic YWxpY2U6c2VjcmV0"), a.KeyOf("Basic YWxpY2U6c2VjcmV0"));
  EXPECT_NE(a.KeyOf("Basic YWxpY2U6c2VjcmV0"), a.KeyOf("Basic YWxpY2U6c2VjcmV1"));
  // Each cache draws its own secret.
  EXPECT_NE(a.KeyOf("Basic YWxpY2U6c2VjcmV0"), b.KeyOf("Basic YWxpY2U6c2VjcmV0"));
}

TEST(CredentialsCache, EntriesLiveTenMinutesFromTheirVerification) {
  testing::FakeClock clock;
  CredentialsCache cache(CredentialsCache::kCapacity, CredentialsCache::kLifetime, clock.Clock());
  const auto key = cache.KeyOf("Basic x");
  EXPECT_FALSE(cache.Find(key));
  cache.Put(key, 7);
  EXPECT_EQ(cache.Find(key), 7u);
  clock.Advance(minutes(10) - seconds(1));
  EXPECT_EQ(cache.Find(key), 7u);  // found again: the lifetime is not extended by use
  // Now exactly 600 s after Put. An entry's age must be below the lifetime, so it is gone from the
  // thread's memo as well as from the table's answers.
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.Find(key));
  cache.Put(key, 8);  // verified again
  EXPECT_EQ(cache.Find(key), 8u);
  // The second Put replaced the expired entry under the same key.
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(CredentialsCache, ATableBeyondItsCapacityDropsTheOldest) {
  testing::FakeClock clock;
  CredentialsCache cache(1000, CredentialsCache::kLifetime, clock.Clock());
  for (size_t i = 0; i < 1500; ++i) {
    cache.Put(cache.KeyOf("Basic " + std::to_string(i)), i);
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cache.Size(), 1000u);
  // 1,500 puts into 1,000 places push out 0 to 499.
  EXPECT_FALSE(cache.Find(cache.KeyOf("Basic 499")));
  EXPECT_EQ(cache.Find(cache.KeyOf("Basic 500")), 500u);
  EXPECT_EQ(cache.Find(cache.KeyOf("Basic 1499")), 1499u);
  // Expired entries go first when something new comes.
  clock.Advance(minutes(11));
  cache.Put(cache.KeyOf("Basic new"), 1);
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace velmoria::auth
