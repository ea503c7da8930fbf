// Kept versions through the catalogue's own operations, on a real store file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "history/keep.h"
#include "history/read.h"
#include "history/version.h"
#include "report/catalogue.h"
#include "report/report.h"
#include "store/file/db.h"
#include "store/store.h"
#include "store/testing/temp_store.h"

namespace velmoria::history {
namespace {

using report::Report;

// Leaves Id empty: Insert fills it, and a test that encodes a report itself must call Identifier
// first.
Report make(std::string name, std::string type, std::string query) {
  Report r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Query = std::move(query);
  return r;
}

// Every key and value of a bucket, read from the file by the engine itself.
std::vector<std::pair<std::string, std::string>> rawBucket(store::testing::TempStore& s,
                                                           std::string_view bucket) {
  // A missing bucket gives an empty list, the same as a bucket without keys. Keys and values are
  // copied into strings, so the result can be used after the transaction has ended. The pairs come
  // in the engine's key order, which several tests rely on when they index into the result.
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(s.OnFile(
                   [&](kv::Tx& tx) -> Error {
                     kv::Bucket* b = tx.GetBucket(bucket);
                     if (b == nullptr) return Error();
                     return b->ForEach([&](std::string_view k, std::string_view v) {
                       out.emplace_back(k, v);
                       return Error();
                     });
                   },
                   /*write=*/false)
                  .ok());
  return out;
}

TEST(History, UpdatesAndDeletesKeepTheReplacedReportWithTimeAndWho) {
  store::testing::TempStore s;
  ASSERT_TRUE(s.error().ok());
  Report r = make("sales", "table", "select 1");
  ASSERT_TRUE(r.Insert().ok());
  // An insert replaces nothing: no version, no bucket.
  EXPECT_TRUE(rawBucket(s, kVersionsBucket).empty());

  // t0 and t1 bracket the three changes. The clock counts whole seconds, so a change may fall in
  // the same second as either bound, and the checks below allow equality.
  const int64_t t0 = NowUtcSeconds();
  r.Type = "progress";
  r.Query = "select 2\nfrom t";
  ASSERT_TRUE(r.Update("ann").ok());
  r.Query = "select 3";
  ASSERT_TRUE(r.Update().ok());
  ASSERT_TRUE(r.Delete("bob").ok());
  const int64_t t1 = NowUtcSeconds();

  // The report has been deleted, so there is no current one, but its history can still be read by
  // id.
  auto [h, err] = GetHistory(r.Id);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(h.current.has_value());
  ASSERT_EQ(h.versions.size(), 3u);
  struct Want {
    uint64_t number;
    const char *type, *query, *by, *change;
  };
  // Newest first. A version holds the content that was replaced together with who replaced it, so
  // "select 1" carries "ann", whose update wrote "select 2" over it. The update without a name
  // leaves By empty, and the delete keeps the last stored content, "select 3".
  const Want want[] = {
      {3, "progress", "select 3", "bob", "delete"},
      {2, "progress", "select 2\nfrom t", "", "update"},
      {1, "table", "select 1", "ann", "update"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const NumberedVersion& v = h.versions[i];
    EXPECT_EQ(v.number, want[i].number);
    EXPECT_EQ(v.version.Id, r.Id);
    EXPECT_EQ(v.version.Name, "sales");
    EXPECT_EQ(v.version.Type, want[i].type);
    EXPECT_EQ(v.version.Query, want[i].query);
    EXPECT_EQ(v.version.By, want[i].by);
    EXPECT_EQ(v.version.Change, want[i].change);
    EXPECT_GE(v.version.ReplacedAt(), t0);
    EXPECT_LE(v.version.ReplacedAt(), t1);
  }

  // Deleting what is gone keeps nothing more.
  ASSERT_TRUE(r.Delete("bob").ok());
  // The second Delete succeeds although the report is absent, but it replaces nothing and so adds
  // no version.
  EXPECT_EQ(GetHistory(r.Id).value.versions.size(), 3u);

  // The deleted list names it; an insert of the name continues its history.
  auto deleted = ListDeleted();
  ASSERT_TRUE(deleted.error.ok());
  ASSERT_EQ(deleted.value.size(), 1u);
  EXPECT_EQ(deleted.value[0].id, r.Id);
  // The version kept by the delete is the newest one, number 3, and stands for the report in the
  // list.
  EXPECT_EQ(deleted.value[0].last.number, 3u);
  EXPECT_TRUE(AnyDeleted().value);
  Report again = make("sales", "ratio", "select 4");
  // Inserting the same name gives the same id, so the report leaves the deleted list while its
  // three old versions stay. The insert itself replaces nothing; the next version, number 4, comes
  // from the update that follows.
  ASSERT_TRUE(again.Insert().ok());
  EXPECT_TRUE(ListDeleted().value.empty());
  EXPECT_FALSE(AnyDeleted().value);
  again.Query = "select 5";
  ASSERT_TRUE(again.Update().ok());
  h = GetHistory(r.Id).value;
  ASSERT_TRUE(h.current.has_value());
  EXPECT_EQ(h.current->Query, "select 5");
  ASSERT_EQ(h.versions.size(), 4u);
  EXPECT_EQ(h.versions[0].number, 4u);
  EXPECT_EQ(h.versions[0].version.Query, "select 4");

  // Keys and record on the file: the id, "/", the number in 16 hex digits;
  // the reports bucket holds exactly what the model store encodes for the
  // report, as it would without history.
  const auto versions = rawBucket(s, kVersionsBucket);
  // On the file the versions run in ascending number, the reverse of what GetHistory returns:
  // index 0 is version 1 here and version 4 there.
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].first, r.Id + "/0000000000000001");
  EXPECT_EQ(versions[3].first, r.Id + "/0000000000000004");
  const auto reports = rawBucket(s, kReportsBucket);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, store::encodeModel(again).value);
}

TEST(History, AStoreFileWithoutVersionsGainsThemFromItsFirstChange) {
  store::testing::TempStore s;
  // The file as the service wrote it before versions were kept: the
  // bucket "reports" alone.
  Report old = make("older", "table", "select 'old'");
  // The bytes are put on the file without Insert, so the id that serves as key and as part of the
  // record has to be derived by hand.
  old.Identifier();
  const std::string oldBytes = store::encodeModel(old).value;
  ASSERT_TRUE(s.OnFile(
                   [&](kv::Tx& tx) -> Error {
                     auto [b, err] = tx.CreateBucketIfNotExists("reports");
                     if (err) return err;
                     return b->Put(old.Id, oldBytes);
                   },
                   /*write=*/true)
                  .ok());
  // The file has no versions bucket at this point; that must read as an empty history and not as
  // an error.
  auto h = GetHistory(old.Id);
  ASSERT_TRUE(h.error.ok());
  EXPECT_TRUE(h.value.versions.empty());
  EXPECT_FALSE(AnyDeleted().value);

  auto found = report::GetReportById(old.Id);
  ASSERT_NE(found.value, nullptr);
  found.value->Query = "select 'new'";
  ASSERT_TRUE(found.value->Update("eve").ok());
  h = GetHistory(old.Id);
  ASSERT_EQ(h.value.versions.size(), 1u);
  // The report's content from before any version was kept becomes version 1, with the name of
  // whoever made this first change.
  EXPECT_EQ(h.value.versions[0].number, 1u);
  EXPECT_EQ(h.value.versions[0].version.Query, "select 'old'");
  EXPECT_EQ(h.value.versions[0].version.By, "eve");
  const auto versions = rawBucket(s, kVersionsBucket);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].first, old.Id + "/0000000000000001");
}

TEST(History, FailedChangesKeepNothing) {
  store::testing::TempStore s;
  Report missing = make("never stored", "table", "select 1");
  // Nothing is stored under this id, so the update fails and must not leave a version behind
  // either.
  EXPECT_EQ(missing.Update("ann").message(), "Not found in store");
  // The valid type is "table" in lower case. Delete checks the record before it looks for it, so
  // the error is about the type and not an absent report.
  Report invalid = make("x", "Table", "");
  EXPECT_EQ(invalid.Delete().message(), "'type' is not valid");
  EXPECT_TRUE(rawBucket(s, kVersionsBucket).empty());
  EXPECT_TRUE(ListDeleted().value.empty());
  // An id that was never stored gives neither a current report nor versions, and no error.
  auto h = GetHistory(missing.Identifier());
  ASSERT_TRUE(h.error.ok());
  EXPECT_FALSE(h.value.current.has_value());
  EXPECT_TRUE(h.value.versions.empty());
}

TEST(History, TheFiftyFirstChangeDropsTheOldestVersion) {
  store::testing::TempStore s;
  Report r = make("busy", "table", "select 0");
  ASSERT_TRUE(r.Insert().ok());
  // A neighbour whose id shares nothing must keep its own versions.
  Report other = make("other", "table", "select 'o'");
  ASSERT_TRUE(other.Insert().ok());
  ASSERT_TRUE(other.Update().ok());
  // Update i replaces "select i-1", so version n holds "select n-1". These 50 updates give
  // versions 1 to 50 and reach the limit exactly, with nothing dropped yet.
  for (int i = 1; i <= 50; ++i) {
    r.Query = "select " + std::to_string(i);
    ASSERT_TRUE(r.Update().ok());
  }
  auto h = GetHistory(r.Id).value;
  ASSERT_EQ(h.versions.size(), 50u);
  EXPECT_EQ(h.versions.back().number, 1u);
  // This update keeps "select 50" as version 51 and drops version 1, so the oldest left is version
  // 2 with "select 1". Numbers go on rising and are not reused when old versions go.
  r.Query = "select 51";
  ASSERT_TRUE(r.Update().ok());
  h = GetHistory(r.Id).value;
  ASSERT_EQ(h.versions.size(), 50u);
  EXPECT_EQ(h.versions.front().number, 51u);
  EXPECT_EQ(h.versions.front().version.Query, "select 50");
  EXPECT_EQ(h.versions.back().number, 2u);
  EXPECT_EQ(h.versions.back().version.Query, "select 1");
  EXPECT_EQ(GetHistory(other.Id).value.versions.size(), 1u);
}

TEST(History, RestoreOverACurrentReportKeepsItAndRestoreOfADeletedOneKeepsNothing) {
  store::testing::TempStore s;
  Report r = make("q", "table", "select 1");
  ASSERT_TRUE(r.Insert().ok());
  r.Type = "ratio";
  r.Query = "select 2";
  ASSERT_TRUE(r.Update().ok());  // version 1: table, select 1

  // Restoring works as an update of the current report: the content of version 1 becomes current,
  // and the replaced "select 2" is kept as version 2 under "cat" with the change "update".
  ASSERT_TRUE(report::RestoreReport(r.Id, 1, "cat").ok());
  auto cur = report::GetReportById(r.Id);
  ASSERT_NE(cur.value, nullptr);
  EXPECT_EQ(cur.value->Type, "table");
  EXPECT_EQ(cur.value->Query, "select 1");
  auto h = GetHistory(r.Id).value;
  ASSERT_EQ(h.versions.size(), 2u);
  EXPECT_EQ(h.versions[0].version.Query, "select 2");
  EXPECT_EQ(h.versions[0].version.By, "cat");
  EXPECT_EQ(h.versions[0].version.Change, "update");

  // A number the report does not have and an id without any versions give the same message.
  EXPECT_EQ(report::RestoreReport(r.Id, 9, "cat").message(), "Version not found");
  EXPECT_EQ(report::RestoreReport("abc", 1, "cat").message(), "Version not found");

  ASSERT_TRUE(cur.value->Delete().ok());  // version 3: table, select 1
  // No report is current after the delete, so this restore replaces nothing and the count stays at
  // the three versions kept before.
  ASSERT_TRUE(report::RestoreReport(r.Id, 2, "dan").ok());
  cur = report::GetReportById(r.Id);
  ASSERT_NE(cur.value, nullptr);
  EXPECT_EQ(cur.value->Query, "select 2");
  EXPECT_EQ(GetHistory(r.Id).value.versions.size(), 3u);
  // Restored exactly as an insert of the same fields would store it.
  Report same = make("q", "ratio", "select 2");
  // The id is part of the encoded record, so it must be derived before the bytes are compared.
  same.Identifier();
  EXPECT_EQ(rawBucket(s, kReportsBucket)[0].second, store::encodeModel(same).value);
}

// Ids that begin with other ids: each id's run of versions is found whole,
// and the deleted list passes over the runs without mixing them.
TEST(History, DeletedListKeepsRunsOfIdsThatPrefixEachOtherApart) {
  store::testing::TempStore s;
  Report carrier = make("carrier", "table", "");
  ASSERT_TRUE(carrier.Insert().ok());
  // The ids are chosen by hand because ids hashed from names would not give these prefixes: "a"
  // begins "ab", which in turn begins "ab0" and "abf". Reports with and without a current record
  // are mixed, so a run taken for its neighbour's would show in the list or in the counts.
  struct Planted {
    const char* id;
    int versions;
    bool current;
    int64_t when;  // of the newest version
  };
  const Planted planted[] = {
      {"a", 2, true, 50}, {"ab", 3, false, 10}, {"ab0", 1, false, 30},
      {"abf", 2, true, 70}, {"b", 1, false, 20},
  };
  // Put serves here to obtain a scope, so that all planted records are written in one transaction.
  // The carrier has a current report and no versions, and therefore does not appear in the deleted
  // list.
  ASSERT_TRUE(store::Put(carrier, [&](store::Scope& scope, const store::Replaced&) -> Error {
                for (const Planted& p : planted) {
                  Report r = make(std::string("report ") + p.id, "table",
                                  std::string("select '") + p.id + "'");
                  // Replaces the id that would follow from the name. For the same reason the
                  // current reports are written through the scope below and not by Insert, which
                  // derives the id.
                  r.Id = p.id;
                  std::string bytes = store::encodeModel(r).value;
                  for (int n = 1; n <= p.versions; ++n) {
                    // The versions of an id lie one second apart and end at p.when: "ab" with
                    // three versions and 10 gets the times 8, 9 and 10.
                    const int64_t when = p.when - (p.versions - n);
                    if (Error e = KeepVersion(scope, {kReportsBucket, p.id, bytes, !p.current}, "x",
                                              when)) {
                      return e;
                    }
                  }
                  // An id that gets no record in the reports bucket has versions only, which is
                  // what makes it count as deleted.
                  if (p.current) {
                    if (Error e = scope.Put(kReportsBucket, p.id, bytes)) return e;
                  }
                }
                return Error();
              }).ok());
  auto [deleted, err] = ListDeleted();
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> got;
  for (const DeletedReport& d : deleted) {
    got.push_back(d.id + ":" + std::to_string(d.last.number) + ":" +
                  std::to_string(d.last.version.ReplacedAt()));
  }
  // The latest deletion comes first, at 30, 20 and 10; by key the order would have been ab, ab0,
  // b. "a" and "abf" have later times but are current, so they are left out.
  EXPECT_EQ(got, (std::vector<std::string>{"ab0:1:30", "b:1:20", "ab:3:10"}));
  for (const Planted& p : planted) {
    auto h = GetHistory(p.id).value;
    EXPECT_EQ(h.versions.size(), static_cast<size_t>(p.versions)) << p.id;
    EXPECT_EQ(h.current.has_value(), p.current) << p.id;
  }
  EXPECT_TRUE(AnyDeleted().value);
}

// Readers beside the writer see whole states: the versions of a report are
// consecutive numbers, newest first, at most 50, and a version's query is
// never the current one's (every update here changes the query).
TEST(History, ReadsBesideUpdatesSeeConsistentHistories) {
  store::testing::TempStore s;
  Report r = make("busy reader", "table", "select 0");
  ASSERT_TRUE(r.Insert().ok());
  const std::string id = r.Id;  // the writer's record is its own
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  // Each reader writes only its own string, so no lock is needed, and the test reads them after
  // the threads are joined.
  std::vector<std::string> faults(3);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      // The readers go on until the writer is done and they have made at least 30 reads between
      // them, so the test still reads enough when the updates finish quickly.
      while (!done.load() || reads.load() < 30) {
        auto [h, err] = GetHistory(id);
        if (err) {
          faults[t] = err.message();
          return;
        }
        if (!h.current) faults[t] = "no current report";
        if (h.versions.size() > kKeptVersions) faults[t] = "more than 50 versions";
        for (size_t i = 0; i < h.versions.size(); ++i) {
          // The list is newest first, so with version 60 in front, index 3 must be 57. A gap would
          // mean that the reader saw an update half done.
          if (h.versions[i].number != h.versions[0].number - i) faults[t] = "numbers not consecutive";
          if (h.current && h.versions[i].version.Query == h.current->Query) {
            faults[t] = "a version equal to the current report";
          }
        }
        // The report is updated throughout but not deleted, so it must not turn up in this list
        // even for a moment.
        if (Result<std::vector<DeletedReport>> d = ListDeleted(); !d.value.empty()) {
          faults[t] = "a deleted report";
        }
        reads.fetch_add(1);
        if (!faults[t].empty()) return;
      }
    });
  }
  // 80 updates go well past the limit of 50, so the readers also run beside updates that remove
  // the oldest version.
  for (int i = 1; i <= 80; ++i) {
    r.Query = "select " + std::to_string(i);
    ASSERT_TRUE(r.Update().ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
  EXPECT_EQ(GetHistory(r.Id).value.versions.size(), kKeptVersions);
}

TEST(History, VersionKeysParseBackAndSortByIdThenNumber) {
  std::string_view id;
  uint64_t n = 0;
  const std::string key = VersionKey("ab", 0x1f);
  ASSERT_TRUE(ParseVersionKey(key, &id, &n));
  EXPECT_EQ(id, "ab");
  EXPECT_EQ(n, 0x1fu);
  // A key without a separator is refused, and so is one of the right length that has "-" where "/"
  // belongs.
  EXPECT_FALSE(ParseVersionKey("ab", &id, &n));
  EXPECT_FALSE(ParseVersionKey("ab-000000000000001f", &id, &n));
  // "ab"'s keys all sort before those of "ab0" and after those of "a".
  EXPECT_LT(VersionKey("a", 99), VersionKey("ab", 1));
  // The number has a fixed width, so byte order is number order; unpadded, 10 would sort before 2.
  EXPECT_LT(VersionKey("ab", 1), VersionKey("ab", 2));
  // "/" is 0x2F, one below "0", so a key that goes on with "/" sorts before any longer id that
  // goes on with a hexadecimal digit, however large its number is.
  EXPECT_LT(VersionKey("ab", 0xffffffff), VersionKey("ab0", 1));
  EXPECT_EQ(FormatUtc(0), "1970-01-01 00:00:00");
  // The last second of a year: 1798761600, one more, is exactly 20819 days of 86400 seconds and
  // begins 2027.
  EXPECT_EQ(FormatUtc(1798761599), "2026-12-31 23:59:59");
}

}  // namespace
}  // namespace velmoria::history
