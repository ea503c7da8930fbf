#include "web/handlers/health.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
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
#include "pg/conn.h"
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

// The server a connection reached: libpq's host (a name, an address or a
// socket directory, whichever of the connection string's hosts it got) and
// port, and whether the server is a hot standby when it says so (servers
// report it from version 14 on; a pooler in between may not pass it on).
std::string describeServer(PGconn* conn) {
  std::string out = PQhost(conn) ? PQhost(conn) : "";
  out += ':';
  out += PQport(conn) ? PQport(conn) : "";
  if (const char* standby = PQparameterStatus(conn, "in_hot_standby")) {
    out += std::string_view(standby) == "on" ? " standby" : " primary";
  }
  return out;
}

// The check connection and its ping. Used by the probe thread only.
class Pinger {
 public:
  ~Pinger() {
    if (opening_) abandon();
    drop();
  }

  // Empty text when PostgreSQL answered "SELECT 1" before `deadline`.
  std::string Ping(const std::string& conninfo, Clock::time_point deadline,
                   const std::string& timeoutText) {
    timeoutText_ = &timeoutText;
    // (A connection for another connection string, set since, goes too.)
    if (conn_ != nullptr && (PQstatus(conn_) != CONNECTION_OK || for_ != conninfo)) drop();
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

  // The server the last successful ping reached (see kHealthServerHeader).
  const std::string& Reached() const { return reached_; }

 private:
  void drop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  std::string fail(std::string msg) {
    drop();
    return msg;
  }

  // A check connection opened on a thread of its own with libpq's blocking
  // start, which gives each host of the connection string connect_timeout
  // in turn (kConnectTimeoutSeconds unless the string sets it). libpq's
  // non-blocking start knows no such limit: a host that drops packets would
  // hold it until the system's TCP timers give up, and the hosts after it
  // would never be tried, so that a check would never get past a host gone
  // without a word. The opening goes on past a check's deadline; a later
  // check takes the connection once it is open.
  struct Opening {
    explicit Opening(std::string c) : conninfo(std::move(c)) {}
    const std::string conninfo;
    std::mutex mu;
    std::condition_variable cv;
    // Protected by mu:
    bool done = false;
    bool abandoned = false;  // the thread closes what it opened
    PGconn* conn = nullptr;
  };

  std::string connect(const std::string& conninfo, Clock::time_point deadline) {
    if (opening_ && opening_->conninfo != conninfo) abandon();
    if (!opening_) {
      opening_ = std::make_shared<Opening>(conninfo);
      std::thread([o = opening_] {
        // Keywords before the expanded string are overridden by its own.
        const std::string timeout = std::to_string(pg::kConnectTimeoutSeconds);
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {timeout.c_str(), o->conninfo.c_str(), nullptr};
        PGconn* c = PQconnectdbParams(keys, values, 1);
        std::lock_guard<std::mutex> lock(o->mu);
        if (o->abandoned) {
          PQfinish(c);
          return;
        }
        o->conn = c;
        o->done = true;
        o->cv.notify_all();
      }).detach();
    }
    {
      std::unique_lock<std::mutex> lock(opening_->mu);
      if (!opening_->cv.wait_until(lock, deadline, [this] { return opening_->done; })) {
        return *timeoutText_;
      }
      conn_ = std::exchange(opening_->conn, nullptr);
    }
    for_ = conninfo;
    opening_.reset();
    if (conn_ == nullptr) return "out of memory";
    if (PQstatus(conn_) != CONNECTION_OK) return fail(oneLine(PQerrorMessage(conn_)));
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    return {};
  }

  // Leaves an opening under way to its thread, which closes what it opens.
  void abandon() {
    std::shared_ptr<Opening> o = std::move(opening_);
    std::lock_guard<std::mutex> lock(o->mu);
    o->abandoned = true;
    if (o->conn != nullptr) PQfinish(std::exchange(o->conn, nullptr));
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
    reached_ = describeServer(conn_);
    return {};
  }

  PGconn* conn_ = nullptr;
  std::string for_;  // the connection string conn_ was opened for
  std::shared_ptr<Opening> opening_;  // a check connection being opened
  const std::string* timeoutText_ = nullptr;
  std::string reached_;  // see Reached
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
  void Ask(std::function<void(const std::string&, const std::string&)> deliver) {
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
    std::string outcome, reached;
    if (conninfo.empty()) {
      outcome = "not configured";
    } else {
      const std::string timeoutText =
          "no answer within " + std::to_string(limit.count()) + " ms";
      outcome = pinger_.Ping(conninfo, Clock::now() + limit, timeoutText);
      if (outcome.empty()) reached = pinger_.Reached();
    }
    std::vector<std::function<void(const std::string&, const std::string&)>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiters.swap(waiters_);
      running_ = false;
    }
    for (auto& w : waiters) w(outcome, reached);
  }

  std::mutex mu_;
  // Protected by mu_:
  std::string conninfo_;
  std::chrono::milliseconds limit_ = kHealthPingLimit;
  bool running_ = false;
  std::vector<std::function<void(const std::string&, const std::string&)>> waiters_;
  // Used by the probe thread only.
  Pinger pinger_;
};

Prober& prober() {
  static Prober* const p = new Prober();
  return *p;
}

// The ping's outcome; *reached is set to the server it reached when it
// succeeded.
asio::awaitable<std::string> pingPostgres(std::string* reached) {
  std::string outcome;
  // Set once the probe thread has handed the completion over and touches
  // nothing of this coroutine any more.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        prober().Ask([&outcome, reached, handedOver, home = std::move(home),
                      shared](const std::string& result, const std::string& server) mutable {
          outcome = result;
          if (reached != nullptr) *reached = server;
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

asio::awaitable<std::string> CheckHealth(std::string* server) {
  std::string reason;
  int state = 0;
  if (Result<store::Version> v = report::CatalogueVersion(); !v.error.ok()) {
    reason = "store: " + oneLine(v.error.message().c_str());
    state = 1;
  } else if (std::string pg = co_await pingPostgres(server); !pg.empty()) {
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
  std::string server;
  const std::string reason = co_await CheckHealth(&server);
  ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  ctx.Writer.Header().Set("Cache-Control", "no-store");
  if (reason.empty()) {
    ctx.Writer.Header().Set(kHealthServerHeader, server);
    ctx.Writer.WriteHeader(200);
    ctx.Writer.Write("ok\n");
  } else {
    ctx.Writer.WriteHeader(503);
    ctx.Writer.Write(PublicHealthReason(reason) + "\n");
  }
}

}  // namespace velmoria::web
