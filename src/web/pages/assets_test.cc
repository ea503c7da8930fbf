#include "web/pages/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "web/pages/embedded_files.h"

namespace velmoria::web {
namespace {

TEST(Asset, EveryEmbeddedFileDecompresses) {
  // Two assets, the error page, three report pages, three dashboard pages,
  // the history and deleted-reports pages, the two parts that the report
  // page and the form share (report_result, report_chart) and the head that
  // every page starts with (page_head).
  ASSERT_EQ(kEmbeddedFileCount, 14u);
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    auto r = Asset(kEmbeddedFiles[i].name);
    ASSERT_TRUE(r.error.ok()) << kEmbeddedFiles[i].name << ": "
                              << r.error.message();
    EXPECT_FALSE(r.value.empty()) << kEmbeddedFiles[i].name;
  }
}

TEST(Asset, ContentsAreTheSourceFilesByteForByte) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const std::string name = kEmbeddedFiles[i].name;
    std::ifstream in(std::string(VELMORIA_SOURCE_DIR) + "/" + name,
                     std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto r = Asset(name);
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.value, ss.str()) << name;
  }
}

TEST(Asset, BackslashNameFindsTheSameFile) {
  auto slash = Asset("bindata/error.html");
  auto back = Asset("bindata\\error.html");
  ASSERT_TRUE(slash.error.ok()) << slash.error.message();
  ASSERT_TRUE(back.error.ok()) << back.error.message();
  EXPECT_EQ(slash.value, back.value);
  EXPECT_NE(slash.value.find("Velmoria encountered a problem"),
            std::string::npos);
}

TEST(Asset, UnknownNamesAreNotFound) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"bindata/none.html", "Asset bindata/none.html not found"},
      // The message shows the name as passed in, backslashes included.
      {"bindata\\none.html", "Asset bindata\\none.html not found"},
      {"error.html", "Asset error.html not found"},
      {"bindata/assets/", "Asset bindata/assets/ not found"},
      {"", "Asset  not found"},
      // Names are compared exactly: no case folding, no trimming.
      {"bindata/Error.html", "Asset bindata/Error.html not found"},
      {"bindata/error.html ", "Asset bindata/error.html  not found"},
  };
  for (const Case& c : cases) {
    auto r = Asset(c.name);
    EXPECT_EQ(r.error.message(), c.want) << c.name;
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(BindataRead, DamagedStreamsFailWithTheDecompressorsText) {
  const EmbeddedFile* f = nullptr;
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (std::string(kEmbeddedFiles[i].name) == "bindata/report_show.html") {
      f = &kEmbeddedFiles[i];
    }
  }
  ASSERT_NE(f, nullptr);
  const std::string good(reinterpret_cast<const char*>(f->data), f->size);
  ASSERT_TRUE(BindataRead(good, "x").error.ok());

  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string truncated = good.substr(0, good.size() / 2);
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  std::string badBody = good;
  for (size_t i = 12; i < 40 && i < badBody.size(); ++i) badBody[i] = '\xff';

  struct Case {
    std::string data;
    std::string name;
    std::string want;
  } cases[] = {
      {badMagic, "a.html", "Read \"a.html\": incorrect header check"},
      {"", "empty", "Read \"empty\": unexpected EOF"},
      {truncated, "half", "Read \"half\": unexpected EOF"},
      {badCrc, "crc", "Read \"crc\": incorrect data check"},
      // The name is quoted with backslash escapes.
      {badMagic, "a\\b\"c\n", "Read \"a\\\\b\\\"c\\n\": incorrect header check"},
  };
  for (const Case& c : cases) {
    auto r = BindataRead(c.data, c.name);
    EXPECT_EQ(r.error.message(), c.want) << c.name;
  }
  // A damaged deflate body fails with some decompressor text.
  auto r = BindataRead(badBody, "body");
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message().rfind("Read \"body\": ", 0), 0u)
      << r.error.message();
}

}  // namespace
}  // namespace velmoria::web
