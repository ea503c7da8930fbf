// Form bodies: application/x-www-form-urlencoded and multipart/form-data.
//
// Thread safety: pure functions.
#ifndef VELMORIA_REST_FORM_H_
#define VELMORIA_REST_FORM_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest/query.h"

namespace velmoria::rest {

// A media type split into its lower-case type/subtype and its parameters
// (names lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view Param(std::string_view name) const;
};

// Parses a Content-Type or Content-Disposition value. Returns false when the
// text is not of the form "type; name=value; ...".
bool ParseMediaType(std::string_view text, MediaType* out);

// The form fields of a request body with content type `contentType`, in body
// order. URL-encoded bodies follow the query rules (a malformed piece is left
// out and marks the result failed). For multipart bodies only parts without a
// file name count as fields; a malformed multipart body marks the result
// failed and keeps the fields read before the fault. Other content types give
// no fields.
QueryValues ParseFormBody(std::string_view contentType, std::string_view body);

// The first value of the field `key` in a body as ParseFormBody reads it,
// found without collecting the other fields, so that the memory it takes
// does not grow with their number. False when there is no such field.
bool FindFormValue(std::string_view contentType, std::string_view body, std::string_view key,
                   std::string* out);

// Calls fn(value) for each value of the field `key` in a body as
// ParseFormBody reads it, in body order, without collecting the other
// fields; stops early when fn returns false. Returns whether the body held
// the field at all.
bool ForEachFormValue(std::string_view contentType, std::string_view body, std::string_view key,
                      const std::function<bool(std::string_view value)>& fn);

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_FORM_H_
