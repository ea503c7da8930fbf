/*
 * Checks parameter reading, form markup and query strings as exact text, then how a rendered
 * report page takes up the form and the link. The first tests call the functions directly with
 * hand-made parameters and need no set-up. The ParamPages fixture compiles the templates and
 * renders whole pages, comparing those with parameters against those without.
 */
#include "web/pages/param_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages/pages.h"

namespace velmoria::web {
namespace {

using report::Param;
using report::ParamInput;

TEST(ReadParamValues, QueryRulesOfTheRouter) {
  // Parameter a has a default and b has none, so each row shows both outcomes of an absent value:
  // a falls back to "da", b reports an error. In the row with "%zz" the bad escape sits in an
  // unrelated key, yet p_a=1 is lost as well. "%00" decodes to one zero byte, which is not empty,
  // so b fails as invalid rather than missing.
  const std::vector<Param> params = {{"a", "da", ParamInput::kText},
                                     {"b", "", ParamInput::kInteger}};
  struct Case {
    const char* query;
    std::vector<std::string> values;
    const char* error;
  };
  const Case cases[] = {
      {"p_a=1&p_b=2", {"1", "2"}, ""},
      {"p_b=2;p_a=x+y%21", {"x y!", "2"}, ""},   // ";" separates, "+" is a blank
      {"p_b=2&p_b=3&p_a=", {"da", "2"}, ""},      // first value; empty takes the default
      {"p_b=2&p_c=9&a=1", {"da", "2"}, ""},       // other keys ignored
      {"p_a=1", {"1", ""}, "missing value for parameter b"},
      {"p_a=1&p_b=2&x=%zz", {"da", ""}, "missing value for parameter b"},
      {"p_b=%00", {"da", std::string(1, '\0')}, "invalid value for parameter b"},
      {"p_b", {"da", ""}, "missing value for parameter b"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its query string in the test output.
    SCOPED_TRACE(c.query);
    report::ParamValues pv = ReadParamValues(c.query, params);
    // The values are compared in error rows too, since they are filled in even when one of them is
    // refused.
    EXPECT_EQ(pv.values, c.values);
    EXPECT_EQ(pv.error.message(), c.error);
  }
}

TEST(ReadRequestParams, OwnPositionalComesBeforeValues) {
  // The placeholder is inside a string literal and so is no parameter; with none left, the query's
  // own $1 is allowed.
  RequestParams none = ReadRequestParams("SELECT $1, '{{x}}'", "p_x=1");
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.refused.ok());
  // Here x has no value either, so two errors apply; the positional one must win.
  RequestParams dollar = ReadRequestParams("SELECT {{x}}, $2", "");
  EXPECT_EQ(dollar.refused.message(), "$2 is not allowed in a report with parameters");
  // The repeated x shares one number and one bound value, while y takes its default 2 because the
  // request gives none.
  RequestParams ok = ReadRequestParams("SELECT {{x}}, {{y:2}}, {{x}}", "p_x=1");
  EXPECT_TRUE(ok.refused.ok());
  EXPECT_EQ(ok.Bound().text, "SELECT $1, $2, $1");
  EXPECT_EQ(ok.Bound().values, (std::vector<std::string>{"1", "2"}));
}

TEST(AppendParamForm, MarkupInputTypesAndEscaping) {
  // One parameter per input type, with the decimal one expected to carry step="any" and the
  // integer one not.
  const std::vector<Param> params = {
      {"start", "", ParamInput::kDate},       {"at", "", ParamInput::kDateTimeLocal},
      {"n", "", ParamInput::kInteger},        {"x", "", ParamInput::kDecimal},
      {"s", "", ParamInput::kText},
  };
  std::string out;
  // The last value holds the five characters that HTML escaping must replace, quotes included, as
  // it lands inside a quoted attribute.
  AppendParamForm(&out, "/reports/ab12", params, {"2015-01-01", "", "3", "1.5", "\"<a>&'"});
  EXPECT_EQ(out,
            "<form class=\"report-params\" method=\"get\" action=\"/reports/ab12\">\n"
            "<span class=\"report-param\"><label for=\"p_start\">start</label> <input "
            "id=\"p_start\" name=\"p_start\" type=\"date\" class=\"form-control\" "
            "value=\"2015-01-01\"></span>\n"
            "<span class=\"report-param\"><label for=\"p_at\">at</label> <input id=\"p_at\" "
            "name=\"p_at\" type=\"datetime-local\" class=\"form-control\" value=\"\"></span>\n"
            "<span class=\"report-param\"><label for=\"p_n\">n</label> <input id=\"p_n\" "
            "name=\"p_n\" type=\"number\" class=\"form-control\" value=\"3\"></span>\n"
            "<span class=\"report-param\"><label for=\"p_x\">x</label> <input id=\"p_x\" "
            "name=\"p_x\" type=\"number\" step=\"any\" class=\"form-control\" "
            "value=\"1.5\"></span>\n"
            "<span class=\"report-param\"><label for=\"p_s\">s</label> <input id=\"p_s\" "
            "name=\"p_s\" type=\"text\" class=\"form-control\" "
            "value=\"&#34;&lt;a&gt;&amp;&#39;\"></span>\n"
            "<button type=\"submit\" class=\"btn btn-primary\">Run</button>\n</form>");
}

TEST(ParamQueryString, ValuesInUseInParameterOrder) {
  const std::vector<Param> params = {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}};
  // The empty b is left out. A blank becomes "+" and a real plus "%2B", which keeps them apart on
  // reading; "é" is two UTF-8 bytes and gives two escapes.
  EXPECT_EQ(ParamQueryString(params, {"x y", "", "é&=%+", "-_.~"}),
            "?p_a=x+y&p_c=%C3%A9%26%3D%25%2B&p_d=-_.~");
  // Nothing to carry gives an empty string, not a lone "?", so a link stays unchanged.
  EXPECT_EQ(ParamQueryString(params, {"", "", "", ""}), "");
  EXPECT_EQ(ParamQueryString({}, {}), "");
}

class ParamPages : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before its first test, as the compiled templates are shared by
  // the tests.
  static void SetUpTestSuite() {
    Error e = CompileTemplates();
    ASSERT_TRUE(e.ok()) << e.message();
  }
};

// The form stands above the result or the error, the CSV link carries the
// values; without parameters nothing of the page changes.
TEST_F(ParamPages, FormAboveResultAndErrorAndTheCsvLink) {
  const PageReport rep{"ab12", "n", "table", "SELECT {{a}}"};
  PageResult result;
  result.columns = {"c"};
  result.rowCount = 0;
  const std::string error = "missing value for parameter a";
  // The form is a short stand-alone marker: the page takes finished markup, and the test looks for
  // it unescaped.
  const PageParams params{"<form class=\"report-params\">F</form>", "?p_a=1&p_b=x+y"};

  std::string plainError, plainResult, withError, withResult;
  // The first two calls omit the parameters argument and give the baseline pages.
  ASSERT_TRUE(RenderReportShow(rep, nullptr, &error, true, &plainError).ok());
  ASSERT_TRUE(RenderReportShow(rep, &result, nullptr, true, &plainResult).ok());
  ASSERT_TRUE(RenderReportShow(rep, nullptr, &error, true, &withError, &params).ok());
  ASSERT_TRUE(RenderReportShow(rep, &result, nullptr, true, &withResult, &params).ok());

  for (const std::string* page : {&plainError, &plainResult}) {
    EXPECT_NE(page->find("<a href=\"/reports/ab12.csv\" class="), std::string::npos);
    EXPECT_EQ(page->find("report-params"), std::string::npos);
  }
  EXPECT_NE(plainError.find("<div class=\"container adjust\">\n  <h3>Following error"),
            std::string::npos);
  EXPECT_NE(plainResult.find("<div class=\"container adjust\">\n  <div class=\"row\">"),
            std::string::npos);
  // The form must come directly after the container opens and ahead of the error heading, so the
  // values can be corrected there.
  EXPECT_NE(withError.find("<div class=\"container adjust\">\n"
                           "<form class=\"report-params\">F</form>\n"
                           "  <h3>Following error has been returned:</h3>\n  <br>\n"
                           "  <pre>missing value for parameter a</pre>"),
            std::string::npos);
  EXPECT_NE(withResult.find("<div class=\"container adjust\">\n"
                            "<form class=\"report-params\">F</form>\n  <div class=\"row\">"),
            std::string::npos);
  for (const std::string* page : {&withError, &withResult}) {
    // The "&" between the keys appears as "&amp;" because the link stands in an HTML attribute.
    EXPECT_NE(page->find("<a href=\"/reports/ab12.csv?p_a=1&amp;p_b=x+y\" class="),
              std::string::npos);
  }
}

}  // namespace
}  // namespace velmoria::web
