// The complete result of one query: column names, type OIDs and every value
// in the server's text form.
//
// Rows owns the client library's result object; access is by row and column
// index and returns views into it, so reading allocates nothing. The views
// live as long as the Rows.
//
// Thread safety: a Rows may be read from several threads at once; it is
// never changed after it was made.
#ifndef VELMORIA_PG_ROWS_H_
#define VELMORIA_PG_ROWS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct pg_result PGresult;

namespace velmoria::pg {

class Rows {
 public:
  // No rows, no columns.
  Rows() = default;
  // Takes ownership of `result` (which may be null: no rows, no columns).
  // `time_zone` is the connection's TimeZone setting when the query ran.
  Rows(PGresult* result, std::string time_zone);

  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  // Replaces the result (taking ownership of `result`, which may be null)
  // and keeps the time zone; used to hold one row at a time. The cells of a
  // one-row result are located once here, so that reading them (IsNull,
  // Text, Value) does not ask the client library again.
  void Reset(PGresult* result);
  // After Reset with a one-row result: the total length of its non-null
  // values' text; else 0.
  int64_t RowBytes() const { return row_bytes_; }

  // The total length of the non-null values' text in the first `rows`
  // rows (REQUIRES: rows <= RowCount()).
  int64_t TextBytes(int rows) const;

  int RowCount() const;
  int ColumnCount() const;

  // REQUIRES: 0 <= col < ColumnCount(), 0 <= row < RowCount().
  std::string_view ColumnName(int col) const;
  uint32_t ColumnType(int col) const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  // IsNull and Text in one call: false for NULL, else true with *text set.
  bool Value(int row, int col, std::string_view* text) const {
    if (!cells_.empty()) {  // the one row of a Reset result
      const Cell& c = cells_[static_cast<size_t>(col)];
      *text = c.text;
      return !c.null;
    }
    return valueOf(row, col, text);
  }

  // The session's TimeZone setting (for example "UTC" or "Europe/Berlin").
  const std::string& TimeZone() const { return time_zone_; }

 private:
  struct Clear {
    void operator()(PGresult* r) const;
  };
  struct Cell {
    std::string_view text;  // empty for NULL
    bool null;
  };
  bool valueOf(int row, int col, std::string_view* text) const;

  std::unique_ptr<PGresult, Clear> result_;
  std::string time_zone_;
  std::vector<Cell> cells_;  // the cells of a one-row result given to Reset
  int64_t row_bytes_ = 0;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_ROWS_H_
