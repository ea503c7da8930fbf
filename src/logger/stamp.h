// The time stamp of log lines: month abbreviation, day padded with a blank
// to two characters, hours:minutes:seconds ("Mar  7 09:05:03"). No year, no
// fraction, no zone.
#ifndef VELMORIA_LOGGER_STAMP_H_
#define VELMORIA_LOGGER_STAMP_H_

#include <ctime>
#include <string>

namespace velmoria::logger {

// Appends the stamp of the broken-down time `t` to `*dst`.
void AppendStamp(std::string* dst, const std::tm& t);

// The stamp of `when` in UTC and in the host's local time zone.
std::string UtcStamp(std::time_t when);
std::string LocalStamp(std::time_t when);

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_STAMP_H_
