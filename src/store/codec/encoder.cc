// Writing side of the record encoding: a struct definition message and a
// value message, byte for byte as the decoder of every writer expects them.
#include <string>

#include "store/codec/codec.h"
#include "store/codec/varint.h"

namespace velmoria::codec {
namespace {

// Field numbers inside a definition record and the records it holds.
constexpr uint64_t kDefStructField = 2;  // definition record: struct definition

// Appends a whole message (length, then body).
void appendMessage(std::string* out, std::string_view body) {
  PutUint(out, body.size());
  out->append(body);
}

}  // namespace

std::string DefinitionMessage(const Shape& shape) {
  std::string body;
  PutInt(&body, -kFirstTypeId);
  // Definition record: only its struct definition is present.
  PutUint(&body, kDefStructField + 1);
  // Struct definition, field 0: the common part (name, id), held by value.
  PutUint(&body, 1);
  PutUint(&body, 1);
  PutText(&body, shape.name);
  PutUint(&body, 1);
  PutInt(&body, kFirstTypeId);
  body.push_back(0);
  // Struct definition, field 1: the list of field descriptions (left out
  // when empty, like every empty list).
  if (!shape.fields.empty()) {
    PutUint(&body, 1);
    PutUint(&body, shape.fields.size());
  }
  for (std::string_view name : shape.fields) {
    // Field description: name (field 0, left out when empty), type id
    // (field 1), end marker.
    if (!name.empty()) {
      PutUint(&body, 1);
      PutText(&body, name);
    }
    PutUint(&body, name.empty() ? 2 : 1);
    PutInt(&body, kText);
    body.push_back(0);
  }
  body.push_back(0);  // end of the struct definition
  body.push_back(0);  // end of the definition record
  std::string out;
  appendMessage(&out, body);
  return out;
}

Error AppendValueMessage(std::span<const std::string* const> values,
                         std::string* out) {
  // Size the body first so the length can be written in front of it without
  // building the body separately.
  uint64_t body = UintSize(IntToUint(kFirstTypeId)) + 1;  // id, end marker
  int64_t prev = -1;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = *values[i];
    if (v.empty()) continue;
    const int64_t num = static_cast<int64_t>(i);
    body += UintSize(static_cast<uint64_t>(num - prev)) + UintSize(v.size()) +
            v.size();
    prev = num;
  }
  if (body >= kMaxMessageBody) {
    return Error::New("record too large: its encoded body of " +
                      std::to_string(body) + " bytes reaches the limit of " +
                      std::to_string(kMaxMessageBody));
  }
  out->reserve(out->size() + UintSize(body) + body);
  PutUint(out, body);
  PutInt(out, kFirstTypeId);
  prev = -1;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = *values[i];
    if (v.empty()) continue;
    const int64_t num = static_cast<int64_t>(i);
    PutUint(out, static_cast<uint64_t>(num - prev));
    PutText(out, v);
    prev = num;
  }
  out->push_back(0);
  return {};
}

}  // namespace velmoria::codec
