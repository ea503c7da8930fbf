// The credentials of an HTTP "Authorization: Basic" header (RFC 7617): the
// scheme name, compared without regard to letter case, one or more blanks,
// then base64 of "name:password" in UTF-8. The name is everything before the
// first ":", the password everything after it (colons included).
//
// Thread safety: a pure function.
#ifndef VELMORIA_AUTH_BASIC_CREDENTIALS_H_
#define VELMORIA_AUTH_BASIC_CREDENTIALS_H_

#include <optional>
#include <string>
#include <string_view>

namespace velmoria::auth {

struct BasicCredentials {
  enum class Kind {
    kAbsent,     // no header, or another scheme: nobody tried to sign in
    kMalformed,  // a Basic header that does not decode: a wrong sign-in
    kGiven,      // name and password decoded
  };
  Kind kind = Kind::kAbsent;
  std::string name;
  std::string password;
};

// Reads the Authorization header's value (nullopt when the request has no
// such header). Base64 is the standard alphabet, with or without "="
// padding; anything else, a decoded text that is not UTF-8, or one without
// ":" is kMalformed.
BasicCredentials ParseBasicAuthorization(std::optional<std::string_view> header);

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_BASIC_CREDENTIALS_H_
