/*
 * Runs the store's operations against real files and checks both what callers get back and what is
 * left on disk. Each StoreTest case has its own temporary file and starts with the store closed,
 * so it calls open() when it is ready. Cases that need the raw file go through onFile, which
 * closes the store, runs one transaction on the file itself and opens the store again. The store
 * handle is shared by the whole process, so the cases of one process must run one after another.
 * Two cases add threads, and one forks a writer and kills it.
 */
#include "store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/file/db.h"
#include "store/file/testing/wait.h"
#include "store/testing/temp_store.h"

namespace velmoria::store {
namespace {

// A small record kind: its key is its Key field; it is valid when Label is
// not empty. It counts calls of Identifier so tests can see what the store
// did with it.
struct Item : ModelOf<Item> {
  // An empty Key passes Validate, so a test can carry it as far as the file.
  std::string Key;
  std::string Label;
  // Left out of the VELMORIA_RECORD list below, as it is test bookkeeping and no part of the
  // record.
  int identifierCalls = 0;

  // Declared because the two-argument constructor suppresses the implicit one, and the tests need
  // empty records to decode into.
  Item() = default;
  Item(std::string key, std::string label)
      : Key(std::move(key)), Label(std::move(label)) {}

  std::string_view Bucket() const override { return "items"; }
  std::string Identifier() override {
    ++identifierCalls;
    return Key;
  }
  Error Validate() const override {
    if (Label.empty()) return Error::New("'label' is empty");
    return {};
  }
};
VELMORIA_RECORD(Item, (Key, Label))

using kv::testing::ReadFileBytes;

// The leading :: is needed: within velmoria::store a plain "testing" finds
// velmoria::store::testing, the namespace of TempStore.
class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE returns from this helper only; the calling test runs on with the failure
  // recorded.
  void open() {
    Error e = Open(path_);
    ASSERT_TRUE(e.ok()) << e.message();
  }

  // Runs `fn` on the file directly, with the model store closed meanwhile.
  void onFile(const std::function<Error(kv::Tx&)>& fn, bool write) {
    // The store is open again afterwards, under a new Open, so versions taken before and after
    // this call differ.
    Error e = store_.OnFile(fn, write);
    EXPECT_TRUE(e.ok()) << e.message();
  }

  // Whether the file has the bucket "items", and its number of keys.
  std::pair<bool, int> itemsBucket() {
    // These starting values are the answer for a missing bucket: (false, 0) means no bucket,
    // (true, 0) an empty one.
    bool exists = false;
    int keys = 0;
    onFile(
        [&](kv::Tx& tx) -> Error {
          kv::Bucket* b = tx.GetBucket("items");
          exists = b != nullptr;
          if (!b) return {};
          return b->ForEach([&](std::string_view, std::string_view) {
            ++keys;
            return Error{};
          });
        },
        false);
    return {exists, keys};
  }

  std::vector<std::string> allKeys() {
    GetAllResult r = GetAll(Item{});
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    std::vector<std::string> keys;
    // The cast holds because GetAll decodes into the concrete kind of the record it is given, here
    // Item.
    for (const auto& m : r.models) keys.push_back(static_cast<Item&>(*m).Key);
    return keys;
  }

  // Starts closed so that a test can set the umask, plant a file or fork before the first Open.
  testing::TempStore store_{/*open=*/false};
  // Bound to the path inside store_, so it must stay declared after store_: members are
  // initialised in declaration order.
  const std::string& path_ = store_.path();
};

TEST_F(StoreTest, OpenCreatesTheFileWithMode0640) {
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. 022 takes away only write permission for group and others, which 0640 does not grant, so
  // the mode arrives unreduced.
  const mode_t old = umask(022);
  Error e = Open(path_);
  umask(old);
  ASSERT_TRUE(e.ok()) << e.message();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_GE(st.st_size, 4096);
}

TEST_F(StoreTest, OpenOfAFileThatIsNotAStoreFailsAndLeavesTheHandleEmpty) {
  {
    std::ofstream out(path_, std::ios::binary);
    // The enclosing block closes the stream, so all 8192 bytes are in the file before it is read
    // back and opened.
    out << std::string(8192, 'x');
  }
  const std::string before = ReadFileBytes(path_);
  Error e = Open(path_);
  EXPECT_EQ(e.message(), "meta0 error: checksum error");
  // A refused file must keep its bytes; Open may not turn it into a new store.
  EXPECT_EQ(ReadFileBytes(path_), before);
  Item it("k", "v");
  EXPECT_EQ(Insert(it).message(), "database not open");
  EXPECT_EQ(Get("k", it).error.message(), "database not open");
  EXPECT_EQ(GetAll(it).error.message(), "database not open");
  EXPECT_TRUE(Close().ok());
}

TEST_F(StoreTest, OpenWaitsForTheLockThenTimesOut) {
  open();
  ASSERT_TRUE(Close().ok());
  // The file is made and closed first, so that the holder can take the lock that Open then waits
  // for.
  kv::testing::FileLockHolder holder(path_);
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  Error e = Open(path_);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.message(), "timeout");
  // The bound lies a little under the 1 s wait to allow for timer differences. There is no upper
  // bound, so a slow machine cannot fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
}

TEST_F(StoreTest, InsertThenGetReadsTheRecordBack) {
  open();
  Item a("key-a", "label a");
  ASSERT_TRUE(Insert(a).ok());
  Item got;
  GetResult r = Get("key-a", got);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(got.Key, "key-a");
  EXPECT_EQ(got.Label, "label a");
}

TEST_F(StoreTest, InsertOfAStoredIdentifierIsRefusedAndChangesNothing) {
  open();
  Item a("k", "first");
  ASSERT_TRUE(Insert(a).ok());
  ASSERT_TRUE(Close().ok());
  const std::string before = ReadFileBytes(path_);
  open();
  Item b("k", "second");
  EXPECT_EQ(Insert(b).message(), "Already found in store");
  ASSERT_TRUE(Close().ok());
  // Compares the whole file, so even a commit without a visible change to the records would show.
  // The store is closed for both readings.
  EXPECT_EQ(ReadFileBytes(path_), before);
  open();
  Item got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.Label, "first");
}

TEST_F(StoreTest, UpdateReplacesAStoredRecord) {
  open();
  Item a("k", "first");
  ASSERT_TRUE(Insert(a).ok());
  Item b("k", "second");
  ASSERT_TRUE(Update(b).ok());
  Item got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.Label, "second");
}

TEST_F(StoreTest, UpdateOfAnAbsentRecordOnAFreshFileLeavesTheBucketAbsent) {
  open();
  Item a("k", "v");
  EXPECT_EQ(Update(a).message(), "Not found in store");
  // The refusal undoes the whole transaction, including the bucket made on the way. Delete of an
  // absent key differs: it commits, and the bucket stays.
  EXPECT_EQ(itemsBucket(), std::make_pair(false, 0));
  // With the bucket present, the key is still refused and not written.
  Item other("other", "v");
  ASSERT_TRUE(Insert(other).ok());
  EXPECT_EQ(Update(a).message(), "Not found in store");
  EXPECT_EQ(allKeys(), std::vector<std::string>{"other"});
}

TEST_F(StoreTest, DeleteRemovesTheRecord) {
  open();
  Item a("a", "v"), b("b", "v");
  ASSERT_TRUE(Insert(a).ok());
  ASSERT_TRUE(Insert(b).ok());
  // Delete goes by the identifier, so the label need not match the stored one; it only has to be
  // non-empty to pass Validate.
  Item del("a", "any label");
  ASSERT_TRUE(Delete(del).ok());
  Item got;
  GetResult r = Get("a", got);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(allKeys(), std::vector<std::string>{"b"});
  EXPECT_TRUE(Delete(del).ok()) << "deleting it again is no error";
}

TEST_F(StoreTest, DeleteOfAnAbsentRecordOnAFreshFileLeavesAnEmptyBucket) {
  open();
  Item a("k", "v");
  EXPECT_TRUE(Delete(a).ok());
  EXPECT_EQ(itemsBucket(), std::make_pair(true, 0));
}

struct WriteOp {
  const char* name;
  // Takes the Model base so that one table can hold all three operations and one loop can drive
  // them.
  std::function<Error(Model&)> op;
};

TEST_F(StoreTest, InvalidRecordsAreNeitherWrittenNorLookedUp) {
  const WriteOp ops[] = {
      {"Insert", [](Model& m) { return Insert(m); }},
      {"Update", [](Model& m) { return Update(m); }},
      {"Delete", [](Model& m) { return Delete(m); }},
  };
  open();
  Item stored("k", "v");
  ASSERT_TRUE(Insert(stored).ok());
  for (const WriteOp& w : ops) {
    // Uses the key of the stored record: an operation that skipped validation would replace or
    // remove that record, or report another error.
    Item bad("k", "");
    EXPECT_EQ(w.op(bad).message(), "'label' is empty") << w.name;
    // No call of Identifier shows that validation comes before the key is even asked for.
    EXPECT_EQ(bad.identifierCalls, 0) << w.name;
  }
  EXPECT_EQ(allKeys(), std::vector<std::string>{"k"});
  // With the store closed a transaction would fail with "database not
  // open"; the validation error comes first because none is begun.
  ASSERT_TRUE(Close().ok());
  for (const WriteOp& w : ops) {
    Item bad("k", "");
    EXPECT_EQ(w.op(bad).message(), "'label' is empty") << w.name;
    Item good("k", "v");
    EXPECT_EQ(w.op(good).message(), "database not open") << w.name;
  }
}

TEST_F(StoreTest, EmptyIdentifierIsRefusedByTheFile) {
  open();
  Item a("", "v");
  // The label is valid, so the error comes from the file's own key check and not from Validate.
  EXPECT_EQ(Insert(a).message(), "key required");
  EXPECT_EQ(itemsBucket(), std::make_pair(false, 0));
}

TEST_F(StoreTest, GetOfAnAbsentKeyOrBucketIsNotFoundWithoutError) {
  open();
  // Filled in beforehand so that a Get that touched the record without finding anything would show
  // in the last check.
  Item got("keep", "keep");
  GetResult r = Get("k", got);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.error.ok());
  Item a("k", "v");
  ASSERT_TRUE(Insert(a).ok());
  // Keys are compared byte by byte, so "K" does not match the stored "k".
  r = Get("K", got);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(got.Label, "keep");
}

TEST_F(StoreTest, GetAllListsRecordsInByteOrderOfTheirKeys) {
  open();
  EXPECT_TRUE(allKeys().empty());
  // Inserted out of order. "\xff" tells whether bytes compare as unsigned: as 255 it comes last,
  // while as a signed char it would be -1 and come first. "aa" tests that a prefix sorts before
  // the longer key.
  for (const char* k : {"b", "\xff", "a", "aa", "B", "ab"}) {
    Item it(k, "v");
    ASSERT_TRUE(Insert(it).ok()) << k;
  }
  EXPECT_EQ(allKeys(),
            (std::vector<std::string>{"B", "a", "aa", "ab", "b", "\xff"}));
  GetAllResult r = GetAll(Item{});
  ASSERT_EQ(r.models.size(), 6u);
  // The cast succeeds only if GetAll built a real Item and not some other Model.
  EXPECT_NE(dynamic_cast<Item*>(r.models[0].get()), nullptr);
}

TEST_F(StoreTest, UndecodableValuesReportTheDecodingError) {
  open();
  for (const char* k : {"a", "c"}) {
    Item it(k, "v");
    ASSERT_TRUE(Insert(it).ok());
  }
  onFile(
      [](kv::Tx& tx) -> Error {
        auto [b, err] = tx.CreateBucketIfNotExists("items");
        if (err) return err;
        // Written past the store, since Insert encodes a complete record. The key "b" falls
        // between "a" and "c", so GetAll has one good record before the failure and one after it.
        return b->Put("b", std::string("\x05\xff\x81", 3));
      },
      true);
  Item got;
  GetResult r = Get("b", got);
  // The key exists, so found is true although decoding failed; callers must test the error first.
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.error.message(), "unexpected EOF");

  GetAllResult all = GetAll(Item{});
  EXPECT_EQ(all.error.message(), "unexpected EOF");
  // The listing stops at "b": "a" is kept and "c" is not reached.
  ASSERT_EQ(all.models.size(), 1u);
  EXPECT_EQ(static_cast<Item&>(*all.models[0]).Key, "a");
}

TEST_F(StoreTest, EveryOperationAfterCloseFailsWithDatabaseNotOpen) {
  open();
  Item a("k", "v");
  ASSERT_TRUE(Insert(a).ok());
  ASSERT_TRUE(Close().ok());
  EXPECT_EQ(Insert(a).message(), "database not open");
  EXPECT_EQ(Update(a).message(), "database not open");
  EXPECT_EQ(Delete(a).message(), "database not open");
  EXPECT_EQ(Get("k", a).error.message(), "database not open");
  EXPECT_EQ(GetAll(a).error.message(), "database not open");
  // Reopening the file finds the record.
  open();
  EXPECT_TRUE(Get("k", a).found);
}

TEST_F(StoreTest, VersionChangesWithEveryWriteAndOpenAndWithNothingElse) {
  open();
  auto version = [] {
    Result<Version> v = CurrentVersion();
    EXPECT_TRUE(v.error.ok()) << v.error.message();
    return v.value;
  };
  // Collects one version per expected change, five in the end: open, insert, update, delete and
  // reopen.
  std::vector<Version> seen = {version()};
  // A new version for every successful write.
  Item a("k", "v1");
  ASSERT_TRUE(Insert(a).ok());
  seen.push_back(version());
  Item b("k", "v2");
  ASSERT_TRUE(Update(b).ok());
  seen.push_back(version());
  // Reads, refused writes and invalid records leave it as it is.
  Item got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(Insert(a).message(), "Already found in store");
  Item absent("gone", "x");
  EXPECT_EQ(Update(absent).message(), "Not found in store");
  Item invalid("k", "");
  EXPECT_FALSE(Insert(invalid).ok());
  EXPECT_EQ(version(), seen.back());
  // GetAll tells the version it read at.
  GetAllResult all = GetAll(Item{});
  ASSERT_TRUE(all.error.ok());
  EXPECT_EQ(all.version, seen.back());
  ASSERT_TRUE(Delete(b).ok());
  seen.push_back(version());
  // Reopening makes a new version even though the file's commit is the same.
  ASSERT_TRUE(Close().ok());
  EXPECT_EQ(CurrentVersion().error.message(), "database not open");
  open();
  seen.push_back(version());
  // Only the opened count separates these two versions, so without it a reader could not tell the
  // reopened store from the earlier one.
  EXPECT_EQ(seen.back().commit, seen[seen.size() - 2].commit);
  // Compares all ten pairs, not just neighbours, so a version that returned to an earlier value
  // would be caught.
  for (size_t i = 0; i < seen.size(); ++i) {
    for (size_t j = i + 1; j < seen.size(); ++j) {
      EXPECT_FALSE(seen[i] == seen[j]) << i << " and " << j;
    }
  }
}

// What the commit observer of one test saw: committed and refused writes.
std::atomic<int> observedCommits{0};
std::atomic<int> observedFailures{0};
// A plain function, because CommitObserver is a function pointer and cannot carry captured
// variables; the counters are therefore at namespace scope.
void observeCommit(bool committed, std::chrono::nanoseconds took) {
  EXPECT_GE(took.count(), 0);
  (committed ? observedCommits : observedFailures).fetch_add(1);
}

TEST_F(StoreTest, CommitObserverSeesEachWriteTransactionAndNothingElse) {
  open();
  // The counters outlive the test, so a repeated run in the same process would otherwise start
  // from old totals.
  observedCommits = 0;
  observedFailures = 0;
  SetCommitObserver(observeCommit);
  struct Step {
    const char* what;
    std::function<Error()> op;
    // Running totals and not changes: the refused insert gives 1 and 1, the update then gives 2
    // and 1.
    int commits, failures;  // totals after the step
  };
  Item a("a", "first"), dup("a", "again"), invalid("b", ""), missing("zz", "x");
  const Step steps[] = {
      {"insert", [&] { return Insert(a); }, 1, 0},
      {"insert of a stored key", [&] { return Insert(dup); }, 1, 1},
      {"invalid record: no transaction", [&] { return Insert(invalid); }, 1, 1},
      {"update", [&] { return Update(a); }, 2, 1},
      {"update of a missing key", [&] { return Update(missing); }, 2, 2},
      {"read", [&] { Item got; return Get("a", got).error; }, 2, 2},
      {"list", [&] { return GetAll(Item{}).error; }, 2, 2},
      {"delete", [&] { return Delete(a); }, 3, 2},
  };
  for (const Step& s : steps) {
    (void)s.op();
    EXPECT_EQ(observedCommits.load(), s.commits) << s.what;
    EXPECT_EQ(observedFailures.load(), s.failures) << s.what;
  }
  // The observer is process-wide and would go on counting in later tests. The insert after it
  // shows that null turns the calls off: the total stays at 3.
  SetCommitObserver(nullptr);
  Item b("b", "later");
  ASSERT_TRUE(Insert(b).ok());
  EXPECT_EQ(observedCommits.load(), 3);
}

TEST_F(StoreTest, OfTwentyConcurrentInsertsOfOneIdentifierExactlyOneWins) {
  open();
  constexpr int kThreads = 20;
  std::atomic<int> ready{0};
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  std::vector<Error> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Item it("same", "writer " + std::to_string(i));
      ++ready;
      // Holds every thread until all 20 have started, so that the inserts really compete instead
      // of running one by one as threads are created.
      EXPECT_TRUE(kv::testing::WaitFor([&] { return ready.load() == kThreads; }));
      results[i] = Insert(it);
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (const Error& e : results) {
    if (e.ok()) {
      ++wins;
    } else {
      EXPECT_EQ(e.message(), "Already found in store");
    }
  }
  // Two winners would mean that the existence check and the write were not in one transaction.
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(allKeys(), std::vector<std::string>{"same"});
}

TEST_F(StoreTest, ReadersBesideWritersSeeWholeCommittedRecords) {
  open();
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 40;
  // Readers run until this reaches zero, so they overlap with the writers for as long as any of
  // them is at work.
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::string> failures(kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // The writer's number keeps keys apart, as in "2/7", so no insert may be refused and 4 *
        // 40 = 160 records must remain.
        const std::string key = std::to_string(w) + "/" + std::to_string(i);
        Item it(key, "label of " + key);
        if (Error e = Insert(it)) ADD_FAILURE() << key << ": " << e.message();
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      size_t seen = 0;
      while (writersLeft.load() > 0) {
        GetAllResult all = GetAll(Item{});
        if (all.error) {
          failures[r] = all.error.message();
          return;
        }
        // Commits only add records, so a later snapshot never has fewer.
        if (all.models.size() < seen) {
          failures[r] = "records went missing";
          return;
        }
        seen = all.models.size();
        for (const auto& m : all.models) {
          const Item& it = static_cast<const Item&>(*m);
          // The label can be worked out from the key, so a record mixed from two writes gives
          // itself away.
          if (it.Label != "label of " + it.Key) {
            failures[r] = "torn record " + it.Key;
            return;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(allKeys().size(), static_cast<size_t>(kWriters * kPerWriter));
}

TEST_F(StoreTest, AcknowledgedInsertsSurviveAKilledWriter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forked while the store is closed: the child opens the file for itself, and the parent inherits
  // no handle or lock.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: inserts records until killed, reporting each success.
    ::close(fds[0]);
    // An Error is true when it holds a failure. _exit skips destructors and exit handlers, so the
    // child cannot remove the temporary folder that the parent still needs; the code tells which
    // step failed.
    if (Open(path_)) _exit(2);
    for (uint32_t i = 0;; ++i) {
      // Labels run from 100 to 399 bytes and depend on i alone: 150 gives 250, and 300 gives 100
      // again. The parent can thus rebuild each expected label from the key.
      Item it("key " + std::to_string(i), std::string(100 + i % 300, 'x'));
      if (Insert(it)) _exit(3);
      // Sent only after Insert returned success, so an index read by the parent stands for a
      // finished commit.
      if (::write(fds[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  ::close(fds[1]);
  uint32_t acked = 0;
  bool any = false;
  for (;;) {
    uint32_t i;
    // The parent has closed its copy of the write end, so a writer that dies early ends this loop
    // with end of file instead of blocking it.
    if (::read(fds[0], &i, sizeof i) != sizeof i) break;
    acked = i;
    any = true;
    if (i >= 150) break;
  }
  // The writer loops without end, so the signal lands while it is still inserting, at whatever
  // step it has reached.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is gone, and its file lock with it, before the parent opens the file.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ASSERT_TRUE(any) << "the writer acknowledged nothing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with " << status;

  open();
  GetAllResult all = GetAll(Item{});
  ASSERT_TRUE(all.error.ok()) << all.error.message();
  // Indices start at 0, so acked 150 means at least 151 records. There may be more: the writer
  // goes on committing after the last index read here.
  ASSERT_GE(all.models.size(), acked + 1);
  for (const auto& m : all.models) {
    const Item& it = static_cast<const Item&>(*m);
    // Skips the four characters of "key ", so "key 12" gives 12.
    const uint32_t i = static_cast<uint32_t>(std::stoul(it.Key.substr(4)));
    // Covers records beyond the last acknowledged one as well: whatever is listed must be whole.
    EXPECT_EQ(it.Label, std::string(100 + i % 300, 'x')) << it.Key;
  }
  for (uint32_t i = 0; i <= acked; ++i) {
    Item got;
    EXPECT_TRUE(Get("key " + std::to_string(i), got).found) << i;
  }
}

TEST(StoreCodecTest, EncodeModelWritesDefinitionThenValue) {
  Item it("k", "v");
  Result<std::string> r = encodeModel(it);
  ASSERT_TRUE(r.error.ok());
  // Definition: length, id -65, struct definition, common part "Item" id 65.
  EXPECT_EQ(r.value.substr(1, 12), std::string("\xff\x81\x03\x01\x01\x04Item\x01\xff", 12));
  Item back;
  ASSERT_TRUE(decodeModel(r.value + "trailing bytes", back).ok());
  EXPECT_EQ(back.Key, "k");
  EXPECT_EQ(back.Label, "v");
  // Empty input is a plain "EOF", unlike the "unexpected EOF" of a value that is cut short.
  EXPECT_EQ(decodeModel("", back).message(), "EOF");
}

}  // namespace
}  // namespace velmoria::store
