// Password hashes in the crypt(3) forms the service accepts, checked with
// the system's crypt_r (libxcrypt):
//   bcrypt      "$2y$", "$2b$" or "$2a$", a two-digit cost 04 to 31, "$",
//               22 characters of salt and 31 of hash (60 in all)
//   yescrypt    "$y$", parameters, "$", salt, "$", 43 characters of hash
//   SHA-crypt   "$5$" (SHA-256) or "$6$" (SHA-512), an optional
//               "rounds=<n>$", a salt of at most 16 characters, "$", and
//               43 ("$5$") or 86 ("$6$") characters of hash
// where salt and hash characters are of crypt's alphabet "./0-9A-Za-z".
// Every other form (MD5 "$apr1$" and "$1$", DES, "{SHA}", plain text) is
// refused: those are fast to guess from a stolen file.
//
// Thread safety: both functions may run on any number of threads at once.
#ifndef VELMORIA_AUTH_PASSWORD_HASH_H_
#define VELMORIA_AUTH_PASSWORD_HASH_H_

#include <string>
#include <string_view>

namespace velmoria::auth {

// True when `hash` has one of the forms above.
bool SupportedPasswordHash(std::string_view hash);

// True when `password` hashes to `hash`. Slow on purpose (a bcrypt check
// takes milliseconds to a second, by the hash's cost): never call it on a
// thread that serves connections. A password holding a NUL byte never
// matches. The comparison takes the same time wherever the texts differ.
// REQUIRES: SupportedPasswordHash(hash).
bool PasswordMatches(std::string_view password, const std::string& hash);

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_PASSWORD_HASH_H_
