/*
 * Turns the command line into a filled Config or a refusal. readFlags registers its options with a
 * FlagSet, which writes defaults and given values straight into the Config, then converts and
 * checks the text values for time scale, idle connections, host names and editors. A bad value
 * writes a message and the usage text and comes back as rejected, while a missing required option
 * comes back as an Error with nothing written. The value checks run first, so a bad value is
 * reported ahead of a missing --store or --pq.
 */
#include "cli/config.h"

#include <cctype>
#include <cstdlib>

#include "base/ascii.h"
#include "base/format.h"

namespace velmoria::cli {

Config config;

std::string UsageText(std::string_view name) {
  std::string s = "Usage:\n";
  AppendFormat(&s,
               "%s --store=/path/to/store.db --pq=\"password=X\" "
               "[--listen=127.0.0.1:9999] [--syslog [--syslog-name=velmoria]]\n",
               name);
  // Appended as plain text, not through the format, so a percent sign here would need no escaping.
  // kUsage in the test repeats this text byte for byte, so both change together.
  s +=
      "\n"
      "Required:\n"
      "    --store <path-to-db>   Database file.\n"
      "    --pq <libpq-str>       PostgreSQL connection string in libpq format\n"
      "\n"
      "Optional:\n"
      "    --listen <addr:port>   address/port for HTTP server (default: 127.0.0.1:9999)\n"
      "    --syslog               log to local syslog instead of stdout\n"
      "    --syslog-name          syslog identifier (default: velmoria)\n"
      "    --vendor-assets        serve the pages' libraries from /assets/vendor/, not a CDN\n"
      "    --allow-host <names>   further host names to accept, comma-separated\n"
      "    --users <path>         sign-in: password file of name:hash lines (htpasswd -B)\n"
      "    --editors <names>      users who may change reports, comma-separated (default: all)\n"
      "    --db-idle <n>          PostgreSQL connections kept open while idle, 1 to 3 (default: 1)\n";
  return s;
}

void usage(std::string_view name, const Output& out) { out(UsageText(name)); }

namespace {

// A DNS name: dot-separated labels of letters, digits and inner hyphens.
bool hostName(std::string_view s) {
  // 253 and 63 are the DNS length limits for a whole name and for one label.
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // After a trailing dot, start equals the size and substr gives an empty label, so "a." is
    // refused just like "a..b".
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Splits the --allow-host list into *names (lower case); false with the
// first bad entry in *bad.
bool splitHostList(std::string_view list, std::vector<std::string>* names, std::string* bad) {
  names->clear();
  while (!list.empty()) {
    size_t comma = list.find(',');
    // With no comma left, npos makes substr take the whole rest. Inner blanks stay, so "a b"
    // reaches hostName and fails there.
    std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (!hostName(item)) {
      *bad = std::string(item);
      // Names ahead of the bad one are already in *names, so the list is incomplete after false.
      return false;
    }
    names->push_back(AsciiLower(item));
  }
  return true;
}

}  // namespace

ReadFlagsOutcome readFlags(std::span<const std::string> argv, Config* cfg,
                           const Output& out) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  FlagSet flags([&] { usage(name, out); }, out);
  flags.String(&cfg->StorePath, "store", "", "Database file");
  flags.String(&cfg->Database.Pq, "pq", "",
               "PostgreSQL connection string in libqp format");
  flags.String(&cfg->Listen, "listen", "127.0.0.1:9999",
               "Listen address and port for HTTP server");
  flags.Bool(&cfg->Logger.Syslog, "syslog", false, "Log all messages to syslog");
  flags.String(&cfg->Logger.SyslogName, "syslog-name", "velmoria",
               "Syslog identifier");
  flags.Bool(&cfg->VendorAssets, "vendor-assets", false,
             "Serve the pages' browser libraries from the service itself");
  flags.String(&cfg->AllowHost, "allow-host", "",
               "Further host names to accept in requests, comma-separated");
  flags.String(&cfg->UsersPath, "users", "", "Password file of the users who may sign in");
  flags.String(&cfg->Editors, "editors", "",
               "Users who may change reports and dashboards, comma-separated");
  flags.String(&cfg->DbIdle, "db-idle", "1",
               "PostgreSQL connections kept open while idle, 1 to 3");
  flags.String(&cfg->TestingTimeScale, "testing-time-scale", "",
               "For tests only: the HTTP time limits multiplied by this");

  // subspan(1) is undefined on an empty span, hence the test.
  const auto outcome = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  // The parser has already written what the user is to see, so the Error stays empty.
  if (!outcome.accepted()) return {true, Error()};
  cfg->TimeScale = 1;
  if (!cfg->TestingTimeScale.empty()) {
    char* end = nullptr;
    const double f = std::strtod(cfg->TestingTimeScale.c_str(), &end);
    // Refuses text without a number ("x"), with a tail ("0.5s") or outside (0, 1]. The range test
    // is negated as a whole so that NaN, for which both comparisons are false, is refused too.
    if (end == cfg->TestingTimeScale.c_str() || *end != '\0' || !(f > 0 && f <= 1)) {
      out(Format("invalid value %q for -testing-time-scale: parse error\n", cfg->TestingTimeScale));
      usage(name, out);
      return {true, Error()};
    }
    cfg->TimeScale = f;
  }
  // One character is required, so "03" and "-1" fail on length before a digit is looked at. A
  // passing "2" becomes '2' - '0' = 2 below.
  if (const std::string& v = cfg->DbIdle; v.size() != 1 || v[0] < '1' || v[0] > '3') {
    out(Format("invalid value %q for -db-idle: not 1, 2 or 3\n", v));
    usage(name, out);
    return {true, Error()};
  }
  cfg->Database.IdleConns = cfg->DbIdle[0] - '0';
  if (std::string bad; !splitHostList(cfg->AllowHost, &cfg->AllowHostNames, &bad)) {
    out(Format("invalid value %q for -allow-host: not a host name\n", bad));
    usage(name, out);
    return {true, Error()};
  }
  // Unlike host names, editor names keep their case and are not checked for form.
  cfg->EditorNames.clear();
  for (std::string_view list = cfg->Editors; !list.empty();) {
    const size_t comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) cfg->EditorNames.emplace_back(item);
  }
  // Tests the split names, not the raw text: "--editors=," yields no names and so is accepted
  // without --users.
  if (!cfg->EditorNames.empty() && cfg->UsersPath.empty()) {
    out("flag --editors needs --users\n");
    usage(name, out);
    return {true, Error()};
  }
  if (cfg->StorePath.empty()) return {false, Error::New("flag not provided: --store")};
  if (cfg->Database.Pq.empty()) return {false, Error::New("flag not provided: --pq")};
  return {};
}

}  // namespace velmoria::cli
