/*
 * Switches the pages from CDN addresses to the service's own copies: one table of address pairs
 * drives the recompiling of the templates, after which the embedded library files are added.
 */
#include "web/pages/vendor_assets.h"

#include "web/pages/assets.h"
#include "web/pages/embedded_files.h"

namespace velmoria::web {

namespace {

// Each first address must occur in a template, since CompileTemplatesEdited reports an edit it
// finds nowhere as an error.
constexpr TemplateEdit kAddresses[] = {
    {"https://cdnjs.cloudflare.com/ajax/libs/twitter-bootstrap/3.3.5/css/bootstrap.min.css",
     "/assets/vendor/bootstrap-3.3.5/css/bootstrap.min.css"},
    {"https://cdnjs.cloudflare.com/ajax/libs/font-awesome/4.4.0/css/font-awesome.min.css",
     "/assets/vendor/font-awesome-4.4.0/css/font-awesome.min.css"},
    {"https://cdnjs.cloudflare.com/ajax/libs/Chart.js/1.0.2/Chart.min.js",
     "/assets/vendor/chart.js-1.0.2/Chart.min.js"},
    {"https://cdnjs.cloudflare.com/ajax/libs/underscore.js/1.8.3/underscore-min.js",
     "/assets/vendor/underscore-1.8.3/underscore-min.js"},
};

}  // namespace

std::span<const TemplateEdit> VendorAddresses() { return kAddresses; }

Error ServeVendorAssets() {
  // Comes first, so that on failure no library file is added.
  if (Error err = CompileTemplatesEdited(kAddresses); !err.ok()) return err;
  AddAssetFiles(kVendorFiles, kVendorFileCount);
  return Error();
}

}  // namespace velmoria::web
