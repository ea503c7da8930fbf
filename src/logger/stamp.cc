/*
 * Converts a time to broken-down form in UTC or local time and leaves the text layout to
 * AppendStamp, so both stamps look alike.
 */
#include "logger/stamp.h"

#include "base/format.h"

namespace velmoria::logger {

void AppendStamp(std::string* dst, const std::tm& t) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};
  const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "???";
  AppendFormat(dst, "%s %2d %02d:%02d:%02d", month, t.tm_mday, t.tm_hour,
               t.tm_min, t.tm_sec);
}

std::string UtcStamp(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  std::string s;
  AppendStamp(&s, t);
  return s;
}

std::string LocalStamp(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  std::string s;
  AppendStamp(&s, t);
  return s;
}

}  // namespace velmoria::logger
