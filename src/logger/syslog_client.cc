/*
 * Delivers log lines to a Unix socket and recovers when the daemon restarts. Write builds the
 * line, then under mutex_ calls writeOnce, and on a failure other than a stall calls connect and
 * writeOnce once more. An fd_ of -1 means no connection at present, which the next Write tries to
 * repair, while closed_ rules that out for good. stalled_ carries over between calls and decides
 * whether a write may wait.
 */
#include "logger/syslog_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/format.h"
#include "logger/stamp.h"

#if !defined(__GLIBC__)
#include <stdlib.h>  // getprogname
#endif

namespace velmoria::logger {

namespace {

constexpr const char kDeliveryError[] = "Unix syslog delivery error";
constexpr const char kStalledError[] = "syslog daemon is not reading; message dropped";

std::string invocationName() {
#if defined(__GLIBC__)
  return program_invocation_name ? program_invocation_name : "";
#else
  const char* name = getprogname();
  return name ? name : "";
#endif
}

// Opens a socket of `type` connected to the Unix socket at `path`, or -1.
int dialUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below the array size so that the zeroed addr still ends the path with a
  // null byte.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a daemon whose backlog is full refuses at once instead of
  // holding up the caller, and writes never block (see writeOnce).
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::vector<std::string>& DefaultSyslogPaths() {
  static const std::vector<std::string> kPaths = {"/dev/log", "/var/run/syslog",
                                                  "/var/run/log"};
  return kPaths;
}

SyslogClient::SyslogClient(int facility, std::string tag,
                           std::vector<std::string> paths)
    : facility_(facility), tag_(std::move(tag)), paths_(std::move(paths)) {}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogClient>> SyslogClient::Dial(
    int priority, std::string tag, std::vector<std::string> paths) {
  if (tag.empty()) tag = invocationName();
  // The mask clears the severity bits: 141 becomes 136, and a message of severity 3 then goes out
  // as 136 | 3 = 139.
  std::unique_ptr<SyslogClient> client(
      new SyslogClient(priority & 0xF8, std::move(tag), std::move(paths)));
  std::lock_guard<std::mutex> lock(client->mutex_);
  if (Error err = client->connect(); !err.ok()) return {nullptr, err};
  return {std::move(client), Error()};
}

Error SyslogClient::connect() {
  // The old socket goes first, so if no path answers, fd_ stays -1 and a later Write tries again.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      const int fd = dialUnix(type, path);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return Error();
      }
    }
  }
  return Error::New(kDeliveryError);
}

Error SyslogClient::writeOnce(std::string_view data, bool* stalled) {
  *stalled = false;
  if (fd_ < 0) return Error::New(kDeliveryError);
  // After a stall, no waiting until a write gets through again.
  const auto deadline =
      std::chrono::steady_clock::now() + (stalled_ ? std::chrono::milliseconds(0) : kStallWait);
  bool partial = false;
  // A datagram goes out whole or not at all; a stream may take it in parts.
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a dead stream peer into an error that Write can retry, where
    // SIGPIPE could end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno);
      // The deadline is set once per call, so a stream taking small parts cannot extend the wait;
      // under one millisecond left rounds to 0 and counts as a stall.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) continue;
      stalled_ = true;
      *stalled = true;
      // Bytes of this line are already in the stream, and the next message would be glued to them
      // if the connection stayed open.
      if (partial) {
        ::close(fd_);
        fd_ = -1;
      }
      return Error::New(kStalledError);
    }
    stalled_ = false;
    if (!stream_) return Error();
    partial = true;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error SyslogClient::Write(int severity, std::string_view msg) {
  std::string line;
  AppendFormat(&line, "<%d>%s %s[%d]: %s", facility_ | (severity & 7),
               LocalStamp(std::time(nullptr)), tag_,
               static_cast<int>(::getpid()), msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return Error::New("syslog connection is closed");
  bool stalled;
  Error first = writeOnce(line, &stalled);
  // A missing socket fails with stalled false, so it reaches the reconnect below.
  if (first.ok() || stalled) return first;
  if (Error err = connect(); !err.ok()) return err;
  // The whole line is sent again, since a new connection has seen none of it.
  return writeOnce(line, &stalled);
}

Error SyslogClient::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  if (fd_ < 0) return Error();
  const int fd = fd_;
  // Cleared even if close fails, so the destructor cannot close the same number again.
  fd_ = -1;
  if (::close(fd) < 0) return Error::FromErrno(errno);
  return Error();
}

}  // namespace velmoria::logger
