#include "cli/config.h"

#include "base/format.h"

namespace velmoria::cli {

Config config;

std::string UsageText(std::string_view name) {
  std::string s = "Usage:\n";
  AppendFormat(&s,
               "%s --store=/path/to/store.db --pq=\"password=X\" "
               "[--listen=127.0.0.1:9999] [--syslog [--syslog-name=velmoria]]\n",
               name);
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
      "    --vendor-assets        serve the pages' libraries from /assets/vendor/, not a CDN\n";
  return s;
}

void usage(std::string_view name, const Output& out) { out(UsageText(name)); }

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

  const auto outcome = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  if (!outcome.accepted()) return {true, Error()};
  if (cfg->StorePath.empty()) return {false, Error::New("flag not provided: --store")};
  if (cfg->Database.Pq.empty()) return {false, Error::New("flag not provided: --pq")};
  return {};
}

}  // namespace velmoria::cli
