/*
 * Checks the JSON response tool and its helper functions without a server: the tool's tests build
 * a Request by hand, let the tool fill a bare ResponseWriter, and compare the status, body and
 * headers that the writer then holds. makeRequest supplies the request, Answer owns the writer,
 * and finish copies the writer's state out once the tool has returned; result joins these steps
 * for calls of Result. Later tests call the helpers directly with text, errors and times. The last
 * test sets up the process-wide responder itself, through InitResponder, before reading it.
 */
#include "rest/json_response_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velmoria::rest {

// A record like the report: its id is never written.
struct Item {
  std::string Id = "3fa0";
  std::string Name = "Sales";
  std::vector<int> Empty;
  // Left without a value on purpose: it must come out as null, while the empty vector above must
  // come out as []. ResultBodies checks both.
  std::optional<std::vector<int>> Absent;
  static constexpr json::FieldTag json_tags[] = {
      {"Id", "id,noencode"}, {"Name", "name"}, {"Empty", "empty"}, {"Absent", "absent"}};
};
// Lists the members by name so that the encoder can find them; the first, empty list is for base
// classes. It has to stand in the namespace of Item, and a new member must be added here as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(Item, (), (Id, Name, Empty, Absent))

namespace {

// A request as the server hands it over.
Request makeRequest(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "") {
  Request req;
  // Version 11 is HTTP/1.1. A failed parse is reported with EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  Error err = Request::Parse(std::move(method), std::move(target), 11, &req);
  EXPECT_TRUE(err.ok()) << err.message();
  // Add keeps every value of a repeated name, where Set would leave just the last.
  for (auto& [k, v] : headers) req.Header().Add(k, v);
  req.Body() = std::move(body);
  return req;
}

// What a test looks at in an answer.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string date;
  ResponseWriter w;
};

// Checks the shape only, not the ranges: "9999-99-99T99:99:99Z" would match too. It needs no
// anchors, as the tests use it with RE2::FullMatch.
constexpr char kRFC3339Z[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
constexpr char kJSONType[] = "application/json; charset=utf-8";

// Call it after the tool has returned, since it takes a snapshot. Get returns a view into the
// writer's headers, so the text is copied into strings that stay valid when the Answer is moved.
// Status reads 200 even when no status was set.
void finish(Answer* a) {
  a->status = a->w.Status();
  a->body = a->w.Body();
  a->contentType = std::string(a->w.Header().Get("Content-Type"));
  a->date = std::string(a->w.Header().Get("Date"));
}

// Runs tool.Result on a fresh writer. A temporary passed as `obj` lives until the caller's full
// expression ends, so it outlasts the encoding.
Answer result(const JSONResponseTool& tool, Request& req, json::ValueRef obj) {
  Answer a;
  tool.Result(Context(a.w, req), obj);
  finish(&a);
  return a;
}

const std::string kNotFoundBody = "{\n\t\"code\": 12,\n\t\"message\": \"not found\"\n}";

TEST(JSONResponseTool, ErrorIsTheFourLineObject) {
  const JSONResponseTool tool;
  Request req = makeRequest("GET", "/x");
  Answer a;
  // The two numbers of ErrCode go to different places: 12 becomes "code" in the body, 404 the
  // status of the answer.
  tool.Error(Context(a.w, req), "not found", ErrCode{12, 404});
  finish(&a);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, kNotFoundBody);
  EXPECT_EQ(a.contentType, kJSONType);
  EXPECT_TRUE(RE2::FullMatch(a.date, kRFC3339Z)) << a.date;
}

TEST(JSONResponseTool, ErrorWrappedInJsonp) {
  const JSONResponseTool tool("cb", {});
  Request req = makeRequest("GET", "/x?cb=show");
  Answer a;
  tool.Error(Context(a.w, req), "not found", ErrCode{12, 404});
  finish(&a);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "show(" + kNotFoundBody + ");");
  EXPECT_EQ(a.contentType, kJSONType);
}

TEST(JSONResponseTool, CallbackNames) {
  const JSONResponseTool tool("callback", {});
  const std::map<std::string, int> obj{{"a", 1}};
  const std::string plain = "{\n\t\"a\": 1\n}";
  // One name at the longest accepted length and one a single letter beyond it.
  const std::string letters35(35, 'q');
  const std::string letters36(36, 'q');
  struct Case {
    std::string query;
    std::string want;
  };
  // Rejected names fall back to plain JSON rather than to an error. "ab%0A" decodes to three
  // bytes, the last a line feed, so it guards against a pattern whose end anchor would accept a
  // trailing line feed. With a repeated parameter the first value wins.
  const Case cases[] = {
      {"callback=show", "show(" + plain + ");"},
      {"callback=" + letters35, letters35 + "(" + plain + ");"},
      {"callback=" + letters36, plain},
      {"callback=abc1", plain},
      {"callback=a_b", plain},
      {"callback=", plain},
      {"callback=ab%0A", plain},            // "ab" and a line feed
      {"callback=%C3%A4b", plain},          // a non-ASCII letter
      {"other=show", plain},
      {"callback=First&callback=second", "First(" + plain + ");"},
      {"callback=Show&x=%zz", "Show(" + plain + ");"},  // FormValue keeps good pieces
  };
  for (const auto& c : cases) {
    // A new request for each case, as a Request caches its parsed query.
    Request req = makeRequest("GET", "/x?" + c.query);
    EXPECT_EQ(result(tool, req, obj).body, c.want) << c.query;
  }
  // Without a configured variable the parameter means nothing.
  const JSONResponseTool noJsonp;
  Request req = makeRequest("GET", "/x?callback=show");
  EXPECT_EQ(result(noJsonp, req, obj).body, plain);
}

TEST(JSONResponseTool, CallbackFromFormBodyBeforeQuery) {
  const JSONResponseTool tool("cb", {});
  // Both places name a callback, so the result shows which one wins. The method and the
  // Content-Type matter: body fields count for POST, PUT and PATCH with a form type.
  Request req = makeRequest("POST", "/x?cb=fromQuery",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "cb=fromBody");
  EXPECT_EQ(result(tool, req, 1).body, "fromBody(1);");
  // The same form submission with an empty body: the field is absent there, so the query's value
  // is used.
  Request queryOnly = makeRequest("POST", "/x?cb=fromQuery",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}}, "");
  EXPECT_EQ(result(tool, queryOnly, 1).body, "fromQuery(1);");
}

TEST(JSONResponseTool, CorsOnlyForExactOrigins) {
  const JSONResponseTool tool("", {"http://a.example:8080", "https://b.example"});
  // Compared as a list, so the order of the four headers is checked along with their values.
  const std::vector<std::pair<std::string, std::string>> kCors = {
      {"Access-Control-Allow-Origin", "https://b.example"},
      {"Access-Control-Allow-Methods", "GET,POST,DELETE,PUT,OPTIONS"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Headers",
       "Origin, X-Requested-With, Content-Type, Accept, Access-Token"},
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cors;
  };
  const Case cases[] = {
      {"allowed", {{"Origin", "https://b.example"}}, true},
      {"one letter in another case", {{"Origin", "https://B.example"}}, false},
      {"not listed", {{"Origin", "https://c.example"}}, false},
      {"prefix of an allowed one", {{"Origin", "https://b.exampl"}}, false},
      {"no Origin", {}, false},
      {"empty Origin", {{"Origin", ""}}, false},
  };
  for (const auto& c : cases) {
    Request req = makeRequest("GET", "/x", c.headers);
    Answer a = result(tool, req, 1);
    std::vector<std::pair<std::string, std::string>> got;
    // ForEach visits the fields in order, and rfind with position 0 is a prefix test. Collecting
    // by prefix also catches an Access-Control header that should not be there.
    a.w.Header().ForEach([&](std::string_view k, std::string_view v) {
      if (k.rfind("Access-Control-", 0) == 0) got.emplace_back(k, v);
    });
    if (c.cors) {
      EXPECT_EQ(got, kCors) << c.label;
    } else {
      EXPECT_TRUE(got.empty()) << c.label;
    }
    // The origin decides the headers alone: a request from an origin that is not listed still gets
    // its full answer with status 200.
    EXPECT_EQ(a.status, 200) << c.label;
    EXPECT_EQ(a.body, "1") << c.label;
  }
  // The process-wide kind of tool has no origins: never CORS.
  Request req = makeRequest("GET", "/x", {{"Origin", "https://b.example"}});
  EXPECT_FALSE(result(JSONResponseTool(), req, 1).w.Header().Has("Access-Control-Allow-Origin"));
}

TEST(JSONResponseTool, CorsHeadersReplaceEarlierValues) {
  Request req = makeRequest("GET", "/x", {{"Origin", "https://b.example"}});
  ResponseWriter w;
  // Two earlier values are added so that the check for exactly one value fails if the new one is
  // merely appended or replaces just one of them.
  w.Header().Add("Access-Control-Allow-Origin", "*");
  w.Header().Add("Access-Control-Allow-Origin", "https://evil.example");
  AddCORSHeadersIfAllowed(w, req, {"https://b.example"});
  EXPECT_EQ(w.Header().Values("Access-Control-Allow-Origin"),
            std::vector<std::string>{"https://b.example"});
}

TEST(JSONResponseTool, RawKeepsItsOwnContentTypeAndDate) {
  const JSONResponseTool tool;
  Request req = makeRequest("GET", "/x");
  Answer a;
  // The caller's Content-Type and Date must give way to the tool's own, while X-Extra must
  // survive.
  tool.Raw(a.w, req, {{"Content-Type", "text/plain"}, {"Date", "yesterday"}, {"X-Extra", "1"}},
           202, std::string("ok"));
  finish(&a);
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.contentType, kJSONType);
  // Get returns only the first value, so the count is what rules out a leftover "text/plain"
  // behind it.
  EXPECT_EQ(a.w.Header().Values("Content-Type").size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(a.date, kRFC3339Z)) << a.date;
  EXPECT_EQ(a.w.Header().Get("X-Extra"), "1");
  EXPECT_EQ(a.body, "\"ok\"");
}

TEST(JSONResponseTool, ResultBodies) {
  const JSONResponseTool tool;
  Request req = makeRequest("GET", "/x");
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // The map is written in its own byte order, where "C" (67) precedes "a" (97). The two floats pin
  // both number forms: 1e6 is written with an exponent, 100000 in plain digits.
  const Case cases[] = {
      {"map keys C, a, b",
       result(tool, req, std::map<std::string, int>{{"b", 1}, {"a", 2}, {"C", 3}}).body,
       "{\n\t\"C\": 3,\n\t\"a\": 2,\n\t\"b\": 1\n}"},
      {"floats", result(tool, req, std::vector<double>{1e6, 100000}).body,
       "[\n\t1e+06,\n\t100000\n]"},
      {"html escapes", result(tool, req, std::string("<b>")).body, "\"\\u003cb\\u003e\""},
      {"noencode member absent, [] and null", result(tool, req, Item{}).body,
       "{\n\t\"name\": \"Sales\",\n\t\"empty\": [],\n\t\"absent\": null\n}"},
      {"empty list", result(tool, req, std::vector<int>{}).body, "[]"},
      {"absent list", result(tool, req, std::optional<std::vector<int>>{}).body, "null"},
      {"empty object", result(tool, req, std::map<std::string, int>{}).body, "{}"},
      {"text literal", result(tool, req, "x").body, "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(JSONResponseTool, StatusesOfResultCreatedDeleted) {
  const JSONResponseTool tool;
  Request req = makeRequest("DELETE", "/x");
  {
    Answer a;
    tool.ResultCreated(Context(a.w, req), Item{});
    finish(&a);
    EXPECT_EQ(a.status, 201);
    EXPECT_NE(a.body.find("\"name\": \"Sales\""), std::string::npos);
  }
  {
    Answer a;
    tool.ResultDeleted(Context(a.w, req));
    finish(&a);
    EXPECT_EQ(a.status, 204);
    EXPECT_TRUE(a.w.StatusWritten());
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.contentType, kJSONType);
    EXPECT_TRUE(RE2::FullMatch(a.date, kRFC3339Z)) << a.date;
  }
  {
    // Raw with nothing: headers and status only, also with JSONP configured.
    const JSONResponseTool jsonp("cb", {});
    Request r = makeRequest("GET", "/x?cb=show");
    Answer a;
    // A bare nullopt means no value at all, unlike the empty optional list in ResultBodies, which
    // is written as null. The callback must not be applied here: wrapping empty text would give
    // "show();".
    jsonp.Raw(a.w, r, {}, 200, std::nullopt);
    finish(&a);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
  }
  {
    // A null value is a value: it is written.
    Answer a;
    tool.Result(Context(a.w, req), std::shared_ptr<int>());
    finish(&a);
    EXPECT_EQ(a.body, "null");
  }
}

TEST(JSONResponseTool, UnencodableValueIsAServerErrorNotAnEmptySuccess) {
  struct Case {
    std::string cb;
    std::string want;
  };
  const std::string obj =
      "{\n\t\"code\": 500,\n\t\"message\": \"json: cannot encode the float value NaN\"\n}";
  // The error object goes through the same callback rule as a result: an empty name leaves it
  // plain, "show" wraps it.
  const Case cases[] = {{"", obj}, {"show", "show(" + obj + ");"}};
  for (const auto& c : cases) {
    const JSONResponseTool tool("cb", {});
    Request req = makeRequest("GET", "/x?cb=" + c.cb);
    // The NaN comes second, after an element that can be encoded, so the exact body comparison
    // also shows that no partial list such as "[1" reaches the client.
    Answer a = result(tool, req, std::vector<double>{1, std::nan("")});
    EXPECT_EQ(a.status, 500) << c.cb;
    EXPECT_EQ(a.body, c.want) << c.cb;
    EXPECT_EQ(a.contentType, kJSONType);
  }
}

TEST(AddJSONPCallback, WrapsTrimmedJsonOrPassesThrough) {
  struct Case {
    std::string json, callback, want;
  };
  // Trimming touches the ends only, so the line feed inside "[1,\n 2]" stays, and it happens only
  // when wrapping: with a rejected callback " {} " keeps its blanks. The text is not checked for
  // being JSON, so empty input gives "cb();".
  const Case cases[] = {
      {"{}", "cb", "cb({});"},
      {" \t\r\n{\"a\": 1}\n\t ", "cb", "cb({\"a\": 1});"},
      {"[1,\n 2]", "fn", "fn([1,\n 2]);"},
      {"", "cb", "cb();"},
      {" {} ", "", " {} "},
      {" {} ", "c b", " {} "},
      {"{}", "cb;alert", "{}"},
      {"{}", std::string(35, 'Z'), std::string(35, 'Z') + "({});"},
      {"{}", std::string(36, 'Z'), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(addJSONPCallback(c.json, c.callback), c.want) << c.callback;
}

TEST(FormatJSON, PassesErrorsAndIndents) {
  // The input is valid here, so the empty value shows that an earlier error takes precedence over
  // formatting.
  auto passed = FormatJSON("{}", velmoria::Error::New("earlier"));
  EXPECT_EQ(passed.value, "");
  EXPECT_EQ(passed.error.message(), "earlier");
  auto invalid = FormatJSON("{\"a\":", {});
  EXPECT_EQ(invalid.value, "");
  EXPECT_EQ(invalid.error.message(), "json: unexpected end of input");
  auto ok = FormatJSON("{\"a\":[1,{}]}", {});
  EXPECT_TRUE(ok.error.ok());
  // One tab per level: the elements of "a" lie two levels deep and get two tabs, while the empty
  // object stays "{}" on one line.
  EXPECT_EQ(ok.value, "{\n\t\"a\": [\n\t\t1,\n\t\t{}\n\t]\n}");
}

TEST(BasicJSONHeaders, DateIsNowInRFC3339UTC) {
  EXPECT_EQ(formatRFC3339UTC(1445412480), "2015-10-21T07:28:00Z");
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year: 2000 is divisible by 400 and so has a 29 February.
  EXPECT_EQ(formatRFC3339UTC(951782400), "2000-02-29T00:00:00Z");

  using Clock = std::chrono::system_clock;
  // Times taken before and after the call bracket the header's date. All three may fall in the
  // same whole second, hence the comparisons that allow equality.
  const std::string before = formatRFC3339UTC(Clock::to_time_t(Clock::now()));
  ResponseWriter w;
  w.Header().Set("Content-Type", "text/html");
  addBasicJSONHeaders(w);
  const std::string after = formatRFC3339UTC(Clock::to_time_t(Clock::now()));
  EXPECT_EQ(w.Header().Get("Content-Type"), kJSONType);
  const std::string date(w.Header().Get("Date"));
  EXPECT_LE(before, date);  // same fixed-width form: text order is time order
  EXPECT_LE(date, after);
  // Adding the headers must leave the status open, because only the first WriteHeader counts and
  // the caller still has to choose it.
  EXPECT_FALSE(w.StatusWritten());
}

TEST(Responder, IsAPlainJsonToolAfterStartUp) {
  InitResponder();
  // ASSERT ends the test here, as the lines below dereference the pointer.
  ASSERT_NE(responder, nullptr);
  const auto* tool = dynamic_cast<const JSONResponseTool*>(responder);
  ASSERT_NE(tool, nullptr);
  EXPECT_TRUE(tool->JSONPCallbackVar.empty());
  EXPECT_TRUE(tool->AllowedOrigins.empty());
  EXPECT_FALSE(tool->useJsonp());
  // Carries several likely callback parameters and an Origin, none of which may have an effect on
  // a tool without configuration.
  Request req = makeRequest("GET", "/x?callback=show&cb=show&jsonp=show",
                            {{"Origin", "http://localhost"}});
  Answer a;
  responder->Error(Context(a.w, req), "not found", ErrCode{12, 404});
  finish(&a);
  EXPECT_EQ(a.body, kNotFoundBody);
  EXPECT_FALSE(a.w.Header().Has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace velmoria::rest
