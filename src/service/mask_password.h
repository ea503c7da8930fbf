// Keeps the PostgreSQL password out of log lines.
//
// When the client library rejects a connection string, its message may
// quote part of the string: a word of an unquoted password that contains a
// blank ("missing "=" after "secret" in connection info string"), a
// malformed percent escape of a URI's password, or a whole URI with its
// user information. Such messages are logged at start-up, where every reader
// of the log (or the journal) would see the password; they are masked first.
//
// Thread safety: pure functions.
#ifndef VELMORIA_SERVICE_MASK_PASSWORD_H_
#define VELMORIA_SERVICE_MASK_PASSWORD_H_

#include <string>
#include <string_view>
#include <vector>

namespace velmoria::service {

// What a message must not show of `conninfo` (keyword/value form or a
// postgresql:// URI): the value of each password setting as written and as
// the library reads it, the words that follow an unquoted password up to
// the next setting (the rest of a password with a blank), and the password
// of a URI's user information and query, raw and percent-decoded.
std::vector<std::string> PasswordTexts(std::string_view conninfo);

// `message` with every occurrence of PasswordTexts(conninfo) replaced by
// "********".
std::string MaskPassword(std::string_view message, std::string_view conninfo);

}  // namespace velmoria::service

#endif  // VELMORIA_SERVICE_MASK_PASSWORD_H_
