/*
 * Checks the integer and text forms against literal bytes in both directions. The first two tests
 * encode each table value, compare the bytes and decode them again, so a matching mistake in
 * writer and reader cannot hide. The others feed in truncated or oversized input, checking the
 * exact error text and that nothing was consumed, and pin the text length where its prefix grows
 * to two bytes.
 */
#include "store/codec/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace velmoria::codec {
namespace {

// Builds the string byte by byte, so zero bytes stay in it; a plain string literal converted to
// std::string would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct UintCase {
  uint64_t value;
  std::string form;
};

// The values sit on both sides of each change in length: 127 and 128, 255 and 256, 65535 and
// 65536, and the largest value with all eight bytes.
TEST(VarintTest, UnsignedFormsReadBackToTheirValue) {
  const UintCase cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0xFF, 0x80})},
      {255, bytes({0xFF, 0xFF})},
      {256, bytes({0xFE, 0x01, 0x00})},
      {300, bytes({0xFE, 0x01, 0x2C})},
      {65535, bytes({0xFE, 0xFF, 0xFF})},
      {65536, bytes({0xFD, 0x01, 0x00, 0x00})},
      {std::numeric_limits<uint64_t>::max(),
       bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const UintCase& c : cases) {
    std::string out;
    PutUint(&out, c.value);
    EXPECT_EQ(out, c.form) << c.value;
    EXPECT_EQ(UintSize(c.value), c.form.size()) << c.value;
    // The extra byte shows that the read stops at the end of the form and leaves what follows.
    const std::string input = c.form + "x";
    Reader r(input);
    uint64_t got = 0;
    ASSERT_TRUE(r.GetUint(&got).ok()) << c.value;
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(r.rest(), "x");
  }
}

struct IntCase {
  int64_t value;
  std::string form;
};

// Doubling moves the one-byte limit to -64..63: -64 becomes 127 (7F), while 64 becomes 128 and
// needs FF 80. The two extremes fill all eight value bytes and differ in the low bit alone.
TEST(VarintTest, SignedFormsReadBackToTheirValue) {
  const IntCase cases[] = {
      {0, bytes({0x00})},
      {-1, bytes({0x01})},
      {1, bytes({0x02})},
      {6, bytes({0x0C})},
      {64, bytes({0xFF, 0x80})},
      {-64, bytes({0x7F})},
      {65, bytes({0xFF, 0x82})},
      {-65, bytes({0xFF, 0x81})},
      {std::numeric_limits<int64_t>::max(),
       bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {std::numeric_limits<int64_t>::min(),
       bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const IntCase& c : cases) {
    std::string out;
    PutInt(&out, c.value);
    EXPECT_EQ(out, c.form) << c.value;
    Reader r(c.form);
    int64_t got = 0;
    ASSERT_TRUE(r.GetInt(&got).ok()) << c.value;
    EXPECT_EQ(got, c.value);
    EXPECT_TRUE(r.empty());
  }
}

struct BadCase {
  const char* what;
  std::string input;
  std::string error;
};

// The inputs announcing too many bytes must give the count error and not the end-of-input one.
// After 80, which announces 128 bytes, just one byte follows, so this also fixes the order of the
// two checks.
TEST(VarintTest, MalformedIntegersAndTextsAreRefusedWithoutConsuming) {
  const BadCase cases[] = {
      {"empty", "", "unexpected EOF"},
      {"count byte without bytes", bytes({0xFF}), "unexpected EOF"},
      {"eight announced, seven given",
       bytes({0xF8, 1, 2, 3, 4, 5, 6, 7}), "unexpected EOF"},
      {"nine bytes announced", bytes({0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "invalid unsigned integer: more than 8 bytes"},
      {"count byte 80", bytes({0x80, 1}),
       "invalid unsigned integer: more than 8 bytes"},
  };
  for (const BadCase& c : cases) {
    Reader r(c.input);
    uint64_t v = 0;
    Error e = r.GetUint(&v);
    EXPECT_EQ(e.message(), c.error) << c.what;
    EXPECT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(r.remaining(), c.input.size()) << c.what;
  }
}

TEST(VarintTest, TextLengthBeyondTheInputIsRefused) {
  const std::string shortText = bytes({0x05, 'a', 'b', 'c'});
  Reader r(shortText);
  std::string_view s;
  Error e = r.GetText(&s);
  EXPECT_EQ(e.message(), "text length 5 exceeds the 3 bytes left in the message");
  // Four bytes remain, not three: the length byte has been given back too.
  EXPECT_EQ(r.remaining(), 4u);

  const std::string text = bytes({0x03, 'a', 'b', 'c', 'd'});
  Reader ok(text);
  ASSERT_TRUE(ok.GetText(&s).ok());
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(ok.rest(), "d");
}

TEST(VarintTest, TextsOf127And128BytesHaveOneAndTwoByteLengths) {
  std::string out;
  PutText(&out, std::string(127, 'a'));
  EXPECT_EQ(out.substr(0, 1), bytes({0x7F}));
  out.clear();
  PutText(&out, std::string(128, 'a'));
  EXPECT_EQ(out.substr(0, 2), bytes({0xFF, 0x80}));
  // Two length bytes and 128 bytes of text.
  EXPECT_EQ(out.size(), 130u);
}

}  // namespace
}  // namespace velmoria::codec
