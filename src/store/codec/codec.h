// Encoder and decoder of stored records in the self-describing record
// encoding (docs/record-encoding.md).
//
// A stored value is one stream of two messages: the definition of the
// record's type (its name and its fields' names and types), then the record
// itself. The encoder always writes both; the decoder reads messages until it
// has read one value, pairing the value's fields with the record's fields by
// name, and leaves every byte after that value unread.
//
// Record kinds are plain structs of std::string fields, declared once with
// VELMORIA_RECORD right after the struct, in the struct's namespace:
//
//   struct Note { std::string Title; std::string Body; };
//   VELMORIA_RECORD(Note, (Title, Body))
//
// The field order of that declaration is the field order of the stored
// definition; the struct's name is the stored type name.
//
// Thread safety: encoding and decoding keep no state between calls and may
// run on any number of threads at once.
#ifndef VELMORIA_STORE_CODEC_CODEC_H_
#define VELMORIA_STORE_CODEC_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>

#include "base/error.h"

namespace velmoria::codec {

// Fixed error texts that callers rely on (besides "EOF" and
// "unexpected EOF" of varint.h).
inline constexpr std::string_view kErrInvalidMessageLength =
    "invalid message length";
inline constexpr std::string_view kErrExtraData = "extra data in buffer";

// A message body must be shorter than this.
inline constexpr uint64_t kMaxMessageBody = uint64_t{1} << 30;
// The id the encoder gives to the (only) type it defines.
inline constexpr int64_t kFirstTypeId = 65;
// Ids below this are predefined and never defined in a stream.
inline constexpr int64_t kFirstUserTypeId = 64;

// Predefined type ids.
enum PredefinedType : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kText = 6,
  kComplex = 7,
  kInterface = 8,
};

// The stored shape of a record kind: the type name and its text fields.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

// The definition message of a struct type with id kFirstTypeId whose fields
// are all text.
std::string DefinitionMessage(const Shape& shape);

// Appends the value message of type kFirstTypeId carrying `values` (empty
// ones left out). A body of kMaxMessageBody bytes or more is refused and
// `*out` is left unchanged.
Error AppendValueMessage(std::span<const std::string* const> values,
                         std::string* out);

// Decodes one value from `data` into `fields`, which are the record's text
// fields in the order of `shape.fields`. On error the fields may be partly
// filled and the caller discards them.
//
// `ownDefinition`, when given, must be DefinitionMessage(shape): a stream
// that begins with exactly those bytes (as every value this system writes
// does) skips parsing them, with the same result as parsing them.
Error DecodeFields(std::string_view data, const Shape& shape,
                   std::span<std::string* const> fields,
                   std::string_view ownDefinition = {});

// ---- Generic front end over Boost.Describe ------------------------------

namespace internal {

template <template <class...> class L, class... D>
constexpr std::array<std::string_view, sizeof...(D)> fieldNames(L<D...>) {
  return {std::string_view(D::name)...};
}

template <class T, template <class...> class L, class... D>
std::array<std::string*, sizeof...(D)> fieldPointers(T& rec, L<D...>) {
  return {&(rec.*D::pointer)...};
}

template <class T, template <class...> class L, class... D>
std::array<const std::string*, sizeof...(D)> fieldPointers(const T& rec,
                                                           L<D...>) {
  return {&(rec.*D::pointer)...};
}

template <class T, template <class...> class L, class... D>
constexpr bool allText(L<D...>) {
  return (std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*
                                                      D::pointer)>,
                         std::string> &&
          ...);
}

}  // namespace internal

// What the codec knows about a record kind T declared with VELMORIA_RECORD.
template <class T>
struct Record {
  using Members =
      boost::describe::describe_members<T, boost::describe::mod_public>;
  static_assert(internal::allText<T>(Members{}),
                "every field of a stored record is a std::string");
  static constexpr auto kFieldNames = internal::fieldNames(Members{});
  static constexpr std::string_view kName = velmoriaRecordName(
      static_cast<const T*>(nullptr));
  static constexpr Shape shape() { return Shape{kName, kFieldNames}; }
};

// Appends the stored bytes of `rec` (definition then value) to `*out`. On
// error `*out` is unchanged.
template <class T>
Error Encode(const T& rec, std::string* out) {
  static const std::string definition =
      DefinitionMessage(Record<T>::shape());
  const size_t old = out->size();
  out->append(definition);
  auto ptrs = internal::fieldPointers(rec, typename Record<T>::Members{});
  Error e = AppendValueMessage(ptrs, out);
  if (e) out->resize(old);
  return e;
}

// Fills `*rec` from stored bytes. Fields the value does not carry keep their
// contents.
template <class T>
Error Decode(std::string_view data, T* rec) {
  static const std::string definition =
      DefinitionMessage(Record<T>::shape());
  auto ptrs = internal::fieldPointers(*rec, typename Record<T>::Members{});
  return DecodeFields(data, Record<T>::shape(), ptrs, definition);
}

}  // namespace velmoria::codec

// Declares the stored fields of record kind C (a parenthesised list of its
// std::string members, in stored order). Place it after the struct, in the
// struct's namespace.
#define VELMORIA_RECORD(C, Members)                          \
  BOOST_DESCRIBE_STRUCT(C, (), Members)                      \
  [[maybe_unused]] constexpr std::string_view velmoriaRecordName( \
      const C*) {                                            \
    return #C;                                               \
  }

#endif  // VELMORIA_STORE_CODEC_CODEC_H_
