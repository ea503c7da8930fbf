/*
 * Tests the type table, the query encoding and the cross-site check, mostly with tables of inputs
 * and expected results. The file-based test builds its own type files and removes them at the end,
 * and its expectations follow the order in which they are loaded. The cross-site test makes a new
 * request for each case, adds the headers listed and prints them when the outcome differs.
 */
#include "web/misc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velmoria::web {
namespace {

// ".hidden" is all extension and "end." has the extension ".", because only the last dot counts
// and it is part of the result. Case is kept, as in ".JS"; lowering it is left to Lookup.
TEST(PathExtension, LastElementOnly) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"bindata/assets/style.css", ".css"}, {"bindata/assets/x.min.js", ".js"},
      {"bindata/assets/README", ""},        {"bindata/assets/v1.2/file", ""},
      {"bindata/assets/.hidden", ".hidden"}, {"bindata/assets/end.", "."},
      {"", ""},                              {"a.JS", ".JS"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathExtension(c.path), c.want) << c.path;
}

TEST(MimeTable, BuiltInsAndFileEntries) {
  MimeTable builtIn;
  EXPECT_EQ(builtIn.Lookup(".js"), "application/x-javascript");
  EXPECT_EQ(builtIn.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(builtIn.Lookup(".CSS"), "text/css; charset=utf-8");
  // Unknown and empty extensions both give empty text; the octet-stream fallback belongs to
  // guessMimeType, not to the table.
  EXPECT_EQ(builtIn.Lookup(".html"), "");
  EXPECT_EQ(builtIn.Lookup(""), "");

  char dir[] = "/tmp/velmoria-mime-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string first = std::string(dir) + "/first.types";
  const std::string second = std::string(dir) + "/second.types";
  // Each line covers one rule: a text type gains a charset, words after "#" are no extensions, a
  // named charset stays, a type without extensions adds nothing, and one type may serve several
  // extensions.
  std::ofstream(first) << "# comment line\n"
                          "text/css css\n"
                          "text/javascript js mjs # trailing comment\n"
                          "text/x-old;charset=latin1 old\n"
                          "application/x-thing\n"
                          "image/svg+xml svg svgz\n";
  std::ofstream(second) << "application/javascript js\n";
  MimeTable t;
  t.LoadFile(first);
  // Loading a missing file must leave the entries already read in place, which the lookups below
  // confirm.
  t.LoadFile(std::string(dir) + "/missing.types");
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".svgz"), "image/svg+xml");
  // A text type that names its charset keeps it.
  EXPECT_EQ(t.Lookup(".old"), "text/x-old;charset=latin1");
  // ".js" has now been set three times: by the constructor, by the first file and by this one.
  t.LoadFile(second);  // a later file wins
  EXPECT_EQ(t.Lookup(".js"), "application/javascript");
  std::remove(first.c_str());
  std::remove(second.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
}

TEST(GuessMimeType, HostTable) {
  // Whatever this host's files say, the style sheet goes out as UTF-8 text.
  EXPECT_EQ(guessMimeType("bindata/assets/style.css"), "text/css; charset=utf-8");
  const std::string js = guessMimeType("bindata/assets/script.js");
  EXPECT_TRUE(js == "application/x-javascript" ||
              js.find("javascript") != std::string::npos)
      << js;
  // Covers both ways to the fallback: a path without an extension, and an extension that is not
  // expected in a host's files.
  EXPECT_EQ(guessMimeType("bindata/assets/noext"), "application/octet-stream");
  EXPECT_EQ(guessMimeType("bindata/assets/x.velmoria-none"),
            "application/octet-stream");
}

TEST(EncodeQuerySet, FormEncodingAndOrder) {
  struct Case {
    // The map sorts by name, so "action" comes out before "error" although the case lists it
    // second.
    std::map<std::string, std::vector<std::string>> values;
    const char* want;
  } cases[] = {
      {{{"error", {"'name' is empty"}}}, "error=%27name%27+is+empty"},
      {{{"error", {"'type' is not valid"}}, {"action", {"edit"}}},
       "action=edit&error=%27type%27+is+not+valid"},
      {{{"error", {"a-b_c.d~e/f?g&h=i+j%k"}}},
       "error=a-b_c.d~e%2Ff%3Fg%26h%3Di%2Bj%25k"},
      {{{"error", {"ä\n\x01"}}}, "error=%C3%A4%0A%01"},
      {{{"error", {""}}}, "error="},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeQuerySet(c.values), c.want);
}

TEST(IsCrossSiteRequest, Headers) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    bool want;
  } cases[] = {
      {{}, false},  // curl, scripts
      {{{"Host", "127.0.0.1:9999"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Host", "a"}, {"Origin", "http://a"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", ""}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://127.0.0.1:9999"}}, false},
      {{{"Host", "LocalHost:9999"}, {"Origin", "http://localhost:9999"}}, false},
      {{{"Host", "example.com"}, {"Origin", "http://example.com:80"}}, false},
      {{{"Host", "example.com"}, {"Origin", "https://example.com"}}, false},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://127.0.0.1:9998"}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "127.0.0.1:9999"}, {"Origin", "null"}}, true},
      {{{"Host", "[::1]:9999"}, {"Origin", "http://[::1]:9999"}}, false},
      {{{"Host", "[::1]:9999"}, {"Origin", "http://[::2]:9999"}}, true},
      {{{"Origin", "http://127.0.0.1:9999"}}, true},  // no Host to compare
  };
  for (const Case& c : cases) {
    // Add() is called on a new request in every round, so headers of an earlier case cannot affect
    // a later one.
    rest::Request req;
    ASSERT_TRUE(rest::Request::Parse("POST", "/reports?action=insert", 11, &req).ok());
    // Collects the headers as text, because the cases have no names and a failure could not be
    // told apart otherwise.
    std::string desc;
    for (const auto& [k, v] : c.headers) {
      req.Header().Add(k, v);
      desc += std::string(k) + ": " + v + "; ";
    }
    EXPECT_EQ(IsCrossSiteRequest(req), c.want) << desc;
  }
}

}  // namespace
}  // namespace velmoria::web
