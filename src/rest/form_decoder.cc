/*
 * Holds the non-template helpers of the form decoder: key matching without regard to case, and
 * strict parsing of booleans and floating-point numbers.
 */
#include "rest/form_decoder.h"

#include <cerrno>
#include <cmath>

#include "rest/http.h"

namespace velmoria::rest::form_internal {

bool KeyMatches(std::string_view key, std::string_view field) {
  return EqualFold(key, field);
}

bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view w : {"1", "t", "true", "on", "yes"}) {
    if (EqualFold(s, w)) {
      *out = true;
      return true;
    }
  }
  for (std::string_view w : {"0", "f", "false", "off", "no"}) {
    if (EqualFold(s, w)) {
      *out = false;
      return true;
    }
  }
  return false;
}

bool ParseDouble(std::string_view s, double* out) {
  std::string text(s);
  // strtod would skip leading white space, so it is refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return false;
  *out = d;
  return true;
}

}  // namespace velmoria::rest::form_internal
