// Error values: every operation that can fail returns an Error beside its
// result, and the caller tests it first. An Error carries the exact message
// text that reaches the user or the log; the empty Error means success.
//
// Thread safety: an Error is an immutable value; copies may be used from any
// thread.
#ifndef VELMORIA_BASE_ERROR_H_
#define VELMORIA_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmoria {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // An error with the message `msg`, which may be empty text (an error with
  // an empty message is still an error).
  static Error New(std::string msg) {
    Error e;
    e.msg_ = std::make_shared<const std::string>(std::move(msg));
    return e;
  }

  // The system's error text for errno value `errnum`, prefixed by nothing.
  static Error FromErrno(int errnum);

  // True when this is an error.
  explicit operator bool() const { return msg_ != nullptr; }
  bool ok() const { return msg_ == nullptr; }

  // The message; empty text when ok().
  const std::string& message() const {
    static const std::string kEmpty;
    return msg_ ? *msg_ : kEmpty;
  }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.ok() || b.ok()) return a.ok() == b.ok();
    return *a.msg_ == *b.msg_;
  }

 private:
  std::shared_ptr<const std::string> msg_;
};

// A value or an error. `value` is meaningful only when `error` is ok().
template <typename T>
struct Result {
  T value{};
  Error error;
};

}  // namespace velmoria

#endif  // VELMORIA_BASE_ERROR_H_
