#include "logger/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "logger/escape.h"
#include "logger/stamp.h"

namespace velmoria::logger {

namespace {

// The tags, indexed by level; filled once and never changed.
constexpr std::string_view stdoutPrefixes[] = {
    "", "EMG", "ALT", "CRT", "ERR", "WRN", "NTC", "INF", "DBG",
};

// Writes all of `data`, retrying interrupted and short writes. A failure is
// dropped: logging never reports its own write errors.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view stdoutPrefix(Level lvl) {
  if (lvl < kEmerg || lvl > kDebug) return "";
  return stdoutPrefixes[lvl];
}

void StdoutLogger::LogArgs(Level lvl, std::string_view msg, FormatArgs args) {
  if (!Passes(minLevel_.load(std::memory_order_relaxed), lvl)) return;

  std::string text = VFormat(msg, args);
  // The line feed is decided on the format text, so a message whose last
  // argument ends in a line feed still gets its own.
  if (msg.empty() || msg.back() != '\n') text.push_back('\n');
  // Continuation lines start with a tab, control bytes are escaped.
  text = EscapeLogText(text);

  std::lock_guard<std::mutex> lock(mutex_);
  std::string head = UtcStamp(std::time(nullptr));
  AppendFormat(&head, " [%s] ", stdoutPrefix(lvl));
  writeAll(fd_, head);
  writeAll(fd_, text);
}

}  // namespace velmoria::logger
