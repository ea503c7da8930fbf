// The process-wide current logger.
//
// It starts as a standard-output logger with no threshold, so messages
// logged before start-up chooses a back-end go to standard output. Start-up
// may replace it once with SetLog, before serving starts.
//
// Thread safety: Log() may be called from any thread. SetLog is meant for
// start-up and tests: the replaced logger must stay alive while another
// thread may still be using it.
#ifndef VELMORIA_LOGGER_GLOBAL_H_
#define VELMORIA_LOGGER_GLOBAL_H_

#include "logger/types.h"

namespace velmoria::logger {

// The current logger; never null.
Logger* Log();

// Makes `logger` the current logger; null restores the standard-output
// logger. The caller keeps ownership and keeps `*logger` alive until it is
// replaced.
void SetLog(Logger* logger);

}  // namespace velmoria::logger

#endif  // VELMORIA_LOGGER_GLOBAL_H_
