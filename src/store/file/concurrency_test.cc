// Snapshot isolation: readers running beside a writer see exactly the commit
// that was last when they began, however many commits happen meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "store/file/check.h"
#include "store/file/db.h"
#include "store/file/testing/temp_dir.h"
#include "store/file/testing/wait.h"

namespace velmoria::kv {
namespace {

using testing::TempDir;
using testing::WaitFor;

constexpr int kKeysPerCommit = 40;

// Commit i gives every key the value "i" padded to a size that varies with
// i, so pages are freed, reused and the file grows while readers run.
std::string ValueFor(int i) {
  std::string v = std::to_string(i);
  v.resize(50 + (i * 37) % 700, static_cast<char>('a' + i % 26));
  return v;
}

// Reads the snapshot: the commit number all keys agree on, or an error.
Result<int> ReadSnapshot(Tx& tx) {
  Bucket* b = tx.GetBucket("data");
  if (b == nullptr) return {0, Error()};
  int seen = -1, count = 0;
  Error err = b->ForEach([&](std::string_view, std::string_view v) -> Error {
    const int i = std::atoi(std::string(v.substr(0, v.find_first_not_of("0123456789"))).c_str());
    if (seen >= 0 && i != seen) return Error::New(Format("mixed snapshot: %d and %d", seen, i));
    if (v != ValueFor(i)) return Error::New(Format("value of commit %d damaged", i));
    seen = i;
    count++;
    return Error();
  });
  if (err) return {0, err};
  if (count != kKeysPerCommit) return {0, Error::New(Format("%d keys in a snapshot", count))};
  return {seen, Error()};
}

TEST(Concurrency, ReadersSeeTheirSnapshotThroughManyCommits) {
  TempDir dir(/*in_memory=*/true);
  auto [db, err] = DB::Open(dir.File("c.db"));
  ASSERT_TRUE(err.ok());
  std::atomic<int> committed{-1};
  std::atomic<bool> done{false};
  const int commits = 300;

  std::thread writer([&] {
    for (int i = 0; i < commits; i++) {
      Error e = db->Update([&](Tx& tx) -> Error {
        auto [b, be] = tx.CreateBucketIfNotExists("data");
        if (be) return be;
        for (int k = 0; k < kKeysPerCommit; k++) {
          if (Error pe = b->Put(Format("key%03d", k), ValueFor(i))) return pe;
        }
        // Churn in another bucket: big values grow the file now and then.
        auto [c, ce] = tx.CreateBucketIfNotExists("churn");
        if (ce) return ce;
        if (i % 3 == 0) return c->Put(Format("big%d", i % 10), std::string(6000 + i * 40, 'b'));
        return c->Delete(Format("big%d", (i + 5) % 10));
      });
      ASSERT_TRUE(e.ok()) << e.message();
      committed.store(i);
    }
    done.store(true);
  });

  std::vector<std::string> failures(4);
  std::vector<int> views(4, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      int last = -1;
      while (!done.load()) {
        const int floor = committed.load();
        Error e = db->View([&](Tx& tx) -> Error {
          auto [first, fe] = ReadSnapshot(tx);
          if (fe) return fe;
          if (first < floor || first < last) {
            return Error::New(Format("snapshot %d older than commit %d seen before", first, floor));
          }
          last = first;
          // Hold the snapshot while the writer commits, then read it again.
          const int target = std::min(committed.load() + 2, commits - 1);
          for (int spin = 0; spin < 2000 && committed.load() < target && !done.load(); spin++) {
            std::this_thread::yield();
          }
          auto [again, ae] = ReadSnapshot(tx);
          if (ae) return ae;
          if (again != first) return Error::New(Format("snapshot moved from %d to %d", first, again));
          if (r == 0 && views[r] % 25 == 0) return CheckTx(tx);
          return Error();
        });
        views[r]++;
        if (e) {
          failures[r] = e.message();
          return;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  for (int r = 0; r < 4; r++) {
    EXPECT_EQ(failures[r], "") << "reader " << r;
    EXPECT_GT(views[r], 0) << "reader " << r;
  }
  ASSERT_TRUE(db->View([&](Tx& tx) -> Error {
    auto [last, e] = ReadSnapshot(tx);
    EXPECT_EQ(last, commits - 1);
    if (e) return e;
    return CheckTx(tx);
  }).ok());
  ASSERT_TRUE(db->Close().ok());
}

// A reader that began before a commit keeps the pages that commit freed:
// the freed ids go to the freelist on disk but are not reused while the
// reader runs. (The file is grown first: growing it while a reader runs
// would wait for that reader.)
TEST(Concurrency, FreedPagesAreHeldBackForReaders) {
  TempDir dir(/*in_memory=*/true);
  auto [db, err] = DB::Open(dir.File("h.db"));
  ASSERT_TRUE(err.ok());
  auto put = [&](const std::string& k, const std::string& v) {
    return db->Update([&](Tx& tx) -> Error {
      auto [b, e] = tx.CreateBucketIfNotExists("b");
      if (e) return e;
      return v.empty() ? b->Delete(k) : b->Put(k, v);
    });
  };
  ASSERT_TRUE(put("pad", std::string(400000, 'p')).ok());
  ASSERT_TRUE(put("pad", "").ok());
  ASSERT_TRUE(put("k", std::string(3000, '1')).ok());
  std::atomic<int> stage{0};
  std::string seen_after;
  std::thread reader([&] {
    Error e = db->View([&](Tx& tx) -> Error {
      stage.store(1);
      EXPECT_TRUE(WaitFor([&] { return stage.load() == 2; }));
      seen_after = std::string(*tx.GetBucket("b")->Get("k"));
      return CheckTx(tx);
    });
    EXPECT_TRUE(e.ok()) << e.message();
  });
  ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }));
  uint64_t hwm_before = 0, hwm_after = 0;
  ASSERT_TRUE(db->View([&](Tx& tx) { hwm_before = tx.meta().hwm; return Error(); }).ok());
  for (char c = '2'; c <= '9'; c++) ASSERT_TRUE(put("k", std::string(3000, c)).ok());
  ASSERT_TRUE(db->View([&](Tx& tx) { hwm_after = tx.meta().hwm; return CheckTx(tx); }).ok());
  stage.store(2);
  reader.join();
  // Free pages at low ids were taken first, never the reader's.
  EXPECT_EQ(seen_after, std::string(3000, '1'));
  EXPECT_EQ(hwm_after, hwm_before);
  ASSERT_TRUE(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k"), std::string(3000, '9'));
    return Error();
  }).ok());
}

// Close waits for a running write transaction and for open readers: it
// returns only after their functions have finished (and the writer's commit
// is on the file); afterwards nothing runs. The transaction holds on for a
// while after Close has been called, so a Close that did not wait would
// return (or unmap the file under the reader) before the function ends.
TEST(Concurrency, CloseWaitsForTheWriterAndTheReaders) {
  for (const bool writer : {true, false}) {
    const char* name = writer ? "writer" : "reader";
    TempDir dir(/*in_memory=*/true);
    const std::string path = dir.File("w.db");
    auto [db, err] = DB::Open(path);
    ASSERT_TRUE(err.ok());
    ASSERT_TRUE(db->Update([](Tx& tx) -> Error {
      auto [b, be] = tx.CreateBucketIfNotExists("b");
      if (be) return be;
      return b->Put("k", "old");
    }).ok());
    std::atomic<bool> in_tx{false}, close_called{false}, fn_done{false};
    std::thread worker([&] {
      auto fn = [&](Tx& tx) -> Error {
        in_tx.store(true);
        EXPECT_TRUE(WaitFor([&] { return close_called.load(); })) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Bucket* b = tx.GetBucket("b");
        EXPECT_EQ(b->Get("k"), "old") << name;
        Error e = writer ? b->Put("k", "new") : Error();
        fn_done.store(true);
        return e;
      };
      Error e = writer ? db->Update(fn) : db->View(fn);
      EXPECT_TRUE(e.ok()) << name << ": " << e.message();
    });
    ASSERT_TRUE(WaitFor([&] { return in_tx.load(); })) << name;
    bool done_at_close = false;
    std::thread closer([&] {
      close_called.store(true);
      EXPECT_TRUE(db->Close().ok()) << name;
      done_at_close = fn_done.load();
    });
    worker.join();
    closer.join();
    EXPECT_TRUE(done_at_close) << name << ": Close returned while the transaction ran";
    EXPECT_EQ(db->View([](Tx&) { return Error(); }).message(), "database not open") << name;
    auto [db2, err2] = DB::Open(path);
    ASSERT_TRUE(err2.ok()) << name;
    ASSERT_TRUE(db2->View([&](Tx& tx) -> Error {
      EXPECT_EQ(tx.GetBucket("b")->Get("k"), writer ? "new" : "old") << name;
      return Error();
    }).ok());
  }
}

}  // namespace
}  // namespace velmoria::kv
