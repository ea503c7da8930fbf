// The form decoder: fills the public fields of a record described with
// BOOST_DESCRIBE_STRUCT from parsed query or form values.
//
// A key fills the field whose name equals it without regard to letter case
// ("name" fills `Name`); keys that match no field are ignored. Supported field
// types: std::string, bool, integers, floating point, and std::vector or
// std::optional of those. A scalar field takes the first value of its key; a
// vector takes all of them. An empty value leaves the zero value. Booleans
// accept 1, t, true, on, yes and 0, f, false, off, no (any letter case).
//
// Failures are reported per key, in the order of the record's fields:
// `conversion` is true when a value did not convert to the field's type; a
// field of an unsupported type reports a failure with `conversion` false.
//
// Thread safety: pure functions over their arguments.
#ifndef VELMORIA_REST_FORM_DECODER_H_
#define VELMORIA_REST_FORM_DECODER_H_

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "rest/query.h"

namespace velmoria::rest {

struct FormDecodeFailure {
  std::string key;
  bool conversion = false;
  std::string text;
};

namespace form_internal {

bool KeyMatches(std::string_view key, std::string_view field);
bool ParseBool(std::string_view s, bool* out);
bool ParseDouble(std::string_view s, double* out);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kScalar = std::is_same_v<T, std::string> || std::is_arithmetic_v<T>;

// Converts one value; false on a conversion failure.
template <class T>
bool convertScalar(const std::string& in, T* out) {
  if (in.empty()) {
    *out = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    *out = in;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(in, out);
  } else if constexpr (std::is_integral_v<T>) {
    std::string_view s = in;
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    *out = v;
    return true;
  } else {
    double d;
    if (!ParseDouble(in, &d)) return false;
    *out = static_cast<T>(d);
    return true;
  }
}

}  // namespace form_internal

template <class T>
std::vector<FormDecodeFailure> DecodeForm(const QueryValues& values, T& dest) {
  using namespace form_internal;
  std::vector<FormDecodeFailure> failures;
  using Members =
      boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    std::string key;
    std::vector<std::string> found;
    for (const auto& [k, v] : values.Pairs()) {
      if (KeyMatches(k, member.name)) {
        if (found.empty()) key = k;
        found.push_back(v);
      }
    }
    if (found.empty()) return;
    auto& field = dest.*member.pointer;
    using F = std::remove_cvref_t<decltype(field)>;
    bool ok = true;
    if constexpr (kScalar<F>) {
      ok = convertScalar(found.front(), &field);
    } else if constexpr (IsOptional<F>::value &&
                         kScalar<typename F::value_type>) {
      typename F::value_type v{};
      ok = convertScalar(found.front(), &v);
      if (ok) field = v;
    } else if constexpr (IsVector<F>::value &&
                         kScalar<typename F::value_type>) {
      F out;
      for (const std::string& s : found) {
        typename F::value_type v{};
        if (!convertScalar(s, &v)) {
          ok = false;
          break;
        }
        out.push_back(v);
      }
      if (ok) field = std::move(out);
    } else {
      failures.push_back(
          {key, false,
           "Parameter '" + key + "': field '" + member.name +
               "' has a type the form decoder does not support"});
      return;
    }
    if (!ok) failures.push_back({key, true, "invalid value for '" + key + "'"});
  });
  return failures;
}

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_FORM_DECODER_H_
