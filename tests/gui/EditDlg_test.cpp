// The edit dialog's parsing: typed values into the value buffer, the count
// raised to the minimum and lowered to the maximum and to what the buffer
// holds, and the texts the dialog loads.
#include "MsgText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how typed text becomes bytes, a count and a shown text, and how ranges, values and the
// ruler are rendered. The tests build an ItemRecord here, with formats written in octal, and most
// pass it with a text to EditParseValue or EditCountFromText. The parser rewrites the text in
// place, so its result is compared three ways: returned count, text and buffer bytes. A new record
// is zeroed, which keeps the copied name terminated, and its count starts at the minimum. Format
// 0, the list, gets element size 0 without asking EditElementSize.
ItemRecord Record(const char* name, int32_t format, int32_t min, int32_t max, int32_t attributes = 0) {
  ItemRecord r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.format = format;
  r.elementSize = (format & 0xFF) == 0 ? 0 : EditElementSize(format);
  r.minimumCount = min;
  r.maximumCount = max;
  r.count = min;
  r.attributes = attributes;
  return r;
}

// The 0xEE fill makes untouched bytes visible: a zero found after parsing must have been written
// by the parser.
std::vector<uint8_t> Buffer() { return std::vector<uint8_t>(kEditValueBufferSize, 0xEE); }

struct ParseCase {
  const char* what;
  ItemRecord record;
  const char* typed;
  // Expected return value; the list and file rows expect -1 and get their text back as typed.
  int32_t count;
  const char* shown;
  std::vector<uint8_t> stored;  // the buffer's first bytes
};

TEST(EditParseValue, NumbersTextsListsAndFiles) {
  // Integers keep their low bytes and the text is rebuilt from what was stored: 65537 is 0x10001,
  // so a U2 item stores 1, and 200 in an I1 item is 0xC8, shown as -56. The two Japanese
  // characters take two bytes each; a maximum of 3 would split the second, so the count drops to
  // 2. With a minimum of 3 the count returns to 3, the third byte is zero and the text still shows
  // one character.
  const ParseCase cases[] = {
      {"U2 four", Record("V", 052, 0, 4), "1,0x20,x1F,65537", 4, "1,32,31,1", {1, 0, 32, 0, 31, 0, 1, 0, 0, 0}},
      {"U2 at most two", Record("V", 052, 0, 2), "1,0x20,x1F,65537", 2, "1,32", {1, 0, 32, 0}},
      {"I1", Record("V", 031, 0, 10), "-1,200", 2, "-1,-56", {0xFF, 0xC8, 0}},
      {"U4 raised to the minimum", Record("V", 054, 3, 3), "7", 3, "7,0,0", {7, 0, 0, 0, 0, 0, 0, 0}},
      {"U4 blanks around fields", Record("V", 054, 0, 9), " 5 , 0X10 ", 2, "5,16", {5, 0, 0, 0, 16, 0, 0, 0}},
      {"B from unsigned", Record("V", 010, 0, 9), "0xff,256,-1", 3, "0xff,0x00,0xff", {0xFF, 0x00, 0xFF}},
      {"U8 hex", Record("V", 050, 1, 1), "xFFFFFFFFFFFFFFFF", 1, "18446744073709551615",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"I8 negative", Record("V", 030, 1, 1), "-2", 1, "-2", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"F4 not a number", Record("V", 044, 0, 2), "abc", 1, "  0.00000e+00", {0, 0, 0, 0}},
      {"F4", Record("V", 044, 0, 2), "1.5", 1, "  1.50000e+00", {0x00, 0x00, 0xC0, 0x3F}},
      {"F8", Record("V", 040, 0, 2), "-0.5", 1, " -5.000000000000000e-01", {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}},
      {"empty text, no minimum", Record("V", 054, 0, 4), "", 0, "", {0, 0, 0, 0}},
      {"A raised to the minimum", Record("MDLN", 020, 5, 10), "ABC", 5, "ABC", {'A', 'B', 'C', 0, 0, 0}},
      {"A cut to the maximum", Record("MDLN", 020, 0, 2), "ABC", 2, "AB", {'A', 'B', 0}},
      {"A never half a character", Record("T", 020, 0, 3), "\x82\xa0\x82\xa2", 2, "\x82\xa0", {0x82, 0xa0, 0, 0}},
      {"A keeps its minimum", Record("T", 020, 3, 3), "\x82\xa0\x82\xa2", 3, "\x82\xa0", {0x82, 0xa0, 0, 0}},
      {"list", Record("L", 000, 0, 9), "3", -1, "3", {0, 0, 0}},
      {"file item", Record("F", 010, 0, 100, kZRSAppItemFile), "img/a.bin", -1, "img/a.bin",
       {'i', 'm', 'g', '/', 'a', '.', 'b', 'i', 'n', 0}},
  };
  for (const auto& c : cases) {
    // A new buffer for each row, so bytes left by an earlier row cannot satisfy a later one.
    std::vector<uint8_t> buffer = Buffer();
    std::string text = c.typed;
    EXPECT_EQ(EditParseValue(c.record, &text, buffer.data()), c.count) << c.what;
    EXPECT_EQ(text, c.shown) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(c.stored.size())), c.stored)
        << c.what;
    // Nothing outside the buffer's size was touched, and it was zeroed.
    EXPECT_EQ(buffer[kEditValueBufferSize - 1], 0) << c.what;
  }
}

// A count the buffer cannot hold would make the composer read past the
// 64 KiB buffer: counts stop at what the buffer holds.
TEST(EditCount, NeverMoreThanTheBufferHolds) {
  struct Case {
    const char* what;
    ItemRecord record;
    const char* typed;
    int32_t count;
  };
  // The limit is 65536 bytes divided by the element size: 16384 for four bytes, 8192 for eight.
  // Text stops at 65535 to leave a byte for its terminator. The buffer's limit wins even over the
  // record's minimum, as the row with 100000 shows, and a number too large for 32 bits ends at
  // 0x7FFFFFFF.
  const Case cases[] = {
      {"U4 of any count", Record("V", 054, 0, 0x7FFFFFFF), "1000000", 16384},
      {"U8", Record("V", 050, 0, 0x7FFFFFFF), "99999", 8192},
      {"U2", Record("V", 052, 0, 0x7FFFFFFF), "40000", 32768},
      {"U1", Record("V", 051, 0, 0x7FFFFFFF), "70000", 65536},
      {"text keeps room for its end", Record("V", 020, 0, 0x7FFFFFFF), "70000", 65535},
      {"minimum above the buffer", Record("V", 054, 100000, 200000), "5", 16384},
      {"list is not bounded by the buffer", Record("L", 000, 0, 0x7FFFFFFF), "1000000", 1000000},
      {"below the minimum", Record("V", 054, 2, 5), "1", 2},
      {"above the maximum", Record("V", 054, 2, 5), "9", 5},
      {"not a number", Record("V", 054, 0, 5), "abc", 0},
      {"not a number, minimum", Record("V", 054, 1, 5), "abc", 1},
      {"digits then text", Record("V", 054, 0, 5), "3x", 3},
      {"negative", Record("V", 054, 0, 5), "-4", 0},
      {"huge", Record("L", 000, 0, 0x7FFFFFFF), "99999999999999", 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(EditCountFromText(c.record, c.typed), c.count) << c.what;
}

TEST(EditParseValue, ManyValuesStopAtTheBuffer) {
  // 4,000 bytes of "1," are 2,000 values: an I8 item holds 8,192, a count of
  // any size from the maximum is lowered to the values typed.
  std::string typed;
  while (typed.size() < 3998) typed += "1,";
  // The loop leaves 1,999 pairs in 3,998 characters; this last value has no comma and brings the
  // list to 2,000 values. Being different, it also shows in the returned text that the end was not
  // lost.
  typed += "2";
  std::vector<uint8_t> buffer = Buffer();
  std::string text = typed;
  const ItemRecord rec = Record("V", 030, 0, 0x7FFFFFFF);
  EXPECT_EQ(EditParseValue(rec, &text, buffer.data()), 2000);
  EXPECT_EQ(text, typed);
  // A minimum above the buffer's capacity is lowered to it; the text shows
  // every element stored and is cut to 4,000 bytes.
  const ItemRecord big = Record("V", 051, 70000, 70000);
  text = "9";
  EXPECT_EQ(EditParseValue(big, &text, buffer.data()), 65536);
  // 65,536 elements with their commas would need at least 131,071 characters, so the count and the
  // bytes stored go far beyond what the text can show.
  EXPECT_LE(text.size(), 4000u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("9,0,0,", 0), 0u);
}

TEST(EditParseValue, LongTextIsBoundedByTheBuffer) {
  std::vector<uint8_t> buffer = Buffer();
  std::string text(70000, 'x');
  const ItemRecord rec = Record("V", 020, 0, 0x7FFFFFFF);
  EXPECT_EQ(EditParseValue(rec, &text, buffer.data()), 65535);
  // The text is shortened together with the count, from 70,000 characters to what was stored.
  EXPECT_EQ(text.size(), 65535u);
  EXPECT_EQ(buffer[65534], 'x');
  EXPECT_EQ(buffer[65535], 0);
}

TEST(EditTexts, RangeAndValueAsLoaded) {
  EXPECT_EQ(EditRangeText(Record("V", 054, 1, 1)), "");
  EXPECT_EQ(EditRangeText(Record("V", 020, 0, 20)), "(0..20)");
  // A maximum of 0x7FFFFFFF means no upper limit and is shown as a blank.
  EXPECT_EQ(EditRangeText(Record("V", 054, 1, 0x7FFFFFFF)), "(1.. )");
  EXPECT_EQ(EditRangeText(Record("L", 000, 0, 2, kZRSAppItemChoice)), "(0|2)");
  // The choice mark belongs to lists only.
  EXPECT_EQ(EditRangeText(Record("V", 054, 0, 2, kZRSAppItemChoice)), "(0..2)");

  ItemRecord rec = Record("SVID", 054, 1, 1);
  uint32_t one[2] = {1, 0};
  // The record only points at the local array, which must outlive the call.
  rec.value = reinterpret_cast<uint8_t*>(one);
  EXPECT_EQ(EditValueText(rec), "1");
  char text[8] = "AB";
  ItemRecord a = Record("MDLN", 020, 0, 20);
  // Record left the count at the minimum, 0; the two characters appear only once it is set.
  a.count = 2;
  a.value = reinterpret_cast<uint8_t*>(text);
  EXPECT_EQ(EditValueText(a), "AB");
  // A null value gives an empty text even though the count is still 2.
  a.value = nullptr;
  EXPECT_EQ(EditValueText(a), "");
  EXPECT_EQ(EditValueText(Record("L", 000, 0, 2)), "");
}

}  // namespace

TEST(EditDlg, RulerTextForAnyWidth) {
  EXPECT_EQ(EditRulerText(100).size(), 100u);
  EXPECT_EQ(EditRulerText(100).substr(0, 30), "----+----1----+----2----+----3");
  // Each tens digit stands in its own column, but 10 needs two, so the last group has one dash
  // fewer and still ends at column 100.
  EXPECT_EQ(EditRulerText(100).substr(80), "----+----9----+---10");
  EXPECT_EQ(EditRulerText(86), EditRulerText(100).substr(0, 80) + "----+-");
  EXPECT_EQ(EditRulerText(4), "----");
  // Widths outside the ruler are clamped: above 100 gives the full 100 columns, below zero an
  // empty text.
  EXPECT_EQ(EditRulerText(150).size(), 100u);
  EXPECT_EQ(EditRulerText(-1), "");
}
