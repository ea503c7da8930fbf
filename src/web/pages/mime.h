// Content types of asset files by their extension.
//
// Thread safety: all functions may be called from any thread; the host's
// MIME type files are read once, on the first guessMimeType call.
#ifndef VELMORIA_WEB_MIME_H_
#define VELMORIA_WEB_MIME_H_

#include <map>
#include <string>
#include <string_view>

namespace velmoria::web {

// An extension-to-type table: built-in entries (".js"
// "application/x-javascript", ".css" "text/css; charset=utf-8", and the font,
// image, source-map and text types of the browser libraries' files)
// overridden by the entries of MIME type files.
class MimeTable {
 public:
  MimeTable();
  // Reads a file of lines "type/subtype ext1 ext2 ..." ("#" starts a
  // comment). Its entries replace earlier ones; a text/ type without a
  // charset gets "; charset=utf-8". A missing file is skipped silently.
  void LoadFile(const std::string& path);
  // The type of `ext` (".css"), tried as given and then in lower case;
  // empty when unknown.
  std::string Lookup(std::string_view ext) const;

 private:
  std::map<std::string, std::string, std::less<>> types_;
};

// The extension of the last "/"-separated element of `path`, from its last
// ".", dot included; empty when there is none.
std::string_view PathExtension(std::string_view path);

// The content type of `filePath` by its extension, looked up in the table of
// built-in entries and of "/etc/mime.types", "/etc/apache2/mime.types" and
// "/etc/apache/mime.types" (read once, in that order); falls back to
// "application/octet-stream".
std::string guessMimeType(std::string_view filePath);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_MIME_H_
