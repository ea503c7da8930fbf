// When a query may run again: the one rule every path of the pool follows.
//
// A query runs again only when the server provably ran none of it:
//   - its message never left the client (libpq refused to send it, or the
//     connection was known to be unusable before anything was written); or
//   - the server refused the message with an error of its own, which
//     carries a SQLSTATE, before the query began: in a message with the
//     session reset carried in front of the query, an error among the
//     reset's results (a statement of the reset failed under a
//     statement_timeout the report before set; the server ended the
//     session as the message arrived). The server runs a message's
//     statements in order and skips the rest after an error.
// Never after a lost connection: libpq's own error (it has no SQLSTATE)
// tells nothing of what the server ran, which may have been the query
// while its replies were lost. Never for a syntax error (SQLSTATE 42601):
// the server parses the whole message before it runs any of it, so the
// query's own text is at fault and would fail the same way. Never when the
// caller has given the query up (its cancel token fired). And at most
// once per query.
#ifndef VELMORIA_PG_RETRY_H_
#define VELMORIA_PG_RETRY_H_

#include <string_view>

namespace velmoria::pg {

// What became of one try of a query.
struct Attempt {
  bool sent = false;                  // the message left the client
  std::string_view refused_sqlstate;  // see Conn::RefusedBeforeStart
  bool given_up = false;              // the caller's cancel token fired
  bool first = true;                  // no try ran before this one
};

inline bool MayRunAgain(const Attempt& a) {
  if (!a.first || a.given_up) return false;
  if (!a.sent) return true;
  return !a.refused_sqlstate.empty() && a.refused_sqlstate != "42601";
}

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_RETRY_H_
