// JSONResponseTool: answers with tab-indented JSON, wrapped in a JSONP call
// when configured and asked for, with CORS headers for configured origins.
//
// Every answer carries "Content-Type: application/json; charset=utf-8" and a
// "Date" of the current time in RFC 3339 UTC form with whole seconds
// (2015-10-21T07:28:00Z); these replace any the caller passed. Bodies end
// without a line end.
//
// JSONP: when JSONPCallbackVar is not empty, the request's form field of that
// name (body fields of a form submission first, then the query) names the
// callback; a name of 1 to 35 ASCII letters wraps the JSON as "name(json);",
// anything else gives plain JSON. The Content-Type stays the JSON one.
//
// CORS: a request whose Origin header equals one of AllowedOrigins exactly
// (letter case counts, no wildcards) gets the four Access-Control-* headers.
//
// Encoding failures (a NaN or infinite float, a cycle of references): the
// value is encoded before the status line is chosen, so such an answer goes
// out with status 500 and the error object {"code": 500, "message": <the
// encoder's error>} in place of the result, never as a success with an empty
// body.
//
// Thread safety: a JSONResponseTool is configuration only and may be shared by
// any number of threads once built; see response_tool.h.
#ifndef VELMORIA_REST_JSON_RESPONSE_TOOL_H_
#define VELMORIA_REST_JSON_RESPONSE_TOOL_H_

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "rest/response_tool.h"

namespace velmoria::rest {

class JSONResponseTool final : public ResponseTool {
 public:
  // The request parameter that carries a JSONP callback name; empty: no JSONP.
  std::string JSONPCallbackVar;
  // The origins that get CORS headers; empty: none.
  std::vector<std::string> AllowedOrigins;

  JSONResponseTool() = default;
  JSONResponseTool(std::string jsonpCallbackVar, std::vector<std::string> allowedOrigins)
      : JSONPCallbackVar(std::move(jsonpCallbackVar)), AllowedOrigins(std::move(allowedOrigins)) {}

  void Error(Context ctx, std::string_view msg, ErrCode errCode) const override;
  void Raw(ResponseWriter& w, Request& req, const std::map<std::string, std::string>& headers,
           int status, json::ValueRef obj) const override;
  void Result(Context ctx, json::ValueRef obj) const override;
  void ResultCreated(Context ctx, json::ValueRef obj) const override;
  void ResultDeleted(Context ctx) const override;

  // True when JSONPCallbackVar is not empty.
  bool useJsonp() const { return !JSONPCallbackVar.empty(); }

 private:
  // The error object for `msg` and `code`, indented and JSONP-wrapped.
  std::string errorBody(Request& req, std::string_view msg, int64_t code) const;
  // `text` wrapped in the request's JSONP callback when JSONP is configured.
  std::string withCallback(Request& req, std::string text) const;
};

// The pattern a JSONP callback name must match: "^[a-zA-Z]{1,35}$". Built on
// first use; the service's start-up (InitResponder) builds it before serving.
const RE2& jsonpCallbackRegex();

// Does nothing when the request has no or an empty Origin header; otherwise
// calls AddCORSHeaders at the first allowed origin equal to it.
void AddCORSHeadersIfAllowed(ResponseWriter& w, const Request& req,
                             const std::vector<std::string>& allowedOrigins);

// Sets, replacing earlier values and in this order:
// Access-Control-Allow-Origin (the request's Origin), -Allow-Methods,
// -Allow-Credentials and -Allow-Headers.
void AddCORSHeaders(ResponseWriter& w, const Request& req);

// Sets Content-Type to "application/json; charset=utf-8" and Date to the
// current time (formatRFC3339UTC).
void addBasicJSONHeaders(ResponseWriter& w);

// `t` as "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string formatRFC3339UTC(std::time_t t);

// The empty text and `err` when `err` is an error; otherwise `input`
// re-indented with one tab per level, or the empty text and the re-indenter's
// error when `input` is not valid JSON.
velmoria::Result<std::string> FormatJSON(std::string_view input, const velmoria::Error& err);

// "callback(json);" with blanks, tabs, CR and LF trimmed from both ends of
// `json`, when `callback` matches jsonpCallbackRegex; else `json` unchanged.
std::string addJSONPCallback(std::string_view json, std::string_view callback);

// The process-wide tool: a JSONResponseTool with no JSONP variable and no
// allowed origins. Null until InitResponder, which the service calls once at
// start-up before serving; only read afterwards.
extern const ResponseTool* responder;
void InitResponder();

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_JSON_RESPONSE_TOOL_H_
