#include "logger/global.h"

#include <atomic>

#include "logger/stdout.h"

namespace velmoria::logger {

namespace {

Logger* stdoutLogger() {
  // Never destroyed, so logging from static destructors stays safe.
  static Logger* const kLogger = new StdoutLogger();
  return kLogger;
}

std::atomic<Logger*> current{nullptr};

}  // namespace

Logger* Log() {
  Logger* l = current.load(std::memory_order_acquire);
  return l != nullptr ? l : stdoutLogger();
}

void SetLog(Logger* logger) {
  current.store(logger, std::memory_order_release);
}

}  // namespace velmoria::logger
