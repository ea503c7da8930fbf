// For tests: the Authorization value of basic credentials, written the way
// a browser writes it (standard base64 with "=" padding).
#ifndef VELMORIA_AUTH_TEST_BASIC_H_
#define VELMORIA_AUTH_TEST_BASIC_H_

#include <string>
#include <string_view>

namespace velmoria::auth::testing {

// Standard base64 of `in`, padded with "=".
inline std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// "Basic " and base64 of `userPass` ("name:password").
inline std::string Basic(std::string_view userPass) { return "Basic " + Base64(userPass); }

}  // namespace velmoria::auth::testing

#endif  // VELMORIA_AUTH_TEST_BASIC_H_
