/*
 * Answers a request for the database's tables and columns as JSON. The handler checks the filter
 * and the pool before it awaits the catalogue query, then sorts the outcome into cancelled, failed
 * or listed. A listing is wrapped in structs that point into its strings, and the response tool
 * encodes those through their Boost.Describe members and JSON tags.
 */
#include "web/handlers/schema_json.h"

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "json/tags.h"
#include "logger/global.h"
#include "pg/pool.h"
#include "report/evaluate.h"
#include "report/params.h"
#include "rest/json_response_tool.h"
#include "schema/schema.h"

namespace velmoria::web {

namespace {

using logger::Log;

// Holds pointers to avoid copying each string, so the listing it was made from must outlive it.
struct JsonColumn {
  const std::string* Name = nullptr;
  const std::string* Type = nullptr;
  static constexpr json::FieldTag json_tags[] = {{"Name", "name"}, {"Type", "type"}};
};
// Reflection sees just the members named here, so a new field must be added to this list too.
BOOST_DESCRIBE_STRUCT(JsonColumn, (), (Name, Type))

struct JsonTable {
  const std::string* Schema = nullptr;
  const std::string* Name = nullptr;
  const std::string* Kind = nullptr;
  std::vector<JsonColumn> Columns;
  static constexpr json::FieldTag json_tags[] = {
      {"Schema", "schema"}, {"Name", "name"}, {"Kind", "kind"}, {"Columns", "columns"}};
};
BOOST_DESCRIBE_STRUCT(JsonTable, (), (Schema, Name, Kind, Columns))

struct JsonListing {
  std::vector<JsonTable> Tables;
  bool Truncated = false;
  static constexpr json::FieldTag json_tags[] = {{"Tables", "tables"},
                                                 {"Truncated", "truncated"}};
};
BOOST_DESCRIBE_STRUCT(JsonListing, (), (Tables, Truncated))

constexpr rest::ErrCode kBadFilter{2, 400};
// Used both when the pool is not open and when the query fails.
constexpr rest::ErrCode kCatalogue{3, 500};

const rest::ResponseTool& tool() {
  // The service sets the process-wide tool at start-up; a handler run
  // without it (in a test) answers as that tool would.
  static const rest::JSONResponseTool fallback;
  return rest::responder != nullptr ? *rest::responder : fallback;
}

// The listing as the encoder takes it; borrows from `l`. Empty lists stay
// lists ([]), never null.
JsonListing jsonListing(const schema::SchemaListing& l) {
  JsonListing out;
  out.Truncated = l.Truncated;
  out.Tables.reserve(l.Tables.size());
  // Must iterate by reference: the addresses taken below would dangle if t or c were copies.
  for (const schema::SchemaTable& t : l.Tables) {
    JsonTable& jt = out.Tables.emplace_back();
    jt.Schema = &t.Schema;
    jt.Name = &t.Name;
    jt.Kind = &t.Kind;
    jt.Columns.reserve(t.Columns.size());
    for (const schema::SchemaColumn& c : t.Columns) {
      jt.Columns.push_back(JsonColumn{&c.Name, &c.Type});
    }
  }
  // The pointers lead into l, not into out, so moving out leaves them valid.
  return out;
}

}  // namespace

boost::asio::awaitable<void> handleSchemaJson(rest::Context ctx) {
  std::string filter = ctx.UrlVar("q");
  // A zero byte is valid UTF-8, so it needs its own test.
  if (filter.find('\0') != std::string::npos || !report::IsValidUtf8(filter)) {
    tool().Error(ctx, "invalid value for parameter q", kBadFilter);
    co_return;
  }
  if (!pg::db) {
    tool().Error(ctx, "PostgreSQL pool is not open", kCatalogue);
    co_return;
  }
  Result<schema::SchemaListing> listing =
      co_await schema::ReadSchema(*pg::db, std::move(filter), ctx.Request.ClientGone());
  // Must come before the general error test, or a departed requester would be logged at Err and
  // sent a 500.
  if (report::IsCancelled(listing.error)) {
    Log()->Info("handleSchemaJson(): %s", listing.error);
    co_return;
  }
  if (listing.error) {
    Log()->Err("handleSchemaJson(): %s", listing.error);
    tool().Error(ctx, listing.error.message(), kCatalogue);
    co_return;
  }
  // listing is a local that lives past this call, as the borrowed pointers require.
  tool().Result(ctx, jsonListing(listing.value));
}

}  // namespace velmoria::web
