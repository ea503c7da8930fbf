// Helpers of the tests that stream queries through a Pool: a thread that
// runs an io_context, and a query streamed to its end with what it gave.
#ifndef VELMORIA_PG_TESTING_STREAMS_H_
#define VELMORIA_PG_TESTING_STREAMS_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pg/pool.h"

namespace velmoria::pg::testing {

namespace asio = boost::asio;

// A thread running an io_context until the runner is destroyed.
class Runner {
 public:
  Runner() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runner() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// What a stream gave: the first column of each row, the column names, the
// cursor's error (or the error of starting it).
struct Streamed {
  std::vector<std::string> first;
  std::vector<std::string> columns;
  std::vector<uint32_t> types;
  std::string error;
  std::string time_zone;  // the rows' session TimeZone (from the first row)
  int held = 0;           // the most rows the cursor held at once
};

inline asio::awaitable<Streamed> streamAll(Pool& pool, std::string sql, StreamOptions opts) {
  Streamed out;
  Result<RowCursor> c = co_await pool.Stream(std::move(sql), std::move(opts));
  if (c.error) {
    out.error = c.error.message();
    co_return out;
  }
  while (co_await c.value.Next()) {
    const Rows& row = c.value.Row();
    const int i = c.value.RowIndex();
    EXPECT_LT(i, row.RowCount());
    out.held = std::max(out.held, row.RowCount());
    if (out.first.empty()) out.time_zone = row.TimeZone();
    out.first.emplace_back(row.IsNull(i, 0) ? "NULL" : row.Text(i, 0));
  }
  const Rows& end = c.value.Row();
  for (int i = 0; i < end.ColumnCount(); ++i) {
    out.columns.emplace_back(end.ColumnName(i));
    out.types.push_back(end.ColumnType(i));
  }
  out.error = c.value.error().message();
  co_return out;
}

// Starts streamAll on `io` (run by some thread now or later) and returns
// the future of what it gave.
inline std::future<Streamed> startStream(asio::io_context& io, Pool& pool, std::string sql,
                                  StreamOptions opts = {}) {
  auto done = std::make_shared<std::promise<Streamed>>();
  std::future<Streamed> f = done->get_future();
  asio::co_spawn(io, streamAll(pool, std::move(sql), std::move(opts)),
                 [done](std::exception_ptr e, Streamed s) {
                   if (e) {
                     done->set_exception(e);
                   } else {
                     done->set_value(std::move(s));
                   }
                 });
  return f;
}

inline bool isReady(const std::future<Streamed>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_STREAMS_H_
