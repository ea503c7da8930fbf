#include "web/handlers/run_blocking.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cores.h"

namespace velmoria::web {

namespace asio = boost::asio;

struct BlockingPool::Impl {
  explicit Impl(unsigned threads) : pool(std::max(1u, threads)) {}
  asio::thread_pool pool;
};

BlockingPool::BlockingPool(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}
BlockingPool::~BlockingPool() { impl_->pool.join(); }

namespace internal {

namespace {

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(std::max(2u, UsableCores()));
  return pool;
}

// Counts the functions running for coroutines of one execution context.
// The context's shutdown (which comes before its scheduler's, so posted
// completions are still destroyed properly) waits until every running
// function has handed its completion over: no pool thread ever posts to a
// context that is gone, even when the context is destroyed while a store
// write is under way.
class Running : public asio::execution_context::service {
 public:
  using key_type = Running;
  static asio::execution_context::id id;
  explicit Running(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Begin() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // The last touch of this object by a pool thread.
  void End() {
    std::lock_guard lock(mu_);
    --count_;
    done_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return count_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable done_;
  int count_ = 0;  // protected by mu_
};

asio::execution_context::id Running::id;

}  // namespace

asio::awaitable<void> RunBlockingVoid(BlockingPool* pool, std::function<void()> fn) {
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
        Running& running = asio::use_service<Running>(asio::query(home, asio::execution::context));
        running.Begin();
        asio::post(pool != nullptr ? pool->impl().pool : blockingPool(),
                   [&, rp = &running, home = std::move(home), handler = std::move(handler)]() mutable {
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
                     rp->End();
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

}  // namespace internal
}  // namespace velmoria::web
