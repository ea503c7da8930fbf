/*
 * Checks the record codec byte for byte: encoding against fixed vectors, decoding against messages
 * assembled by hand. Small builders turn numbers and text into encoded pieces and larger ones join
 * these into definition and value messages, so a typical input is a run of definitions followed by
 * a value. The builders rely on the varint helpers, which is why the hex vectors matter: they pin
 * the bytes independently of those helpers. The large table sends each input through both Decode
 * and DecodeFields and demands the same outcome from both.
 */
#include "store/codec/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "store/codec/varint.h"

namespace velmoria::codec {
namespace {

// The stored shape of reports, declared here the way every record kind is.
struct Report {
  std::string Id;
  std::string Name;
  std::string Type;
  std::string Query;
};
// The order listed here is the order of the fields in the stored definition, and so sets their
// numbers: Id is 0, Query is 3. Swapping two names would change the bytes and break kDefinition.
VELMORIA_RECORD(Report, (Id, Name, Type, Query))

bool operator==(const Report& a, const Report& b) {
  return a.Id == b.Id && a.Name == b.Name && a.Type == b.Type &&
         a.Query == b.Query;
}

// GoogleTest prints both records through this when an EXPECT_EQ on them fails.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.Id << "|" << r.Name << "|" << r.Type << "|" << r.Query
            << "}";
}

// A second kind, to show the codec is generic.
struct Note {
  std::string Title;
  std::string Body;
  std::string Tag;
};
// Body sits between the two other fields, so leaving it empty makes a gap in the field numbers
// that the round trip test has to cross.
VELMORIA_RECORD(Note, (Title, Body, Tag))

// "37 FF 81" -> bytes.
std::string hex(std::string_view h) {
  // Digits must come in pairs, with spaces allowed anywhere. "37" gives 3 * 16 + 7 = 55, one byte;
  // a single digit left at the end adds nothing.
  std::string out;
  int nibbles = 0;
  int acc = 0;
  for (char c : h) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    acc = acc * 16 + (std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(acc));
      nibbles = acc = 0;
    }
  }
  return out;
}

// Puts the length in front of the body. The length counts the body only, not its own bytes, so a
// body of 55 bytes becomes a message of 56.
std::string message(const std::string& body) {
  std::string m;
  PutUint(&m, body.size());
  return m + body;
}

std::string text(std::string_view s) {
  std::string out;
  PutText(&out, s);
  return out;
}
// Values below 128 take one byte. Larger ones take a byte holding the negated count of the bytes
// that follow, then the number with its high byte first: 135 is FF 87 and 256 is FE 01 00.
std::string uint(uint64_t v) {
  std::string out;
  PutUint(&out, v);
  return out;
}
// The sign goes into the lowest bit and the rest is shifted up, with negative numbers complemented
// first. So 65 becomes 130, written FF 82, and -65 becomes 129, written FF 81.
std::string sint(int64_t v) {
  std::string out;
  PutInt(&out, v);
  return out;
}

// An empty name makes structDef leave the name out, which is how the table gets a field without
// one.
struct FieldDecl {
  std::string name;
  int64_t type;
};

// A definition message of a struct type, written the way any writer of the
// encoding writes one.
std::string structDef(int64_t id, std::string_view name,
                      const std::vector<FieldDecl>& fields) {
  // A negative id marks a definition, a positive one a value. Field numbers start from -1, so
  // delta 3 selects field 2, the struct kind, and the following 1 opens its field 0, the common
  // part with name and id.
  std::string b = sint(-id) + uint(3) + uint(1);
  b += uint(1) + text(name) + uint(1) + sint(id) + uint(0);
  // An empty list is left out altogether, as empty fields are in a value, instead of being written
  // with a count of zero.
  if (!fields.empty()) {
    b += uint(1) + uint(fields.size());
    for (const FieldDecl& f : fields) {
      if (!f.name.empty()) b += uint(1) + text(f.name);
      // The type is field 1 of a field description. After a name its delta is 1; without one the
      // step from -1 to 1 takes delta 2.
      b += uint(f.name.empty() ? 2 : 1) + sint(f.type) + uint(0);
    }
  }
  // Two records are still open here, the struct part and the definition around it, and each needs
  // its own end marker.
  b += uint(0) + uint(0);
  return message(b);
}

// A list definition (element type `elem`) of type `id`.
std::string listDef(int64_t id, int64_t elem) {
  // Delta 2 selects field 1, the list kind. The last two zeros close the list part and then the
  // definition.
  std::string b = sint(-id) + uint(2) + uint(1) + uint(1) + text("[]x") +
                  uint(1) + sint(id) + uint(0) + uint(1) + sint(elem) +
                  uint(0) + uint(0);
  return message(b);
}

// `n` list definitions of types 66, 67, ...
std::string manyListDefs(int n) {
  std::string out;
  // Ids start at 66 to stay clear of 65, the record's own type, and differ from each other so that
  // the check for duplicates does not fire before the limit on definitions.
  for (int i = 0; i < n; ++i) out += listDef(66 + i, 6);
  return out;
}

// The value body pieces: (delta, encoded value).
struct Piece {
  // Distance from the previous field number, counted from -1. The first field therefore has delta
  // 1, and {2, ...} at the start skips field 0.
  uint64_t delta;
  std::string value;
};

std::string value(int64_t id, const std::vector<Piece>& pieces,
                  bool endMarker = true) {
  std::string b = sint(id);
  for (const Piece& p : pieces) b += uint(p.delta) + p.value;
  // Without the marker the record ends where the message body ends, which the decoder accepts for
  // values but not for records inside a definition.
  if (endMarker) b += uint(0);
  return message(b);
}

// Names and order must match the Report record above, since structDef has to reproduce kDefinition
// from them. Type 6 is text, written as 0C.
const std::vector<FieldDecl> kReportFields = {
    {"Id", 6}, {"Name", 6}, {"Type", 6}, {"Query", 6}};

// Starts with the length 37, which is 55, then FF 81 for id -65. The name and FF 82 for id 65
// follow, then 04 fields, each with its name and type. The closing 00 00 ends the struct part and
// the definition.
const std::string kDefinition = hex(
    "37 FF 81 03 01 01 06 52 65 70 6F 72 74 01 FF 82 00 01 04"
    "01 02 49 64 01 0C 00"
    "01 04 4E 61 6D 65 01 0C 00"
    "01 04 54 79 70 65 01 0C 00"
    "01 05 51 75 65 72 79 01 0C 00"
    "00 00");

// The body length 2B is 43: 2 bytes of type id, 18 for Id, 5 for Name, 7 for Type, 10 for Query
// and 1 end marker. Each field has one byte of delta and one of length before its text.
const std::string kAbcValue = hex(
    "2B FF 82 01 10 65 37 31 66 61 32 31 39 30 35 34 31 35 37 34 62 01 03 61"
    "62 63 01 05 74 61 62 6C 65 01 08 73 65 6C 65 63 74 20 31 00");

// These contents are the ones spelled out in kAbcValue, so the two must change together.
Report abc() {
  Report r;
  r.Id = "e71fa2190541574b";
  r.Name = "abc";
  r.Type = "table";
  r.Query = "select 1";
  return r;
}

std::string encode(const Report& r) {
  std::string out;
  Error e = Encode(r, &out);
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a string.
  EXPECT_TRUE(e.ok()) << e.message();
  return out;
}

TEST(CodecEncodeTest, ReportDefinitionIsTheFixed56Bytes) {
  // The later tests cut the output at offset 56 to reach the value, so the size is settled first.
  ASSERT_EQ(kDefinition.size(), 56u);
  EXPECT_EQ(DefinitionMessage(Record<Report>::shape()), kDefinition);
  // The test builder writes the same bytes, so the foreign-input table below
  // starts from a faithful definition.
  EXPECT_EQ(structDef(65, "Report", kReportFields), kDefinition);
}

TEST(CodecEncodeTest, AbcReportIsStoredAsThe100ByteVector) {
  std::string out = encode(abc());
  // 56 bytes of definition plus 44 of value, which is the 43-byte body and its length byte.
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out, kDefinition + kAbcValue);
}

TEST(CodecEncodeTest, EmptyQueryIsLeftOutOfTheValue) {
  Report r = abc();
  r.Query.clear();
  std::string out = encode(r);
  const std::string want =
      kDefinition + hex("21 FF 82 01 10") + r.Id + hex("01 03 61 62 63 01 05 74 61 62 6C 65 00");
  // Query took 10 bytes, so the body shrinks from 43 to 33, written 21, and the message to 34.
  ASSERT_EQ(out.size() - 56, 34u);
  EXPECT_EQ(out, want);
}

TEST(CodecEncodeTest, EmptyFieldsAdvanceTheDeltaOfTheNextOne) {
  Report r;
  r.Name = "n";
  r.Query = "q";
  // Name is field 1 (delta 2), Query is field 3 (delta 2 after Name).
  EXPECT_EQ(encode(r), kDefinition + hex("09 FF 82 02 01 6E 02 01 71 00"));
  // With all fields empty, only the type id and the end marker remain: 2 + 1 = 3 bytes.
  EXPECT_EQ(encode(Report{}), kDefinition + hex("03 FF 82 00"));
}

struct LengthCase {
  size_t queryBytes;
  std::string textLength;     // the form of the query's length
  std::string messageLength;  // the form of the value message's length
};

// Sizes sit on both sides of each change of form: 127 and 128 for the text length, bodies of 255
// and 256 for the message length.
TEST(CodecEncodeTest, LengthFormsFollowTheSizes) {
  // Body = id (2) + Name (3) + Query (1 + length form + n) + end (1).
  const LengthCase cases[] = {
      {127, hex("7F"), hex("FF 87")},        // body 135
      {128, hex("FF 80"), hex("FF 89")},     // body 137
      {246, hex("FF F6"), hex("FF FF")},     // body 255
      {247, hex("FF F7"), hex("FE 01 00")},  // body 256
      {70000, hex("FD 01 11 70"), hex("FD 01 11 7B")},
  };
  for (const LengthCase& c : cases) {
    Report r;
    r.Name = "n";
    r.Query = std::string(c.queryBytes, 'q');
    std::string out = encode(r);
    std::string v = out.substr(56);
    EXPECT_EQ(v.substr(0, c.messageLength.size()), c.messageLength)
        << c.queryBytes;
    const std::string queryStart = hex("02") + c.textLength;
    // Skips the message length, the 2-byte type id and the 3 bytes of Name. The query's delta is
    // 2, as it is field 3 and Name is field 1.
    const size_t at = c.messageLength.size() + 2 + 3;
    EXPECT_EQ(v.substr(at, queryStart.size()), queryStart) << c.queryBytes;
    EXPECT_EQ(v.size(), at + queryStart.size() + c.queryBytes + 1);
  }
}

// The definition depends on the record kind and not on the contents, which is what lets a decoder
// recognise it as a fixed prefix.
TEST(CodecEncodeTest, EveryValueBeginsWithTheSameDefinition) {
  Report a = abc(), b, c;
  b.Name = "x";
  c.Query = std::string(5000, 'z');
  for (const Report& r : {a, b, c}) {
    EXPECT_EQ(encode(r).substr(0, 56), kDefinition);
  }
}

TEST(CodecEncodeTest, BodyOf2To30BytesIsRefusedAndNothingWritten) {
  // Body = id (2) + delta (1) + length form (5) + n + end (1) = n + 9.
  Report r;
  // The smallest body that is refused, as the limit itself is already too large. The query alone
  // takes about 1 GiB of memory.
  r.Query.assign((size_t{1} << 30) - 9, 'q');
  std::string out = "keep";
  Error e = Encode(r, &out);
  EXPECT_EQ(e.message(),
            "record too large: its encoded body of 1073741824 bytes reaches "
            "the limit of 1073741824");
  // The size has to be checked before the output is touched, so a caller keeps what was in the
  // string.
  EXPECT_EQ(out, "keep");
}

TEST(CodecRoundTripTest, RecordsReadBackAsWritten) {
  std::vector<Report> cases = {abc(), Report{}, {}, {}};
  // The explicit length is needed because the text begins with a zero byte, where a plain literal
  // would end. The bytes are also not valid UTF-8, so they show that text passes through
  // unaltered.
  cases[2].Name = std::string("\0\xff\xc3", 3);
  cases[2].Query = std::string(300, '\n');
  cases[3].Id = "1";
  cases[3].Type = "ratio";
  for (const Report& want : cases) {
    Report got;
    Error e = Decode(encode(want), &got);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(got, want);
  }
  Note n{"title", "", "tag"};
  std::string out;
  ASSERT_TRUE(Encode(n, &out).ok());
  // Offset 1 skips the length byte. The id is -65 here too, because type ids are local to one
  // encoded value and different kinds can share them.
  EXPECT_EQ(out.substr(1, 12), hex("FF 81 03 01 01 04") + "Note" + hex("01 FF"));
  Note back;
  ASSERT_TRUE(Decode(out, &back).ok());
  EXPECT_EQ(back.Title, "title");
  EXPECT_EQ(back.Body, "");
  EXPECT_EQ(back.Tag, "tag");
}

TEST(CodecDecodeTest, EveryCutShortStoredValueIsRefused) {
  const std::string full = kDefinition + kAbcValue;
  // Stops one short of the full size, as the whole vector decodes.
  for (size_t n = 0; n < full.size(); ++n) {
    Report r;
    Error e = Decode(full.substr(0, n), &r);
    // No bytes where a message begins is "EOF"; a cut inside one is not.
    const char* want = (n == 0 || n == 56) ? "EOF" : "unexpected EOF";
    EXPECT_EQ(e.message(), want) << "prefix of " << n << " bytes";
  }
}

struct ForeignCase {
  const char* what;
  std::string input;
  std::string error;  // empty: decodes
  Report want;        // fields after decoding into a record of "-"
};

Report filled(std::string id, std::string name, std::string type,
              std::string query) {
  Report r;
  r.Id = std::move(id);
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Query = std::move(query);
  return r;
}

TEST(CodecDecodeTest, ForeignInputsTable) {
  // Decoding assigns only fields present in the input, so a "-" left in the result shows a field
  // that was not written.
  const Report untouched = filled("-", "-", "-", "-");
  const std::string abcValue = kAbcValue;
  // Most inputs change one thing in an otherwise readable value. In the second case of a field
  // number past the definition, delta 3 reaches field 2, which leaves room for 1 more; delta 2
  // would reach field 4 and is refused. For huge lengths, FC 40 00 00 00 is 2^30 and hits the
  // limit, while FC 3F FF FF FF is one less, passes that check and then fails for lack of bytes.
  const std::vector<ForeignCase> cases = {
      {"stored vector", kDefinition + abcValue, "",
       filled("e71fa2190541574b", "abc", "table", "select 1")},
      {"bytes after the value are ignored",
       kDefinition + abcValue + "\x05garbage" + kDefinition, "",
       filled("e71fa2190541574b", "abc", "table", "select 1")},
      {"fields left out keep their contents",
       kDefinition + value(65, {{2, text("n")}}), "", filled("-", "n", "-", "-")},
      {"value without end marker",
       kDefinition + value(65, {{1, text("i")}, {1, text("n")}}, false), "",
       filled("i", "n", "-", "-")},
      {"bytes after the end marker of the body",
       kDefinition + message(sint(65) + uint(2) + text("n") + uint(0) + "zz"),
       "", filled("-", "n", "-", "-")},
      {"reordered definition",
       structDef(65, "Report",
                 {{"Query", 6}, {"Type", 6}, {"Name", 6}, {"Id", 6}}) +
           value(65, {{1, text("q")}, {1, text("t")}, {1, text("n")},
                      {1, text("i")}}),
       "", filled("i", "n", "t", "q")},
      {"other type id and name",
       structDef(70, "Rep", {{"Name", 6}}) + value(70, {{1, text("n")}}), "",
       filled("-", "n", "-", "-")},
      {"extra scalar fields are skipped",
       structDef(65, "Report",
                 {{"B", 1}, {"I", 2}, {"Name", 6}, {"U", 3}, {"F", 4},
                  {"C", 7}, {"Bytes", 5}, {"Note", 6}, {"Type", 6}}) +
           value(65, {{1, uint(1)},
                      {1, sint(-300)},
                      {1, text("n")},
                      {1, uint(1000000)},
                      {1, hex("F8 40 09 21 FB 54 44 2D 18")},
                      {1, uint(7) + hex("FE 01 00")},
                      {1, text(std::string("\0\1\2", 3))},
                      {1, text("not a field of ours")},
                      {1, text("t")}}),
       "", filled("-", "n", "t", "-")},
      {"extra types defined before the record type",
       listDef(66, 6) + structDef(65, "Report", kReportFields) + abcValue, "",
       filled("e71fa2190541574b", "abc", "table", "select 1")},
      {"sixteen definitions before the value",
       manyListDefs(15) + structDef(65, "Report", kReportFields) + abcValue, "",
       filled("e71fa2190541574b", "abc", "table", "select 1")},
      {"seventeen definitions before the value",
       manyListDefs(16) + structDef(65, "Report", kReportFields) + abcValue,
       "more than 16 type definitions before a value", {}},
      {"a long run of definitions stops at the seventeenth",
       manyListDefs(20000) + abcValue,
       "more than 16 type definitions before a value", {}},
      {"record type without fields",
       structDef(65, "Empty", {}) + value(65, {}), "", untouched},
      {"field of a list type is refused",
       listDef(66, 6) +
           structDef(65, "Report", {{"Name", 6}, {"Tags", 66}}) +
           value(65, {{1, text("n")}}),
       "field \"Tags\" has type 66, which is not a scalar type", {}},
      {"field of an interface value is refused",
       structDef(65, "Report", {{"Name", 6}, {"Any", 8}}) +
           value(65, {{1, text("n")}}),
       "field \"Any\" has type 8, which is not a scalar type", {}},
      {"field of an undefined type is refused",
       structDef(65, "Report", {{"Name", 6}, {"X", 99}}) +
           value(65, {{1, text("n")}}),
       "field \"X\" has type 99, which is not a scalar type", {}},
      {"empty field name",
       structDef(65, "Report", {{"Name", 6}, {"", 6}}) +
           value(65, {{1, text("n")}}),
       "field 1 of type 65 has an empty name", {}},
      {"paired field of the wrong type",
       structDef(65, "Report", {{"Name", 2}}) + value(65, {{1, sint(3)}}),
       "field \"Name\" has type 2, but the record holds text", {}},
      {"field names pair case-sensitively",
       structDef(65, "Report", {{"name", 6}}) + value(65, {{1, text("n")}}),
       "no field of type 65 matches a field of Report", {}},
      {"defined type id below 64",
       structDef(63, "Report", kReportFields),
       "cannot define predefined type id 63", {}},
      {"type defined twice", kDefinition + kDefinition + abcValue,
       "type 65 defined twice", {}},
      {"field number past the definition",
       kDefinition + value(65, {{5, text("x")}}),
       "field number 4 is beyond the 4 defined fields", {}},
      {"field number past the definition after a field",
       kDefinition + value(65, {{3, text("t")}, {2, text("x")}}),
       "field number 4 is beyond the 4 defined fields", {}},
      {"delta negative as a signed number",
       kDefinition + value(65, {{uint64_t{1} << 63, text("x")}}),
       "invalid field delta 9223372036854775808", {}},
      {"text past the body",
       kDefinition + message(sint(65) + uint(1) + uint(9) + "abc"),
       "text length 9 exceeds the 3 bytes left in the message", {}},
      {"value of an undefined type", kDefinition + value(66, {}),
       "value of type 66, which is not a record type defined before it", {}},
      {"value of a predefined type", kDefinition + message(sint(6) + text("s")),
       "value of type 6, which is not a record type defined before it", {}},
      {"value of a list type", listDef(66, 6) + value(66, {}),
       "value of type 66, which is not a record type defined before it", {}},
      {"value without any definition", abcValue,
       "value of type 65, which is not a record type defined before it", {}},
      {"extra data after a definition",
       message(kDefinition.substr(1) + "\x01") + abcValue,
       "extra data in buffer", {}},
      {"definition of no kind of type", message(sint(-65) + uint(0)),
       "definition of type 65 describes 0 kinds of type instead of one", {}},
      {"definition cut inside its body", message(kDefinition.substr(1, 14)),
       "unexpected EOF", {}},
      {"empty input", "", "EOF", {}},
      {"only a definition", kDefinition, "EOF", {}},
      {"message of length zero", hex("00"), "EOF", {}},
      {"huge length", hex("FC 40 00 00 00") + "abc", "invalid message length",
       {}},
      {"largest length with too few bytes", hex("FC 3F FF FF FF") + "abc",
       "unexpected EOF", {}},
      {"length announcing nine bytes", hex("F7 01 02 03 04 05 06 07 08 09"),
       "invalid unsigned integer: more than 8 bytes", {}},
      {"type id cut short", message(hex("FF")), "unexpected EOF", {}},
      {"list longer than its message",
       message(sint(-65) + uint(3) + uint(2) + uint(50)),
       "list of 50 field descriptions is longer than its message", {}},
  };
  for (const ForeignCase& c : cases) {
    Report r = untouched;
    Error e = Decode(c.input, &r);
    // The exact text is compared, so rewording an error in the decoder means changing it here as
    // well. An empty expected error stands for success.
    EXPECT_EQ(e.message(), c.error) << c.what;
    // Reading the definition instead of recognising it gives the same.
    Report parsed = untouched;
    // No own definition is passed, so the prefix match is skipped and even an input starting with
    // kDefinition has its definition parsed field by field.
    Error pe = DecodeFields(c.input, Record<Report>::shape(),
                            internal::fieldPointers(parsed, Record<Report>::Members{}));
    EXPECT_EQ(pe.message(), c.error) << c.what << " (definition parsed)";
    // This holds for refused inputs too, since fields read before the error stay assigned. With
    // deltas 3 and 2, Type is already "t" when the second field is refused.
    EXPECT_EQ(parsed, r) << c.what << " (definition parsed)";
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.what;
      EXPECT_EQ(r, c.want) << c.what;
    } else {
      EXPECT_FALSE(e.ok()) << c.what;
    }
  }
}

}  // namespace
}  // namespace velmoria::codec
