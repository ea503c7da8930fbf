/*
 * Finds an embedded file by name and unpacks its gzip stream into a new string on each call. Asset
 * searches the built-in table, then the files registered through AddAssetFiles, and hands the
 * match to BindataRead.
 */
#include "web/pages/assets.h"

#include <zlib.h>

#include "base/format.h"
#include "web/pages/embedded_files.h"

namespace velmoria::web {

namespace {

// Set at start-up only (AddAssetFiles); read-only while serving.
const EmbeddedFile* addedFiles = nullptr;
size_t addedFileCount = 0;

}  // namespace

// Keeps only the pointer, so the array has to outlive every later call of Asset.
void AddAssetFiles(const EmbeddedFile* files, size_t count) {
  addedFiles = files;
  addedFileCount = count;
}

Result<std::string> BindataRead(std::string_view data, std::string_view name) {
  auto fail = [&](std::string_view why) {
    return Result<std::string>{{}, Errorf("Read %q: %v", name, why)};
  };
  z_stream zs{};
  // 15 window bits + 16: accept the gzip wrapper only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // Each turn unpacks up to 16384 bytes and appends them. Using up the input is not yet the end: a
  // full chunk may mean that more output is pending, so only spare room in the chunk proves that
  // the stream was cut short.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    // No progress and no more input: the stream ended early.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 &&
                              zs.avail_out != 0)) {
      inflateEnd(&zs);
      return fail("unexpected EOF");
    }
  }
  std::string why = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    if (why.empty()) why = rc == Z_MEM_ERROR ? "out of memory" : "invalid data";
    return fail(why);
  }
  return {std::move(out), {}};
}

Result<std::string> Asset(std::string_view name) {
  std::string canonical(name);
  for (char& c : canonical) {
    if (c == '\\') c = '/';
  }
  const EmbeddedFile* found = nullptr;
  for (size_t i = 0; i < kEmbeddedFileCount && found == nullptr; ++i) {
    if (canonical == kEmbeddedFiles[i].name) found = &kEmbeddedFiles[i];
  }
  // Reached only without a built-in match, so a built-in file hides an added one of the same name.
  for (size_t i = 0; i < addedFileCount && found == nullptr; ++i) {
    if (canonical == addedFiles[i].name) found = &addedFiles[i];
  }
  if (found != nullptr) {
    const EmbeddedFile& f = *found;
    // The loader gets the name with forward slashes, while the messages built here show it as the
    // caller wrote it.
    auto r = BindataRead(
        std::string_view(reinterpret_cast<const char*>(f.data), f.size),
        canonical);
    if (!r.error.ok()) {
      return {{}, Errorf("Asset %s can't read by error: %v", name, r.error)};
    }
    return r;
  }
  return {{}, Errorf("Asset %s not found", name)};
}

}  // namespace velmoria::web
