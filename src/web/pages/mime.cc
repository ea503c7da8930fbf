/*
 * Maps file paths to content types. A constructor fills the built-in entries, host files then
 * overwrite them one extension at a time, and a lookup cuts the extension from a path and searches
 * the map with its dot included. The process-wide table is built once and only read afterwards.
 */
#include "web/pages/mime.h"

#include <fstream>
#include <sstream>

#include "base/ascii.h"

namespace velmoria::web {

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
    // Cutting at the first hash also handles a trailing comment; a line left blank yields no type
    // and is skipped.
    if (const size_t hash = line.find('#'); hash != std::string::npos) {
      line.resize(hash);
    }
    std::istringstream fields(line);
    std::string type;
    // A type without extensions passes this test but adds no entry.
    if (!(fields >> type)) continue;
    if (type.rfind("text/", 0) == 0 && AsciiLower(type).find("charset=") == std::string::npos) {
      type += "; charset=utf-8";
    }
    std::string ext;
    while (fields >> ext) types_["." + ext] = type;
  }
}

std::string MimeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return "";
  if (auto it = types_.find(ext); it != types_.end()) return it->second;
  // Only the query is lowered, so a key stored with capitals is found by its exact spelling alone.
  if (auto it = types_.find(AsciiLower(ext)); it != types_.end()) return it->second;
  return "";
}

std::string_view PathExtension(std::string_view path) {
  // Counting from size() down to 1 and reading i - 1 keeps the unsigned index from wrapping below
  // zero.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string guessMimeType(std::string_view filePath) {
  // Initialisation of a function-local static runs once even when several threads arrive together.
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

}  // namespace velmoria::web
