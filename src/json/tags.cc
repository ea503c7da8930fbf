/*
 * Splits a field tag into its name and option flags, and decides whether a name may serve as a
 * JSON member name. The two steps are separate: ParseTag returns the name unchecked, and
 * IsValidTagName has to be asked about it.
 */
#include "json/tags.h"

#include <unicode/uchar.h>

#include "json/quote.h"

namespace velmoria::json {

ParsedTag ParseTag(std::string_view tag) {
  ParsedTag p;
  // Just the exact text "-" skips the field; "-," goes on and yields the name "-".
  if (tag == "-") {
    p.skip = true;
    return p;
  }
  size_t comma = tag.find(',');
  p.name = tag.substr(0, comma);
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
  while (comma != std::string_view::npos) {
    // For the last option this becomes npos, which ends the loop once that option has been
    // handled. "a,unknown,,string" thus passes over an unknown and an empty option and still sets
    // asString.
    comma = rest.find(',');
    std::string_view opt = rest.substr(0, comma);
    if (opt == "omitempty") p.omitEmpty = true;
    else if (opt == "string") p.asString = true;
    else if (opt == "noencode") p.noEncode = true;
    else if (opt == "nodecode") p.noDecode = true;
    // Unknown options are ignored.
    if (comma != std::string_view::npos) rest = rest.substr(comma + 1);
  }
  return p;
}

bool IsValidTagName(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kPunct = "!#$%&()*+-./:<=>?@[]^_{|}~ ";
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      kPunct.find(static_cast<char>(c)) != std::string_view::npos;
      if (!ok) return false;
      ++i;
      continue;
    }
    // Non-ASCII: letters and decimal digits of any script.
    char32_t cp = 0;
    const size_t n = DecodeUtf8(name.substr(i), &cp);
    if (n == 0) return false;
    const auto u = static_cast<UChar32>(cp);
    if (!u_isalpha(u) && !u_isdigit(u)) return false;
    i += n;
  }
  return true;
}

}  // namespace velmoria::json
