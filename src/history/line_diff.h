// A line diff of two texts, for showing how a kept query differs from the
// state that replaced it.
//
// Lines are split at "\n"; a "\r" before it (as browsers send form text)
// is not part of the line, and a final "\n" ends the last line without
// starting another. The diff keeps a longest common run of lines; lines
// only in the older text are removed, lines only in the newer one added.
// Texts too long to compare line by line within a bounded effort (more
// than kMaxCompared pairs of lines after their common head and tail) show
// their differing middle as removed, then added.
//
// Thread safety: pure functions.
#ifndef VELMORIA_HISTORY_LINE_DIFF_H_
#define VELMORIA_HISTORY_LINE_DIFF_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmoria::history {

inline constexpr size_t kMaxCompared = size_t{4} << 20;

// Runs of unchanged lines longer than this are folded: their first and last
// kFoldKeep lines stay, the ones between become one folded entry.
inline constexpr size_t kFoldAbove = 6;
inline constexpr size_t kFoldKeep = 3;

struct DiffLine {
  enum Kind { kSame, kRemoved, kAdded, kFolded };
  Kind kind = kSame;
  std::string_view text;  // the line (a view into the compared texts); empty for kFolded
  size_t folded = 0;      // kFolded: how many unchanged lines it stands for
};

// The lines of `text` as described above.
std::vector<std::string_view> SplitLines(std::string_view text);

// How `older` becomes `newer`, line by line, with long unchanged runs
// folded. The views point into the two texts, which must outlive the result.
std::vector<DiffLine> LineDiff(std::string_view older, std::string_view newer);

// The diff as the inside of a <pre> element: removed lines in <del>, added
// ones in <ins>, a folded run as the line "… N unchanged lines", every line
// HTML-escaped and ended by "\n".
std::string DiffHtml(const std::vector<DiffLine>& diff);

// All lines of `text` unmarked and unfolded, HTML-escaped, for a version
// shown whole.
std::string WholeHtml(std::string_view text);

}  // namespace velmoria::history

#endif  // VELMORIA_HISTORY_LINE_DIFF_H_
