// The cross-site tests: a page of another site must not be able to make a
// visitor's browser save a report, nor run one behind the visitor's back
// (an <img>, <iframe> or fetch pointing at a report page runs its query).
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

// True when a read that runs a query (a report page, its CSV) was made by a
// page of another site without the user's own navigation: its
// Sec-Fetch-Site header is exactly "cross-site" or "same-site", and it is not
// a top-level navigation (Sec-Fetch-Mode exactly "navigate" and
// Sec-Fetch-Dest exactly "document"; a missing one counts as another value).
// A link followed from another site still opens the report; requests
// without Sec-Fetch-Site (scripts, command-line clients) are not refused.
bool IsCrossSiteSubrequest(const rest::Request& req);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CROSS_SITE_H_
