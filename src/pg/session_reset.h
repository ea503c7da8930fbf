// The session reset in a message of its own: what a used connection gets
// when its reset cannot ride in front of the next query (no query waits for
// it, or the session may not carry its reset; see pg/conn.h).
//
// ResetSession finishes the running query (Conn::Finish), then runs DISCARD
// ALL, which brings back the state the session had when it was opened:
// settings made by SET or set_config of any name, the session user and
// role, temporary tables, prepared statements, cursors, advisory locks,
// LISTEN; the connection string's options stay, being the session's
// defaults, and so does DateStyle ISO, a start-up option of every
// connection. DISCARD ALL may not run inside the implicit transaction of a
// message of several statements, hence a message of its own; the server
// writes out what it holds for the client when a message's statements are
// done, so the query's rows left before the reset runs.
//
// REQUIRES: the connection is not used by another operation meanwhile. On
// an error the connection is left broken (closed when given back).
#ifndef VELMORIA_PG_SESSION_RESET_H_
#define VELMORIA_PG_SESSION_RESET_H_

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace velmoria::pg {

class Conn;

boost::asio::awaitable<Error> ResetSession(Conn& conn);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_SESSION_RESET_H_
