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
  // A value of the plain range (10^-4 to 10^6) with at most six decimals:
  // the decimal n / 10^k with the fewest decimals k that reads back as v is
  // its shortest form (fewer decimals means fewer digits at a given
  // magnitude, and at this magnitude two decimals of k places never read
  // back to the same value). n is exact here: v * 10^k lies within 10^-4 of
  // it, and n / 10^k is rounded once, as reading the text would round it.
  if (const double a = std::fabs(v); a >= 1e-4 && a < 1e6) {
    static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    for (int k = 1; k <= 6; ++k) {
      const int64_t n = std::llround(a * kPow10[k]);
      if (static_cast<double>(n) / kPow10[k] != a) continue;
      if (n % 10 == 0) break;  // should have matched with fewer decimals
      const int64_t scale = static_cast<int64_t>(kPow10[k]);
      char out[32];
      size_t len = 0;
      if (v < 0) out[len++] = '-';
      len = static_cast<size_t>(std::to_chars(out + len, out + sizeof out, n / scale).ptr - out);
      out[len++] = '.';
      int64_t frac = n % scale;
      for (int i = k - 1; i >= 0; --i) {
        out[len + static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      dst->append(out, len + static_cast<size_t>(k));
      return;
    }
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
