/*
 * Turns the raw value of an Authorization header into a name and password, or into the verdict
 * that none was given or that it does not decode. The scheme is checked first, then the token goes
 * through base64, UTF-8 and the split at the colon, and the first step that fails ends the work.
 * No state outlives a call.
 */
#include "auth/basic_credentials.h"

#include <string.h>

#include <cstdint>

namespace velmoria::auth {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional; false for any other character, a
// dangling sixth of a byte, or padding in the middle.
bool decodeBase64(std::string_view in, std::string* out) {
  // At most two "=" come off; a third stays in the text and fails as a character outside the
  // alphabet. Fifteen characters and one "=" make 16, a multiple of 4, and pass.
  size_t pad = 0;
  while (!in.empty() && in.back() == '=' && pad < 2) {
    in.remove_suffix(1);
    ++pad;
  }
  if (pad != 0 && (in.size() + pad) % 4 != 0) return false;
  if (in.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = base64Value(c);
    if (v < 0) return false;
    // Bits shifted out at the top were emitted already, as at most 12 are ever pending. For "YW",
    // 24 and 22 give 1558, and 1558 >> 4 is 97, "a", with 4 bits left over.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9; C0 AF gives 0x2F, which is below 0x80 and so refused
      // as overlong.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

BasicCredentials ParseBasicAuthorization(std::optional<std::string_view> header) {
  BasicCredentials out;
  if (!header) return out;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  const size_t space = v.find_first_of(" \t");
  std::string_view scheme = v.substr(0, space);
  if (scheme.size() != 5) return out;
  for (size_t i = 0; i < 5; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "basic"[i]) return out;
  }
  // From here on an early return means a failed Basic sign-in; the returns above leave kAbsent.
  out.kind = BasicCredentials::Kind::kMalformed;
  std::string_view token = space == std::string_view::npos ? std::string_view() : v.substr(space);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  // Declared before wipe, so it is destroyed after it and the buffer still exists when it is
  // cleared.
  std::string decoded;
  // The decoded text holds the password: it does not stay in freed memory.
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{decoded};
  decoded.reserve(token.size());  // one buffer, never moved while it grows
  if (!decodeBase64(token, &decoded) || !validUtf8(decoded)) return out;
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return out;
  out.kind = BasicCredentials::Kind::kGiven;
  out.name = decoded.substr(0, colon);
  out.password = decoded.substr(colon + 1);
  return out;
}

}  // namespace velmoria::auth
