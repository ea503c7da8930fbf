// The browser libraries served by the service itself (--vendor-assets), for
// networks without access to the public CDN that the pages load them from
// otherwise: Bootstrap 3.3.5, Font Awesome 4.4.0 (style sheet and fonts),
// Chart.js 1.0.2 and Underscore.js 1.8.3, with their license files. The files
// are taken from the libraries' npm packages at build time and embedded
// gzip-compressed like the service's own assets (bindata/CMakeLists.txt);
// they are answered by the asset route under /assets/vendor/.
//
// Thread safety: ServeVendorAssets runs once at start-up, before serving.
#ifndef VELMORIA_WEB_VENDOR_ASSETS_H_
#define VELMORIA_WEB_VENDOR_ASSETS_H_

#include <span>

#include "base/error.h"
#include "web/pages/pages.h"

namespace velmoria::web {

// The four CDN addresses of the page templates and the service's own
// addresses that take their place.
std::span<const TemplateEdit> VendorAddresses();

// Adds the library files to the embedded assets (Asset finds
// "bindata/assets/vendor/...") and compiles the page templates again with
// the CDN addresses replaced by the service's own; nothing else in the pages
// changes. Returns the template compiler's error (a build defect).
Error ServeVendorAssets();

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_VENDOR_ASSETS_H_
