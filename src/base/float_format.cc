#include "base/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
  // A whole number below 10^6 is written as that integer: its shortest
  // digits are its own, in plain form.
  if (v == std::trunc(v) && std::fabs(v) < 1e6 && !(v == 0 && std::signbit(v))) {
    char buf[16];
    const auto e = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    dst->append(buf, static_cast<size_t>(e.ptr - buf));
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+xx"; the
  // exponent always has its sign and at least two digits.
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = r.ptr;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[32];
  size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool expNeg = *p++ == '-';
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (expNeg) exp = -exp;

  // The text is put together here and appended once.
  char out[64];
  size_t n = 0;
  auto put = [&](const char* from, size_t count) {
    std::memcpy(out + n, from, count);
    n += count;
  };
  if (neg) out[n++] = '-';
  if (exp < -4 || exp >= 6) {
    out[n++] = digits[0];
    if (nd > 1) {
      out[n++] = '.';
      put(digits + 1, nd - 1);
    }
    out[n++] = 'e';
    out[n++] = exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out[n++] = '0';
    const auto e = std::to_chars(out + n, out + sizeof out, a);
    n = static_cast<size_t>(e.ptr - out);
  } else if (exp < 0) {
    put("0.", 2);
    std::memset(out + n, '0', static_cast<size_t>(-exp - 1));
    n += static_cast<size_t>(-exp - 1);
    put(digits, nd);
  } else {
    // 0 <= exp < 6: the integer part is digits[0..exp].
    const size_t ip = static_cast<size_t>(exp) + 1;
    if (nd <= ip) {
      put(digits, nd);
      std::memset(out + n, '0', ip - nd);
      n += ip - nd;
    } else {
      put(digits, ip);
      out[n++] = '.';
      put(digits + ip, nd - ip);
    }
  }
  dst->append(out, n);
}

}  // namespace velmoria
