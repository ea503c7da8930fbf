/*
 * Passes messages that clear the threshold to the syslog client, formatted and escaped, with
 * levels 1..8 shifted to severities 0..7.
 */
#include "logger/syslog.h"

#include <stdexcept>

#include "logger/escape.h"

namespace velmoria::logger {

Error SyslogLogger::Close() {
  if (!logger_) return Error();
  return logger_->Close();
}

void SyslogLogger::LogArgs(Level lvl, std::string_view msg, FormatArgs args) {
  if (!Passes(minLevel_.load(std::memory_order_relaxed), lvl)) return;
  // Comes after the threshold test, so level 9 throws at threshold 0 but is dropped at 6, and
  // before the null test, so it throws even without a connection.
  if (lvl < kEmerg || lvl > kDebug) throw std::logic_error("Unhandled log level");
  if (!logger_) return;
  // Continuation lines start with a tab, control bytes are escaped.
  const std::string text = EscapeLogText(VFormat(msg, args));
  (void)logger_->Write(static_cast<int>(lvl - 1), text);
}

Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(
    std::string name, int prio, std::vector<std::string> paths) {
  auto [client, err] = SyslogClient::Dial(prio, std::move(name), std::move(paths));
  return {std::make_unique<SyslogLogger>(std::move(client)), err};
}

}  // namespace velmoria::logger
