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
  // and keeps the time zone; used to hold one row at a time.
  void Reset(PGresult* result) { result_.reset(result); }

  int RowCount() const;
  int ColumnCount() const;

  // REQUIRES: 0 <= col < ColumnCount(), 0 <= row < RowCount().
  std::string_view ColumnName(int col) const;
  uint32_t ColumnType(int col) const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  // IsNull and Text in one call: false for NULL, else true with *text set.
  bool Value(int row, int col, std::string_view* text) const;

  // The session's TimeZone setting (for example "UTC" or "Europe/Berlin").
  const std::string& TimeZone() const { return time_zone_; }

 private:
  struct Clear {
    void operator()(PGresult* r) const;
  };
  std::unique_ptr<PGresult, Clear> result_;
  std::string time_zone_;
};

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_ROWS_H_
