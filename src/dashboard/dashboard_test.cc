/*
 * Checks the dashboard record first in memory and then against a store. The first tests cover the
 * tile text, the order of Validate's checks, the identifier, the encoded bytes and the form
 * helper, and need no store. The fixture's tests open a TempStore, add reports through the report
 * model and run the catalogue's functions beside the record's own Insert, Update and Delete. They
 * also read buckets straight from the file, so that a change to the reports bucket would show even
 * if the model hid it.
 */
#include "dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/catalogue.h"
#include "report/report.h"
#include "store/file/bucket.h"
#include "store/file/check.h"
#include "store/file/tx.h"
#include "store/store.h"
#include "store/testing/temp_store.h"

namespace velmoria::dashboard {
namespace {

// Bytes as upper-case pairs parted by blanks, the form the expected encoding is written in. The
// loop variable is unsigned because a negative char shifted right would index before the digits.
std::string hex(std::string_view bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Leaves Id empty; a test that needs it calls Identifier or Insert first.
Dashboard make(std::string name, std::vector<Tile> tiles = {}) {
  Dashboard d;
  d.Name = std::move(name);
  d.SetTiles(tiles);
  return d;
}

// The ids are "0t", "1t" and so on, all different, so a long list can fail on its count but not on
// a repeat.
std::vector<Tile> manyTiles(size_t n) {
  std::vector<Tile> tiles;
  for (size_t i = 0; i < n; ++i) tiles.push_back(Tile{std::to_string(i) + "t", false});
  return tiles;
}

TEST(DashboardTest, TilesRoundTripThroughTheirStoredText) {
  const std::vector<Tile> tiles = {{"3fa0", false}, {"9c1e", true}, {"1", false}};
  EXPECT_EQ(FormatTiles(tiles), "3fa0 full\n9c1e half\n1 full");
  auto back = ParseTiles(FormatTiles(tiles));
  ASSERT_TRUE(back.error.ok()) << back.error.message();
  EXPECT_EQ(back.value, tiles);
  EXPECT_EQ(FormatTiles({}), "");
  EXPECT_TRUE(ParseTiles("").value.empty());
  // Each text breaks one rule: no blank, an empty id, an unknown width, a line feed at the end or
  // at the start, a width in the wrong case, and two blanks, where the second becomes part of the
  // width.
  for (const char* bad : {"3fa0", " full", "3fa0 wide", "3fa0 full\n", "\n3fa0 full",
                          "3fa0 Full", "3fa0  full"}) {
    EXPECT_EQ(ParseTiles(bad).error.message(), "malformed tile list") << bad;
  }
}

TEST(DashboardTest, ValidateChecksNameThenCountThenRepeats) {
  struct Case {
    const char* what;
    Dashboard d;
    std::string error;
  };
  // Where a case breaks two rules, the expected text shows which check comes first: 30 tiles under
  // an empty name report the name. In the repeat case b is met again at the third tile, before a
  // at the fourth, so b is the id named.
  const Case cases[] = {
      {"empty name, too many tiles", make("", manyTiles(30)), "'name' is empty"},
      {"25 tiles", make("d", manyTiles(25)), "'tile' is more than 24 reports"},
      {"24 tiles", make("d", manyTiles(24)), ""},
      {"no tiles", make("d"), ""},
      {"a repeat", make("d", {{"a", false}, {"b", false}, {"b", true}, {"a", false}}),
       "'tile' names a report twice: b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.Validate().message(), c.error) << c.what;
  // Tiles is set directly because SetTiles can only write the two known widths.
  Dashboard broken = make("d");
  broken.Tiles = "x wide";
  EXPECT_EQ(broken.Validate().message(), "malformed tile list");
}

TEST(DashboardTest, IdentifierIsTheNamesFnv1aLikeAReports) {
  Dashboard d = make("abc");
  EXPECT_EQ(d.Identifier(), "e71fa2190541574b");
  EXPECT_EQ(d.Id, "e71fa2190541574b");
  // This hash has 15 hexadecimal digits; padding it to 16 would give another key for the same
  // name.
  EXPECT_EQ(make("report 2400").Identifier(), "d8dadb9bfddeb8f");  // no leading zero
  EXPECT_EQ(d.Bucket(), "dashboards");
}

TEST(DashboardTest, StoredBytesAreTheDocumentedOnes) {
  Dashboard d = make("abc", {{"e71fa2190541574b", false}, {"1", true}});
  // The encoder is given the fields as they stand, and the expected bytes hold the id, so it must
  // be derived before encoding.
  d.Identifier();
  auto bytes = store::encodeModel(d);
  ASSERT_TRUE(bytes.error.ok());
  EXPECT_EQ(hex(bytes.value),
            // definition: type 65 "Dashboard", fields Id, Name, Tiles (text)
            "31 FF 81 03 01 01 09 44 61 73 68 62 6F 61 72 64 01 FF 82 00 01 03 "
            "01 02 49 64 01 0C 00 01 04 4E 61 6D 65 01 0C 00 01 05 54 69 6C 65 73 01 0C 00 "
            "00 00 "
            // value: Id, Name, Tiles
            "38 FF 82 01 10 65 37 31 66 61 32 31 39 30 35 34 31 35 37 34 62 01 03 61 62 63 "
            "01 1C 65 37 31 66 61 32 31 39 30 35 34 31 35 37 34 62 20 66 75 6C 6C 0A 31 20 "
            "68 61 6C 66 00");
  Dashboard back;
  ASSERT_TRUE(store::decodeModel(bytes.value, back).ok());
  EXPECT_EQ(back.Id, d.Id);
  EXPECT_EQ(back.Name, "abc");
  EXPECT_EQ(back.Tiles, d.Tiles);
  // A report's decoder does not take a dashboard for a report: no field of
  // the report is filled from the Tiles field.
  report::Report r;
  ASSERT_TRUE(store::decodeModel(bytes.value, r).ok());
  EXPECT_EQ(r.Name, "abc");
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.Query, "");
}

// The empty form value is dropped without disturbing the order of the others. "zz" is no tile and
// adds none, and the empty half id does not bring the dropped tile back.
TEST(DashboardTest, TilesFromFormDropsEmptiesAndStrayHalves) {
  const auto tiles = TilesFromForm({"a", "", "b", "c"}, {"c", "zz", ""});
  const std::vector<Tile> want = {{"a", false}, {"b", false}, {"c", true}};
  EXPECT_EQ(tiles, want);
}

// gtest builds a new fixture object for each test, so each has its own store_ and sees none of the
// reports another test added.
class DashboardStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a store that did not open.
  void SetUp() override { ASSERT_TRUE(store_.error().ok()) << store_.error().message(); }

  // Insert derives the id, which the caller then uses in tiles. The check is an EXPECT because
  // gtest's ASSERT macros return without a value and cannot stand in a function that returns one.
  std::string addReport(const std::string& name) {
    report::Report r;
    r.Name = name;
    r.Type = "table";
    r.Query = "select 1";
    EXPECT_TRUE(r.Insert().ok());
    return r.Id;
  }

  // Every key and value of a bucket as it is on the file, and whether the
  // bucket exists; the store file's consistency check must pass as well.
  std::pair<bool, std::vector<std::pair<std::string, std::string>>> bucket(
      const std::string& name) {
    // Kept apart from the pairs, since a missing bucket and an empty one both give no pairs.
    bool exists = false;
    std::vector<std::pair<std::string, std::string>> pairs;
    Error e = store_.OnFile(
        [&](kv::Tx& tx) -> Error {
          if (Error c = kv::CheckTx(tx); !c.ok()) return c;
          kv::Bucket* b = tx.GetBucket(name);
          exists = b != nullptr;
          if (b == nullptr) return {};
          return b->ForEach([&](std::string_view k, std::string_view v) {
            pairs.emplace_back(std::string(k), std::string(v));
            return Error{};
          });
        },
        false);
    EXPECT_TRUE(e.ok()) << e.message();
    return {exists, pairs};
  }

  store::testing::TempStore store_;
};

TEST_F(DashboardStoreTest, ChecksComeInTheirOrder) {
  const std::string a = addReport("a"), b = addReport("b");
  struct Case {
    const char* what;
    std::string name;
    std::vector<Tile> tiles;
    std::string error;
  };
  std::vector<Tile> tooMany = manyTiles(25);
  // The third case holds both unknown ids and a repeated a: the unknown check goes over the whole
  // list before repeats count, and it names ffff, the earlier of the two unknown ids.
  const Case cases[] = {
      {"empty name first", "", tooMany, "'name' is empty"},
      {"then the count", "d", tooMany, "'tile' is more than 24 reports"},
      {"then an unknown report, the first one",
       "d", {{a, false}, {"ffff", false}, {a, false}, {"eeee", false}},
       "'tile' names no report: ffff"},
      {"upper-case ids name nothing", "d", {{"ABC", false}}, "'tile' names no report: ABC"},
      {"then a repeat", "d", {{a, false}, {b, true}, {a, true}}, "'tile' names a report twice: " + a},
      {"fine", "d", {{a, false}, {b, true}}, ""},
      {"no tiles", "d", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDashboard(c.name, c.tiles).message(), c.error) << c.what;
  }
}

TEST_F(DashboardStoreTest, InsertGetListUpdateDeleteLeaveTheReportsAlone) {
  const std::string a = addReport("a"), b = addReport("b");
  // Taken after both reports are added, so the comparison at the end covers only what the
  // dashboard operations did.
  const auto reportsBefore = bucket("reports");
  EXPECT_FALSE(bucket("dashboards").first);  // no dashboards yet: no bucket

  auto none = GetAllDashboards();
  ASSERT_TRUE(none.error.ok());
  EXPECT_TRUE(none.value.empty());

  Dashboard weekly = make("Weekly", {{a, false}, {b, true}});
  ASSERT_TRUE(weekly.Insert().ok());
  EXPECT_FALSE(weekly.Id.empty());
  Dashboard again = make("Weekly");
  EXPECT_EQ(again.Insert().message(), "Already found in store");
  // The identifier hashes the name's bytes without folding case, so this insert does not collide
  // with "Weekly".
  Dashboard other = make("weekly");  // another name: another dashboard
  ASSERT_TRUE(other.Insert().ok());
  Dashboard first = make("apple");
  ASSERT_TRUE(first.Insert().ok());

  auto got = GetDashboardById(weekly.Id);
  ASSERT_TRUE(got.error.ok());
  ASSERT_NE(got.value, nullptr);
  EXPECT_EQ(got.value->Name, "Weekly");
  EXPECT_EQ(got.value->TileList().value, (std::vector<Tile>{{a, false}, {b, true}}));
  EXPECT_EQ(GetDashboardById("ffff").value, nullptr);
  // A report's id is no dashboard's.
  EXPECT_EQ(GetDashboardById(a).value, nullptr);

  auto all = GetAllDashboards();
  ASSERT_TRUE(all.error.ok());
  std::vector<std::string> names;
  for (const auto& d : all.value) names.push_back(d->Name);
  // "Weekly" and "weekly" have the same lower-cased sort key, so only the place of "apple" is
  // checked.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "apple");

  // The name stays as it was, so Update finds the record under the same identifier.
  got.value->SetTiles(std::vector<Tile>{{b, false}});
  ASSERT_TRUE(got.value->Update().ok());
  EXPECT_EQ(GetDashboardById(weekly.Id).value->Tiles, b + " full");

  ASSERT_TRUE(got.value->Delete().ok());
  EXPECT_EQ(GetDashboardById(weekly.Id).value, nullptr);
  EXPECT_EQ(got.value->Update().message(), "Not found in store");

  // The reports bucket is byte for byte what it was; the dashboards are in
  // their own bucket, and the file passes the engine's check.
  EXPECT_EQ(bucket("reports"), reportsBefore);
  // Three dashboards were inserted and one deleted.
  EXPECT_EQ(bucket("dashboards").second.size(), 2u);
}

}  // namespace
}  // namespace velmoria::dashboard
