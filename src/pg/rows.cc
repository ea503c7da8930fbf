/*
 * Reads values out of a libpq result along two paths. Reset with a one-row result fills cells_,
 * and a non-empty cells_ makes IsNull and Text answer from it; otherwise they ask libpq on each
 * access. The views point into memory the current result owns, so Reset ends those given out
 * before.
 */
#include "pg/rows.h"

#include <libpq-fe.h>

#include <utility>

namespace velmoria::pg {

void Rows::Clear::operator()(PGresult* r) const { PQclear(r); }

Rows::Rows(PGresult* result, std::string time_zone)
    : result_(result), time_zone_(std::move(time_zone)) {}

int Rows::RowCount() const { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::ColumnCount() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::ColumnName(int col) const {
  return PQfname(result_.get(), col);
}

uint32_t Rows::ColumnType(int col) const { return PQftype(result_.get(), col); }

void Rows::Reset(PGresult* result) {
  // Frees the previous result, so views still in cells_ dangle until they are cleared or
  // overwritten below.
  result_.reset(result);
  row_bytes_ = 0;
  if (result == nullptr || PQntuples(result) != 1) {
    cells_.clear();
    return;
  }
  const int cols = PQnfields(result);
  // The rows of one result have the same columns: the size stays.
  if (cells_.size() != static_cast<size_t>(cols)) cells_.resize(static_cast<size_t>(cols));
  Cell* cell = cells_.data();
  int64_t bytes = 0;
  for (int c = 0; c < cols; ++c, ++cell) {
    const int len = PQgetlength(result, 0, c);
    cell->text = std::string_view(PQgetvalue(result, 0, c), static_cast<size_t>(len));
    // A NULL reads as an empty text; only an empty one needs the check.
    cell->null = len == 0 && PQgetisnull(result, 0, c);
    // A row of '7', NULL and 'abc' adds 1, 0 and 3, giving 4.
    bytes += len;
  }
  row_bytes_ = bytes;
}

int64_t Rows::TextBytes(int rows) const {
  PGresult* r = result_.get();
  const int cols = ColumnCount();
  int64_t bytes = 0;
  // A NULL's length is 0.
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < cols; ++c) bytes += PQgetlength(r, row, c);
  }
  return bytes;
}

bool Rows::IsNull(int row, int col) const {
  // The cache holds a single row, so `row` is not looked at here.
  if (!cells_.empty()) return cells_[static_cast<size_t>(col)].null;
  return PQgetisnull(result_.get(), row, col) != 0;
}

std::string_view Rows::Text(int row, int col) const {
  if (!cells_.empty()) return cells_[static_cast<size_t>(col)].text;
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

bool Rows::valueOf(int row, int col, std::string_view* text) const {
  PGresult* r = result_.get();
  // On NULL *text stays untouched, whereas the cached path in Value sets it to an empty view.
  if (PQgetisnull(r, row, col)) return false;
  *text = std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  return true;
}

}  // namespace velmoria::pg
