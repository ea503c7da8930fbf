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
// and lives until the process exits. Work that may come in floods from
// outside (password hashes of sign-in attempts) runs on a BlockingPool of
// its own through RunBlockingOn, so that it never queues in front of store
// writes. Thread safety: callable from any coroutine on any executor.
#ifndef VELMORIA_WEB_RUN_BLOCKING_H_
#define VELMORIA_WEB_RUN_BLOCKING_H_

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmoria::web {

// A thread pool of its own for RunBlockingOn. Its threads stop (after the
// functions queued) when it is destroyed. REQUIRES: it outlives every
// RunBlockingOn on it.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

namespace internal {
// `pool` null means the shared pool.
boost::asio::awaitable<void> RunBlockingVoid(BlockingPool* pool, std::function<void()> fn);
}  // namespace internal

template <class F>
auto RunBlockingOn(BlockingPool* pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await internal::RunBlockingVoid(pool, std::function<void()>(std::move(fn)));
  } else {
    std::optional<R> result;
    co_await internal::RunBlockingVoid(pool, [&result, &fn] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return RunBlockingOn(nullptr, std::move(fn));
}

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_RUN_BLOCKING_H_
