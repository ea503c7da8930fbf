// Sign-in: who may use the service, and whether they may change reports
// and dashboards (the editor right).
//
// A request's credentials are decided in two steps, so that the slow hash
// never runs on a thread that serves connections:
//   1. Start (cheap, on any thread): a client address in its failure block
//      is refused without looking further; absent credentials are absent;
//      a header that does not decode is a wrong sign-in at once; a header
//      verified within the last ten minutes signs in from the cache. Only
//      otherwise is the request left pending.
//   2. Finish (slow, off the I/O threads): the password is hashed against
//      the user's hash, or, for a name not in the file, against the first
//      user's hash, with the answer wrong whatever it gives: an unknown name
//      costs the same time as a wrong password, so the answers do not tell
//      which names exist. A right one goes into the cache; a wrong one
//      counts for the client address's failure limit.
//
// Thread safety: after Create, every operation may run on any number of
// threads at once; the users are constant, the cache and the limiter lock
// themselves.
#ifndef VELMORIA_AUTH_SIGN_IN_H_
#define VELMORIA_AUTH_SIGN_IN_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/basic_credentials.h"
#include "auth/credentials_cache.h"
#include "auth/failure_limiter.h"
#include "auth/password_file.h"
#include "base/error.h"

namespace velmoria::auth {

struct User {
  std::string name;
  std::string hash;
  bool editor = false;
};

class SignIn {
 public:
  // The outcome of a request's credentials.
  struct Outcome {
    enum class Kind {
      kAbsent,    // no Basic credentials: ask for them (not a failure)
      kWrong,     // wrong name or password, or a header that does not decode
      kTooMany,   // the client address is in its failure block
      kSignedIn,  // `user` is set
    };
    explicit Outcome(Kind k = Kind::kAbsent, const User* u = nullptr, std::string n = {})
        : kind(k), user(u), name(std::move(n)) {}
    Kind kind;
    const User* user;  // lives as long as the SignIn
    std::string name;  // the name tried (kWrong), for the log
  };

  // Credentials that need the slow check. Holds the password until Finish.
  struct Pending {
    Pending() = default;
    Pending(Pending&&) = default;
    Pending& operator=(Pending&&) = default;
    ~Pending();
    const User* user = nullptr;  // null for a name not in the file
    std::string name;
    std::string password;
    CredentialsCache::Key key{};
    std::string address;
  };

  // The users of `entries`; editors are the users named in `editors`, or
  // every user when `editors` is empty. An editor name not among the users
  // fails with "--editors: "<name>" is not in <path>".
  static Result<std::unique_ptr<SignIn>> Create(std::vector<PasswordEntry> entries,
                                                std::span<const std::string> editors,
                                                std::string_view path,
                                                SteadyClock clock = std::chrono::steady_clock::now);

  // Step 1. `authorization` is the Authorization header's value, nullopt
  // when the request has none; `address` the client's address (no port).
  std::variant<Outcome, Pending> Start(std::optional<std::string_view> authorization,
                                       std::string_view address);

  // Step 2: the hash. Slow; never on an I/O thread.
  Outcome Finish(Pending pending);

  const std::vector<User>& Users() const { return users_; }
  const CredentialsCache& Cache() const { return cache_; }

 private:
  SignIn(std::vector<User> users, SteadyClock clock);

  // Constant after construction.
  const std::vector<User> users_;

  CredentialsCache cache_;
  FailureLimiter limiter_;
};

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_SIGN_IN_H_
