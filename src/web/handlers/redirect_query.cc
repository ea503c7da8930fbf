/*
 * Builds the query text in one pass, writing one pair for each value: {"a": ["1", "2"]} gives
 * "a=1&a=2", and a name with an empty list adds nothing.
 */
#include "web/handlers/redirect_query.h"

#include "rest/query.h"

namespace velmoria::web {

std::string EncodeQuerySet(
    const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  // std::map orders the names by their bytes.
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      rest::AppendQueryEscaped(&out, name);
      out.push_back('=');
      rest::AppendQueryEscaped(&out, v);
    }
  }
  return out;
}

}  // namespace velmoria::web
