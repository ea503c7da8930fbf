#include "base/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velmoria {

void AppendShortestFloat(std::string* dst, double v) {
  if (std::isnan(v)) {
    dst->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    dst->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  size_t epos = s.find('e');
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  bool neg = s[0] == '-';
  std::string_view mant = s.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  if (neg) dst->push_back('-');
  if (exp < -4 || exp >= 6) {
    dst->push_back(digits[0]);
    if (digits.size() > 1) {
      dst->push_back('.');
      dst->append(digits, 1);
    }
    dst->push_back('e');
    dst->push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) dst->push_back('0');
    dst->append(std::to_string(a));
    return;
  }
  if (exp < 0) {
    dst->append("0.");
    dst->append(static_cast<size_t>(-exp - 1), '0');
    dst->append(digits);
    return;
  }
  // 0 <= exp < 6: integer part is digits[0..exp].
  size_t ip = static_cast<size_t>(exp) + 1;
  if (digits.size() <= ip) {
    dst->append(digits);
    dst->append(ip - digits.size(), '0');
  } else {
    dst->append(digits, 0, ip);
    dst->push_back('.');
    dst->append(digits, ip);
  }
}

}  // namespace velmoria
