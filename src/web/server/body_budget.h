// The memory that request bodies may hold at once, over all connections of
// a server. Each connection takes its share before it reads body bytes (a
// declared Content-Length at once, a chunked body as it grows) and gives it
// back when its request ends; a body that finds the budget spent
// is refused (the session answers 503 and closes the connection), so many
// clients sending large bodies cannot pin more than the budget.
//
// Thread safety: BodyBudget may be used from any thread; a Share belongs to
// one connection.
#ifndef VELMORIA_WEB_BODY_BUDGET_H_
#define VELMORIA_WEB_BODY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace velmoria::web {

class BodyBudget {
 public:
  // `limit` bytes at most; 0 means no limit.
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // The bytes one request body holds of a budget. Releases them when it
  // goes (or on Release).
  class Share {
   public:
    Share() = default;
    explicit Share(BodyBudget* budget) : budget_(budget) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { Release(); }

    // Grows the share to `bytes` in all (no change when it holds that
    // much already). False, and the share as it was, when the budget has
    // not that much left.
    bool GrowTo(size_t bytes);
    void Release();
    size_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

inline bool BodyBudget::Share::GrowTo(size_t bytes) {
  if (budget_ == nullptr || bytes <= bytes_) return true;
  const size_t more = bytes - bytes_;
  if (budget_->limit_ != 0) {
    size_t held = budget_->held_.load(std::memory_order_relaxed);
    do {
      if (held + more > budget_->limit_) return false;
    } while (!budget_->held_.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  } else {
    budget_->held_.fetch_add(more, std::memory_order_relaxed);
  }
  bytes_ = bytes;
  return true;
}

inline void BodyBudget::Share::Release() {
  if (budget_ != nullptr && bytes_ != 0) {
    budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  }
  bytes_ = 0;
}

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_BODY_BUDGET_H_
