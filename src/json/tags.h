// Field tags: how a described record names its JSON members and which
// encoding options each field takes.
//
// A record attaches tags in one of two ways, both a list of {field, tag}
// pairs where `field` is the C++ member name:
//
//   struct Report {
//     std::string Id, Name;
//     static constexpr json::FieldTag json_tags[] = {{"Id", "id,nodecode"}};
//   };
//   BOOST_DESCRIBE_STRUCT(Report, (), (Id, Name))
//
// or, for a type that cannot be changed, a specialisation of json::Tags:
//
//   template <> struct velmoria::json::Tags<Other> {
//     static constexpr json::FieldTag kTags[] = {{"A", "a,omitempty"}};
//   };
//
// A tag is "name,option,option...". The name becomes the member name when it
// is made only of letters, digits and the characters
// !#$%&()*+-./:<=>?@[]^_{|}~ and blank; otherwise (empty included) the
// field's own name is used. Options: `omitempty` (leave out false, zero,
// empty text, empty or absent list or map, absent reference), `string`
// (write a boolean, number or text as a JSON string holding its JSON form),
// `noencode` (never written), `nodecode` (no effect on encoding). A tag of
// exactly "-" leaves the field out.
//
// Thread safety: pure functions and compile-time tables.
#ifndef VELMORIA_JSON_TAGS_H_
#define VELMORIA_JSON_TAGS_H_

#include <span>
#include <string_view>

#include <boost/describe/bases.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace velmoria::json {

struct FieldTag {
  std::string_view field;  // C++ member name
  std::string_view tag;    // "name,options"
};

namespace internal {
// True when T's `json_tags` is the very table of one of its described bases:
// a table is inherited by name lookup, but tags describe only the members of
// the record that declares them.
template <typename T>
constexpr bool tagsInherited() {
  bool inherited = false;
  if constexpr (boost::describe::has_describe_bases<T>::value) {
    boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_any_access>>(
        [&](auto base) {
          using B = typename decltype(base)::type;
          if constexpr (requires { B::json_tags; }) {
            if (static_cast<const void*>(B::json_tags) == static_cast<const void*>(T::json_tags))
              inherited = true;
          }
        });
  }
  return inherited;
}

template <typename T>
constexpr std::span<const FieldTag> ownTags() {
  if constexpr (requires { T::json_tags; }) {
    if (tagsInherited<T>()) return {};
    return std::span<const FieldTag>(T::json_tags);
  } else {
    return {};
  }
}
}  // namespace internal

// Primary template: the record's own `json_tags` table, or none.
// Specialisations define `static constexpr FieldTag kTags[]`.
template <typename T>
struct Tags {
  static constexpr std::span<const FieldTag> kTags = internal::ownTags<T>();
};

// The tag of member `field` of T, or the empty text.
template <typename T>
constexpr std::string_view TagOf(std::string_view field) {
  for (const FieldTag& t : Tags<T>::kTags)
    if (t.field == field) return t.tag;
  return {};
}

// A parsed tag.
struct ParsedTag {
  std::string_view name;  // the tag's name part, possibly empty or invalid
  bool skip = false;      // the tag is exactly "-"
  bool omitEmpty = false;
  bool asString = false;
  bool noEncode = false;
  bool noDecode = false;
};

ParsedTag ParseTag(std::string_view tag);

// True when `name` is a non-empty tag name that may be used as member name.
bool IsValidTagName(std::string_view name);

}  // namespace velmoria::json

#endif  // VELMORIA_JSON_TAGS_H_
