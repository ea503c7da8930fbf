#include "service/mask_password.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoria::service {
namespace {

using Texts = std::vector<std::string>;

TEST(PasswordTexts, KeywordValueAndUriForms) {
  struct Case {
    std::string conninfo;
    Texts want;
  } cases[] = {
      {"host=db user=u dbname=d", {}},
      {"host=db password=s3cret user=u", {"s3cret"}},
      {"password = s3cret", {"s3cret"}},
      {"PASSWORD=s3cret", {"s3cret"}},
      {"password='two words' host=x", {"'two words'", "two words"}},
      {R"(password='it\'s' host=x)", {R"('it\'s')", R"(it\'s)", "it's"}},
      {R"(password=a\ b host=x)", {R"(a\ b)", "a b"}},
      // Unterminated quote: everything after it.
      {"host=x password='open to the end", {"'open to the end", "open to the end"}},
      // A bare password with blanks: the words up to the next setting.
      {"host=x password=my long secret user=u", {"secret", "long", "my"}},
      {"host=x password=my secret", {"secret", "my"}},
      {"passfile=/etc/velmoria/pgpass host=x", {}},
      {"postgresql://u:p%40ss@db:5432/d", {"p%40ss", "p@ss"}},
      {"postgresql://u:p@ss@db/d", {"p@ss"}},
      {"postgres://u@db/d?password=s3cret&sslmode=disable", {"s3cret"}},
      {"postgresql://db/d", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordTexts(c.conninfo), c.want) << c.conninfo;
  }
}

// The client library's own messages for connection strings that it rejects
// quote the password, in part or whole; masked, they keep the rest.
TEST(MaskPassword, ClientLibraryMessages) {
  struct Case {
    std::string conninfo;
    std::string secret;  // what the unmasked message shows
    std::string masked;  // the masked message
  } cases[] = {
      {"host=127.0.0.1 port=1 password=correct horse", "horse",
       "missing \"=\" after \"********\" in connection info string"},
      {"postgresql://u:pa%zzss@127.0.0.1:1/db", "pa%zzss",
       "invalid percent-encoded token: \"********\""},
      {"postgresql://u:Sup3rSecret@[::1/db", "Sup3rSecret",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:********@[::1/db\""},
  };
  for (const Case& c : cases) {
    PGconn* conn = PQconnectdb(c.conninfo.c_str());
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    EXPECT_NE(message.find(c.secret), std::string::npos)
        << "the library no longer shows the password: " << message;
    EXPECT_EQ(MaskPassword(message, c.conninfo), c.masked);
  }
}

TEST(MaskPassword, MessagesWithoutThePasswordStayAsTheyAre) {
  const std::string message =
      "connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
  for (const char* conninfo : {"host=127.0.0.1 port=1", "host=127.0.0.1 port=1 password=zz9",
                               "postgresql://u:zz9@127.0.0.1:1/db"}) {
    EXPECT_EQ(MaskPassword(message, conninfo), message) << conninfo;
  }
  // Every occurrence that stands as a token of its own is masked; inside
  // a longer word it is another word.
  EXPECT_EQ(MaskPassword("a pw1 b xpw1x pw1", "password=pw1"), "a ******** b xpw1x ********");
}

TEST(MaskPassword, TokenBoundariesAndTheQuotedPiece) {
  struct Case {
    std::string message, conninfo, want;
  } cases[] = {
      // A one-letter password masks itself, not the letters of other words.
      {"connection to server at \"127.0.0.1\", port 1 failed: password authentication failed "
       "for user \"a\"",
       "host=127.0.0.1 password=a",
       "connection to server at \"127.0.0.1\", port 1 failed: password authentication failed "
       "for user \"********\""},
      {"u:p@ss@db p@ssx", "postgresql://u:p@ss@db/d", "u:********@db p@ssx"},
      // Edges that are not letters match anywhere.
      {"x!!y", "password=!!", "x********y"},
      // Everything quoted after 'after "' is hidden when a password is set,
      // also what the mask of the password alone would miss.
      {"missing \"=\" after \"Pw\" in connection info string", "password='S3cret'Pw bad",
       "missing \"=\" after \"********\" in connection info string"},
      {"missing \"=\" after \"a \"b\" c\" in connection info string", "password=zz",
       "missing \"=\" after \"********\" in connection info string"},
      // Without a password nothing is hidden.
      {"missing \"=\" after \"xyz\" in connection info string", "host=x xyz",
       "missing \"=\" after \"xyz\" in connection info string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskPassword(c.message, c.conninfo), c.want) << c.conninfo;
  }
  // The library's own message for the mis-quoted password.
  const std::string conninfo = "host=127.0.0.1 port=1 password='S3cret'Pw bad";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string message = PQerrorMessage(conn);
  PQfinish(conn);
  const std::string masked = MaskPassword(message, conninfo);
  EXPECT_EQ(masked.find("S3cret"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("Pw"), std::string::npos) << masked;
}

}  // namespace
}  // namespace velmoria::service
