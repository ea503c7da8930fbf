/*
 * Checks report records on their own, then in a store, then the order in which they are listed.
 * The plain tests need no store: they cover validation, the identifier hash, the JSON keys, the
 * type tests and the sort key. The fixture tests write through a report's Insert, Update and
 * Delete and read back through GetReportById and GetAllReports; two of them also go to the store
 * file directly, one to compare stored bytes and one to plant a record under a foreign key. The
 * key of a record comes from hashing its name, so many expectations rest on which names hash
 * alike.
 */
#include "report/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/encode.h"
#include "json/tags.h"
#include "report/report.h"
#include "store/file/db.h"
#include "store/store.h"
#include "store/testing/temp_store.h"

namespace velmoria::report {
namespace {

// Leaves Id unset; it is filled in when Identifier or Insert runs on the record.
Report make(std::string name, std::string type, std::string query = "") {
  Report r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Query = std::move(query);
  return r;
}

// An empty `error` means the report is expected to be valid.
struct ValidateCase {
  const char* what;
  Report report;
  std::string error;
};

// The first row breaks both rules and expects only the name's message, which fixes the order of
// the checks. Types match exactly, so a capital or a blank is refused, while a name of blanks
// counts as not empty.
TEST(ReportTest, ValidateChecksTheNameFirstThenTheType) {
  const ValidateCase cases[] = {
      {"empty name and bad type", make("", "Table"), "'name' is empty"},
      {"empty name, good type", make("", "table"), "'name' is empty"},
      {"capital T", make("n", "Table"), "'type' is not valid"},
      {"type with a blank", make("n", "table "), "'type' is not valid"},
      {"empty type", make("n", ""), "'type' is not valid"},
      {"table, empty query", make("n", "table"), ""},
      {"progress", make("n", "progress", "select 1"), ""},
      {"ratio", make("n", "ratio", "select 1"), ""},
      {"bar", make("n", "bar", "select 1"), ""},
      {"number", make("n", "number", "select 1"), ""},
      {"capital B", make("n", "Bar"), "'type' is not valid"},
      {"plural", make("n", "numbers"), "'type' is not valid"},
      {"bar with a blank", make("n", " bar"), "'type' is not valid"},
      {"upper-case number", make("n", "NUMBER"), "'type' is not valid"},
      {"name of blanks only", make("   ", "table"), ""},
  };
  for (const ValidateCase& c : cases) {
    EXPECT_EQ(c.report.Validate().message(), c.error) << c.what;
    // Checked apart from the message, so that an error with an empty text could not pass for
    // success.
    EXPECT_EQ(c.report.Validate().ok(), c.error.empty()) << c.what;
  }
}

// The empty name hashes to the FNV-1a starting value, since no byte is mixed in. These strings are
// the keys of stored records, so a change to the hash or its formatting would leave existing
// records unreachable by their names.
TEST(ReportTest, IdentifierIsTheFnv1aHashInShortLowerCaseHex) {
  // The hashes are written out; Identifier must both return the identifier
  // and keep it in Id.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "e71fa2190541574b"},
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"Sales", "773f2473fde48117"},
      {"sales", "bae63d0d8eb40ab7"},
      {"report 2400", "d8dadb9bfddeb8f"},  // 15 digits: no leading zero
  };
  for (const auto& [name, want] : cases) {
    Report r = make(name, "table");
    // This call has to come before the check of Id, because it is what sets the field.
    EXPECT_EQ(r.Identifier(), want) << name;
    EXPECT_EQ(r.Id, want) << name;
  }
}

// The JSON encoder finds the keys through the record's tag table.
static_assert(json::TagOf<Report>("Id") == "id,nodecode");
// Checked at compile time: a renamed key stops the build instead of failing a test.
static_assert(json::TagOf<Report>("Query") == "query");

// The comparison is on the whole text, so the order of the keys and the absence of blanks count
// too. Identifier is called first because the encoder writes Id as it finds it in the record.
TEST(ReportTest, JsonFormUsesTheDeclaredKeys) {
  Report r = make("abc", "table", "select 1");
  r.Identifier();
  Result<std::string> j = json::Marshal(r);
  ASSERT_TRUE(j.error.ok()) << j.error.message();
  EXPECT_EQ(j.value,
            R"({"id":"e71fa2190541574b","name":"abc","type":"table",)"
            R"("query":"select 1"})");
}

// At most one type test holds for a type, and a text that is not exactly a known type fails all
// five and gets the question-mark icon. "pie" is such a text, although the ratio icon has it in
// its name.
TEST(ReportTest, TypeTestsAndIconClasses) {
  const struct {
    std::string type;
    bool table, progress, ratio, bar, number;
    std::string_view icon;
  } cases[] = {
      {"table", true, false, false, false, false, "fa-table"},
      {"progress", false, true, false, false, false, "fa-line-chart"},
      {"ratio", false, false, true, false, false, "fa-pie-chart"},
      {"bar", false, false, false, true, false, "fa-bar-chart"},
      {"number", false, false, false, false, true, "fa-tachometer"},
      {"Table", false, false, false, false, false, "fa-question"},
      {"Bar", false, false, false, false, false, "fa-question"},
      {"numbers", false, false, false, false, false, "fa-question"},
      {"", false, false, false, false, false, "fa-question"},
      {"pie", false, false, false, false, false, "fa-question"},
  };
  for (const auto& c : cases) {
    Report r = make("n", c.type);
    EXPECT_EQ(r.IsTable(), c.table) << c.type;
    EXPECT_EQ(r.IsProgress(), c.progress) << c.type;
    EXPECT_EQ(r.IsRatio(), c.ratio) << c.type;
    EXPECT_EQ(r.IsBar(), c.bar) << c.type;
    EXPECT_EQ(r.IsNumber(), c.number) << c.type;
    EXPECT_EQ(reportTypeToClass(c.type), c.icon) << c.type;
  }
  EXPECT_EQ(Report{}.Bucket(), "reports");
}

// Finds a name whose hash is below 2^60 (an identifier of fewer than 16
// digits) that contains at least one letter digit.
std::string shortIdName() {
  // The loop has no bound of its own but does end: "report 2400", whose identifier d8dadb9bfddeb8f
  // has 15 digits and letters among them, stops it at the latest.
  for (int i = 0;; ++i) {
    std::string name = "report " + std::to_string(i);
    const uint64_t h = Fnv1a64(name);
    Report r = make(name, "table");
    const std::string id = r.Identifier();
    // Below 2^60 the top hex digit is zero and is not written. The letter matters to the caller,
    // whose upper-cased identifier would otherwise equal the original and be found.
    if (h < (uint64_t{1} << 60) &&
        id.find_first_of("abcdef") != std::string::npos) {
      return name;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so each one has its own `store_` and the
// tests can expect exact lists of names.
class CatalogueTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a store that
  // did not open.
  void SetUp() override { ASSERT_TRUE(store_.error().ok()) << store_.error().message(); }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failed read the list is empty, and the caller's own check then fails
  // as well.
  std::vector<std::string> listedNames() {
    auto [reports, err] = GetAllReports();
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<std::string> names;
    for (const auto& r : reports) names.push_back(r->Name);
    return names;
  }

  store::testing::TempStore store_;
};

TEST_F(CatalogueTest, InsertedReportIsFoundUnderItsIdentifier) {
  Report r = make("abc", "table", "select 1");
  ASSERT_TRUE(r.Insert().ok());
  EXPECT_EQ(r.Id, "e71fa2190541574b");
  auto [got, err] = GetReportById("e71fa2190541574b");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Id, "e71fa2190541574b");
  EXPECT_EQ(got->Name, "abc");
  EXPECT_EQ(got->Type, "table");
  EXPECT_EQ(got->Query, "select 1");

  // The value in the file is the exact stored byte form.
  std::string stored;
  // The value is copied into `stored` inside the function, so the comparison can be made after the
  // transaction is over.
  Error e = store_.OnFile(
      [&](kv::Tx& tx) -> Error {
        kv::Bucket* b = tx.GetBucket("reports");
        if (b == nullptr) return Error::New("no bucket");
        auto v = b->Get("e71fa2190541574b");
        if (!v) return Error::New("no value");
        stored.assign(*v);
        return {};
      },
      false);
  ASSERT_TRUE(e.ok()) << e.message();
  // The literal is split before "e71f..." and "abc" because a hex escape takes in every hex digit
  // that follows: "\x03abc" would be read as one escape, not as a byte and three letters.
  static constexpr char kWant[] =
      "\x37\xFF\x81\x03\x01\x01\x06Report\x01\xFF\x82\x00\x01\x04"
      "\x01\x02Id\x01\x0C\x00\x01\x04Name\x01\x0C\x00"
      "\x01\x04Type\x01\x0C\x00\x01\x05Query\x01\x0C\x00\x00\x00"
      "\x2B\xFF\x82\x01\x10" "e71fa2190541574b" "\x01\x03" "abc"
      "\x01\x05" "table" "\x01\x08" "select 1" "\x00";
  // The length is given explicitly because the bytes contain zeros, at which a plain conversion to
  // a string would stop. Subtracting 1 drops the terminator the compiler adds but keeps the
  // written final zero.
  EXPECT_EQ(stored, std::string(kWant, sizeof kWant - 1));
  EXPECT_EQ(stored.size(), 100u);
}

// The identifier hashes the name exactly as given, so "Sales", "sales" and "Sales " get three
// keys, while the second "Sales" meets the first one's key whatever its type and query are.
TEST_F(CatalogueTest, DuplicateNamesAreRefusedButCaseMakesANewReport) {
  Report a = make("Sales", "table", "select 1");
  ASSERT_TRUE(a.Insert().ok());
  Report again = make("Sales", "ratio", "select 2");
  EXPECT_EQ(again.Insert().message(), "Already found in store");
  Report lower = make("sales", "ratio");
  EXPECT_TRUE(lower.Insert().ok());
  Report spaced = make("Sales ", "ratio");
  EXPECT_TRUE(spaced.Insert().ok());
  auto [got, err] = GetReportById(a.Id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Type, "table") << "the refused insert changed nothing";
  EXPECT_EQ(listedNames().size(), 3u);
}

TEST_F(CatalogueTest, InvalidReportsAreRefusedByEveryWrite) {
  Report stored = make("keep", "table");
  ASSERT_TRUE(stored.Insert().ok());
  // Shares its name with the stored report, so the three refusals show that validation comes
  // before the lookup: otherwise Insert would answer "Already found in store" and Delete would
  // remove the record.
  Report bad = make("keep", "Table");
  EXPECT_EQ(bad.Insert().message(), "'type' is not valid");
  EXPECT_EQ(bad.Update().message(), "'type' is not valid");
  EXPECT_EQ(bad.Delete().message(), "'type' is not valid");
  Report noName = make("", "table");
  EXPECT_EQ(noName.Insert().message(), "'name' is empty");
  EXPECT_EQ(listedNames(), std::vector<std::string>{"keep"});
}

// The name stays the same, so Update finds the record under the same key. The query is set to
// empty to show that an empty field replaces the old text rather than leaving it in place.
TEST_F(CatalogueTest, UpdateChangesTypeAndQueryOfAStoredReport) {
  Report r = make("r", "table", "select 1");
  ASSERT_TRUE(r.Insert().ok());
  auto [got, err] = GetReportById(r.Id);
  ASSERT_NE(got, nullptr);
  got->Type = "ratio";
  got->Query = "";
  ASSERT_TRUE(got->Update().ok());
  auto [again, err2] = GetReportById(r.Id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Type, "ratio");
  EXPECT_EQ(again->Query, "");
  Report absent = make("never stored", "table");
  // Update does not create a record; the name has to be stored already.
  EXPECT_EQ(absent.Update().message(), "Not found in store");
}

TEST_F(CatalogueTest, ShortIdentifierIsFoundOnlyInItsExactForm) {
  const std::string name = shortIdName();
  Report r = make(name, "progress");
  ASSERT_TRUE(r.Insert().ok());
  // These two checks confirm that the identifier really is short and unpadded, without which the
  // "0" variant below would prove nothing.
  ASSERT_LT(r.Id.size(), 16u);
  ASSERT_NE(r.Id[0], '0');

  auto [got, err] = GetReportById(r.Id);
  ASSERT_TRUE(err.ok());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Name, name);

  std::string upper = r.Id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Near misses of the stored key, then a full-length key that is not stored, then the empty key.
  // Each has to give a null pointer without an error, as an absent report does.
  const std::string misses[] = {upper, "0" + r.Id, r.Id + " ", " " + r.Id,
                                "ffffffffffffffff", ""};
  for (const std::string& id : misses) {
    auto [none, noErr] = GetReportById(id);
    EXPECT_EQ(none, nullptr) << id;
    EXPECT_TRUE(noErr.ok()) << id << ": " << noErr.message();
  }
}

// Nothing has been written at this point, and both reads have to treat that as an absence, not as
// an error.
TEST_F(CatalogueTest, EmptyStoreListsNothing) {
  auto [reports, err] = GetAllReports();
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(reports.empty());
  auto [none, err2] = GetReportById("e71fa2190541574b");
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err2.ok());
}

// A caller may keep a list for as long as the version stays equal, so the version has to match
// between the two functions when nothing was written and has to differ after an insert.
TEST_F(CatalogueTest, ListTellsTheVersionItWasReadAt) {
  store::Version before;
  ASSERT_TRUE(GetAllReports(&before).error.ok());
  EXPECT_EQ(CatalogueVersion().value, before);
  Report r = make("versioned", "table");
  ASSERT_TRUE(r.Insert().ok());
  Result<store::Version> now = CatalogueVersion();
  ASSERT_TRUE(now.error.ok());
  EXPECT_FALSE(now.value == before);
  store::Version listed;
  auto [reports, err] = GetAllReports(&listed);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(listed, now.value);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CatalogueTest, DeletingAGoneReportSucceeds) {
  Report r = make("gone", "table");
  ASSERT_TRUE(r.Insert().ok());
  ASSERT_TRUE(r.Delete().ok());
  auto [none, err] = GetReportById(r.Id);
  EXPECT_EQ(none, nullptr);
  // The second Delete finds nothing and still succeeds, unlike Update, which reports an absent
  // record.
  EXPECT_TRUE(r.Delete().ok());
  EXPECT_TRUE(listedNames().empty());
}

TEST_F(CatalogueTest, RecordUnderAForeignKeyIsFoundButNotAddressedByWrites) {
  // A record whose key is not the identifier of its name, written to the
  // file directly.
  Report odd = make("abc", "table", "select 1");
  // Set by hand, and Identifier is not called afterwards, since it would overwrite this with the
  // hash of "abc".
  odd.Id = "feedbeef";
  auto [bytes, encErr] = store::encodeModel(odd);
  ASSERT_TRUE(encErr.ok());
  Error e = store_.OnFile(
      [&](kv::Tx& tx) -> Error {
        // No report was inserted through the store in this test, so the bucket may not exist yet.
        auto [b, err] = tx.CreateBucketIfNotExists("reports");
        if (err) return err;
        return b->Put("feedbeef", bytes);
      },
      true);
  ASSERT_TRUE(e.ok()) << e.message();

  auto [got, err] = GetReportById("feedbeef");
  ASSERT_TRUE(err.ok());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Id, "feedbeef");
  EXPECT_EQ(got->Name, "abc");

  got->Query = "select 2";
  // Writes go to the key computed from the name, here e71fa2190541574b, and not to the key the
  // record was read from. Nothing is stored there, so Update fails and Delete succeeds without
  // touching "feedbeef".
  EXPECT_EQ(got->Update().message(), "Not found in store");
  EXPECT_TRUE(got->Delete().ok());
  auto [still, err2] = GetReportById("feedbeef");
  ASSERT_NE(still, nullptr) << "Delete removed the record under its own key";
  EXPECT_EQ(still->Query, "select 1");
}

// "Ärger" comes last because its key starts with byte 0xC3, which is above "z" (0x7A); the order
// is by bytes, not by the alphabet of a language.
TEST_F(CatalogueTest, ListIsSortedByLowerCasedName) {
  for (const char* name : {"cherry", "Banana", "apple", "Ärger", "Zeta"}) {
    Report r = make(name, "table");
    ASSERT_TRUE(r.Insert().ok()) << name;
  }
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"apple", "Banana",
                                                     "cherry", "Zeta",
                                                     "Ärger"}));
}

TEST_F(CatalogueTest, NamesThatAreNotUtf8AreListed) {
  // No two of these names share a key, so the expected order is fully defined. "\xff" "A" is split
  // because A is a hex digit and would join the escape.
  const std::vector<std::string> names = {"b", "\xff" "A", "A\xc3", "\xc3(",
                                          "\xe2\x82", "a"};
  for (const std::string& name : names) {
    Report r = make(name, "table");
    ASSERT_TRUE(r.Insert().ok());
  }
  const std::vector<std::string> listed = listedNames();
  // Has to be fatal: the checks below index up to 5.
  ASSERT_EQ(listed.size(), names.size());
  // Keys: "b", "\xff" "a", "a\xc3", "\xc3(", "\xe2\x82", "a".
  EXPECT_EQ(listed[0], "a");
  EXPECT_EQ(listed[1], "A\xc3");
  EXPECT_EQ(listed[2], "b");
  EXPECT_EQ(listed[3], "\xc3(");
  EXPECT_EQ(listed[4], "\xe2\x82");
  EXPECT_EQ(listed[5], "\xff" "A");
}

struct SortKeyCase {
  std::string name;
  std::string key;
};

// A key can be shorter than its name: the Kelvin sign goes from three bytes to the single byte
// "k". Ill-formed bytes are copied, and lower-casing carries on after them, as the "B" after
// "\xff" shows.
TEST(ReportSortTest, SortKeyIsTheSimpleLowerCaseMappingOfEachCodePoint) {
  const SortKeyCase cases[] = {
      {"apple", "apple"},
      {"Banana", "banana"},
      {"ÄRGER", "ärger"},
      {"ΣΟΦΊΑ", "σοφία"},          // no final-sigma context rule
      {"\xe1\xba\x9e", "\xc3\x9f"},  // capital sharp s -> sharp s
      {"\xc4\xb0", "i"},             // dotted capital I -> i, any locale
      {"KELVIN \xe2\x84\xaa", "kelvin k"},
      {"ǅ", "ǆ"},
      {"日本", "日本"},
      {"", ""},
      {"a\xff" "B", "a\xff" "b"},
      {"\xc3", "\xc3"},
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},  // encoded surrogate kept as bytes
  };
  for (const SortKeyCase& c : cases) {
    EXPECT_EQ(reportSortKey(c.name), c.key) << c.name;
  }
}

// Every ASCII character, alone and between non-ASCII ones: A-Z become a-z,
// every other code point below 0x80 stays as it is.
TEST(ReportSortTest, AsciiKeysLowerOnlyTheCapitalLetters) {
  // Built in a loop because the first character is zero, which would end a string literal
  // converted in the usual way.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::string want = controls +
                           " !\"#$%&'()*+,-./0123456789:;<=>?"
                           "@abcdefghijklmnopqrstuvwxyz[\\]^_"
                           "`abcdefghijklmnopqrstuvwxyz{|}~\x7f";
  // `want` is indexed by code point, so a character lost or doubled in the literals would shift
  // all later expectations.
  ASSERT_EQ(want.size(), 0x80u);
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::string lower(1, want[static_cast<size_t>(c)]);
    EXPECT_EQ(reportSortKey(one), lower) << "code point " << c;
    // Puts the character between "Ä" and "Σ", so the key function has to pass from decoding to the
    // ASCII path and back without losing its place.
    EXPECT_EQ(reportSortKey("\xc3\x84" + one + "\xce\xa3"), "\xc3\xa4" + lower + "\xcf\x83")
        << "code point " << c;
  }
}

// "Zeta" before "Ärger" depends on the unsigned comparison: as a signed char, 0xC3 is negative and
// would sort first. "Sales" and "sales" give false in both directions, as std::sort needs for
// equal keys.
TEST(ReportSortTest, OrderComparesLowerCasedBytesUnsigned) {
  const struct {
    std::string a, b;
    bool before;
  } cases[] = {
      {"apple", "Banana", true},
      {"Banana", "apple", false},
      {"Zeta", "Ärger", true},
      {"Ärger", "Zeta", false},
      {"ab", "abc", true},
      {"ABC", "ab", false},
      {"Sales", "sales", false},
      {"sales", "Sales", false},
      {"a\xff", "a\xc3\xa4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_reportSort(make(c.a, "table"), make(c.b, "table")), c.before)
        << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace velmoria::report
