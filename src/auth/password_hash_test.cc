/*
 * Holds the two password functions to their contract, with "pw" as the right password throughout.
 * Accepted hashes go through both functions; refused ones go only through SupportedPasswordHash,
 * since PasswordMatches requires a supported hash. Several refused texts are accepted hashes with
 * one part changed, so that each points at one rule.
 */
#include "auth/password_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/test_hashes.h"

namespace velmoria::auth {
namespace {

using namespace testing;

TEST(PasswordHash, EveryAcceptedFormChecksTheRightPasswordOnly) {
  for (const char* hash : {kBcrypt2y, kBcrypt2a, kBcrypt2b, kYescrypt, kSha256, kSha512,
                           kSha512Rounds}) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(SupportedPasswordHash(hash));
    EXPECT_TRUE(PasswordMatches("pw", hash));
    // The near misses differ in letter case, in being empty and in a trailing blank, so a check
    // that folds case or trims would fail here.
    EXPECT_FALSE(PasswordMatches("pW", hash));
    EXPECT_FALSE(PasswordMatches("", hash));
    EXPECT_FALSE(PasswordMatches("pw ", hash));
    // Cut at the NUL, crypt would see "pw".
    EXPECT_FALSE(PasswordMatches(std::string("pw\0x", 4), hash));
  }
}

TEST(PasswordHash, FastOrMalformedFormsAreRefused) {
  const std::string bcrypt = kBcrypt2y;
  const std::string sha512 = kSha512;
  // The offsets keep the rest of each text valid: "$2y$04" is 6 characters, so a replaced prefix
  // still gives 60 in all; "$6$abcdefgh$" is 12, so substr(12) is the bare 86-character hash.
  for (const std::string& hash : {
           std::string("$apr1$ohfskXGO$WocgEFOcrvhVLS5Perg0b/"),  // htpasswd -m (MD5)
           std::string("$1$abc$Kb85XxsXB.VXinPhbS4431"),          // MD5-crypt
           std::string("Ghmu7flwFTPXI"),                          // htpasswd -d (DES)
           std::string("{SHA}EfatjsUqKYSrqv18O1FlA3hcIHI="),      // htpasswd -s
           std::string("pw"),                                     // plain text
           std::string(""),
           bcrypt.substr(0, 59),                     // cut short
           bcrypt + "x",                             // one too many
           "$2y$03" + bcrypt.substr(6),              // cost below 4
           "$2y$32" + bcrypt.substr(6),              // cost above 31
           "$2x$04" + bcrypt.substr(6),              // another bcrypt variant
           bcrypt.substr(0, 30) + "!" + bcrypt.substr(31),
           sha512.substr(0, sha512.size() - 1),
           std::string("$6$abcdefghijklmnopq$") + sha512.substr(12),  // salt over 16
           std::string("$6$rounds=x$salt$") + sha512.substr(12),
           std::string("$5$salt"),
           std::string("$y$j9T$F5Jx5fExrKuJdUb5rqc4p/$short"),
           std::string("$y$$salt$79SZX/lCxEHNCmDjYxxrmqlET.Es1v32ol4sA66yse6"),
           std::string("$7$xx"),
       }) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(SupportedPasswordHash(hash));
  }
}

}  // namespace
}  // namespace velmoria::auth
