/*
 * Decides a request's credentials in two steps over one fixed list of users. Start answers from
 * the limiter, the cache or the header's form where it can, and otherwise packs what the hash
 * needs into a Pending. Finish runs the hash and records the result in the cache or the limiter,
 * which later Starts consult. Users travel as pointers into the list, so it must not change after
 * Create.
 */
#include "auth/sign_in.h"

#include <string.h>

#include <algorithm>

#include "auth/password_hash.h"
#include "base/format.h"

namespace velmoria::auth {

SignIn::Pending::~Pending() { explicit_bzero(password.data(), password.size()); }

SignIn::SignIn(std::vector<User> users, SteadyClock clock)
    : users_(std::move(users)),
      cache_(CredentialsCache::kCapacity, CredentialsCache::kLifetime, clock),
      limiter_(clock) {}

Result<std::unique_ptr<SignIn>> SignIn::Create(std::vector<PasswordEntry> entries,
                                               std::span<const std::string> editors,
                                               std::string_view path, SteadyClock clock) {
  std::vector<User> users;
  users.reserve(entries.size());
  for (PasswordEntry& e : entries) {
    // With no editors named, every user starts as one; otherwise all start without the right and
    // the loop below grants it by name.
    users.push_back(User{std::move(e.name), std::move(e.hash), editors.empty()});
  }
  for (const std::string& editor : editors) {
    auto it = std::find_if(users.begin(), users.end(),
                           [&editor](const User& u) { return u.name == editor; });
    if (it == users.end()) {
      return {nullptr, Error::New(Format("--editors: %q is not in %s", editor, path))};
    }
    it->editor = true;
  }
  // Finish falls back on users_.front(), which needs at least one user.
  if (users.empty()) return {nullptr, Error::New(Format("%s: no users", path))};
  return {std::unique_ptr<SignIn>(new SignIn(std::move(users), std::move(clock))), Error()};
}

std::variant<SignIn::Outcome, SignIn::Pending> SignIn::Start(
    std::optional<std::string_view> authorization, std::string_view address) {
  using Kind = Outcome::Kind;
  // Asked before the cache, so a blocked address is refused even with credentials the cache knows.
  if (limiter_.Blocked(address)) return Outcome{Kind::kTooMany};
  // A header seen and verified before is looked up as it is: only right
  // credentials are ever kept.
  std::optional<CredentialsCache::Key> key;
  if (authorization) {
    key = cache_.KeyOf(*authorization);
    if (std::optional<size_t> known = cache_.Find(*key)) {
      return Outcome{Kind::kSignedIn, &users_[*known]};
    }
  }
  BasicCredentials given = ParseBasicAuthorization(authorization);
  switch (given.kind) {
    case BasicCredentials::Kind::kAbsent:
      return Outcome{Kind::kAbsent};
    case BasicCredentials::Kind::kMalformed:
      limiter_.RecordFailure(address);
      return Outcome{Kind::kWrong};
    case BasicCredentials::Kind::kGiven:
      break;
  }
  Pending pending;
  auto it = std::find_if(users_.begin(), users_.end(),
                         [&given](const User& u) { return u.name == given.name; });
  pending.user = it == users_.end() ? nullptr : &*it;
  pending.name = std::move(given.name);
  pending.password = std::move(given.password);
  explicit_bzero(given.password.data(), given.password.size());
  pending.key = *key;
  // Copied, as the caller's view may be gone by the time Finish runs.
  pending.address = std::string(address);
  return pending;
}

SignIn::Outcome SignIn::Finish(Pending pending) {
  using Kind = Outcome::Kind;
  // A name not in the file is checked against a real hash all the same, and
  // is wrong whatever that gives.
  const User& against = pending.user != nullptr ? *pending.user : users_.front();
  // Hashed before the user is looked at: testing pending.user first would skip the hash for an
  // unknown name. "mallory:pw" can match the first user's hash here and is still wrong.
  const bool matches = PasswordMatches(pending.password, against.hash);
  if (matches && pending.user != nullptr) {
    // The cache keeps an index, not a pointer: the second user gives 1, which Start turns back
    // into &users_[1].
    cache_.Put(pending.key, static_cast<size_t>(pending.user - users_.data()));
    return Outcome{Kind::kSignedIn, pending.user};
  }
  limiter_.RecordFailure(pending.address);
  return Outcome{Kind::kWrong, nullptr, std::move(pending.name)};
}

}  // namespace velmoria::auth
