// A rendered page kept for as long as the stored data it shows is unchanged.
//
// The report list is the same page for every request until the store's next
// commit; rendering it means decoding, sorting and escaping every report.
// The list handler keeps the last page it rendered together with the store
// version it read the reports at, and sends that page again while the store
// is still at that version. A page is only ever kept under the version its
// own read saw, so a commit that lands while a page is being rendered makes
// the next request render anew instead of serving a stale page.
//
// Thread safety: Find and Keep may be called from any number of threads at
// once; a found page is immutable and stays valid while the caller holds it.
#ifndef VELMORIA_WEB_PAGE_CACHE_H_
#define VELMORIA_WEB_PAGE_CACHE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "store/store.h"

namespace velmoria::web {

class VersionedPage {
 public:
  // The page kept for `version`, or null.
  std::shared_ptr<const std::string> Find(const store::Version& version) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (page_ == nullptr || !(version_ == version)) return nullptr;
    return page_;
  }

  // Keeps `page` as the page of `version`, replacing the one kept before.
  void Keep(const store::Version& version, std::string page) {
    auto kept = std::make_shared<const std::string>(std::move(page));
    std::lock_guard<std::mutex> lock(mu_);
    version_ = version;
    page_.swap(kept);
  }

 private:
  mutable std::mutex mu_;
  store::Version version_;
  std::shared_ptr<const std::string> page_;
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PAGE_CACHE_H_
