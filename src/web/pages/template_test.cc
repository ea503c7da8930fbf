#include "web/pages/template.h"

#include <gtest/gtest.h>

#include "web/pages/pages.h"

namespace velmoria::web {
namespace {

TplValue testData() {
  TplValue d = TplValue::Object();
  d.Set("Name", TplValue::Text("a<b & \"c\" 'd'"));
  d.Set("Flag", TplValue::Bool(true));
  d.Set("Off", TplValue::Bool(false));
  d.Set("Empty", TplValue::Text(""));
  TplValue list = TplValue::List();
  list.Push(TplValue::Text("x"));
  list.Push(TplValue::Text("<y>"));
  d.Set("List", std::move(list));
  d.Set("None", TplValue::List());
  TplValue objs = TplValue::List();
  for (const char* n : {"1", "2"}) {
    TplValue o = TplValue::Object();
    o.Set("N", TplValue::Text(n));
    objs.Push(std::move(o));
  }
  d.Set("Objs", std::move(objs));
  TplValue obj = TplValue::Object();
  obj.Set("Inner", TplValue::Text("in"));
  obj.Set("Name", TplValue::Text("shadow"));
  d.Set("Obj", std::move(obj));
  d.Set("Raw", TplValue::Text("<i>{{Name}}</i>"));
  TplValue grid = TplValue::List();  // a list of lists, as the table rows
  for (const char* row : {"ab", "c"}) {
    TplValue cells = TplValue::List();
    for (const char* c = row; *c != 0; ++c) cells.Push(TplValue::Text(std::string_view(c, 1)));
    grid.Push(std::move(cells));
  }
  grid.Push(TplValue::List());
  d.Set("Grid", std::move(grid));
  static const std::string_view kCells[] = {"a", "<b>", "c"};
  TplValue views = TplValue::List();  // the same rows as views of texts
  views.Push(TplValue::Texts(std::span(kCells, 2)));
  views.Push(TplValue::Texts(std::span(kCells + 2, 1)));
  views.Push(TplValue::Texts({}));
  d.Set("Views", std::move(views));
  return d;
}

TEST(Template, Rendering) {
  struct Case {
    const char* tpl;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"{{Name}}", "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"},
      {"{{ Name }}", "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"},
      {"{{{Raw}}}", "<i>{{Name}}</i>"},  // values are never parsed again
      {"{{&Raw}}", "<i>{{Name}}</i>"},
      {"{{Raw}}", "&lt;i&gt;{{Name}}&lt;/i&gt;"},
      {"[{{Missing}}]", "[]"},
      {"[{{Obj.Inner}}|{{Obj.Missing}}|{{Missing.Inner}}]", "[in||]"},
      {"{{#Flag}}on{{/Flag}}{{^Flag}}off{{/Flag}}", "on"},
      {"{{#Off}}on{{/Off}}{{^Off}}off{{/Off}}", "off"},
      {"{{#Missing}}on{{/Missing}}{{^Missing}}off{{/Missing}}", "off"},
      {"{{#Empty}}on{{/Empty}}{{^Empty}}off{{/Empty}}", "off"},
      {"{{#List}}<{{.}}>{{/List}}", "<x><&lt;y&gt;>"},
      {"{{#None}}x{{/None}}{{^None}}empty{{/None}}", "empty"},
      {"{{#Objs}}{{N}}:{{Name}};{{/Objs}}", "1:a&lt;b &amp; &#34;c&#34; &#39;d&#39;;2:a&lt;b &amp; &#34;c&#34; &#39;d&#39;;"},
      {"{{#Obj}}{{Inner}} {{Name}}{{/Obj}}", "in shadow"},
      // "." as a section iterates the current list; names still resolve
      // outwards past it.
      {"{{#Grid}}<{{#.}}[{{.}}]{{/.}}{{^.}}-{{/.}}>{{/Grid}}", "<[a][b]><[c]><->"},
      {"{{#Grid}}{{#.}}{{Obj.Inner}}{{/.}}{{/Grid}}", "ininin"},
      {"{{#Views}}<{{#.}}[{{.}}]{{/.}}{{^.}}-{{/.}}>{{/Views}}", "<[a][&lt;b&gt;]><[c]><->"},
      {"{{#Views}}{{#.}}{{{.}}}{{Obj.Inner}}{{/.}}{{/Views}}", "ain<b>incin"},
      {"{{#Obj.Inner}}{{.}}{{/Obj.Inner}}", "in"},
      {"{{#Flag}}{{#Obj}}{{Inner}}{{/Obj}}{{/Flag}}", "in"},
      {"a{{! a comment }}b", "ab"},
      // Standalone section and comment lines disappear with their line feed.
      {"<ul>\n  {{#List}}\n  <li>{{.}}</li>\n  {{/List}}\n</ul>\n",
       "<ul>\n  <li>x</li>\n  <li>&lt;y&gt;</li>\n</ul>\n"},
      {"a\n{{! note }}\nb", "a\nb"},
      {"{{#Flag}}\nx\n{{/Flag}}", "x\n"},
      // Not alone on the line: the line stays.
      {"a {{#Flag}}x{{/Flag}}\nb", "a x\nb"},
      {"  {{Name}}\n", "  a&lt;b &amp; &#34;c&#34; &#39;d&#39;\n"},
      {"{ {Name} }", "{ {Name} }"},
  };
  const TplValue data = testData();
  for (const Case& c : cases) {
    auto t = Template::Parse(c.tpl);
    ASSERT_TRUE(t.error.ok()) << c.tpl << ": " << t.error.message();
    std::string out = "";
    t.value->Render(data, &out);
    EXPECT_EQ(out, c.want) << c.tpl;
  }
}

TEST(Template, ParseErrors) {
  struct Case {
    const char* tpl;
    const char* want;
  } cases[] = {
      {"{{#Rows}}x", "unclosed section \"Rows\" at 0"},
      {"ab{{#A}}{{#B}}{{/A}}{{/B}}", "unexpected closing tag \"A\" at 14"},
      {"{{/A}}", "unexpected closing tag \"A\" at 0"},
      {"x{{Name", "unclosed tag at 1"},
      {"{{{Name}}", "unclosed tag at 0"},
      {"{{>partial}}", "unsupported tag \">partial\" at 0"},
      {"{{=<% %>=}}", "unsupported tag \"=<% %>=\" at 0"},
      {"{{a..b}}", "bad name \"a..b\" at 0"},
      {"{{}}", "bad name \"\" at 0"},
      {"{{a b}}", "bad name \"a b\" at 0"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse(c.tpl);
    EXPECT_EQ(t.error.message(), c.want) << c.tpl;
    EXPECT_EQ(t.value, nullptr);
  }
}

TEST(Template, TableCellsAreEscapedAtEveryPositionAndLength) {
  // A row of cells is written into room sized once and escaped sixteen
  // bytes at a time: a byte to replace at any position of any length, in a
  // row of cells of different lengths, must come out as HtmlEscape (whose
  // own test holds it to the byte rule) writes it.
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len) {
    texts.emplace_back(len, 'x');
    for (size_t at = 0; at < len; ++at) {
      for (char special : std::string("&<>\"'")) {
        std::string s(len, 'y');
        s[at] = special;
        texts.push_back(s);
      }
    }
  }
  texts.push_back(std::string(40, '&'));
  texts.push_back(std::string("\0a\x80\xff", 4));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // Short tags and tags longer than a word; every text alone, and all of
  // them as one row.
  for (auto [open, close] : {std::pair<std::string, std::string>{"<td>", "</td>"},
                             {"<td class=\"cell\">", "</td>\n      "}}) {
    auto t = Template::Parse("[{{#Row}}" + open + "{{.}}" + close + "{{/Row}}]");
    ASSERT_TRUE(t.error.ok());
    for (size_t i = 0; i <= views.size(); ++i) {
      std::span<const std::string_view> row(views);
      if (i < views.size()) row = row.subspan(i, 1);
      TplValue d = TplValue::Object();
      d.Set("Row", TplValue::Texts(row));
      std::string want = "[";
      for (std::string_view v : row) want += open + HtmlEscape(v) + close;
      want += "]";
      std::string out = "before ";
      t.value->Render(d, &out);
      ASSERT_EQ(out, "before " + want) << open << " " << i;
    }
  }
}

}  // namespace
}  // namespace velmoria::web
