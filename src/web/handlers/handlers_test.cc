// The page handlers called directly, on a real store file and the test
// PostgreSQL, for what the end-to-end tests cannot bring about: a store that
// fails under a handler (a record that does not decode, a closed store, a
// disk that refuses a commit's writes) and a pool whose every connection is
// held by a query that does not end.
#include "web/handlers/handlers.h"
#include "web/handlers/dashboard_handlers.h"
#include "web/handlers/redirect_query.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "dashboard/dashboard.h"
#include "logger/global.h"
#include "pg/pool.h"
#include "pg/testing/test_server.h"
#include "report/catalogue.h"
#include "report/report.h"
#include "rest/context.h"
#include "store/file/db.h"
#include "store/file/testing/fault_io.h"
#include "store/store.h"
#include "store/testing/temp_store.h"
#include "web/pages/pages.h"

namespace velmoria::web {
namespace {

namespace asio = boost::asio;
using velmoria::testing::WaitFor;

// Keeps every message logged while it is installed, as "[<level>] <text>".
class LogCapture final : public logger::Logger {
 public:
  LogCapture() { logger::SetLog(this); }
  ~LogCapture() override { logger::SetLog(nullptr); }

  Error Close() override { return {}; }
  void MinLevel(logger::Level) override {}
  void LogArgs(logger::Level lvl, std::string_view msg, FormatArgs args) override {
    std::string line = std::to_string(lvl);
    line.insert(line.begin(), '[');
    line.append("] ").append(VFormat(msg, args));
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(std::move(line));
  }

  // The lines logged since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string errLine(const std::string& text) { return "[4] " + text; }

using Handler = asio::awaitable<void> (*)(rest::Context);

// One request to a handler and, once it has run, its answer.
struct Call {
  rest::Request request;
  rest::ResponseWriter writer;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
};

// A request as the router hands it over: method, target, the route's path
// variables and, for a POST, URL-encoded form fields.
std::unique_ptr<Call> newCall(const std::string& method, const std::string& target,
                              std::map<std::string, std::string, std::less<>> vars = {},
                              const std::string& form = "") {
  auto c = std::make_unique<Call>();
  Error e = rest::Request::Parse(method, target, 11, &c->request);
  EXPECT_TRUE(e.ok()) << target << ": " << e.message();
  c->request.SetVars(std::move(vars));
  if (method == "POST") {
    c->request.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    c->request.Body() = form;
  }
  return c;
}

void spawn(asio::io_context& io, Handler h, Call& c) {
  asio::co_spawn(io, h(rest::Context(c.writer, c.request)), [&c](std::exception_ptr p) {
    c.failure = p;
    c.done.store(true);
  });
}

// Runs one handler to its end on an event loop of its own.
void run(Handler h, Call& c) {
  asio::io_context io;
  spawn(io, h, c);
  io.run();
  ASSERT_TRUE(c.done.load());
  ASSERT_FALSE(c.failure) << "the handler let an exception escape";
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string errorPage(const std::string& msg) {
  std::string page;
  EXPECT_TRUE(RenderErrorPage(msg, &page).ok());
  return page;
}

report::Report makeReport(std::string name, std::string type, std::string query) {
  report::Report r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Query = std::move(query);
  return r;
}

// The stored reports as "name/type/query", in list order.
std::vector<std::string> storedReports() {
  auto [all, err] = report::GetAllReports();
  EXPECT_TRUE(err.ok()) << err.message();
  std::vector<std::string> out;
  for (const auto& r : all) out.push_back(r->Name + "/" + r->Type + "/" + r->Query);
  return out;
}

class HandlerStoreFailures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error e = CompileTemplates();
    ASSERT_TRUE(e.ok()) << e.message();
  }
  void SetUp() override { ASSERT_TRUE(store_.error().ok()) << store_.error().message(); }

  store::testing::TempStore store_;
  LogCapture log_;
};

// Every page that reads reports answers 500 "Error retrieving reports" when
// the store cannot give them, and logs the store's own error with the
// handler's name and the id; nothing of a page is sent.
TEST_F(HandlerStoreFailures, ReadsThatFailAnswer500AndLogTheStoreError) {
  report::Report good = makeReport("good", "table", "SELECT 1");
  ASSERT_TRUE(good.Insert().ok());
  // A value under the key "bad" that is no stored record: a file written by
  // something else, or damaged. Listing decodes every record and fails on
  // it; a lookup of "bad" fails the same way.
  Error planted = store_.OnFile(
      [](kv::Tx& tx) -> Error {
        auto [bucket, err] = tx.CreateBucketIfNotExists("reports");
        if (err) return err;
        return bucket->Put("bad", "\x05garbage");
      },
      true);
  ASSERT_TRUE(planted.ok()) << planted.message();
  const std::string decodeError = "cannot define predefined type id 52";

  struct Case {
    const char* what;
    Handler handler;
    std::string method, target, id, form;
    std::string logged;
  } cases[] = {
      {"list", handleReportList, "GET", "/", "", "", "handleReportList(): "},
      {"show", handleReportShow, "GET", "/reports/bad", "bad", "", "handleReportShow(bad): "},
      {"edit form", handleReportEdit, "GET", "/reports/bad?action=edit", "bad", "",
       "handleReportEdit(bad): "},
      {"update", handleReportSave, "POST", "/reports/bad?action=update", "bad",
       "type=table&query=SELECT+2", "handleReportSave(bad): "},
      {"delete", handleReportSave, "POST", "/reports/bad?action=update", "bad",
       "type=table&query=&delete=1", "handleReportSave(bad): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string, std::less<>> vars;
    if (!c.id.empty()) vars["id"] = c.id;
    auto call = newCall(c.method, c.target, vars, c.form);
    run(c.handler, *call);
    EXPECT_EQ(call->writer.Status(), 500);
    EXPECT_EQ(call->writer.Header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(call->writer.Body(), errorPage("Error retrieving reports"));
    EXPECT_EQ(log_.Take(), std::vector<std::string>{errLine(c.logged + decodeError)});
  }

  // The good report is still there, unchanged, under its own key.
  auto [got, err] = report::GetReportById(good.Id);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Query, "SELECT 1");
}

// The dashboard pages on a store that cannot give their dashboard: a value
// that does not decode, and a record whose tile list does not read. Each
// answers 500 "Error retrieving dashboards" and logs the error with the
// handler's name and the id; nothing is changed.
TEST_F(HandlerStoreFailures, DashboardReadsThatFailAnswer500AndLogTheError) {
  Error planted = store_.OnFile(
      [](kv::Tx& tx) -> Error {
        auto [bucket, err] = tx.CreateBucketIfNotExists("dashboards");
        if (err) return err;
        return bucket->Put("bad", "\x05garbage");
      },
      true);
  ASSERT_TRUE(planted.ok()) << planted.message();
  const std::string decodeError = "cannot define predefined type id 52";
  struct Case {
    const char* what;
    Handler handler;
    std::string method, target, id, form;
    std::string logged;
  } cases[] = {
      {"list", handleDashboardList, "GET", "/dashboards", "", "", "handleDashboardList(): "},
      {"show", handleDashboardShow, "GET", "/dashboards/bad", "bad", "", "handleDashboardShow(bad): "},
      {"edit form", handleDashboardEdit, "GET", "/dashboards/bad?action=edit", "bad", "",
       "handleDashboardEdit(bad): "},
      {"update", handleDashboardSave, "POST", "/dashboards/bad?action=update", "bad", "tile=",
       "handleDashboardSave(bad): "},
      {"delete", handleDashboardSave, "POST", "/dashboards/bad?action=update", "bad", "delete=1",
       "handleDashboardSave(bad): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string, std::less<>> vars;
    if (!c.id.empty()) vars["id"] = c.id;
    auto call = newCall(c.method, c.target, vars, c.form);
    run(c.handler, *call);
    EXPECT_EQ(call->writer.Status(), 500);
    EXPECT_EQ(call->writer.Body(), errorPage("Error retrieving dashboards"));
    EXPECT_EQ(log_.Take(), std::vector<std::string>{errLine(c.logged + decodeError)});
  }

  // A record that decodes but whose tiles do not read.
  dashboard::Dashboard broken;
  broken.Name = "broken";
  const std::string id = broken.Identifier();
  broken.Tiles = "3fa0 wide";
  auto bytes = store::encodeModel(broken);
  ASSERT_TRUE(bytes.error.ok());
  planted = store_.OnFile(
      [&](kv::Tx& tx) -> Error {
        auto [bucket, err] = tx.CreateBucketIfNotExists("dashboards");
        if (err) return err;
        return bucket->Put(id, bytes.value);
      },
      true);
  ASSERT_TRUE(planted.ok()) << planted.message();
  for (Handler h : {handleDashboardShow, handleDashboardEdit}) {
    auto call = newCall("GET", "/dashboards/" + id, {{"id", id}});
    run(h, *call);
    EXPECT_EQ(call->writer.Status(), 500);
    EXPECT_EQ(call->writer.Body(), errorPage("Error retrieving dashboards"));
    const std::vector<std::string> logged = log_.Take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("(" + id + "): malformed tile list"), std::string::npos) << logged[0];
  }
}

// A store that is no longer open: the list page rendered before is not sent
// again from memory, and lookups fail the same way.
TEST_F(HandlerStoreFailures, ClosedStoreAnswers500EvenAfterAListWasRendered) {
  report::Report r = makeReport("listed", "ratio", "SELECT 'a', 1");
  ASSERT_TRUE(r.Insert().ok());
  auto first = newCall("GET", "/");
  run(handleReportList, *first);
  ASSERT_EQ(first->writer.Status(), 200);
  EXPECT_NE(first->writer.Body().find("listed"), std::string::npos);
  EXPECT_TRUE(log_.Take().empty());

  ASSERT_TRUE(store::Close().ok());
  auto list = newCall("GET", "/");
  run(handleReportList, *list);
  EXPECT_EQ(list->writer.Status(), 500);
  EXPECT_EQ(list->writer.Body(), errorPage("Error retrieving reports"));
  auto show = newCall("GET", "/reports/" + r.Id, {{"id", r.Id}});
  run(handleReportShow, *show);
  EXPECT_EQ(show->writer.Status(), 500);
  EXPECT_EQ(show->writer.Body(), errorPage("Error retrieving reports"));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             errLine("handleReportList(): database not open"),
                             errLine("handleReportShow(" + r.Id + "): database not open"),
                         }));
}

// A disk that refuses the writes of a commit, under each kind of save: the
// browser is sent back to the form with the store's error, the error is
// logged, and neither the open store nor the file on disk has changed. Once
// the disk works again, so do saves.
TEST_F(HandlerStoreFailures, SaveWhoseCommitFailsRedirectsBackAndChangesNothing) {
  report::Report kept = makeReport("kept", "table", "SELECT 1");
  ASSERT_TRUE(kept.Insert().ok());
  const std::string id = kept.Id;

  auto io = std::make_shared<kv::testing::FaultIO>();
  std::atomic<bool> failing{false};
  std::atomic<int> refused{0};
  const std::string diskError = "write /store.db: no space left on device";
  io->before = [&](kv::testing::Op op, uint64_t, size_t) -> Error {
    if (failing.load() && op == kv::testing::Op::kWrite) {
      refused.fetch_add(1);
      return Error::New(diskError);
    }
    return {};
  };
  ASSERT_TRUE(store_.Reopen(io).ok());
  const std::vector<std::string> before = {"kept/table/SELECT 1"};
  ASSERT_EQ(storedReports(), before);

  const std::string backToForm =
      "/reports/" + id + "?" + EncodeQuerySet({{"action", {"edit"}}, {"error", {diskError}}});
  struct Case {
    const char* what;
    std::string target, form;
    bool withId;
    std::string location, logged;
  } cases[] = {
      {"insert", "/reports?action=insert", "name=fresh&type=progress&query=SELECT+now()", false,
       "/reports?" + EncodeQuerySet({{"error", {diskError}}}), "handleReportSave(): " + diskError},
      {"update", "/reports/" + id + "?action=update", "type=ratio&query=SELECT+2", true, backToForm,
       "handleReportSave(" + id + "): " + diskError},
      {"delete", "/reports/" + id + "?action=update", "type=table&query=&delete=1", true,
       backToForm, "handleReportSave(" + id + "): " + diskError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    failing = true;
    refused = 0;
    std::map<std::string, std::string, std::less<>> vars;
    if (c.withId) vars["id"] = id;
    auto call = newCall("POST", c.target, vars, c.form);
    run(handleReportSave, *call);
    failing = false;
    EXPECT_GT(refused.load(), 0) << "the save never reached the disk";
    EXPECT_EQ(call->writer.Status(), 303);
    EXPECT_EQ(call->writer.Header().Get("Location"), c.location);
    EXPECT_EQ(call->writer.Body(), "");
    EXPECT_EQ(log_.Take(), std::vector<std::string>{errLine(c.logged)});
    EXPECT_EQ(storedReports(), before);
  }

  // The file on disk holds what the last successful commit wrote.
  ASSERT_TRUE(store_.Reopen().ok());
  EXPECT_EQ(storedReports(), before);
  ASSERT_TRUE(store_.Reopen(io).ok());
  auto ok = newCall("POST", "/reports?action=insert", {}, "name=fresh&type=table&query=q");
  run(handleReportSave, *ok);
  EXPECT_EQ(ok->writer.Header().Get("Location"),
            "/reports/" + makeReport("fresh", "", "").Identifier());
  EXPECT_EQ(storedReports(), (std::vector<std::string>{"fresh/table/q", "kept/table/SELECT 1"}));
}

// Holds a PostgreSQL advisory lock on a connection of its own; report queries
// that take the same lock wait until it is let go.
class AdvisoryLock {
 public:
  AdvisoryLock(const std::string& conninfo, int key) : key_(std::to_string(key)) {
    conn_ = PQconnectdb(conninfo.c_str());
    ok_ = PQstatus(conn_) == CONNECTION_OK && exec("SELECT pg_advisory_lock(" + key_ + ")");
  }
  ~AdvisoryLock() { PQfinish(conn_); }
  bool ok() const { return ok_; }
  bool Release() { return exec("SELECT pg_advisory_unlock(" + key_ + ")"); }

 private:
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool good = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return good;
  }
  std::string key_;
  PGconn* conn_ = nullptr;
  bool ok_ = false;
};

// An event loop on two threads of its own, as the server runs handlers.
struct EventLoop {
  EventLoop() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~EventLoop() {
    io.stop();
    Finish();
  }
  // Lets the loop end once its work is done, and waits for that.
  void Finish() {
    work.reset();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

class HandlersWithPostgres : public HandlerStoreFailures {
 protected:
  void SetUp() override {
    HandlerStoreFailures::SetUp();
    Error e = pg::dial(pg::testing::TestConninfo());
    ASSERT_TRUE(e.ok()) << e.message();
  }
  void TearDown() override {
    if (pg::db) pg::db->Close();
    pg::db.reset();
  }
};

// Three report views whose queries hang hold every connection of the pool.
// The list page does not need the pool and answers while they hang; a
// fourth view waits for a connection, and runs once one is given back.
TEST_F(HandlersWithPostgres, FourthViewWaitsForTheHangingThreeWhileTheListAnswers) {
  constexpr int kLockKey = 7716016;
  const std::string hang = "SELECT count(*) AS n FROM (SELECT pg_advisory_xact_lock(" +
                           std::to_string(kLockKey) + ")) held";
  std::vector<std::string> hangingIds;
  for (const char* name : {"hang one", "hang two", "hang three"}) {
    report::Report r = makeReport(name, "table", hang);
    ASSERT_TRUE(r.Insert().ok());
    hangingIds.push_back(r.Id);
  }
  report::Report fourth = makeReport("fourth", "table", "SELECT 4 AS four");
  ASSERT_TRUE(fourth.Insert().ok());

  const std::string& conninfo = pg::testing::TestConninfo();
  AdvisoryLock lock(conninfo, kLockKey);
  ASSERT_TRUE(lock.ok());
  auto waitingOnLock = [&] {
    return pg::testing::QueryOne(conninfo,
                                 "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                 "AND objid = " +
                                     std::to_string(kLockKey) + " AND NOT granted")
        .value;
  };

  EventLoop loop;
  asio::io_context& io = loop.io;

  std::vector<std::unique_ptr<Call>> hanging;
  for (const std::string& id : hangingIds) {
    hanging.push_back(newCall("GET", "/reports/" + id, {{"id", id}}));
    spawn(io, handleReportShow, *hanging.back());
  }
  EXPECT_TRUE(WaitFor([&] { return waitingOnLock() == "3"; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(20)))
      << "waiting on the lock: " << waitingOnLock();
  EXPECT_EQ(pg::db->Stats().open, 3);

  auto view = newCall("GET", "/reports/" + fourth.Id, {{"id", fourth.Id}});
  spawn(io, handleReportShow, *view);
  EXPECT_TRUE(WaitFor([] { return pg::db->Stats().waiting == 1; }, std::chrono::seconds(30)));

  auto list = newCall("GET", "/");
  spawn(io, handleReportList, *list);
  EXPECT_TRUE(WaitFor([&] { return list->done.load(); }, std::chrono::seconds(30)));
  // The lock is still held: nothing that needs the pool can have ended.
  for (const auto& c : hanging) EXPECT_FALSE(c->done.load());
  EXPECT_FALSE(view->done.load());
  EXPECT_EQ(pg::db->Stats().waiting, 1);
  EXPECT_EQ(list->writer.Status(), 200);
  for (const char* name : {"hang one", "hang two", "hang three", "fourth"}) {
    EXPECT_NE(list->writer.Body().find(std::string("</span> ") + name + "</h3>"), std::string::npos)
        << name;
  }

  ASSERT_TRUE(lock.Release());
  EXPECT_TRUE(WaitFor(
      [&] {
        bool all = view->done.load();
        for (const auto& c : hanging) all = all && c->done.load();
        return all;
      },
      std::chrono::seconds(30)));
  loop.Finish();

  for (const auto& c : hanging) {
    EXPECT_FALSE(c->failure);
    EXPECT_EQ(c->writer.Status(), 200);
    EXPECT_NE(c->writer.Body().find("<tr><td>1</td></tr>"), std::string::npos);
  }
  EXPECT_FALSE(view->failure);
  EXPECT_EQ(view->writer.Status(), 200);
  EXPECT_NE(view->writer.Body().find("<tr><th>four</th></tr>"), std::string::npos);
  EXPECT_NE(view->writer.Body().find("<tr><td>4</td></tr>"), std::string::npos);
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(pg::db->Stats().peak_open, 3);
}

// A dashboard of four tiles whose queries hang, on an event loop of two
// threads: three run at once (the pool's limit), the fourth waits, the list
// page answers meanwhile; once the lock is let go every tile ends and the
// page shows all four, with a tile whose report is gone beside them.
TEST_F(HandlersWithPostgres, DashboardTilesShareThePoolThreeAtATime) {
  constexpr int kLockKey = 7716017;
  const std::string hang = "SELECT count(*) AS n FROM (SELECT pg_advisory_xact_lock(" +
                           std::to_string(kLockKey) + ")) held";
  dashboard::Dashboard d;
  d.Name = "hanging tiles";
  std::vector<dashboard::Tile> tiles;
  for (const char* name : {"tile one", "tile two", "tile three", "tile four"}) {
    report::Report r = makeReport(name, "table", hang);
    ASSERT_TRUE(r.Insert().ok());
    tiles.push_back({r.Id, false});
  }
  tiles.push_back({"77", true});  // no such report
  d.SetTiles(tiles);
  ASSERT_TRUE(d.Insert().ok());

  const std::string& conninfo = pg::testing::TestConninfo();
  AdvisoryLock lock(conninfo, kLockKey);
  ASSERT_TRUE(lock.ok());
  auto waitingOnLock = [&] {
    return pg::testing::QueryOne(conninfo,
                                 "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                 "AND objid = " +
                                     std::to_string(kLockKey) + " AND NOT granted")
        .value;
  };

  EventLoop loop;
  auto page = newCall("GET", "/dashboards/" + d.Id, {{"id", d.Id}});
  spawn(loop.io, handleDashboardShow, *page);
  EXPECT_TRUE(WaitFor([&] { return waitingOnLock() == "3"; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(20)))
      << "waiting on the lock: " << waitingOnLock();
  EXPECT_TRUE(WaitFor([] { return pg::db->Stats().waiting == 1; }, std::chrono::seconds(30)));
  auto list = newCall("GET", "/dashboards");
  spawn(loop.io, handleDashboardList, *list);
  EXPECT_TRUE(WaitFor([&] { return list->done.load(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(page->done.load());
  EXPECT_NE(list->writer.Body().find("</span> hanging tiles</h3>"), std::string::npos);

  ASSERT_TRUE(lock.Release());
  EXPECT_TRUE(WaitFor([&] { return page->done.load(); }, std::chrono::seconds(30)));
  loop.Finish();
  EXPECT_FALSE(page->failure);
  EXPECT_EQ(page->writer.Status(), 200);
  const std::string& body = page->writer.Body();
  size_t at = 0;
  for (const char* name : {"tile one", "tile two", "tile three", "tile four"}) {
    const size_t found = body.find(std::string("</span> ") + name + "</a>", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_EQ(count(body, "<tr><td>1</td></tr>"), 4u);
  EXPECT_NE(body.find("<pre>Report not found</pre>", at), std::string::npos);
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(pg::db->Stats().peak_open, 3);
}

}  // namespace
}  // namespace velmoria::web
