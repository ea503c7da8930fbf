// The primitive forms of the record encoding: unsigned and signed integers
// and length-prefixed byte strings. All multi-byte quantities are
// big-endian.
//
// Unsigned integer: 0..127 is one byte holding the value. A larger value is a
// count byte followed by the value's bytes, most significant first, without
// leading zero bytes; the count byte is the number of value bytes negated as
// an 8-bit two's-complement number (FF: one byte ... F8: eight bytes).
//
// Signed integer: v >= 0 is the unsigned integer 2v; v < 0 is the unsigned
// integer 2(-v-1)+1 (the complement of v shifted left with the low bit set).
//
// Text / byte string: an unsigned length, then that many bytes.
//
// Thread safety: the functions are pure; a Reader is used by one thread.
#ifndef VELMORIA_STORE_CODEC_VARINT_H_
#define VELMORIA_STORE_CODEC_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoria::codec {

// Fixed error texts that callers and stored data rely on.
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";

// Appends the unsigned form of `v` to `*dst`.
void PutUint(std::string* dst, uint64_t v);
// Appends the signed form of `v` to `*dst`.
void PutInt(std::string* dst, int64_t v);
// Appends the length of `s` and its bytes to `*dst`.
void PutText(std::string* dst, std::string_view s);

// Number of bytes PutUint writes for `v` (1 to 9).
size_t UintSize(uint64_t v);
// The unsigned integer that PutInt writes for `v`.
inline uint64_t IntToUint(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1
               : static_cast<uint64_t>(v) << 1;
}

// Reads primitive forms from a byte range, advancing past what it reads.
// "*this" only views the bytes: they must outlive the Reader and every
// string_view it hands out.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  size_t remaining() const { return in_.size(); }
  std::string_view rest() const { return in_; }

  // Reads an unsigned integer. Fails with "unexpected EOF" when the input
  // ends inside it and with its own text when the count byte announces more
  // than 8 bytes. On failure nothing is consumed.
  Error GetUint(uint64_t* v) {
    // One-byte values are by far the most common (deltas, short lengths).
    if (!in_.empty() && static_cast<uint8_t>(in_[0]) < 0x80) {
      *v = static_cast<uint8_t>(in_[0]);
      in_.remove_prefix(1);
      return {};
    }
    return getUintSlow(v);
  }
  // Reads a signed integer (same failures as GetUint).
  Error GetInt(int64_t* v) {
    uint64_t u = 0;
    if (Error e = GetUint(&u)) return e;
    // Low bit set: negative, the other bits are the complement.
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1))
                 : static_cast<int64_t>(u >> 1);
    return {};
  }
  // Reads a length and that many bytes. A length beyond the remaining input
  // fails with its own text (the bytes are not there).
  Error GetText(std::string_view* out);
  // Takes exactly `n` bytes; "unexpected EOF" when fewer remain.
  Error Take(size_t n, std::string_view* out);

 private:
  Error getUintSlow(uint64_t* v);

  std::string_view in_;
};

}  // namespace velmoria::codec

#endif  // VELMORIA_STORE_CODEC_VARINT_H_
