/*
 * Turns a dashboard's tiles into one text field and back, derives the identifier, and checks the
 * record. Since the record keeps only the text, Validate parses it again through TileList, and a
 * text that does not parse fails there. Insert, Update and Delete just hand the record to the
 * model store.
 */
#include "dashboard/dashboard.h"

#include <charconv>
#include <unordered_set>

#include "report/report.h"
#include "store/store.h"

namespace velmoria::dashboard {

namespace {

constexpr std::string_view kFull = "full";
constexpr std::string_view kHalf = "half";

}  // namespace

std::string FormatTiles(std::span<const Tile> tiles) {
  std::string out;
  for (const Tile& t : tiles) {
    if (!out.empty()) out.push_back('\n');
    out.append(t.ReportId).push_back(' ');
    out.append(t.Half ? kHalf : kFull);
  }
  return out;
}

Result<std::vector<Tile>> ParseTiles(std::string_view text) {
  std::vector<Tile> tiles;
  if (text.empty()) return {std::move(tiles), {}};
  size_t start = 0;
  // `<=` lets a final line feed count as one more, empty line: "3fa0 full\n" has 10 bytes, so
  // after the first line start is 10 and the empty rest is refused. Without that line feed start
  // ends at size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos) {
      return {{}, Error::New("malformed tile list")};
    }
    // Everything after the first blank is the width, so a second blank ("3fa0  full") gives "
    // full" and is refused.
    const std::string_view width = line.substr(blank + 1);
    if (width != kFull && width != kHalf) return {{}, Error::New("malformed tile list")};
    tiles.push_back(Tile{std::string(line.substr(0, blank)), width == kHalf});
  }
  return {std::move(tiles), {}};
}

std::string_view Dashboard::Bucket() const { return "dashboards"; }

std::string Dashboard::Identifier() {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, report::Fnv1a64(Name), 16);
  (void)ec;  // 16 hexadecimal digits always fit
  Id.assign(buf, end);
  return Id;
}

Error Dashboard::Validate() const {
  if (Name.empty()) return Error::New("'name' is empty");
  auto tiles = TileList();
  if (tiles.error.ok() && tiles.value.size() > kMaxTiles) {
    return Error::New("'tile' is more than 24 reports");
  }
  if (!tiles.error.ok()) return tiles.error;
  // The views point into tiles.value, which must stay unchanged while this set is in use.
  std::unordered_set<std::string_view> seen;
  for (const Tile& t : tiles.value) {
    if (!seen.insert(t.ReportId).second) {
      return Error::New("'tile' names a report twice: " + t.ReportId);
    }
  }
  return {};
}

Error Dashboard::Insert() { return store::Insert(*this); }
Error Dashboard::Update() { return store::Update(*this); }
Error Dashboard::Delete() { return store::Delete(*this); }

}  // namespace velmoria::dashboard
