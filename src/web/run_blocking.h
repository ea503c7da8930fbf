// RunBlocking: runs a blocking function (a store write that flushes to disk,
// a file read) on a small dedicated thread pool and resumes the awaiting
// coroutine on its own executor, so that the I/O threads keep serving other
// requests meanwhile.
//
//   Error err = co_await web::RunBlocking([&] { return store.Put(r); });
//
// The function runs on a pool thread; an exception it throws is rethrown in
// the coroutine. References captured by the function stay valid because the
// awaiting coroutine is suspended until the function has returned.
//
// The pool is process-wide, created on first use with max(2, cores) threads,
// and lives until the process exits. Thread safety: callable from any
// coroutine on any executor.
#ifndef VELMORIA_WEB_RUN_BLOCKING_H_
#define VELMORIA_WEB_RUN_BLOCKING_H_

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmoria::web {

namespace internal {
boost::asio::awaitable<void> RunBlockingVoid(std::function<void()> fn);
}  // namespace internal

template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await internal::RunBlockingVoid(std::function<void()>(std::move(fn)));
  } else {
    std::optional<R> result;
    co_await internal::RunBlockingVoid([&result, &fn] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_RUN_BLOCKING_H_
