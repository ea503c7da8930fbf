#include "web/pages/vendor_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "web/pages/assets.h"
#include "web/pages/embedded_files.h"
#include "web/pages/mime.h"
#include "web/pages/pages.h"

namespace velmoria::web {
namespace {

const std::string kVendorPrefix = "bindata/assets/vendor/";

// Every page of the service: the list, a table, a line chart, a doughnut, a
// bar chart and a number report page, an evaluation error, both forms and
// the error page.
std::vector<std::string> renderAll() {
  std::vector<std::string> pages;
  auto add = [&](auto render) {
    std::string out;
    Error e = render(&out);
    EXPECT_TRUE(e.ok()) << e.message();
    pages.push_back(std::move(out));
  };
  const std::vector<PageReport> list = {{"1a", "Sales", "ratio", "SELECT 1"},
                                        {"2b", "Days", "progress", "SELECT 2"}};
  add([&](std::string* out) { return RenderReportList(list, true, out); });
  PageResult result;
  result.columns = {"label", "value"};
  result.rowCount = 1;
  result.cellText = "a1";
  result.cellEnds = {1, 2};
  result.dataJson = R"({"columns":["label","value"],"rows":[{"label":"a","value":1}]})";
  for (const char* type : {"table", "progress", "ratio", "bar", "number"}) {
    add([&](std::string* out) {
      return RenderReportShow({"1a", "R", type, "SELECT 1"}, &result, nullptr, true, out);
    });
  }
  const std::string failure = "relation does not exist";
  add([&](std::string* out) {
    return RenderReportShow({"1a", "R", "ratio", "SELECT 1"}, nullptr, &failure, true, out);
  });
  add([&](std::string* out) { return RenderReportEdit({}, "", false, out); });
  add([&](std::string* out) {
    return RenderReportEdit({"1a", "R", "table", "SELECT 1"}, "'name' is empty", true, out);
  });
  add([&](std::string* out) { return RenderErrorPage("Not found in store", out); });
  return pages;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The values of `attr="..."` in `page` that begin with `prefix`.
std::vector<std::string> attributeValues(const std::string& page, const std::string& attr,
                                         const std::string& prefix) {
  std::vector<std::string> out;
  const std::string open = " " + attr + "=\"" + prefix;
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const size_t start = at + open.size() - prefix.size();
    out.push_back(page.substr(start, page.find('"', start) - start));
  }
  return out;
}

// The addresses of a style sheet's url(...) references, without quotes,
// query or fragment.
std::vector<std::string> cssUrls(const std::string& css) {
  std::vector<std::string> out;
  for (size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1)) {
    size_t start = at + 4;
    if (css[start] == '\'' || css[start] == '"') ++start;
    out.push_back(css.substr(start, css.find_first_of("'\")?#", start) - start));
  }
  return out;
}

std::vector<std::string> vendorNames() {
  std::vector<std::string> names;
  for (size_t i = 0; i < kVendorFileCount; ++i) names.push_back(kVendorFiles[i].name);
  return names;
}

// The pages without the option are the pages of the embedded templates as
// they are; with it, they differ only in the four addresses, and the
// library files are found only then.
TEST(VendorAssets, PagesChangeOnlyInTheLibraryAddresses) {
  ASSERT_TRUE(CompileTemplates().ok());
  const std::vector<std::string> before = renderAll();
  EXPECT_EQ(Asset(kVendorPrefix + "chart.js-1.0.2/Chart.min.js").error.message(),
            "Asset bindata/assets/vendor/chart.js-1.0.2/Chart.min.js not found");
  // Each CDN address is on some page; the chart pages load all four.
  for (const TemplateEdit& a : VendorAddresses()) {
    EXPECT_NE(before[2].find(a.from), std::string::npos) << a.from;
    EXPECT_NE(before[3].find(a.from), std::string::npos) << a.from;
  }

  Error e = ServeVendorAssets();
  ASSERT_TRUE(e.ok()) << e.message();
  const std::vector<std::string> after = renderAll();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    std::string want = before[i];
    for (const TemplateEdit& a : VendorAddresses()) want = replaceAll(want, a.from, a.to);
    EXPECT_EQ(after[i], want) << "page " << i;
    EXPECT_EQ(after[i].find("//"), std::string::npos) << "page " << i << " names another host";
  }
  // Every address a page now loads is a file the service carries.
  std::set<std::string> loaded;
  for (const std::string& page : after) {
    for (const char* attr : {"href", "src"}) {
      for (const std::string& v : attributeValues(page, attr, "/assets/")) loaded.insert(v);
    }
  }
  EXPECT_EQ(loaded.size(), 6u);  // the four libraries, script.js, style.css
  for (const std::string& path : loaded) {
    auto got = Asset("bindata" + path);
    EXPECT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_FALSE(got.value.empty()) << path;
  }
}

// Each embedded file is its npm package's file, byte for byte (or our
// license note for Font Awesome, whose package has no license file).
TEST(VendorAssets, FilesAreThePackagesFiles) {
  ASSERT_TRUE(ServeVendorAssets().ok());
  const std::string modules = VELMORIA_VENDOR_MODULES_DIR;
  struct Source {
    const char* served;
    std::string file;
  } sources[] = {
      {"bootstrap-3.3.5/css/bootstrap.min.css", modules + "/bootstrap/dist/css/bootstrap.min.css"},
      {"bootstrap-3.3.5/fonts/glyphicons-halflings-regular.woff2",
       modules + "/bootstrap/dist/fonts/glyphicons-halflings-regular.woff2"},
      {"bootstrap-3.3.5/LICENSE.txt", modules + "/bootstrap/LICENSE"},
      {"font-awesome-4.4.0/css/font-awesome.min.css", modules + "/font-awesome/css/font-awesome.min.css"},
      {"font-awesome-4.4.0/fonts/fontawesome-webfont.svg",
       modules + "/font-awesome/fonts/fontawesome-webfont.svg"},
      {"font-awesome-4.4.0/fonts/fontawesome-webfont.woff2",
       modules + "/font-awesome/fonts/fontawesome-webfont.woff2"},
      {"font-awesome-4.4.0/LICENSE.txt",
       std::string(VELMORIA_SOURCE_DIR) + "/bindata/vendor/font-awesome-LICENSE.txt"},
      {"chart.js-1.0.2/Chart.min.js", modules + "/chart.js/Chart.min.js"},
      {"chart.js-1.0.2/LICENSE.txt", modules + "/chart.js/LICENSE.md"},
      {"underscore-1.8.3/underscore-min.js", modules + "/underscore/underscore-min.js"},
      {"underscore-1.8.3/LICENSE.txt", modules + "/underscore/LICENSE"},
  };
  for (const Source& s : sources) {
    std::ifstream in(s.file, std::ios::binary);
    ASSERT_TRUE(in) << s.file;
    std::ostringstream want;
    want << in.rdbuf();
    auto got = Asset(kVendorPrefix + s.served);
    ASSERT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_GT(got.value.size(), 500u) << s.served;
    EXPECT_TRUE(got.value == want.str()) << s.served << " differs from " << s.file;
  }
  // The pinned versions, as the files themselves state them.
  struct Version {
    const char* served;
    const char* text;
  } versions[] = {
      {"bootstrap-3.3.5/css/bootstrap.min.css", "Bootstrap v3.3.5"},
      {"font-awesome-4.4.0/css/font-awesome.min.css", "Font Awesome 4.4.0"},
      {"chart.js-1.0.2/Chart.min.js", "Version: 1.0.2"},
      {"underscore-1.8.3/underscore-min.js", "Underscore.js 1.8.3"},
  };
  for (const Version& v : versions) {
    auto got = Asset(kVendorPrefix + v.served);
    EXPECT_NE(got.value.find(v.text), std::string::npos) << v.served;
  }
  // A license file beside each library.
  std::set<std::string> licensed;
  for (const std::string& name : vendorNames()) {
    if (name.ends_with("/LICENSE.txt")) licensed.insert(name);
  }
  EXPECT_EQ(licensed.size(), 4u);
}

// Every file that the style sheets refer to (fonts) is embedded under the
// name the browser asks for.
TEST(VendorAssets, StyleSheetReferencesResolve) {
  ASSERT_TRUE(ServeVendorAssets().ok());
  size_t refs = 0;
  for (const std::string& css : {kVendorPrefix + "bootstrap-3.3.5/css/bootstrap.min.css",
                                 kVendorPrefix + "font-awesome-4.4.0/css/font-awesome.min.css"}) {
    auto text = Asset(css);
    ASSERT_TRUE(text.error.ok()) << text.error.message();
    const std::string dir = css.substr(0, css.rfind('/'));
    for (const std::string& url : cssUrls(text.value)) {
      std::string rel = url;
      std::string base = dir;
      while (rel.starts_with("../")) {
        rel.erase(0, 3);
        base.resize(base.rfind('/'));
      }
      EXPECT_TRUE(Asset(base + "/" + rel).error.ok()) << css << " refers to " << url;
      ++refs;
    }
  }
  EXPECT_GE(refs, 10u);  // five font formats in each style sheet
}

// The content types the asset route gives the library files: exact on a
// host without a MIME type file (the built-in entries), and never the
// generic binary type with the host's file.
TEST(VendorAssets, ContentTypes) {
  const MimeTable builtIn;
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "application/x-javascript"},
      {".eot", "application/vnd.ms-fontobject"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    EXPECT_EQ(builtIn.Lookup(c.ext), c.type) << c.ext;
    covered.insert(c.ext);
  }
  for (const std::string& name : vendorNames()) {
    EXPECT_TRUE(covered.count(std::string(PathExtension(name)))) << name;
    EXPECT_NE(guessMimeType(name), "application/octet-stream") << name;
  }
}

TEST(VendorAssets, AnEditFoundInNoTemplateChangesNothing) {
  ASSERT_TRUE(CompileTemplates().ok());
  std::string before;
  ASSERT_TRUE(RenderErrorPage("x", &before).ok());
  const TemplateEdit edits[] = {
      {"/assets/style.css", "/elsewhere.css"},
      {"https://cdn.invalid/none.js", "/none.js"},
  };
  EXPECT_EQ(CompileTemplatesEdited(edits).message(),
            "template text not found: https://cdn.invalid/none.js");
  std::string after;
  ASSERT_TRUE(RenderErrorPage("x", &after).ok());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmoria::web
