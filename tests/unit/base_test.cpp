// The little-endian field codec, the lenient number reader and the whole-word
// option match that every module leans on.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base.h"

namespace {

TEST(LittleEndian, FieldsAreDecodedLowByteFirst) {
  // The fifth byte, 0xFF, lies beyond both fields and must not show up in either value.
  const unsigned char bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(GetLE16(bytes), 0x5678u);
  EXPECT_EQ(GetLE32(bytes), 0x12345678u);
  // Top bit set: the fields are unsigned, nothing is sign-extended.
  const unsigned char high[] = {0x01, 0x80, 0x00, 0xFE};
  EXPECT_EQ(GetLE16(high), 0x8001u);
  EXPECT_EQ(GetLE32(high), 0xFE008001u);
}

TEST(LittleEndian, FieldsAreStoredLowByteFirstAndTouchNothingElse) {
  unsigned char bytes[8];
  memset(bytes, 0xAA, sizeof bytes);
  // The fields start at odd offsets, so the codec must cope with unaligned addresses. They fill
  // bytes 1 to 4 and 5 to 6; bytes 0 and 7 keep 0xAA and would betray a write outside the field.
  PutLE32(bytes + 1, 0xDEADBEEFu);
  PutLE16(bytes + 5, 0xCAFEu);
  const unsigned char want[] = {0xAA, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE, 0xCA, 0xAA};
  EXPECT_EQ(0, memcmp(bytes, want, sizeof want));
}

struct NumberCase {
  const char* text;
  int value;
};

TEST(ReadNumber, ReadsLeadingDecimalIntegerLeniently) {
  // Reading stops at the first character that does not fit, so "0x10" yields the 0 before the x.
  // The last row is 2 to the power 32, whose low 32 bits are all zero: a reader that wrapped would
  // return 0 there instead of INT_MAX.
  const NumberCase cases[] = {
      {"123", 123},
      {"007", 7},
      {"  42", 42},
      {"\t\n 9", 9},
      {"-7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"3.9", 3},
      {"0x10", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},   // one sign only
      {"- 3", 0},   // no blank between sign and digits
      {"1 2", 1},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      // Numbers of any size are clamped, never wrapped.
      {"2147483648", INT_MAX},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999999999", INT_MIN},
      {"4294967296", INT_MAX},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(ReadNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(ReadNumber, ReadsAVeryLongRunOfDigitsWithoutOverflow) {
  EXPECT_EQ(ReadNumber(std::string(5000, '9').c_str()), INT_MAX);
  EXPECT_EQ(ReadNumber(("-" + std::string(5000, '9')).c_str()), INT_MIN);
  // Length alone must not trigger the clamp: 5000 leading zeros leave the value at 17.
  EXPECT_EQ(ReadNumber((std::string(5000, '0') + "17").c_str()), 17);
}

struct WordCase {
  const char* word;
  const char* name;
  bool same;
};

// Prefixes are tried in both directions, "-cut" against "-cutframes" and the reverse, because a
// comparison that stopped at the shorter word would confuse these two options.
TEST(SameWord, MatchesWholeWordsWithoutRegardToCase) {
  const WordCase cases[] = {
      {"-in", "-in", true},
      {"-IN", "-in", true},
      {"-CutFrames", "-cutframes", true},
      {"-debugoutput", "-DebugOutput", true},
      {"-inx", "-in", false},
      {"-i", "-in", false},
      {"in", "-in", false},
      {"-in ", "-in", false},
      {"", "-in", false},
      {"-cut", "-cutframes", false},
      {"-cutframes", "-cut", false},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(SameWord(c.word, c.name), c.same) << '"' << c.word << "\" vs \"" << c.name << '"';
}

}  // namespace
