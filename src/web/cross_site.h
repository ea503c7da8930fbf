// The cross-site test of form posts: a page of another site must not be
// able to make a visitor's browser save a report.
//
// Thread safety: a pure function.
#ifndef VELMORIA_WEB_CROSS_SITE_H_
#define VELMORIA_WEB_CROSS_SITE_H_

#include "rest/http.h"

namespace velmoria::web {

// True when the request comes from a page of another site: its
// Sec-Fetch-Site header is present and neither "same-origin" nor "none"; or,
// without that header, its Origin header is present and names another host
// and port than the Host header ("null" included). Requests with neither
// header (scripts, command-line clients) are not cross-site.
bool IsCrossSiteRequest(const rest::Request& req);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CROSS_SITE_H_
