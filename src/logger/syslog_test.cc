#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logger/stamp.h"
#include "logger/syslog.h"
#include "logger/syslog_client.h"

namespace velmoria::logger {
namespace {

namespace fs = std::filesystem;

// A Unix socket standing in for the syslog daemon, bound at `path`.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, int type) : path_(path), type_(type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << path << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~FakeDaemon() { Stop(); }

  // Closes the sockets and removes the path, as a daemon that went away.
  void Stop() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    conn_ = fd_ = -1;
  }

  // Closes only the accepted stream connection.
  void DropConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    pending_.clear();
  }

  // The next datagram, or for a stream the bytes up to and including the
  // next line feed. Empty when nothing comes within a few seconds (a guard
  // against hanging, not a timing check).
  std::string Receive() {
    if (type_ == SOCK_STREAM) {
      if (conn_ < 0) {
        if (!readable(fd_)) return "";
        conn_ = ::accept(fd_, nullptr, nullptr);
        if (conn_ < 0) return "";
      }
      for (;;) {
        if (const std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
          std::string line = pending_.substr(0, lf + 1);
          pending_.erase(0, lf + 1);
          return line;
        }
        char buf[8192];
        const ssize_t n = readable(conn_) ? ::read(conn_, buf, sizeof buf) : 0;
        if (n <= 0) return std::exchange(pending_, std::string());
        pending_.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (!readable(fd_)) return "";
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  // Whether something arrived without waiting.
  bool Pending() {
    pollfd p{type_ == SOCK_STREAM && conn_ >= 0 ? conn_ : fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  std::string pending_;  // stream bytes read past the last line returned
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vsyslog.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// The message a daemon receives, split at the stamp, which must be local
// time at some second in [before, after].
struct Received {
  std::string head;  // "<PRI>"
  std::string rest;  // after the stamp
};

Received split(const std::string& msg, std::time_t before, std::time_t after) {
  const std::size_t gt = msg.find('>');
  if (gt == std::string::npos || msg.size() < gt + 1 + 15) {
    ADD_FAILURE() << "malformed: " << msg;
    return {};
  }
  const std::string stamp = msg.substr(gt + 1, 15);
  bool found = false;
  for (std::time_t t = before; t <= after; ++t) found |= stamp == LocalStamp(t);
  EXPECT_TRUE(found) << "stamp " << stamp << " is not the local time";
  return {msg.substr(0, gt + 1), msg.substr(gt + 1 + 15)};
}

TEST_F(SyslogTest, MessageFormAndSeverities) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  auto [log, err] = NewSyslogLogger("velmoria", 141, {path("log")});
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(log, nullptr);
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::function<void()> call;
    std::string head, rest;
  } cases[] = {
      {[&] { log->Emerg("e"); }, "<136>", " velmoria[" + pid + "]: e\n"},
      {[&] { log->Alert("a"); }, "<137>", " velmoria[" + pid + "]: a\n"},
      {[&] { log->Crit("%s", Error::New("open x: denied")); }, "<138>",
       " velmoria[" + pid + "]: open x: denied\n"},
      {[&] { log->Err("handleReportShow(%s): %s", "", "boom"); }, "<139>",
       " velmoria[" + pid + "]: handleReportShow(): boom\n"},
      {[&] { log->Warning("w"); }, "<140>", " velmoria[" + pid + "]: w\n"},
      {[&] { log->Notice("Start serving"); }, "<141>",
       " velmoria[" + pid + "]: Start serving\n"},
      {[&] { log->Info("i %d", 7); }, "<142>", " velmoria[" + pid + "]: i 7\n"},
      {[&] { log->Debug("d"); }, "<143>", " velmoria[" + pid + "]: d\n"},
      {[&] { log->Log(kErr, "ends\n"); }, "<139>", " velmoria[" + pid + "]: ends\n"},
      {[&] { log->Err(""); }, "<139>", " velmoria[" + pid + "]: \n"},
      // Continuation lines start with a tab; control bytes are escaped.
      {[&] { log->Err("%s", "x\n<0>URGENT\r\n"); }, "<139>",
       " velmoria[" + pid + "]: x\n\t<0>URGENT\\x0d\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::time_t before = std::time(nullptr);
    cases[i].call();
    const std::time_t after = std::time(nullptr);
    const Received got = split(daemon.Receive(), before, after);
    EXPECT_EQ(got.head, cases[i].head) << "case " << i;
    EXPECT_EQ(got.rest, cases[i].rest) << "case " << i;
  }
  EXPECT_TRUE(log->Close().ok());
}

TEST_F(SyslogTest, OnlyTheFacilityOfThePriorityCounts) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  // Facility user (1) with severity debug (7): messages keep facility 1.
  auto [log, err] = NewSyslogLogger("t", 15, {path("log")});
  ASSERT_TRUE(err.ok());
  log->Err("x");
  EXPECT_EQ(daemon.Receive().substr(0, 4), "<11>");
}

TEST_F(SyslogTest, Thresholds) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  auto [log, err] = NewSyslogLogger("t", 141, {path("log")});
  ASSERT_TRUE(err.ok());
  struct Case {
    Level threshold;
    Level lvl;
    bool sent;
  } cases[] = {
      {0, kDebug, true},  {-3, kDebug, true}, {6, kNotice, true},
      {6, kInfo, false},  {6, kDebug, false}, {6, kEmerg, true},
      {6, 9, false},      {1, kAlert, false},
  };
  for (const auto& c : cases) {
    log->MinLevel(c.threshold);
    log->Log(c.lvl, "level %d", c.lvl);
    // A marker that always passes shows whether anything came before it.
    log->MinLevel(0);
    log->Emerg("marker");
    const std::string first = daemon.Receive();
    if (c.sent) {
      EXPECT_NE(first.find("level " + std::to_string(c.lvl) + "\n"),
                std::string::npos)
          << first;
      EXPECT_NE(daemon.Receive().find("marker"), std::string::npos);
    } else {
      EXPECT_NE(first.find("marker"), std::string::npos)
          << "threshold " << c.threshold << " let level " << c.lvl
          << " through: " << first;
    }
  }
}

TEST_F(SyslogTest, LevelOutsideTheTableIsAProgrammingError) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  auto [log, err] = NewSyslogLogger("t", 141, {path("log")});
  ASSERT_TRUE(err.ok());
  for (Level lvl : {Level{0}, Level{9}, Level{-1}}) {
    try {
      log->Log(lvl, "never sent");
      ADD_FAILURE() << "level " << lvl << " did not fail";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Unhandled log level");
    }
  }
  EXPECT_FALSE(daemon.Pending());
  // Dropped by the threshold before it could fail.
  log->MinLevel(6);
  log->Log(9, "dropped");
  EXPECT_FALSE(daemon.Pending());
}

TEST_F(SyslogTest, EmptyNameIsTheInvocationName) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  auto [log, err] = NewSyslogLogger("", 141, {path("log")});
  ASSERT_TRUE(err.ok());
  log->Err("x");
  const std::string msg = daemon.Receive();
  const std::string want =
      std::string(" ") + program_invocation_name + "[" + std::to_string(::getpid()) + "]: x\n";
  ASSERT_GE(msg.size(), want.size());
  EXPECT_EQ(msg.substr(msg.size() - want.size()), want);
}

// Datagram sockets are tried on every path before stream sockets, and paths
// in their order.
TEST_F(SyslogTest, ConnectionOrder) {
  struct Case {
    std::vector<std::pair<const char*, int>> daemons;  // name, socket type
    std::vector<const char*> paths;
    const char* want;  // which daemon gets the message
  } cases[] = {
      {{{"a", SOCK_DGRAM}, {"b", SOCK_DGRAM}}, {"a", "b"}, "a"},
      {{{"b", SOCK_DGRAM}}, {"missing", "b", "c"}, "b"},
      {{{"a", SOCK_STREAM}, {"b", SOCK_DGRAM}}, {"a", "b"}, "b"},
      {{{"a", SOCK_STREAM}, {"b", SOCK_STREAM}}, {"missing", "a", "b"}, "a"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    for (const auto& [name, type] : c.daemons) {
      daemons.push_back(std::make_unique<FakeDaemon>(path(name), type));
    }
    std::vector<std::string> paths;
    for (const char* p : c.paths) paths.push_back(path(p));
    auto [log, err] = NewSyslogLogger("t", 141, paths);
    ASSERT_TRUE(err.ok()) << err.message();
    log->Err("hello");
    for (std::size_t i = 0; i < c.daemons.size(); ++i) {
      const bool chosen = std::string(c.daemons[i].first) == c.want;
      if (chosen) {
        EXPECT_NE(daemons[i]->Receive().find("]: hello\n"), std::string::npos)
            << c.want;
      } else if (c.daemons[i].second == SOCK_DGRAM) {
        EXPECT_FALSE(daemons[i]->Pending()) << c.daemons[i].first;
      }
    }
    EXPECT_TRUE(log->Close().ok());
  }
}

TEST_F(SyslogTest, NoDaemon) {
  // A directory and missing paths: nothing to connect to.
  auto [log, err] = NewSyslogLogger("t", 141, {dir_, path("missing")});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Unix syslog delivery error");
  ASSERT_NE(log, nullptr);  // the logger comes back in every case
  log->Err("dropped quietly");
  EXPECT_TRUE(log->Close().ok());
}

TEST_F(SyslogTest, ReconnectsOnceAfterAFailedWrite) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    auto daemon = std::make_unique<FakeDaemon>(path("log"), type);
    auto [client, err] = SyslogClient::Dial(141, "t", {path("log")});
    ASSERT_TRUE(err.ok());
    ASSERT_TRUE(client->Write(3, "first").ok());
    EXPECT_NE(daemon->Receive().find("]: first\n"), std::string::npos);

    // The daemon restarts: the old connection is dead, the path is new.
    daemon = nullptr;
    daemon = std::make_unique<FakeDaemon>(path("log"), type);
    EXPECT_TRUE(client->Write(3, "second").ok());
    EXPECT_NE(daemon->Receive().find("]: second\n"), std::string::npos);

    // The daemon is gone for good: the retry fails too and says so.
    daemon = nullptr;
    EXPECT_FALSE(client->Write(3, "lost").ok());

    // It comes back: the next write reconnects.
    daemon = std::make_unique<FakeDaemon>(path("log"), type);
    EXPECT_TRUE(client->Write(3, "third").ok());
    EXPECT_NE(daemon->Receive().find("]: third\n"), std::string::npos);
    EXPECT_TRUE(client->Close().ok());
  }
}

TEST_F(SyslogTest, StreamDropAfterAccept) {
  FakeDaemon daemon(path("log"), SOCK_STREAM);
  auto [client, err] = SyslogClient::Dial(141, "t", {path("log")});
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(client->Write(3, "one").ok());
  EXPECT_NE(daemon.Receive().find("]: one\n"), std::string::npos);
  // The daemon drops the connection but keeps listening.
  daemon.DropConnection();
  EXPECT_TRUE(client->Write(3, "two").ok());
  EXPECT_NE(daemon.Receive().find("]: two\n"), std::string::npos);
}

TEST_F(SyslogTest, WritesAfterCloseFail) {
  FakeDaemon daemon(path("log"), SOCK_DGRAM);
  auto [client, err] = SyslogClient::Dial(141, "t", {path("log")});
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(client->Close().ok());
  EXPECT_FALSE(client->Write(3, "late").ok());
  EXPECT_FALSE(daemon.Pending());
  EXPECT_TRUE(client->Close().ok());
}

// Messages sent from many threads at once reach a stream daemon whole and
// in each thread's order: the client serialises its writes.
TEST_F(SyslogTest, ConcurrentWritesOnAStreamStayWhole) {
  FakeDaemon daemon(path("log"), SOCK_STREAM);
  auto [log, err] = NewSyslogLogger("t", 141, {path("log")});
  ASSERT_TRUE(err.ok());
  constexpr int kThreads = 6, kMessages = 200;
  // The reader runs beside the writers so that a full socket buffer cannot
  // stall them.
  std::vector<std::string> lines;
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kMessages; ++i) {
      std::string line = daemon.Receive();
      if (line.empty()) break;
      lines.push_back(std::move(line));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string pad(100 + 37 * t, 'x');
      for (int i = 0; i < kMessages; ++i) log->Warning("w%d %d %s", t, i, pad);
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kMessages));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.substr(0, 5), "<140>") << line;
    const std::size_t at = line.find("]: w");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + at + 4, "%d %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.size() - line.rfind(' ') - 2, static_cast<std::size_t>(100 + 37 * t));
  }
}

// A daemon that stops reading: writes lose their messages instead of
// blocking (a blocked write would hang this test; the deadline only guards
// against that), and once the daemon reads again messages get through,
// whole.
TEST_F(SyslogTest, StalledDaemonLosesMessagesWithoutBlocking) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    FakeDaemon daemon(path("log"), type);
    auto [client, err] = SyslogClient::Dial(141, "t", {path("log")});
    ASSERT_TRUE(err.ok());
    const std::string pad(1000, 'p');
    std::atomic<int> written{0}, dropped{0};
    std::thread writer([&] {
      for (int i = 0; i < 5000; ++i) {
        Error e = client->Write(3, "m " + pad);
        if (e.ok()) {
          ++written;
        } else {
          EXPECT_EQ(e.message(), "syslog daemon is not reading; message dropped");
          ++dropped;
        }
      }
    });
    for (int i = 0; i < 2000 && written + dropped < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(written + dropped, 5000) << "writes blocked on a daemon that does not read";
    writer.join();
    EXPECT_GT(dropped.load(), 0);
    // The daemon reads again: drain what is queued, then a new message
    // arrives whole.
    std::string last;
    for (std::string m; !(m = daemon.Receive()).empty();) {
      EXPECT_EQ(m.substr(0, 5), "<139>");
      EXPECT_EQ(m.back(), '\n');
      last = m;
      if (!daemon.Pending()) break;
    }
    ASSERT_TRUE(client->Write(3, "after").ok());
    std::string m;
    do {
      m = daemon.Receive();
    } while (!m.empty() && m.find("]: after\n") == std::string::npos);
    EXPECT_NE(m.find("]: after\n"), std::string::npos);
    EXPECT_EQ(m.substr(0, 5), "<139>");
    daemon.Stop();
  }
}

// With the default paths: as root, stand in for the daemon at "/dev/log"
// when no daemon is there, and remove it afterwards.
TEST(SyslogDefaultPaths, DevLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind /dev/log";
  struct stat st;
  if (::lstat("/dev/log", &st) == 0) GTEST_SKIP() << "/dev/log already exists";
  {
    FakeDaemon daemon("/dev/log", SOCK_DGRAM);
    auto [log, err] = NewSyslogLogger("velmoria", 141);
    ASSERT_TRUE(err.ok()) << err.message();
    log->Err("to /dev/log");
    // Other processes may log to /dev/log meanwhile (such as the session
    // messages of `runuser`, which the PostgreSQL test helper uses).
    const std::string mine = " velmoria[" + std::to_string(::getpid()) + "]: to /dev/log\n";
    std::string m;
    do {
      m = daemon.Receive();
    } while (!m.empty() && m.find(mine) == std::string::npos);
    EXPECT_NE(m.find(mine), std::string::npos);
    EXPECT_TRUE(log->Close().ok());
  }
  EXPECT_NE(::lstat("/dev/log", &st), 0) << "/dev/log was left behind";
}

}  // namespace
}  // namespace velmoria::logger
