// The shortest text form of a 64-bit float, used wherever the system prints
// a float: table cells, JSON numbers and float-to-text conversions.
//
// The digits are the fewest that read back to the same value. The exponent
// form (mantissa, "e", sign, at least two exponent digits: 1e+06, 2.5e-05,
// 1.234567e+06) is used when the decimal exponent is below -4 or is 6 or
// more; otherwise the plain decimal form (123456.5, 0.001, 100000).
// NaN prints as "NaN", the infinities as "+Inf" and "-Inf".
#ifndef VELMORIA_BASE_FLOAT_FORMAT_H_
#define VELMORIA_BASE_FLOAT_FORMAT_H_

#include <string>

namespace velmoria {

// Appends the shortest form of `v` to `*dst`.
void AppendShortestFloat(std::string* dst, double v);

inline std::string ShortestFloat(double v) {
  std::string s;
  AppendShortestFloat(&s, v);
  return s;
}

}  // namespace velmoria

#endif  // VELMORIA_BASE_FLOAT_FORMAT_H_
