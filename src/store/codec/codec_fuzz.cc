// Fuzz target for the record decoder: any input must decode or be refused
// without a crash or a read outside the input (the address sanitizer checks
// the reads; the input is copied into an exactly sized buffer). A record that
// decodes must survive an encode/decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "store/codec/codec.h"

namespace {

struct Report {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Query;
};
VELMORIA_RECORD(Report, (Id, Name, Type, Query))

// A second shape, so inputs also meet a record with other field names.
struct Note {
  std::string Title;
  std::string Body;
};
VELMORIA_RECORD(Note, (Title, Body))

bool same(const Report& a, const Report& b) {
  return a.Id == b.Id && a.Name == b.Name && a.Type == b.Type &&
         a.Query == b.Query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view in(copy.get(), size);

  Note n;
  if (velmoria::Error e = velmoria::codec::Decode(in, &n)) {
    if (e.message().empty()) std::abort();
  }

  Report r;
  if (velmoria::Error e = velmoria::codec::Decode(in, &r)) {
    if (e.message().empty()) std::abort();  // every refusal says why
    return 0;
  }
  std::string again;
  if (velmoria::codec::Encode(r, &again)) std::abort();
  Report back;
  if (velmoria::codec::Decode(again, &back) || !same(back, r)) std::abort();
  return 0;
}
