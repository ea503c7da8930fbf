/*
 * Turns integers and byte strings into their encoded bytes and reads them back. PutInt and PutText
 * both write through PutUint; UintSize works out the same length without writing, so the two must
 * agree for every value. Reader moves its view forward on success and leaves it where it was on
 * failure.
 */
#include "store/codec/varint.h"

namespace velmoria::codec {

size_t UintSize(uint64_t v) {
  if (v < 0x80) return 1;
  size_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n + 1;
}

void PutUint(std::string* dst, uint64_t v) {
  if (v < 0x80) {
    dst->push_back(static_cast<char>(v));
    return;
  }
  // Room for the count byte and at most eight value bytes. For 300, n is 2: the count byte is -2
  // (FE), and the loop fills 2C, then 01, from the back, giving FE 01 2C.
  char buf[9];
  size_t n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  buf[0] = static_cast<char>(static_cast<uint8_t>(-static_cast<int>(n)));
  for (size_t i = 0; i < n; ++i) {
    buf[n - i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  dst->append(buf, n + 1);
}

void PutInt(std::string* dst, int64_t v) { PutUint(dst, IntToUint(v)); }

void PutText(std::string* dst, std::string_view s) {
  PutUint(dst, s.size());
  dst->append(s);
}

Error Reader::getUintSlow(uint64_t* v) {
  if (in_.empty()) return Error::New(std::string(kErrUnexpectedEOF));
  const uint8_t first = static_cast<uint8_t>(in_[0]);
  if (first < 0x80) {
    *v = first;
    in_.remove_prefix(1);
    return {};
  }
  // The count byte is the negated number of value bytes.
  const size_t n = static_cast<uint8_t>(-static_cast<int8_t>(first));
  if (n > 8) {
    return Error::New("invalid unsigned integer: more than 8 bytes");
  }
  if (in_.size() < n + 1) return Error::New(std::string(kErrUnexpectedEOF));
  uint64_t x = 0;
  for (size_t i = 1; i <= n; ++i) {
    x = (x << 8) | static_cast<uint8_t>(in_[i]);
  }
  *v = x;
  in_.remove_prefix(n + 1);
  return {};
}

Error Reader::GetText(std::string_view* out) {
  std::string_view saved = in_;
  uint64_t n = 0;
  if (Error e = GetUint(&n)) return e;
  if (n > in_.size()) {
    const size_t left = in_.size();
    // GetUint has already consumed the length, so the view is put back to before it.
    in_ = saved;
    return Error::New("text length " + std::to_string(n) + " exceeds the " +
                      std::to_string(left) + " bytes left in the message");
  }
  *out = in_.substr(0, n);
  in_.remove_prefix(n);
  return {};
}

Error Reader::Take(size_t n, std::string_view* out) {
  if (n > in_.size()) return Error::New(std::string(kErrUnexpectedEOF));
  *out = in_.substr(0, n);
  in_.remove_prefix(n);
  return {};
}

}  // namespace velmoria::codec
