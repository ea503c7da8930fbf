#include "report/catalogue.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "history/keep.h"
#include "history/read.h"
#include "store/store.h"

namespace velmoria::report {

std::string reportSortKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int64_t length = static_cast<int64_t>(name.size());
  int64_t i = 0;
  while (i < length) {
    // ASCII needs no case table: only A-Z change, to a-z.
    const uint8_t b = s[i];
    if (b < 0x80) {
      key.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const int64_t start = i;
    UChar32 c;
    // Moves i past the whole sequence, or past the ill-formed part, and makes c negative for the
    // latter.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Not valid UTF-8: keep the bytes of the ill-formed sequence.
      key.append(name.substr(static_cast<size_t>(start),
                             static_cast<size_t>(i - start)));
      continue;
    }
    const UChar32 lower = u_tolower(c);
    // Some non-ASCII letters have an ASCII lower case: U+212A (Kelvin sign) gives k.
    if (lower < 0x80) {
      key.push_back(static_cast<char>(lower));
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // u_tolower maps a code point to a code point, never to a surrogate.
    U8_APPEND_UNSAFE(buf, n, lower);
    key.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return key;
}

bool _reportSort(const Report& a, const Report& b) {
  return reportSortKey(a.Name) < reportSortKey(b.Name);
}

Result<std::shared_ptr<Report>> GetReportById(std::string_view id) {
  auto r = std::make_shared<Report>();
  store::GetResult got = store::Get(id, *r);
  if (got.error) return {nullptr, got.error};
  if (!got.found) return {nullptr, {}};
  return {std::move(r), {}};
}

Result<store::Version> CatalogueVersion() { return store::CurrentVersion(); }

Result<std::vector<std::shared_ptr<Report>>> GetAllReports(store::Version* version) {
  store::GetAllResult all = store::GetAll(Report{});
  if (all.error) return {{}, all.error};
  // Written only after a successful read; on an error the caller's value stays as it was.
  if (version != nullptr) *version = all.version;
  // Lower-case each name once, then sort by those keys.
  std::vector<std::pair<std::string, std::shared_ptr<Report>>> keyed;
  keyed.reserve(all.models.size());
  for (auto& m : all.models) {
    auto r = std::static_pointer_cast<Report>(std::move(m));
    // std::move(r) is only a cast here: the key is built from r->Name before emplace_back moves
    // the pointer into the pair.
    keyed.emplace_back(reportSortKey(r->Name), std::move(r));
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Report>> reports;
  reports.reserve(keyed.size());
  for (auto& k : keyed) reports.push_back(std::move(k.second));
  return {std::move(reports), {}};
}

Error RestoreReport(std::string_view id, uint64_t version, std::string_view who) {
  auto [kept, err] = history::GetVersion(id, version);
  if (err) return err;
  if (!kept.has_value()) return Error::New(std::string(kErrUnknownVersion));
  Report r;
  r.Name = std::move(kept->Name);
  r.Type = std::move(kept->Type);
  r.Query = std::move(kept->Query);
  // Versions are kept under the identifier of their name; a version under
  // another key cannot be restored there.
  if (Report{r}.Identifier() != id) return Error::New(std::string(kErrUnknownVersion));
  return store::Put(r, history::Keeper(std::string(who)));
}

}  // namespace velmoria::report
