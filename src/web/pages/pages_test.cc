/*
 * Renders HTML pages into strings and checks them by searching for expected markup, counting it
 * and comparing positions, rather than by parsing it. Tests that render share a fixture that
 * compiles the templates once, before the first of them runs; the tests of HtmlEscape and
 * VersionedPage work without it. One text full of markup characters is put through many pages, to
 * show that it comes out escaped exactly once. Other tests compare two renderings with each other,
 * such as editor and viewer, page and tile, or page and preview, so the shared parts cannot drift
 * apart. Thread tests cover rendering and the kept page.
 */
#include "web/pages/pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "report/report.h"
#include "web/pages/dashboard_pages.h"
#include "web/pages/page_cache.h"
#include "web/pages/result_text.h"

namespace velmoria::web {
namespace {

// Rendering needs compiled templates, so a test that calls a Render function has to use TEST_F
// with this fixture. Compilation happens once per suite and not once per test; the tests share the
// compiled templates and must not change them.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error e = CompileTemplates();
    ASSERT_TRUE(e.ok()) << e.message();
  }
};

// Counts occurrences, overlapping ones included, because the search goes on one byte after each
// hit: "aa" is found twice in "aaa". Counting "<script" gives opening tags only, as a closing tag
// has a slash after the bracket.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos;
       p = hay.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Holds each of the five characters that HtmlEscape replaces, and a complete script element. A
// page that has the escaped form and lacks this raw form has therefore escaped the text.
const char kHostile[] = "<script>alert(\"x\")</script> & 'q'";
// Written out by hand instead of calling HtmlEscape, so a mistake in the escaping cannot hide in
// the expected text as well.
const char kHostileEscaped[] =
    "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;";

// Two sweeps over the lengths 0 to 40, that is up to five whole words and every tail length. The
// first puts a single special character at each position of a plain string; the second mixes
// specials, high bytes and NULs, so that several replacements meet in one word.
TEST(HtmlEscape, EveryPositionAndLengthAgreesWithTheByteRule) {
  // Words of eight bytes are passed over at once: a byte to replace at any
  // position of any word, or in the tail, must still be found.
  auto reference = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  };
  // The explicit length keeps the NUL, at which a plain conversion from the literal would stop.
  // Twelve characters are written, and the thirteenth is the literal's own terminator, so NUL is
  // picked about twice as often as any other byte.
  const std::string alphabet = std::string("ab&<>\"'\x80\xff%;\0", 13);
  // A fixed seed gives the same strings in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char special : std::string("&<>\"'")) {
        std::string plain(len, 'x');
        plain[at] = special;
        ASSERT_EQ(HtmlEscape(plain), reference(plain)) << len << " " << at;
      }
    }
    for (int round = 0; round < 50; ++round) {
      std::string mixed;
      for (size_t i = 0; i < len; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The pick below uses
        // the upper half of the value, because the low bits of such a generator repeat after a
        // short period.
        seed = seed * 1103515245 + 12345;
        mixed += alphabet[(seed >> 16) % alphabet.size()];
      }
      ASSERT_EQ(HtmlEscape(mixed), reference(mixed)) << len;
    }
  }
}

TEST(HtmlEscape, SpecialCharacters) {
  EXPECT_EQ(HtmlEscape(kHostile), kHostileEscaped);
  // The bytes of a multi-byte UTF-8 character pass through unchanged. So do template braces in the
  // next check: the text is data for a page, and escaping covers HTML characters only.
  EXPECT_EQ(HtmlEscape("plain ä text"), "plain ä text");
  EXPECT_EQ(HtmlEscape("{{Name}}"), "{{Name}}");
}

// The index of a page matters further down: 0 is the error page, 1 the list, 2 the report page and
// 3 the form. Only index 2 may load the chart libraries.
TEST_F(Pages, CommonFrameOnEveryPage) {
  std::string pages[4];
  ASSERT_TRUE(RenderErrorPage("m", &pages[0]).ok());
  ASSERT_TRUE(RenderReportList({}, true, &pages[1]).ok());
  PageReport r{"a1", "n", "table", "q"};
  PageResult res;
  ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &pages[2]).ok());
  ASSERT_TRUE(RenderReportEdit(r, "", true, &pages[3]).ok());
  for (const std::string& p : pages) {
    // rfind with position 0 can match at the very start only, so this is a prefix test: nothing
    // may stand before the doctype.
    EXPECT_EQ(p.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(has(p, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(has(p, "<title>Velmoria | Business Intelligence</title>"));
    // The order of the style sheets is part of the contract. Between rules of equal weight CSS
    // lets the later one win, so the application's own sheet has to come last to override the two
    // libraries.
    const size_t bs = p.find("bootstrap/3.3.5/css/bootstrap.min.css");
    const size_t fa = p.find("font-awesome/4.4.0/css/font-awesome.min.css");
    const size_t own = p.find("href=\"/assets/style.css\"");
    // These have to stop the test, because npos is the largest size_t: a missing sheet on the
    // right side of EXPECT_LT would otherwise count as a correct order.
    ASSERT_NE(bs, std::string::npos);
    ASSERT_NE(fa, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(bs, fa);
    EXPECT_LT(fa, own);
    EXPECT_TRUE(has(p, "<div class=\"page-header\">"));
  }
  // Only the report page loads the chart libraries, between the CDN style
  // sheets and its own.
  for (int i : {0, 1, 3}) EXPECT_FALSE(has(pages[i], "Chart.js")) << i;
  const std::string& show = pages[2];
  const size_t chart = show.find("Chart.js/1.0.2/Chart.min.js");
  const size_t us = show.find("underscore.js/1.8.3/underscore-min.js");
  ASSERT_NE(chart, std::string::npos);
  ASSERT_NE(us, std::string::npos);
  // Both outer positions are known to exist, as the loop above has asserted them for each page,
  // this one included. No further npos check is needed here.
  EXPECT_LT(show.find("font-awesome"), chart);
  EXPECT_LT(chart, us);
  EXPECT_LT(us, show.find("/assets/style.css"));
}

TEST_F(Pages, ErrorPage) {
  std::string p;
  ASSERT_TRUE(RenderErrorPage(kHostile, &p).ok());
  EXPECT_TRUE(has(p, "<span class=\"fa fa-exclamation-triangle\"></span> "
                     "Velmoria encountered a problem</h1>"));
  EXPECT_TRUE(has(p, "<h3>Following error has been returned:</h3>"));
  EXPECT_TRUE(has(p, std::string("<pre>") + kHostileEscaped + "</pre>"));
  // Proves two things at once: the message did not become a script element, and the error page
  // loads no script of its own.
  EXPECT_FALSE(has(p, "<script"));
}

// The four reports cover the icon for each of three known types and the fallback. "Table" with a
// capital gets the question mark, so type names are matched with their case.
TEST_F(Pages, ListPage) {
  std::vector<PageReport> reports = {
      {"af63bd4c8601b7be", "apple", "table", "q1"},
      {"5", kHostile, "progress", "q2"},
      {"c", "cherry", "ratio", "q3"},
      {"d", "odd", "Table", "q4"},
  };
  std::string p;
  ASSERT_TRUE(RenderReportList(reports, true, &p).ok());
  EXPECT_TRUE(has(p, "<a href=\"/reports\" class=\"btn btn-lg btn-primary "
                     "pull-right\"><span class=\"fa fa-plus\"></span> Create "
                     "report</a>"));
  EXPECT_TRUE(has(p, "<h1>Reports</h1>"));
  EXPECT_EQ(count(p, "<div class=\"row\">"), 4u);
  const char* want[] = {
      "<a class=\"col-md-12 report\" href=\"/reports/af63bd4c8601b7be\"><h3>"
      "<span class=\"fa fa-table\"></span> apple</h3></a>",
      "<a class=\"col-md-12 report\" href=\"/reports/5\"><h3><span class=\"fa "
      "fa-line-chart\"></span> ",
      "<a class=\"col-md-12 report\" href=\"/reports/c\"><h3><span class=\"fa "
      "fa-pie-chart\"></span> cherry</h3></a>",
      "<a class=\"col-md-12 report\" href=\"/reports/d\"><h3><span class=\"fa "
      "fa-question\"></span> odd</h3></a>",
  };
  // Each link has to start behind the one before it, so the page keeps the order of the vector and
  // does not sort. The first link passes against 0 because the page opens with the doctype.
  size_t last = 0;
  for (const char* w : want) {
    size_t at = p.find(w);
    ASSERT_NE(at, std::string::npos) << w;
    EXPECT_GT(at, last) << "order: " << w;
    last = at;
  }
  EXPECT_TRUE(has(p, kHostileEscaped));
  EXPECT_FALSE(has(p, kHostile));

  std::string empty;
  ASSERT_TRUE(RenderReportList({}, true, &empty).ok());
  EXPECT_TRUE(has(empty, "<h1>Reports</h1>"));
  EXPECT_FALSE(has(empty, "class=\"row\""));
  EXPECT_FALSE(has(empty, "col-md-12 report"));
}

// The history page takes, in this order, the report, whether it is deleted, its versions, an alert
// text, whether the user may change reports, and the output. The diff of a version is inserted as
// markup, so whoever builds it must have escaped it; the other texts are escaped by the page.
TEST_F(Pages, HistoryAndDeletedPagesEscapeWhatTheyShow) {
  const PageReport rep{"5", kHostile, "ratio", "q"};
  std::vector<PageVersion> versions = {
      {"2", "replaced", "2027-01-02 03:04:05", kHostile, "table", "<del>x</del>\n"},
      {"1", "replaced", "2027-01-01 00:00:00", "", "Table", "y\n"},
  };
  std::string p;
  ASSERT_TRUE(RenderReportHistory(rep, false, versions, kHostile, true, &p).ok());
  EXPECT_FALSE(has(p, kHostile));
  EXPECT_EQ(count(p, kHostileEscaped), 3u);  // the name, the alert, "by"
  EXPECT_TRUE(has(p, "<small class=\"replaced\">replaced 2027-01-02 03:04:05 UTC by "));
  EXPECT_TRUE(has(p, "<small class=\"replaced\">replaced 2027-01-01 00:00:00 UTC</small>"));
  EXPECT_TRUE(has(p, "<pre class=\"diff\"><del>x</del>\n</pre>"));  // already escaped: as is
  EXPECT_TRUE(has(p, "<span class=\"fa fa-question\"></span> Table"));
  // One restore form for each of the two versions, both posting to the same address. The hidden
  // field checked next tells which version is meant.
  EXPECT_EQ(count(p, "action=\"/reports/5?action=restore\""), 2u);
  EXPECT_TRUE(has(p, "<input type=\"hidden\" name=\"version\" value=\"2\">"));
  EXPECT_TRUE(has(p, "href=\"/reports/5\" class=\"btn"));  // back to the report
  EXPECT_FALSE(has(p, "deleted-note"));

  // Deleted, for a user who may not change reports: no way back to the
  // report page and no restore buttons.
  std::string d;
  ASSERT_TRUE(RenderReportHistory(rep, true, versions, "", false, &d).ok());
  EXPECT_TRUE(has(d, "deleted-note"));
  EXPECT_FALSE(has(d, "action=restore"));
  EXPECT_FALSE(has(d, "href=\"/reports/5\""));
  EXPECT_FALSE(has(d, "alert-danger"));

  std::string none;
  ASSERT_TRUE(RenderReportHistory(rep, false, {}, "", true, &none).ok());
  EXPECT_TRUE(has(none, "class=\"no-versions\""));

  std::string list;
  // A deleted report is linked to its history and not to its report page; the history is where the
  // restore buttons are.
  ASSERT_TRUE(RenderReportsDeleted({{"5", kHostile, "progress", "2027-01-02 03:04:05", ""}}, &list)
                  .ok());
  EXPECT_TRUE(has(list, "href=\"/reports/5?action=history\""));
  EXPECT_TRUE(has(list, kHostileEscaped));
  EXPECT_FALSE(has(list, kHostile));
  EXPECT_TRUE(has(list, "<small>deleted 2027-01-02 03:04:05 UTC</small>"));
  std::string emptyList;
  ASSERT_TRUE(RenderReportsDeleted({}, &emptyList).ok());
  EXPECT_TRUE(has(emptyList, "class=\"no-deleted\""));

  // The list's link shows only when asked for, and otherwise the page is
  // exactly as before.
  std::string without, with;
  ASSERT_TRUE(RenderReportList({}, true, &without).ok());
  // The trailing argument, left out in the call above, asks for the link to the deleted reports.
  // It does not depend on the flag for editing, as the viewer's page below shows.
  ASSERT_TRUE(RenderReportList({}, true, &with, true).ok());
  std::string viewer;
  ASSERT_TRUE(RenderReportList({}, false, &viewer, true).ok());
  EXPECT_TRUE(has(viewer, "<a href=\"/reports/deleted\">"));  // viewers may read the list too
  EXPECT_FALSE(has(without, "/reports/deleted"));
  EXPECT_TRUE(has(with, "<a href=\"/reports/deleted\">"));
}

// A viewer's pages are the editor's without the line of the button that
// leads to a change, and nothing else differs.
TEST_F(Pages, ViewersGetNoButtonsThatChangeData) {
  // Cuts the whole line that holds the first occurrence of the marker, its line feed included.
  // Without an earlier line feed rfind gives npos, and adding 1 wraps to 0, the start of the page.
  // The lambda returns a string, so it uses EXPECT and its own early return: a failing ASSERT
  // returns no value and would not compile here.
  auto withoutLine = [](std::string page, std::string_view marker) {
    const size_t at = page.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos) return page;
    const size_t start = page.rfind('\n', at) + 1;
    page.erase(start, page.find('\n', at) + 1 - start);
    return page;
  };
  const std::vector<PageReport> reports = {{"af63bd4c8601b7be", "apple", "table", "q1"}};
  std::string editor, viewer;
  ASSERT_TRUE(RenderReportList(reports, true, &editor).ok());
  ASSERT_TRUE(RenderReportList(reports, false, &viewer).ok());
  EXPECT_FALSE(has(viewer, "Create report"));
  // Comparing the entire page is stricter than searching for the button: any other difference
  // between the two roles fails too, even one of white space. The button must therefore keep a
  // line of its own in the template.
  EXPECT_EQ(viewer, withoutLine(editor, "Create report</a>"));

  const PageReport r{"9c1e", "n", "table", "select 1"};
  PageResult res;
  const std::string failed = "boom";
  // Runs once with a result and once with an error. Exactly one of the two pointers is set in each
  // round, which is how the report page tells the cases apart.
  for (bool withError : {false, true}) {
    SCOPED_TRACE(withError);
    // The strings still hold the pages of the list check or of the previous round. Emptying them
    // keeps old text from satisfying the checks below.
    editor.clear();
    viewer.clear();
    const PageResult* result = withError ? nullptr : &res;
    const std::string* error = withError ? &failed : nullptr;
    ASSERT_TRUE(RenderReportShow(r, result, error, true, &editor).ok());
    ASSERT_TRUE(RenderReportShow(r, result, error, false, &viewer).ok());
    EXPECT_TRUE(has(editor, "href=\"/reports/9c1e?action=edit\""));
    EXPECT_FALSE(has(viewer, "Edit report"));
    // The download only reads data, so viewers keep it. The history link goes along with the edit
    // button, which makes two lines of difference on this page where the list had one.
    EXPECT_TRUE(has(viewer, "Download CSV"));
    EXPECT_TRUE(has(editor, "href=\"/reports/9c1e?action=history\""));
    EXPECT_FALSE(has(viewer, "action=history"));
    EXPECT_EQ(viewer, withoutLine(withoutLine(editor, "Edit report</a>"), "History</a>"));
  }
}

TEST_F(Pages, ReportPageTable) {
  PageReport r{"9c1e", kHostile, "table", "select 1"};
  // A grid is the column names followed by the cells in one flat list, row by row: six cells over
  // three columns make two rows. Two columns share the name "n" and both must survive, and NULL is
  // a std::monostate.
  PageResult res = MakePageResult({{"n", "a<b", "n"},
                                   {std::int64_t{1}, std::string("a<b"), std::int64_t{1},
                                    std::monostate{}, 1e6, std::monostate{}}});
  std::string p;
  ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &p).ok());
  EXPECT_TRUE(has(p, "<a href=\"/reports/9c1e?action=edit\" class=\"btn "
                     "btn-lg btn-default pull-right\"><span class=\"fa "
                     "fa-pencil\"></span> Edit report</a>"));
  EXPECT_TRUE(has(p, std::string("<h1><a href=\"/\">Reports</a> / <span "
                                 "class=\"fa fa-table\"></span> ") +
                         kHostileEscaped + "</h1>"));
  EXPECT_TRUE(has(p, "<div class=\"container adjust\">"));
  EXPECT_TRUE(has(p, "<table class=\"table table-striped table-hover\">"));
  EXPECT_TRUE(has(p, "<caption>Got 2 result rows</caption>"));
  EXPECT_TRUE(has(p, "<tr><th>n</th><th>a&lt;b</th><th>n</th></tr>"));
  EXPECT_TRUE(has(p, "<tr><td>1</td><td>a&lt;b</td><td>1</td></tr>"));
  // NULL keeps its cell and leaves it empty, so the row does not shift to the left. The float 1e6
  // is written in exponent form, not as 1000000.
  EXPECT_TRUE(has(p, "<tr><td></td><td>1e+06</td><td></td></tr>"));
  // Table pages carry no script at all besides the CDN libraries.
  EXPECT_FALSE(has(p, "/assets/script.js"));
  EXPECT_FALSE(has(p, "renderChart"));
  // The two are the chart library and the underscore library from the head of the page. Table
  // pages load them as well, even though they draw nothing.
  EXPECT_EQ(count(p, "<script"), 2u);

  // A grid without columns or rows still gives a table with its caption. Searching for the bare
  // prefix "<th" also rules out a thead element, so no empty header is left behind.
  PageResult none = MakePageResult(report::ResultGrid());
  std::string e;
  ASSERT_TRUE(RenderReportShow(r, &none, nullptr, true, &e).ok());
  EXPECT_TRUE(has(e, "<caption>Got 0 result rows</caption>"));
  EXPECT_FALSE(has(e, "<th"));
  EXPECT_FALSE(has(e, "<td"));
  EXPECT_EQ(count(e, "<tr"), 0u);
}

TEST_F(Pages, ReportPageCharts) {
  // The widths are Bootstrap columns, twelve to a row: ratio sets its legend beside the chart as 8
  // + 4, while bar gives both the full 12 and so stacks them.
  struct Case {
    const char* type;
    // Each piece is searched for separately. The literals for bar have no commas between them and
    // join into one piece, so there the canvas, the closing tag and the legend must follow each
    // other exactly, indentation included.
    std::vector<std::string> markup;
  } cases[] = {
      {"progress",
       {"<div class=\"col-md-12\" id=\"chart-space\">",
        "<canvas id=\"chart\" width=\"1200\" height=\"600\"></canvas>"}},
      {"ratio",
       {"<div class=\"col-md-8\" id=\"chart-space\">",
        "<canvas id=\"chart\" width=\"1000\" height=\"750\"></canvas>",
        "<div class=\"col-md-4 vcenter\" id=\"chart-legend\"></div>"}},
      {"bar",
       {"<div class=\"col-md-12\" id=\"chart-space\">\n"
        "      <canvas id=\"chart\" width=\"1200\" height=\"600\"></canvas>\n"
        "    </div>\n"
        "    <div class=\"col-md-12\" id=\"chart-legend\"></div>"}},
  };
  for (const Case& c : cases) {
    // A browser ends a script at the first closing tag, even inside a JavaScript string, and an
    // opening comment mark can change how the rest is read. Such text is therefore placed both in
    // the name and in a cell that goes into the inline data.
    PageReport r{"ab", "</script>", c.type, "q"};
    PageResult res = MakePageResult({{"k", "v"}, {std::string("</script><!--"), 1234567.0}});
    std::string p;
    ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &p).ok());
    for (const std::string& m : c.markup) EXPECT_TRUE(has(p, m)) << m;
    EXPECT_TRUE(has(p, std::string("<span class=\"fa ") +
                           std::string(report::reportTypeToClass(c.type)) + "\">"));
    EXPECT_TRUE(has(p, "Chart.js/1.0.2/Chart.min.js"));
    // The closing quote in the searched text matters: without it the ids chart-space and
    // chart-legend would be counted too.
    EXPECT_EQ(count(p, "id=\"chart\""), 1u);
    EXPECT_FALSE(has(p, "<table"));
    // The encoded data goes into the script character by character, with no HTML escaping, since
    // entities are not decoded inside a script. Making "<" harmless is up to the JSON encoding.
    EXPECT_TRUE(has(p, "<script src=\"/assets/script.js\"></script>\n<script>\n"
                       "var result = {\"type\": \"" + std::string(c.type) +
                       "\", \"data\":" + res.dataJson + "};\nrenderChart(result);\n"
                       "</script>"));
    EXPECT_TRUE(has(res.dataJson, "1.234567e+06"));
    // Only the page's own closing tags remain: the hostile text is escaped
    // both in the heading and inside the script.
    EXPECT_EQ(count(p, "</script>"), 4u) << p;
    EXPECT_FALSE(has(p, "<!--"));
  }
}

// The number page of a result in column order, as the report page builds it.
std::string numberPage(report::ResultGrid grid) {
  PageReport r{"ab", "Revenue <today>", "number", "q"};
  // The figure is drawn from the prepared cells, so a number page needs no JSON data and the test
  // asks for none.
  PageResult res = MakePageResult(grid, /*cells=*/true, /*json=*/false);
  std::string p;
  // EXPECT and not ASSERT, because a function with a return value cannot contain ASSERT. If
  // rendering fails, the comparisons in the caller report it as well.
  EXPECT_TRUE(RenderReportShow(r, &res, nullptr, true, &p).ok());
  return p;
}

// The block of the figure, from its opening tag to the end of the row.
std::string numberBlock(const std::string& page) {
  const size_t at = page.find("<div class=\"col-md-12 number\">");
  // An empty block matches none of the expected ones, so a page without a figure fails in the
  // comparison.
  if (at == std::string::npos) return "";
  // The search needs a line feed and exactly two spaces before the tag. The block's own closing
  // tag is indented by four, so it is passed over and stays in the result; only the row's closing
  // tag ends it.
  return page.substr(at, page.find("\n  </div>", at) - at);
}

TEST_F(Pages, NumberPageShowsOneFigure) {
  using report::ResultGrid;
  using report::ResultTime;
  // The page has to show local time: the seconds stand for 18:39:51 UTC on 2015-08-08, the offset
  // of 7200 seconds moves this to 20:39:51, and 500000000 nanoseconds become ".5".
  const ResultTime at{1439059191, 500000000, 7200, ""};
  // The first column gives the figure and its name, the second the caption. A NULL caption still
  // gets its empty element, whereas a grid with one column has no caption element at all. Without
  // rows a dash takes the place of the figure, and no name is shown.
  const struct {
    const char* what;
    ResultGrid grid;
    std::string block;
  } cases[] = {
      {"integer with a caption", {{"revenue", "why"}, {std::int64_t{-42}, std::string("a<b")}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\">-42</div>\n"
       "      <div class=\"number-name\">revenue</div>\n"
       "      <div class=\"number-caption\">a&lt;b</div>\n"
       "    </div>"},
      {"float", {{"f"}, {1e6}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\">1e+06</div>\n"
       "      <div class=\"number-name\">f</div>\n"
       "    </div>"},
      {"text", {{"<t>"}, {std::string("\"x\" & 'y'")}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\">&#34;x&#34; &amp; &#39;y&#39;</div>\n"
       "      <div class=\"number-name\">&lt;t&gt;</div>\n"
       "    </div>"},
      {"time", {{"at"}, {at}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\">2015-08-08 20:39:51.5 +0200 +0200</div>\n"
       "      <div class=\"number-name\">at</div>\n"
       "    </div>"},
      {"NULL figure and caption", {{"v", "c"}, {std::monostate{}, std::monostate{}}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\"></div>\n"
       "      <div class=\"number-name\">v</div>\n"
       "      <div class=\"number-caption\"></div>\n"
       "    </div>"},
      {"no rows", {{}, {}},
       "<div class=\"col-md-12 number\">\n"
       "      <div class=\"number-figure\">\xe2\x80\x94</div>\n"
       "    </div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = numberPage(c.grid);
    EXPECT_EQ(numberBlock(p), c.block);
    EXPECT_TRUE(has(p, "<span class=\"fa fa-tachometer\"></span> Revenue &lt;today&gt;</h1>"));
    // No chart library, no chart script, no canvas, no table.
    EXPECT_FALSE(has(p, "Chart.js")) << p;
    EXPECT_FALSE(has(p, "underscore"));
    EXPECT_FALSE(has(p, "<script"));
    EXPECT_FALSE(has(p, "<canvas"));
    EXPECT_FALSE(has(p, "<table"));
    EXPECT_TRUE(has(p, "href=\"/assets/style.css\""));
    EXPECT_TRUE(has(p, "font-awesome/4.4.0/css/font-awesome.min.css"));
  }
  // An evaluation error shows as on every report page.
  std::string err = "Number report results have to have at least 1 column (was 0)";
  std::string e;
  ASSERT_TRUE(RenderReportShow({"ab", "n", "number", "q"}, nullptr, &err, true, &e).ok());
  EXPECT_TRUE(has(e, "<pre>" + err + "</pre>"));
  EXPECT_FALSE(has(e, "number-figure"));
}

// An error takes the place of the whole result part: neither the chart area nor the script that
// draws may remain, as there would be nothing to draw.
TEST_F(Pages, ReportPageWithErrorOrUnknownType) {
  std::string err = "ERROR: relation \"x<y\" does not exist";
  PageReport r{"ab", "n", "ratio", "q"};
  std::string p;
  ASSERT_TRUE(RenderReportShow(r, nullptr, &err, true, &p).ok());
  EXPECT_TRUE(has(p, "<h3>Following error has been returned:</h3>"));
  EXPECT_TRUE(has(p, "<pre>ERROR: relation &#34;x&lt;y&#34; does not exist</pre>"));
  EXPECT_FALSE(has(p, "chart-space"));
  EXPECT_FALSE(has(p, "/assets/script.js"));
  EXPECT_FALSE(has(p, "renderChart"));

  // The NaN fallback still renders; the chart area stays empty of data.
  PageResult nan = MakePageResult({{"k", "v"}, {std::string("a"), std::nan("")}});
  std::string q;
  ASSERT_TRUE(RenderReportShow(r, &nan, nullptr, true, &q).ok());
  EXPECT_TRUE(has(q, "\"data\": /* json: cannot encode the float value NaN */null };"));

  PageReport odd{"ab", "n", "pie", "q"};
  PageResult empty;
  std::string u;
  ASSERT_TRUE(RenderReportShow(odd, &empty, nullptr, true, &u).ok());
  const size_t row = u.find("<div class=\"row\">");
  ASSERT_NE(row, std::string::npos);
  // Looks at the text between the opening tag of the row and the first closing div after it. An
  // inner div would leave its opening tag in this stretch, so finding only blanks and line feeds
  // shows that the row is empty.
  const size_t inner = row + std::string("<div class=\"row\">").size();
  const std::string between = u.substr(inner, u.find("</div>", inner) - inner);
  EXPECT_EQ(between.find_first_not_of(" \n"), std::string::npos) << between;
  EXPECT_FALSE(has(u, "chart-space"));
  EXPECT_FALSE(has(u, "<table"));
  EXPECT_TRUE(has(u, "fa-question"));
}

TEST_F(Pages, FormPage) {
  // Create mode.
  std::string c;
  ASSERT_TRUE(RenderReportEdit(PageReport{}, "", false, &c).ok());
  EXPECT_TRUE(has(c, "<form method=\"POST\" action=\"/reports?action=insert\">"));
  EXPECT_TRUE(has(c, "<span class=\"fa fa-question\"></span> </h1>"));
  EXPECT_TRUE(has(c, "<button type=\"submit\" class=\"btn btn-lg btn-danger "
                     "pull-right\"><span class=\"fa fa-save\"></span> Save</button>"));
  EXPECT_TRUE(has(c, "name=\"name\" placeholder=\"Name\" minlength=\"3\" "
                     "required value=\"\">"));
  EXPECT_FALSE(has(c, "readonly"));
  EXPECT_FALSE(has(c, "selected"));
  EXPECT_FALSE(has(c, "name=\"delete\""));
  EXPECT_FALSE(has(c, "alert"));
  // The options are compared as one text, so their order and the absence of any other type are
  // checked too. A new report type has to be added here.
  EXPECT_TRUE(has(c, "<option value=\"table\">table</option>\n"
                     "          <option value=\"progress\">progress</option>\n"
                     "          <option value=\"ratio\">ratio</option>\n"
                     "          <option value=\"bar\">bar</option>\n"
                     "          <option value=\"number\">number</option>\n"
                     "        </select>"));
  // HTML parsers drop one line feed directly after the opening textarea tag. The template writes
  // one for them to drop, so a query that itself begins with a line feed, like the one in edit
  // mode below, does not lose it when the form is saved.
  EXPECT_TRUE(has(c, "rows=\"15\" minlength=\"3\" required>\n</textarea>"));
  EXPECT_TRUE(has(c, "<script src=\"/assets/script.js\"></script>\n<script>\n"
                     "allowTextareaTabs();\n</script>"));
  EXPECT_TRUE(has(c, "<label for=\"name\">Name (unique)</label>"));
  EXPECT_TRUE(has(c, "<label for=\"type\">Type</label>"));
  EXPECT_TRUE(has(c, "<label for=\"query\">Query</label>"));

  // Create mode with an error message from a redirect.
  std::string ce;
  ASSERT_TRUE(RenderReportEdit(PageReport{}, "'name' is empty", false, &ce).ok());
  EXPECT_TRUE(has(ce, "<div class=\"alert alert-danger\" role=\"alert\">&#39;"
                      "name&#39; is empty</div>"));

  // Edit mode.
  struct Case {
    const char* type;
    // Null means that no option may be preselected. Only the exact name selects: "Table" and "Bar"
    // differ by case, and "numbers" merely begins with a known type.
    const char* selected;
  } cases[] = {{"table", "table"}, {"progress", "progress"}, {"ratio", "ratio"},
               {"bar", "bar"},     {"number", "number"},     {"Table", nullptr},
               {"Bar", nullptr},   {"numbers", nullptr}};
  for (const Case& k : cases) {
    PageReport r{"9c1e", kHostile, k.type, "\nSELECT '</textarea>' & 1;"};
    std::string e;
    ASSERT_TRUE(RenderReportEdit(r, kHostile, true, &e).ok());
    EXPECT_TRUE(has(e, "<form method=\"POST\" action=\"/reports/9c1e?action=update\">"));
    EXPECT_TRUE(has(e, std::string("required value=\"") + kHostileEscaped +
                           "\" readonly>"));
    EXPECT_TRUE(has(e, std::string("role=\"alert\">") + kHostileEscaped + "</div>"));
    EXPECT_EQ(count(e, "selected"), k.selected ? 1u : 0u) << k.type;
    if (k.selected) {
      EXPECT_TRUE(has(e, std::string("<option value=\"") + k.selected +
                             "\" selected>"));
    }
    // The line feed after <textarea> keeps the query's own leading one.
    EXPECT_TRUE(has(e, "required>\n\nSELECT &#39;&lt;/textarea&gt;&#39; &amp; 1;"
                       "</textarea>"));
    EXPECT_TRUE(has(e, "<label><input type=\"checkbox\" name=\"delete\" "
                       "value=\"1\"> Delete this report</label>"));
    EXPECT_TRUE(has(e, "class=\"checkbox text-right\""));
  }
}

TEST_F(Pages, TileIsTheReportPagesResultPartOnly) {
  // Called without the two flags, which prepares both the cells for the table and the JSON for the
  // charts, so one result serves the three types.
  PageResult res = MakePageResult({{"l", "v"}, {std::string("a<b"), 2.5}});
  for (const char* type : {"table", "ratio", "progress"}) {
    SCOPED_TRACE(type);
    PageReport r{"9c1e", kHostile, type, "select 1"};
    std::string page, tile;
    ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &page).ok());
    // The trailing argument switches to the tile form. The parameters before it have to be passed
    // explicitly, here as null, to reach it.
    ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &tile, nullptr, /*tile=*/true).ok());
    // The tile is the page's result part, byte for byte, without the frame.
    const size_t start = page.find("<div class=\"container adjust\">\n") +
                         std::string("<div class=\"container adjust\">\n").size();
    // rfind picks the last indented closing div, and the search from there lands two bytes
    // further, on the tag itself. The part thus stops just before that tag, and the container's
    // closing tag, which has no indentation, lies outside. It is a view into page, which has to
    // outlive it.
    const std::string_view part(page.data() + start, page.find("</div>\n", page.rfind("  </div>\n")) - start);
    // Guards the comparison below, which an empty or tiny part would pass without showing
    // anything.
    EXPECT_GT(part.size(), 100u);
    EXPECT_TRUE(part.starts_with("  <div class=\"row\">")) << part;
    EXPECT_EQ(tile.substr(0, part.size()), part);
    EXPECT_FALSE(has(tile, "<html"));
    EXPECT_FALSE(has(tile, "page-header"));
    EXPECT_FALSE(has(tile, "container"));
    EXPECT_FALSE(has(tile, kHostileEscaped));  // the heading is the dashboard's
    EXPECT_FALSE(has(tile, "/assets/script.js"));
    EXPECT_FALSE(has(tile, "renderChart(result)"));
    const bool chart = std::string_view(type) != "table";
    // Several tiles can stand in one page, so a tile cannot rely on unique ids.
    // document.currentScript is the script element being run, and its parent is the element of its
    // own tile, which tells the function where to draw.
    EXPECT_EQ(has(tile, "renderTileChart(document.currentScript.parentNode, {\"type\": \"" +
                            std::string(type) + "\", \"data\":{\"columns\":[\"l\",\"v\"]"),
              chart);
    EXPECT_EQ(count(tile, "<script"), chart ? 1u : 0u);
  }
  PageReport gone{"77", "", "", ""};
  const std::string text = "Report not found";
  std::string tile;
  // An error tile is compared as a whole: heading, break and message, with no frame, no script and
  // no row around them.
  ASSERT_TRUE(RenderReportShow(gone, nullptr, &text, true, &tile, nullptr, true).ok());
  EXPECT_EQ(tile, "  <h3>Following error has been returned:</h3>\n  <br>\n  <pre>Report not found</pre>\n");
}

TEST_F(Pages, DashboardPages) {
  std::string list;
  ASSERT_TRUE(RenderDashboardList({{"5", kHostile}, {"6", "b"}}, true, &list).ok());
  EXPECT_TRUE(has(list, "<a href=\"/dashboards/new\" class=\"btn btn-lg btn-primary pull-right\">"));
  EXPECT_TRUE(has(list, std::string("<a class=\"col-md-12 report\" href=\"/dashboards/5\"><h3><span "
                                    "class=\"fa fa-th-large\"></span> ") + kHostileEscaped));
  EXPECT_LT(list.find("/dashboards/5"), list.find("/dashboards/6"));

  std::string form;
  // The first list holds the tiles on the dashboard, each with its half-width flag; the second
  // holds the reports to choose from. The flag becomes the checked state, and the order of the
  // tiles is kept.
  ASSERT_TRUE(RenderDashboardEdit({"5", kHostile}, {{"a1", kHostile, true}, {"b2", "b", false}},
                                  {{"a1", kHostile}, {"b2", "b"}}, "'tile' names no report: x",
                                  true, &form).ok());
  EXPECT_TRUE(has(form, "<form method=\"POST\" action=\"/dashboards/5?action=update\">"));
  EXPECT_TRUE(has(form, "<input type=\"hidden\" name=\"tile\" value=\"a1\">"));
  EXPECT_TRUE(has(form, "<input type=\"checkbox\" name=\"half\" value=\"a1\" checked>"));
  EXPECT_TRUE(has(form, "<input type=\"checkbox\" name=\"half\" value=\"b2\">"));
  EXPECT_LT(form.find("value=\"a1\""), form.find("value=\"b2\""));
  EXPECT_TRUE(has(form, "role=\"alert\">&#39;tile&#39; names no report: x</div>"));
  EXPECT_TRUE(has(form, " readonly>"));
  EXPECT_TRUE(has(form, "name=\"delete\""));
  EXPECT_FALSE(has(form, kHostile));
  std::string create;
  ASSERT_TRUE(RenderDashboardEdit({"", ""}, {}, {}, "", false, &create).ok());
  EXPECT_TRUE(has(create, "action=\"/dashboards?action=insert\""));
  EXPECT_FALSE(has(create, "readonly"));
  EXPECT_FALSE(has(create, "name=\"delete\""));
  EXPECT_FALSE(has(create, "alert"));

  DashboardShowPage page;
  page.dashboard = {"5", kHostile};
  // The refresh interval is in seconds, as the meta element expects: 900 is 15 minutes. The same
  // value must be preselected in the list, and it has to be the only selection.
  page.refresh = 900;
  page.keep = {{"p_a", "x\"y"}};
  // The flag is for half width: true gives 6 of Bootstrap's 12 columns, so two such tiles fill a
  // row, and false gives the full 12. The last field is inserted without escaping, so the caller
  // has to pass finished markup.
  page.tiles = {{"a1", kHostile, "fa-table", true, "<b>body</b>"}, {"b2", "b2", "fa-question", false, ""}};
  std::string show;
  ASSERT_TRUE(RenderDashboardShow(page, &show).ok());
  EXPECT_TRUE(has(show, "<meta http-equiv=\"refresh\" content=\"900\">"));
  EXPECT_TRUE(has(show, "<option value=\"900\" selected>"));
  EXPECT_EQ(count(show, " selected>"), 1u);
  EXPECT_TRUE(has(show, "<input type=\"hidden\" name=\"p_a\" value=\"x&#34;y\">"));
  EXPECT_TRUE(has(show, std::string("<h1><a href=\"/dashboards\">Dashboards</a> / <span class=\"fa "
                                    "fa-th-large\"></span> ") + kHostileEscaped + "</h1>"));
  EXPECT_TRUE(has(show, "<div class=\"col-md-6 dashboard-tile\">"));
  EXPECT_TRUE(has(show, "<div class=\"col-md-12 dashboard-tile\">"));
  EXPECT_TRUE(has(show, "<a href=\"/reports/a1\"><span class=\"fa fa-table\"></span> " +
                            std::string(kHostileEscaped) + "</a>"));
  EXPECT_TRUE(has(show, "<b>body</b>"));  // tile bodies are page markup already
  EXPECT_FALSE(has(show, "no reports yet"));
  EXPECT_FALSE(has(show, "report-params"));
  page.tiles.clear();
  // Zero turns the refresh off: the meta element disappears and the Off entry becomes the selected
  // one.
  page.refresh = 0;
  std::string empty;
  ASSERT_TRUE(RenderDashboardShow(page, &empty).ok());
  EXPECT_TRUE(has(empty, "This dashboard has no reports yet."));
  EXPECT_TRUE(has(empty, "Edit dashboard"));
  EXPECT_FALSE(has(empty, "http-equiv"));
  EXPECT_TRUE(has(empty, "<option value=\"\" selected>Off</option>"));
}

// Compiled templates and the inputs are shared by the threads, while each call writes to its own
// string. A page that differs by one byte from the one rendered alone beforehand points to state
// shared between calls.
TEST_F(Pages, ConcurrentRenderingGivesIdenticalPages) {
  PageReport r{"ab", "concurrent <name>", "progress", "q"};
  PageResult res = MakePageResult({{"d", "v"},
                                   {PageTime{1439059191, 0, 0, "UTC"}, 1.5,
                                    PageTime{1439145591, 0, 0, "UTC"}, 2.5}});
  std::string want;
  ASSERT_TRUE(RenderReportShow(r, &res, nullptr, true, &want).ok());
  std::string wantList;
  ASSERT_TRUE(RenderReportList({{"ab", "x", "table", ""}}, true, &wantList).ok());

  constexpr int kThreads = 8;
  // Each thread writes only its own element, so no lock is needed. This holds for int but would
  // not for bool, because vector<bool> packs several elements into one byte.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes it while the threads are already
    // running. The rest is captured by reference and lives until they are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string p, l;
        if (!RenderReportShow(r, &res, nullptr, true, &p).ok() || p != want) ++bad[t];
        if (!RenderReportList({{"ab", "x", "table", ""}}, true, &l).ok() ||
            l != wantList) {
          ++bad[t];
        }
      }
    });
  }
  // The counters may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
}

// A version is a pair whose second number is the commit, and both numbers have to match. There is
// room for one page only: keeping commit 6 drops commit 5, and an older page is never given out in
// its place.
TEST(VersionedPage, FindsOnlyThePageOfTheSameVersion) {
  VersionedPage kept;
  EXPECT_EQ(kept.Find({1, 1}), nullptr);
  kept.Keep({1, 5}, "five");
  ASSERT_NE(kept.Find({1, 5}), nullptr);
  EXPECT_EQ(*kept.Find({1, 5}), "five");
  EXPECT_EQ(kept.Find({1, 6}), nullptr);
  EXPECT_EQ(kept.Find({2, 5}), nullptr);  // same commit after another Open
  // The shared pointer owns the page along with the cache, so the text lives on after it has been
  // replaced. A request can finish sending a page while another one keeps a newer version.
  std::shared_ptr<const std::string> held = kept.Find({1, 5});
  kept.Keep({1, 6}, "six");
  EXPECT_EQ(kept.Find({1, 5}), nullptr);
  EXPECT_EQ(*kept.Find({1, 6}), "six");
  EXPECT_EQ(*held, "five");  // a page found earlier stays valid
}

// Each thread keeps a handle on the page it found: a page kept by another
// thread afterwards replaces it there too.
TEST(VersionedPage, PageKeptByAnotherThreadReplacesTheOneFoundBefore) {
  VersionedPage kept;
  kept.Keep({1, 5}, "five");
  // This call is needed, not just a check: it leaves this thread with a handle on "five", which
  // has to be given up after the other thread keeps "six".
  ASSERT_NE(kept.Find({1, 5}), nullptr);
  // Joined at once, so the replacement is certain to have happened before the checks that follow,
  // and the outcome does not depend on timing.
  std::thread([&kept] {
    ASSERT_NE(kept.Find({1, 5}), nullptr);
    kept.Keep({1, 6}, "six");
  }).join();
  EXPECT_EQ(kept.Find({1, 5}), nullptr);
  ASSERT_NE(kept.Find({1, 6}), nullptr);
  EXPECT_EQ(*kept.Find({1, 6}), "six");
  // Two kept pages do not share the handles of a thread.
  VersionedPage other;
  // Uses the very version that this thread has just found in the other object. A handle looked up
  // by version alone, without regard to the object, would wrongly return "six" here.
  EXPECT_EQ(other.Find({1, 6}), nullptr);
  other.Keep({1, 6}, "other six");
  EXPECT_EQ(*other.Find({1, 6}), "other six");
  EXPECT_EQ(*kept.Find({1, 6}), "six");
}

TEST(VersionedPage, ConcurrentKeepsAndFindsNeverMixVersionsAndPages) {
  VersionedPage kept;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        // Seven commits in rotation make the threads replace each other's page all the time. The
        // text is derived from the commit, so a page paired with the wrong version can be
        // recognised.
        const uint64_t commit = i % 7;
        // Each thread keeps a page in every third round and only searches in the others. Adding
        // the thread's index shifts the rounds, so that keeping and finding overlap between
        // threads.
        if ((i + t) % 3 == 0) kept.Keep({1, commit}, "page " + std::to_string(commit));
        // Null is a valid answer, as another thread may have kept a different commit in the
        // meantime. Only a page that is found has to match.
        if (auto page = kept.Find({1, commit})) {
          ASSERT_EQ(*page, "page " + std::to_string(commit));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace velmoria::web

namespace velmoria::web {
namespace {

// The part of `page` from `open` (exclusive) to the first "\n</div>\n"
// after it: the result part of a report page or a preview.
std::string between(const std::string& page, const std::string& open) {
  const size_t at = page.find(open);
  // The returned text names the marker. The preview test searches its two pages with different
  // markers, so if both are missing the results still differ and the comparison fails instead of
  // passing on two empty strings.
  if (at == std::string::npos) return "<missing " + open + ">";
  const size_t from = at + open.size();
  // Only a closing tag at the start of a line ends the part; the nested ones are indented and are
  // passed over.
  return page.substr(from, page.find("\n</div>\n", from) - from);
}

std::string chartCall(const std::string& page) {
  // Pages without an inline chart script give an empty string, so for tables, numbers and errors
  // the comparison means that both pages have none.
  const size_t at = page.find("<script>\nvar result");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</script>", at) - at);
}

// Every type, an error and a report with parameters: the preview shows the
// same result markup, chart data and chart call as the report page.
TEST_F(Pages, PreviewShowsTheReportPagesResultPart) {
  const std::string form = "<form class=\"report-params\">x</form>";
  const PageParams params{form, "?p_a=1"};
  const std::string err = "ERROR:  relation \"<t>\" does not exist";
  for (const char* type : {"table", "progress", "ratio", "bar", "number", "Odd"}) {
    // Variant 0 is a plain result, 1 an evaluation error, and 2 a result with parameters. Variant
    // 2 also puts the preview form into edit mode, which must not affect the result part either.
    for (int variant = 0; variant < 3; ++variant) {
      PageReport r{"ab", kHostile, type, "SELECT '</textarea>'"};
      // Cells are prepared only for the two types that show them as text, while the JSON is
      // prepared for each type. The same result then goes to both renderers, so a difference can
      // come only from the pages.
      PageResult res = MakePageResult(
          {{"k", "v"}, {std::string("a<b"), 1234567.0}},
          /*cells=*/std::string(type) == "table" || std::string(type) == "number",
          /*json=*/true);
      const bool failed = variant == 1;
      const PageParams* pp = variant == 2 ? &params : nullptr;
      std::string show, preview;
      ASSERT_TRUE(RenderReportShow(r, failed ? nullptr : &res, failed ? &err : nullptr, true, &show, pp).ok());
      ASSERT_TRUE(RenderReportPreview(r, variant == 2, failed ? nullptr : &res,
                                      failed ? &err : nullptr, &preview, pp).ok());
      // The two containers differ by one class, hence the two markers; what lies inside has to be
      // equal byte for byte.
      const std::string want = between(show, "<div class=\"container adjust\">\n");
      EXPECT_EQ(between(preview, "<div class=\"container adjust report-preview-result\">\n"), want)
          << type << " " << variant;
      EXPECT_EQ(chartCall(preview), chartCall(show)) << type << " " << variant;
      // The chart libraries load where the report page loads them.
      EXPECT_EQ(has(preview, "Chart.js/1.0.2/Chart.min.js"), has(show, "Chart.js/1.0.2/Chart.min.js"))
          << type;
      // The form stays the form: the query in the text area, no alert even
      // for an evaluation error, the Tab key's script.
      EXPECT_TRUE(has(preview, "required>\nSELECT &#39;&lt;/textarea&gt;&#39;</textarea>"));
      EXPECT_FALSE(has(preview, "alert-danger"));
      EXPECT_TRUE(has(preview, "<script>\nallowTextareaTabs();\n</script>"));
    }
  }
}

TEST_F(Pages, PreviewKeepsTheFormsModeAndTarget) {
  PageReport r{"9c1e", "Sales", "table", "select 1"};
  PageResult res = MakePageResult({{"n"}, {std::int64_t{1}}}, true, false);
  std::string edit, create;
  ASSERT_TRUE(RenderReportPreview(r, true, &res, nullptr, &edit).ok());
  EXPECT_TRUE(has(edit, "<form method=\"POST\" action=\"/reports/9c1e?action=update\">"));
  // On this button formaction replaces the target of the form, so the same fields go to the
  // preview instead of being saved. formnovalidate lets the browser send them even when a required
  // field is still blank or too short.
  EXPECT_TRUE(has(edit, "formaction=\"/reports/preview?id=9c1e\" formnovalidate>"));
  EXPECT_TRUE(has(edit, "required value=\"Sales\" readonly>"));
  EXPECT_TRUE(has(edit, "name=\"delete\""));
  EXPECT_TRUE(has(edit, "<option value=\"table\" selected>table</option>"));

  PageReport n{"", "New one", "bar", "select 1"};
  const std::string failed = "x";
  // In create mode the preview address carries no id and the name stays editable. The typed name
  // and the chosen type must come back in the form, even though this evaluation failed.
  ASSERT_TRUE(RenderReportPreview(n, false, nullptr, &failed, &create).ok());
  EXPECT_TRUE(has(create, "<form method=\"POST\" action=\"/reports?action=insert\">"));
  EXPECT_TRUE(has(create, "formaction=\"/reports/preview\" formnovalidate>"));
  EXPECT_TRUE(has(create, "required value=\"New one\">"));
  EXPECT_FALSE(has(create, "readonly"));
  EXPECT_FALSE(has(create, "name=\"delete\""));
  EXPECT_TRUE(has(create, "<option value=\"bar\" selected>bar</option>"));

  // The plain form: the Preview button, the panel's place, no result and
  // no chart library.
  std::string plain;
  ASSERT_TRUE(RenderReportEdit(r, "", true, &plain).ok());
  EXPECT_TRUE(has(plain, "Save</button>\n    <button type=\"submit\" class=\"btn btn-lg "
                         "btn-default pull-right report-preview\" formaction=\"/reports/"
                         "preview?id=9c1e\" formnovalidate><span class=\"fa fa-eye\"></span> "
                         "Preview</button>"));
  EXPECT_TRUE(has(plain, "<div id=\"schema-panel\" class=\"schema-panel\" hidden></div>"));
  EXPECT_FALSE(has(plain, "report-preview-result"));
  EXPECT_FALSE(has(plain, "Chart.js"));
  EXPECT_FALSE(has(plain, "renderChart"));
}

}  // namespace
}  // namespace velmoria::web

