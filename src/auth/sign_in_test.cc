#include "auth/sign_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/fake_clock.h"
#include "auth/test_basic.h"
#include "auth/test_hashes.h"

namespace velmoria::auth {
namespace {

using testing::Basic;

using Kind = SignIn::Outcome::Kind;

std::vector<PasswordEntry> users() {
  return {{"alice", testing::kBcrypt2y}, {"bob", testing::kSha512}, {"carol", testing::kYescrypt}};
}

// Start, and Finish when the outcome needs the hash.
SignIn::Outcome decide(SignIn& s, std::optional<std::string_view> header, bool* hashed = nullptr,
                       std::string_view address = "127.0.0.1") {
  auto started = s.Start(header, address);
  if (hashed) *hashed = std::holds_alternative<SignIn::Pending>(started);
  if (auto* done = std::get_if<SignIn::Outcome>(&started)) return std::move(*done);
  return s.Finish(std::move(std::get<SignIn::Pending>(started)));
}

TEST(SignIn, EditorsAreTheNamedUsersOrEveryone) {
  auto all = SignIn::Create(users(), {}, "users");
  ASSERT_TRUE(all.error.ok());
  for (const User& u : all.value->Users()) EXPECT_TRUE(u.editor) << u.name;

  const std::vector<std::string> editors = {"bob"};
  auto some = SignIn::Create(users(), editors, "users");
  ASSERT_TRUE(some.error.ok());
  EXPECT_FALSE(some.value->Users()[0].editor);
  EXPECT_TRUE(some.value->Users()[1].editor);
  EXPECT_FALSE(some.value->Users()[2].editor);

  const std::vector<std::string> unknown = {"bob", "mallory"};
  EXPECT_EQ(SignIn::Create(users(), unknown, "/etc/velmoria/users").error.message(),
            "--editors: \"mallory\" is not in /etc/velmoria/users");
}

TEST(SignIn, OutcomesOfEachKindOfCredentials) {
  auto created = SignIn::Create(users(), {}, "users");
  ASSERT_TRUE(created.error.ok());
  SignIn& s = *created.value;
  bool hashed = false;

  SignIn::Outcome o = decide(s, std::nullopt, &hashed);
  EXPECT_EQ(o.kind, Kind::kAbsent);
  EXPECT_FALSE(hashed);
  EXPECT_EQ(decide(s, "Bearer x", &hashed).kind, Kind::kAbsent);

  o = decide(s, "Basic !!", &hashed);
  EXPECT_EQ(o.kind, Kind::kWrong);
  EXPECT_EQ(o.name, "");
  EXPECT_FALSE(hashed);  // nothing to hash

  for (const char* who : {"alice", "bob", "carol"}) {
    SCOPED_TRACE(who);
    o = decide(s, Basic(std::string(who) + ":pw"), &hashed);
    EXPECT_EQ(o.kind, Kind::kSignedIn);
    ASSERT_NE(o.user, nullptr);
    EXPECT_EQ(o.user->name, who);
    EXPECT_TRUE(hashed);
    // The same header again comes from the cache.
    o = decide(s, Basic(std::string(who) + ":pw"), &hashed);
    EXPECT_EQ(o.kind, Kind::kSignedIn);
    EXPECT_EQ(o.user->name, who);
    EXPECT_FALSE(hashed);
  }

  o = decide(s, Basic("alice:wrong"), &hashed);
  EXPECT_EQ(o.kind, Kind::kWrong);
  EXPECT_EQ(o.name, "alice");
  EXPECT_TRUE(hashed);
  // An unknown name is hashed too, and the first user's password does not
  // open it.
  o = decide(s, Basic("mallory:pw"), &hashed);
  EXPECT_EQ(o.kind, Kind::kWrong);
  EXPECT_EQ(o.name, "mallory");
  EXPECT_TRUE(hashed);
  // Wrong credentials are never cached.
  o = decide(s, Basic("alice:wrong"), &hashed);
  EXPECT_EQ(o.kind, Kind::kWrong);
  EXPECT_TRUE(hashed);
}

TEST(SignIn, TheFailureLimitRefusesWithoutChecking) {
  testing::FakeClock clock;
  auto created = SignIn::Create(users(), {}, "users", clock.Clock());
  ASSERT_TRUE(created.error.ok());
  SignIn& s = *created.value;
  // Sign in once while the address is still free: cached.
  EXPECT_EQ(decide(s, Basic("alice:pw")).kind, Kind::kSignedIn);
  // Malformed headers and wrong passwords count alike; absent ones do not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(decide(s, "Basic !!").kind, Kind::kWrong);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(decide(s, std::nullopt).kind, Kind::kAbsent);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(decide(s, Basic("alice:no")).kind, Kind::kWrong);
  bool hashed = true;
  for (auto header : {Basic("alice:no"), Basic("alice:pw"), std::string("Basic !!")}) {
    EXPECT_EQ(decide(s, header, &hashed).kind, Kind::kTooMany);
    EXPECT_FALSE(hashed);
  }
  EXPECT_EQ(decide(s, std::nullopt, &hashed).kind, Kind::kTooMany);
  // Another address signs in meanwhile.
  EXPECT_EQ(decide(s, Basic("alice:pw"), nullptr, "10.0.0.9").kind, Kind::kSignedIn);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(decide(s, Basic("alice:pw")).kind, Kind::kSignedIn);
}

// Many threads signing in at once, right and wrong, from a few addresses:
// the cache and the limiter stay consistent (run under ThreadSanitizer by
// the sign-in test stage).
TEST(SignIn, ConcurrentSignIns) {
  auto created = SignIn::Create(users(), {}, "users");
  ASSERT_TRUE(created.error.ok());
  SignIn& s = *created.value;
  std::atomic<int> signedIn{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string address = "10.0.0." + std::to_string(t % 4);
      for (int i = 0; i < 40; ++i) {
        const bool right = (i + t) % 4 != 0;
        SignIn::Outcome o = decide(s, Basic(right ? "alice:pw" : "alice:no"), nullptr, address);
        (o.kind == Kind::kSignedIn ? signedIn : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(signedIn + refused, 320);
  EXPECT_GT(signedIn, 0);
  EXPECT_LE(s.Cache().Size(), 1u);
}

}  // namespace
}  // namespace velmoria::auth
