// The formatter against the C library's snprintf on the kinds of text the
// service builds most: log lines and the row-limit wrapper.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/format.h"

namespace velmoria {
namespace {

// The inputs live at namespace scope and are built once before main, so no benchmark loop pays for
// creating its arguments.
const std::string kId = "3fa0c9e1d2b4a5f6";
const std::string kErr = "Not found in store";
const std::string kQuery = "SELECT name, amount FROM sales WHERE day > now() - interval '7 days'";

void BM_FormatLogLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Format("handleReportShow(%s): %s", kId, kErr);
    // Nothing else reads the string, so without this call the compiler could drop the work being
    // timed.
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
  for (auto _ : state) {
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, "handleReportShow(%s): %s",
                                kId.c_str(), kErr.c_str());
    // Copying into a std::string gives this side the same kind of result as Format. snprintf
    // returns the length without the terminating NUL, here 17 + 16 + 3 + 18 = 54, well inside the
    // buffer, so n is a valid length for the copy.
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_FormatQueryWrap(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Format("SELECT * FROM ( %s\n) xs LIMIT %d", kQuery, 128);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatQueryWrap);

void BM_SnprintfQueryWrap(benchmark::State& state) {
  for (auto _ : state) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "SELECT * FROM ( %s\n) xs LIMIT %d",
                                kQuery.c_str(), 128);
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfQueryWrap);

void BM_FormatQuoted(benchmark::State& state) {
  // One short text mixes bytes that %q must escape (quotes, tab, newline) with a two-byte UTF-8
  // letter. It is built outside the loop, so only the formatting is timed.
  const std::string text = "a \"quoted\" value\twith\nescapes and caf\xc3\xa9";
  for (auto _ : state) {
    std::string s = Format("%q", text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatQuoted);

}  // namespace
}  // namespace velmoria

BENCHMARK_MAIN();
