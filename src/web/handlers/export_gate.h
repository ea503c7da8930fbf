// How many CSV exports may run at once. An export holds a pooled
// PostgreSQL connection for as long as its client takes to read the whole
// result, so exports are let through at most `limit` at a time (two of the
// pool's three connections), which leaves a connection for report views
// however many downloads run. Further exports wait in line, first come
// first served, for as long as their client stays; one whose client goes
// leaves the line.
//
// Thread safety: Enter and the Pass it gives may be used from any
// coroutine on a single-threaded executor (the server's I/O contexts); the
// gate itself is shared by all of them.
#ifndef VELMORIA_WEB_EXPORT_GATE_H_
#define VELMORIA_WEB_EXPORT_GATE_H_

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"

namespace velmoria::web {

class ExportGate {
 public:
  explicit ExportGate(int limit) : limit_(limit) {}
  ExportGate(const ExportGate&) = delete;
  ExportGate& operator=(const ExportGate&) = delete;

  // The right to run one export; gives its place to the next in line when
  // it goes. Empty when the wait ended because the client went.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(ExportGate* gate) : gate_(gate) {}
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&& o) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { reset(); }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    void reset();
    ExportGate* gate_ = nullptr;
  };

  // Waits for a place; returns an empty Pass when `gone` fires first (or
  // has fired). `gone` may be null.
  boost::asio::awaitable<Pass> Enter(std::shared_ptr<CancelToken> gone);

  int Running() const;
  int Waiting() const;

 private:
  struct Waiter;
  void leave();

  const int limit_;
  mutable std::mutex mu_;
  int running_ = 0;                             // protected by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // protected by mu_
};

// The gate of the service's exports: two at once.
ExportGate& Exports();

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_EXPORT_GATE_H_
