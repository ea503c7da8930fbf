#include "pg/off_thread.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmoria::pg {

namespace asio = boost::asio;

// The waiters of one execution context. Shared by the context's service
// and the waiters, so that it outlives whichever goes last.
struct WaiterSet {
  std::mutex mu;
  bool shut = false;  // the context shut down: post nothing to it
  std::vector<std::shared_ptr<struct TaskWaiterBase>> live;
};

struct TaskWaiterBase {
  virtual ~TaskWaiterBase() = default;
};

// A coroutine waiting for a task: its completion handler and executor
// (work tracked), and the set of its context.
struct Task::Waiter : TaskWaiterBase {
  std::shared_ptr<WaiterSet> set;
  // Protected by set->mu:
  std::optional<asio::any_io_executor> ex;
  std::optional<asio::any_completion_handler<void()>> handler;
};

// At its context's shutdown (before the scheduler's, so pending handlers
// can still be destroyed properly) takes every waiting coroutine's handler
// and destroys it, and marks the set shut so that no task posts there.
class Task::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<WaiterSet>()) {}
  const std::shared_ptr<WaiterSet>& set() const { return set_; }

 private:
  void shutdown() override {
    std::vector<asio::any_completion_handler<void()>> drop;
    std::vector<asio::any_io_executor> executors;
    {
      std::lock_guard lock(set_->mu);
      if (set_->shut) return;
      set_->shut = true;
      for (auto& base : set_->live) {
        auto* w = static_cast<Task::Waiter*>(base.get());
        if (w->handler) {
          drop.push_back(std::move(*w->handler));
          w->handler.reset();
        }
        if (w->ex) {
          executors.push_back(std::move(*w->ex));
          w->ex.reset();
        }
      }
      set_->live.clear();
    }
    // Destroyed outside the lock: destroying a coroutine may start others'
    // destruction, which may come back here.
    drop.clear();
    executors.clear();
  }

  const std::shared_ptr<WaiterSet> set_;
};

asio::execution_context::id Task::Service::id;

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
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    w = std::move(waiter_);
  }
  if (!w) return;
  std::lock_guard lock(w->set->mu);
  if (w->set->shut || !w->handler) return;
  auto& live = w->set->live;
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->get() == w.get()) {
      live.erase(it);
      break;
    }
  }
  // Posted under the set's lock: the context's shutdown, which takes it
  // first, cannot have begun, so the post reaches a live context. The
  // completion carries the work count along and drops it on the waiter's
  // own thread.
  auto ex = std::move(*w->ex);
  auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  asio::post(target, [ex = std::move(ex), h = std::move(*w->handler)]() mutable {
    auto run = std::move(h);
    std::move(run)();
  });
  w->ex.reset();
  w->handler.reset();
}

asio::awaitable<void> Task::Wait(std::shared_ptr<Task> task) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&task](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lock(task->mu_);
        if (task->done_) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        auto w = std::make_shared<Waiter>();
        w->set = asio::use_service<Service>(asio::query(ex, asio::execution::context)).set();
        {
          std::lock_guard set_lock(w->set->mu);
          w->ex.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
          w->handler.emplace(std::move(handler));
          w->set->live.push_back(w);
        }
        task->waiter_ = std::move(w);
      },
      asio::use_awaitable);
}

asio::awaitable<void> RunOffThread(std::function<void()> fn) {
  std::shared_ptr<Task> task = Task::Start(std::move(fn));
  co_await Task::Wait(task);
}

}  // namespace velmoria::pg
