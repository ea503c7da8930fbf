#include "schema/schema.h"

#include "report/params.h"

namespace velmoria::schema {

namespace {

// One row per readable column, in the listing's order; one row more than
// the listing holds tells that there were more. A column's SELECT right
// holds when the table's does, so one test covers both ways to read it.
constexpr std::string_view kQuery = R"(SELECT n.nspname, c.relname,
  CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view'
    WHEN 'f' THEN 'foreign table' ELSE 'table' END,
  a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod)
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f')
  AND c.relpersistence <> 't'
  AND n.nspname NOT IN ('pg_catalog', 'information_schema')
  AND ($1::text = ''
       OR pg_catalog.strpos(pg_catalog.lower(c.relname::text), pg_catalog.lower($1::text)) > 0
       OR pg_catalog.strpos(pg_catalog.lower(a.attname::text), pg_catalog.lower($1::text)) > 0)
  AND pg_catalog.has_schema_privilege(n.oid, 'USAGE')
  AND pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT')
ORDER BY n.nspname COLLATE "C", c.relname COLLATE "C", a.attnum
LIMIT 5001)";

static_assert(kMaxSchemaColumns == 5000, "the query's LIMIT is one more than the listing");

}  // namespace

std::string_view SchemaQuery() { return kQuery; }

boost::asio::awaitable<Result<SchemaListing>> ReadSchema(pg::Pool& pool, std::string filter,
                                                         std::shared_ptr<CancelToken> cancel) {
  if (filter.find('\0') != std::string::npos || !report::IsValidUtf8(filter)) {
    co_return Result<SchemaListing>{{}, Error::New("invalid value for parameter q")};
  }
  pg::StreamOptions opts;
  opts.row_limit = static_cast<int64_t>(kMaxSchemaColumns) + 1;
  opts.byte_budget = kSchemaByteBudget;
  opts.cancel = std::move(cancel);
  opts.params = {std::move(filter)};
  Result<pg::RowCursor> cursor = co_await pool.Stream(std::string(kQuery), std::move(opts));
  if (cursor.error) co_return Result<SchemaListing>{{}, cursor.error};
  SchemaListing listing;
  size_t columns = 0;
  pg::RowCursor& c = cursor.value;
  while (co_await c.Next()) {
    if (columns == kMaxSchemaColumns) {
      // The row past the listing: there are more. The cursor's end cancels
      // what the server still sends.
      listing.Truncated = true;
      break;
    }
    const pg::Rows& row = c.Row();
    const int r = c.RowIndex();
    std::string_view v[5];
    for (int i = 0; i < 5; ++i) row.Value(r, i, &v[i]);  // none is NULL
    if (listing.Tables.empty() || listing.Tables.back().Schema != v[0] ||
        listing.Tables.back().Name != v[1]) {
      listing.Tables.push_back(SchemaTable{std::string(v[0]), std::string(v[1]),
                                           std::string(v[2]), {}});
    }
    listing.Tables.back().Columns.push_back(SchemaColumn{std::string(v[3]), std::string(v[4])});
    ++columns;
  }
  if (!listing.Truncated && c.error()) co_return Result<SchemaListing>{{}, c.error()};
  co_return Result<SchemaListing>{std::move(listing), Error()};
}

}  // namespace velmoria::schema
