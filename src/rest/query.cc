#include "rest/query.h"

#include "base/ascii.h"

namespace velmoria::rest {

namespace {

bool unescape(std::string_view in, bool plusIsBlank, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Characters that stand unescaped in a path segment besides letters and
// digits: unreserved marks, sub-delimiters, ":" and "@", and "/" itself.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Appends `s` with every byte that `keep` rejects as "%XX" (upper-case
// hexadecimal), or a blank as "+" when `spaceAsPlus`.
void appendEscaped(std::string* out, std::string_view s, bool (*keep)(unsigned char),
                   bool spaceAsPlus) {
  for (unsigned char c : s) {
    if (keep(c)) {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHexUpper[c >> 4]);
      out->push_back(kHexUpper[c & 15]);
    }
  }
}

}  // namespace

const std::string* QueryValues::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool QueryUnescape(std::string_view in, std::string* out) {
  return unescape(in, true, out);
}

bool PathUnescape(std::string_view in, std::string* out) {
  return unescape(in, false, out);
}

namespace {

// Calls piece(rawKey, rawValue) for each non-empty piece of `raw`, split at
// "&" and ";" and then at its first "=", still escaped; stops when it
// returns false.
template <class Piece>
void forEachPiece(std::string_view raw, Piece piece) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view text = raw.substr(start, end - start);
    start = end + 1;
    if (text.empty()) continue;
    std::string_view rawKey = text, rawValue;
    if (size_t eq = text.find('='); eq != std::string_view::npos) {
      rawKey = text.substr(0, eq);
      rawValue = text.substr(eq + 1);
    }
    if (!piece(rawKey, rawValue)) return;
  }
}

}  // namespace

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  forEachPiece(raw, [&](std::string_view rawKey, std::string_view rawValue) {
    std::string key, value;
    if (!QueryUnescape(rawKey, &key) || !QueryUnescape(rawValue, &value)) {
      values.MarkFailed();
    } else {
      values.Add(std::move(key), std::move(value));
    }
    return true;
  });
  return values;
}

namespace {

// Whether the raw key `rawKey` unescapes to `key` (`scratch` is scratch
// space).
bool keyMatches(std::string_view rawKey, std::string_view key, std::string* scratch) {
  // Decoding shrinks a key by at most a factor of three ("%XX" is one
  // byte): longer or shorter raw keys cannot match. A key without escapes
  // compares as it is; only others are decoded.
  if (rawKey.size() < key.size() || rawKey.size() > 3 * key.size()) return false;
  if (rawKey.find_first_of("%+") == std::string_view::npos) return rawKey == key;
  return QueryUnescape(rawKey, scratch) && *scratch == key;
}

}  // namespace

bool FindQueryValue(std::string_view raw, std::string_view key, std::string* out) {
  std::string scratch;
  bool found = false;
  forEachPiece(raw, [&](std::string_view rawKey, std::string_view rawValue) {
    if (!keyMatches(rawKey, key, &scratch)) return true;
    found = QueryUnescape(rawValue, out);
    return !found;
  });
  if (!found) out->clear();
  return found;
}

void ForEachQueryValue(std::string_view raw, std::string_view key,
                       const std::function<bool(std::string_view value)>& fn) {
  std::string scratch, value;
  forEachPiece(raw, [&](std::string_view rawKey, std::string_view rawValue) {
    if (!keyMatches(rawKey, key, &scratch)) return true;
    if (!QueryUnescape(rawValue, &value)) return true;
    return fn(value);
  });
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscaped(&out, path, pathSafe, /*spaceAsPlus=*/false);
  return out;
}

void AppendQueryEscaped(std::string* out, std::string_view s) {
  appendEscaped(out, s, unreserved, /*spaceAsPlus=*/true);
}

}  // namespace velmoria::rest
