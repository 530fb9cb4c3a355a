/*
 * Checks conversion between EUC-JP and Shift-JIS, widening of half-width kana, character-aware
 * measuring and cutting, and the EBCDIC tables. Inputs and results are written as raw bytes and
 * mostly compared as hex text. Some of the functions follow the local code set of the library,
 * which is shared between tests: those that change it use a fixture that puts Shift-JIS back, and
 * the others count on finding Shift-JIS there.
 */
#include "ZRWCode.h"
#include "ZRWLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HexText.h"

namespace {

std::string hex(const std::string& s) { return pelmora_test::hexText(s); }

// Shift-JIS is never longer than the EUC-JP it comes from, so the input size plus a terminator is
// enough. The X fill keeps a missing terminator from looking like a proper end.
std::string toSjis(const std::string& euc) {
  std::vector<char> buf(euc.size() + 1, 'X');
  return ZRWCodeEucToShiftJis(euc.c_str(), buf.data());
}

// A half-width kana grows from one byte to two, as 0x8E is put before it, so the worst case is
// twice the input.
std::string toEuc(const std::string& sjis) {
  std::vector<char> buf(2 * sjis.size() + 1, 'X');
  return ZRWCodeShiftJisToEuc(sjis.c_str(), buf.data());
}

// Sets the local code set for one test and puts Shift-JIS back after it.
class LocalCode : public ::testing::Test {
 protected:
  // gtest runs this after a failed test as well, so a wrong code set cannot leak into the tests
  // that rely on Shift-JIS.
  void TearDown() override { ZRWLibSetLocalCode(kZRWCodeShiftJis); }
};

TEST(ZRWCodePair, KnownCharactersBothWays) {
  struct Case { std::string euc, sjis; };
  // First byte DF gives E0 because Shift-JIS leads jump from 9F to E0; the bytes between include
  // the half-width kana.
  const Case cases[] = {
      {"\xA4\xA2", "\x82\xA0"},                   // hiragana a
      {"\xB0\xA1", "\x88\x9F"},                   // even first byte
      {"\xDF\xA1", "\xE0\x40"},                   // first byte above 0xDE
      {"\xA5\xAC", "\x83\x4B"},                   // katakana ga
      {"\xFE\xFE", "\xEF\xFC"},                   // last cell
      {"\x8E\xB6", "\xB6"},                       // half-width kana
      {"A\xA4\xA2" "b\x8E\xDE" "9", "A\x82\xA0" "b\xDE" "9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(toSjis(c.euc)), hex(c.sjis)) << hex(c.euc);
    EXPECT_EQ(hex(toEuc(c.sjis)), hex(c.euc)) << hex(c.sjis);
  }
}

TEST(ZRWCodePair, EveryTwoByteEucCodeRoundTripsThroughValidShiftJis) {
  // Runs through all 94 x 94 = 8836 codes. Since each one comes back unchanged, no two of them can
  // share a Shift-JIS code.
  for (int j1 = 0xA1; j1 <= 0xFE; ++j1) {
    for (int j2 = 0xA1; j2 <= 0xFE; ++j2) {
      const std::string euc{static_cast<char>(j1), static_cast<char>(j2)};
      const std::string sjis = toSjis(euc);
      ASSERT_EQ(sjis.size(), 2u) << hex(euc);
      const auto s1 = static_cast<unsigned char>(sjis[0]);
      const auto s2 = static_cast<unsigned char>(sjis[1]);
      ASSERT_TRUE((s1 >= 0x81 && s1 <= 0x9F) || (s1 >= 0xE0 && s1 <= 0xEF)) << hex(euc);
      ASSERT_TRUE((s2 >= 0x40 && s2 <= 0x7E) || (s2 >= 0x80 && s2 <= 0xFC)) << hex(euc);
      ASSERT_EQ(toEuc(sjis), euc) << hex(sjis);
    }
  }
}

TEST(ZRWCodePair, UnconvertibleCharacterEndsTheText) {
  struct Case { const char* sjis; const char* euc; };
  // The text ends before the bad character and nothing after it is converted, so the B never
  // appears. The literals are split because B would otherwise count as a hex digit.
  const Case toEucCases[] = {
      {"A\x82\xFF" "B", "A"},      // trail 0xFF
      {"A\x82\x3E" "B", "A"},      // trail below 0x3F
      {"A\x82", "A"},              // lead at the end
      {"A\xF0\x40" "B", "A"},      // lead beyond the EUC-JP rows
      {"A\x80\x40" "B", "A"},
      {"A\x82\xFE" "B", "A"},      // would give a NUL byte
  };
  for (const Case& c : toEucCases) EXPECT_EQ(hex(toEuc(c.sjis)), hex(c.euc)) << hex(c.sjis);

  // The field names swap their roles here: sjis holds the EUC-JP input and euc the expected
  // Shift-JIS text.
  const Case toSjisCases[] = {
      {"A\xA4\x41" "B", "A"},      // trail below 0xA0
      {"A\xA4\xFF" "B", "A"},
      {"A\xA4", "A"},              // lead at the end
      {"A\x8F\xA1\xA1" "B", "A"},  // three-byte form
      {"A\x90\xA1" "B", "A"},
      {"A\x8E", "A"},              // kana prefix at the end
  };
  for (const Case& c : toSjisCases) EXPECT_EQ(hex(toSjis(c.sjis)), hex(c.euc)) << hex(c.sjis);
}

TEST(ZRWCodeKana, ShiftJisHalfWidthBecomesFullWidth) {
  struct Case { std::string in, out; };
  // A sound mark joins the kana before it only where a combined character exists: B6 DE becomes
  // the single 83 4B, but B6 DF becomes two characters.
  const Case cases[] = {
      {"\xB6\xDE", "\x83\x4B"},              // ka + voiced = ga
      {"\xB6\xDF", "\x83\x4A\x81\x4B"},      // ka, semi-voiced mark
      {"\xCA\xDF", "\x83\x70"},              // ha + semi-voiced = pa
      {"\xCE\xDE", "\x83\x7B"},              // bo
      {"\xC4\xDE", "\x83\x68"},              // do
      {"\xB3\xDE", "\x83\x45\x81\x4A"},      // u is not combined
      {"\xA0\xB0\xDE", "\x81\x40\x81\x5B\x81\x4A"},
      {"\xB1\xDD\xA1", "\x83\x41\x83\x93\x81\x42"},
      {"a\x82\xA0" "b", "a\x82\xA0" "b"},    // two-byte and ASCII unchanged
      {"\x82\n\xB1", "\x82\n\x83\x41"},      // a lead never takes LF
      {"\xB1\x82", "\x83\x41\x82"},
  };
  for (const Case& c : cases) {
    // A kana alone doubles in size, which is the worst case; a pair that combines keeps its two
    // bytes.
    std::vector<char> buf(2 * c.in.size() + 1, 'X');
    EXPECT_EQ(ZRWCodeKanaToFullSjis(c.in.c_str(), buf.data()), 0);
    EXPECT_EQ(hex(buf.data()), hex(c.out)) << hex(c.in);
    // This variant goes by the local code set, so with Shift-JIS it must agree with the direct
    // call above.
    EXPECT_EQ(ZRWCodeKanaToFull(c.in.c_str(), buf.data()), 0);
    EXPECT_EQ(hex(buf.data()), hex(c.out)) << hex(c.in);
  }
}

TEST_F(LocalCode, EucHalfWidthBecomesFullWidth) {
  struct Case { std::string in, out; };
  // Each kana and each mark carries its own 0x8E. A prefix without a kana behind it is dropped: 8E
  // 41 gives A, and a lone 8E at the end gives nothing.
  const Case cases[] = {
      {"\x8E\xB6\x8E\xDE", "\xA5\xAC"},            // ga
      {"\x8E\xB6\x8E\xDF", "\xA5\xAB\xA1\xAC"},
      {"\x8E\xCA\x8E\xDF", "\xA5\xD1"},            // pa
      {"\x8E\xB6\xDE", "\xA5\xAB\xDE"},            // the mark needs its prefix
      {"\x8E\x41" "b", "Ab"},                      // prefix before a non-kana
      {"\xA4\xA2\x8E\xB1", "\xA4\xA2\xA5\xA2"},
      {"x\x8E", "x"},
  };
  ZRWLibSetLocalCode(kZRWCodeEuc);
  for (const Case& c : cases) {
    std::vector<char> buf(2 * c.in.size() + 1, 'X');
    EXPECT_EQ(ZRWCodeKanaToFull(c.in.c_str(), buf.data()), 0);
    EXPECT_EQ(hex(buf.data()), hex(c.out)) << hex(c.in);
  }
  ZRWLibSetLocalCode(kZRWCodeUtf8);
  char buf[8];
  // There is no kana conversion for UTF-8, and the call reports that with -1.
  EXPECT_EQ(ZRWCodeKanaToFull("a", buf), -1);
}

TEST(ZRWCodeKana, ShiftJisAndEucTablesAgree) {
  // Covers 64 codes, each alone and with both marks. The Shift-JIS result is converted to EUC-JP
  // so that the two outputs can be compared; at most two characters come out, so 8 bytes suffice.
  for (int k = 0xA0; k <= 0xDF; ++k) {
    for (int mark : {0, 0xDE, 0xDF}) {
      std::string sjis{static_cast<char>(k)};
      std::string euc{'\x8E', static_cast<char>(k)};
      if (mark != 0) {
        sjis += static_cast<char>(mark);
        euc += '\x8E';
        euc += static_cast<char>(mark);
      }
      char fullSjis[8];
      char fullEuc[8];
      ZRWCodeKanaToFullSjis(sjis.c_str(), fullSjis);
      ZRWCodeKanaToFullEuc(euc.c_str(), fullEuc);
      EXPECT_EQ(hex(toEuc(fullSjis)), hex(fullEuc)) << hex(sjis);
    }
  }
}

TEST_F(LocalCode, WidthAndByteKindFollowTheLocalCode) {
  EXPECT_EQ(ZRWCodeWidth("a\xB6\x82\xA0"), 4);
  EXPECT_EQ(ZRWCodeByteKind('a'), 0);
  // Given as a char, which is negative where char is signed, while 0x82 below is a positive int.
  // Both forms must be classified.
  EXPECT_EQ(ZRWCodeByteKind('\xB6'), 1);
  EXPECT_EQ(ZRWCodeByteKind(0x82), 2);

  ZRWLibSetLocalCode(kZRWCodeEuc);
  // Five bytes but width 4: the prefix and its kana count as one, the two-byte character as 2.
  EXPECT_EQ(ZRWCodeWidth("a\x8E\xB6\xA4\xA2"), 4);
  EXPECT_EQ(ZRWCodeByteKind(0x8E), 1);
  EXPECT_EQ(ZRWCodeByteKind(0xA4), 2);

  ZRWLibSetLocalCode(kZRWCodeUtf8);
  // 1 for the letter and 2 for each multi-byte character, no matter whether it has three bytes or
  // two.
  EXPECT_EQ(ZRWCodeWidth("a\xE3\x81\x82\xC3\xA9"), 5);
  EXPECT_EQ(ZRWCodeByteKind(0xE3), 2);
  EXPECT_EQ(ZRWCodeByteKind(0x81), -1);
  EXPECT_EQ(ZRWCodeByteKind(0xFF), -1);
}

TEST(ZRWCodeSplitPieces, FillsSlotsWithoutSplittingCharacters) {
  struct Case {
    const char* text;
    int slots, size, result;
    std::vector<std::string> pieces;
  };
  // The size of a slot includes its terminator, so size 3 holds two bytes, and the last slot is
  // reserved as an empty end mark. ABCDE therefore needs four slots; with three the call returns
  // -7 but keeps the two pieces that fit. A character too wide for any slot gives -1.
  const Case cases[] = {
      {"ABCDE", 4, 3, 3, {"AB", "CD", "E", ""}},
      {"ABCD", 3, 3, 2, {"AB", "CD", ""}},
      {"A\x82\xA0" "B", 4, 3, 3, {"A", "\x82\xA0", "B", ""}},
      {"\xB6\x82\xA0", 3, 3, 2, {"\xB6", "\x82\xA0", ""}},
      {"", 2, 4, 0, {"", ""}},
      {"ABCDE", 3, 3, -7, {"AB", "CD", ""}},         // last slot stays empty
      {"A\x82\xA0", 4, 2, -1, {"A", "", "", ""}},    // two-byte char needs 3
      {"A", 3, 1, -1, {"", "", ""}},
      {"A", 1, 4, -1, {""}},
  };
  for (const Case& c : cases) {
    // Filled with X so that a slot the call forgets to clear shows up.
    std::vector<char> array(static_cast<size_t>(c.slots * c.size), 'X');
    EXPECT_EQ(ZRWCodeSplitPieces(c.text, array.data(), c.slots, c.size), c.result) << c.text;
    for (int i = 0; i < c.slots; ++i) {
      const char* slot = array.data() + i * c.size;
      EXPECT_EQ(std::string(slot, strnlen(slot, c.size)), c.pieces[i]) << c.text << " slot " << i;
      EXPECT_EQ(slot[c.size - 1], '\0');
    }
  }
}

TEST(ZRWCodeCutN, NeverEndsInsideACharacter) {
  struct Case { const char* text; int length; int result; const char* rest; };
  // Cutting at 3 would split the second two-byte character, so the result is 2. A half-width kana
  // is a single byte, so a cut right behind it is allowed.
  const Case cases[] = {
      {"\x82\xA0\x82\xA2", 3, 2, "\x82\xA0"},
      {"\x82\xA0\x82\xA2", 2, 2, "\x82\xA0"},
      {"\x82\xA0\x82\xA2", 1, 0, ""},
      {"A\xB6\x82\xA0", 2, 2, "A\xB6"},
      {"ABC", 2, 2, "AB"},
      {"AB", 5, 2, "AB"},
      {"AB", 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The cut is made in place, so the literal is copied to a writable buffer first.
    char buf[16];
    std::strcpy(buf, c.text);
    EXPECT_EQ(ZRWCodeCutN(buf, c.length), c.result) << c.text << " " << c.length;
    EXPECT_STREQ(buf, c.rest);
  }
  EXPECT_EQ(ZRWCodeCutN(nullptr, 2), -1);
}

TEST(ZRWCodeEbcdic, FixedPointsAndRoundTrip) {
  struct Case { int ascii, ebcdic; };
  const Case cases[] = {
      {0x04, 0x37}, {0x05, 0x2D}, {0x06, 0x2E}, {0x07, 0x2F}, {0x0D, 0x0D}, {0x0A, 0x25},
      {' ', 0x40},  {'A', 0xC1},  {'I', 0xC9},  {'J', 0xD1},  {'S', 0xE2},  {'Z', 0xE9},
      {'0', 0xF0},  {'9', 0xF9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRWCodeAsciiToEbcdicChar(c.ascii), c.ebcdic) << c.ascii;
    EXPECT_EQ(ZRWCodeEbcdicToAsciiChar(c.ebcdic), c.ascii) << c.ebcdic;
  }
  // Lower-case letters share the codes of the capitals, so they come back as capitals.
  for (int c = 'a'; c <= 'z'; ++c) EXPECT_EQ(ZRWCodeAsciiToEbcdicChar(c), ZRWCodeAsciiToEbcdicChar(c - 32));

  // Printable ASCII and every half-width kana come back as they went.
  std::vector<int> used(256, 0);
  for (int c = 0x20; c <= 0xDF; ++c) {
    // Leaves out what cannot round-trip or is not covered: lower case, and the codes 0x7F to 0xA0
    // between ASCII and the kana.
    if ((c >= 'a' && c <= 'z') || (c > 0x7E && c < 0xA1)) continue;
    const int e = ZRWCodeAsciiToEbcdicChar(c);
    EXPECT_EQ(ZRWCodeEbcdicToAsciiChar(e), c) << c;
    // Counts the uses of each code, so a second character mapped to the same one is reported.
    EXPECT_EQ(used[e]++, 0) << "EBCDIC code used twice: " << e;
  }
  EXPECT_EQ(ZRWCodeEbcdicToAsciiChar(0xFF), 0x20);  // no counterpart

  char text[16];
  ZRWCodeAsciiToEbcdic("Ab1\xB6", text);
  EXPECT_EQ(hex(text), hex("\xC1\xC2\xF1\x86"));
  char back[16];
  EXPECT_STREQ(ZRWCodeEbcdicToAscii(text, back), "AB1\xB6");

  // The length decides here, not a terminator: the NUL in the middle is converted like any other
  // byte and the two bytes after it still follow.
  const char raw[4] = {'\xC1', '\0', '\xF2', '\x37'};
  char out[5] = "XXXX";
  ZRWCodeEbcdicToAsciiN(raw, out, 4);
  EXPECT_EQ(std::string(out, 4), std::string("A\0" "2\x04", 4));
  EXPECT_EQ(out[4], '\0');
}

TEST(ZRWByteConvertArray, ConvertsEveryElementInPlace) {
  char array[3][8] = {"\xA4\xA2" "ab", "\x8E\xB6" "x", "\xDF\xA1"};
  // Mode 1 goes from EUC-JP to Shift-JIS and mode 2 back.
  ASSERT_EQ(ZRWByteConvertArray(array, 3, 8, 1), array);
  EXPECT_EQ(hex(array[0]), hex("\x82\xA0" "ab"));
  EXPECT_EQ(hex(array[1]), hex("\xB6x"));
  EXPECT_EQ(hex(array[2]), hex("\xE0\x40"));
  // The element shrinks from three bytes to two, and the space behind the text must be zero up to
  // the element size.
  EXPECT_EQ(std::string(array[1], 8), std::string("\xB6x\0\0\0\0\0\0", 8));

  ASSERT_EQ(ZRWByteConvertArray(array, 3, 8, 2), array);
  EXPECT_EQ(hex(array[0]), hex("\xA4\xA2" "ab"));
  EXPECT_EQ(hex(array[1]), hex("\x8E\xB6" "x"));
  EXPECT_EQ(hex(array[2]), hex("\xDF\xA1"));
}

TEST(ZRWByteConvertArray, FullElementsAndOverflow) {
  // Elements without a terminator end at the element size.
  char full[2][4] = {{'\xA4', '\xA2', '\xA4', '\xA2'}, {'A', 'B', 'C', 'D'}};
  ASSERT_EQ(ZRWByteConvertArray(full, 2, 4, 1), full);
  EXPECT_EQ(std::string(full[0], 4), "\x82\xA0\x82\xA0");
  EXPECT_EQ(std::string(full[1], 4), "ABCD");

  // Half-width kana double in EUC-JP: a result that does not fit fails the
  // call and leaves every element alone.
  char grow[2][4] = {"\x82\xA0", "\xB6\xB6\xB6"};
  char before[2][4];
  std::memcpy(before, grow, sizeof grow);
  EXPECT_EQ(ZRWByteConvertArray(grow, 2, 4, 2), nullptr);
  EXPECT_EQ(std::memcmp(before, grow, sizeof grow), 0);

  EXPECT_EQ(ZRWByteConvertArray(grow, 2, 4, 3), nullptr);
  EXPECT_EQ(ZRWByteConvertArray(nullptr, 2, 4, 1), nullptr);
  // No elements is a success and returns the array itself, so a null result means failure only.
  EXPECT_EQ(ZRWByteConvertArray(grow, 0, 4, 1), grow);
}

}  // namespace
