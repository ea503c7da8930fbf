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
// Every I/O thread finds the kept page many thousand times a second. So
// that they do not all take one lock and count references on one shared
// counter, each thread keeps its own handle on the page it last found
// (with a reference count of its own) and checks it against a generation
// number that only Keep writes; the lock is taken only when the page
// changed.
//
// Thread safety: Find and Keep may be called from any number of threads at
// once; a found page is immutable and stays valid while the caller holds it.
#ifndef VELMORIA_WEB_PAGE_CACHE_H_
#define VELMORIA_WEB_PAGE_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace velmoria::web {

class VersionedPage {
 public:
  VersionedPage() : id_(nextId()) {}
  VersionedPage(const VersionedPage&) = delete;
  VersionedPage& operator=(const VersionedPage&) = delete;

  // The page kept for `version`, or null.
  std::shared_ptr<const std::string> Find(const store::Version& version) const {
    Handle& h = threadHandle();
    const uint64_t gen = generation_.load(std::memory_order_acquire);
    if (h.page != nullptr && h.generation == gen) {
      if (!(h.version == version)) return nullptr;
      return h.page;
    }
    std::shared_ptr<const std::string> page;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (page_ == nullptr) return nullptr;
      h.generation = generation_.load(std::memory_order_relaxed);
      h.version = version_;
      page = page_;
    }
    // This thread's own reference count on the shared page: the handle owns
    // one reference to it, and the pointers handed out count on the handle.
    auto owner = std::make_shared<std::shared_ptr<const std::string>>(std::move(page));
    h.page = std::shared_ptr<const std::string>(owner, owner->get());
    if (!(h.version == version)) return nullptr;
    return h.page;
  }

  // Keeps `page` as the page of `version`, replacing the one kept before.
  void Keep(const store::Version& version, std::string page) {
    auto kept = std::make_shared<const std::string>(std::move(page));
    std::lock_guard<std::mutex> lock(mu_);
    version_ = version;
    page_.swap(kept);
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  // A thread's handle on the page of one VersionedPage: valid while its
  // generation is the current one.
  struct Handle {
    uint64_t owner = 0;  // id_ of the VersionedPage
    uint64_t generation = 0;
    store::Version version;
    std::shared_ptr<const std::string> page;
  };

  static uint64_t nextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // The calling thread's handle for this VersionedPage. A thread holds one
  // per VersionedPage it has read (the service has two); a handle of one
  // that is gone stays until the thread ends, never matched again, as ids
  // are not reused.
  Handle& threadHandle() const {
    thread_local std::vector<Handle> handles;
    for (Handle& h : handles) {
      if (h.owner == id_) return h;
    }
    handles.push_back(Handle{id_, 0, {}, nullptr});
    return handles.back();
  }

  const uint64_t id_;
  mutable std::mutex mu_;
  // Counts the calls of Keep; written under mu_.
  std::atomic<uint64_t> generation_{0};
  store::Version version_;                   // protected by mu_
  std::shared_ptr<const std::string> page_;  // protected by mu_
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_PAGE_CACHE_H_
