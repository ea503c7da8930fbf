// Fuzz target for the placeholder scanner and the value checks: no input
// may crash or read out of bounds, and what the scanner gives must hold its
// contract (valid, distinct names; a text without parameters unchanged; the
// text sent never longer than the query, since every placeholder takes at
// least as many bytes as its "$k").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report/params.h"

using namespace velmoria::report;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validName(const std::string& n) {
  if (n.empty() || n.size() > kMaxParamName) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedQuery q = ParseParams(text);
  if (q.params.empty()) check(q.text == text);
  check(q.text.size() <= text.size());
  for (size_t i = 0; i < q.params.size(); ++i) {
    const Param& p = q.params[i];
    check(validName(p.name));
    check(p.default_value.find("}}") == std::string::npos);
    check(p.default_value.empty() ||
          (p.default_value.front() != ' ' && p.default_value.front() != '\t' &&
           p.default_value.back() != ' ' && p.default_value.back() != '\t'));
    for (size_t j = 0; j < i; ++j) check(q.params[j].name != p.name);
    // Each parameter's "$k" stands in the text sent.
    check(q.text.find("$" + std::to_string(i + 1)) != std::string::npos);
  }
  if (!q.own_positional.empty()) {
    check(q.own_positional[0] == '$' && q.own_positional.size() >= 2);
    check(text.find(q.own_positional) != std::string_view::npos);
  }
  check(ParamsError(q).ok() == (q.params.empty() || q.own_positional.empty()));

  // The input's lines as the given values, one per parameter in order.
  std::vector<std::string> given;
  size_t start = 0;
  while (start <= text.size() && given.size() < q.params.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    given.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t k = 0;
  ParamValues pv = ResolveParamValues(q.params, [&](std::string_view) -> const std::string* {
    const std::string* v = k < given.size() ? &given[k] : nullptr;
    ++k;
    return v;
  });
  check(pv.values.size() == q.params.size());
  (void)IsValidUtf8(text);
  return 0;
}
