// The standard-output back-end: one line per message,
//   <UTC stamp> [<tag>] <message>
// with the tags EMG ALT CRT ERR WRN NTC INF DBG for levels 1..8 and an
// empty tag for any other level. A line feed is added unless the message
// already ends with one.
//
// Thread safety: any number of threads may log at once; the stamp and tag
// write and the message write of one call are held together by mutex_, so
// calls never interleave. MinLevel is meant for start-up.
#ifndef VELMORIA_LOGGER_STDOUT_H_
#define VELMORIA_LOGGER_STDOUT_H_

#include <atomic>
#include <mutex>
#include <string_view>

#include "logger/types.h"

namespace velmoria::logger {

// The tag of `lvl`, empty for a level outside 1..8.
std::string_view stdoutPrefix(Level lvl);

class StdoutLogger final : public Logger {
 public:
  // Writes to file descriptor `fd` (standard output unless a test says
  // otherwise). The descriptor is borrowed, never closed. The threshold
  // starts at 0: everything is written.
  explicit StdoutLogger(int fd = 1) : fd_(fd) {}

  // Does nothing; the logger stays usable.
  Error Close() override { return Error(); }
  void MinLevel(Level lvl) override { minLevel_.store(lvl, std::memory_order_relaxed); }
  void LogArgs(Level lvl, std::string_view msg, FormatArgs args) override;

 private:
  const int fd_;
  std::atomic<Level> minLevel_{0};
  std::mutex mutex_;  // held around the two writes of one message
};

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_STDOUT_H_
