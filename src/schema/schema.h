// The tables and columns a report may read: the database catalogue as the
// service's role sees it, for the report form's "Tables" panel.
//
// Listed: the ordinary and partitioned tables ("table"), views ("view"),
// materialized views ("materialized view") and foreign tables ("foreign
// table") of every schema but pg_catalog and information_schema, that the
// role could SELECT from: it has USAGE on the schema and the SELECT right on
// the table or on some of its columns. Of each, the columns it may read, in
// definition order, with their types as format_type writes them ("integer",
// "character varying(20)"). Tables come in byte order of their schema's
// name, then their own; names are as stored, never quoted. Temporary
// tables, and tables without a readable column, are left out.
//
// A filter keeps what contains it (literal text, letter case ignored as the
// database's lower() ignores it): a table whose name holds it comes with
// all its readable columns, any other table with only the columns whose
// names hold it, and tables with neither are left out.
//
// At most kMaxSchemaColumns columns are listed; when there were more, the
// listing stops at exactly that many (wherever the cut falls, inside a
// table too) and says it is truncated.
//
// Thread safety: ReadSchema may run any number of times at once.
#ifndef VELMORIA_SCHEMA_SCHEMA_H_
#define VELMORIA_SCHEMA_SCHEMA_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "pg/pool.h"

namespace velmoria::schema {

inline constexpr size_t kMaxSchemaColumns = 5000;
// The value bytes a listing may take: as a report view's result.
inline constexpr int64_t kSchemaByteBudget = 16 << 20;

struct SchemaColumn {
  std::string Name;
  std::string Type;
};

struct SchemaTable {
  std::string Schema;
  std::string Name;
  std::string Kind;  // "table", "view", "materialized view", "foreign table"
  std::vector<SchemaColumn> Columns;
};

struct SchemaListing {
  std::vector<SchemaTable> Tables;
  bool Truncated = false;
};

// The one catalogue query ReadSchema sends; its only parameter ($1) is the
// filter, bound, never part of the text.
std::string_view SchemaQuery();

// Reads the listing above with one query on `pool`, the filter bound as a
// parameter (empty: no filter), under the pool's session reset, the byte
// budget above and `cancel` (the requester went away: the query is given
// up and the error is pg::kCancelledMessage). Errors are the query's own,
// unchanged; a filter holding a zero byte or bytes that are not UTF-8 is
// refused before anything runs with "invalid value for parameter q".
boost::asio::awaitable<Result<SchemaListing>> ReadSchema(
    pg::Pool& pool, std::string filter, std::shared_ptr<CancelToken> cancel = nullptr);

}  // namespace velmoria::schema

#endif  // VELMORIA_SCHEMA_SCHEMA_H_
