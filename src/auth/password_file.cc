/*
 * Reads a password file whole and turns its text into name and hash pairs, refusing the entire
 * file at the first bad line. ReadPasswordFile does only the input and passes the bytes to
 * ParsePasswordFile, which applies the rules line by line. Hashes are checked here for their form,
 * not against a password.
 */
#include "auth/password_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "auth/password_hash.h"
#include "base/format.h"

namespace velmoria::auth {

namespace {

bool blankLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

Result<std::vector<PasswordEntry>> ParsePasswordFile(std::string_view text,
                                                     std::string_view path) {
  std::vector<PasswordEntry> entries;
  std::set<std::string, std::less<>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    // Counted before any skip, so blank and comment lines keep the numbers in errors true to the
    // file.
    ++lineNo;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank test comes first because front() needs a line that is not empty.
    if (blankLine(line) || line.front() == '#') continue;
    auto fail = [&](std::string_view reason) {
      return Result<std::vector<PasswordEntry>>{
          {}, Error::New(Format("%s: line %d: %s", path, lineNo, reason))};
    };
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size() ||
        line.find('\0') != std::string_view::npos) {
      return fail("malformed line");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    // Checked before the hash, so a repeated name is reported as a duplicate even when its hash is
    // unsupported.
    if (seen.count(name) != 0) return fail(Format("duplicate name %q", name));
    if (!SupportedPasswordHash(hash)) {
      return fail("unsupported hash (bcrypt, yescrypt or SHA-crypt only)");
    }
    seen.emplace(name);
    entries.push_back(PasswordEntry{std::string(name), std::string(hash)});
  }
  if (entries.empty()) return {{}, Error::New(Format("%s: no users", path))};
  return {std::move(entries), Error()};
}

Result<std::vector<PasswordEntry>> ReadPasswordFile(const std::string& path) {
  auto systemError = [&path](int err) {
    return Result<std::vector<PasswordEntry>>{
        {}, Error::New(Format("%s: %s", path, std::strerror(err)))};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return systemError(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParsePasswordFile(text, path);
}

}  // namespace velmoria::auth
