// The leveled logging interface shared by the whole service.
//
// Levels are the eight syslog severities, numbered 1 (Emerg) to 8 (Debug);
// lower numbers are more severe. Every message operation takes a format text
// checked at compile time against its arguments (base/format.h):
//
//   Log()->Err("handleReportShow(%s): %s", id, err);
//
// The typed operations are thin fronts over one virtual core, LogArgs, that
// each back-end implements.
//
// Thread safety: message operations may be called from any number of
// threads at once. MinLevel is meant for start-up, before concurrent use.
#ifndef VELMORIA_LOGGER_TYPES_H_
#define VELMORIA_LOGGER_TYPES_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace velmoria::logger {

// A severity; lower is more severe. Values outside 1..8 are possible (the
// standard-output back-end prints them with an empty tag).
using Level = std::int64_t;

inline constexpr Level kEmerg = 1;
inline constexpr Level kAlert = 2;
inline constexpr Level kCrit = 3;
inline constexpr Level kErr = 4;
inline constexpr Level kWarning = 5;
inline constexpr Level kNotice = 6;
inline constexpr Level kInfo = 7;
inline constexpr Level kDebug = 8;

// Whether a message of level `lvl` passes the threshold `minLevel`: always
// when the threshold is 0 or less, else when `lvl` is not above it.
inline bool Passes(Level minLevel, Level lvl) {
  return minLevel <= 0 || lvl <= minLevel;
}

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Alert(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kAlert, msg.get(), MakeFormatArgs(args...));
  }

  // Releases what the back-end holds open; returns its error, if any.
  virtual Error Close() = 0;

  template <typename... Args>
  void Crit(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kCrit, msg.get(), MakeFormatArgs(args...));
  }

  template <typename... Args>
  void Debug(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kDebug, msg.get(), MakeFormatArgs(args...));
  }

  template <typename... Args>
  void Emerg(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kEmerg, msg.get(), MakeFormatArgs(args...));
  }

  template <typename... Args>
  void Err(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kErr, msg.get(), MakeFormatArgs(args...));
  }

  template <typename... Args>
  void Info(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kInfo, msg.get(), MakeFormatArgs(args...));
  }

  // Writes one message at level `lvl` unless the threshold drops it.
  template <typename... Args>
  void Log(Level lvl, FormatString<Args...> msg, const Args&... args) {
    LogArgs(lvl, msg.get(), MakeFormatArgs(args...));
  }

  // Sets the threshold: messages of a level above `lvl` are dropped when
  // `lvl` is greater than 0; 0 or less lets everything through.
  virtual void MinLevel(Level lvl) = 0;

  template <typename... Args>
  void Notice(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kNotice, msg.get(), MakeFormatArgs(args...));
  }

  template <typename... Args>
  void Warning(FormatString<Args...> msg, const Args&... args) {
    LogArgs(kWarning, msg.get(), MakeFormatArgs(args...));
  }

  // The core behind every message operation: `msg` formatted with `args`
  // (VFormat) at level `lvl`. Never reports write failures.
  virtual void LogArgs(Level lvl, std::string_view msg, FormatArgs args) = 0;
};

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_TYPES_H_
