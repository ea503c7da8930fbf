// GET /schema.json[?q=TEXT]: the tables and columns the service's role may
// read (schema/schema.h), for the report form's "Tables" panel, through the
// service's JSON response tool (rest::responder):
//
//   {"tables": [{"schema": "public", "name": "orders", "kind": "table",
//                "columns": [{"name": "id", "type": "integer"}, ...]}, ...],
//    "truncated": false}
//
// indented with tabs by the tool. `q` (the first value, by the router's
// query rules) keeps only what contains it, as schema::ReadSchema filters;
// "truncated" is true when the listing stopped at 5,000 columns.
//
// Errors are the tool's error objects: a `q` holding a zero byte or bytes
// that are not UTF-8, 400, code 2, "invalid value for parameter q"; the
// catalogue query failed (PostgreSQL unreachable, say), 500, code 3, its
// message, logged at Err as "handleSchemaJson(): <error>". A requester
// that went away gets nothing (logged at Info), its query cancelled.
//
// Thread safety: runs concurrently with other handlers and itself.
#ifndef VELMORIA_WEB_SCHEMA_JSON_H_
#define VELMORIA_WEB_SCHEMA_JSON_H_

#include <boost/asio/awaitable.hpp>

#include "rest/context.h"

namespace velmoria::web {

boost::asio::awaitable<void> handleSchemaJson(rest::Context ctx);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_SCHEMA_JSON_H_
