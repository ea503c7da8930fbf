// The request context handed to every page handler, the handler form that
// takes it, and the adapter to the server's handler form.
//
// Context is a small value of two references, to the response writer and to
// the request, which both outlive the handler call. Copies refer to the same
// request. A handler uses its Context from its own coroutine only.
#ifndef VELMORIA_REST_CONTEXT_H_
#define VELMORIA_REST_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "rest/form_decoder.h"
#include "rest/http.h"

namespace velmoria::rest {

// The first value of `key` in the request's query, or empty text when the key
// is absent or when any piece of the query has a malformed escape.
std::string GetUrlVar(Request& req, std::string_view key);

// All values of `key` in query order; empty when absent or when any piece of
// the query has a malformed escape.
std::vector<std::string> GetUrlVars(Request& req, std::string_view key);

class Context {
 public:
  Context(ResponseWriter& writer, rest::Request& request)
      : Writer(writer), Request(request) {}

  ResponseWriter& Writer;
  rest::Request& Request;

  std::string UrlVar(std::string_view key) const { return GetUrlVar(Request, key); }
  std::vector<std::string> UrlVars(std::string_view key) const {
    return GetUrlVars(Request, key);
  }

  // The path variable `key` of the matched route, or empty text.
  std::string MuxStringVar(std::string_view key) const;

  // The path variable read as a base-10 integer with an optional sign.
  // A value that is not such an integer, or is out of range, throws
  // std::runtime_error ("Context.MuxInt64Var(): ..." or
  // "Context.MuxInt32Var(): ..."): the request ends, the server writes the
  // text to standard error and closes the connection without an answer.
  int64_t MuxIntVar(std::string_view key) const { return MuxInt64Var(key); }
  int64_t MuxInt64Var(std::string_view key) const;
  int32_t MuxInt32Var(std::string_view key) const;

  // Fills the described record `dest` from the query values (see
  // form_decoder.h). Errors: "Could not parse query string" when any piece
  // of the query is malformed; "Parameter '<key>': Invalid value" for the
  // first key whose value did not convert; otherwise the decoder's own text.
  template <class T>
  Error UnmarshalUrlVars(T& dest) const {
    const QueryValues& query = Request.Query();
    if (query.failed()) return Error::New("Could not parse query string");
    std::vector<FormDecodeFailure> failures = DecodeForm(query, dest);
    return unmarshalError(failures);
  }

 private:
  static Error unmarshalError(const std::vector<FormDecodeFailure>& failures);
};

// A page handler.
using HTTPHandler = std::function<boost::asio::awaitable<void>(Context)>;

// Adapts a page handler to the server's handler form: the returned handler
// calls `h` with the Context of its writer and request, and adds nothing
// else (no headers, no logging, no recovery).
RawHTTPHandler Wrap(HTTPHandler h);

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_CONTEXT_H_
