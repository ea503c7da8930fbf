// ResponseTool: the uniform way for handlers to answer with JSON: a result,
// a JSON error object, or a raw answer with extra headers.
//
// Thread safety: implementations hold only configuration that is set before
// serving and never changed, so one tool serves all requests at once; each
// call writes only to the response of its own request.
#ifndef VELMORIA_REST_RESPONSE_TOOL_H_
#define VELMORIA_REST_RESPONSE_TOOL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/encode.h"
#include "rest/context.h"
#include "rest/http.h"

namespace velmoria::rest {

// An error answer's codes: the application's own code, written into the
// error object as "code", and the HTTP status of the answer.
struct ErrCode {
  int64_t Internal = 0;
  int HTTP = 0;
};

class ResponseTool {
 public:
  virtual ~ResponseTool() = default;

  // Answers with the JSON object {"code": errCode.Internal, "message": msg}
  // and the status errCode.HTTP.
  virtual void Error(Context ctx, std::string_view msg, ErrCode errCode) const = 0;

  // The general answer: `headers` set on the response, then the tool's own
  // headers, the status `status`, and `obj` as the JSON body; an empty `obj`
  // (json::ValueRef{} or std::nullopt) gives no body.
  virtual void Raw(ResponseWriter& w, Request& req,
                   const std::map<std::string, std::string>& headers, int status,
                   json::ValueRef obj) const = 0;

  // Raw with no extra headers and status 200.
  virtual void Result(Context ctx, json::ValueRef obj) const = 0;
  // Raw with no extra headers and status 201.
  virtual void ResultCreated(Context ctx, json::ValueRef obj) const = 0;
  // Raw with status 204 and no body.
  virtual void ResultDeleted(Context ctx) const = 0;
};

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_RESPONSE_TOOL_H_
