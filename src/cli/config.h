// The service's configuration, read from the command line only.
//
// Options (one or two leading dashes, syntax of flags.h):
//   --store PATH        the store file (required)
//   --pq STRING         PostgreSQL connection string (required)
//   --listen ADDR:PORT  HTTP listen address (default 127.0.0.1:9999)
//   --syslog            log to the local syslog instead of standard output
//   --syslog-name NAME  syslog identifier (default velmoria)
//   --vendor-assets     pages load their browser libraries from the service
//                       itself (/assets/vendor/...) instead of a public CDN
//   --allow-host NAMES  further host names that requests may name in Host,
//                       comma-separated (for a reverse proxy that passes its
//                       own Host; see the README)
//   --users PATH        sign-in: the password file (name:hash lines); every
//                       request but /healthz then needs a user's credentials
//   --editors NAMES     the users who may change reports and dashboards,
//                       comma-separated (default: every user); needs --users
//   --testing-time-scale F  for tests only: every time limit of the HTTP
//                       server multiplied by F (0 < F <= 1); not listed in
//                       the usage text
//
// Thread safety: filled once at start-up by readFlags, only read afterwards.
#ifndef VELMORIA_CLI_CONFIG_H_
#define VELMORIA_CLI_CONFIG_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace velmoria::cli {

struct Config {
  std::string Listen = "127.0.0.1:9999";
  std::string StorePath;
  struct LoggerConfig {
    bool Syslog = false;
    std::string SyslogName = "velmoria";
  } Logger;
  struct DatabaseConfig {
    std::string Pq;
    // How many connections the pool keeps open while idle (--db-idle): 1
    // unless the option says otherwise; a dashboard's tiles run at once
    // and find as many kept connections.
    int IdleConns = 1;
  } Database;
  bool VendorAssets = false;
  // --allow-host as given, and its names in lower case.
  std::string AllowHost;
  std::vector<std::string> AllowHostNames;
  // --users as given; empty means sign-in is off.
  std::string UsersPath;
  // --editors as given, and its names (blanks around each removed).
  std::string Editors;
  std::vector<std::string> EditorNames;
  // --db-idle as given.
  std::string DbIdle;
  // --testing-time-scale: the HTTP server's time limits multiplied by this
  // (for the test suite only, so that its timeout tests run in a fraction
  // of the real limits; not in the usage text). 1 by default.
  std::string TestingTimeScale;
  double TimeScale = 1;
};

// The process-wide configuration record.
extern Config config;

// The usage text for the invocation name `name` (the first word of the
// command line), every line ending in a line feed.
std::string UsageText(std::string_view name);

// Writes the usage text to `out` (standard error unless a test says
// otherwise) with the invocation name `name`.
void usage(std::string_view name, const Output& out = WriteStderr);

struct ReadFlagsOutcome {
  // True when the parser rejected the command line or help was asked for;
  // the parser's message and the usage text have been written, and the
  // process ends with status 2.
  bool rejected = false;
  // Also for a --testing-time-scale that is not a number in (0, 1]:
  // "invalid value "V" for -testing-time-scale: parse error".
  // Also for a malformed --allow-host list: "invalid value "V" for
  // -allow-host: not a host name" with the first bad name; and for
  // --editors without --users: "flag --editors needs --users".
  // Otherwise: "flag not provided: --store" when the store path is empty,
  // else "flag not provided: --pq" when the connection string is empty.
  Error error;
};

// Registers the options with their defaults into `*cfg`, with the
// usage text as the parser's usage printer, parses `argv` (argv[0] is the
// invocation name) and checks the required options.
ReadFlagsOutcome readFlags(std::span<const std::string> argv, Config* cfg,
                           const Output& out = WriteStderr);

}  // namespace velmoria::cli

#endif  // VELMORIA_CLI_CONFIG_H_
