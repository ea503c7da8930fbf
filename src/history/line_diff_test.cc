/*
 * Checks the line diff through its public functions. Show flattens a diff into a short string, so
 * that a table of small cases can state the expected order, marks and folds in one literal each.
 * Two further tests cover what that table leaves out: the fallback for middles above the
 * comparison bound, and the exact HTML, including escaping.
 */
#include "history/line_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoria::history {
namespace {

// The diff as one line per entry: " x" same, "-x" removed, "+x" added,
// "~N" a folded run of N lines.
std::string Show(std::string_view older, std::string_view newer) {
  std::string out;
  for (const DiffLine& d : LineDiff(older, newer)) {
    // Indexed by DiffLine::Kind, so the order must follow the enum: kSame, kRemoved, kAdded,
    // kFolded.
    const char* mark[] = {" ", "-", "+", "~"};
    out.append(mark[d.kind]);
    if (d.kind == DiffLine::kFolded) {
      out.append(std::to_string(d.folded));
    } else {
      out.append(d.text);
    }
    out.append("|");
  }
  return out;
}

TEST(LineDiff, MarksRemovedAndAddedLinesAndFoldsLongUnchangedRuns) {
  struct Case {
    const char* what;
    std::string older, newer, want;
  };
  // In the last case the longest common run is b, d. So a is removed before b, c gives way to x
  // between b and d, and e is added at the end.
  const Case cases[] = {
      {"equal", "a\nb", "a\nb", " a| b|"},
      {"both empty", "", "", ""},
      {"from nothing", "", "a\nb", "+a|+b|"},
      {"to nothing", "a\nb", "", "-a|-b|"},
      {"one line changed", "a\nb\nc", "a\nB\nc", " a|-b|+B| c|"},
      {"line inserted", "a\nc", "a\nb\nc", " a|+b| c|"},
      {"line removed", "a\nb\nc", "a\nc", " a|-b| c|"},
      {"CRLF as the browser sends it equals LF", "a\r\nb\r\n", "a\nb", " a| b|"},
      {"a final newline ends the last line", "a\n", "a", " a|"},
      {"an empty line counts", "a\n\nb", "a\nb", " a|-| b|"},
      {"six unchanged lines stay", "1\n2\n3\n4\n5\n6\nx", "1\n2\n3\n4\n5\n6\ny",
       " 1| 2| 3| 4| 5| 6|-x|+y|"},
      {"seven fold to three, one, three", "1\n2\n3\n4\n5\n6\n7\nx", "1\n2\n3\n4\n5\n6\n7\ny",
       " 1| 2| 3|~1| 5| 6| 7|-x|+y|"},
      {"a run between changes folds too",
       "x\n1\n2\n3\n4\n5\n6\n7\n8\ny", "X\n1\n2\n3\n4\n5\n6\n7\n8\nY",
       "-x|+X| 1| 2| 3|~2| 6| 7| 8|-y|+Y|"},
      {"common lines inside a change are kept", "a\nb\nc\nd", "b\nx\nd\ne",
       "-a| b|-c|+x| d|+e|"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(c.older, c.newer), c.want) << c.what;
}

TEST(LineDiff, TextsTooLongToCompareShowTheirMiddleRemovedThenAdded) {
  // 3000 x 3000 differing lines after a common head: more pairs than the
  // bound, so no table is built.
  std::string older = "head\n", newer = "head\n";
  // The "o" and "n" prefixes make each pair of lines differ, so there is no common tail and all
  // 9000000 pairs exceed the bound of 4194304.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    older.append("o").append(n).append("\n");
    newer.append("n").append(n).append("\n");
  }
  const auto diff = LineDiff(older, newer);
  // One head line, 3000 removed and 3000 added: the removed ones fill entries 1 to 3000 and the
  // added ones start at 3001.
  ASSERT_EQ(diff.size(), 6001u);
  EXPECT_EQ(diff[0].kind, DiffLine::kSame);
  EXPECT_EQ(diff[1].kind, DiffLine::kRemoved);
  EXPECT_EQ(diff[3000].kind, DiffLine::kRemoved);
  EXPECT_EQ(diff[3001].kind, DiffLine::kAdded);
  EXPECT_EQ(diff[3001].text, "n0");
}

TEST(LineDiff, HtmlEscapesEveryLineAndMarksThemUp) {
  // The seven equal lines form the common tail and fold to three, one, three; the wording stays
  // plural for a count of 1.
  EXPECT_EQ(DiffHtml(LineDiff("select '<a>'\n1\n2\n3\n4\n5\n6\n7", "select \"&\"\n1\n2\n3\n4\n5\n6\n7")),
            "<del>select &#39;&lt;a&gt;&#39;</del>\n<ins>select &#34;&amp;&#34;</ins>\n"
            "1\n2\n3\n<span class=\"fold\">\xE2\x80\xA6 1 unchanged lines</span>\n5\n6\n7\n");
  // The "\r" is dropped, the empty line is kept, and the last line gains a newline.
  EXPECT_EQ(WholeHtml("a<b\r\n\nc"), "a&lt;b\n\nc\n");
}

}  // namespace
}  // namespace velmoria::history
