// Fuzz target: the scanner, Indent and Compact agree with one another on any
// input, and quoting any bytes gives valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/indent.h"
#include "json/quote.h"
#include "json/scanner.h"

using namespace velmoria::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const bool valid = Valid(in);
  auto indented = Indent(in, "", "\t");
  auto compact = Compact(in);
  if (indented.error.ok() != valid || compact.error.ok() != valid) abort();
  if (valid) {
    auto again = Compact(indented.value);
    if (!again.error.ok() || again.value != compact.value) abort();
    auto reindented = Indent(compact.value, "", "\t");
    if (!reindented.error.ok() || reindented.value != indented.value) abort();
  }

  if (!Valid(Quote(in))) abort();
  return 0;
}
