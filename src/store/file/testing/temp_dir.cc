/*
 * Makes a uniquely named directory and deletes it on destruction, with helpers that read and write
 * whole files in binary.
 */
#include "store/file/testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmoria::kv::testing {

TempDir::TempDir(bool in_memory) {
  const char* base = std::getenv("TMPDIR");
  std::string root = base && *base ? base : "/tmp";
  if (in_memory && std::filesystem::is_directory("/dev/shm")) root = "/dev/shm";
  std::string tmpl = root + "/velmoria-kv.XXXXXX";
  // mkdtemp replaces the X's in tmpl in place, so path_ can only be set after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Given an error code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmoria::kv::testing
