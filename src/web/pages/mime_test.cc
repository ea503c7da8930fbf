/*
 * Checks extension cutting, the type table and the process-wide lookup built on both. The table
 * test writes its own type files into a temporary directory, so its results don't depend on the
 * machine. The last test reads whatever type files the host has and therefore accepts more than
 * one answer for scripts.
 */
#include "web/pages/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velmoria::web {
namespace {

// The v1.2/file case has a dot only in a directory name, so the backward scan must stop at the
// slash before reaching it. A final dot counts as an extension of one character.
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
  EXPECT_EQ(builtIn.Lookup(".html"), "");
  EXPECT_EQ(builtIn.Lookup(""), "");

  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/velmoria-mime-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string first = std::string(dir) + "/first.types";
  const std::string second = std::string(dir) + "/second.types";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before LoadFile opens it.
  std::ofstream(first) << "# comment line\n"
                          "text/css css\n"
                          "text/javascript js mjs # trailing comment\n"
                          "text/x-old;charset=latin1 old\n"
                          "application/x-thing\n"
                          "image/svg+xml svg svgz\n";
  std::ofstream(second) << "application/javascript js\n";
  MimeTable t;
  t.LoadFile(first);
  // Loading a missing file between the two real ones must leave the entries of the first in place,
  // as the lookups below confirm.
  t.LoadFile(std::string(dir) + "/missing.types");
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".svgz"), "image/svg+xml");
  // A text type that names its charset keeps it.
  EXPECT_EQ(t.Lookup(".old"), "text/x-old;charset=latin1");
  t.LoadFile(second);  // a later file wins
  EXPECT_EQ(t.Lookup(".js"), "application/javascript");
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(first.c_str());
  std::remove(second.c_str());
  rmdir(dir);
}

TEST(GuessMimeType, HostTable) {
  // Whatever this host's files say, the style sheet goes out as UTF-8 text.
  EXPECT_EQ(guessMimeType("bindata/assets/style.css"), "text/css; charset=utf-8");
  // The host's files may replace the built-in script type, so any type containing "javascript"
  // passes.
  const std::string js = guessMimeType("bindata/assets/script.js");
  EXPECT_TRUE(js == "application/x-javascript" ||
              js.find("javascript") != std::string::npos)
      << js;
  EXPECT_EQ(guessMimeType("bindata/assets/noext"), "application/octet-stream");
  EXPECT_EQ(guessMimeType("bindata/assets/x.velmoria-none"),
            "application/octet-stream");
}

}  // namespace
}  // namespace velmoria::web
