/*
 * Holds helpers for web requests: content types by extension, encoding of query values, and the
 * test whether a request comes from another site. The type table is filled from built-in entries
 * and host files on the first guessMimeType call and only read afterwards. IsCrossSiteRequest goes
 * by Sec-Fetch-Site when the request has it; otherwise it brings Origin and Host to one form with
 * canonicalAuthority and compares them.
 */
#include "web/misc.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace velmoria::web {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" with the port made explicit when it is the scheme's default
// (80 for http, 443 for https), host in lower case; empty when malformed.
std::string canonicalAuthority(std::string_view authority, std::string_view scheme) {
  if (authority.empty()) return "";
  std::string host;
  std::string port;
  // The address has colons of its own, so the port is looked for after the bracket: "[::1]:9999"
  // gives host "[::1]" and port "9999".
  if (authority.front() == '[') {  // IPv6 literal
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(authority.substr(0, close + 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(authority);
    } else {
      host = std::string(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    }
  }
  if (host.empty()) return "";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  // With scheme "http", "example.com" and "example.com:" both become "example.com:80", equal to
  // the form that names the port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Leading zeros do not make another port.
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  return lower(host) + ":" + port;
}

}  // namespace

MimeTable::MimeTable() {
  types_[".js"] = "application/x-javascript";
  types_[".css"] = "text/css; charset=utf-8";
  // The browser libraries' files (vendor_assets.h), for hosts without a
  // MIME type file that names them.
  types_[".eot"] = "application/vnd.ms-fontobject";
  types_[".otf"] = "font/otf";
  types_[".svg"] = "image/svg+xml";
  types_[".ttf"] = "font/ttf";
  types_[".woff"] = "font/woff";
  types_[".woff2"] = "font/woff2";
  types_[".map"] = "application/json";
  types_[".txt"] = "text/plain; charset=utf-8";
}

void MimeTable::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) {
      line.resize(hash);
    }
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    // The charset is sought in a lower-cased copy, so "Charset=" counts as present too; the stored
    // type keeps its spelling.
    if (type.rfind("text/", 0) == 0 && lower(type).find("charset=") == std::string::npos) {
      type += "; charset=utf-8";
    }
    std::string ext;
    while (fields >> ext) types_["." + ext] = type;
  }
}

std::string MimeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return "";
  if (auto it = types_.find(ext); it != types_.end()) return it->second;
  if (auto it = types_.find(lower(ext)); it != types_.end()) return it->second;
  return "";
}

std::string_view PathExtension(std::string_view path) {
  // The index is kept one above the character read, so the unsigned counter can stop at 0, and an
  // empty path never enters the loop.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string guessMimeType(std::string_view filePath) {
  static const MimeTable table = [] {
    MimeTable t;
    for (const char* f : {"/etc/mime.types", "/etc/apache2/mime.types",
                          "/etc/apache/mime.types"}) {
      t.LoadFile(f);
    }
    return t;
  }();
  std::string type = table.Lookup(PathExtension(filePath));
  return type.empty() ? "application/octet-stream" : type;
}

std::string EncodeQuerySet(
    const std::map<std::string, std::vector<std::string>>& values) {
  static const char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string* out, std::string_view s) {
    // Works on bytes, not characters: "/" (0x2F) becomes "%2F", and a UTF-8 "ä" becomes two
    // escapes, "%C3%A4". The unsigned type keeps c >> 4 within the 16 digits.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out->push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out->push_back('+');
      } else {
        out->push_back('%');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  // std::map orders the names by their bytes.
  for (const auto& [name, list] : values) {
    // The name is repeated for each value, so "a" with "1" and "2" gives "a=1&a=2"; a name with an
    // empty list leaves no trace.
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      escape(&out, name);
      out.push_back('=');
      escape(&out, v);
    }
  }
  return out;
}

bool IsCrossSiteRequest(const rest::Request& req) {
  const rest::Headers& h = req.Header();
  // The presence of the header decides, not its content: an empty value is neither accepted word
  // and counts as cross-site.
  if (h.Has("Sec-Fetch-Site")) {
    const std::string_view site = h.Get("Sec-Fetch-Site");
    // Browsers send "none" when the user started the request, as by typing the address.
    // "same-site" is refused, since another host or port of the same site may have sent it.
    return site != "same-origin" && site != "none";
  }
  // Clients such as curl normally send neither header and are let through.
  if (!h.Has("Origin")) return false;
  const std::string_view origin = h.Get("Origin");
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // "null" and the like
  const std::string scheme = lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    authority = authority.substr(0, slash);
  }
  const std::string from = canonicalAuthority(authority, scheme);
  const std::string to = canonicalAuthority(h.Get("Host"), scheme);
  // Without the test for empty, a malformed Origin would equal a missing or malformed Host, as
  // both give empty text.
  return from.empty() || from != to;
}

}  // namespace velmoria::web
