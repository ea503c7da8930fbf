#include "pg/off_thread.h"

#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoria::pg {

namespace asio = boost::asio;

std::shared_ptr<Task> Task::Start(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  std::thread([task, fn = std::move(fn)] {
    fn();
    task->finish();
  }).detach();
  return task;
}

bool Task::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Task::finish() {
  std::unique_lock lock(mu_);
  done_ = true;
  if (!waiter_) return;
  auto ex = std::move(*waiter_ex_);
  auto handler = std::move(*waiter_);
  waiter_ex_.reset();
  waiter_.reset();
  lock.unlock();
  // The completion carries the work count along and drops it on the
  // waiter's own thread.
  auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  asio::post(target, [ex = std::move(ex), h = std::move(handler)]() mutable {
    auto run = std::move(h);
    std::move(run)();
  });
}

asio::awaitable<void> Task::Wait(std::shared_ptr<Task> task) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&task](auto handler) {
        std::unique_lock lock(task->mu_);
        auto ex = asio::get_associated_executor(handler);
        if (task->done_) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        task->waiter_ex_.emplace(
            asio::prefer(ex, asio::execution::outstanding_work.tracked));
        task->waiter_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<void> RunOffThread(std::function<void()> fn) {
  co_await Task::Wait(Task::Start(std::move(fn)));
}

}  // namespace velmoria::pg
