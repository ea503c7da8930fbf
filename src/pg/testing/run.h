// Running a coroutine to its end from a test's own thread.
#ifndef VELMORIA_PG_TESTING_RUN_H_
#define VELMORIA_PG_TESTING_RUN_H_

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmoria::pg::testing {

// Runs `aw` on `io` on the calling thread until `io` runs out of work, and
// returns its value (an exception it threw is thrown again here).
template <typename T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Starts `aw` on `io`, which other threads run, and waits for its value.
template <typename T>
T RunAt(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::promise<T> done;
  std::future<T> f = done.get_future();
  boost::asio::co_spawn(io, std::move(aw), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return f.get();
}

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_RUN_H_
