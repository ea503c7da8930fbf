/*
 * Checks, mostly through tables, how a report's query turns into the text sent and how its
 * parameters get their values. ParseParams yields a ParsedQuery holding the rewritten text, the
 * parameters and a "$n" the author wrote; ParamsError judges that result, and ParamInputType names
 * the form input for a parameter. ResolveParamValues takes a parameter list and a lookup callback
 * and gives values with at most one error. The tests share no state, and their loops use EXPECT
 * rather than ASSERT, so a failing row does not hide the rows after it.
 */
#include "report/params.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoria::report {
namespace {

// One row of the scanner table. The text and the parameters are compared separately, so a row with
// an empty list also states that the braces in its query are not a placeholder.
struct ScanCase {
  const char* query;
  const char* text;            // the text sent
  // The order matters: entry i supplies "$" followed by i + 1. For "{{b}}, {{a}}, {{b}}" the list
  // is b, a, and the text reads "$1, $2, $1".
  std::vector<Param> params;   // expected parameters
};

// Builds an expected parameter, naming only what differs from a text input without a default. An
// empty default stands for both "{{v}}" and "{{v:}}", so the two forms give equal parameters.
Param P(std::string name, std::string def = "", ParamInput in = ParamInput::kText) {
  return Param{std::move(name), std::move(def), in};
}

// Runs the scanner over one construct at a time. Many rows put a real placeholder {{y}} after a
// quoted or commented {{x}}: y becoming $1 shows both that x was skipped and that the scanner
// found the right end of the construct. In "'it''s {{x}}', {{y}}", stopping at the doubled quote
// would bind x as $1 and leave y as $2 or unbound.
TEST(ParseParams, ScannerTable) {
  using PI = ParamInput;
  // Backslashes are escaped once for C++: "E'\\' {{x}}'" is the SQL text E'\' {{x}}', where the
  // backslash keeps the second quote from closing the literal. Without the E the same quote closes
  // it, which is why the rows come in contrasting pairs.
  const ScanCase cases[] = {
      // Plain forms, blanks inside the braces, defaults.
      {"SELECT 1", "SELECT 1", {}},
      {"SELECT {{x}}", "SELECT $1", {P("x")}},
      {"SELECT {{ x }}", "SELECT $1", {P("x")}},
      {"SELECT {{\tx\t}}", "SELECT $1", {P("x")}},
      {"SELECT {{ start : 2015-01-01 }}", "SELECT $1", {P("start", "2015-01-01")}},
      {"SELECT {{v:}}", "SELECT $1", {P("v")}},
      {"SELECT {{v:  }}", "SELECT $1", {P("v")}},
      {"SELECT {{v:a:b c}}", "SELECT $1", {P("v", "a:b c")}},
      {"SELECT {{v:{x}}", "SELECT $1", {P("v", "{x")}},
      // Names: order of first appearance, repeats bind once, case counts.
      {"SELECT {{b}}, {{a}}, {{b}}", "SELECT $1, $2, $1", {P("b"), P("a")}},
      {"SELECT {{a}}, {{A}}", "SELECT $1, $2", {P("a"), P("A")}},
      {"SELECT {{_x9}}", "SELECT $1", {P("_x9")}},
      // The first placeholder that carries a default gives it.
      {"SELECT {{a}}, {{a:1}}, {{a:2}}", "SELECT $1, $1, $1", {P("a", "1")}},
      // Not placeholders: stay as they are.
      {"SELECT {{9x}}", "SELECT {{9x}}", {}},
      {"SELECT {{x y}}", "SELECT {{x y}}", {}},
      {"SELECT {{x}", "SELECT {{x}", {}},
      {"SELECT { {x}}", "SELECT { {x}}", {}},
      {"SELECT {{}}", "SELECT {{}}", {}},
      {"SELECT {{x:1}", "SELECT {{x:1}", {}},
      {"SELECT {{ x\n}}", "SELECT {{ x\n}}", {}},
      {"SELECT {{{x}}}", "SELECT {$1}", {P("x")}},
      // 63 bytes is the longest name.
      {"SELECT {{a23456789012345678901234567890123456789012345678901234567890123}}", "SELECT $1",
       {P("a23456789012345678901234567890123456789012345678901234567890123")}},
      {"SELECT {{a234567890123456789012345678901234567890123456789012345678901234}}",
       "SELECT {{a234567890123456789012345678901234567890123456789012345678901234}}", {}},
      // Literals, identifiers and comments keep their braces.
      {"SELECT '{{x}}' AS t", "SELECT '{{x}}' AS t", {}},
      {"SELECT 'it''s {{x}}', {{y}}", "SELECT 'it''s {{x}}', $1", {P("y")}},
      {"SELECT E'\\' {{x}}', {{y}}", "SELECT E'\\' {{x}}', $1", {P("y")}},
      {"SELECT e'a\\'{{x}}'", "SELECT e'a\\'{{x}}'", {}},
      // A standard string: the backslash escapes nothing.
      {"SELECT '\\' , {{y}}", "SELECT '\\' , $1", {P("y")}},
      // "nE'" is the identifier "ne" followed by a standard string.
      {"SELECT 1 AS ne'\\', {{y}}'", "SELECT 1 AS ne'\\', $1'", {P("y")}},
      {"SELECT U&'{{x}}'", "SELECT U&'{{x}}'", {}},
      {"SELECT 1 AS \"{{x}}\", {{y}}", "SELECT 1 AS \"{{x}}\", $1", {P("y")}},
      {"SELECT 1 AS \"a\"\"{{x}}\"", "SELECT 1 AS \"a\"\"{{x}}\"", {}},
      {"SELECT $${{x}}$$, {{y}}", "SELECT $${{x}}$$, $1", {P("y")}},
      {"SELECT $q${{x}}$$ {{z}}$q$, {{y}}", "SELECT $q${{x}}$$ {{z}}$q$, $1", {P("y")}},
      {"SELECT 1 -- {{x}}\n, {{y}}", "SELECT 1 -- {{x}}\n, $1", {P("y")}},
      {"SELECT 1 -- {{x}}\r, {{y}}", "SELECT 1 -- {{x}}\r, $1", {P("y")}},
      {"SELECT /* {{x}} */ {{y}}", "SELECT /* {{x}} */ $1", {P("y")}},
      {"SELECT /* /* */ {{x}} */ {{y}}", "SELECT /* /* */ {{x}} */ $1", {P("y")}},
      // "a$$" is an identifier, not a dollar quote.
      {"SELECT 1 AS a$$, {{y}}", "SELECT 1 AS a$$, $1", {P("y")}},
      // Unterminated: the rest is inside.
      {"SELECT {{y}}, '{{x}}", "SELECT $1, '{{x}}", {P("y")}},
      {"SELECT {{y}}, \"{{x}}", "SELECT $1, \"{{x}}", {P("y")}},
      {"SELECT {{y}} /* /* */ {{x}}", "SELECT $1 /* /* */ {{x}}", {P("y")}},
      {"SELECT {{y}} $t$ {{x}} $t", "SELECT $1 $t$ {{x}} $t", {P("y")}},
      {"SELECT {{y}} -- {{x}}", "SELECT $1 -- {{x}}", {P("y")}},
      // Casts pick the input.
      {"SELECT {{d}}::date", "SELECT $1::date", {P("d", "", PI::kDate)}},
      {"SELECT {{d}} :: DATE", "SELECT $1 :: DATE", {P("d", "", PI::kDate)}},
      {"SELECT {{d}}::\tDate", "SELECT $1::\tDate", {P("d", "", PI::kDate)}},
      {"SELECT {{d}}::dated", "SELECT $1::dated", {P("d")}},
      {"SELECT {{d}}::timestamp", "SELECT $1::timestamp", {P("d", "", PI::kDateTimeLocal)}},
      {"SELECT {{d}}::timestamptz", "SELECT $1::timestamptz", {P("d", "", PI::kDateTimeLocal)}},
      {"SELECT {{d}}::timestamp with time zone", "SELECT $1::timestamp with time zone",
       {P("d", "", PI::kDateTimeLocal)}},
      {"SELECT {{d}}::timestamp without time zone", "SELECT $1::timestamp without time zone",
       {P("d", "", PI::kDateTimeLocal)}},
      {"SELECT {{n}}::int", "SELECT $1::int", {P("n", "", PI::kInteger)}},
      {"SELECT {{n}}::BIGINT", "SELECT $1::BIGINT", {P("n", "", PI::kInteger)}},
      {"SELECT {{n}}::int8", "SELECT $1::int8", {P("n", "", PI::kInteger)}},
      {"SELECT {{n}}::smallint", "SELECT $1::smallint", {P("n", "", PI::kInteger)}},
      {"SELECT {{n}}::integer", "SELECT $1::integer", {P("n", "", PI::kInteger)}},
      {"SELECT {{n}}::int[]", "SELECT $1::int[]", {P("n")}},
      {"SELECT {{n}}::numeric(10,2)", "SELECT $1::numeric(10,2)", {P("n", "", PI::kDecimal)}},
      {"SELECT {{n}}::decimal", "SELECT $1::decimal", {P("n", "", PI::kDecimal)}},
      {"SELECT {{n}}::real", "SELECT $1::real", {P("n", "", PI::kDecimal)}},
      {"SELECT {{n}}::float8", "SELECT $1::float8", {P("n", "", PI::kDecimal)}},
      {"SELECT {{n}}::double precision", "SELECT $1::double precision",
       {P("n", "", PI::kDecimal)}},
      {"SELECT {{n}}::double", "SELECT $1::double", {P("n")}},
      {"SELECT {{n}}::text", "SELECT $1::text", {P("n")}},
      {"SELECT CAST({{n}} AS int)", "SELECT CAST($1 AS int)", {P("n")}},
      {"SELECT {{n}} + 1::int", "SELECT $1 + 1::int", {P("n")}},
      // The first placeholder of a name decides its input.
      {"SELECT {{d}}, {{d}}::date", "SELECT $1, $1::date", {P("d")}},
      {"SELECT {{d:2015-01-01}}::date", "SELECT $1::date", {P("d", "2015-01-01", PI::kDate)}},
  };
  for (const ScanCase& c : cases) {
    // Adds the query to a failure's message, since the line number is the same for every row.
    SCOPED_TRACE(c.query);
    ParsedQuery q = ParseParams(c.query);
    EXPECT_EQ(q.text, c.text);
    // Compares name, default and input as well as order, so a cast that picks the wrong input
    // fails here even when the text sent is right.
    EXPECT_EQ(q.params, c.params);
  }
}

// A "$n" written by the author would clash with the numbers given to placeholders, so it is an
// error only when the query has both. The scanner must therefore apply the same rules for
// literals, comments and identifiers to "$n" as to braces.
TEST(ParseParams, OwnPositionalParametersAreFoundInCodeOnly) {
  struct Case {
    const char* query;
    const char* own;    // ParsedQuery::own_positional
    const char* error;  // ParamsError, "" for none
  };
  // With several such references the first in the query is reported, with all its digits: "$12 +
  // $3" gives "$12", not "$1" or "$3". A "$" without digits is none, and in "a$1" it belongs to
  // the identifier.
  const Case cases[] = {
      {"SELECT $1", "$1", ""},  // no placeholders: the server's own error then
      {"SELECT {{x}}, $12 + $3", "$12", "$12 is not allowed in a report with parameters"},
      {"SELECT $2, {{x}}", "$2", "$2 is not allowed in a report with parameters"},
      {"SELECT {{x}}, '$1', \"$1\", $$ $1 $$ -- $1", "", ""},
      {"SELECT {{x}} /* $1 */, a$1", "", ""},
      {"SELECT {{x}}, $", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParsedQuery q = ParseParams(c.query);
    // Checked apart from the error, because "SELECT $1" records "$1" and still has no error.
    EXPECT_EQ(q.own_positional, c.own);
    EXPECT_EQ(ParamsError(q).message(), c.error);
  }
}

// Integer and decimal parameters share the input type "number", so the type text alone does not
// tell them apart.
TEST(ParseParams, InputTypes) {
  EXPECT_EQ(ParamInputType(ParamInput::kText), "text");
  EXPECT_EQ(ParamInputType(ParamInput::kDate), "date");
  EXPECT_EQ(ParamInputType(ParamInput::kDateTimeLocal), "datetime-local");
  EXPECT_EQ(ParamInputType(ParamInput::kInteger), "number");
  EXPECT_EQ(ParamInputType(ParamInput::kDecimal), "number");
}

// Values come back one per parameter even when resolving fails, which lets a caller show again
// what was entered. Only the first failure is reported, by position in the parameter list and not
// by kind.
TEST(ResolveParamValues, GivenElseDefaultFirstFailureInParameterOrder) {
  // Defaults alternate with none, so a row can leave out a and c but has to give b and d to
  // succeed.
  std::vector<Param> params = {P("a", "da"), P("b"), P("c", "dc"), P("d")};
  struct Case {
    std::map<std::string, std::string> given;
    std::vector<std::string> values;
    const char* error;
  };
  // In the row with "x\0y", c is invalid and d is missing; c comes first, so its error wins while
  // d still gets an empty value. The explicit length 3 is needed there, as a plain literal would
  // end at the zero byte. A single space counts as a value, unlike empty text.
  const Case cases[] = {
      {{{"b", "1"}, {"d", "2"}}, {"da", "1", "dc", "2"}, ""},
      {{{"a", "x"}, {"b", " "}, {"c", "y"}, {"d", "z"}}, {"x", " ", "y", "z"}, ""},
      // Empty counts as missing; the first failure in parameter order.
      {{{"b", ""}, {"d", "2"}}, {"da", "", "dc", "2"}, "missing value for parameter b"},
      {{}, {"da", "", "dc", ""}, "missing value for parameter b"},
      {{{"b", "1"}, {"c", std::string("x\0y", 3)}},
       {"da", "1", std::string("x\0y", 3), ""},
       "invalid value for parameter c"},
      {{{"b", "\xff"}, {"d", "ok"}}, {"da", "\xff", "dc", "ok"}, "invalid value for parameter b"},
      {{{"b", "caf\xc3\xa9"}, {"d", "\xe2\x82\xac"}}, {"da", "caf\xc3\xa9", "dc", "\xe2\x82\xac"},
       ""},
  };
  for (const Case& c : cases) {
    // The lookup answers null for a name that was not given. Otherwise it points into the case's
    // own map, which outlives the call. The name is copied into a string because this map cannot
    // be searched by string_view.
    ParamValues pv = ResolveParamValues(params, [&](std::string_view name) -> const std::string* {
      auto it = c.given.find(std::string(name));
      return it == c.given.end() ? nullptr : &it->second;
    });
    EXPECT_EQ(pv.values, c.values);
    EXPECT_EQ(pv.error.message(), c.error);
    EXPECT_EQ(pv.error.ok(), std::string(c.error).empty());
  }
}

// Both ends of the rule are covered: sequences of one to four bytes pass, and each malformed entry
// breaks the encoding in its own place.
TEST(IsValidUtf8, RefusesMalformedSequences) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a lone continuation byte, a cut-off sequence, overlong forms of two and three bytes,
  // a surrogate, a code point above U+10FFFF, a five-byte form, a sequence cut off after valid
  // text, and a lead byte followed by "(".
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "a\xe2\x82", "\xc3("}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmoria::report
