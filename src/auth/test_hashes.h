// Hashes of the password "pw" in every accepted form, for the tests.
#ifndef VELMORIA_AUTH_TEST_HASHES_H_
#define VELMORIA_AUTH_TEST_HASHES_H_

namespace velmoria::auth::testing {

// The three bcrypt texts differ only in their prefix. Cost 04 is the lowest accepted, which keeps
// the tests quick.
inline constexpr const char* kBcrypt2y = "$2y$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW";
inline constexpr const char* kBcrypt2a = "$2a$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW";
inline constexpr const char* kBcrypt2b = "$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW";
inline constexpr const char* kYescrypt =
    "$y$j9T$F5Jx5fExrKuJdUb5rqc4p/$79SZX/lCxEHNCmDjYxxrmqlET.Es1v32ol4sA66yse6";
// 1000 rounds is the least SHA-crypt allows.
inline constexpr const char* kSha256 =
    "$5$rounds=1000$salt$gdEupGonUIiJCMc1vfHpiFjFhRA3Jf3USQ7IYKjZitD";
// Without a rounds part SHA-crypt runs its default of 5000. The refusal test cuts this text at
// character 12, so the salt must stay 8 characters long.
inline constexpr const char* kSha512 =
    "$6$abcdefgh$KQeXafAQAaOoKTevphVU215RvJdgzyfASRasIOuh12hO8u0r1bGW92ZnTmC9IjsiQ8VPiTXBiZF49dFL1U4wX/";
// Spells out the default count, to cover the optional part.
inline constexpr const char* kSha512Rounds =
    "$6$rounds=5000$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/";

}  // namespace velmoria::auth::testing

#endif  // VELMORIA_AUTH_TEST_HASHES_H_
