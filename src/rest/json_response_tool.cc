/*
 * Turns values and errors into indented JSON answers. Result, ResultCreated and ResultDeleted all
 * go through Raw, which sets the headers, encodes the value and only then commits a status. Error
 * builds its body directly with errorBody, which Raw also uses when encoding fails. Both kinds of
 * body pass through withCallback once, so JSONP applies to errors too.
 */
#include "rest/json_response_tool.h"

#include <chrono>
#include <memory>

#include "json/indent.h"

namespace velmoria::rest {

namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Returns a view into `s`, empty when `s` is all blanks. For " {} " first is 1 and last is 2, so
// two characters from position 1 remain.
std::string_view trimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

const RE2& jsonpCallbackRegex() {
  // Held by a pointer that is never deleted, so no destructor runs at exit while another thread
  // may still be matching.
  static const RE2* const re = new RE2("^[a-zA-Z]{1,35}$");
  return *re;
}

std::string formatRFC3339UTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns the length without the terminating zero: 20 for a four-digit year. The "Z" is
  // literal text and is true only because gmtime_r gave UTC fields.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

void addBasicJSONHeaders(ResponseWriter& w) {
  w.Header().Set("Content-Type", kJSONContentType);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  w.Header().Set("Date", formatRFC3339UTC(now));
}

void AddCORSHeaders(ResponseWriter& w, const Request& req) {
  Headers& h = w.Header();
  // The origin is echoed without a check here, so callers decide first, as AddCORSHeadersIfAllowed
  // does. Browsers refuse "*" together with credentials, hence the exact origin.
  h.Set("Access-Control-Allow-Origin", req.Header().Get("Origin"));
  h.Set("Access-Control-Allow-Methods", "GET,POST,DELETE,PUT,OPTIONS");
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Headers",
        "Origin, X-Requested-With, Content-Type, Accept, Access-Token");
}

void AddCORSHeadersIfAllowed(ResponseWriter& w, const Request& req,
                             const std::vector<std::string>& allowedOrigins) {
  const std::string_view origin = req.Header().Get("Origin");
  if (origin.empty()) return;
  for (const std::string& allowed : allowedOrigins) {
    if (allowed == origin) {
      AddCORSHeaders(w, req);
      return;
    }
  }
}

velmoria::Result<std::string> FormatJSON(std::string_view input, const velmoria::Error& err) {
  // Passing an earlier error through lets callers hand over both halves of a Marshal result and
  // check once.
  if (err) return {{}, err};
  return json::Indent(input, "", "\t");
}

std::string addJSONPCallback(std::string_view json, std::string_view callback) {
  // PartialMatch is enough because the pattern is anchored at both ends; in RE2 "$" does not match
  // before a final line feed.
  if (!RE2::PartialMatch(callback, jsonpCallbackRegex())) return std::string(json);
  const std::string_view body = trimJSONSpace(json);
  std::string out;
  // The 3 counts "(", ")" and ";": "show" with "{}" needs 4 + 2 + 3 = 9.
  out.reserve(callback.size() + body.size() + 3);
  out.append(callback);
  out.push_back('(');
  out.append(body);
  out.append(");");
  return out;
}

std::string JSONResponseTool::withCallback(Request& req, std::string text) const {
  if (!useJsonp()) return text;
  return addJSONPCallback(text, req.FormValue(JSONPCallbackVar));
}

std::string JSONResponseTool::errorBody(Request& req, std::string_view msg, int64_t code) const {
  const std::map<std::string, json::Any> obj{{"code", code}, {"message", std::string(msg)}};
  auto marshalled = json::Marshal(obj);
  auto formatted = FormatJSON(marshalled.value, marshalled.error);
  return withCallback(req, std::move(formatted.value));
}

void JSONResponseTool::Raw(ResponseWriter& w, Request& req,
                           const std::map<std::string, std::string>& headers, int status,
                           json::ValueRef obj) const {
  for (const auto& [name, value] : headers) w.Header().Set(name, value);
  // Runs after the caller's headers, so that Set replaces a Content-Type or Date among them.
  addBasicJSONHeaders(w);
  if (!AllowedOrigins.empty()) AddCORSHeadersIfAllowed(w, req, AllowedOrigins);

  // Empty means no value at all; a null value is not empty and is written as "null".
  if (obj.empty()) {
    w.WriteHeader(status);
    return;
  }
  // Encode before the status line: a value that cannot be encoded must not
  // go out as a success with an empty body.
  auto marshalled = json::Marshal(obj);
  auto formatted = FormatJSON(marshalled.value, marshalled.error);
  if (formatted.error) {
    w.WriteHeader(500);
    // errorBody has already applied the callback, so its text must not go through withCallback
    // again.
    w.Write(errorBody(req, formatted.error.message(), 500));
    return;
  }
  w.WriteHeader(status);
  w.Write(withCallback(req, std::move(formatted.value)));
}

void JSONResponseTool::Error(Context ctx, std::string_view msg, ErrCode errCode) const {
  // The two codes part here: Internal goes into the body, HTTP into the status line.
  const std::string body = errorBody(ctx.Request, msg, errCode.Internal);
  addBasicJSONHeaders(ctx.Writer);
  if (!AllowedOrigins.empty()) AddCORSHeadersIfAllowed(ctx.Writer, ctx.Request, AllowedOrigins);
  ctx.Writer.WriteHeader(errCode.HTTP);
  ctx.Writer.Write(body);
}

void JSONResponseTool::Result(Context ctx, json::ValueRef obj) const {
  Raw(ctx.Writer, ctx.Request, {}, 200, obj);
}

void JSONResponseTool::ResultCreated(Context ctx, json::ValueRef obj) const {
  Raw(ctx.Writer, ctx.Request, {}, 201, obj);
}

void JSONResponseTool::ResultDeleted(Context ctx) const {
  // The empty ValueRef makes Raw stop after the status, as a 204 answer carries no body.
  Raw(ctx.Writer, ctx.Request, {}, 204, json::ValueRef());
}

const ResponseTool* responder = nullptr;

void InitResponder() {
  // Static, so the pointer stays valid after return and a repeated call yields the same tool.
  static const JSONResponseTool tool;
  jsonpCallbackRegex();
  responder = &tool;
}

}  // namespace velmoria::rest
