/*
 * Holds the parts of the JSON encoder that do not depend on the value's type: scalar writers,
 * Base64, member-name resolution and the loop that writes a record. The templates in the header
 * choose among them and pass one Encoder along, which carries the output, the depth and the first
 * error. A failing writer records its error and returns, leaving partial output that AppendMarshal
 * cuts off.
 */
#include "json/encode.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/float_format.h"

namespace velmoria::json {

namespace internal {

// The 1000th level is still accepted and the next one fails, which ends the recursion on cyclic
// data. A refused level is not counted, so the caller must not call Leave for it.
bool Encoder::Enter() {
  if (depth_ >= kMaxDepth) {
    Fail(Error::New("json: value nested deeper than " + std::to_string(kMaxDepth) +
                    " levels (a cycle of references?)"));
    return false;
  }
  ++depth_;
  return true;
}

namespace {

// Writes `form`, the JSON text of a number or boolean, optionally as a JSON
// string. Such forms never hold characters that need escapes.
void appendForm(Encoder& e, std::string_view form, bool quoted) {
  std::string& out = e.out();
  if (quoted) out.push_back('"');
  out.append(form);
  if (quoted) out.push_back('"');
}

// JSON has no form for NaN or the infinities. A float argument widens to double without changing
// its value.
bool checkFinite(Encoder& e, double v) {
  if (std::isfinite(v)) return true;
  e.Fail(Error::New("json: cannot encode the float value " + ShortestFloat(v)));
  return false;
}

}  // namespace

void appendBool(Encoder& e, bool v, bool quoted) { appendForm(e, v ? "true" : "false", quoted); }

void appendInt(Encoder& e, std::int64_t v, bool quoted) {
  // The longest values, the lowest signed and the highest unsigned, take 20 characters, so the
  // conversion cannot run out of room. No terminator is written; the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  appendForm(e, std::string_view(buf, r.ptr - buf), quoted);
}

void appendUint(Encoder& e, std::uint64_t v, bool quoted) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  appendForm(e, std::string_view(buf, r.ptr - buf), quoted);
}

void appendDouble(Encoder& e, double v, bool quoted) {
  if (!checkFinite(e, v)) return;
  appendForm(e, ShortestFloat(v), quoted);
}

void appendFloat(Encoder& e, float v, bool quoted) {
  if (!checkFinite(e, v)) return;
  // The fewest digits that read back to the same float (at most 9) also read
  // back unchanged through a double, whose shortest form then has exactly
  // those digits; the shared formatter applies the layout rule.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, r.ptr, d, std::chars_format::scientific);
  appendForm(e, ShortestFloat(d), quoted);
}

void appendString(Encoder& e, std::string_view v, bool quoted) {
  // With quoted set the text is encoded twice: hi comes out as "\"hi\"".
  if (quoted) {
    AppendQuoted(&e.out(), Quote(v));
  } else {
    AppendQuoted(&e.out(), v);
  }
}

void appendBase64(Encoder& e, const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string& out = e.out();
  // Each started group of three bytes gives four characters, plus two quotes: 4 bytes need 2 * 4 +
  // 2 = 10.
  out.reserve(out.size() + (n + 2) / 3 * 4 + 2);
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  // Missing bytes count as zero bits and "=" fills the group. The single byte 0x4D gives the
  // indexes 19 and 16, hence "TQ==".
  if (n - i == 1) {
    const unsigned v = p[i] << 16;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    out.append(quad, 4);
  } else if (n - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          '='};
    out.append(quad, 4);
  }
  out.push_back('"');
}

std::vector<FieldInfo> resolveFields(std::vector<FieldInfo> all) {
  // Group by name; inside a group the least deep comes first, then the
  // tagged ones.
  std::stable_sort(all.begin(), all.end(), [](const FieldInfo& a, const FieldInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.tagged && !b.tagged;
  });
  std::vector<FieldInfo> kept;
  for (size_t i = 0; i < all.size();) {
    size_t j = i + 1;
    while (j < all.size() && all[j].name == all[i].name) ++j;
    // After sorting, comparing the two strongest candidates is enough. Depths 0 and 1 leave the
    // first as winner; two untagged members at depth 1 tie, and the whole group is dropped, deeper
    // members included.
    const bool tie = j - i > 1 && all[i].depth == all[i + 1].depth &&
                     all[i].tagged == all[i + 1].tagged;
    if (!tie) kept.push_back(std::move(all[i]));
    i = j;
  }
  // Paths compare element by element, which restores declaration order: member 1 of the base at
  // position 0 has path {0, 1} and precedes the record's own member {1}.
  std::sort(kept.begin(), kept.end(),
            [](const FieldInfo& a, const FieldInfo& b) { return a.index < b.index; });
  // Building the key once here spares encodeFields the escaping for each record.
  for (FieldInfo& f : kept) {
    AppendQuoted(&f.key, f.name);
    f.key.push_back(':');
  }
  return kept;
}

void encodeFields(Encoder& e, const void* record, const std::vector<FieldInfo>& fields) {
  e.out().push_back('{');
  bool first = true;
  for (const FieldInfo& f : fields) {
    const void* p = f.get(record);
    // A skipped member leaves first untouched, so no stray comma appears.
    if (f.omitEmpty && f.isEmpty(p)) continue;
    if (!first) e.out().push_back(',');
    first = false;
    e.out().append(f.key);
    f.encode(e, p, f.quoted);
    if (e.failed()) return;
  }
  e.out().push_back('}');
}

namespace {
void encodeCString(Encoder& e, const void* p) {
  appendString(e, static_cast<const char*>(p), false);
}
}  // namespace

}  // namespace internal

// A null pointer is held as an empty string and encodes as "", unlike in ValueRef, where it
// encodes as null.
Any::Any(const char* s) : Any(std::string(s ? s : "")) {}

void Any::EncodeTo(internal::Encoder& e) const {
  if (encode_ == nullptr) {
    e.out().append("null");
    return;
  }
  encode_(e, value_.get());
}

// Keeps the caller's pointer without copying the text, so the characters must stay alive until
// encoding is done.
ValueRef::ValueRef(const char* s) : value_(s), encode_(s ? &internal::encodeCString : nullptr) {}

void ValueRef::EncodeTo(internal::Encoder& e) const {
  if (encode_ == nullptr) {
    e.out().append("null");
    return;
  }
  encode_(e, value_);
}

}  // namespace velmoria::json
