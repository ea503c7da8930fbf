// The syslog back-end: each message goes to the local syslog daemon at the
// severity of its level (level L becomes severity L - 1) and the facility
// given to NewSyslogLogger.
//
// Thread safety: any number of threads may log at once (the client
// serialises its writes). MinLevel is meant for start-up.
#ifndef VELMORIA_LOGGER_SYSLOG_H_
#define VELMORIA_LOGGER_SYSLOG_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logger/syslog_client.h"
#include "logger/types.h"

namespace velmoria::logger {

class SyslogLogger final : public Logger {
 public:
  // `logger` may be null (connecting failed); messages are then dropped.
  explicit SyslogLogger(std::unique_ptr<SyslogClient> logger)
      : logger_(std::move(logger)) {}

  // Closes the connection to the daemon; returns the client's error.
  Error Close() override;
  void MinLevel(Level lvl) override { minLevel_.store(lvl, std::memory_order_relaxed); }

  // Drops the message when the threshold says so. A level outside 1..8 that
  // passes the threshold is a programming error: throws std::logic_error
  // "Unhandled log level" and sends nothing. Send errors are dropped.
  void LogArgs(Level lvl, std::string_view msg, FormatArgs args) override;

 private:
  const std::unique_ptr<SyslogClient> logger_;
  std::atomic<Level> minLevel_{0};
};

// Creates a syslog logger with threshold 0 and connects it to the local
// daemon with the identifier `name` and the facility of `prio` (facility * 8
// + severity; the severity is replaced by each message's own). Returns the
// logger in every case; the error is the connection's, and the logger then
// has no connection. `paths` replaces the daemon's socket paths in tests.
Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(
    std::string name, int prio,
    std::vector<std::string> paths = DefaultSyslogPaths());

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_SYSLOG_H_
