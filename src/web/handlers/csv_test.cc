/*
 * Checks the CSV writers, the download name and the export statement by comparing whole output
 * strings, with no database or request involved. Most tests walk a table of inputs and expected
 * texts, and the failing case is printed with the message. The cases lean on boundaries: empty
 * input, quotes alone, names at and beyond the length limit, and texts that almost read as
 * numbers.
 */
#include "web/handlers/csv.h"
#include "web/handlers/csv_export.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmoria::web {
namespace {

// The NUL case gives its length, 8, because a plain literal would end the string at the NUL. It
// shows that the field is handled by length and that NUL needs no quoting.
TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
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
    // The text already in the string must survive, which shows that the function appends and adds
    // no separator of its own.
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
  // The same instant two hours east: 18:39 reads 20:39. With an empty zone name the offset is
  // expected in the name's place, so it appears twice.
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
  // Shared by all the cases on purpose: the two times are written through it one after the other,
  // so text left from the first would show up in the second.
  std::string scratch;
  for (const Case& c : cases) {
    std::string out;
    AppendCsvValue(&out, c.v, &scratch);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// The two forms treat runs differently: CR LF is one "_" in the plain name but "__" in the encoded
// one. U+0085 is a control character and becomes "_", while U+00A0 lies just past that range and
// is kept as %C2%A0. The literal is split after \x85 and \xa0 because a following d or e would be
// read as another hex digit.
TEST(Csv, ContentDispositionHasASafeNameAndTheWholeUtf8Name) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Sales 2024", "attachment; filename=\"Sales 2024.csv\"; filename*=UTF-8''Sales%202024.csv"},
      {"a\"b\\c;d", "attachment; filename=\"a_b_c_d.csv\"; filename*=UTF-8''a%22b_c%3Bd.csv"},
      {"Umsatz Zürich",
       "attachment; filename=\"Umsatz Z_rich.csv\"; filename*=UTF-8''Umsatz%20Z%C3%BCrich.csv"},
      {"日本語", "attachment; filename=\"report.csv\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.csv"},
      {"../../etc/passwd", "attachment; filename=\".._.._etc_passwd.csv\"; "
                           "filename*=UTF-8''.._.._etc_passwd.csv"},
      {"line\r\nbreak", "attachment; filename=\"line_break.csv\"; filename*=UTF-8''line__break.csv"},
      // No control character (C0, DEL, C1), "/" or "\\" once decoded.
      {"a\\b\x7f\tc\xc2\x85" "d\xc2\xa0" "e",
       "attachment; filename=\"a_b_c_d_e.csv\"; filename*=UTF-8''a_b__c_d%C2%A0e.csv"},
      {"x-y_z.v2", "attachment; filename=\"x-y_z.v2.csv\"; filename*=UTF-8''x-y_z.v2.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvContentDisposition(c.name), c.want) << c.name;
  }
}

TEST(Csv, DownloadNameIsTheFirstHundredCharacters) {
  // A 9 MiB name made an 18 MiB answer head.
  const std::string huge(9 << 20, 'n');
  EXPECT_EQ(CsvContentDisposition(huge),
            "attachment; filename=\"" + std::string(100, 'n') + ".csv\"; filename*=UTF-8''" +
                std::string(100, 'n') + ".csv");
  // Characters, not bytes: 100 two-byte letters stay whole.
  std::string umlauts;
  std::string encoded;
  // 150 letters go in and 100 must come out, which is 200 bytes. A cut by bytes would keep only
  // 50. None of these bytes is plain ASCII, so the plain name falls back to "report".
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xbc";
  for (int i = 0; i < 100; ++i) encoded += "%C3%BC";
  EXPECT_EQ(CsvContentDisposition(umlauts),
            "attachment; filename=\"report.csv\"; filename*=UTF-8''" + encoded + ".csv");
  // A name of exactly the limit is not shortened; the cut needs a 101st character.
  const std::string exact(100, 'x');
  EXPECT_NE(CsvContentDisposition(exact).find("filename=\"" + exact + ".csv\""),
            std::string::npos);
}

// The CR and LF cases get both treatments, apostrophe first and quotes around it. "-5." is guarded
// because a point must be followed by digits, and " =x" is not because only the first character
// counts.
TEST(Csv, FormulaGuard) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"+cmd", "'+cmd"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"\nx", "\"'\nx\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      // Plain numbers stay as they are.
      {"-5", "-5"},
      {"+3.2", "+3.2"},
      {"-.5", "-.5"},
      {"1e5", "1e5"},
      {"-1.5E-3", "-1.5E-3"},
      // Not plain numbers.
      {"-5.", "'-5."},
      {"-", "'-"},
      {"+", "'+"},
      {"-e5", "'-e5"},
      {"-1e", "'-1e"},
      {"-0x10", "'-0x10"},
      {"- 5", "'- 5"},
      // Other texts untouched.
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvGuardedField(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // The guard applies by column type: a number column's text is its own.
  std::string scratch;
  // All four calls append to this one string, so the expected text is their results joined: -1.5,
  // =x, '=x and -5. The first passes as a plain number and the last, an integer, bypasses the
  // guard.
  std::string out;
  AppendCsvValue(&out, std::string("-1.5"), &scratch, /*guarded=*/true);
  AppendCsvValue(&out, std::string("=x"), &scratch, /*guarded=*/false);
  AppendCsvValue(&out, std::string("=x"), &scratch, /*guarded=*/true);
  AppendCsvValue(&out, int64_t{-5}, &scratch, /*guarded=*/true);
  EXPECT_EQ(out, "-1.5=x'=x-5");
  // These are the thirteen types CsvGuardedType lists; the next loop samples types that reach its
  // default.
  for (uint32_t oid : {16u, 20u, 21u, 23u, 26u, 700u, 701u, 1700u, 1082u, 1083u, 1114u, 1184u, 1266u}) {
    EXPECT_FALSE(CsvGuardedType(oid)) << oid;
  }
  // text, varchar, json, jsonb, interval, money, name, bpchar, unknown
  for (uint32_t oid : {25u, 1043u, 114u, 3802u, 1186u, 790u, 19u, 1042u, 705u}) {
    EXPECT_TRUE(CsvGuardedType(oid)) << oid;
  }
}

// Semicolons and white space are stripped only from the end, in any mix, so the one between two
// statements stays. An empty query is still wrapped.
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
