#include "web/run_blocking.h"

#include <algorithm>
#include <atomic>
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
  // Set by the pool thread once it has handed the completion over and will
  // touch nothing of the caller's any more.
  std::atomic<bool> handedOver{false};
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
                     // The completion carries the work count with it, so it
                     // is released on the caller's own thread.
                     auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
                     asio::post(target, [home = std::move(home),
                                         handler = std::move(handler)]() mutable {
                       auto h = std::move(handler);
                       std::move(h)();
                     });
                     handedOver.store(true, std::memory_order_release);
                   });
      },
      asio::use_awaitable);
  // The pool thread may still be inside its post to our executor (waking a
  // thread of it). Wait for it to leave, so that whoever owns the executor
  // may destroy it as soon as this coroutine is done. The wait is the few
  // instructions between the wake-up and the store above.
  while (!handedOver.load(std::memory_order_acquire)) std::this_thread::yield();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmoria::web::internal
