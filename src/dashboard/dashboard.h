// The dashboard record: a named, ordered list of report tiles shown on one
// page.
//
// A dashboard's identifier follows from its name exactly as a report's does
// (64-bit FNV-1a of the name's bytes, lower-case hexadecimal without leading
// zeros), so names are unique and never change once stored. Dashboards live
// in the store bucket "dashboards"; the reports bucket is never touched by
// them. A tile is a report id and a width; the tiles are stored in one text
// field (see docs/record-encoding.md for its form), so a dashboard record is
// encoded like a report: a struct of text fields.
//
// Thread safety: a Dashboard is a plain value used by one thread at a time.
#ifndef VELMORIA_DASHBOARD_DASHBOARD_H_
#define VELMORIA_DASHBOARD_DASHBOARD_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/model.h"

namespace velmoria::dashboard {

// A dashboard holds at most this many tiles.
inline constexpr size_t kMaxTiles = 24;

// One tile: the report it shows and whether it takes half the page's width
// (else the whole width).
struct Tile {
  std::string ReportId;
  bool Half = false;
  friend bool operator==(const Tile&, const Tile&) = default;
};

// The stored text of `tiles`: one line per tile, "<report id> full" or
// "<report id> half", joined by line feeds; no tiles is the empty text.
std::string FormatTiles(std::span<const Tile> tiles);
// The tiles of a stored text; "malformed tile list" for a text that
// FormatTiles cannot have written (an empty id, an id holding a blank or a
// line feed, another width).
Result<std::vector<Tile>> ParseTiles(std::string_view text);

struct Dashboard : store::ModelOf<Dashboard> {
  std::string Id;     // the identifier; empty until derived from Name
  std::string Name;   // display name; never empty once stored
  std::string Tiles;  // the tiles in FormatTiles form

  // "dashboards".
  std::string_view Bucket() const override;
  // Derives the identifier from Name, stores it into Id and returns it.
  std::string Identifier() override;
  // The checks that need no other record, in this order: "'name' is empty";
  // "'tile' is more than 24 reports"; "malformed tile list"; "'tile' names
  // a report twice: <id>" (the first id met again). Whether each tile
  // names a stored report is the catalogue's check (CheckDashboard).
  Error Validate() const override;

  // The tiles, parsed (see ParseTiles).
  Result<std::vector<Tile>> TileList() const { return ParseTiles(Tiles); }
  void SetTiles(std::span<const Tile> tiles) { Tiles = FormatTiles(tiles); }

  // Hand the dashboard to the model store, as Report's do for reports:
  // Insert refuses an existing name with "Already found in store", Update a
  // missing one with "Not found in store"; Delete of an absent dashboard
  // succeeds.
  Error Insert();
  Error Update();
  Error Delete();
};
VELMORIA_RECORD(Dashboard, (Id, Name, Tiles))

}  // namespace velmoria::dashboard

#endif  // VELMORIA_DASHBOARD_DASHBOARD_H_
