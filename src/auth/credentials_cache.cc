#include "auth/credentials_cache.h"

#include <string.h>
#include <sys/random.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace velmoria::auth {

namespace {

std::atomic<uint64_t> nextCacheId{1};

// The last entry a thread found, and the cache it came from.
struct Memo {
  uint64_t cache = 0;
  CredentialsCache::Key key{};
  size_t value = 0;
  std::chrono::steady_clock::time_point verified{};
};
thread_local Memo memo;

}  // namespace

CredentialsCache::CredentialsCache(size_t capacity,
                                   std::chrono::steady_clock::duration lifetime,
                                   SteadyClock clock)
    : id_(nextCacheId.fetch_add(1)),
      capacity_(capacity),
      lifetime_(lifetime),
      clock_(std::move(clock)),
      md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
      keyed_(EVP_MD_CTX_new()) {
  std::array<uint8_t, 32> secret;
  size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = getrandom(secret.data() + got, secret.size() - got, 0);
    // The kernel's generator does not fail once it is seeded; without it
    // the keys would be guessable, so the process does not go on.
    if (n < 0 && errno != EINTR) std::abort();
    if (n > 0) got += static_cast<size_t>(n);
  }
  // Without SHA-256 the library is broken: nothing would work.
  if (md_ == nullptr || keyed_ == nullptr || EVP_DigestInit_ex(keyed_, md_, nullptr) != 1 ||
      EVP_DigestUpdate(keyed_, secret.data(), secret.size()) != 1) {
    std::abort();
  }
  explicit_bzero(secret.data(), secret.size());
}

CredentialsCache::~CredentialsCache() {
  EVP_MD_CTX_free(keyed_);
  EVP_MD_free(md_);
}

CredentialsCache::Key CredentialsCache::KeyOf(std::string_view header) const {
  // One working state per thread, reused for every key.
  struct FreeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx(EVP_MD_CTX_new());
  Key key{};
  unsigned int length = 0;
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx.get(), keyed_) != 1 ||
      EVP_DigestUpdate(ctx.get(), header.data(), header.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), key.data(), &length) != 1) {
    std::abort();  // out of memory in the digest: nothing sensible is left to do
  }
  return key;
}

std::optional<size_t> CredentialsCache::Find(const Key& key) const {
  const auto now = clock_();
  if (memo.cache == id_ && memo.key == key) {
    if (now - memo.verified < lifetime_) return memo.value;
    memo.cache = 0;
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.verified >= lifetime_) return std::nullopt;
  memo = Memo{id_, key, it->second.value, it->second.verified};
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
