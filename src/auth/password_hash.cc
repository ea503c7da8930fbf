#include "auth/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace velmoria::auth {

namespace {

bool cryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '/';
}

bool cryptText(std::string_view s) {
  for (char c : s) {
    if (!cryptChar(c)) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool bcryptHash(std::string_view h) {
  if (h.size() != 60) return false;
  if (!(h.starts_with("$2y$") || h.starts_with("$2b$") || h.starts_with("$2a$"))) return false;
  std::string_view cost = h.substr(4, 2);
  if (!digits(cost) || h[6] != '$') return false;
  const int n = (cost[0] - '0') * 10 + (cost[1] - '0');
  return n >= 4 && n <= 31 && cryptText(h.substr(7));
}

bool shaCryptHash(std::string_view h) {
  size_t hashLength;
  if (h.starts_with("$5$")) {
    hashLength = 43;
  } else if (h.starts_with("$6$")) {
    hashLength = 86;
  } else {
    return false;
  }
  h.remove_prefix(3);
  if (h.starts_with("rounds=")) {
    const size_t end = h.find('$');
    if (end == std::string_view::npos) return false;
    std::string_view n = h.substr(7, end - 7);
    if (!digits(n) || n.size() > 9) return false;
    h.remove_prefix(end + 1);
  }
  const size_t end = h.find('$');
  if (end == std::string_view::npos || end > 16) return false;
  std::string_view salt = h.substr(0, end);
  std::string_view hash = h.substr(end + 1);
  return cryptText(salt) && hash.size() == hashLength && cryptText(hash);
}

bool yescryptHash(std::string_view h) {
  if (!h.starts_with("$y$")) return false;
  h.remove_prefix(3);
  const size_t a = h.find('$');
  if (a == std::string_view::npos || a == 0) return false;
  const size_t b = h.find('$', a + 1);
  if (b == std::string_view::npos || b == a + 1) return false;
  std::string_view params = h.substr(0, a);
  std::string_view salt = h.substr(a + 1, b - a - 1);
  std::string_view hash = h.substr(b + 1);
  return cryptText(params) && cryptText(salt) && hash.size() == 43 && cryptText(hash);
}

// Equal texts, in a time that does not depend on where they differ.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

bool SupportedPasswordHash(std::string_view hash) {
  return bcryptHash(hash) || shaCryptHash(hash) || yescryptHash(hash);
}

bool PasswordMatches(std::string_view password, const std::string& hash) {
  // crypt_r reads the password as a C string: one with a NUL would be cut
  // short there. It still costs the hash, like any wrong password.
  const bool hasNul = password.find('\0') != std::string_view::npos;
  std::string phrase(password);
  // crypt_data is large (about 32 KiB): not on a pool thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  bool match = out != nullptr && out[0] != '*' && sameText(out, hash);
  // Neither the phrase nor the hash computed from it stays in memory.
  explicit_bzero(phrase.data(), phrase.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return match && !hasNul;
}

}  // namespace velmoria::auth
