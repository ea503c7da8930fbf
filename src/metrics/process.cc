#include "metrics/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velmoria::metrics {

std::optional<int64_t> ResidentMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

std::optional<double> StartTimeSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks: the
  // fields are counted from the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ")"; the start time is field 22.
  unsigned long long startTicks = 0;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 22) startTicks = std::stoull(field);
  }
  std::ifstream procStat("/proc/stat");
  unsigned long long bootTime = 0;
  bool found = false;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      bootTime = std::stoull(line.substr(6));
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(bootTime) + static_cast<double>(startTicks) / ticks;
}

}  // namespace velmoria::metrics
