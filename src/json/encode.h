// Marshal: the JSON encoding of C++ values.
//
//   bool                          true / false
//   integers (not plain char)     decimal
//   float, double                 fewest digits that read back to the same
//                                 value, exponent form below 1e-4 and from
//                                 1e+06 on (1e+06, 1.5e-07, 123456, 0.0001);
//                                 NaN and the infinities are errors
//   std::string, std::string_view a JSON string (AppendQuoted in quote.h)
//   std::vector<unsigned char>,   a JSON string holding standard, padded
//   std::vector<std::byte>        Base64
//   other ranges (vector, array,  a JSON array
//   list, deque, span, set)
//   maps with text keys           an object, members sorted bytewise by key
//   std::optional, T*,            null when absent, else the value held
//   std::shared_ptr, unique_ptr
//   json::Any, json::ValueRef     null when empty, else the value held
//   records described with        an object of the public members in
//   BOOST_DESCRIBE_STRUCT         declaration order (see below)
//
// Anything else (maps with other keys, complex numbers, functions, plain
// char, long double) is rejected at compile time; kEncodable<T> tells.
//
// Records: member names and options come from field tags (tags.h). The
// public members of described public bases count as members of the outer
// record, one level deeper. When several members get the same name, the
// least deep wins; among equally deep ones a single tagged one wins; any
// other tie leaves all of them out. Members are written in declaration order,
// the members of a base at the place of that base (before the record's own).
//
// Failures: NaN or infinite floats, and values nested more than kMaxDepth
// levels (which is what a cycle of shared pointers gives). On failure the
// output is discarded.
//
// Thread safety: Marshal may be called from any number of threads at once;
// the per-type member tables are built once, on first use, under the
// language's guard for static locals.
#ifndef VELMORIA_JSON_ENCODE_H_
#define VELMORIA_JSON_ENCODE_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "base/error.h"
#include "json/quote.h"
#include "json/tags.h"

namespace velmoria::json {

class Any;
class ValueRef;

namespace internal {

inline constexpr size_t kMaxDepth = 1000;

// The state of one encoding run: the output, the nesting depth and the
// first failure. Once failed, encoders stop writing.
class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}
  std::string& out() { return *out_; }
  bool failed() const { return !err_.ok(); }
  void Fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }
  // Enters one nesting level; false (and failed) when too deep.
  bool Enter();
  void Leave() { --depth_; }
  Error TakeError() { return std::move(err_); }

 private:
  std::string* out_;
  size_t depth_ = 0;
  Error err_;
};

// Scalar writers; `quoted` wraps the JSON form in a JSON string.
void appendBool(Encoder& e, bool v, bool quoted);
void appendInt(Encoder& e, std::int64_t v, bool quoted);
void appendUint(Encoder& e, std::uint64_t v, bool quoted);
void appendDouble(Encoder& e, double v, bool quoted);
void appendFloat(Encoder& e, float v, bool quoted);
void appendString(Encoder& e, std::string_view v, bool quoted);
void appendBase64(Encoder& e, const unsigned char* p, size_t n);

// ---- type classification ----

template <typename T> struct isOptional : std::false_type {};
template <typename T> struct isOptional<std::optional<T>> : std::true_type {};
template <typename T> struct isSmartPtr : std::false_type {};
template <typename T> struct isSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D> struct isSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T> struct isByteVector : std::false_type {};
template <typename A> struct isByteVector<std::vector<unsigned char, A>> : std::true_type {};
template <typename A> struct isByteVector<std::vector<std::byte, A>> : std::true_type {};

template <typename T>
inline constexpr bool isStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <typename T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::ranges::range<T>;

template <typename T>
inline constexpr bool isRecord = boost::describe::has_describe_members<T>::value;

template <typename T>
constexpr bool encodable() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return true;
  } else if constexpr (isCharType<U>) {
    return false;  // ambiguous: text or number
  } else if constexpr (std::is_integral_v<U>) {
    return true;
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return true;
  } else if constexpr (isStringLike<U> || std::is_same_v<U, Any> || std::is_same_v<U, ValueRef>) {
    return true;
  } else if constexpr (isOptional<U>::value) {
    return encodable<typename U::value_type>();
  } else if constexpr (isSmartPtr<U>::value) {
    return encodable<typename U::element_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    return !std::is_void_v<P> && !std::is_function_v<P> && encodable<P>();
  } else if constexpr (isByteVector<U>::value) {
    return true;
  } else if constexpr (MapLike<U>) {
    return isStringLike<std::remove_cv_t<typename U::key_type>> &&
           encodable<typename U::mapped_type>();
  } else if constexpr (std::ranges::range<U>) {
    return encodable<std::remove_cvref_t<std::ranges::range_reference_t<const U&>>>();
  } else if constexpr (isRecord<U>) {
    return true;
  } else {
    return false;
  }
}

}  // namespace internal

// True when Marshal accepts values of type T. For records this looks at the
// record itself, not its members (those are checked when encoded).
template <typename T>
inline constexpr bool kEncodable = internal::encodable<T>();

// An owning, type-erased value: the JSON counterpart of "any value". Empty
// (default-constructed) encodes as null. Copies share the held value.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(const char* s);
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any> && kEncodable<std::decay_t<T>>)
  Any(T&& v);

  bool empty() const { return encode_ == nullptr; }
  void EncodeTo(internal::Encoder& e) const;

 private:
  std::shared_ptr<const void> value_;
  void (*encode_)(internal::Encoder&, const void*) = nullptr;
};

// A non-owning reference to a value to encode, or nothing (default or
// std::nullopt). REQUIRES: the referenced value outlives every use of the
// reference; in practice a ValueRef is a parameter for the duration of one
// call.
class ValueRef {
 public:
  ValueRef() = default;
  ValueRef(std::nullopt_t) {}
  ValueRef(const char* s);
  template <typename T>
    requires(!std::is_same_v<T, ValueRef> && !std::is_same_v<T, std::nullopt_t> &&
             !std::is_array_v<T> && kEncodable<T>)
  ValueRef(const T& v);

  bool empty() const { return encode_ == nullptr; }
  void EncodeTo(internal::Encoder& e) const;

 private:
  const void* value_ = nullptr;
  void (*encode_)(internal::Encoder&, const void*) = nullptr;
};

namespace internal {

template <typename T>
void encodeValue(Encoder& e, const T& v, bool quoted);

// One member of a record as the encoder sees it.
struct FieldInfo {
  std::string name;
  std::string key;  // the quoted name and ':'
  bool tagged = false;
  size_t depth = 0;
  std::vector<size_t> index;  // position path through bases and members
  bool omitEmpty = false;
  bool quoted = false;
  const void* (*get)(const void* record) = nullptr;
  void (*encode)(Encoder&, const void* field, bool quoted) = nullptr;
  bool (*isEmpty)(const void* field) = nullptr;
};

// Applies the naming tie rules and declaration order; fills `key`.
std::vector<FieldInfo> resolveFields(std::vector<FieldInfo> all);
// Writes the object of a record whose members are `fields`.
void encodeFields(Encoder& e, const void* record, const std::vector<FieldInfo>& fields);

template <typename T>
bool isEmptyValue(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (isStringLike<U>) {
    return v.empty();
  } else if constexpr (std::is_same_v<U, Any>) {
    return v.empty();
  } else if constexpr (isOptional<U>::value) {
    // An optional list or map stands for a list that may be absent: both
    // absent and empty count as empty.
    if (!v) return true;
    using V = typename U::value_type;
    if constexpr (std::ranges::sized_range<const V&> && !isRecord<V> && !isStringLike<V>)
      return std::ranges::empty(*v);
    return false;
  } else if constexpr (isSmartPtr<U>::value || std::is_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (std::ranges::sized_range<const U&> && !isRecord<U>) {
    return std::ranges::empty(v);
  } else {
    return false;
  }
}

// True for the kinds the `string` option applies to: booleans, numbers and
// texts, also behind an optional or a pointer.
template <typename T>
constexpr bool quotable() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_arithmetic_v<U> || isStringLike<U>) {
    return true;
  } else if constexpr (isOptional<U>::value) {
    return quotable<typename U::value_type>();
  } else if constexpr (isSmartPtr<U>::value) {
    return quotable<typename U::element_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return quotable<std::remove_pointer_t<U>>();
  } else {
    return false;
  }
}

template <typename Root, typename Cur>
void collectFields(std::vector<FieldInfo>* out, size_t depth, const std::vector<size_t>& index) {
  namespace bd = boost::describe;
  size_t pos = 0;
  boost::mp11::mp_for_each<bd::describe_bases<Cur, bd::mod_public>>([&](auto base) {
    using Base = typename decltype(base)::type;
    static_assert(isRecord<Base>, "json: a base of a described record must be described too");
    std::vector<size_t> sub = index;
    sub.push_back(pos++);
    collectFields<Root, Base>(out, depth + 1, sub);
  });
  boost::mp11::mp_for_each<bd::describe_members<Cur, bd::mod_public>>([&](auto member) {
    using Desc = decltype(member);
    using M = std::remove_cvref_t<decltype(std::declval<const Cur&>().*Desc::pointer)>;
    static_assert(kEncodable<M>, "json: this member's type cannot be encoded");
    const size_t myPos = pos++;
    const ParsedTag tag = ParseTag(TagOf<Cur>(Desc::name));
    if (tag.skip || tag.noEncode) return;
    FieldInfo f;
    f.tagged = IsValidTagName(tag.name);
    f.name = f.tagged ? std::string(tag.name) : std::string(Desc::name);
    f.depth = depth;
    f.index = index;
    f.index.push_back(myPos);
    f.omitEmpty = tag.omitEmpty;
    f.quoted = tag.asString && quotable<M>();
    f.get = [](const void* record) -> const void* {
      const Cur& c = *static_cast<const Root*>(record);
      return &(c.*Desc::pointer);
    };
    f.encode = [](Encoder& e, const void* p, bool q) {
      encodeValue(e, *static_cast<const M*>(p), q);
    };
    f.isEmpty = [](const void* p) { return isEmptyValue(*static_cast<const M*>(p)); };
    out->push_back(std::move(f));
  });
}

// Every tag of T names a described member of T (checked at compile time).
template <typename T>
constexpr bool tagsNameMembers() {
  namespace bd = boost::describe;
  for (const FieldTag& t : Tags<T>::kTags) {
    bool found = false;
    boost::mp11::mp_for_each<
        bd::describe_members<T, bd::mod_public | bd::mod_protected | bd::mod_private>>(
        [&](auto member) {
          if (t.field == std::string_view(decltype(member)::name)) found = true;
        });
    if (!found) return false;
  }
  return true;
}

template <typename T>
const std::vector<FieldInfo>& fieldsOf() {
  static_assert(tagsNameMembers<T>(), "json: a field tag names no member of the record");
  static const std::vector<FieldInfo> fields = [] {
    std::vector<FieldInfo> all;
    collectFields<T, T>(&all, 0, {});
    return resolveFields(std::move(all));
  }();
  return fields;
}

template <typename T>
struct dependentFalse : std::false_type {};

template <typename T>
void encodeValue(Encoder& e, const T& v, bool quoted) {
  using U = std::remove_cv_t<T>;
  if (e.failed()) return;
  if constexpr (std::is_same_v<U, bool>) {
    appendBool(e, v, quoted);
  } else if constexpr (isCharType<U>) {
    static_assert(dependentFalse<U>::value, "json: plain character types are not encoded");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    appendInt(e, v, quoted);
  } else if constexpr (std::is_integral_v<U>) {
    appendUint(e, v, quoted);
  } else if constexpr (std::is_same_v<U, float>) {
    appendFloat(e, v, quoted);
  } else if constexpr (std::is_same_v<U, double>) {
    appendDouble(e, v, quoted);
  } else if constexpr (isStringLike<U>) {
    appendString(e, v, quoted);
  } else if constexpr (std::is_same_v<U, Any> || std::is_same_v<U, ValueRef>) {
    v.EncodeTo(e);
  } else if constexpr (isOptional<U>::value || isSmartPtr<U>::value || std::is_pointer_v<U>) {
    static_assert(kEncodable<U>, "json: this type cannot be encoded");
    if (!v) {
      e.out().append("null");
      return;
    }
    if (!e.Enter()) return;
    encodeValue(e, *v, quoted);
    e.Leave();
  } else if constexpr (isByteVector<U>::value) {
    appendBase64(e, reinterpret_cast<const unsigned char*>(v.data()), v.size());
  } else if constexpr (MapLike<U>) {
    static_assert(kEncodable<U>, "json: maps need text keys and encodable values");
    if (!e.Enter()) return;
    using Entry = std::pair<std::string_view, const typename U::mapped_type*>;
    std::vector<Entry> entries;
    entries.reserve(std::ranges::size(v));
    for (const auto& [k, val] : v) entries.emplace_back(std::string_view(k), &val);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    std::string& out = e.out();
    out.push_back('{');
    bool first = true;
    for (const Entry& en : entries) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(&out, en.first);
      out.push_back(':');
      encodeValue(e, *en.second, false);
      if (e.failed()) return;
    }
    out.push_back('}');
    e.Leave();
  } else if constexpr (std::ranges::range<U>) {
    static_assert(kEncodable<U>, "json: the elements of this list cannot be encoded");
    if (!e.Enter()) return;
    e.out().push_back('[');
    bool first = true;
    for (const auto& el : v) {
      if (!first) e.out().push_back(',');
      first = false;
      encodeValue(e, el, false);
      if (e.failed()) return;
    }
    e.out().push_back(']');
    e.Leave();
  } else if constexpr (isRecord<U>) {
    if (!e.Enter()) return;
    encodeFields(e, &v, fieldsOf<U>());
    e.Leave();
  } else {
    static_assert(dependentFalse<U>::value, "json: this type cannot be encoded");
  }
}

template <typename T>
void encodeErased(Encoder& e, const void* p) {
  encodeValue(e, *static_cast<const T*>(p), false);
}

}  // namespace internal

template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Any> && kEncodable<std::decay_t<T>>)
Any::Any(T&& v)
    : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(v))),
      encode_(&internal::encodeErased<std::decay_t<T>>) {}

template <typename T>
  requires(!std::is_same_v<T, ValueRef> && !std::is_same_v<T, std::nullopt_t> &&
           !std::is_array_v<T> && kEncodable<T>)
ValueRef::ValueRef(const T& v) : value_(&v), encode_(&internal::encodeErased<T>) {}

// Appends the JSON encoding of `v` to `*dst`. On failure `*dst` is left as it
// was and the error says why.
template <typename T>
Error AppendMarshal(std::string* dst, const T& v) {
  static_assert(kEncodable<T>, "json: this type cannot be encoded");
  internal::Encoder e(dst);
  const size_t mark = dst->size();
  internal::encodeValue(e, v, false);
  Error err = e.TakeError();
  if (err) dst->resize(mark);
  return err;
}

// The JSON encoding of `v`, or the empty text and an error.
template <typename T>
Result<std::string> Marshal(const T& v) {
  Result<std::string> r;
  r.error = AppendMarshal(&r.value, v);
  return r;
}

}  // namespace velmoria::json

#endif  // VELMORIA_JSON_ENCODE_H_
