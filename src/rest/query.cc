#include "rest/query.h"

namespace velmoria::rest {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, bool plusIsBlank, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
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

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string_view rawKey = piece, rawValue;
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    std::string key, value;
    if (!QueryUnescape(rawKey, &key) || !QueryUnescape(rawValue, &value)) {
      values.MarkFailed();
      continue;
    }
    values.Add(std::move(key), std::move(value));
  }
  return values;
}

bool FindQueryValue(std::string_view raw, std::string_view key, std::string* out) {
  std::string scratch;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string_view rawKey = piece, rawValue;
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    // Decoding shrinks a key by at most a factor of three ("%XX" is one
    // byte): longer or shorter raw keys cannot match. A key without escapes
    // compares as it is; only others are decoded.
    if (rawKey.size() < key.size() || rawKey.size() > 3 * key.size()) continue;
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != key) continue;
    } else if (!QueryUnescape(rawKey, &scratch) || scratch != key) {
      continue;
    }
    if (QueryUnescape(rawValue, out)) return true;
  }
  out->clear();
  return false;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace velmoria::rest
