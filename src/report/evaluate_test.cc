// Report evaluation against a real PostgreSQL server, with a fixture schema
// of its own (one per test process, so parallel test processes never meet).
#include "report/evaluate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "base/float_format.h"
#include "base/testing/wait.h"
#include "pg/testing/run.h"
#include "pg/testing/test_server.h"
#include "report/report.h"

namespace velmoria::report {
namespace {

namespace asio = boost::asio;
using pg::testing::QueryOne;
using pg::testing::TestConninfo;

// The process id in the name keeps test processes that share a server apart. The name needs no
// quoting in SQL, because it holds only lower-case letters, an underscore and digits.
std::string schema() { return "vm_eval_" + std::to_string(::getpid()); }

// Replaces every "S." in `sql` with the fixture schema.
std::string inSchema(std::string sql) {
  // Builds a new string rather than editing in place, so text already put in is not scanned again.
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    // A match needs a character before it that is no letter or digit, so "FROM S.series" becomes
    // "FROM vm_eval_123.series" for process 123, while "xS.y" stays as it is. The scan knows
    // nothing of SQL quoting, so an "S." at the start of a string literal is replaced too. The
    // cast is needed because isalnum is undefined for negative char values. At the last character
    // compare sees a single character, which can't equal "S.".
    if (sql.compare(i, 2, "S.") == 0 && (i == 0 || !isalnum(static_cast<unsigned char>(sql[i - 1])))) {
      out += schema() + ".";
      // Steps over the dot; the loop's own increment has only passed the "S".
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// The settings travel in libpq's "options" parameter, so the server takes them as the session's
// start values, the ones a RESET goes back to. The quotes are needed because an option such as "-c
// TimeZone=UTC" holds a space; a quote or backslash inside `opts` would have to be escaped by the
// caller.
std::string withOptions(const std::string& opts) {
  return TestConninfo() + " options='" + opts + "'";
}

// A readable form of a value, so expected rows can be written as text.
std::string describe(const ResultValue& v) {
  // One overload for each alternative a value can hold. The prefix makes the type part of the
  // comparison: an integer 1 reads "int:1" and a float 1 reads "float:1", so a test fails when the
  // value is right but its type is not.
  struct {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(int64_t i) const { return "int:" + std::to_string(i); }
    // A float4 is widened to double before it gets here, which is why 0.1 stored as float4 is
    // expected as 0.10000000149011612.
    std::string operator()(double d) const { return "float:" + ShortestFloat(d); }
    std::string operator()(const std::string& s) const {
      std::string out = "text:\"";
      // Reading the bytes as unsigned keeps those from 0x80 up above the range test and makes %02x
      // print two digits; a negative char would print as eight. Bytes outside printable ASCII
      // become \xNN, so an e with acute accent in UTF-8 reads \xc3\xa9. Quotes and backslashes are
      // copied unchanged, so JSON text appears with bare quotes inside the outer ones.
      for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
    std::string operator()(const ResultTime& t) const {
      // The civil fields are the wall clock at the value's own offset: 16:39:51 UTC held with an
      // offset of two hours prints as 18:39:51 +0200.
      CivilTime c = ToCivil(t);
      char buf[96];
      // The sign is printed apart from the digits, so that the year keeps four of them: -43 gives
      // "-0043", where %04lld alone would give "-043". Years count through zero, so 44 BC is year
      // -43 and 1 BC is year 0.
      std::snprintf(buf, sizeof buf, "time:%s%04lld-%02d-%02d %02d:%02d:%02d", c.year < 0 ? "-" : "",
                    static_cast<long long>(std::abs(c.year)), c.month, c.day, c.hour, c.minute,
                    c.second);
      std::string out = buf;
      // The nanosecond count is printed as a plain integer without padding. Half a second reads
      // ".500000000" and one microsecond reads ".1000"; expected rows have to be written in this
      // form.
      if (c.nanos) out += "." + std::to_string(c.nanos);
      int off = t.offsetSeconds;
      // Hours and minutes come from the absolute offset, with the sign chosen separately. For
      // -12600 seconds this gives 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, printed as "-0330".
      // Taking the sign from the hours would lose it for offsets of less than an hour.
      std::snprintf(buf, sizeof buf, " %c%02d%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                    std::abs(off) / 60 % 60);
      out += buf;
      // Offsets from before standard time can hold odd seconds: 3208 seconds is 0 hours, 53
      // minutes and 28 seconds, printed as "+0053:28".
      if (std::abs(off) % 60) out += ":" + std::to_string(std::abs(off) % 60);
      if (!t.zone.empty()) out += " " + t.zone;
      return out;
    }
  } visitor;
  return std::visit(visitor, v);
}

// Follows the row's own key order, which is by column name and not by position in the query;
// expected rows are therefore written alphabetically, with "?column?" ahead of letters. Two
// columns of one name share a single entry, so only one value shows up here, while Columns still
// lists both names.
std::string describe(const ResultRow& row) {
  std::string out = "{";
  for (const auto& [k, v] : row) {
    // The opening brace is one character long, so a longer string means that an entry has already
    // been written and a comma is due.
    if (out.size() > 1) out += ", ";
    out += k + "=" + describe(v);
  }
  return out + "}";
}

// One query and what it should give. Check fills in the schema for "S." in the query. When `error`
// is set, nothing but the message is compared, so such cases leave columns and rows empty.
struct Case {
  const char* name;
  std::string query;
  std::string error;                  // expected error text, or empty
  std::vector<std::string> columns;   // expected columns
  std::vector<std::string> rows;      // expected rows (describe form)
  // With a count given, the last row is compared as well: the first entry of `rows` stands for the
  // first row and the last entry for the last row. The 128-row cases use this to show where the
  // limit cuts.
  int row_count = -1;                 // when >= 0, only the count and the first row are checked
};

// The tables are made once for the whole suite and the tests only read them, so the order of the
// tests doesn't matter. Pools are not shared here: a test opens its own with the session settings
// it needs.
class Evaluation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string s = schema();
    // The schema is dropped first because process ids come round again, and a run killed before
    // its teardown leaves its schema behind. In every_type, row 1 holds ordinary values, row 2
    // infinities, NaN and empty values, row 3 NULL in all columns but id, and row 4 very old dates
    // and other extremes. The series table has 200 rows so that the limit of 128 has something to
    // cut.
    Result<std::string> made = QueryOne(TestConninfo(), "DROP SCHEMA IF EXISTS " + s +
                                                            " CASCADE; CREATE SCHEMA " + s + ";" +
                                                            inSchema(R"sql(
      CREATE TABLE S.every_type (
        id int4, b bool, by bytea, i8 int8, i2 int2, i4 int4, f4 float4, f8 float8,
        d date, ts timestamp, tstz timestamptz, tm time, tmtz timetz,
        num numeric, tx text, vc varchar(10), ch char(3), js json, u uuid,
        iv interval, arr int4[]);
      INSERT INTO S.every_type VALUES
        (1, true, '\x00ff41', 9223372036854775807, -32768, 2147483647, 0.1, 1e6,
         '2015-08-08', '2015-08-08 18:39:51.5', '2015-08-08 18:39:51+02',
         '18:39:51', '18:39:51.25+02', 1.50, 'h' || chr(233) || 'llo', 'v', 'ab',
         '{"a": 1}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '1 day 02:00:00', '{1,2}'),
        (2, false, '\x', -9223372036854775808, 0, -1, '-Infinity', 'NaN',
         'infinity', '-infinity', 'infinity', '24:00:00', '00:00:00-03:30',
         'NaN', '', '', '', 'null', NULL, '-00:00:01', '{}'),
        (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (4, true, NULL, 1, 1, 1, 3.4028235e38, 'Infinity',
         '0044-03-15 BC', '0001-01-01 00:00:00 BC', '1800-01-01 00:00:00+00', '00:00:00.000001', '23:59:59+14',
         -0.000, 'x', 'y', 'z', '[]', NULL, NULL, NULL);
      CREATE TABLE S.series (at date, n int8, x numeric, label text);
      INSERT INTO S.series
        SELECT date '2015-01-01' + g, g, g * 1.5, 'label ' || g FROM generate_series(1, 200) g;
    )sql"));
    ASSERT_TRUE(made.error.ok()) << made.error.message();
  }
  static void TearDownTestSuite() {
    (void)QueryOne(TestConninfo(), "DROP SCHEMA IF EXISTS " + schema() + " CASCADE");
  }

  // Runs the cases in order on one pool and one context, so a case that follows a failing one also
  // shows that the pool still serves after an error. A failed ASSERT leaves this function and
  // skips the remaining cases; a failed EXPECT goes on with them.
  void Check(pg::Pool& pool, const char* type, const std::vector<Case>& cases) {
    asio::io_context io;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Result<ReportResult> r = pg::testing::RunOn(io, EvaluateQuery(pool, type, inSchema(c.query)));
      if (!c.error.empty()) {
        EXPECT_EQ(r.error.message(), c.error);
        continue;
      }
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      EXPECT_EQ(r.value.Columns, c.columns);
      if (c.row_count >= 0) {
        // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
        ASSERT_EQ(static_cast<int>(r.value.Rows.size()), c.row_count);
        if (!c.rows.empty()) {
          EXPECT_EQ(describe(r.value.Rows.front()), c.rows.front());
          EXPECT_EQ(describe(r.value.Rows.back()), c.rows.back());
        }
        continue;
      }
      std::vector<std::string> got;
      for (const ResultRow& row : r.value.Rows) got.push_back(describe(row));
      EXPECT_EQ(got, c.rows);
    }
  }
};

// Must keep the order of the select list in kEverySelect, since Columns is compared in query
// order. The id column is left out of both and serves only to pick the row.
const std::vector<std::string> kEveryColumn = {
    "b", "by", "i8", "i2", "i4", "f4", "f8", "d", "ts", "tstz", "tm", "tmtz",
    "num", "tx", "vc", "ch", "js", "u", "iv", "arr"};
const char kEverySelect[] =
    "SELECT b, by, i8, i2, i4, f4, f8, d, ts, tstz, tm, tmtz, num, tx, vc, ch, js, u, iv, arr "
    "FROM S.every_type";

TEST_F(Evaluation, Table) {
  // Fixing the time zone makes the expected text independent of the server's default: the tstz of
  // row 1, stored as 18:39:51+02, must come back as 16:39:51 UTC.
  pg::Pool pool(withOptions("-c TimeZone=UTC"));
  // The cases fix which types stay text: numeric keeps its digits ("1.50"), and infinite dates and
  // timestamps have no time value. A time of 24:00:00 becomes midnight of the following day.
  // Column checks need a row, so a query with zero columns fails with rows and passes without.
  // Only trailing semicolons and white space are trimmed, so a semicolon between two statements
  // stays inside the wrapper's parentheses and is a syntax error there.
  std::vector<Case> cases = {
      {"every type", std::string(kEverySelect) + " WHERE id = 1", "", kEveryColumn,
       {"{arr=text:\"{1,2}\", b=bool:true, by=text:\"\\x00\\xffA\", ch=text:\"ab \", "
        "d=time:2015-08-08 00:00:00 +0000 UTC, f4=float:0.10000000149011612, f8=float:1e+06, "
        "i2=int:-32768, i4=int:2147483647, i8=int:9223372036854775807, "
        "iv=text:\"1 day 02:00:00\", js=text:\"{\"a\": 1}\", num=text:\"1.50\", "
        "tm=time:0000-01-01 18:39:51 +0000 UTC, tmtz=time:0000-01-01 18:39:51.250000000 +0200, "
        "ts=time:2015-08-08 18:39:51.500000000 +0000 UTC, tstz=time:2015-08-08 16:39:51 +0000 UTC, "
        "tx=text:\"h\\xc3\\xa9llo\", u=text:\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\", vc=text:\"v\"}"}},
      {"special values", std::string(kEverySelect) + " WHERE id = 2", "", kEveryColumn,
       {"{arr=text:\"{}\", b=bool:false, by=text:\"\", ch=text:\"   \", d=text:\"infinity\", "
        "f4=float:-Inf, f8=float:NaN, i2=int:0, i4=int:-1, i8=int:-9223372036854775808, "
        "iv=text:\"-00:00:01\", js=text:\"null\", num=text:\"NaN\", "
        "tm=time:0000-01-02 00:00:00 +0000 UTC, tmtz=time:0000-01-01 00:00:00 -0330, ts=text:\"-infinity\", "
        "tstz=text:\"infinity\", tx=text:\"\", u=null, vc=text:\"\"}"}},
      {"NULL of every type", std::string(kEverySelect) + " WHERE id = 3", "", kEveryColumn,
       {"{arr=null, b=null, by=null, ch=null, d=null, f4=null, f8=null, i2=null, i4=null, "
        "i8=null, iv=null, js=null, num=null, tm=null, tmtz=null, ts=null, tstz=null, tx=null, "
        "u=null, vc=null}"}},
      {"years before 1 AD and extremes", std::string(kEverySelect) + " WHERE id = 4", "",
       kEveryColumn,
       {"{arr=null, b=bool:true, by=null, ch=text:\"z  \", d=time:-0043-03-15 00:00:00 +0000 UTC, "
        "f4=float:3.4028234663852886e+38, f8=float:+Inf, i2=int:1, i4=int:1, i8=int:1, iv=null, "
        "js=text:\"[]\", num=text:\"0.000\", "
        "tm=time:0000-01-01 00:00:00.1000 +0000 UTC, tmtz=time:0000-01-01 23:59:59 +1400, "
        "ts=time:0000-01-01 00:00:00 +0000 UTC, "
        "tstz=time:1800-01-01 00:00:00 +0000 UTC, tx=text:\"x\", u=null, vc=text:\"y\"}"}},
      {"128-row limit", "SELECT n FROM S.series ORDER BY n", "", {"n"},
       {"{n=int:1}", "{n=int:128}"}, 128},
      {"exactly 128 rows", "SELECT n FROM S.series WHERE n <= 128 ORDER BY n", "", {"n"},
       {"{n=int:1}", "{n=int:128}"}, 128},
      {"empty result reports no columns", "SELECT n, x FROM S.series WHERE false", "", {}, {}},
      {"duplicate column names keep the last value", "SELECT 1, 'two'", "",
       {"?column?", "?column?"}, {"{?column?=text:\"two\"}"}},
      {"zero columns", "SELECT FROM S.series",
       "Table report results have to have at least 1 column (was 0)", {}, {}},
      {"zero columns without rows", "SELECT FROM S.series WHERE false", "", {}, {}},
      {"bytea that is not UTF-8 stays bytes", "SELECT '\\xff00fe'::bytea AS raw", "", {"raw"},
       {"{raw=text:\"\\xff\\x00\\xfe\"}"}},
      {"semicolon, carriage return and line feed trimmed", "SELECT 1 AS a;\r\n", "", {"a"},
       {"{a=int:1}"}},
      {"trailing comment", "SELECT 1 AS a -- the answer\n  \n", "", {"a"}, {"{a=int:1}"}},
      {"comment without line end", "SELECT 1 AS a -- the answer", "", {"a"}, {"{a=int:1}"}},
      {"tabs, vertical tabs, form feeds and semicolons", "SELECT 1 AS a\t;\v;\f \t", "", {"a"},
       {"{a=int:1}"}},
      {"semicolons inside the query untouched", "SELECT ';\r\n' AS a;", "", {"a"},
       {"{a=text:\";\\x0d\\x0a\"}"}},
      {"leading white space untouched", "\n\t SELECT 2 AS a", "", {"a"}, {"{a=int:2}"}},
      {"two statements", "SELECT 1 AS a; SELECT 2 AS b",
       "ERROR:  syntax error at or near \";\"", {}, {}},
      {"empty query", " ;\n", "ERROR:  syntax error at or near \")\"", {}, {}},
      {"late failure after four rows",
       "SELECT n, CASE WHEN n = 5 THEN 1 / 0 ELSE n END AS v FROM S.series ORDER BY n",
       "ERROR:  division by zero", {}, {}},
      {"server error text", "SELECT * FROM S.no_such_table",
       "ERROR:  relation \"" + schema() + ".no_such_table\" does not exist", {}, {}},
  };
  Check(pool, "table", cases);
}

TEST_F(Evaluation, TimestampTzKeepsTheSessionOffset) {
  // The server writes a timestamptz in the session's zone, so the offset depends on this setting.
  // In Berlin 16:39:51 UTC is 18:39:51 +0200 in summer, and midnight UTC in 1800 is 00:53:28 at
  // the local mean time of 53 minutes and 28 seconds. Unlike with UTC, no zone name is expected
  // after the offset.
  pg::Pool pool(withOptions("-c TimeZone=Europe/Berlin"));
  Check(pool, "table",
        {{"summer time", "SELECT tstz FROM S.every_type WHERE id = 1", "", {"tstz"},
          {"{tstz=time:2015-08-08 18:39:51 +0200}"}},
         {"local mean time before 1893", "SELECT tstz FROM S.every_type WHERE id = 4", "",
          {"tstz"}, {"{tstz=time:1800-01-01 00:53:28 +0053:28}"}}});
}

TEST_F(Evaluation, ByteaEscapeOutputForm) {
  // In this form the server sends bytes as octal escapes and doubles a backslash, where the
  // default form is hexadecimal. The decoded bytes must be the same either way: row 1 gives the
  // bytes the Table test expects, and 5c 41 gives a single backslash and an A.
  pg::Pool pool(withOptions("-c bytea_output=escape"));
  Check(pool, "table",
        {{"escape form", "SELECT by FROM S.every_type WHERE id = 1", "", {"by"},
          {"{by=text:\"\\x00\\xffA\"}"}},
         {"backslash", "SELECT '\\x5c41'::bytea AS by", "", {"by"}, {"{by=text:\"\\A\"}"}}});
}

TEST_F(Evaluation, Progress) {
  pg::Pool pool(withOptions("-c TimeZone=UTC"));
  // This one message covers a wrong time as well as a wrong number, in whichever row or column it
  // is found; only a wrong column count has a message of its own.
  const std::string fmt =
      "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
  // Numbers always come out as floats here, so a bigint 1 reads "float:1". Text counts as a number
  // when it is one in full: ".5", "+7." and "-inf" pass, while a leading space or "0x10" does not.
  // A value too small becomes 0 ("1e-999"), but one too large ("1e999") is refused. An infinite
  // date arrives as text and so is no time. The limit case ends at 2015-01-01 plus 128 days, which
  // is 2015-05-09.
  std::vector<Case> cases = {
      {"date, bigint and numeric", "SELECT at, n, x FROM S.series WHERE n <= 2 ORDER BY n", "",
       {"at", "n", "x"},
       {"{at=time:2015-01-02 00:00:00 +0000 UTC, n=float:1, x=float:1.5}",
        "{at=time:2015-01-03 00:00:00 +0000 UTC, n=float:2, x=float:3}"}},
      {"timestamptz, float4 and float8", "SELECT tstz, f4, f8 FROM S.every_type WHERE id = 1", "",
       {"tstz", "f4", "f8"},
       {"{f4=float:0.10000000149011612, f8=float:1e+06, tstz=time:2015-08-08 16:39:51 +0000 UTC}"}},
      {"numbers written as text", "SELECT d, '1e3'::text AS a, '-inf' AS b, 'NaN' AS c, "
       "'.5' AS e, '+7.' AS f, '1e-999' AS g FROM S.every_type WHERE id = 1", "",
       {"d", "a", "b", "c", "e", "f", "g"},
       {"{a=float:1000, b=float:-Inf, c=float:NaN, d=time:2015-08-08 00:00:00 +0000 UTC, "
        "e=float:0.5, f=float:7, g=float:0}"}},
      {"numeric NaN", "SELECT d, num FROM S.every_type WHERE id = 2 OR id = 1 ORDER BY id DESC",
       fmt, {}, {}},  // the first row's date is infinity
      {"128-row limit", "SELECT at, n FROM S.series ORDER BY n", "", {"at", "n"},
       {"{at=time:2015-01-02 00:00:00 +0000 UTC, n=float:1}",
        "{at=time:2015-05-09 00:00:00 +0000 UTC, n=float:128}"}, 128},
      {"a number column named like the time", "SELECT at AS a, n AS a FROM S.series WHERE n = 3",
       "", {"a", "a"}, {"{a=float:3}"}},
      {"empty result with one column", "SELECT at FROM S.series WHERE false", "", {}, {}},
      {"one column", "SELECT at FROM S.series",
       "Progress report results have to have at least 2 columns (was 1)", {}, {}},
      {"zero columns", "SELECT FROM S.series",
       "Progress report results have to have at least 2 columns (was 0)", {}, {}},
      {"text first column", "SELECT label, n FROM S.series", fmt, {}, {}},
      {"NULL time", "SELECT NULL::date, 1", fmt, {}, {}},
      {"NULL number", "SELECT at, NULL::int4 FROM S.series", fmt, {}, {}},
      {"infinite timestamp", "SELECT ts, 1 FROM S.every_type WHERE id = 2", fmt, {}, {}},
      {"boolean number", "SELECT at, true FROM S.series", fmt, {}, {}},
      {"spaces around a number", "SELECT at, ' 1' FROM S.series", fmt, {}, {}},
      {"number out of range", "SELECT at, '1e999' FROM S.series", fmt, {}, {}},
      {"hexadecimal number", "SELECT at, '0x10' FROM S.series", fmt, {}, {}},
      {"time in a number column", "SELECT at, at FROM S.series", fmt, {}, {}},
      {"late failure", "SELECT at, 10 / (5 - n) FROM S.series ORDER BY n",
       "ERROR:  division by zero", {}, {}},
  };
  Check(pool, "progress", cases);
}

TEST_F(Evaluation, Ratio) {
  pg::Pool pool(withOptions("-c TimeZone=UTC"));
  // Used for a bad second column only. A label that can't be turned into text is reported with the
  // cell reader's "column 0" error instead.
  const std::string fmt = "Ratio report results have to be of format <string, numeric>";
  // The label is read before the number, so a row with both NULL reports the label. In the UNION
  // cases the server settles on one type for the column: next to a float8, 1.50 becomes the float
  // 1.5 and is labelled "1.5", whereas a plain numeric label keeps "1.50". A real date can't be a
  // label, but an infinite one can, because it arrives as text.
  std::vector<Case> cases = {
      {"label and numeric", "SELECT label, x FROM S.series WHERE n <= 2 ORDER BY n", "",
       {"label", "x"}, {"{label=text:\"label 1\", x=float:1.5}", "{label=text:\"label 2\", x=float:3}"}},
      {"labels from numbers and booleans",
       "SELECT f8, i8 FROM S.every_type WHERE id = 1 UNION ALL SELECT 42, 1 UNION ALL "
       "SELECT 1.50, 2", "", {"f8", "i8"},
       {"{f8=text:\"1e+06\", i8=float:9.223372036854776e+18}", "{f8=text:\"42\", i8=float:1}",
        "{f8=text:\"1.5\", i8=float:2}"}},
      {"integer, boolean, numeric and bytea labels",
       "SELECT 42 AS l, 1 AS v UNION ALL SELECT 7, 2", "", {"l", "v"},
       {"{l=text:\"42\", v=float:1}", "{l=text:\"7\", v=float:2}"}},
      {"boolean label", "SELECT b, i4 FROM S.every_type WHERE id IN (1, 2) ORDER BY id", "",
       {"b", "i4"}, {"{b=text:\"true\", i4=float:2.147483647e+09}", "{b=text:\"false\", i4=float:-1}"}},
      {"numeric label keeps its digits", "SELECT num, 1 FROM S.every_type WHERE id = 1", "",
       {"num", "?column?"}, {"{?column?=float:1, num=text:\"1.50\"}"}},
      {"infinite date label is its text", "SELECT d, 1 FROM S.every_type WHERE id = 2", "",
       {"d", "?column?"}, {"{?column?=float:1, d=text:\"infinity\"}"}},
      {"three columns", "SELECT label, n, x FROM S.series",
       "Ratio report results have to have exactly 2 columns (was 3)", {}, {}},
      {"one column", "SELECT label FROM S.series",
       "Ratio report results have to have exactly 2 columns (was 1)", {}, {}},
      {"three columns without rows", "SELECT label, n, x FROM S.series WHERE false", "", {}, {}},
      {"NULL label", "SELECT NULL::text, 1", "column 0: cannot convert NULL to text", {}, {}},
      {"time label", "SELECT at, n FROM S.series", "column 0: cannot convert time to text", {}, {}},
      {"NULL label and value", "SELECT NULL::text, NULL::int4",
       "column 0: cannot convert NULL to text", {}, {}},
      {"NULL value", "SELECT 'a', NULL::int4", fmt, {}, {}},
      {"text value", "SELECT 'a', 'many'", fmt, {}, {}},
      {"time value", "SELECT label, at FROM S.series", fmt, {}, {}},
      {"128-row limit", "SELECT label, n FROM S.series ORDER BY n", "", {"label", "n"},
       {"{label=text:\"label 1\", n=float:1}", "{label=text:\"label 128\", n=float:128}"}, 128},
  };
  Check(pool, "ratio", cases);
}

TEST_F(Evaluation, Bar) {
  pg::Pool pool(withOptions("-c TimeZone=UTC"));
  const std::string fmt =
      "Bar report results have to be of format <string, numeric1, ..., numericN>";
  // The label rules are those of a ratio, but any number of series may follow. A label error wins
  // over a bad number in the same row. A single bad number in the third row fails the whole
  // report, although the two rows before it were good. As with the other types, a wrong column
  // count passes when there are no rows.
  std::vector<Case> cases = {
      {"label and two series", "SELECT label, n, x FROM S.series WHERE n <= 2 ORDER BY n", "",
       {"label", "n", "x"},
       {"{label=text:\"label 1\", n=float:1, x=float:1.5}",
        "{label=text:\"label 2\", n=float:2, x=float:3}"}},
      {"one series; labels from numbers, booleans and numerics",
       "SELECT f8, i8 FROM S.every_type WHERE id = 1 UNION ALL SELECT 42, 1 UNION ALL "
       "SELECT 1.50, 2", "", {"f8", "i8"},
       {"{f8=text:\"1e+06\", i8=float:9.223372036854776e+18}", "{f8=text:\"42\", i8=float:1}",
        "{f8=text:\"1.5\", i8=float:2}"}},
      {"boolean label, float4 and text numbers",
       "SELECT b, f4, '-inf'::text AS t FROM S.every_type WHERE id = 1", "", {"b", "f4", "t"},
       {"{b=text:\"true\", f4=float:0.10000000149011612, t=float:-Inf}"}},
      {"infinite date label is its text", "SELECT d, 1 FROM S.every_type WHERE id = 2", "",
       {"d", "?column?"}, {"{?column?=float:1, d=text:\"infinity\"}"}},
      {"one column", "SELECT label FROM S.series",
       "Bar report results have to have at least 2 columns (was 1)", {}, {}},
      {"zero columns", "SELECT FROM S.series",
       "Bar report results have to have at least 2 columns (was 0)", {}, {}},
      {"one column without rows", "SELECT label FROM S.series WHERE false", "", {}, {}},
      {"NULL label", "SELECT NULL::text, 1", "column 0: cannot convert NULL to text", {}, {}},
      {"time label", "SELECT at, n FROM S.series", "column 0: cannot convert time to text", {}, {}},
      {"NULL label before a bad number", "SELECT NULL::text, 'many'",
       "column 0: cannot convert NULL to text", {}, {}},
      {"NULL in the last series", "SELECT 'a', 1, NULL::int4", fmt, {}, {}},
      {"text number", "SELECT 'a', 1, 'many'", fmt, {}, {}},
      {"time number", "SELECT label, n, at FROM S.series", fmt, {}, {}},
      {"boolean number", "SELECT 'a', true", fmt, {}, {}},
      {"bad number in a later row",
       "SELECT label, CASE WHEN n = 3 THEN 'x' ELSE n::text END AS v FROM S.series "
       "WHERE n <= 5 ORDER BY label", fmt,
       {}, {}},
      {"128-row limit", "SELECT label, n FROM S.series ORDER BY n", "", {"label", "n"},
       {"{label=text:\"label 1\", n=float:1}", "{label=text:\"label 128\", n=float:128}"}, 128},
      {"late failure", "SELECT label, 10 / (5 - n) FROM S.series ORDER BY n",
       "ERROR:  division by zero", {}, {}},
  };
  Check(pool, "bar", cases);
}

TEST_F(Evaluation, Number) {
  pg::Pool pool(withOptions("-c TimeZone=UTC"));
  // Nothing is converted for this type: count(*) stays an integer, and the numeric 200 * 1.5 stays
  // the text "300.0". When figure and caption share a name, both stay in Columns but the row keeps
  // only the caption's value.
  std::vector<Case> cases = {
      {"integer", "SELECT count(*) AS reports FROM S.series", "", {"reports"},
       {"{reports=int:200}"}},
      {"figure and caption; further columns dropped",
       "SELECT n, label, x, at FROM S.series ORDER BY n", "", {"n", "label"},
       {"{label=text:\"label 1\", n=int:1}"}},
      {"only the first row", "SELECT x, label FROM S.series ORDER BY n DESC", "",
       {"x", "label"}, {"{label=text:\"label 200\", x=text:\"300.0\"}"}},
      {"float, time, boolean and NULL as the client gives them",
       "SELECT f8, tstz FROM S.every_type WHERE id = 1 UNION ALL "
       "SELECT f8, NULL FROM S.every_type WHERE id = 2", "", {"f8", "tstz"},
       {"{f8=float:1e+06, tstz=time:2015-08-08 16:39:51 +0000 UTC}"}},
      {"NULL figure", "SELECT NULL::int4 AS v, 'none' AS why", "", {"v", "why"},
       {"{v=null, why=text:\"none\"}"}},
      {"boolean and bytea", "SELECT b, by FROM S.every_type WHERE id = 1", "", {"b", "by"},
       {"{b=bool:true, by=text:\"\\x00\\xffA\"}"}},
      {"no rows", "SELECT n, label FROM S.series WHERE false", "", {}, {}},
      {"zero columns", "SELECT FROM S.series",
       "Number report results have to have at least 1 column (was 0)", {}, {}},
      {"zero columns without rows", "SELECT FROM S.series WHERE false", "", {}, {}},
      {"a caption named like the figure keeps the caption's value", "SELECT 1 AS a, 2 AS a",
       "", {"a", "a"}, {"{a=int:2}"}},
      // Rows past the first arrive all the same: the server's failure while
      // sending them is reported, as for every type.
      {"late failure", "SELECT 10 / (5 - n) FROM S.series ORDER BY n",
       "ERROR:  division by zero", {}, {}},
  };
  Check(pool, "number", cases);
  // The rows past the first count against the byte budget like any others.
  asio::io_context io;
  // The one row that would be kept has 2000000 bytes, well within the budget. Eight rows make
  // 16000000 bytes and the ninth brings 18000000, above 16777216, so the error can only come from
  // counting rows that are dropped.
  Result<ReportResult> big = pg::testing::RunOn(
      io, EvaluateQuery(pool, "number", "SELECT repeat('x', 2000000) FROM generate_series(1, 128)"));
  EXPECT_EQ(big.error.message(), "result too large: more than 16777216 bytes");
  // Runs on the same pool, to show that giving up a query halfway leaves the pool able to serve
  // the next one.
  Result<ReportResult> next = pg::testing::RunOn(io, EvaluateQuery(pool, "number", "SELECT 7 AS n"));
  ASSERT_TRUE(next.error.ok()) << next.error.message();
  EXPECT_EQ(describe(next.value.Rows.at(0)), "{n=int:7}");
}

// The shaping of a row set that arrived complete keeps the same rules.
TEST_F(Evaluation, CompleteRowSetsOfBarAndNumber) {
  PGconn* conn = PQconnectdb(TestConninfo().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // Fetches the full result with plain libpq, past the pool and the row-by-row reading, so that
  // the shaping functions are tested alone.
  auto rows = [&](const char* sql) { return pg::Rows(PQexec(conn, sql), "UTC"); };
  // Gives either the error text or the rows joined together, so one string comparison covers both
  // outcomes. An empty string means success without rows.
  auto described = [](const Result<ResultGrid>& g) {
    if (!g.error.ok()) return g.error.message();
    std::string out;
    for (const ResultRow& row : ToReportResult(g.value).Rows) out += describe(row);
    return out;
  };
  // The column order matters to both uses below. As a number, n is the figure, l the caption, and
  // d is dropped. As a bar, n can serve as a label, but "r1" in the second column is no number, so
  // the shape is refused.
  const char kThree[] = "SELECT g AS n, 'r' || g AS l, g * 2 AS d FROM generate_series(1, 3) g";
  Result<ResultGrid> figure = number(rows(kThree));
  EXPECT_EQ(figure.value.Columns, (std::vector<std::string>{"n", "l"}));
  EXPECT_EQ(figure.value.RowCount(), 1u);
  EXPECT_EQ(described(figure), "{l=text:\"r1\", n=int:1}");
  EXPECT_EQ(described(number(rows("SELECT FROM generate_series(1, 2)"))),
            "Number report results have to have at least 1 column (was 0)");
  EXPECT_EQ(described(number(rows("SELECT 1 WHERE false"))), "");
  EXPECT_EQ(described(bar(rows(kThree))),
            "Bar report results have to be of format <string, numeric1, ..., numericN>");
  EXPECT_EQ(described(bar(rows("SELECT 'r' || g AS l, g AS n, g * 2 AS d "
                               "FROM generate_series(1, 2) g"))),
            "{d=float:2, l=text:\"r1\", n=float:1}{d=float:4, l=text:\"r2\", n=float:2}");
  EXPECT_EQ(described(bar(rows("SELECT 'a'"))),
            "Bar report results have to have at least 2 columns (was 1)");
  PQfinish(conn);
}

TEST_F(Evaluation, UnknownTypeRunsNothing) {
  // Nothing is expected to listen on this port, so an attempt to connect would bring a connection
  // error in place of "Unknown type".
  pg::Pool pool("host=127.0.0.1 port=1 sslmode=disable");  // never reached
  asio::io_context io;
  // Type names must match exactly: a capital letter or a leading space is enough to make one
  // unknown.
  for (const char* type : {"Table", "", "pie", " table"}) {
    Result<ReportResult> r = pg::testing::RunOn(io, EvaluateQuery(pool, type, "SELECT 1"));
    EXPECT_EQ(r.error.message(), "Unknown type") << type;
  }
  // The type is checked before a connection is asked for, so the pool's peak stays at 0.
  EXPECT_EQ(pool.Stats().peak_open, 0);
}

TEST_F(Evaluation, LimitResultRowsWrapsTheTrimmedQuery) {
  // Trailing semicolons and white space go in any mixture, so "SELECT 1;\n ;" is cut back to
  // "SELECT 1", while the inner semicolon of "a;\nb;" stays. The line feed before the closing
  // parenthesis is needed for a query that ends in a "--" comment; without it the parenthesis and
  // the limit would be part of the comment.
  struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"SELECT 1", "SELECT * FROM ( SELECT 1\n) xs LIMIT 128"},
      {"SELECT 1;\n ;", "SELECT * FROM ( SELECT 1\n) xs LIMIT 128"},
      {"SELECT 1;\r\n", "SELECT * FROM ( SELECT 1\n) xs LIMIT 128"},
      {"SELECT 1 \t\v\f", "SELECT * FROM ( SELECT 1\n) xs LIMIT 128"},
      {"SELECT ';' -- x", "SELECT * FROM ( SELECT ';' -- x\n) xs LIMIT 128"},
      {" ;\n", "SELECT * FROM ( \n) xs LIMIT 128"},
      {"", "SELECT * FROM ( \n) xs LIMIT 128"},
      {"a;\nb;", "SELECT * FROM ( a;\nb\n) xs LIMIT 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitResultRows(c.query), c.want) << c.query;
}

TEST_F(Evaluation, ConnectionLostMidQuery) {
  // The application name marks this pool's connection in pg_stat_activity, so that the test finds
  // and ends this backend and no other.
  const std::string app = "vmeval_lost_" + std::to_string(::getpid());
  pg::Pool pool(TestConninfo() + " application_name=" + app);
  asio::io_context io;
  // Without the guard, run() could return on the new thread before the evaluation is spawned, and
  // nothing would then drive it.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Also on a failed assertion: the runner stops (a query still waiting is
  // dropped with the context) before the thread is joined.
  struct Stop {
    asio::io_context& io;
    std::thread& runner;
    ~Stop() {
      // Stopping comes first, since join would otherwise wait for a context that the guard keeps
      // running. After a normal end the thread has been joined already, and joining it twice would
      // throw, hence the check.
      io.stop();
      if (runner.joinable()) runner.join();
    }
  } stop{io, runner};
  std::atomic<bool> done{false};
  Result<ReportResult> got;
  asio::co_spawn(io, EvaluateQuery(pool, "table", "SELECT pg_sleep(60) AS a"),
                 [&](std::exception_ptr, Result<ReportResult> r) {
                   // The result is stored before the flag is set. The main thread waits for the
                   // atomic flag, so once it sees true the plain `got` is complete.
                   got = std::move(r);
                   done = true;
                 });
  const std::string active =
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = '" + app + "'";
  // The backend must be ended while the query runs, not while the connection is being made. The
  // sleep of 60 seconds outlasts this wait of 30, so the query can't finish by itself in the
  // meantime. The observing query connects without the application name and so doesn't count
  // itself.
  ASSERT_TRUE(velmoria::testing::WaitFor(
      [&] { return QueryOne(TestConninfo(), active).value == "1"; }, std::chrono::seconds(30)))
      << "the query never became active";
  ASSERT_TRUE(QueryOne(TestConninfo(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                       "WHERE application_name = '" + app + "'")
                  .error.ok());
  ASSERT_TRUE(velmoria::testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(30)))
      << "the evaluation never ended after its backend was terminated";
  // With the guard gone, run() returns once no work is left, which lets the join below end.
  guard.reset();
  runner.join();
  EXPECT_EQ(got.error.message(), "FATAL:  terminating connection due to administrator command");
  EXPECT_TRUE(got.value.Rows.empty());
}

TEST_F(Evaluation, TwentyConcurrentEvaluationsUseAtMostThreeConnections) {
  const std::string app = "vmeval_twenty_" + std::to_string(::getpid());
  pg::Pool pool(TestConninfo() + " application_name=" + app);
  // Both limits are set before the first evaluation starts. Twenty evaluations then compete for
  // three connections, and of those at most one may be kept once they fall idle.
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(1);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Two threads run the same context, so evaluations really do resume on different threads, and
  // the counters they share have to be atomic.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<int> ok{0}, done{0};
  const char* types[] = {"table", "progress", "ratio"};
  for (int i = 0; i < 20; ++i) {
    std::string type = types[i % 3];
    std::string query = type == "ratio"    ? "SELECT label, n FROM S.series, pg_sleep(0.02) WHERE n <= %"
                        : type == "table"  ? "SELECT n FROM S.series, pg_sleep(0.02) WHERE n <= %"
                                           : "SELECT at, n FROM S.series, pg_sleep(0.02) WHERE n <= %";
    // Evaluation i asks for i + 1 rows, a different number for each of the twenty, so a result
    // handed to the wrong evaluation would be noticed. The short sleep in the query holds the
    // connections long enough for the evaluations to overlap.
    query.replace(query.find('%'), 1, std::to_string(i + 1));
    asio::co_spawn(io, EvaluateQuery(pool, type, inSchema(query)),
                   [&, i](std::exception_ptr, Result<ReportResult> r) {
                     // `ok` is raised before `done`, so when `done` reaches 20 the count of good
                     // results is final as well.
                     if (r.error.ok() && static_cast<int>(r.value.Rows.size()) == i + 1) ++ok;
                     ++done;
                   });
  }
  int64_t most = 0;
  const std::string count =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'";
  // Samples the connection count until all twenty are done.
  velmoria::testing::WaitFor(
      [&] {
        // Counts connections as the server sees them. Sampling can miss a short peak, so this only
        // bounds the number from one side; the pool's own peak_open below gives the exact 3.
        most = std::max<int64_t>(most, std::stoll(QueryOne(TestConninfo(), count).value));
        return done.load() >= 20;
      },
      std::chrono::seconds(60));
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
  EXPECT_EQ(pool.Stats().peak_open, 3);
  EXPECT_LE(pool.Stats().idle, 1);
}

TEST_F(Evaluation, ReportOnTheProcessWidePool) {
  // The pool is a global of the process, so it is cleared here to get the "not open" error
  // whatever ran before, and cleared again at the end for the tests that follow.
  pg::db.reset();
  Report rep;
  rep.Name = "r";
  rep.Type = "table";
  rep.Query = "SELECT 5 AS five;\r\n";
  asio::io_context io;
  // An evaluation before the pool is opened ends with an error result and does not crash. The same
  // report then succeeds after dial, with its trailing semicolon and line end trimmed.
  EXPECT_EQ(pg::testing::RunOn(io, Evaluate(rep)).error.message(), "PostgreSQL pool is not open");
  ASSERT_TRUE(pg::dial(TestConninfo()).ok());
  Result<ReportResult> r = pg::testing::RunOn(io, Evaluate(rep));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.value.Rows.size(), 1u);
  EXPECT_EQ(describe(r.value.Rows[0]), "{five=int:5}");
  rep.Type = "Table";
  EXPECT_EQ(pg::testing::RunOn(io, Evaluate(rep)).error.message(), "Unknown type");
  pg::db.reset();
}

// Hostile reports on a pool that reuses its one connection: each is followed
// by ordinary reports, whose results must be exactly what a fresh connection
// gives them.
TEST_F(Evaluation, HostileReportsLeaveNothingBehind) {
  // Given at connection start, 30 seconds is the value a reset must bring back. One of the reports
  // below sets the timeout to 1 ms, and an ordinary report reads the setting to see that it is 30
  // seconds again.
  const std::string conninfo = withOptions("-c statement_timeout=30s");
  // The reports are picked to show what a session could carry over. Dates and times depend on
  // DateStyle and TimeZone, and n / 3 as a float depends on extra_float_digits. The search path
  // and the timeout are read directly, and the 10 ms sleep would fail under a 1 ms timeout. The
  // last two count temporary tables and advisory locks.
  const std::vector<std::pair<const char*, std::string>> ordinary = {
      {"table", inSchema("SELECT at, tstz, n::float8 / 3 AS third FROM S.series, S.every_type "
                         "WHERE id = 1 AND n <= 2")},
      {"progress", inSchema("SELECT at, x FROM S.series WHERE n <= 3")},
      {"ratio", inSchema("SELECT label, x FROM S.series WHERE n <= 2")},
      {"bar", inSchema("SELECT label, n, x FROM S.series WHERE n <= 2")},
      {"number", inSchema("SELECT tstz, label FROM S.every_type, S.series WHERE id = 1")},
      {"table", "SELECT current_setting('search_path') AS sp, "
                "current_setting('statement_timeout') AS st, pg_sleep(0.01)::text AS slept"},
      {"table", "SELECT count(*) AS temp_tables FROM pg_class WHERE relpersistence = 't' "
                "AND relnamespace = pg_my_temp_schema()"},
      {"table", "SELECT count(*) AS advisory FROM pg_locks WHERE locktype = 'advisory' "
                "AND pid = pg_backend_pid()"},
  };
  // One line per report, with the error text ahead of the rows, so a failure shows up as a
  // difference in the same comparison as a wrong value.
  auto results = [&](pg::Pool& pool, asio::io_context& io) {
    std::vector<std::string> out;
    for (const auto& [type, query] : ordinary) {
      Result<ReportResult> r = pg::testing::RunOn(io, EvaluateQuery(pool, type, query));
      std::string line = r.error.message();
      for (const ResultRow& row : r.value.Rows) line += describe(row);
      out.push_back(line);
    }
    return out;
  };
  asio::io_context io;
  std::vector<std::string> fresh;
  {
    pg::Pool pool(conninfo);
    fresh = results(pool, io);
  }
  // Equality alone would also hold if a report failed in the same way both times. A line that
  // starts with a brace has no error text in front.
  for (const std::string& f : fresh) EXPECT_TRUE(f.starts_with("{")) << f;  // no errors

  pg::Pool pool(conninfo);
  pool.SetMaxOpenConns(3);
  // One idle connection is kept, and as the reports run one after another, they share it. With
  // none kept, each report would get a new connection and the comparison would prove nothing.
  pool.SetMaxIdleConns(1);
  // The set_config calls pass false as their last argument, which makes the change last for the
  // session and not just the transaction. The texts with "SELECT 1) xs;" close the wrapper's
  // parenthesis and open a new one at their end, so the wrapped text is valid SQL made of three
  // statements.
  const char* hostile[] = {
      "SELECT set_config('DateStyle', 'SQL, DMY', false)",
      "SELECT set_config('TimeZone', 'Pacific/Chatham', false)",
      "SELECT set_config('search_path', 'pg_catalog', false)",
      "SELECT set_config('statement_timeout', '1', false)",
      "SELECT set_config('extra_float_digits', '-15', false)",
      "SELECT set_config('client_encoding', 'LATIN1', false)",
      "SELECT 1) xs; CREATE TEMP TABLE vm_t (x int); SELECT * FROM (SELECT 1",
      "SELECT pg_advisory_lock(424242)",
      "SELECT 1) xs; SET TimeZone TO 'Asia/Kathmandu'; SELECT * FROM (SELECT 1",
  };
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    Result<ReportResult> r = pg::testing::RunOn(io, EvaluateQuery(pool, "table", h));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(results(pool, io), fresh);
    // Still one open connection means that it was reset and not replaced, so the equal results
    // above do come from the reused session.
    EXPECT_EQ(pool.Stats().open, 1);  // the same connection, reset each time
  }
}

// The process's peak resident memory since `resetPeak`.
void resetPeak() {
  // On Linux, writing 5 to this file sets the recorded peak back to the memory resident now, so
  // that what earlier tests used doesn't hide growth in this one. A failed ASSERT here leaves only
  // this function, not the calling test.
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("5", f);
  std::fclose(f);
}
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  // Stays -1 when the file can't be opened or has no VmHWM line; sscanf writes to it only on the
  // line that matches.
  long kib = -1;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (f) std::fclose(f);
  return kib;
}

// Results far larger than memory: the page gets the budget's error or the
// first result, memory stays bounded, and the next report works.
TEST_F(Evaluation, HugeResultsStayBounded) {
  const std::string app = "vmeval_huge_" + std::to_string(::getpid());
  pg::Pool pool(TestConninfo() + " application_name=" + app);
  asio::io_context io;
  // A first small report opens the connection and makes the one-time allocations, so that they
  // fall before the memory is measured.
  ASSERT_TRUE(pg::testing::RunOn(io, EvaluateQuery(pool, "table", "SELECT 1")).error.ok());
  struct {
    const char* name;
    const char* query;
    std::string error;
    size_t rows;
  } cases[] = {
      // 128 rows of 2 MB each, 256 MB if held; the first 9 rows pass the budget.
      {"wide rows", "SELECT repeat('x', 2000000) FROM generate_series(1, 128)",
       "result too large: more than 16777216 bytes", 0},
      // About 100 GB in a further statement; the first result is one row.
      {"further statement",
       "SELECT 1) xs; SELECT repeat('x', 1000) FROM generate_series(1, 100000) a, "
       "generate_series(1, 1000) b; SELECT * FROM (SELECT 1",
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak();
    // Read right after the reset, this is close to the memory in use at that moment, so the
    // difference taken later is what this one evaluation added at its highest point.
    const long before = peakKiB();
    Result<ReportResult> r = pg::testing::RunOn(io, EvaluateQuery(pool, "table", c.query));
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.value.Rows.size(), c.rows);
    const long grown = peakKiB() - before;
    // The budget (16 MiB) plus one row in libpq's buffer and in its result.
    EXPECT_LT(grown, 64 * 1024) << "peak grew by " << grown << " KiB";
    Result<ReportResult> next = pg::testing::RunOn(io, EvaluateQuery(pool, "table", "SELECT 2 AS two"));
    ASSERT_TRUE(next.error.ok()) << next.error.message();
    EXPECT_EQ(describe(next.value.Rows.at(0)), "{two=int:2}");
    // string_agg joins the states of this application's backends, so exactly "idle" means that one
    // connection is left and its query has stopped. A second backend would add a comma and another
    // state.
    EXPECT_EQ(QueryOne(TestConninfo(), "SELECT string_agg(state, ',') FROM pg_stat_activity "
                                       "WHERE application_name = '" + app + "'")
                  .value,
              "idle");
  }
}

// A report with parameters runs with its values bound, under every limit of
// an unparameterised one: 128 rows, the byte budget (memory stays bounded),
// the server's own errors, and the connection fit for the next report.
TEST_F(Evaluation, BoundParametersKeepTheLimits) {
  const std::string app = "vmeval_bound_" + std::to_string(::getpid());
  pg::Pool pool(TestConninfo() + " application_name=" + app);
  asio::io_context io;
  ASSERT_TRUE(pg::testing::RunOn(io, EvaluateQuery(pool, "table", "SELECT 1")).error.ok());
  // The parsed text refers to the parameters as $1 and $2 in the order they appear, label first
  // and then n, so the values below are given in that order.
  const ParsedQuery q = ParseParams("SELECT g, {{label}}::text AS l FROM generate_series(1, {{n}}::int) g");
  ASSERT_EQ(q.params.size(), 2u);
  // The value with a quote in it needs no escaping, as it is bound and never becomes part of the
  // SQL. Asking for 100000 rows is cut to 128 just as without parameters. "many" is turned down by
  // the server when it is read as an integer, so its own message comes back.
  struct {
    const char* name;
    std::string query;
    std::vector<std::string> values;
    std::string error;
    size_t rows;
  } cases[] = {
      {"row limit", q.text, {"a'b", "100000"}, "", 128},
      {"fewer rows", q.text, {"x", "3"}, "", 3},
      {"wide rows", "SELECT repeat($1, 2000000) FROM generate_series(1, $2::int)", {"x", "128"},
       "result too large: more than 16777216 bytes", 0},
      {"bad value", q.text, {"x", "many"}, "ERROR:  invalid input syntax for type integer: \"many\"",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak();
    const long before = peakKiB();
    Result<ReportResult> r =
        pg::testing::RunOn(io, EvaluateQuery(pool, "table", c.query, nullptr, c.values));
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.value.Rows.size(), c.rows);
    // Only the "fewer rows" case has three rows; its last one shows that both values reached their
    // places.
    if (c.rows == 3) {
      EXPECT_EQ(describe(r.value.Rows.at(2)), "{g=int:3, l=text:\"x\"}");
    }
    EXPECT_LT(peakKiB() - before, 64 * 1024);
    Result<ReportResult> next =
        pg::testing::RunOn(io, EvaluateQuery(pool, "table", "SELECT 2 AS two"));
    ASSERT_TRUE(next.error.ok()) << next.error.message();
    // A connection closed past its budget ends on the server once the
    // server notices; then only the pool's idle connection is left.
    auto states = [&] {
      return QueryOne(TestConninfo(), "SELECT string_agg(state, ',') FROM pg_stat_activity "
                                      "WHERE application_name = '" + app + "'")
          .value;
    };
    // Polls, because a backend that is still shutting down is listed beside the idle one for a
    // moment and would make the string longer than "idle".
    EXPECT_TRUE(velmoria::testing::WaitFor([&] { return states() == "idle"; })) << states();
  }
}

}  // namespace
}  // namespace velmoria::report
