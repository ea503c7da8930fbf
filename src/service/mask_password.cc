#include "service/mask_password.h"

#include <algorithm>
#include <cctype>

namespace velmoria::service {

namespace {

constexpr std::string_view kMask = "********";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape is kept as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void addText(std::vector<std::string>* out, std::string_view s) {
  if (s.empty()) return;
  if (std::find(out->begin(), out->end(), s) == out->end()) out->emplace_back(s);
}

// postgresql://[user[:password]@][host][/db][?name=value&...]
void uriPasswords(std::string_view uri, std::vector<std::string>* out) {
  std::string_view rest = uri.substr(uri.find("://") + 3);
  const size_t query = rest.find('?');
  std::string_view authority = rest.substr(0, query);
  // The user information ends at the last "@" (a password may hold "@" or
  // "/" when the writer forgot to escape them).
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
      const std::string_view password = user.substr(colon + 1);
      addText(out, password);
      addText(out, percentDecoded(password));
    }
  }
  if (query == std::string_view::npos) return;
  std::string_view params = rest.substr(query + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && equalsNoCase(param.substr(0, eq), "password")) {
      addText(out, param.substr(eq + 1));
      addText(out, percentDecoded(param.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
}

// keyword = value ..., values bare (up to a blank) or in single quotes,
// with backslash escapes in both.
void keywordPasswords(std::string_view s, std::vector<std::string>* out) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) return;
    const size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isBlank(s[i])) ++i;
    const std::string_view keyword = s.substr(keyStart, i - keyStart);
    skipBlanks();
    if (i >= s.size() || s[i] != '=') continue;  // a word without a value
    ++i;
    skipBlanks();
    const size_t valueStart = i;
    std::string value;
    bool quoted = false;
    if (i < s.size() && s[i] == '\'') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      if (i < s.size()) ++i;  // the closing quote
    } else {
      while (i < s.size() && !isBlank(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    if (!equalsNoCase(keyword, "password")) continue;
    const std::string_view written = s.substr(valueStart, i - valueStart);
    addText(out, written);
    addText(out, value);
    if (quoted) {
      addText(out, written.substr(1, written.size() > 1 && written.back() == '\''
                                          ? written.size() - 2
                                          : written.size() - 1));
      continue;
    }
    // Words after a bare password up to the next "keyword=" are most likely
    // the rest of a password with a blank in it.
    while (true) {
      skipBlanks();
      const size_t wordStart = i;
      while (i < s.size() && !isBlank(s[i]) && s[i] != '=') ++i;
      size_t j = i;
      while (j < s.size() && isBlank(s[j])) ++j;
      if (i == wordStart || (j < s.size() && s[j] == '=')) {
        i = wordStart;
        break;
      }
      addText(out, s.substr(wordStart, i - wordStart));
    }
  }
}

}  // namespace

std::vector<std::string> PasswordTexts(std::string_view conninfo) {
  std::vector<std::string> out;
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    uriPasswords(conninfo, &out);
  } else {
    keywordPasswords(conninfo, &out);
  }
  // Longer texts first, so that a text inside another is not masked apart.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string MaskPassword(std::string_view message, std::string_view conninfo) {
  std::string out(message);
  const std::vector<std::string> secrets = PasswordTexts(conninfo);
  if (secrets.empty()) return out;
  // The library's syntax messages quote the piece of the string where it
  // stopped ('missing "=" after "..." in connection info string'); with a
  // password in the string, that piece may be any part of it (a password
  // quoted wrongly, 'S3cret'Pw), so all of it is hidden.
  static constexpr std::string_view kAfter = "after \"";
  if (const size_t after = out.find(kAfter); after != std::string::npos) {
    const size_t from = after + kAfter.size();
    const size_t to = out.rfind('"');
    if (to != std::string::npos && to > from) out.replace(from, to - from, kMask);
  }
  // A password shows as a token of its own: an occurrence counts only where
  // it does not run on into letters or digits around it (so a one-letter
  // password does not mask every such letter of the message).
  auto wordByte = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_' || u >= 0x80;
  };
  for (const std::string& secret : secrets) {
    size_t at = out.find(secret);
    while (at != std::string::npos) {
      const size_t end = at + secret.size();
      const bool startOk = at == 0 || !wordByte(out[at - 1]) || !wordByte(secret.front());
      const bool endOk = end == out.size() || !wordByte(out[end]) || !wordByte(secret.back());
      if (startOk && endOk) {
        out.replace(at, secret.size(), kMask);
        at = out.find(secret, at + kMask.size());
      } else {
        at = out.find(secret, at + 1);
      }
    }
  }
  return out;
}

}  // namespace velmoria::service
