#include "web/routing/dispatcher.h"

#include <memory>

#include "web/routing/paths.h"

namespace velmoria::web {

namespace {

// A free coroutine (not a capturing lambda) so that its frame owns what it
// uses, whatever copy of the handler object started it.
boost::asio::awaitable<void> dispatch(std::shared_ptr<const rest::RawHTTPHandler> next,
                                      rest::ResponseWriter& w, rest::Request& r) {
  if (r.Method() != "CONNECT") {
    if (r.Target() == "*") {
      w.Header().Set("Connection", "close");
      w.WriteHeader(400);
      co_return;
    }
    if (!IsCleanPath(r.Path())) {
      WriteMovedPermanently(w, r, LocationWithQuery(CleanPath(r.Path()), r));
      co_return;
    }
  }
  co_await (*next)(w, r);
}

}  // namespace

rest::RawHTTPHandler NewDispatcher(rest::RawHTTPHandler next) {
  auto shared = std::make_shared<const rest::RawHTTPHandler>(std::move(next));
  return [shared](rest::ResponseWriter& w, rest::Request& r) {
    return dispatch(shared, w, r);
  };
}

}  // namespace velmoria::web
