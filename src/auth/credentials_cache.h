// The credentials verified recently, so that a signed-in user's requests do
// not each cost a password hash. An entry is keyed by a digest of the whole
// Authorization header value (never the header itself, which holds the
// password in the clear): SHA-256 of a secret drawn at random for the cache
// followed by the value, so the keys cannot be computed from guesses
// without the secret. It lives ten minutes from its verification. At most 1,000
// entries are kept; a new one beyond that pushes out the oldest.
//
// Thread safety: every operation may be called from any thread; a mutex
// guards the table. So that a signed-in user's requests on many threads do
// not all queue for it, each thread also remembers the last entry it found
// (with that entry's own verification time, so it too lives ten minutes at
// most): the same header again on that thread is answered without the lock.
#ifndef VELMORIA_AUTH_CREDENTIALS_CACHE_H_
#define VELMORIA_AUTH_CREDENTIALS_CACHE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

struct evp_md_st;
struct evp_md_ctx_st;

namespace velmoria::auth {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class CredentialsCache {
 public:
  using Key = std::array<uint8_t, 32>;
  static constexpr size_t kCapacity = 1000;
  static constexpr std::chrono::minutes kLifetime{10};

  explicit CredentialsCache(size_t capacity = kCapacity,
                            std::chrono::steady_clock::duration lifetime = kLifetime,
                            SteadyClock clock = std::chrono::steady_clock::now);
  ~CredentialsCache();
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;

  // The key of an Authorization header value (a fraction of a microsecond:
  // the digest's state after the secret is kept, and each key starts from
  // a copy of it, without looking the algorithm up again).
  Key KeyOf(std::string_view header) const;

  // The value put under `key`, when that was less than the lifetime ago.
  std::optional<size_t> Find(const Key& key) const;

  // Keeps `value` under `key` from now on (replacing an older entry of it).
  void Put(const Key& key, size_t value);

  size_t Size() const;

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      static_assert(sizeof h <= sizeof(Key));
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  struct Entry {
    size_t value;
    std::chrono::steady_clock::time_point verified;
    std::list<Key>::iterator age;  // its place in order_
  };

  // Constant after construction.
  const uint64_t id_;  // tells this cache's entries in the threads' memos from others'
  const size_t capacity_;
  const std::chrono::steady_clock::duration lifetime_;
  const SteadyClock clock_;
  evp_md_st* md_;          // SHA-256, fetched once
  evp_md_ctx_st* keyed_;   // its state after the secret; only copied from

  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;  // protected by mu_
  std::list<Key> order_;  // oldest first; protected by mu_
};

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_CREDENTIALS_CACHE_H_
