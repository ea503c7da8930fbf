// The password file given with --users: one "name:hash" per line, as written
// by htpasswd -B (bcrypt) or by any tool that writes crypt(3) hashes of the
// forms that password_hash.h accepts. Blank lines (nothing but blanks and
// tabs) and lines whose first character is "#" are skipped; a line may end
// in CR LF. The name is everything before the first ":" and the hash
// everything after it.
//
// Thread safety: ReadPasswordFile is a pure function of the file's bytes.
#ifndef VELMORIA_AUTH_PASSWORD_FILE_H_
#define VELMORIA_AUTH_PASSWORD_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::auth {

struct PasswordEntry {
  std::string name;
  std::string hash;
};

// Reads the password file at `path` whole. Errors, with `path` as given:
//   "<path>: <system error>"                 the file cannot be read
//   "<path>: no users"                       the file names nobody
//   "<path>: line <n>: malformed line"       no ":", an empty name or hash, or a NUL byte
//   "<path>: line <n>: duplicate name "<name>""   at the name's second line
//   "<path>: line <n>: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"
// Lines are counted from 1.
Result<std::vector<PasswordEntry>> ReadPasswordFile(const std::string& path);

// The same rules over the file's contents; `path` only names it in errors.
Result<std::vector<PasswordEntry>> ParsePasswordFile(std::string_view text,
                                                     std::string_view path);

}  // namespace velmoria::auth

#endif  // VELMORIA_AUTH_PASSWORD_FILE_H_
