// Compiled by ctest with one VELMORIA_CASE at a time: case 0 must compile,
// every other case must be rejected with the named reason.
#include "base/format.h"

#include <string>
#include <vector>

namespace velmoria {

struct NotFormattable {};

void Check() {
  [[maybe_unused]] std::string s;
#if VELMORIA_CASE == 0
  s = Format("%s %d %q %v %x %x %v %v %%", "t", 1, std::string("q"), 2.5, 255u,
             "ab", true, Error::New("e"));
#elif VELMORIA_CASE == 1
  s = Format("%s %s", "only one");
#elif VELMORIA_CASE == 2
  s = Format("%s", "one", "two");
#elif VELMORIA_CASE == 3
  s = Format("%d", "text");
#elif VELMORIA_CASE == 4
  s = Format("%s", 42);
#elif VELMORIA_CASE == 5
  s = Format("%x", 1.5);
#elif VELMORIA_CASE == 6
  s = Format("%y", 1);
#elif VELMORIA_CASE == 7
  s = Format("trailing %", 1);
#elif VELMORIA_CASE == 8
  s = Format("%v", NotFormattable{});
#elif VELMORIA_CASE == 9
  s = Format("%d", true);
#elif VELMORIA_CASE == 10
  std::string runtime = "%s";
  s = Format(runtime, "x");
#endif
}

}  // namespace velmoria
