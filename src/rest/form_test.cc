/*
 * Checks form parsing on raw strings, then the Request and Headers code used with it. The form
 * tests loop over tables of cases and name the current row with SCOPED_TRACE, so a failure shows
 * which input caused it. The body table also compares the two single-key readers with the full
 * parse, so that the three cannot drift apart. The last tests cover header sets, including those
 * that borrow a leading list.
 */
#include "rest/form.h"

#include <gtest/gtest.h>

#include "rest/http.h"

namespace velmoria::rest {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// type and params are compared only when ok is true, so the failing rows leave them blank.
struct MediaCase {
  std::string text;
  bool ok;
  std::string type;
  Pairs params;
};

TEST(FormTest, MediaTypes) {
  // In the third row the quoted value keeps its blank and semicolon, and \" gives a bare quote, so
  // the result is a b;"c. A trailing semicolon is accepted, while a parameter without = and an
  // unclosed quote fail. The blank in "text plain" fails because a type allows only token
  // characters and '/'.
  const MediaCase cases[] = {
      {"text/html", true, "text/html", {}},
      {"Multipart/Form-Data; Boundary=abc", true, "multipart/form-data", {{"boundary", "abc"}}},
      {"multipart/form-data; boundary=\"a b;\\\"c\"", true, "multipart/form-data",
       {{"boundary", "a b;\"c"}}},
      {"form-data; name=\"x\"; filename=\"f.txt\"", true, "form-data",
       {{"name", "x"}, {"filename", "f.txt"}}},
      {"text/plain; charset=utf-8;", true, "text/plain", {{"charset", "utf-8"}}},
      {"", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; charset=\"open", false, "", {}},
      {"text plain", false, "", {}},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.text);
    MediaType m;
    EXPECT_EQ(ParseMediaType(c.text, &m), c.ok);
    // A failed parse may leave m partly filled, so its contents are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.params, c.params);
  }
}

// fields is in body order, repeats included. It may be non-empty although failed is true, since
// good fields are kept.
struct BodyCase {
  std::string name;
  std::string type;
  std::string body;
  Pairs fields;
  bool failed;
};

TEST(FormTest, Bodies) {
  const std::string mp = "multipart/form-data; boundary=B";
  // In the repeated-keys row ; separates like &, n%61me decodes to name, the %zz key is dropped
  // and marks the failure, and q=%41=b splits at its first = to give A=b. In the preamble row the
  // file part is skipped, and --B-ish is content because no CRLF precedes it within that content.
  // The truncated row keeps a but not b, whose content has no delimiter after it.
  const BodyCase cases[] = {
      {"urlencoded", "application/x-www-form-urlencoded", "name=a+b&type=table&query=SELECT+1%3B",
       {{"name", "a b"}, {"type", "table"}, {"query", "SELECT 1;"}}, false},
      {"urlencoded malformed piece", "application/x-www-form-urlencoded", "a=%zz&b=1",
       {{"b", "1"}}, true},
      {"urlencoded repeated and escaped keys", "application/x-www-form-urlencoded",
       "n%61me=1;name=2&%zz=3&+k=4&a&a&q=%41=b&a=5",
       {{"name", "1"}, {"name", "2"}, {" k", "4"}, {"a", ""}, {"a", ""}, {"q", "A=b"}, {"a", "5"}},
       true},
      {"urlencoded malformed value before a good one", "application/x-www-form-urlencoded",
       "q=%4&q=ok", {{"q", "ok"}}, true},
      {"multipart", mp,
       "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\ny\r\n"
       "--B\r\ncontent-disposition: form-data; name=\"type\"\r\nContent-Type: text/plain\r\n\r\n"
       "table\r\n--B--\r\n",
       {{"name", "x\r\ny"}, {"type", "table"}}, false},
      {"multipart with preamble and file", mp,
       "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
       "file\r\n--B\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n--B-ish\r\n--B--",
       {{"q", "--B-ish"}}, false},
      {"multipart empty value", mp,
       "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--B--\r\n", {{"e", ""}}, false},
      {"multipart truncated", mp,
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2",
       {{"a", "1"}}, true},
      {"multipart without boundary", "multipart/form-data", "--B\r\n\r\n", {}, true},
      {"multipart no delimiter", mp, "just text", {}, true},
      {"other type", "application/json", "{\"a\":1}", {}, false},
      {"no type", "", "a=1", {}, false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    QueryValues v = ParseFormBody(c.type, c.body);
    EXPECT_EQ(v.Pairs(), c.fields);
    EXPECT_EQ(v.failed(), c.failed);
    // The single-value search finds what the full parse finds first.
    std::vector<std::string> keys = {"missing", ""};
    for (const auto& [k, value] : c.fields) keys.push_back(k);
    for (const std::string& key : keys) {
      SCOPED_TRACE("key " + key);
      const std::string* first = v.First(key);
      // The old text must be gone after a miss, which the comparison with an empty string below
      // checks.
      std::string found = "stale";
      EXPECT_EQ(FindFormValue(c.type, c.body, key, &found), first != nullptr);
      EXPECT_EQ(found, first ? *first : "");
      // The every-value walk finds every value the full parse finds, in order.
      std::vector<std::string> all;
      EXPECT_EQ(ForEachFormValue(c.type, c.body, key,
                                 [&](std::string_view value) {
                                   all.emplace_back(value);
                                   return true;
                                 }),
                first != nullptr);
      EXPECT_EQ(all, v.All(key));
    }
  }
}

// want is empty both when nothing is found and when the value found is empty, because FormValue
// returns a plain string.
struct FormValueCase {
  std::string method;
  std::string target;
  std::string type;
  std::string body;
  bool tooLarge;
  std::string key;
  std::string want;
};

TEST(FormTest, FormValueLooksAtBodyFirst) {
  const std::string ue = "application/x-www-form-urlencoded";
  // The body wins over the query, but the query answers when the body lacks the key, the method is
  // GET or the body was too large. In the fourth row the malformed x=%zz does not hide the name=q
  // after it.
  const FormValueCase cases[] = {
      {"POST", "/r?name=q", ue, "name=b", false, "name", "b"},
      {"POST", "/r?name=q", ue, "name=b&name=c", false, "name", "b"},
      {"POST", "/r?name=q&name=r", ue, "other=1", false, "name", "q"},
      {"POST", "/r?x=%zz&name=q", ue, "", false, "name", "q"},
      {"PUT", "/r", ue, "name=b", false, "name", "b"},
      {"GET", "/r?name=q", ue, "name=b", false, "name", "q"},
      {"POST", "/r?name=q", ue, "name=b", true, "name", "q"},
      {"POST", "/r", ue, "name=b", true, "name", ""},
      {"POST", "/r", "text/plain", "name=b", false, "name", ""},
      {"POST", "/r", ue, "delete=", false, "delete", ""},
  };
  for (const FormValueCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Request r;
    ASSERT_TRUE(Request::Parse(c.method, c.target, 11, &r).ok());
    r.Header().Set("Content-Type", c.type);
    r.Body() = c.body;
    if (c.tooLarge) {
      r.Body().clear();
      r.SetBodyTooLarge();
    }
    EXPECT_EQ(r.FormValue(c.key), c.want);
  }
}

TEST(FormTest, ForEachFormValueTakesTheBodysValuesElseTheQuerys) {
  const std::string ue = "application/x-www-form-urlencoded";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> want;
  };
  // The two sources are not mixed: in the first row the query's q is left out, and the empty value
  // counts as one of three. The last row drops the malformed %zz and goes on to c.
  const Case cases[] = {
      {"POST", "/d?tile=q", "tile=a&x=1&tile=&tile=b", {"a", "", "b"}},
      {"POST", "/d?tile=q&tile=r", "x=1", {"q", "r"}},
      {"GET", "/d?tile=q", "tile=a", {"q"}},
      {"POST", "/d", "tile=a&tile=%zz&tile=c", {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Request r;
    ASSERT_TRUE(Request::Parse(c.method, c.target, 11, &r).ok());
    r.Header().Set("Content-Type", ue);
    r.Body() = c.body;
    std::vector<std::string> got;
    r.ForEachFormValue("tile", [&](std::string_view v) {
      got.emplace_back(v);
      return true;
    });
    EXPECT_EQ(got, c.want);
  }
  // Stopping early.
  Request r;
  ASSERT_TRUE(Request::Parse("POST", "/d", 11, &r).ok());
  r.Header().Set("Content-Type", ue);
  r.Body() = "tile=a&tile=b&tile=c";
  int calls = 0;
  // Returns true at the first call (1 < 2) and false at the second (2 < 2), so the third value is
  // not visited.
  r.ForEachFormValue("tile", [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(FormTest, HeadersAreCaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "text/html");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string>{"text/plain"}));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("missing"), "");
}

// Every field in order, as the server writes them.
std::vector<Headers::Field> allFields(const Headers& h) {
  std::vector<Headers::Field> out;
  h.ForEach([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

TEST(FormTest, BorrowedLeadFieldsReadFirstAndChangeOnlyTheirSet) {
  // Lead keeps a pointer to this list, so it must outlive the sets below that borrow it.
  const std::vector<Headers::Field> lead = {
      {"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}, {"X-Twice", "1"},
      {"x-twice", "2"}};
  Headers h;
  h.Lead(&lead);
  h.Add("Content-Type", "text/html");
  h.Add("X-Twice", "3");
  EXPECT_EQ(h.Get("cache-control"), "no-store");
  EXPECT_EQ(h.Get("X-TWICE"), "1");
  EXPECT_EQ(h.Values("X-Twice"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(allFields(h).front(), (Headers::Field{"X-Frame-Options", "DENY"}));

  // Del removes borrowed and own values alike; Set puts its value last.
  h.Del("Cache-Control");
  // This drops the borrowed 1 and 2 and the set's own 3, then appends 4 after Content-Type.
  h.Set("x-twice", "4");
  h.Set("X-Frame-Options", "SAMEORIGIN");
  EXPECT_FALSE(h.Has("Cache-Control"));
  EXPECT_EQ(allFields(h), (std::vector<Headers::Field>{{"Content-Type", "text/html"},
                                                       {"x-twice", "4"},
                                                       {"X-Frame-Options", "SAMEORIGIN"}}));
  // The borrowed list and another set that borrows it are untouched.
  Headers other;
  other.Lead(&lead);
  EXPECT_EQ(allFields(other), lead);
  EXPECT_EQ(lead.size(), 4u);

  Headers gone;
  gone.Lead(&lead);
  EXPECT_FALSE(gone.empty());
  for (const auto& [k, v] : lead) gone.Del(k);
  EXPECT_TRUE(gone.empty());
}

TEST(FormTest, ALeadLongerThanTheMarksCanTrackIsCopied) {
  std::vector<Headers::Field> lead;
  // The <= makes one field more than kMaxLead, the shortest list that takes the copying path.
  for (size_t i = 0; i <= Headers::kMaxLead; ++i) lead.emplace_back("X-" + std::to_string(i), "v");
  Headers h;
  h.Lead(&lead);
  h.Del("X-0");
  // A 64-bit mark has bits 0 to 63, so removing the entry at index 64 relies on the list having
  // been copied.
  h.Del("X-64");
  EXPECT_EQ(allFields(h).size(), lead.size() - 2);
  EXPECT_EQ(allFields(h).front().first, "X-1");
  EXPECT_FALSE(h.Has("X-64"));
}

}  // namespace
}  // namespace velmoria::rest
