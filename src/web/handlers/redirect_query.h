// The query text of the redirect targets that carry a message back to a
// form.
//
// Thread safety: a pure function.
#ifndef VELMORIA_WEB_REDIRECT_QUERY_H_
#define VELMORIA_WEB_REDIRECT_QUERY_H_

#include <map>
#include <string>
#include <vector>

namespace velmoria::web {

// Encodes a query set for a redirect target: names in ascending byte order,
// pairs "name=value" joined with "&", names and values form-encoded (ASCII
// letters, digits and "-_.~" as they are, space as "+", every other byte as
// "%XX" in upper case).
std::string EncodeQuerySet(
    const std::map<std::string, std::vector<std::string>>& values);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_REDIRECT_QUERY_H_
