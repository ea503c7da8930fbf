#include "web/health.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "logger/global.h"
#include "report/catalogue.h"

namespace velmoria::web {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// libpq's message as one line: line ends and the indentation after them
// become single blanks; the trailing line end goes.
std::string oneLine(const char* msg) {
  std::string out;
  bool blank = false;
  for (const char* p = msg; p && *p; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && out.back() != ' ') out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on
// time-out or failure.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n == 0) continue;  // re-checks the deadline
    if (errno != EINTR) return false;
  }
}

// The check connection and its ping. Used by the probe thread only.
class Pinger {
 public:
  ~Pinger() { drop(); }

  // Empty text when PostgreSQL answered "SELECT 1" before `deadline`.
  std::string Ping(const std::string& conninfo, Clock::time_point deadline,
                   const std::string& timeoutText) {
    timeoutText_ = &timeoutText;
    if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) drop();
    const bool fresh = conn_ == nullptr;
    if (fresh) {
      if (std::string e = connect(conninfo, deadline); !e.empty()) return e;
    }
    std::string e = query(deadline);
    if (e.empty()) return e;
    drop();
    if (fresh || Clock::now() >= deadline) return e;
    // The kept connection may have died with a restart of the server that
    // is back now: one more try on a new connection.
    if (std::string ce = connect(conninfo, deadline); !ce.empty()) return ce;
    e = query(deadline);
    if (!e.empty()) drop();
    return e;
  }

 private:
  void drop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  std::string fail(std::string msg) {
    drop();
    return msg;
  }

  std::string connect(const std::string& conninfo, Clock::time_point deadline) {
    conn_ = PQconnectStart(conninfo.c_str());
    if (conn_ == nullptr) return "out of memory";
    if (PQstatus(conn_) == CONNECTION_BAD) return fail(oneLine(PQerrorMessage(conn_)));
    // After PQconnectStart the socket is first waited on for writing.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return fail(oneLine(PQerrorMessage(conn_)));
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!waitFor(PQsocket(conn_), events, deadline)) return fail(*timeoutText_);
      st = PQconnectPoll(conn_);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    return {};
  }

  std::string query(Clock::time_point deadline) {
    if (!PQsendQuery(conn_, "SELECT 1")) return oneLine(PQerrorMessage(conn_));
    while (PQisBusy(conn_)) {
      if (!waitFor(PQsocket(conn_), POLLIN, deadline)) return *timeoutText_;
      if (!PQconsumeInput(conn_)) return oneLine(PQerrorMessage(conn_));
    }
    std::string err;
    bool answered = false;
    while (PGresult* r = PQgetResult(conn_)) {
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
          std::string_view(PQgetvalue(r, 0, 0)) == "1") {
        answered = true;
      } else if (err.empty() && PQresultStatus(r) != PGRES_TUPLES_OK) {
        err = oneLine(PQresultErrorMessage(r));
      }
      PQclear(r);
    }
    if (!err.empty()) return err;
    if (!answered) return "unexpected answer to the ping";
    return {};
  }

  PGconn* conn_ = nullptr;
  const std::string* timeoutText_ = nullptr;
};

// Runs one ping at a time on its own thread; callers that ask while one
// runs are given its outcome.
class Prober {
 public:
  void Configure(std::string conninfo, std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mu_);
    conninfo_ = std::move(conninfo);
    limit_ = limit;
  }

  // Calls `deliver` with the outcome of the running ping, or of one started
  // now; from the probe thread.
  void Ask(std::function<void(const std::string&)> deliver) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiters_.push_back(std::move(deliver));
      if (running_) return;
      running_ = true;
    }
    asio::post(thread(), [this] { run(); });
  }

 private:
  static asio::thread_pool& thread() {
    // Lives until the process ends: a ping under way at exit is not waited
    // for.
    static asio::thread_pool* const pool = new asio::thread_pool(1);
    return *pool;
  }

  void run() {
    std::string conninfo;
    std::chrono::milliseconds limit;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conninfo = conninfo_;
      limit = limit_;
    }
    std::string outcome;
    if (conninfo.empty()) {
      outcome = "not configured";
    } else {
      const std::string timeoutText =
          "no answer within " + std::to_string(limit.count()) + " ms";
      outcome = pinger_.Ping(conninfo, Clock::now() + limit, timeoutText);
    }
    std::vector<std::function<void(const std::string&)>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiters.swap(waiters_);
      running_ = false;
    }
    for (auto& w : waiters) w(outcome);
  }

  std::mutex mu_;
  // Protected by mu_:
  std::string conninfo_;
  std::chrono::milliseconds limit_ = kHealthPingLimit;
  bool running_ = false;
  std::vector<std::function<void(const std::string&)>> waiters_;
  // Used by the probe thread only.
  Pinger pinger_;
};

Prober& prober() {
  static Prober* const p = new Prober();
  return *p;
}

asio::awaitable<std::string> pingPostgres() {
  std::string outcome;
  // Set once the probe thread has handed the completion over and touches
  // nothing of this coroutine any more.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        prober().Ask([&outcome, handedOver, home = std::move(home),
                      shared](const std::string& result) mutable {
          outcome = result;
          auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
          asio::post(target, [home = std::move(home), shared]() mutable {
            auto h = std::move(*shared);
            std::move(h)();
          });
          handedOver->store(true, std::memory_order_release);
        });
      },
      asio::use_awaitable);
  while (!handedOver->load(std::memory_order_acquire)) std::this_thread::yield();
  co_return outcome;
}

// The last state logged: 0 healthy, 1 store failing, 2 PostgreSQL failing.
std::atomic<int> loggedState{0};

}  // namespace

void ConfigureHealth(std::string conninfo, std::chrono::milliseconds limit) {
  prober().Configure(std::move(conninfo), limit);
}

asio::awaitable<std::string> CheckHealth() {
  std::string reason;
  int state = 0;
  if (Result<store::Version> v = report::CatalogueVersion(); !v.error.ok()) {
    reason = "store: " + oneLine(v.error.message().c_str());
    state = 1;
  } else if (std::string pg = co_await pingPostgres(); !pg.empty()) {
    reason = "postgresql: " + pg;
    state = 2;
  }
  if (loggedState.exchange(state) != state && state != 0) {
    logger::Log()->Warning("healthz: %s", reason);
  }
  co_return reason;
}

std::string PublicHealthReason(const std::string& reason) {
  const size_t colon = reason.find(':');
  return (colon == std::string::npos ? reason : reason.substr(0, colon)) + ": unavailable";
}

asio::awaitable<void> handleHealthz(rest::Context ctx) {
  const std::string reason = co_await CheckHealth();
  ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  ctx.Writer.Header().Set("Cache-Control", "no-store");
  if (reason.empty()) {
    ctx.Writer.WriteHeader(200);
    ctx.Writer.Write("ok\n");
  } else {
    ctx.Writer.WriteHeader(503);
    ctx.Writer.Write(PublicHealthReason(reason) + "\n");
  }
}

}  // namespace velmoria::web
