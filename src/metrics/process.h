// Facts about this process for the process_* metrics, read from /proc.
//
// Thread safety: pure reads; callable from any thread.
#ifndef VELMORIA_METRICS_PROCESS_H_
#define VELMORIA_METRICS_PROCESS_H_

#include <cstdint>
#include <optional>

namespace velmoria::metrics {

// The resident set size in bytes (/proc/self/statm), or nothing when it
// cannot be read.
std::optional<int64_t> ResidentMemoryBytes();

// The process's start time in seconds since the Unix epoch (its start in
// clock ticks after boot, /proc/self/stat, plus the boot time of
// /proc/stat), or nothing when it cannot be read.
std::optional<double> StartTimeSeconds();

}  // namespace velmoria::metrics

#endif  // VELMORIA_METRICS_PROCESS_H_
