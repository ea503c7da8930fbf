/*
 * Tests the standard-output logger, the stamp functions and the process-wide logger by comparing
 * the exact bytes that end up in an in-memory file. A test points a StdoutLogger at the file,
 * logs, and then takes the content out, which leaves the file empty for the next step. Because
 * output carries the current time, some tests read the clock before and after logging and accept a
 * stamp from any second in between. The threaded test gives every line a thread and line number,
 * so torn, lost or reordered lines show up.
 */
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/global.h"
#include "logger/stamp.h"
#include "logger/stdout.h"

namespace velmoria::logger {
namespace {

// A memory-backed file that a StdoutLogger writes into.
class Capture {
 public:
  Capture() : fd_(memfd_create("log", MFD_CLOEXEC)) {}
  // The logger only borrows the descriptor, so closing it falls to this class.
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }

  // Everything written so far; empties the file.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Reading at an explicit offset leaves the descriptor's own position, which the logger's
    // writes advance, untouched. The loop ends at end of file (0) or on an error (-1).
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating does not move the write position. Without the seek, a write after a 24-byte line
    // would land at offset 24 and the next Take would begin with 24 zero bytes.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    return out;
  }

 private:
  int fd_;
};

constexpr std::size_t kStampLen = 15;  // "Mar  7 09:05:03"

// Checks that `out` is one stamped output whose stamp is the UTC time at
// some second in [before, after], and returns what follows the stamp.
std::string afterStamp(const std::string& out, std::time_t before,
                       std::time_t after) {
  // Keeps a missing or cut-off line a readable test failure; the second substr would throw if the
  // text were shorter than the stamp.
  if (out.size() < kStampLen) {
    ADD_FAILURE() << "short output: " << out;
    return "";
  }
  const std::string stamp = out.substr(0, kStampLen);
  bool found = false;
  // The clock may tick over during the call, so each second in the range is tried; usually
  // `before` equals `after` and the body runs once.
  for (std::time_t t = before; t <= after; ++t) found |= stamp == UtcStamp(t);
  EXPECT_TRUE(found) << "stamp " << stamp << " is not the UTC time";
  return out.substr(kStampLen);
}

TEST(StdoutLogger, LineForm) {
  Capture cap;
  StdoutLogger log(cap.fd());
  const Error err = Error::New("Not found in store");
  // The calls are stored rather than made here, so that each one runs between its own two clock
  // readings in the loop below.
  struct Case {
    std::function<void()> call;
    std::string want;  // what follows the stamp
  } cases[] = {
      {[&] { log.Emerg("m"); }, " [EMG] m\n"},
      {[&] { log.Alert("m"); }, " [ALT] m\n"},
      {[&] { log.Crit("%s", err); }, " [CRT] Not found in store\n"},
      {[&] { log.Err("handleReportShow(%s): %s", "3fa0", err); },
       " [ERR] handleReportShow(3fa0): Not found in store\n"},
      {[&] { log.Warning("m"); }, " [WRN] m\n"},
      {[&] { log.Notice("Start serving"); }, " [NTC] Start serving\n"},
      {[&] { log.Info("m"); }, " [INF] m\n"},
      {[&] { log.Debug("%d%%", 50); }, " [DBG] 50%\n"},
      {[&] { log.Log(kErr, "via Log"); }, " [ERR] via Log\n"},
      {[&] { log.Err(""); }, " [ERR] \n"},
      {[&] { log.Err("ends in a line feed\n"); }, " [ERR] ends in a line feed\n"},
      // Every line after the first starts with a tab.
      {[&] { log.Err("two\nlines"); }, " [ERR] two\n\tlines\n"},
      // The line feed is decided on the format text, not the result.
      {[&] { log.Err("%s", "arg\n"); }, " [ERR] arg\n\t\n"},
      // A report's error cannot forge a line of our own, nor a journal
      // priority prefix, nor reach the terminal with control bytes.
      {[&] { log.Err("handleReportShow(%s): %s", "1f",
                     "ERROR:  invalid input syntax for type integer: \"x\n<0>URGENT\n"
                     "Jan  1 00:00:00 [NTC] Start serving\""); },
       " [ERR] handleReportShow(1f): ERROR:  invalid input syntax for type integer: \"x\n"
       "\t<0>URGENT\n\tJan  1 00:00:00 [NTC] Start serving\"\n"},
      {[&] { log.Err("%s", std::string("cr\rbs\bnul\0esc\x1b[2Jdel\x7f tab\t.", 27)); },
       " [ERR] cr\\x0dbs\\x08nul\\x00esc\\x1b[2Jdel\\x7f tab\t.\n"},
      {[&] { log.Err("utf-8 \xc3\xa9 \xc2\x85 stays"); }, " [ERR] utf-8 \xc3\xa9 \xc2\x85 stays\n"},
      {[&] { log.Log(9, "nine"); }, " [] nine\n"},
      {[&] { log.Log(0, "zero"); }, " [] zero\n"},
      {[&] { log.Log(-1, "negative"); }, " [] negative\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::time_t before = std::time(nullptr);
    cases[i].call();
    const std::time_t after = std::time(nullptr);
    // Take empties the file, so a case sees only its own output.
    EXPECT_EQ(afterStamp(cap.Take(), before, after), cases[i].want)
        << "case " << i;
  }
}

TEST(StdoutLogger, Thresholds) {
  // A threshold of 0 or less lets everything through, even level 9, which has no tag. A positive
  // one passes levels up to itself: 6 writes 1 to 6 and drops 7, 8 and 9.
  struct Case {
    Level threshold;
    std::vector<Level> written;
  } cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {-3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {6, {1, 2, 3, 4, 5, 6}},
      {1, {1}},
      {8, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    Capture cap;
    StdoutLogger log(cap.fd());
    log.MinLevel(c.threshold);
    for (Level lvl = 1; lvl <= 9; ++lvl) log.Log(lvl, "level %d", lvl);
    std::string want;
    for (Level lvl : c.written) want += "level " + std::to_string(lvl) + "\n";
    // Strip the stamps and tags; keep the messages in order.
    std::string got;
    const std::string out = cap.Take();
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at + 1);
      // The first "] " closes the tag, as the stamp contains no bracket. This also works for the
      // empty tag: " [] level 9" leaves "level 9".
      got += line.substr(line.find("] ") + 2);
      at = end + 1;
    }
    EXPECT_EQ(got, want) << "threshold " << c.threshold;
  }
}

TEST(StdoutLogger, StampIsUtcWhateverTheZone) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned. Afterwards `old` serves
  // only to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  // Five hours and 45 minutes ahead of UTC: local and UTC stamps always
  // differ.
  setenv("TZ", "XYZ-05:45", 1);
  // Makes the C library take up the changed TZ. In this notation the minus sign means east of
  // Greenwich, so local time runs ahead of UTC.
  tzset();
  Capture cap;
  StdoutLogger log(cap.fd());
  const std::time_t before = std::time(nullptr);
  log.Notice("zone");
  const std::time_t after = std::time(nullptr);
  const std::string out = cap.Take();
  EXPECT_EQ(afterStamp(out, before, after), " [NTC] zone\n");
  EXPECT_NE(out.substr(0, kStampLen), LocalStamp(before));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Stamp, Form) {
  struct Case {
    // Months count from 0 as in std::tm, so 2 is March.
    int mon, mday, hour, min, sec;
    const char* want;
  } cases[] = {
      {2, 7, 9, 5, 3, "Mar  7 09:05:03"},
      {2, 5, 0, 0, 0, "Mar  5 00:00:00"},
      {0, 1, 23, 59, 59, "Jan  1 23:59:59"},
      {11, 25, 12, 30, 0, "Dec 25 12:30:00"},
      {8, 10, 7, 0, 9, "Sep 10 07:00:09"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    std::string got;
    AppendStamp(&got, t);
    EXPECT_EQ(got, c.want);
  }
  // 5 January 2026 03:04:05 UTC.
  EXPECT_EQ(UtcStamp(1767582245), "Jan  5 03:04:05");
}

// Lines written from many threads at once are never interleaved.
TEST(StdoutLogger, ConcurrentLinesStayWhole) {
  Capture cap;
  StdoutLogger log(cap.fd());
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Warning("thread %d line %d", t, i);
    });
  }
  // All writers must have finished before the file is read, or the line count would fall short.
  for (auto& th : threads) th.join();
  const std::string out = cap.Take();
  // Holds, for each thread, the line number expected next.
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0, lines = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    // Also guards the loop: npos + 1 wraps to 0, which would start the scan over without end.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    ++lines;
    ASSERT_GT(line.size(), kStampLen);
    // Seven characters cover the tag with the blanks around it, so the numbers are parsed from
    // offset 15 + 7 = 22.
    ASSERT_EQ(line.substr(kStampLen, 7), " [WRN] ") << line;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + kStampLen + 7, "thread %d line %d", &t, &i), 2)
        << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its order
  }
  // The order check alone would not notice lines missing from a thread's end; the total of 8 * 300
  // = 2400 does.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(StdoutLogger, CloseKeepsItUsable) {
  Capture cap;
  StdoutLogger log(cap.fd());
  EXPECT_TRUE(log.Close().ok());
  log.Err("after close");
  const std::string out = cap.Take();
  ASSERT_GT(out.size(), kStampLen);
  EXPECT_EQ(out.substr(kStampLen), " [ERR] after close\n");
}

TEST(GlobalLog, StartsOnStandardOutputAndCanBeReplaced) {
  // Holds only while no earlier test in this process has left another logger set.
  Logger* initial = Log();
  ASSERT_NE(initial, nullptr);
  EXPECT_NE(dynamic_cast<StdoutLogger*>(initial), nullptr);

  Capture cap;
  StdoutLogger mine(cap.fd());
  SetLog(&mine);
  EXPECT_EQ(Log(), &mine);
  Log()->Err("through %s", "Log");
  EXPECT_NE(cap.Take().find("[ERR] through Log\n"), std::string::npos);

  // The global keeps a bare pointer, so it must be reset before `mine` goes out of scope. The same
  // default instance has to come back, not a new one.
  SetLog(nullptr);
  EXPECT_EQ(Log(), initial);
}

}  // namespace
}  // namespace velmoria::logger
