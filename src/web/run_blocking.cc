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
                   [&, home, handler = std::move(handler)]() mutable {
                     try {
                       fn();
                     } catch (...) {
                       failure = std::current_exception();
                     }
                     asio::post(home, std::move(handler));
                   });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmoria::web::internal
