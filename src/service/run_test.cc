// The command line and start-up, checked against the built executable:
// exit status, exact standard error, the Crit line on standard output, and
// what exists afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config.h"
#include "logger/stamp.h"
#include "store/store.h"
#include "base/testing/ports.h"
#include "web/server/test_client.h"

namespace velmoria::service {
namespace {

namespace fs = std::filesystem;

const char kBinary[] = VELMORIA_BINARY;

// A started executable with its standard output and error collected.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    started_ = std::time(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Waits for the end (killing the process after a minute, a guard against
  // a hang) and returns the exit status, or 128 + signal.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_ >= 0 || err_ >= 0) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
      drain(&out_, &stdout_);
      drain(&err_, &stderr_);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the service did not end; killed";
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ended_ = std::time(nullptr);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads the child's output until its standard output holds `text` (true),
  // or it has closed its standard output (it ended) or 30 s have passed
  // (false).
  bool WaitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stdout_.find(text) == std::string::npos) {
      if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0 && errno != EINTR) return false;
      drain(&out_, &stdout_);
      drain(&err_, &stderr_);
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  std::string stdout_, stderr_;
  std::time_t started_ = 0, ended_ = 0;

 private:
  static void drain(int* fd, std::string* dst) {
    if (*fd < 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return;
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(*fd);
        *fd = -1;
        return;
      }
      dst->append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// Checks that `out` is exactly one standard-output log line at level Crit,
// stamped in UTC during the run, and returns its message.
std::string critMessage(const Child& c) {
  const std::string& out = c.stdout_;
  if (out.size() < 23 || out.back() != '\n') {
    ADD_FAILURE() << "not one log line: [" << out << "]";
    return "";
  }
  bool stamped = false;
  for (std::time_t t = c.started_; t <= c.ended_; ++t) {
    stamped |= out.substr(0, 15) == logger::UtcStamp(t);
  }
  EXPECT_TRUE(stamped) << out;
  EXPECT_EQ(out.substr(15, 7), " [CRT] ") << out;
  return out.substr(22, out.size() - 23);
}

// A listening socket on 127.0.0.1 holding a port.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts the service with `args` and a --listen on a free loopback port, and
// waits until it is ready: it logged "Start serving", which it does only
// once it listens, so the port is its own. When the port was taken between
// picking and binding (status 5, address in use), starts again on another.
// Null, after a test failure, when the service did not come up.
std::unique_ptr<Child> startService(const std::vector<std::string>& args, int* port) {
  std::unique_ptr<Child> child;
  *port = velmoria::testing::StartOnFreePort([&](int p) {
    std::vector<std::string> argv = args;
    argv.push_back("--listen=127.0.0.1:" + std::to_string(p));
    child = std::make_unique<Child>(argv);
    if (child->WaitForOutput(" [NTC] Start serving\n")) return velmoria::testing::PortAttempt::kReady;
    const int status = child->Wait();
    if (status == 5 && child->stdout_.find("Address already in use") != std::string::npos) {
      return velmoria::testing::PortAttempt::kPortTaken;
    }
    ADD_FAILURE() << "the service did not start: status " << status << "\n" << child->stdout_
                  << child->stderr_;
    return velmoria::testing::PortAttempt::kFailed;
  });
  if (*port == 0) child.reset();
  return child;
}

std::string testPq() {
  const char* pq = std::getenv("VELMORIA_TEST_PQ");
  return pq ? pq : "";
}

// A PostgreSQL connection string that nothing answers: a closed port.
std::string unreachablePq() {
  return "host=127.0.0.1 port=" + std::to_string(velmoria::testing::PickFreePort()) + " connect_timeout=10";
}

bool devLogExists() {
  struct stat st;
  return ::lstat("/dev/log", &st) == 0;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrun.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    storePath_ = dir_ + "/store.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool storeExists() const { return fs::exists(storePath_); }

  // Opens and closes the store file as the service would: fails while
  // another process holds its lock or when it is not a valid store file.
  Error reopenStore() const {
    if (Error err = store::Open(storePath_); !err.ok()) return err;
    return store::Close();
  }

  std::string dir_, storePath_;
};

// Failures before the logger is chosen: standard error only, no store file.
TEST_F(RunTest, CommandLineFailures) {
  const std::string name = kBinary;
  const std::string usage = cli::UsageText(name);
  const std::string store = "--store=" + storePath_;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      {{}, 1, "flag not provided: --store\n" + usage},
      {{"--pq=x"}, 1, "flag not provided: --store\n" + usage},
      {{"--store=", "--pq=x"}, 1, "flag not provided: --store\n" + usage},
      {{store}, 1, "flag not provided: --pq\n" + usage},
      {{store, "foo", "--pq=x"}, 1, "flag not provided: --pq\n" + usage},
      {{store, "--pq="}, 1, "flag not provided: --pq\n" + usage},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{store, "--pq=x", "---listen=:1"}, 2, "bad flag syntax: ---listen=:1\n" + usage},
      {{store, "--pq=x", "--listen"}, 2, "flag needs an argument: -listen\n" + usage},
      {{store, "--pq=x", "--syslog=maybe"}, 2,
       "invalid boolean value \"maybe\" for -syslog: parse error\n" + usage},
      {{"-h"}, 2, usage},
      {{store, "--pq=x", "--help"}, 2, usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv);
    EXPECT_EQ(child.Wait(), c.status) << argv.size();
    EXPECT_EQ(child.stderr_, c.stderrText);
    EXPECT_EQ(child.stdout_, "");
    EXPECT_FALSE(storeExists());
  }
}

// The invocation name is the first word of the command line as given.
TEST_F(RunTest, UsageNamesTheInvocation) {
  Child child({"some-name"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.stderr_, "flag not provided: --store\n" + cli::UsageText("some-name"));
}

TEST_F(RunTest, SyslogDaemonUnreachable) {
  if (devLogExists()) GTEST_SKIP() << "a syslog daemon listens on /dev/log";
  for (const char* sw : {"--syslog", "-syslog=true", "--syslog=1"}) {
    Child child({"velmoria-x", "--store=" + storePath_, "--pq=" + unreachablePq(), sw});
    EXPECT_EQ(child.Wait(), 2) << sw;
    EXPECT_EQ(child.stderr_, "velmoria-x: Unix syslog delivery error\n");
    EXPECT_EQ(child.stdout_, "");
    EXPECT_FALSE(storeExists());
  }
}

TEST_F(RunTest, StoreFailsToOpen) {
  Child child({kBinary, "--store=" + dir_ + "/missing-dir/store.db",
               "--pq=" + unreachablePq()});
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_EQ(child.stderr_, "");
  // The system's error, passed on unchanged.
  EXPECT_EQ(critMessage(child), std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ + "/missing-dir"));
}

// An unreachable PostgreSQL: status 4 with the client's error; the store was
// created and closed again. Switches that keep logging on standard output
// give the same.
TEST_F(RunTest, PostgreSQLUnreachable) {
  const std::string pq = unreachablePq();
  const std::string port = pq.substr(pq.find("port=") + 5, pq.find(' ', pq.find("port=")) - pq.find("port=") - 5);
  const std::vector<std::vector<std::string>> extras = {
      {}, {"--syslog=0"}, {"--syslog=false", "--syslog-name=other"}, {"--syslog-name="}};
  for (const auto& extra : extras) {
    std::vector<std::string> argv = {kBinary, "-store", storePath_, "-pq", pq};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child child(argv);
    EXPECT_EQ(child.Wait(), 4);
    EXPECT_EQ(child.stderr_, "");
    const std::string msg = critMessage(child);
    EXPECT_NE(msg.find(port), std::string::npos) << msg;
    EXPECT_TRUE(storeExists());
    EXPECT_TRUE(reopenStore().ok());
  }
  // The file keeps the permissions it was created with.
  struct stat st;
  ASSERT_EQ(::stat(storePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
}

TEST_F(RunTest, ListenFails) {
  const std::string pq = testPq();
  if (pq.empty()) GTEST_SKIP() << "VELMORIA_TEST_PQ is not set";
  HeldPort held;
  // The resolver's own text for a name that cannot exist, as this host's
  // resolver words it. Its first label is longer than a name's label may
  // be (63 bytes), so the resolver refuses it without asking a name server:
  // nothing leaves this machine.
  const std::string bad_host = std::string(64, 'x') + ".invalid";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(bad_host.c_str(), "80", &hints, &found);
  if (found) ::freeaddrinfo(found);
  ASSERT_NE(gai, 0);
  const std::string taken = "127.0.0.1:" + std::to_string(held.port());
  const struct {
    std::string listen, crit;
  } cases[] = {
      {taken, "listen " + taken + ": Address already in use"},
      {"127.0.0.1:99999", "listen 127.0.0.1:99999: invalid port"},
      {bad_host + ":80", "listen " + bad_host + ":80: " + ::gai_strerror(gai)},
  };
  for (const auto& c : cases) {
    Child child({kBinary, "--store=" + storePath_, "--pq=" + pq, "--listen=" + c.listen});
    EXPECT_EQ(child.Wait(), 5) << c.listen;
    EXPECT_EQ(child.stderr_, "");
    EXPECT_EQ(critMessage(child), c.crit);
    EXPECT_TRUE(reopenStore().ok());
  }
}

// A running service serves HTTP, holds the store lock (a second one fails
// with status 3), and logs "Start serving" at Notice.
TEST_F(RunTest, ServesAndHoldsTheStore) {
  const std::string pq = testPq();
  if (pq.empty()) GTEST_SKIP() << "VELMORIA_TEST_PQ is not set";
  int port = 0;
  std::unique_ptr<Child> started = startService({kBinary, "--store=" + storePath_, "--pq=" + pq}, &port);
  ASSERT_NE(started, nullptr);
  Child& service = *started;
  // What answers on the port is this service: its own 404 and list page.
  web::testing::Response missing, list;
  ASSERT_TRUE(web::testing::Fetch(port, web::testing::Get("/no-such-page"), &missing));
  EXPECT_EQ(missing.status, 404);
  ASSERT_TRUE(web::testing::Fetch(port, web::testing::Get("/"), &list));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<title>Velmoria | Business Intelligence</title>"), std::string::npos);
  EXPECT_NE(list.body.find("<h1>Reports</h1>"), std::string::npos);

  Child second({kBinary, "--store=" + storePath_, "--pq=" + pq,
                "--listen=127.0.0.1:" + std::to_string(velmoria::testing::PickFreePort())});
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(critMessage(second), "timeout");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 128 + SIGTERM);
  EXPECT_EQ(service.stderr_, "");
  const std::string& out = service.stdout_;
  ASSERT_GT(out.size(), 15u);
  EXPECT_EQ(out.substr(15), " [NTC] Start serving\n");
}

// The identifier the service gives a report named `name` (FNV-1a, 64 bits,
// in hex).
std::string reportId(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

// Shuts down, from outside, the socket of process `pid` that listens on
// `port`: its descriptor is copied into this process (pidfd_getfd, which
// needs the right to trace it) and shut down, which the process's accept
// then reports as a failure that is not temporary. False when no such
// socket was found or the copy was refused.
bool shutDownListener(pid_t pid, int port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int target = std::atoi(e.path().filename().c_str());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == port) {
      done = ::shutdown(fd, SHUT_RDWR) == 0;
    }
    ::close(fd);
    if (done) break;
  }
  ::close(pidfd);
  return done;
}

// Serving fails (status 6) while report views run on all three pooled
// connections and two more wait for one: the pool closes, the waiting and
// running views end with their contexts, and nothing touches a context
// after it is gone. Built with AddressSanitizer (the test stage runs it so),
// any such use would end the process with the sanitizer's report instead.
TEST_F(RunTest, ServingFailsWithWorkInFlight) {
  const std::string pq = testPq();
  if (pq.empty()) GTEST_SKIP() << "VELMORIA_TEST_PQ is not set";
  int port = 0;
  std::unique_ptr<Child> started = startService({kBinary, "--store=" + storePath_, "--pq=" + pq}, &port);
  ASSERT_NE(started, nullptr);
  Child& service = *started;
  const std::string body = "name=slow&type=table&query=SELECT+pg_sleep%2830%29";
  web::testing::Response inserted;
  ASSERT_TRUE(web::testing::Fetch(
      port,
      "POST /reports?action=insert HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      &inserted));
  ASSERT_EQ(inserted.status, 303);
  // The views' connections stay open (a closed one would cancel its view).
  std::vector<std::unique_ptr<web::testing::Conn>> views;
  for (int i = 0; i < 5; ++i) {
    views.push_back(std::make_unique<web::testing::Conn>(static_cast<uint16_t>(port)));
    ASSERT_TRUE(views.back()->ok());
    ASSERT_TRUE(views.back()->Send(web::testing::Get("/reports/" + reportId("slow"))));
  }
  // Three queries running, two views waiting for a connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string metrics;
  while (std::chrono::steady_clock::now() < deadline) {
    web::testing::Response answer;
    ASSERT_TRUE(web::testing::Fetch(port, web::testing::Get("/metrics"), &answer));
    metrics = answer.body;
    if (metrics.find("\nvelmoria_pg_pool_waiting_queries 2\n") != std::string::npos &&
        metrics.find("\nvelmoria_pg_pool_connections{state=\"idle\"} 0\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(metrics.find("\nvelmoria_pg_pool_waiting_queries 2\n"), std::string::npos) << metrics;
  ASSERT_NE(metrics.find("\nvelmoria_pg_pool_connections{state=\"open\"} 3\n"), std::string::npos)
      << metrics;
  ASSERT_TRUE(shutDownListener(service.pid(), port)) << "no listening socket found";
  EXPECT_EQ(service.Wait(), 6) << service.stdout_ << service.stderr_;
  EXPECT_EQ(service.stderr_.find("Sanitizer"), std::string::npos) << service.stderr_;
  EXPECT_NE(service.stdout_.find(" [CRT] "), std::string::npos) << service.stdout_;
}

// A daemon that binds the socket path it is tried on.
class FakeSyslog {
 public:
  explicit FakeSyslog(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeSyslog() {
    ::close(fd_);
    if (bound_) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // The first message of process `pid` ("" when none comes): standing in
  // for the system's daemon, this socket also gets what other processes
  // log meanwhile (such as the session messages of `runuser`, which the
  // PostgreSQL test helper uses).
  std::string ReceiveFrom(pid_t pid) {
    const std::string mark = "[" + std::to_string(pid) + "]: ";
    std::string msg;
    do {
      msg = Receive();
    } while (!msg.empty() && msg.find(mark) == std::string::npos);
    return msg;
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

// As root, stand in for the daemon on /dev/log: the Crit message of an
// unreachable PostgreSQL goes to syslog with facility local1, nothing to
// standard output.
TEST_F(RunTest, LogsToSyslog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind /dev/log";
  if (devLogExists()) GTEST_SKIP() << "/dev/log already exists";
  struct Case {
    std::string nameOption;
    std::string tag;
  } cases[] = {
      {"--syslog-name=vtest", "vtest"},
      {"--syslog-name=", "run-as-this"},  // the invocation name
  };
  for (const auto& c : cases) {
    FakeSyslog daemon("/dev/log");
    ASSERT_TRUE(daemon.bound());
    Child child({"run-as-this", "--store=" + storePath_, "--pq=" + unreachablePq(),
                 "--syslog", c.nameOption});
    const pid_t pid = child.pid();
    EXPECT_EQ(child.Wait(), 4);
    EXPECT_EQ(child.stdout_, "");
    EXPECT_EQ(child.stderr_, "");
    const std::string msg = daemon.ReceiveFrom(pid);
    EXPECT_EQ(msg.substr(0, 5), "<138>") << msg;
    EXPECT_NE(msg.find(" " + c.tag + "[" + std::to_string(pid) + "]: "), std::string::npos)
        << msg;
    EXPECT_EQ(msg.back(), '\n');
  }
  EXPECT_FALSE(devLogExists());
}

}  // namespace
}  // namespace velmoria::service
