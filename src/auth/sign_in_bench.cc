// What sign-in costs a request of a signed-in user (the cache answers), on
// one thread and on many at once, beside one password hash of the cost
// htpasswd -B writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "auth/password_hash.h"
#include "auth/sign_in.h"
#include "auth/test_hashes.h"

namespace velmoria::auth {
namespace {

// "alice:pw", with the user's hash of cost 4.
const std::string kHeader = "Basic YWxpY2U6cHc=";

SignIn& signedIn() {
  static SignIn* s = [] {
    auto created = SignIn::Create({{"alice", testing::kBcrypt2y}}, {}, "users");
    if (!created.error.ok()) std::abort();
    auto first = created.value->Start(kHeader, "127.0.0.1");
    created.value->Finish(std::move(std::get<SignIn::Pending>(first)));
    return created.value.release();
  }();
  return *s;
}

void BM_CachedSignIn(benchmark::State& state) {
  SignIn& s = signedIn();
  for (auto _ : state) {
    auto o = s.Start(kHeader, "127.0.0.1");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_CachedSignIn)->ThreadRange(1, 16)->UseRealTime();

void BM_BcryptCost5(benchmark::State& state) {
  // htpasswd -B's default cost.
  const std::string hash = "$2y$05$N5xnKfFkXjhZVKyCMKnDVeIdddoFdLP0aY00QCLDrTJFyF4f3FAUS";
  for (auto _ : state) benchmark::DoNotOptimize(PasswordMatches("secret", hash));
}
BENCHMARK(BM_BcryptCost5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmoria::auth

BENCHMARK_MAIN();
