/*
 * Fixes the exact text of CSV fields, cell values, the download header and the export statement.
 * Each test runs a table of inputs through one function and compares whole strings, so a change in
 * quoting, number format or trimming shows up here. No database is needed, since only the
 * statement text of the export is checked.
 */
#include "web/csv.h"
#include "web/csv_export.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    // The row with a NUL byte gives its length explicitly, because a string built from the bare
    // literal would end at the NUL.
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {" spaces kept ", " spaces kept "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"crlf\r\n", "\"crlf\r\n\""},
      {"tab\tand;semicolon", "tab\tand;semicolon"},
      {"Zürich ☃", "Zürich ☃"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    // Text already in the buffer shows that the field is appended and leaves what precedes it
    // alone.
    std::string out = "x,";
    AppendCsvField(&out, c.in);
    EXPECT_EQ(out, "x," + c.want) << c.in;
  }
}

TEST(Csv, ValuesUseTheTableCellText) {
  report::ResultTime t;
  t.unixSeconds = 1439059191;  // 2015-08-08 18:39:51 UTC
  t.nanos = 500000000;
  t.zone = "UTC";
  report::ResultTime east = t;
  // The same instant seen two hours east: 7200 seconds move 18:39:51.5 to 20:39:51.5. With no zone
  // name the offset is printed in its place, hence "+0200 +0200".
  east.offsetSeconds = 7200;
  east.zone = "";
  struct Case {
    report::ResultValue v;
    std::string want;
  } cases[] = {
      {std::monostate(), ""},
      {true, "true"},
      {false, "false"},
      {int64_t{-42}, "-42"},
      {1e6, "1e+06"},
      {0.1, "0.1"},
      {123456.5, "123456.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::string("1.50"), "1.50"},
      {std::string("a,\"b\""), "\"a,\"\"b\"\"\""},
      {t, "2015-08-08 18:39:51.5 +0000 UTC"},
      {east, "2015-08-08 20:39:51.5 +0200 +0200"},
  };
  // One scratch string serves all rows, as in an export, so text left over from an earlier value
  // would show in the second time row.
  std::string scratch;
  for (const Case& c : cases) {
    std::string out;
    AppendCsvValue(&out, c.v, &scratch);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// The nine bytes of "日本語" form a single run and leave only "_", which does not count as content,
// so the plain name falls back to "report". The encoded form still carries all nine bytes.
TEST(Csv, ContentDispositionHasASafeNameAndTheWholeUtf8Name) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Sales 2024", "attachment; filename=\"Sales 2024.csv\"; filename*=UTF-8''Sales%202024.csv"},
      {"a\"b\\c;d", "attachment; filename=\"a_b_c_d.csv\"; filename*=UTF-8''a%22b%5Cc%3Bd.csv"},
      {"Umsatz Zürich",
       "attachment; filename=\"Umsatz Z_rich.csv\"; filename*=UTF-8''Umsatz%20Z%C3%BCrich.csv"},
      {"日本語", "attachment; filename=\"report.csv\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.csv"},
      {"../../etc/passwd", "attachment; filename=\".._.._etc_passwd.csv\"; "
                           "filename*=UTF-8''..%2F..%2Fetc%2Fpasswd.csv"},
      {"line\r\nbreak", "attachment; filename=\"line_break.csv\"; filename*=UTF-8''line%0D%0Abreak.csv"},
      {"x-y_z.v2", "attachment; filename=\"x-y_z.v2.csv\"; filename*=UTF-8''x-y_z.v2.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvContentDisposition(c.name), c.want) << c.name;
  }
}

// Semicolons and white space are trimmed as one mixed run from the end: the second row loses eight
// characters and keeps "SELECT 1". An empty query is still wrapped.
TEST(CsvExport, StatementIsTrimmedAsForThePageWithoutTheRowLimit) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"SELECT 1", "SELECT * FROM ( SELECT 1\n) xs"},
      {"SELECT 1;\n  ;\t\r\n", "SELECT * FROM ( SELECT 1\n) xs"},
      // A trailing comment ends at the line feed before the parenthesis.
      {"SELECT 1 -- note\n", "SELECT * FROM ( SELECT 1 -- note\n) xs"},
      // Nothing inside the query is touched.
      {"SELECT ';' ; SELECT 2;", "SELECT * FROM ( SELECT ';' ; SELECT 2\n) xs"},
      {"", "SELECT * FROM ( \n) xs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exportStatement(c.query), c.want) << c.query;
  }
}

}  // namespace
}  // namespace velmoria::web
