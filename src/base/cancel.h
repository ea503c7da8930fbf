// CancelToken: a one-shot signal that a piece of work is no longer wanted,
// for example because the client whose request started it has gone away.
//
// The side that loses interest calls Fire; the side doing the work either
// polls Fired or registers a callback with OnFire (to cancel a wait or a
// server-side query at once). Tokens are shared through std::shared_ptr so
// that either side may outlive the other.
//
// Thread safety: all members are safe to call concurrently from any thread.
// Callbacks run on the thread that calls Fire (or, when the token has
// already fired, on the thread that registers them, before OnFire returns);
// they must not block for long and must not register or unregister on the
// same token.
#ifndef VELMORIA_BASE_CANCEL_H_
#define VELMORIA_BASE_CANCEL_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmoria {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Keeps a callback registered while it lives. Destroying it unregisters
  // the callback; if the callback is running on another thread at that
  // moment, the destructor waits until it has returned, so whatever the
  // callback uses may be destroyed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    // Unregisters now (see the class comment).
    void Reset();

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<CancelToken> token, std::uint64_t id)
        : token_(std::move(token)), id_(id) {}
    std::shared_ptr<CancelToken> token_;
    std::uint64_t id_ = 0;
  };

  // Marks the token fired and runs every registered callback once, in the
  // order of registration. Later calls do nothing.
  void Fire();
  bool Fired() const;

  // Registers `fn` to run when `token` fires; runs it at once on this thread
  // when `token` has fired already. REQUIRES: token != nullptr.
  [[nodiscard]] static Registration OnFire(const std::shared_ptr<CancelToken>& token,
                                           std::function<void()> fn);

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  void unregister(std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable done_;
  // Protected by mu_:
  bool fired_ = false;
  std::uint64_t next_id_ = 1;
  std::list<Entry> entries_;
  std::uint64_t running_id_ = 0;  // the callback Fire is running, 0 if none
  std::thread::id firing_thread_;
};

}  // namespace velmoria

#endif  // VELMORIA_BASE_CANCEL_H_
