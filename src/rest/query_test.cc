/*
 * Checks the query and path text rules, mostly with tables of cases that a loop compares with the
 * expected fields. Raw queries go straight to ParseQuery, while lookups and request targets pass
 * through Request::Parse first, so those tests also cover how a target is split into path and
 * query. The escaping test calls EscapePath directly.
 */
#include "rest/query.h"

#include <gtest/gtest.h>

#include "rest/context.h"

namespace velmoria::rest {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
  std::string raw;
  Pairs pairs;
  // Independent of pairs: "a=%zz&b=2" fails yet still yields b, while "a=%" fails with no pairs.
  bool failed;
};

TEST(QueryTest, Rules) {
  const QueryCase cases[] = {
      {"", {}, false},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, false},
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}, false},
      {"a=1&a=2;a=3", {{"a", "1"}, {"a", "2"}, {"a", "3"}}, false},
      {"&&a=1&;", {{"a", "1"}}, false},
      {"a", {{"a", ""}}, false},
      {"a=", {{"a", ""}}, false},
      {"=x", {{"", "x"}}, false},
      {"a=b=c", {{"a", "b=c"}}, false},
      {"a+b=c+d", {{"a b", "c d"}}, false},
      {"a=%41%4a%4A", {{"a", "AJJ"}}, false},
      {"a=%e2%82%ac", {{"a", "\xe2\x82\xac"}}, false},
      {"a=%2B%26%3D", {{"a", "+&="}}, false},
      {"a=%zz&b=2", {{"b", "2"}}, true},
      {"b=2&a=%4", {{"b", "2"}}, true},
      {"%=1&c=3", {{"c", "3"}}, true},
      {"a=%", {}, true},
      {"x%zz=1;y=2", {{"y", "2"}}, true},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.raw);
    QueryValues q = ParseQuery(c.raw);
    EXPECT_EQ(q.Pairs(), c.pairs);
    EXPECT_EQ(q.failed(), c.failed);
  }
}

struct UrlVarCase {
  std::string target;
  std::string key;
  // Empty for an absent key and also when the query has a malformed escape; all is empty in both
  // cases.
  std::string first;
  std::vector<std::string> all;
};

TEST(QueryTest, GetUrlVarAndVars) {
  const UrlVarCase cases[] = {
      {"/r?action=edit&action=x", "action", "edit", {"edit", "x"}},
      {"/r?a=1;b=2", "b", "2", {"2"}},
      {"/r?a=1", "missing", "", {}},
      {"/r", "a", "", {}},
      // One malformed escape anywhere empties every lookup.
      {"/r?action=insert&x=%zz", "action", "", {}},
      {"/r?x=%zz&action=insert", "action", "", {}},
      {"/r?error=%27name%27+is+empty", "error", "'name' is empty", {"'name' is empty"}},
  };
  for (const UrlVarCase& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    // Must hold for the "%zz" rows too: a malformed escape in the query does not refuse the
    // request, it only empties the later lookups.
    ASSERT_TRUE(Request::Parse("GET", c.target, 11, &r).ok());
    EXPECT_EQ(GetUrlVar(r, c.key), c.first);
    EXPECT_EQ(GetUrlVars(r, c.key), c.all);
    ResponseWriter w;
    Context ctx(w, r);
    EXPECT_EQ(ctx.UrlVar(c.key), c.first);
    EXPECT_EQ(ctx.UrlVars(c.key), c.all);
  }
}

struct TargetCase {
  std::string target;
  bool ok;
  // Unescaped, so "/a%20b/c%2Fd" gives "/a b/c/d" and an escaped slash looks like a separator;
  // rawQuery keeps its escapes.
  std::string path;
  std::string rawQuery;
};

TEST(QueryTest, RequestTargets) {
  const TargetCase cases[] = {
      {"/", true, "/", ""},
      {"/reports?action=edit", true, "/reports", "action=edit"},
      {"/a%20b/c%2Fd?x=%zz", true, "/a b/c/d", "x=%zz"},
      {"/a+b", true, "/a+b", ""},
      {"/q?x?y", true, "/q", "x?y"},
      {"http://host:1/p?q=1", true, "/p", "q=1"},
      {"HTTP://host", true, "/", ""},
      {"http://host?x", true, "/", "x"},
      {"*", true, "", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%2", false, "", ""},
      {"relative", false, "", ""},
      {"ftp://host/x", false, "", ""},
      {"", false, "", ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    Error err = Request::Parse("GET", c.target, 11, &r);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    // The path and query of a refused target are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawQuery(), c.rawQuery);
    EXPECT_EQ(r.Target(), c.target);
  }
}

TEST(QueryTest, EscapePath) {
  // Escaping works by bytes, so "é" in UTF-8 becomes "%C3%A9".
  EXPECT_EQ(EscapePath("/a b/c%d/é?#"), "/a%20b/c%25d/%C3%A9%3F%23");
  EXPECT_EQ(EscapePath("/reports/3fa0"), "/reports/3fa0");
  EXPECT_EQ(EscapePath("/a-b_c.d~e!$&'()*+,;=:@"), "/a-b_c.d~e!$&'()*+,;=:@");
}

}  // namespace
}  // namespace velmoria::rest
