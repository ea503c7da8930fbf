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

bool Rows::IsNull(int row, int col) const {
  return PQgetisnull(result_.get(), row, col) != 0;
}

std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

bool Rows::Value(int row, int col, std::string_view* text) const {
  PGresult* r = result_.get();
  if (PQgetisnull(r, row, col)) return false;
  *text = std::string_view(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  return true;
}

}  // namespace velmoria::pg
