// Model: what a storable record offers the model store.
//
// A record kind derives from ModelOf<Kind> (which supplies the encoding,
// decoding and making of empty records through the codec) and declares its
// stored fields once with VELMORIA_RECORD after the struct:
//
//   struct Note : store::ModelOf<Note> {
//     std::string Key, Text;
//     std::string_view Bucket() const override { return "notes"; }
//     std::string Identifier() override { return Key; }
//     Error Validate() const override { return {}; }
//   };
//   VELMORIA_RECORD(Note, (Key, Text))
//
// Thread safety: a record is used by one thread at a time; the store never
// shares a record between calls.
#ifndef VELMORIA_STORE_MODEL_H_
#define VELMORIA_STORE_MODEL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/codec/codec.h"

namespace velmoria::store {

class Model {
 public:
  virtual ~Model() = default;

  // Name of the bucket holding records of this kind; constant per kind.
  virtual std::string_view Bucket() const = 0;
  // The record's key in its bucket (1 to 32768 bytes). May also store the
  // key in the record before returning it.
  virtual std::string Identifier() = 0;
  // No error when the record may be stored; otherwise the error the store
  // hands back to its caller unchanged.
  virtual Error Validate() const = 0;

  // Codec hooks, supplied by ModelOf.
  // Appends the record's stored bytes to `*out` (unchanged on error).
  virtual Error encodeTo(std::string* out) const = 0;
  // Fills the record from stored bytes.
  virtual Error decodeFrom(std::string_view data) = 0;
  // A new, empty record of the same concrete kind.
  virtual std::shared_ptr<Model> newEmpty() const = 0;

 protected:
  Model() = default;
  Model(const Model&) = default;
  Model& operator=(const Model&) = default;
};

// Base of every record kind T (CRTP): encodes, decodes and makes records of
// T through its VELMORIA_RECORD declaration.
template <class T>
class ModelOf : public Model {
 public:
  Error encodeTo(std::string* out) const override {
    return codec::Encode(static_cast<const T&>(*this), out);
  }
  Error decodeFrom(std::string_view data) override {
    return codec::Decode(data, static_cast<T*>(this));
  }
  std::shared_ptr<Model> newEmpty() const override {
    return std::make_shared<T>();
  }
};

}  // namespace velmoria::store

#endif  // VELMORIA_STORE_MODEL_H_
