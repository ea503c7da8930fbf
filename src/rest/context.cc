/*
 * Turns query values and route variables into plain or typed values for page handlers. Query
 * lookups use the request's parsed query and come back empty if a piece of it was malformed. The
 * integer lookups share one parser that returns a reason text, which the calling method prefixes
 * with its own name and throws.
 */
#include "rest/context.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace velmoria::rest {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s).push_back('"');
  return out;
}

// Reads `s` as a base-10 integer with an optional sign within [lo, hi].
// Returns empty text on success, else the reason.
std::string parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  std::string_view digits = s;
  // std::from_chars accepts a leading '-' but no '+', so one '+' is dropped here. It is kept
  // before a '-', which makes "+-1" fail as a non-integer.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // On overflow from_chars still moves `end` past all the digits, so "9223372036854775808" passes
  // this test and is reported below as out of range, while "1.5" stops at the dot and fails here.
  if (digits.empty() || end != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return quoted(s).append(" is not a base-10 integer");
  }
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) {
    return quoted(s).append(" is out of range");
  }
  *out = v;
  return {};
}

}  // namespace

std::string GetUrlVar(Request& req, std::string_view key) {
  const QueryValues& q = req.Query();
  if (q.failed()) return {};
  const std::string* v = q.First(key);
  return v ? *v : std::string();
}

std::vector<std::string> GetUrlVars(Request& req, std::string_view key) {
  const QueryValues& q = req.Query();
  if (q.failed()) return {};
  return q.All(key);
}

std::string Context::MuxStringVar(std::string_view key) const {
  auto it = Request.Vars().find(key);
  return it == Request.Vars().end() ? std::string() : it->second;
}

int64_t Context::MuxInt64Var(std::string_view key) const {
  int64_t v = 0;
  std::string why = parseInt(MuxStringVar(key), std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), &v);
  if (!why.empty()) throw std::runtime_error("Context.MuxInt64Var(): " + why);
  return v;
}

int32_t Context::MuxInt32Var(std::string_view key) const {
  int64_t v = 0;
  std::string why = parseInt(MuxStringVar(key), std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), &v);
  if (!why.empty()) throw std::runtime_error("Context.MuxInt32Var(): " + why);
  // The bounds given to parseInt keep this cast from losing bits.
  return static_cast<int32_t>(v);
}

Error Context::unmarshalError(const std::vector<FormDecodeFailure>& failures) {
  if (failures.empty()) return Error();
  // The first conversion failure wins even when a failure of another kind precedes it; the
  // decoder's own text is used only when no value failed to convert.
  for (const FormDecodeFailure& f : failures) {
    if (f.conversion) return Error::New("Parameter '" + f.key + "': Invalid value");
  }
  return Error::New(failures.front().text);
}

RawHTTPHandler Wrap(HTTPHandler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    return h(Context(w, r));
  };
}

}  // namespace velmoria::rest
