/*
 * Feeds whole texts to the parser and compares the entries or the exact error message. The
 * accepted hashes are shared constants, since the parser refuses text that lacks the form of a
 * supported hash. Only the last test touches the disk, in a temporary directory of its own.
 */
#include "auth/password_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "auth/test_hashes.h"

namespace velmoria::auth {
namespace {

using namespace testing;

TEST(PasswordFile, ReadsUsersSkippingBlanksAndComments) {
  // One text covers a CR LF ending, a line of blanks, a commented-out user, a name with a space
  // and a last line without a newline.
  const std::string text = std::string("# team\n\nalice:") + kBcrypt2y + "\r\n  \t\nbob:" +
                           kSha512 + "\n#carol:" + kSha256 + "\nd a:" + kYescrypt;
  auto r = ParsePasswordFile(text, "users");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].name, "alice");
  EXPECT_EQ(r.value[0].hash, kBcrypt2y);
  EXPECT_EQ(r.value[1].name, "bob");
  EXPECT_EQ(r.value[1].hash, kSha512);
  EXPECT_EQ(r.value[2].name, "d a");
  EXPECT_EQ(r.value[2].hash, kYescrypt);
}

TEST(PasswordFile, RefusalsNameTheLine) {
  const std::string ok = std::string("alice:") + kBcrypt2y + "\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "users: no users"},
      {"# nobody\n\n", "users: no users"},
      {ok + "bob\n", "users: line 2: malformed line"},
      {ok + ":" + kSha512 + "\n", "users: line 2: malformed line"},
      {"\n\nbob:\n", "users: line 3: malformed line"},
      {std::string("bo\0b:", 5) + kSha512, "users: line 1: malformed line"},
      {ok + "\n" + ok, "users: line 3: duplicate name \"alice\""},
      {ok + "carol:$apr1$ohfskXGO$WocgEFOcrvhVLS5Perg0b/\n",
       "users: line 2: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"},
      {"dave:Ghmu7flwFTPXI\n" + ok,
       "users: line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"},
      // The name ends at the first colon: the hash would be "x:...".
      {"eve:x:" + std::string(kSha512) + "\n",
       "users: line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"},
      {"eve:secret\n", "users: line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"},
      {"eve:" + std::string(kSha512) + " \n",
       "users: line 1: unsupported hash (bcrypt, yescrypt or SHA-crypt only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePasswordFile(c.text, "users");
    EXPECT_EQ(r.error.message(), c.error);
    // An error also drops the good entries read before it.
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(PasswordFile, ReadsTheFileOrSaysWhyNot) {
  char dir[] = "/tmp/velmoria-users-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/users";
  EXPECT_EQ(ReadPasswordFile(path).error.message(), path + ": No such file or directory");
  // A directory can be opened for reading; the read is what fails, so this covers the second error
  // path.
  EXPECT_EQ(ReadPasswordFile(dir).error.message(), std::string(dir) + ": Is a directory");
  {
    // The end of this block closes the stream, so the line is written out before it is read back.
    std::ofstream out(path);
    out << "alice:" << kBcrypt2y << "\n";
  }
  auto r = ReadPasswordFile(path);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.size(), 1u);
  // rmdir takes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace velmoria::auth
