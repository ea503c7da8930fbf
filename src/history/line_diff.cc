/*
 * Compares two texts by lines and renders the result as HTML. LineDiff splits both texts, sets
 * aside their equal head and tail, and walks a table of common-run lengths over the middle that is
 * left. Unchanged lines pass through a pending run that has to be flushed before a removed or
 * added line is output, which keeps the entries in order and lets appendSame fold a run as a
 * whole. DiffHtml then turns the entries into markup.
 */
#include "history/line_diff.h"

#include <algorithm>
#include <cstdint>

#include "base/html_escape.h"

namespace velmoria::history {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // "a\n" gives one line: start becomes 2, the size, and the loop ends without adding an empty
  // line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

namespace {

// Appends the unchanged lines a[from, to) with the run folded when long.
void appendSame(const std::vector<std::string_view>& a, size_t from, size_t to,
                std::vector<DiffLine>* out) {
  const size_t n = to - from;
  // A longer run has at least 7 lines, so the two kept ends of 3 never overlap and the fold stands
  // for at least one line.
  if (n <= kFoldAbove) {
    for (size_t i = from; i < to; ++i) out->push_back({DiffLine::kSame, a[i], 0});
    return;
  }
  for (size_t i = from; i < from + kFoldKeep; ++i) out->push_back({DiffLine::kSame, a[i], 0});
  out->push_back({DiffLine::kFolded, {}, n - 2 * kFoldKeep});
  for (size_t i = to - kFoldKeep; i < to; ++i) out->push_back({DiffLine::kSame, a[i], 0});
}

}  // namespace

std::vector<DiffLine> LineDiff(std::string_view older, std::string_view newer) {
  const std::vector<std::string_view> a = SplitLines(older);
  const std::vector<std::string_view> b = SplitLines(newer);
  // The common head and tail need no table.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The tail stops where the head ended, so no line counts twice. For "a" against "a\na" the head
  // takes 1 line and the tail 0, leaving n = 0 and m = 1; without the bound n would wrap below
  // zero.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const size_t n = a.size() - head - tail;
  const size_t m = b.size() - head - tail;

  std::vector<DiffLine> out;
  out.reserve(a.size() + b.size());
  // Unchanged lines are collected into runs and folded when a run ends.
  size_t runStart = 0, runLen = 0;  // indices into `a`
  // Only the start and length are stored, so a run must be consecutive in `a`; each removed line
  // is preceded by a flush.
  auto same = [&](size_t i) {
    if (runLen == 0) runStart = i;
    ++runLen;
  };
  auto flush = [&] {
    if (runLen > 0) appendSame(a, runStart, runStart + runLen, &out);
    runLen = 0;
  };

  for (size_t i = 0; i < head; ++i) same(i);
  // 2048 by 2048 lines are exactly 4194304 pairs and are still compared; the bound also limits the
  // table's memory.
  if (n > 0 && m > 0 && n * m <= kMaxCompared) {
    // lcs[i][j]: the longest common run of a[head+i..] and b[head+j..].
    std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
    // Filled from the end, because each cell needs its right and lower neighbours; the extra last
    // row and column stay 0 as the base.
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    // On a tie the removal wins: "b" against "B" has 0 on both sides and gives -b, then +B. The j
    // == m test comes first, so the table is not read past its last column.
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        same(head + i);
        ++i;
        ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        // Within a change, removed lines come before added ones.
        flush();
        out.push_back({DiffLine::kRemoved, a[head + i], 0});
        ++i;
      } else {
        flush();
        out.push_back({DiffLine::kAdded, b[head + j], 0});
        ++j;
      }
    }
  } else {
    // Also serves a pure insertion or removal, where one of the two loops is empty. The head's run
    // has to be output before them.
    if (n + m > 0) flush();
    for (size_t i = 0; i < n; ++i) out.push_back({DiffLine::kRemoved, a[head + i], 0});
    for (size_t j = 0; j < m; ++j) out.push_back({DiffLine::kAdded, b[head + j], 0});
  }
  for (size_t i = a.size() - tail; i < a.size(); ++i) same(i);
  flush();
  return out;
}

std::string DiffHtml(const std::vector<DiffLine>& diff) {
  std::string out;
  for (const DiffLine& d : diff) {
    switch (d.kind) {
      case DiffLine::kSame:
        AppendHtmlEscaped(&out, d.text);
        break;
      case DiffLine::kRemoved:
        out += "<del>";
        AppendHtmlEscaped(&out, d.text);
        out += "</del>";
        break;
      case DiffLine::kAdded:
        out += "<ins>";
        AppendHtmlEscaped(&out, d.text);
        out += "</ins>";
        break;
      case DiffLine::kFolded:
        out += "<span class=\"fold\">\xE2\x80\xA6 " + std::to_string(d.folded) +
               " unchanged lines</span>";
        break;
    }
    out += '\n';
  }
  return out;
}

std::string WholeHtml(std::string_view text) {
  std::string out;
  for (std::string_view line : SplitLines(text)) {
    AppendHtmlEscaped(&out, line);
    out += '\n';
  }
  return out;
}

}  // namespace velmoria::history
