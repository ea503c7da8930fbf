/*
 * Tests the request context and the response writer's shared body. A Fixture parses a target into
 * a Request and ties a Context to it; the tests then read query values through UnmarshalUrlVars or
 * path variables through the Mux methods. The last test uses ResponseWriter alone. Each table row
 * builds fresh objects, so nothing carries over between rows.
 */
#include "rest/context.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/describe/class.hpp>

namespace velmoria::rest {

// Covers the kinds of field the decoder converts, including a narrow integer for range errors, a
// repeated key and an optional.
struct Filter {
  std::string Name;
  int64_t Limit = 0;
  int8_t Small = 0;
  bool Active = false;
  double Ratio = 0;
  std::vector<int> Ids;
  std::optional<uint32_t> Page;
};
// The decoder finds fields through this description, so a new field has to be listed here as well.
BOOST_DESCRIBE_STRUCT(Filter, (), (Name, Limit, Small, Active, Ratio, Ids, Page))

struct Odd {
  std::string Name;
  // A list of lists is a type the decoder refuses, which yields an error other than "Invalid
  // value".
  std::vector<std::vector<int>> Grid;
};
BOOST_DESCRIBE_STRUCT(Odd, (), (Name, Grid))

namespace {

struct Fixture {
  explicit Fixture(const std::string& target) {
    EXPECT_TRUE(Request::Parse("GET", target, 11, &req).ok());
  }
  Request req;
  ResponseWriter w;
  // Holds references to w and req, so it is declared after them, and a copied Fixture would still
  // refer to the original's members.
  Context ctx{w, req};
};

TEST(ContextTest, UnmarshalUrlVarsFillsFields) {
  // Keys match fields whatever their case, "+" decodes to a space, and a key without a field is
  // ignored.
  Fixture f("/x?name=a+b&LIMIT=-5&small=7&active=on&ratio=0.25&ids=1&ids=2&page=3&unknown=z");
  Filter out;
  Error err = f.ctx.UnmarshalUrlVars(out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.Name, "a b");
  EXPECT_EQ(out.Limit, -5);
  EXPECT_EQ(out.Small, 7);
  EXPECT_TRUE(out.Active);
  EXPECT_EQ(out.Ratio, 0.25);
  EXPECT_EQ(out.Ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(out.Page, 3u);
}

struct UnmarshalCase {
  std::string target;
  std::string error;
};

TEST(ContextTest, UnmarshalUrlVarsErrors) {
  // A malformed escape wins over a bad value, because the whole query is checked before decoding.
  // The message repeats the key as the request spelled it, "Limit" or "limit", and an empty value
  // is no error.
  const UnmarshalCase cases[] = {
      {"/x?name=a&limit=abc", "Parameter 'limit': Invalid value"},
      {"/x?small=300", "Parameter 'small': Invalid value"},
      {"/x?active=maybe", "Parameter 'active': Invalid value"},
      {"/x?ratio=1.5x", "Parameter 'ratio': Invalid value"},
      {"/x?ids=1&ids=x", "Parameter 'ids': Invalid value"},
      {"/x?page=-1", "Parameter 'page': Invalid value"},
      {"/x?Limit=1.5", "Parameter 'Limit': Invalid value"},
      {"/x?name=a&x=%zz", "Could not parse query string"},
      {"/x?limit=abc&x=%zz", "Could not parse query string"},
      {"/x?limit=&name=", ""},
      {"/x", ""},
  };
  for (const UnmarshalCase& c : cases) {
    SCOPED_TRACE(c.target);
    Fixture f(c.target);
    Filter out;
    Error err = f.ctx.UnmarshalUrlVars(out);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.ok(), c.error.empty());
  }
}

TEST(ContextTest, UnmarshalUrlVarsReportsOtherDecoderFailures) {
  Fixture f("/x?name=a&grid=1");
  Odd out;
  Error err = f.ctx.UnmarshalUrlVars(out);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "Parameter 'grid': field 'Grid' has a type the form decoder does not support");
  // A field that fails does not undo the fields that were filled.
  EXPECT_EQ(out.Name, "a");
}

// v64 is the expected value for both widths and is read only where the matching ok flag is set.
// The reason omits the method's name, which differs between the two checks.
struct MuxCase {
  std::string value;
  bool ok64;
  int64_t v64;
  bool ok32;
  std::string reason;  // for the failures
};

// The limits are tested on both sides: 2147483647 fits both widths, while 2147483648 passes as
// 64-bit and throws as 32-bit.
TEST(ContextTest, MuxVars) {
  const MuxCase cases[] = {
      {"42", true, 42, true, ""},
      {"-7", true, -7, true, ""},
      {"+7", true, 7, true, ""},
      {"0", true, 0, true, ""},
      {"2147483647", true, 2147483647, true, ""},
      {"-2147483648", true, -2147483648LL, true, ""},
      {"2147483648", true, 2147483648LL, false, "\"2147483648\" is out of range"},
      {"9223372036854775807", true, INT64_MAX, false, "\"9223372036854775807\" is out of range"},
      {"9223372036854775808", false, 0, false, "\"9223372036854775808\" is out of range"},
      {"", false, 0, false, "\"\" is not a base-10 integer"},
      {"abc", false, 0, false, "\"abc\" is not a base-10 integer"},
      {"1.5", false, 0, false, "\"1.5\" is not a base-10 integer"},
      {" 1", false, 0, false, "\" 1\" is not a base-10 integer"},
      {"+-1", false, 0, false, "\"+-1\" is not a base-10 integer"},
      {"0x10", false, 0, false, "\"0x10\" is not a base-10 integer"},
  };
  for (const MuxCase& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f("/x");
    f.req.SetVars({{"n", c.value}});
    EXPECT_EQ(f.ctx.MuxStringVar("n"), c.value);
    EXPECT_EQ(f.ctx.MuxStringVar("other"), "");
    if (c.ok64) {
      EXPECT_EQ(f.ctx.MuxInt64Var("n"), c.v64);
      EXPECT_EQ(f.ctx.MuxIntVar("n"), c.v64);
    } else {
      try {
        (void)f.ctx.MuxInt64Var("n");
        // Reached only when the call returns normally, so a missing exception fails the test. The
        // try block is used because the message is compared too.
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Context.MuxInt64Var(): " + c.reason);
      }
    }
    if (c.ok32) {
      EXPECT_EQ(f.ctx.MuxInt32Var("n"), c.v64);
    } else {
      try {
        (void)f.ctx.MuxInt32Var("n");
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Context.MuxInt32Var(): " + c.reason);
      }
    }
  }
}

}  // namespace
}  // namespace velmoria::rest

namespace velmoria::rest {
namespace {

// A shared body is sent as it is; every way of changing the body changes a
// copy of it, never the page other answers share.
TEST(ResponseWriterTest, SharedBodyIsNeverChangedThroughTheWriter) {
  struct Case {
    const char* name;
    void (*change)(ResponseWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"untouched", [](ResponseWriter&) {}, "kept page"},
      {"written after", [](ResponseWriter& w) { w.Write("!"); }, "kept page!"},
      {"changed in place", [](ResponseWriter& w) { w.MutableBody().assign("other"); }, "other"},
      {"cleared", [](ResponseWriter& w) { w.MutableBody().clear(); }, ""},
      {"replaced by another",
       [](ResponseWriter& w) { w.SetSharedBody(std::make_shared<const std::string>("second")); },
       "second"},
  };
  for (const Case& c : cases) {
    // The test keeps its own pointer to the page, so it can still read the text after the writer
    // has changed its body.
    auto page = std::make_shared<const std::string>("kept page");
    ResponseWriter w;
    // This text must vanish: setting a shared body replaces what was written before instead of
    // adding to it.
    w.Write("written before");
    w.SetSharedBody(page);
    EXPECT_EQ(w.Status(), 200) << c.name;
    EXPECT_EQ(w.Body(), "kept page") << c.name;
    c.change(w);
    EXPECT_EQ(w.Body(), c.want) << c.name;
    // Detects a change made through the writer to the shared string itself, which the check of
    // w.Body() could not show.
    EXPECT_EQ(*page, "kept page") << c.name;
  }
  // A status set before stays.
  ResponseWriter w;
  w.WriteHeader(404);
  w.SetSharedBody(std::make_shared<const std::string>("x"));
  EXPECT_EQ(w.Status(), 404);
}

}  // namespace
}  // namespace velmoria::rest
