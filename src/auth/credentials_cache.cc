#include "auth/credentials_cache.h"

#include <sys/random.h>

#include <openssl/hmac.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace velmoria::auth {

CredentialsCache::CredentialsCache(size_t capacity,
                                   std::chrono::steady_clock::duration lifetime,
                                   SteadyClock clock)
    : capacity_(capacity), lifetime_(lifetime), clock_(std::move(clock)) {
  size_t got = 0;
  while (got < secret_.size()) {
    const ssize_t n = getrandom(secret_.data() + got, secret_.size() - got, 0);
    // The kernel's generator does not fail once it is seeded; without it
    // the keys would be guessable, so the process does not go on.
    if (n < 0 && errno != EINTR) std::abort();
    if (n > 0) got += static_cast<size_t>(n);
  }
}

CredentialsCache::Key CredentialsCache::KeyOf(std::string_view header) const {
  Key key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(header.data()), header.size(), key.data(),
       &length);
  return key;
}

std::optional<size_t> CredentialsCache::Find(const Key& key) const {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.verified >= lifetime_) return std::nullopt;
  return it->second.value;
}

void CredentialsCache::Put(const Key& key, size_t value) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.age);
    entries_.erase(it);
  }
  // Entries live equally long, so the oldest expire first.
  while (!order_.empty() &&
         (entries_.size() >= capacity_ || now - entries_.at(order_.front()).verified >= lifetime_)) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  if (capacity_ == 0) return;
  order_.push_back(key);
  entries_.emplace(key, Entry{value, now, std::prev(order_.end())});
}

size_t CredentialsCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velmoria::auth
