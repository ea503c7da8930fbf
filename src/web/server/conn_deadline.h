// The time limit of one connection: a single timer per connection that
// every phase of it (waiting for a request, reading its head and body,
// writing an answer) arms with its own limit. When the limit passes, the
// socket's pending operations are cancelled and Expired() turns true: the
// session then closes the connection.
//
// Arming is cheap (a clock read): the timer is only moved when the new limit
// is earlier than the one it waits for; a timer that fires early waits
// again for the current limit.
//
// A connection waiting for its next request can also be told to go
// (CloseIfIdle, from another thread through its executor), which is how the
// server frees descriptors when it runs short of them (see IdleList).
//
// Thread safety: made with std::make_shared and used on the socket's
// single-threaded executor only (also CloseIfIdle, which IdleList posts
// there). Start() is called once on that executor; Close() ends the watcher.
#ifndef VELMORIA_WEB_CONN_DEADLINE_H_
#define VELMORIA_WEB_CONN_DEADLINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmoria::web {

class IdleList;

class ConnDeadline : public std::enable_shared_from_this<ConnDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // `sock` must stay valid until Close.
  explicit ConnDeadline(boost::asio::ip::tcp::socket& sock);
  ~ConnDeadline();
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;

  // Starts the watcher; called once, on the socket's executor.
  void Start();

  // The connection may last until `at` (or `d` from now) in its current phase.
  void ArmAt(Clock::time_point at);
  void Arm(std::chrono::milliseconds d) { ArmAt(Clock::now() + d); }
  // No limit (a handler runs; it may take as long as its client waits).
  void Disarm() { armed_ = false; }
  // True once a limit passed (or the connection was told to go while idle).
  bool Expired() const { return expired_; }

  // Marks the connection as waiting for its next request in `idle` (which
  // may then close it, oldest first), or no longer waiting.
  void EnterIdle(IdleList* idle);
  void LeaveIdle();
  // Ends the connection now if it still waits for a request.
  void CloseIfIdle();

  // Stops the watcher and leaves the idle list; the socket is not touched
  // afterwards.
  void Close();

 private:
  void wait();
  void onTimer();
  void expire();

  boost::asio::ip::tcp::socket* sock_;
  boost::asio::steady_timer timer_;
  Clock::time_point at_{};
  bool armed_ = false;
  bool expired_ = false;
  bool closed_ = false;
  IdleList* idle_ = nullptr;
  // Protected by the mutex of the IdleList shard it is in: whether this
  // connection is in its list, its neighbours there (the list is made of
  // its members, so entering it allocates nothing) and since when it waits.
  bool listed_ = false;
  size_t shard_ = 0;
  ConnDeadline* older_ = nullptr;
  ConnDeadline* newer_ = nullptr;
  Clock::time_point idleSince_{};
  friend class IdleList;
};

// The connections of a server that wait for a request, oldest first, so
// that the oldest can be closed when descriptors run short.
//
// Connections enter and leave it around every request, from all I/O
// threads at once, so it is kept in shards (picked by thread), each with a
// lock of its own that only its thread takes but for CloseOldest.
//
// Thread safety: all members may be called from any thread.
class IdleList {
 public:
  // REQUIRES (Add, Remove): called by the connection's own ConnDeadline,
  // Remove only after Add.
  void Add(ConnDeadline* c);
  void Remove(ConnDeadline* c);
  // Tells the `n` oldest waiting connections to go (each on its own
  // executor); returns how many were told.
  size_t CloseOldest(size_t n);
  size_t Size() const;

 private:
  friend class ConnDeadline;
  // The connections of a shard, linked through their members, oldest first.
  struct Shard {
    std::mutex mu;
    ConnDeadline* oldest = nullptr;  // protected by mu
    ConnDeadline* newest = nullptr;  // protected by mu
    size_t size = 0;                 // protected by mu
  };
  // Takes `c` out of its shard; REQUIRES: the shard's lock held, c listed.
  static void unlink(Shard& sh, ConnDeadline* c);
  static constexpr size_t kShards = 16;
  mutable Shard shards_[kShards];
};

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_CONN_DEADLINE_H_
