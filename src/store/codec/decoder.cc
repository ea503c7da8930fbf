// Reading side of the record encoding. It accepts what any writer of the
// encoding produces for a record of text fields: definitions whose fields
// come in another order or include extra scalar fields, values that leave
// fields out, and bytes after the value. Every malformed input is refused
// with an error; no read goes past the input.
#include <boost/container/small_vector.hpp>
#include <string>

#include "store/codec/codec.h"
#include "store/codec/varint.h"

namespace velmoria::codec {
namespace {

using boost::container::small_vector;

// What a definition record describes.
enum class Kind { kArray, kList, kStruct, kMap, kSelfEncoded };

struct FieldDef {
  std::string_view name;
  int64_t type = 0;
};

struct TypeDef {
  uint64_t id = 0;
  Kind kind = Kind::kStruct;
  small_vector<FieldDef, 8> fields;  // struct definitions only
};

// Type definitions one value may bring along. The encoder writes one per
// value; a few more leave room for other writers' helper types. The bound
// keeps a damaged value from costing more than a few kilobytes and the
// lookups below from scanning more than this many definitions.
constexpr size_t kMaxDefinitions = 16;

// Number of fields of each record inside a definition.
constexpr uint64_t kDefinitionFields = 7;  // array, list, struct, map, 3 self
constexpr uint64_t kCommonFields = 2;      // name, id
constexpr uint64_t kStructFields = 2;      // common part, field list
constexpr uint64_t kFieldDescFields = 2;   // name, type id
constexpr uint64_t kArrayFields = 3;       // common part, element, length
constexpr uint64_t kListFields = 2;        // common part, element
constexpr uint64_t kMapFields = 3;         // common part, key, element

Error errorf(std::string text) { return Error::New(std::move(text)); }

// Reads the fields of one record whose type has `numFields` fields, calling
// readField(number) for each present field; readField consumes the value.
// With `lenientEnd` the end of the input also ends the record (a value's
// record); otherwise the end marker is required (records inside a
// definition).
template <class Fn>
Error readRecord(Reader& r, uint64_t numFields, bool lenientEnd,
                 Fn&& readField) {
  int64_t prev = -1;
  for (;;) {
    if (r.empty()) {
      if (lenientEnd) return {};
      return errorf(std::string(kErrUnexpectedEOF));
    }
    uint64_t delta = 0;
    if (Error e = r.GetUint(&delta)) return e;
    if (delta == 0) return {};
    if (static_cast<int64_t>(delta) < 0) {
      return errorf("invalid field delta " + std::to_string(delta));
    }
    // prev < numFields, so the room left is at most numFields.
    const uint64_t room = numFields - static_cast<uint64_t>(prev + 1);
    if (delta > room) {
      return errorf("field number " +
                    std::to_string(static_cast<uint64_t>(prev) + delta) +
                    " is beyond the " + std::to_string(numFields) +
                    " defined fields");
    }
    prev += static_cast<int64_t>(delta);
    if (Error e = readField(prev)) return e;
  }
}

Error readCommon(Reader& r, std::string_view* name, int64_t* id) {
  return readRecord(r, kCommonFields, false, [&](int64_t f) -> Error {
    return f == 0 ? r.GetText(name) : r.GetInt(id);
  });
}

// Reads a record whose field 0 is a common part and whose other fields are
// signed integers (array, list and map definitions).
Error readCommonAndInts(Reader& r, uint64_t numFields) {
  return readRecord(r, numFields, false, [&](int64_t f) -> Error {
    if (f == 0) {
      std::string_view name;
      int64_t id = 0;
      return readCommon(r, &name, &id);
    }
    int64_t ignored = 0;
    return r.GetInt(&ignored);
  });
}

Error readStructDef(Reader& r, TypeDef* t) {
  return readRecord(r, kStructFields, false, [&](int64_t f) -> Error {
    if (f == 0) {
      std::string_view name;
      int64_t id = 0;
      return readCommon(r, &name, &id);
    }
    uint64_t n = 0;
    if (Error e = r.GetUint(&n)) return e;
    // Every element takes at least its end marker.
    if (n > r.remaining()) {
      return errorf("list of " + std::to_string(n) +
                    " field descriptions is longer than its message");
    }
    t->fields.clear();
    t->fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      FieldDef fd;
      Error e = readRecord(r, kFieldDescFields, false, [&](int64_t g) {
        return g == 0 ? r.GetText(&fd.name) : r.GetInt(&fd.type);
      });
      if (e) return e;
      t->fields.push_back(fd);
    }
    return {};
  });
}

// Reads a definition record (the rest of a definition message's body).
Error readDefinition(Reader& r, TypeDef* t) {
  int kinds = 0;
  Error e = readRecord(r, kDefinitionFields, false, [&](int64_t f) -> Error {
    ++kinds;
    switch (f) {
      case 0:
        t->kind = Kind::kArray;
        return readCommonAndInts(r, kArrayFields);
      case 1:
        t->kind = Kind::kList;
        return readCommonAndInts(r, kListFields);
      case 2:
        t->kind = Kind::kStruct;
        return readStructDef(r, t);
      case 3:
        t->kind = Kind::kMap;
        return readCommonAndInts(r, kMapFields);
      default: {
        t->kind = Kind::kSelfEncoded;
        std::string_view name;
        int64_t id = 0;
        return readCommon(r, &name, &id);
      }
    }
  });
  if (e) return e;
  if (kinds != 1) {
    return errorf("definition of type " + std::to_string(t->id) +
                  " describes " + std::to_string(kinds) +
                  " kinds of type instead of one");
  }
  if (!r.empty()) return errorf(std::string(kErrExtraData));
  return {};
}

// Reads one message and hands out its body.
Error readMessage(Reader& in, std::string_view* body) {
  if (in.empty()) return errorf(std::string(kErrEOF));
  uint64_t n = 0;
  if (Error e = in.GetUint(&n)) return e;
  if (n >= kMaxMessageBody) return errorf(std::string(kErrInvalidMessageLength));
  return in.Take(n, body);
}

bool isSkippableScalar(int64_t type) {
  return type >= kBool && type <= kComplex;
}

Error skipScalar(Reader& r, int64_t type) {
  uint64_t ignored = 0;
  switch (type) {
    case kBytes:
    case kText: {
      std::string_view s;
      return r.GetText(&s);
    }
    case kComplex:
      if (Error e = r.GetUint(&ignored)) return e;
      return r.GetUint(&ignored);
    default:  // bool, signed, unsigned, float: one unsigned integer each
      return r.GetUint(&ignored);
  }
}

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// Decodes the value record of struct type `t` from `r` into `fields`.
Error readValue(Reader& r, const TypeDef& t, const Shape& shape,
                std::span<std::string* const> fields) {
  // Pair the defined fields with the record's fields by exact name.
  small_vector<int, 8> pairing(t.fields.size(), -1);
  size_t paired = 0;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const FieldDef& fd = t.fields[i];
    if (fd.name.empty()) {
      return errorf("field " + std::to_string(i) + " of type " +
                    std::to_string(t.id) + " has an empty name");
    }
    for (size_t j = 0; j < shape.fields.size(); ++j) {
      if (shape.fields[j] == fd.name) {
        pairing[i] = static_cast<int>(j);
        break;
      }
    }
    if (pairing[i] >= 0) {
      if (fd.type != kText) {
        return errorf("field " + quoted(fd.name) + " has type " +
                      std::to_string(fd.type) + ", but the record holds text");
      }
      ++paired;
    } else if (!isSkippableScalar(fd.type)) {
      // Lists, maps, nested records and interface values never occur in
      // records of text fields; their layout cannot be skipped safely
      // without their own definitions, so the value is refused.
      return errorf("field " + quoted(fd.name) + " has type " +
                    std::to_string(fd.type) + ", which is not a scalar type");
    }
  }
  if (!t.fields.empty() && paired == 0) {
    return errorf("no field of type " + std::to_string(t.id) +
                  " matches a field of " + std::string(shape.name));
  }
  return readRecord(r, t.fields.size(), true, [&](int64_t f) -> Error {
    const int j = pairing[static_cast<size_t>(f)];
    if (j < 0) return skipScalar(r, t.fields[static_cast<size_t>(f)].type);
    std::string_view s;
    if (Error e = r.GetText(&s)) return e;
    fields[static_cast<size_t>(j)]->assign(s);
    return {};
  });
}

}  // namespace

Error DecodeFields(std::string_view data, const Shape& shape,
                   std::span<std::string* const> fields,
                   std::string_view ownDefinition) {
  Reader in(data);
  small_vector<TypeDef, 1> types;
  if (!ownDefinition.empty() && data.starts_with(ownDefinition)) {
    // The definition this kind's encoder writes: type kFirstTypeId, a struct
    // of the shape's fields, all text.
    TypeDef& def = types.emplace_back();
    def.id = static_cast<uint64_t>(kFirstTypeId);
    for (std::string_view name : shape.fields) {
      def.fields.push_back(FieldDef{name, kText});
    }
    in = Reader(data.substr(ownDefinition.size()));
  }
  for (;;) {
    std::string_view body;
    if (Error e = readMessage(in, &body)) return e;
    Reader r(body);
    if (r.empty()) return errorf(std::string(kErrEOF));
    int64_t id = 0;
    if (Error e = r.GetInt(&id)) return e;
    if (id < 0) {
      const uint64_t t = 0 - static_cast<uint64_t>(id);
      if (t < static_cast<uint64_t>(kFirstUserTypeId)) {
        return errorf("cannot define predefined type id " + std::to_string(t));
      }
      for (const TypeDef& d : types) {
        if (d.id == t) {
          return errorf("type " + std::to_string(t) + " defined twice");
        }
      }
      if (types.size() == kMaxDefinitions) {
        return errorf("more than " + std::to_string(kMaxDefinitions) +
                      " type definitions before a value");
      }
      TypeDef& def = types.emplace_back();
      def.id = t;
      if (Error e = readDefinition(r, &def)) return e;
      continue;
    }
    const TypeDef* def = nullptr;
    for (const TypeDef& d : types) {
      if (d.id == static_cast<uint64_t>(id)) def = &d;
    }
    if (def == nullptr || def->kind != Kind::kStruct) {
      return errorf("value of type " + std::to_string(id) +
                    ", which is not a record type defined before it");
    }
    return readValue(r, *def, shape, fields);
  }
}

}  // namespace velmoria::codec
