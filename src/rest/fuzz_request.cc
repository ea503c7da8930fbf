// Fuzz target: request targets, query strings, media types and form bodies,
// the parsers that see raw client bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rest/form.h"
#include "rest/http.h"
#include "rest/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body and target.
  size_t nl = in.find('\n');
  std::string_view type = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  velmoria::rest::QueryValues fields = velmoria::rest::ParseFormBody(type, body);
  // The one-name search must agree with the full parse.
  for (std::string_view key : {"a", "name", ""}) {
    std::string found;
    const std::string* first = fields.First(key);
    if (velmoria::rest::FindFormValue(type, body, key, &found) != (first != nullptr) ||
        (first != nullptr && found != *first)) {
      std::abort();
    }
  }
  velmoria::rest::ParseQuery(in);
  velmoria::rest::Request r;
  if (velmoria::rest::Request::Parse("POST", std::string(body), 11, &r).ok()) {
    r.Header().Set("Content-Type", type);
    r.Body() = std::string(body);
    (void)r.FormValue("a");
    (void)velmoria::rest::EscapePath(r.Path());
  }
  return 0;
}
