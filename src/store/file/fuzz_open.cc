// libFuzzer target: opens an arbitrary file as a store, checks it, walks
// every bucket (nested ones included), reads every key, and tries one commit
// followed by another walk. Any outcome is fine except a crash, a hang or a
// read outside the mapping (built with AddressSanitizer).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "store/file/check.h"
#include "store/file/db.h"

namespace {

using velmoria::Error;
using velmoria::kv::Bucket;
using velmoria::kv::DB;
using velmoria::kv::Tx;

std::string FuzzPath() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/velmoria-store-fuzz-" + std::to_string(getpid()) + ".db";
}

Error WalkAll(Tx& tx, int* budget) {
  std::function<Error(Bucket*, int)> walk = [&](Bucket* b, int depth) -> Error {
    if (depth > 8) return Error();
    return b->ForEach([&](std::string_view k, std::string_view) -> Error {
      if (--*budget < 0) return Error::New("budget");
      auto found = b->Find(k);
      if (found.error) return found.error;
      auto [child, err] = b->FindBucket(k);
      if (err) return err;
      if (child != nullptr) return walk(child, depth + 1);
      return Error();
    });
  };
  std::vector<std::string> names;
  if (Error e = tx.ForEachBucket([&](std::string_view n) {
        names.emplace_back(n);
        return names.size() > 64 ? Error::New("budget") : Error();
      })) {
    return e;
  }
  for (const auto& n : names) {
    auto [b, err] = tx.FindBucket(n);
    if (err) return err;
    if (b == nullptr) continue;
    if (Error e = walk(b, 0)) return e;
  }
  return Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = FuzzPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  velmoria::kv::Options opts;
  opts.lock_timeout = std::chrono::milliseconds(0);
  auto [db, err] = DB::Open(path, opts);
  if (err.ok()) {
    int budget = 20000;
    Error ignored = db->View([&](Tx& tx) -> Error {
      Error c = velmoria::kv::CheckTx(tx);
      (void)c;
      return WalkAll(tx, &budget);
    });
    ignored = db->Update([](Tx& tx) -> Error {
      auto [b, e] = tx.CreateBucketIfNotExists("reports");
      if (e) return e;
      if (Error pe = b->Put("0123456789abcdef", std::string(100, 'x'))) return pe;
      return b->Delete("key");
    });
    budget = 20000;
    ignored = db->View([&](Tx& tx) { return WalkAll(tx, &budget); });
    ignored = db->Close();
  }
  unlink(path.c_str());
  return 0;
}
