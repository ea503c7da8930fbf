// A client for the local syslog daemon over Unix sockets.
//
// Connecting tries a datagram socket and then a stream socket; for each kind
// the paths are tried in order ("/dev/log", "/var/run/syslog",
// "/var/run/log" unless a test gives others) and the first connection that
// succeeds is kept. Each message is sent as one write of
//   <PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE
// with the local time stamp and a line feed added unless the message already
// ends with one; there is no host name. PRI is the facility of the priority
// given to Dial plus the message's severity. When a write fails the client
// reconnects once, with the same kinds and paths, and writes again; if that
// fails too the message is lost and the error returned.
//
// A daemon that stops reading never holds up the caller for long: sockets
// are non-blocking, and a write waits at most kStallWait for room. If there
// is none by then the message is lost ("syslog daemon is not reading;
// message dropped"), and until a write gets through again later writes do
// not wait at all. A stream message cut short this way ends the connection
// (the next write reconnects), so that no half line reaches the daemon.
//
// Thread safety: Write and Close may be called from any thread; writes are
// serialised by mutex_.
#ifndef VELMORIA_LOGGER_SYSLOG_CLIENT_H_
#define VELMORIA_LOGGER_SYSLOG_CLIENT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::logger {

inline constexpr std::chrono::milliseconds kStallWait{10};

// The socket paths of the local syslog daemon, in the order they are tried.
const std::vector<std::string>& DefaultSyslogPaths();

class SyslogClient {
 public:
  // Connects to the daemon. `priority` is facility * 8 + severity; only the
  // facility is kept. An empty `tag` is replaced by the invocation name of
  // the process. On failure returns the error "Unix syslog delivery error"
  // and no client.
  static Result<std::unique_ptr<SyslogClient>> Dial(
      int priority, std::string tag,
      std::vector<std::string> paths = DefaultSyslogPaths());

  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Sends `msg` at `severity` (0..7). Returns the error of the second
  // attempt when the first failed and the reconnected write failed too.
  Error Write(int severity, std::string_view msg);

  // Closes the connection and returns the system's error from closing it.
  // Later writes fail without reconnecting.
  Error Close();

  // The identifier that messages carry.
  const std::string& tag() const { return tag_; }

 private:
  SyslogClient(int facility, std::string tag, std::vector<std::string> paths);

  // Tries the socket kinds and paths; on success replaces fd_.
  Error connect();
  // Sends `data`; *stalled tells that the daemon did not take it in time
  // (then reconnecting would not help).
  Error writeOnce(std::string_view data, bool* stalled);

  // Constant after construction.
  const int facility_;
  const std::string tag_;
  const std::vector<std::string> paths_;

  // Protected by mutex_.
  std::mutex mutex_;
  int fd_ = -1;
  bool stream_ = false;
  bool closed_ = false;
  bool stalled_ = false;  // the last write found no room: do not wait
};

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_SYSLOG_CLIENT_H_
