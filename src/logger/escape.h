// What a logged message may not carry as it is: a message is text from
// anywhere (a report's database error, a request's Host header), and must
// not be able to pass for a line of the service's own.
//
// EscapeLogText makes every line after the first start with a tab, so that
// no continuation line can look like a stamped line ("Mar  7 09:05:03
// [ERR] ...") or begin with a priority prefix such as "<0>" that a journal
// reading standard output would take for a severity; and it writes every
// control byte (0x00-0x1f and 0x7f) other than tab and line feed as "\xHH"
// (two lower-case hexadecimal digits), so that carriage returns, escape
// sequences and the like reach neither a terminal nor a log reader. A line
// feed that is the text's last byte ends the message and is kept as it is.
//
// Thread safety: a pure function.
#ifndef VELMORIA_LOGGER_ESCAPE_H_
#define VELMORIA_LOGGER_ESCAPE_H_

#include <string>
#include <string_view>

namespace velmoria::logger {

std::string EscapeLogText(std::string_view text);

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_ESCAPE_H_
