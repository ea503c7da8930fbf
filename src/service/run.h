// Start-up of the service: reads the command line, chooses the logger, opens
// the store file and the PostgreSQL pool, listens, and serves HTTP until
// serving fails.
//
// Exit statuses:
//   0  serving ended without an error
//   1  a required option is missing or empty
//   2  the option parser rejected the command line or help was asked for;
//      or --syslog is on and the syslog daemon is unreachable
//   3  the store file failed to open
//   4  the PostgreSQL pool failed to open or the server did not answer
//   5  the listening socket failed to open
//   6  serving ended with an error
// Problems before the logger is chosen go to standard error; the failures of
// the later stages are logged at level Crit. What was opened is closed when
// run returns, in reverse order: the pool, the store, the syslog connection.
//
// Thread safety: call once, from the main thread.
#ifndef VELMORIA_SERVICE_RUN_H_
#define VELMORIA_SERVICE_RUN_H_

#include <span>
#include <string>

namespace velmoria::service {

// The priority given to the syslog logger: facility local1 (17 * 8) plus
// severity notice (5); each message replaces the severity with its own.
inline constexpr int kSyslogPriority = 141;

// Runs the service with the command line `argv` (argv[0] is the invocation
// name) and returns the exit status.
int run(std::span<const std::string> argv);

// Raises the soft limit of open descriptors to the hard limit (every
// connection takes one); a failure is logged at Warning and changes
// nothing. Called by run once the logger is chosen.
void RaiseOpenFilesLimit();

}  // namespace velmoria::service

#endif  // VELMORIA_SERVICE_RUN_H_
