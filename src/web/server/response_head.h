// The status line and headers of the server's answers: the Date, the
// framing of the body (Content-Length, chunked, or the end of the
// connection), a Content-Type guessed from the body when the handler set
// none, and the handler's own headers with line breaks made blanks.
//
// Thread safety: pure functions (the Date text is cached per thread).
#ifndef VELMORIA_WEB_RESPONSE_HEAD_H_
#define VELMORIA_WEB_RESPONSE_HEAD_H_

#include <string>

#include "rest/http.h"

namespace velmoria::web {

// How the body after the head is framed.
enum class Framing {
  kLength,   // Content-Length of the whole body (when the status allows one)
  kChunked,  // streamed with chunked transfer coding (HTTP/1.1)
  kClose,    // streamed, ended by closing the connection (HTTP/1.0)
};

// False for the statuses whose answers carry no body (1xx, 204, 304).
bool BodyAllowed(int status);

// Writes the status line and headers of the answer in `w` into *out (which
// is cleared first): the server's own Date unless the handler set one, the
// framing headers, and "Connection: close" or "keep-alive" as needed.
// *out has room for `extra` more bytes after the head (a body the caller
// sends in the same write).
void SerializeHead(const rest::ResponseWriter& w, int version, bool keepAlive, Framing framing,
                   std::string* out, size_t extra = 0);

// A whole plain-text answer with `status` that the server gives on its own
// before closing the connection.
std::string PlainAnswer(int status);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_RESPONSE_HEAD_H_
