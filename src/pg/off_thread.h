// Blocking calls of the PostgreSQL client kept off the I/O threads: the
// start of a connection (host name lookup, TCP connect, authentication) and
// the cancel request, which opens a connection of its own to the server.
//
//   Task::Start(fn) runs fn on a thread of its own and returns at once;
//   co_await Task::Wait(task) resumes the calling coroutine, on its own
//   executor, once fn has returned (at once when it has already).
//
// Such calls are rare (a connection is opened once and then pooled; a
// cancel is sent only for abandoned or oversized queries), so each runs on
// a short-lived thread of its own: a call stuck on an unreachable host then
// never holds up another one.
//
// While a coroutine waits, its executor counts as having work, so that an
// event loop run until it runs out of work does not end under it. If the
// waiter's execution context shuts down first, the shutdown destroys the
// waiting coroutine (as it does with every other pending handler) and the
// task, when it ends, never touches that context. So `fn` must own what it
// uses (it may outlive the coroutine that started it).
//
// Thread safety: Start, Wait and Done may be called from any thread.
#ifndef VELMORIA_PG_OFF_THREAD_H_
#define VELMORIA_PG_OFF_THREAD_H_

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace velmoria::pg {

class Task {
 public:
  // Runs `fn` on a new thread.
  static std::shared_ptr<Task> Start(std::function<void()> fn);

  // Completes once the task's function has returned.
  static boost::asio::awaitable<void> Wait(std::shared_ptr<Task> task);

  bool Done() const;

  Task() = default;  // use Start

 private:
  struct Waiter;
  class Service;  // per execution context: drops waiters at its shutdown

  void finish();

  mutable std::mutex mu_;
  // Protected by mu_:
  bool done_ = false;
  std::shared_ptr<Waiter> waiter_;  // the waiting coroutine, if any
};

// Runs `fn` on a thread of its own and waits for it without blocking the
// calling coroutine's thread. `fn` must own what it uses (see above).
boost::asio::awaitable<void> RunOffThread(std::function<void()> fn);

}  // namespace velmoria::pg

#endif  // VELMORIA_PG_OFF_THREAD_H_
