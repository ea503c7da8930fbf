#include "web/run_blocking.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoria::web::internal {

namespace asio = boost::asio;

namespace {

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace

asio::awaitable<void> RunBlockingVoid(std::function<void()> fn) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // Keep the caller's executor busy while the function runs, so that
        // its event loop does not run out of work in the meantime.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(blockingPool(),
                   [&, home = std::move(home), handler = std::move(handler)]() mutable {
                     try {
                       fn();
                     } catch (...) {
                       failure = std::current_exception();
                     }
                     // The completion carries the work count with it: once
                     // this post returns, the pool thread touches nothing of
                     // the caller's, whose executor may be gone as soon as
                     // the coroutine has resumed and finished.
                     auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
                     asio::post(target, [home = std::move(home),
                                         handler = std::move(handler)]() mutable {
                       auto h = std::move(handler);
                       std::move(h)();
                     });
                   });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmoria::web::internal
