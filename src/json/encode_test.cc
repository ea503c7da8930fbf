/*
 * Pins the exact text that Marshal writes for scalars, strings, containers, references and
 * described records, along with the messages for values it refuses. The records come first; their
 * members reach the encoder through Boost.Describe lists and, where present, a static json_tags
 * table. Static assertions then settle which types are accepted at all, and the tests check the
 * run-time text. Tests of good input mostly go through marshalOk, which also runs the scanner's
 * Valid over the result, while tests of failing input call Marshal directly to look at error and
 * value together.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "json/indent.h"
#include "json/scanner.h"

namespace velmoria::json {

// ---- records used below ----

struct Point {
  int X = 0;
  int Y = 0;
};
// The first list names the bases, here none, and the second the members. C++ has no other record
// of these names here, so a member left out of the list would be missing from the output too.
BOOST_DESCRIBE_STRUCT(Point, (), (X, Y))

class WithPrivate {
 public:
  int Shown = 1;
  WithPrivate() = default;

 private:
  int hidden_ = 2;
  // The four lists are bases, public, protected and private members. Because hidden_ is described
  // as private, its absence from the output comes from its access level and not from the member
  // being unknown. The macro stands inside the class since it needs access to hidden_.
  BOOST_DESCRIBE_CLASS(WithPrivate, (), (Shown), (), (hidden_))
};

struct Tagged {
  std::string Id = "i";
  std::string Name = "n";
  std::string Secret = "s";
  std::string Skipped = "k";
  std::string Dash = "d";
  std::string BadName = "b";
  std::string Query = "q";
  static constexpr FieldTag json_tags[] = {
      {"Id", "id,nodecode"}, {"Secret", "secret,noencode"}, {"Skipped", "-"},
      {"Dash", "-,"},        {"BadName", "a\"b"},           {"Query", ",omitempty"},
  };
};
BOOST_DESCRIBE_STRUCT(Tagged, (), (Id, Name, Secret, Skipped, Dash, BadName, Query))

struct Omit {
  bool B = false;
  int I = 0;
  unsigned U = 0;
  double F = 0;
  std::string S;
  std::vector<int> V;
  std::optional<std::vector<int>> OV;
  std::map<std::string, int> M;
  std::shared_ptr<int> P;
  std::optional<int> OI;
  Any A;
  Point R;
  static constexpr FieldTag json_tags[] = {
      {"B", ",omitempty"},  {"I", ",omitempty"},  {"U", ",omitempty"}, {"F", ",omitempty"},
      {"S", ",omitempty"},  {"V", ",omitempty"},  {"OV", ",omitempty"}, {"M", ",omitempty"},
      {"P", ",omitempty"},  {"OI", ",omitempty"}, {"A", ",omitempty"}, {"R", ",omitempty"},
  };
};
BOOST_DESCRIBE_STRUCT(Omit, (), (B, I, U, F, S, V, OV, M, P, OI, A, R))

struct Stringy {
  bool B = true;
  int64_t I = -12;
  double F = 1e6;
  std::string S = "a\"<";
  std::shared_ptr<int> NullP;
  std::optional<int> OI = 7;
  std::vector<int> V = {1};
  Point R;
  static constexpr FieldTag json_tags[] = {
      {"B", ",string"},     {"I", ",string"},  {"F", ",string"}, {"S", ",string"},
      {"NullP", ",string"}, {"OI", ",string"}, {"V", ",string"}, {"R", ",string"},
  };
};
BOOST_DESCRIBE_STRUCT(Stringy, (), (B, I, F, S, NullP, OI, V, R))

// Embedding: bases count as fields one level deeper.
struct Inner {
  int A = 1;
  int Shared = 2;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (A, Shared))

struct Outer : Inner {
  int Shared = 3;  // less deep than Inner::Shared: wins
  int B = 4;
};
BOOST_DESCRIBE_STRUCT(Outer, (Inner), (Shared, B))

struct Left {
  int Tie = 1;
  int L = 10;
};
BOOST_DESCRIBE_STRUCT(Left, (), (Tie, L))
struct Right {
  int Tie = 2;
  int R = 20;
};
BOOST_DESCRIBE_STRUCT(Right, (), (Tie, R))
struct BothUntagged : Left, Right {
  int Own = 30;
};
BOOST_DESCRIBE_STRUCT(BothUntagged, (Left, Right), (Own))

struct RightTagged {
  int Other = 2;
  // Renames Other to Tie, so in OneTagged it meets Left::Tie at the same depth. The tagged one is
  // kept with its value 2 and the untagged 1 is dropped.
  static constexpr FieldTag json_tags[] = {{"Other", "Tie"}};
};
BOOST_DESCRIBE_STRUCT(RightTagged, (), (Other))
struct OneTagged : Left, RightTagged {};
BOOST_DESCRIBE_STRUCT(OneTagged, (Left, RightTagged), ())

struct LeftTagged {
  int First = 1;
  static constexpr FieldTag json_tags[] = {{"First", "Tie"}};
};
BOOST_DESCRIBE_STRUCT(LeftTagged, (), (First))
struct TwoTagged : LeftTagged, RightTagged {
  int Z = 0;
};
BOOST_DESCRIBE_STRUCT(TwoTagged, (LeftTagged, RightTagged), (Z))

struct Deep : Outer {
  int C = 5;
};
// Shared now sits one level down in Outer and two levels down in Inner, so two inherited members
// compete and Outer's 3 still wins.
BOOST_DESCRIBE_STRUCT(Deep, (Outer), (C))

// Same depth, tagged own member against untagged own member.
struct OwnTie {
  int Name = 1;
  int Label = 2;
  static constexpr FieldTag json_tags[] = {{"Label", "Name"}};
};
BOOST_DESCRIBE_STRUCT(OwnTie, (), (Name, Label))

struct Node {
  std::string Name;
  std::shared_ptr<Node> Next;
};
BOOST_DESCRIBE_STRUCT(Node, (), (Name, Next))

// Used only by the concurrency test, so that its member table is built there.
struct FirstUse : Outer {
  std::map<std::string, Any> M{{"k", "v"}};
  std::vector<Point> P{{1, 2}};
};
BOOST_DESCRIBE_STRUCT(FirstUse, (Outer), (M, P))

struct HasFloat {
  double V = 0;
};
BOOST_DESCRIBE_STRUCT(HasFloat, (), (V))

namespace {

// Gives the text of a value that must encode. EXPECT is used because gtest's ASSERT macros return
// without a value and so do not compile in a function returning a string; after a failure the text
// is still returned and the caller's comparison runs too.
template <typename T>
std::string marshalOk(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(Valid(r.value)) << r.value;
  return r.value;
}

// ---- what can be encoded is decided at compile time ----
static_assert(kEncodable<int> && kEncodable<double> && kEncodable<std::string>);
static_assert(kEncodable<std::map<std::string, std::vector<Point>>>);
static_assert(kEncodable<std::unordered_map<std::string_view, int>>);
static_assert(kEncodable<std::optional<std::shared_ptr<Node>>>);
static_assert(!kEncodable<std::map<int, int>>, "maps need text keys");
static_assert(!kEncodable<std::complex<double>>);
// Plain char is refused, also as a list element, whereas int8_t and uint8_t are distinct types and
// encode as numbers. Refusing const char* concerns the static type only: Any("txt") still encodes
// as text.
static_assert(!kEncodable<char> && !kEncodable<const char*> && !kEncodable<std::vector<char>>);
static_assert(!kEncodable<long double>);
static_assert(!kEncodable<void*>);
static_assert(!kEncodable<int (*)(int)>);
static_assert(!kEncodable<std::map<std::string, std::complex<float>>>);

TEST(Marshal, Scalars) {
  EXPECT_EQ(marshalOk(true), "true");
  EXPECT_EQ(marshalOk(false), "false");
  EXPECT_EQ(marshalOk(0), "0");
  EXPECT_EQ(marshalOk(-42), "-42");
  // The magnitude 9223372036854775808 does not fit in int64_t, so code that negated the number
  // before writing its digits would overflow.
  EXPECT_EQ(marshalOk(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(marshalOk(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(marshalOk(static_cast<uint8_t>(255)), "255");
  EXPECT_EQ(marshalOk(static_cast<int8_t>(-128)), "-128");
}

TEST(Marshal, FloatsShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits hold up to 999999 and down to 0.0001; at 1e6 and 0.00001 the exponent form takes
  // over, with a sign and at least two exponent digits. The last two cases are the smallest
  // positive double and the largest finite one.
  const Case cases[] = {
      {1e6, "1e+06"},          {100000, "100000"},       {1234567, "1.234567e+06"},
      {1.5e-7, "1.5e-07"},     {0.0001, "0.0001"},       {0.00001, "1e-05"},
      {123456.5, "123456.5"},  {0.1, "0.1"},             {-2.5, "-2.5"},
      {0, "0"},                {1e21, "1e+21"},          {999999, "999999"},
      {5e-324, "5e-324"},      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshalOk(c.v), c.want) << c.want;

  // Single precision: the fewest digits that read back as the same float.
  struct FCase {
    float v;
    const char* want;
  };
  // Widened to double, 0.1f is 0.10000000149011612, so the shortest digits have to be sought in
  // single precision.
  const FCase fcases[] = {
      {0.1f, "0.1"}, {1e6f, "1e+06"}, {3.4028235e38f, "3.4028235e+38"}, {16777216.0f, "1.6777216e+07"},
      {1.1f, "1.1"}, {100000.f, "100000"},
  };
  for (const auto& c : fcases) EXPECT_EQ(marshalOk(c.v), c.want) << c.want;
}

TEST(Marshal, NonFiniteFloatsAreErrors) {
  struct Case {
    double v;
    const char* message;
  };
  const Case cases[] = {
      {std::nan(""), "json: cannot encode the float value NaN"},
      {INFINITY, "json: cannot encode the float value +Inf"},
      {-INFINITY, "json: cannot encode the float value -Inf"},
  };
  // Puts the bad number behind a good list element, in a record field and at the top level as a
  // float. All three must give the same message, and no partial text such as "[1," may be left in
  // the list's result.
  for (const auto& c : cases) {
    auto r = Marshal(std::vector<double>{1, c.v});
    EXPECT_EQ(r.error.message(), c.message);
    EXPECT_EQ(r.value, "");
    HasFloat h{c.v};
    EXPECT_EQ(Marshal(h).error.message(), c.message);
    EXPECT_EQ(Marshal(static_cast<float>(c.v)).error.message(), c.message);
  }
}

TEST(Marshal, FailureLeavesAppendTargetUnchanged) {
  std::string out = "prefix";
  // The map visits a before b, so a good member comes ahead of the failing one and a partial
  // append would show up after "prefix".
  Error err = AppendMarshal(&out, std::map<std::string, double>{{"a", 1}, {"b", NAN}});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(out, "prefix");
  EXPECT_TRUE(AppendMarshal(&out, 1).ok());
  EXPECT_EQ(out, "prefix1");
}

TEST(Marshal, Strings) {
  EXPECT_EQ(marshalOk(std::string("<b>")), "\"\\u003cb\\u003e\"");
  EXPECT_EQ(marshalOk(std::string_view("a\nb")), "\"a\\nb\"");
  EXPECT_EQ(marshalOk(std::string("\xff")), "\"\\ufffd\"");
}

TEST(Marshal, MapsSortedBytewise) {
  EXPECT_EQ(marshalOk(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"C", 3}}),
            "{\"C\":3,\"a\":2,\"b\":1}");
  // Iteration order of an unordered_map is unspecified, so this fixed text is possible only if the
  // encoder orders the keys itself.
  EXPECT_EQ(marshalOk(std::unordered_map<std::string, int>{{"b", 1}, {"a", 2}, {"C", 3}}),
            "{\"C\":3,\"a\":2,\"b\":1}");
  // Multi-byte characters sort after every ASCII byte.
  EXPECT_EQ(marshalOk(std::unordered_map<std::string, int>{{"\xc3\xa9", 1}, {"z", 2}, {"", 3}}),
            "{\"\":3,\"z\":2,\"\xc3\xa9\":1}");
  // A comparator of the map's own does not change the written order.
  EXPECT_EQ(marshalOk(std::map<std::string, int, std::greater<>>{{"a", 1}, {"b", 2}}),
            "{\"a\":1,\"b\":2}");
  EXPECT_EQ(marshalOk(std::map<std::string, std::string>{{"<k>", "v"}}),
            "{\"\\u003ck\\u003e\":\"v\"}");
  EXPECT_EQ(marshalOk(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(marshalOk(std::optional<std::map<std::string, int>>{}), "null");
}

TEST(Marshal, ListsAndNull) {
  EXPECT_EQ(marshalOk(std::vector<int>{}), "[]");
  EXPECT_EQ(marshalOk(std::optional<std::vector<int>>{}), "null");
  EXPECT_EQ(marshalOk(std::optional<std::vector<int>>{std::vector<int>{}}), "[]");
  EXPECT_EQ(marshalOk(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1,2],[]]");
  EXPECT_EQ(marshalOk(std::array<int, 3>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(marshalOk(std::list<std::string>{"x", "y"}), "[\"x\",\"y\"]");
  EXPECT_EQ(marshalOk(std::set<int>{3, 1}), "[1,3]");
  EXPECT_EQ(marshalOk(std::vector<bool>{true, false}), "[true,false]");
  // Fixed-size byte arrays are arrays; only byte lists become Base64.
  EXPECT_EQ(marshalOk(std::array<uint8_t, 2>{1, 2}), "[1,2]");
}

TEST(Marshal, ByteListsAsBase64) {
  struct Case {
    std::vector<unsigned char> in;
    const char* want;
  };
  // The first cases cover the padding forms ==, = and none. Bytes 0xfb 0xff split into the six-bit
  // groups 62, 63 and 60, written as + / 8, which shows the standard alphabet and not the URL-safe
  // one.
  const Case cases[] = {
      {{}, "\"\""},
      {{'f'}, "\"Zg==\""},
      {{'f', 'o'}, "\"Zm8=\""},
      {{'f', 'o', 'o'}, "\"Zm9v\""},
      {{'f', 'o', 'o', 'b'}, "\"Zm9vYg==\""},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "\"Zm9vYmFy\""},
      {{0xfb, 0xff}, "\"+/8=\""},
      {{0, 0, 0}, "\"AAAA\""},
  };
  for (const auto& c : cases) EXPECT_EQ(marshalOk(c.in), c.want) << c.want;
  EXPECT_EQ(marshalOk(std::vector<std::byte>{std::byte{0xfb}, std::byte{0xff}}), "\"+/8=\"");
  EXPECT_EQ(marshalOk(std::optional<std::vector<unsigned char>>{}), "null");
}

TEST(Marshal, ReferencesAndAny) {
  int x = 5;
  const int* px = &x;
  const int* none = nullptr;
  EXPECT_EQ(marshalOk(px), "5");
  EXPECT_EQ(marshalOk(none), "null");
  EXPECT_EQ(marshalOk(std::shared_ptr<int>()), "null");
  EXPECT_EQ(marshalOk(std::make_unique<std::string>("u")), "\"u\"");
  EXPECT_EQ(marshalOk(std::optional<Point>{}), "null");
  EXPECT_EQ(marshalOk(std::optional<Point>{Point{1, 2}}), "{\"X\":1,\"Y\":2}");
  EXPECT_EQ(marshalOk(Any()), "null");
  EXPECT_EQ(marshalOk(Any(nullptr)), "null");
  EXPECT_EQ(marshalOk(Any("txt")), "\"txt\"");
  EXPECT_EQ(marshalOk(Any(Point{3, 4})), "{\"X\":3,\"Y\":4}");
  EXPECT_EQ(marshalOk(ValueRef()), "null");
  EXPECT_EQ(marshalOk(ValueRef("c")), "\"c\"");
  std::map<std::string, Any> error{{"message", "not found"}, {"code", 12}};
  EXPECT_EQ(marshalOk(error), "{\"code\":12,\"message\":\"not found\"}");
  std::vector<Any> mixed{1, "a", true, Any(), 2.5, std::vector<int>{}};
  EXPECT_EQ(marshalOk(mixed), "[1,\"a\",true,null,2.5,[]]");
}

TEST(Marshal, RecordsInDeclarationOrderWithoutPrivateMembers) {
  EXPECT_EQ(marshalOk(Point{1, -2}), "{\"X\":1,\"Y\":-2}");
  EXPECT_EQ(marshalOk(WithPrivate{}), "{\"Shown\":1}");
  EXPECT_EQ(marshalOk(std::vector<Point>{{1, 2}}), "[{\"X\":1,\"Y\":2}]");
}

TEST(Marshal, TagNamesAndOptions) {
  Tagged t;
  // noencode and "-" leave the field out, "-," names it "-", an invalid tag
  // name falls back to the field name, nodecode changes nothing here, an
  // empty tag name keeps the field name.
  EXPECT_EQ(marshalOk(t),
            "{\"id\":\"i\",\"Name\":\"n\",\"-\":\"d\",\"BadName\":\"b\",\"Query\":\"q\"}");
  t.Query.clear();
  EXPECT_EQ(marshalOk(t), "{\"id\":\"i\",\"Name\":\"n\",\"-\":\"d\",\"BadName\":\"b\"}");
}

TEST(Marshal, OmitEmpty) {
  Omit o;
  // Every field is empty except the record, which never is.
  EXPECT_EQ(marshalOk(o), "{\"R\":{\"X\":0,\"Y\":0}}");
  o.OV = std::vector<int>{};  // present but empty list still counts as empty
  o.P = std::make_shared<int>(0);  // a present reference is not empty, even to zero
  o.OI = 0;
  o.A = 0;
  EXPECT_EQ(marshalOk(o), "{\"P\":0,\"OI\":0,\"A\":0,\"R\":{\"X\":0,\"Y\":0}}");
  // The reverse check: fields given a non-empty value are written, negative numbers included,
  // while P, OI and A stay unset and are still left out.
  Omit full;
  full.B = true;
  full.I = -1;
  full.U = 1;
  full.F = -0.5;
  full.S = "s";
  full.V = {1};
  full.OV = std::vector<int>{2};
  full.M = {{"k", 3}};
  EXPECT_EQ(marshalOk(full),
            "{\"B\":true,\"I\":-1,\"U\":1,\"F\":-0.5,\"S\":\"s\",\"V\":[1],\"OV\":[2],"
            "\"M\":{\"k\":3},\"R\":{\"X\":0,\"Y\":0}}");
}

TEST(Marshal, StringOption) {
  // Scalars (also behind references) become strings holding their JSON
  // form; a text is quoted twice; lists, records and null are unaffected.
  EXPECT_EQ(marshalOk(Stringy{}),
            "{\"B\":\"true\",\"I\":\"-12\",\"F\":\"1e+06\","
            "\"S\":\"\\\"a\\\\\\\"\\\\u003c\\\"\",\"NullP\":null,\"OI\":\"7\",\"V\":[1],"
            "\"R\":{\"X\":0,\"Y\":0}}");
}

// Covers which member survives when several claim one JSON name: the smaller depth first, then a
// single tagged one, otherwise none. A name dropped this way vanishes without an error, since
// marshalOk expects success.
TEST(Marshal, EmbeddedRecordsAndTieRules) {
  struct Case {
    const char* label;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"less deep wins, bases first", marshalOk(Outer{}), "{\"A\":1,\"Shared\":3,\"B\":4}"},
      {"two levels", marshalOk(Deep{}), "{\"A\":1,\"Shared\":3,\"B\":4,\"C\":5}"},
      {"untagged tie drops both", marshalOk(BothUntagged{}), "{\"L\":10,\"R\":20,\"Own\":30}"},
      {"single tagged wins", marshalOk(OneTagged{}), "{\"L\":10,\"Tie\":2}"},
      {"two tagged drop both", marshalOk(TwoTagged{}), "{\"Z\":0}"},
      {"own members: tagged wins", marshalOk(OwnTie{}), "{\"Name\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(Marshal, CycleIsAnErrorNotACrash) {
  auto a = std::make_shared<Node>();
  a->Name.assign(1, 'a');  // not = "a": GCC 12 warns falsely at -O3
  a->Next = std::make_shared<Node>(Node{"b", nullptr});
  EXPECT_EQ(marshalOk(a), "{\"Name\":\"a\",\"Next\":{\"Name\":\"b\",\"Next\":null}}");
  // Until here the chain is finite and encodes. From now on following Next never reaches null, so
  // only the depth limit ends the walk, and the expected message names it.
  a->Next->Next = a;  // a -> b -> a
  auto r = Marshal(a);
  EXPECT_EQ(r.error.message(), "json: value nested deeper than 1000 levels (a cycle of references?)");
  EXPECT_EQ(r.value, "");
  a->Next->Next = nullptr;  // break the cycle so the nodes are freed
}

TEST(Marshal, DeepButFiniteNestingIsFine) {
  // 400 nodes nest 800 levels (record + reference each).
  auto head = std::make_shared<Node>(Node{"0", nullptr});
  // Each new node points at the previous head, so the chain is built from its tail and head ends
  // up named 399.
  for (int i = 1; i < 400; ++i) head = std::make_shared<Node>(Node{std::to_string(i), head});
  auto r = Marshal(head);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(Valid(r.value));
  while (head) head = std::move(head->Next);  // iterative release
}

TEST(Marshal, ConcurrentFirstUseOfARecordType) {
  // Threads race to build the member table of a type not encoded before;
  // all must get the same text (and the sanitizer build must see no race).
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and no reallocation can move the strings.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 50; ++k) got[i] = Marshal(FirstUse{}).value;
    });
  // Joining has to come before got is read: it makes the threads' writes visible here, and
  // destroying a thread that is still joinable would terminate the program.
  for (auto& t : threads) t.join();
  for (const auto& g : got)
    EXPECT_EQ(g, "{\"A\":1,\"Shared\":3,\"B\":4,\"M\":{\"k\":\"v\"},\"P\":[{\"X\":1,\"Y\":2}]}");
}

TEST(Marshal, OutputIndentsToTheErrorBody) {
  std::map<std::string, Any> error{{"code", 12}, {"message", "not found"}};
  auto m = Marshal(error);
  ASSERT_TRUE(m.error.ok());
  // The ASSERT above stops the test if encoding fails, since Indent would then only add a second
  // error about the empty text.
  auto r = Indent(m.value, "", "\t");
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.value, "{\n\t\"code\": 12,\n\t\"message\": \"not found\"\n}");
}

}  // namespace
}  // namespace velmoria::json
