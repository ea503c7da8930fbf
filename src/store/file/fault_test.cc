// Injected failures of writes, flushes, resizes and mappings during a
// commit: the commit returns the error, no flush is retried, and the
// committed state stays as it was (or, after a failed meta write or flush,
// the store refuses further work until it is opened again).
#include <gtest/gtest.h>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/fault_io.h"
#include "store/file/testing/temp_dir.h"

namespace velmoria::kv {
namespace {

using testing::FaultIO;
using testing::Op;
using testing::TempDir;

Error PutValue(DB& db, const std::string& key, size_t size) {
  return db.Update([&](Tx& tx) -> Error {
    auto [b, e] = tx.CreateBucketIfNotExists("reports");
    if (e) return e;
    return b->Put(key, std::string(size, 'v'));
  });
}

Result<std::vector<std::string>> Keys(DB& db) {
  std::vector<std::string> keys;
  Error err = db.View([&](Tx& tx) -> Error {
    if (Error c = CheckTx(tx)) return c;
    Bucket* b = tx.GetBucket("reports");
    if (b == nullptr) return Error();
    return b->ForEach([&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return Error();
    });
  });
  return {keys, err};
}

struct Case {
  const char* name;
  Op op;
  int nth;             // fail the nth call of `op` during the commit (1-based)
  size_t value_size;   // of the failing commit's value (big ones grow the file)
  const char* want;    // the commit's error
  bool meta_failure;   // the store must be reopened afterwards
  bool committed;      // after reopening, the failing commit is visible
};

TEST(InjectedFailure, CommitReportsAndStateHolds) {
  const Case cases[] = {
      {"first page write", Op::kWrite, 1, 100, "injected", false, false},
      {"second page write", Op::kWrite, 2, 100, "injected", false, false},
      {"flush before the meta page", Op::kDataSync, 1, 100, "injected", false, false},
      {"growth resize", Op::kTruncate, 1, 200000, "mmap allocate error: file resize error: injected",
       false, false},
      {"growth flush", Op::kSync, 1, 200000, "mmap allocate error: file sync error: injected",
       false, false},
      {"growth mapping", Op::kMap, 1, 200000, "mmap allocate error: injected", false, false},
      {"growth advice", Op::kAdvise, 1, 200000, "mmap allocate error: madvise: injected", false,
       false},
      {"meta page write", Op::kWrite, 3, 100, "injected", true, false},
      {"flush after the meta page", Op::kDataSync, 2, 100, "injected", true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("f.db");
    auto io = std::make_shared<FaultIO>();
    Options opts;
    opts.io = io;
    auto [db, err] = DB::Open(path, opts);
    ASSERT_TRUE(err.ok()) << c.name;
    ASSERT_TRUE(PutValue(*db, "before", 100).ok()) << c.name;
    uint64_t committed = 0;
    ASSERT_TRUE(db->LastCommit(&committed)) << c.name;

    int calls = 0, calls_after_failure = 0;
    bool failed = false;
    io->before = [&](Op op, uint64_t, size_t) -> Error {
      if (op != c.op) return Error();
      if (failed) calls_after_failure++;
      if (++calls == c.nth) {
        failed = true;
        return Error::New("injected");
      }
      return Error();
    };
    Error cerr = PutValue(*db, "failing", c.value_size);
    io->before = nullptr;
    EXPECT_EQ(cerr.message(), c.want) << c.name;
    if (c.op == Op::kSync || c.op == Op::kDataSync) {
      EXPECT_EQ(calls_after_failure, 0) << c.name << ": a failed flush was retried";
    }

    if (c.meta_failure) {
      // Nothing is served until the file has been opened again.
      const std::string refused = db->View([](Tx&) { return Error(); }).message();
      EXPECT_NE(refused.find("must be reopened"), std::string::npos) << c.name << ": " << refused;
      EXPECT_EQ(PutValue(*db, "later", 10).message(), refused) << c.name;
      // Nor does the lock-free commit id claim a readable state.
      uint64_t txid = 0;
      EXPECT_FALSE(db->LastCommit(&txid)) << c.name;
    } else {
      // The failed commit left the last commit id as it was.
      uint64_t txid = 0;
      ASSERT_TRUE(db->LastCommit(&txid)) << c.name;
      EXPECT_EQ(txid, committed) << c.name;
      auto [keys, kerr] = Keys(*db);
      ASSERT_TRUE(kerr.ok()) << c.name << ": " << kerr.message();
      EXPECT_EQ(keys, std::vector<std::string>{"before"}) << c.name;
      // The store carries on.
      ASSERT_TRUE(PutValue(*db, "later", 10).ok()) << c.name;
      ASSERT_TRUE(db->LastCommit(&txid)) << c.name;
      EXPECT_GT(txid, committed) << c.name;
    }
    ASSERT_TRUE(db->Close().ok()) << c.name;
    uint64_t closed = 0;
    EXPECT_FALSE(db->LastCommit(&closed)) << c.name;

    auto [db2, oerr] = DB::Open(path);
    ASSERT_TRUE(oerr.ok()) << c.name << ": " << oerr.message();
    auto [keys, kerr] = Keys(*db2);
    ASSERT_TRUE(kerr.ok()) << c.name << ": " << kerr.message();
    std::vector<std::string> want = {"before"};
    if (c.committed) want.push_back("failing");
    if (!c.meta_failure) want.push_back("later");
    EXPECT_EQ(keys, want) << c.name;
  }
}

TEST(InjectedFailure, OpenErrorsAreReported) {
  struct OpenCase {
    const char* name;
    Op op;
    const char* want;
    bool exists_empty = false;  // the file exists, zero bytes long
  };
  // The directory is flushed whenever the file is initialised, also when
  // the zero-length file was there already (left by a crash right after
  // creating it, whose directory entry may never have reached the disk).
  const OpenCase cases[] = {
      {"open", Op::kOpen, "injected"},
      {"lock", Op::kLock, "injected"},
      {"stat", Op::kSize, "stat error: injected"},
      {"initial write flush", Op::kSync, "injected"},
      {"directory flush", Op::kSyncDir, "injected"},
      {"directory flush of an existing empty file", Op::kSyncDir, "injected", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.exists_empty) testing::WriteFileBytes(dir.File("o.db"), "");
    auto io = std::make_shared<FaultIO>();
    io->before = [&](Op op, uint64_t, size_t) {
      return op == c.op ? Error::New("injected") : Error();
    };
    Options opts;
    opts.io = io;
    auto [db, err] = DB::Open(dir.File("o.db"), opts);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(db, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace velmoria::kv
