// The message tree's text functions: type names, value texts, item texts,
// root marks, the direction mask, the header dialog's choice in test mode
// and the boxes of a failed send.
#include "MsgText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- SecsFormatName -----------------------------------------------------------------

struct FormatNameCase {
  // The low 16 bits hold the format code, written in octal in the cases, and the bits above them a
  // character set number.
  int32_t form;
  const char* name;
};

// Each expected name has two characters, padded with a blank where needed. Character sets 2, 8 and
// 9 show their digit; format 022 with set 5 or with none falls back to "M ", and a code that is no
// format gives two blanks.
TEST(SecsFormatName, EveryFormatAndTheCharacterSets) {
  const FormatNameCase cases[] = {
      {000, "L "},  {010, "B "},  {011, "T "},  {020, "A "},  {021, "J "},
      {022 | (2 << 16), "M2"},    {022 | (8 << 16), "M8"},    {022 | (9 << 16), "M9"},
      {022, "M "},  {022 | (5 << 16), "M "},  {030, "I8"},    {031, "I1"},  {032, "I2"},
      {034, "I4"},  {040, "F8"},  {044, "F4"},  {050, "U8"},  {051, "U1"},  {052, "U2"},
      {054, "U4"},  {077, "  "},  {033, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(SecsFormatName(c.form), c.name) << std::oct << c.form;
}

// ---- SecsValuesToText -----------------------------------------------------------------

struct ValuesCase {
  const char* what;
  int32_t format;
  std::vector<uint8_t> bytes;
  // Counts elements, not bytes: the I2 case passes 2 for its four bytes.
  int32_t count;
  const char* text;
};

// Copies each value in the machine's own byte order, the order in which the texts are expected to
// read it back. On a little-endian machine the int16_t 7 becomes the bytes 07 00.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> out;
  for (T v : values) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

// Integer formats are tried at their limits, where a wrong width or sign would show. In a binary
// list the first byte alone carries 0x. Floats are padded to a fixed width, 13 characters for F4
// and 23 for F8, so a minus sign takes the place of one leading blank.
TEST(SecsValuesToText, OneTextPerFormat) {
  const ValuesCase cases[] = {
      {"binary", 010, {0x00, 0xff}, 2, "0x00,0xff"},
      {"boolean", 011, {0x01}, 1, "0x01"},
      {"I1", 031, Bytes<int8_t>({-1}), 1, "-1"},
      {"I2", 032, Bytes<int16_t>({-32768, 7}), 2, "-32768,7"},
      {"I4", 034, Bytes<int32_t>({-5}), 1, "-5"},
      {"I8", 030, Bytes<int64_t>({std::numeric_limits<int64_t>::min()}), 1, "-9223372036854775808"},
      {"U1", 051, {255}, 1, "255"},
      {"U2", 052, Bytes<uint16_t>({65535}), 1, "65535"},
      {"U4", 054, Bytes<uint32_t>({4294967295u}), 1, "4294967295"},
      {"U8", 050, Bytes<uint64_t>({std::numeric_limits<uint64_t>::max()}), 1, "18446744073709551615"},
      {"F4", 044, Bytes<float>({1.5f}), 1, "  1.50000e+00"},
      {"F8", 040, Bytes<double>({1.5}), 1, "  1.500000000000000e+00"},
      {"F8 two", 040, Bytes<double>({-2.0, 0.0}), 2, " -2.000000000000000e+00,  0.000000000000000e+00"},
      {"unknown", 077, {1, 2}, 2, ""},
      {"text", 020, {'A'}, 1, ""},
      {"none", 054, {}, 0, ""},
  };
  for (const auto& c : cases) {
    // The old content shows that the function replaces the string, also when the result is empty
    // as for text formats, unknown formats and a count of zero.
    std::string out = "old";
    SecsValuesToText(&out, c.bytes.data(), c.format, c.count);
    EXPECT_EQ(out, c.text) << c.what;
  }
}

// ---- ItemText -------------------------------------------------------------------------

// A record as the composer holds it; the value buffer has count x size + 1
// bytes.
struct Rec {
  // Its value pointer leads into the vector below, so a copied Rec would still point at the
  // original's buffer. Building the cases in place or moving them keeps the pointer good.
  ItemRecord r{};
  std::vector<uint8_t> value;
  Rec(const char* name, int32_t format, int32_t size, int32_t count, int32_t min, int32_t max,
      std::vector<uint8_t> bytes = {}, int32_t attributes = 0, bool withValue = true) {
    // One byte is held back so that the zeroed field keeps a terminator; a name that fills the
    // field has to be copied in afterwards.
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.format = format;
    r.elementSize = size;
    r.count = count;
    r.minimumCount = min;
    r.maximumCount = max;
    r.attributes = attributes;
    // Lists have element size 0 and so get no buffer, and withValue set to false leaves the
    // pointer null for other formats too.
    if (withValue && size > 0) {
      // The extra byte stays zero because the copy below is limited to count x size bytes: a text
      // of 3 bytes lies in a buffer of 4 and is terminated.
      value.assign(static_cast<std::size_t>(count) * size + 1, 0);
      if (!bytes.empty()) std::memcpy(value.data(), bytes.data(), std::min(bytes.size(), value.size() - 1));
      r.value = value.data();
    }
  }
};

std::vector<uint8_t> Chars(const std::string& s) { return {s.begin(), s.end()}; }

// The range is left out when minimum and maximum are equal, and a maximum of 0x7FFFFFFF prints as
// a blank. The choice mark turns a list's range into (0|2). The file mark makes binary bytes a
// quoted text, where plain ones print in hexadecimal. A missing buffer ends the line at the equals
// sign, without quotes.
TEST(ItemText, HeadRangeNameAndValue) {
  struct Case {
    const char* what;
    Rec rec;
    const char* text;
  };
  const Case cases[] = {
      {"fixed count", Rec("SVID", 054, 4, 1, 1, 1, Bytes<uint32_t>({1})), "U4[1]SVID=1"},
      {"text range", Rec("MDLN", 020, 1, 10, 0, 20, Chars("PELMORA-EQ")), "A [10(0..20)]MDLN=\"PELMORA-EQ\""},
      {"any maximum", Rec("X", 054, 4, 2, 1, 0x7FFFFFFF, Bytes<uint32_t>({1, 2})), "U4[2(1.. )]X=1,2"},
      {"min or max list", Rec("RPTLIST", 000, 0, 2, 0, 2, {}, kZRSAppItemChoice), "L [2(0|2)]RPTLIST"},
      {"range list", Rec("SVIDLIST", 000, 0, 1, 0, 0x7FFFFFFF), "L [1(0.. )]SVIDLIST"},
      {"anonymous list", Rec("", 000, 0, 2, 2, 2), "L [2]"},
      {"no value buffer", Rec("MDLN", 020, 1, 0, 0, 20, {}, 0, false), "A [0(0..20)]MDLN="},
      {"file item", Rec("F", 010, 1, 12, 0, 100, Chars("data/img.bin"), kZRSAppItemFile),
       "B [12(0..100)]F=\"data/img.bin\""},
      {"binary", Rec("B", 010, 1, 2, 2, 2, {0x00, 0xff}), "B [2]B=0x00,0xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemText(c.rec.r), c.text) << c.what;
}

TEST(ItemText, LongTextIsCutBetweenCharacters) {
  // 'A' then 1,499 bytes of double-byte characters: the 1,024-byte cut of
  // the text falls inside or after a character depending on the head.
  for (int lead = 0; lead < 2; ++lead) {
    std::string value(static_cast<std::size_t>(lead), 'A');
    while (value.size() < 1500) value += "\x82\xa0";  // a double-byte kana
    // With a leading 'A' the loop ends at 1,501 bytes, so this drops half of the last character;
    // that lies far behind the cut.
    value.resize(1500);
    Rec rec("T", 020, 1, 1500, 0, 2000, Chars(value));
    const std::string text = ItemText(rec.r);
    EXPECT_LE(text.size(), 1024u);
    // The head up to the opening quote takes 20 bytes, leaving 1,004. Without the 'A' 502
    // characters fit and the line has 1,024 bytes; with it 1,003 bytes remain, 501 characters fit
    // and the line ends at 1,023.
    EXPECT_GE(text.size(), 1023u);
    // Every double-byte character is whole: lead and trail bytes pair up.
    const std::size_t start = text.find('"') + 1 + static_cast<std::size_t>(lead);
    // An odd rest would mean a split character or a closing quote, and the loop below reads in
    // pairs, so the test stops here in that case.
    ASSERT_EQ((text.size() - start) % 2, 0u) << lead;
    for (std::size_t i = start; i < text.size(); i += 2) {
      ASSERT_EQ(static_cast<unsigned char>(text[i]), 0x82u) << i;
      ASSERT_EQ(static_cast<unsigned char>(text[i + 1]), 0xa0u) << i;
    }
  }
}

// Numbers, unlike double-byte text, may be cut in the middle. The head takes 21 bytes, and the
// 1,003 left hold 91 numbers of 11 bytes with their commas and two digits of the next.
TEST(ItemText, LongNumberArraysStayWithinTheLimit) {
  std::vector<uint32_t> values(20000, 4000000000u);
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  Rec rec("V", 054, 4, 20000, 0, 20000, bytes);
  const std::string text = ItemText(rec.r);
  EXPECT_EQ(text.size(), 1024u);
  // Searching backwards from position 0 can match only there, so this tests how the line begins.
  EXPECT_EQ(text.rfind("U4[20000(0..20000)]V=4000000000,4000000000", 0), 0u);
}

// The tree's line beside the edit dialog's range and value: both read the
// record the same way, each within its own limit.
TEST(ItemText, TreeLineAndDialogTextsOfOneRecord) {
  struct Case {
    const char* what;
    Rec rec;
    std::string tree;
    const char* range;
    const char* value;
  };
  const std::string fullName(sizeof(ItemRecord::name), 'N');
  // Not const, because two of the records are changed below by their index; a case inserted before
  // them shifts those indexes.
  Case cases[] = {
      {"text of a fixed count", Rec("MDLN", 020, 1, 3, 3, 3, Chars("ABC")), "A [3]MDLN=\"ABC\"", "", "ABC"},
      {"text ends at its terminator", Rec("T", 020, 1, 5, 0, 9, {'A', 'B', 0, 'C', 'D'}), "A [5(0..9)]T=\"AB\"",
       "(0..9)", "AB"},
      {"text read no further than its count", Rec("T", 021, 1, 2, 0, 0x7FFFFFFF, Chars("XY")),
       "J [2(0.. )]T=\"XY\"", "(0.. )", "XY"},
      {"file item", Rec("F", 010, 1, 4, 0, 10, Chars("a.sm"), kZRSAppItemFile), "B [4(0..10)]F=\"a.sm\"",
       "(0..10)", "a.sm"},
      {"numbers", Rec("V", 052, 2, 2, 1, 4, {1, 0, 0xff, 0xff}), "U2[2(1..4)]V=1,65535", "(1..4)", "1,65535"},
      {"no value yet", Rec("V", 054, 4, 0, 0, 1, {}, 0, false), "U4[0(0..1)]V=", "(0..1)", ""},
      {"choice list", Rec("L", 000, 0, 1, 0, 1, {}, kZRSAppItemChoice), "L [1(0|1)]L", "(0|1)", ""},
      {"choice mark on a value is no choice", Rec("C", 051, 1, 1, 0, 2, {7}, kZRSAppItemChoice), "U1[1(0..2)]C=7",
       "(0..2)", "7"},
      {"name filling its field", Rec("", 051, 1, 1, 1, 1, {9}), "U1[1]" + fullName + "=9", "", "9"},
  };
  // No terminator after the count's bytes, and a name without one.
  cases[2].rec.value[2] = 'Z';
  // The constructor would have cut this name by one byte. Filling the whole field leaves no
  // terminator, so the reader has to stop at the field's size.
  std::memcpy(cases[8].rec.r.name, fullName.data(), fullName.size());
  for (const auto& c : cases) {
    EXPECT_EQ(ItemText(c.rec.r), c.tree) << c.what;
    EXPECT_EQ(EditRangeText(c.rec.r), c.range) << c.what;
    EXPECT_EQ(EditValueText(c.rec.r), c.value) << c.what;
  }
  // One long text: the tree's line stops at 1,024 bytes, the dialog's value
  // at 4,000.
  Rec text("T", 020, 1, 5000, 0, 5000, Chars(std::string(5000, 'x')));
  // The tree's limit covers the whole line with its head, while the dialog's value has no head and
  // consists of 4,000 characters of the text alone.
  EXPECT_EQ(ItemText(text.r).size(), static_cast<std::size_t>(kItemTextBytes));
  EXPECT_EQ(EditValueText(text.r), std::string(kEditValueTextBytes, 'x'));
}

// ---- Roots, direction, test mode ---------------------------------------------------------

TEST(RootText, TheSidesOwnMessagesAreMarked) {
  // The mark depends on flags 1 and 2 and the host bit of the setup; flag 8 plays no part in it.
  struct Case {
    int32_t flags;
    uint32_t setup;
    const char* text;
  };
  const Case cases[] = {
      {1, SETUP_HOST, "! S1F1"},
      {2, SETUP_HOST, "  S1F1"},
      {3, SETUP_HOST, "! S1F1"},
      {1, 0, "  S1F1"},
      {2, 0, "! S1F1"},
      // The direction evaluation does not change the mark.
      {2, SETUP_DIRECTION_CHECK, "! S1F1"},
      {1 | 8, SETUP_HOST | SETUP_DIRECTION_CHECK, "! S1F1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RootText("S1F1", c.flags, c.setup), c.text) << c.flags << " " << c.setup;
}

// The result uses the same flag bits as the root marks. Without the evaluation switch both pass, 1
// | 2 = 3, whichever side this is; with it just the side's own bit is left.
TEST(DirectionMask, ByTheEvaluationSwitchAndTheSide) {
  EXPECT_EQ(DirectionMask(0), 3);
  EXPECT_EQ(DirectionMask(SETUP_HOST), 3);
  EXPECT_EQ(DirectionMask(SETUP_DIRECTION_CHECK | SETUP_HOST), 1);
  EXPECT_EQ(DirectionMask(SETUP_DIRECTION_CHECK), 2);
}

// A list is fixed when its minimum equals its maximum, here 2 and 2. A value with a fixed count
// stays editable, since its content can still change.
TEST(ItemEditable, AllButListsOfFixedCount) {
  EXPECT_FALSE(ItemEditable(Rec("", 000, 0, 2, 2, 2).r));
  EXPECT_TRUE(ItemEditable(Rec("L", 000, 0, 2, 0, 2).r));
  EXPECT_TRUE(ItemEditable(Rec("V", 054, 4, 1, 1, 1).r));
}

// The SxFy number holds the stream in its high byte, with 0x80 as the reply bit, and the function
// in its low byte: 0x860B is stream 6, function 11. Function 0 and stream 9 want no header. S1F0_X
// is refused by its name although 0x0101 alone would be accepted.
TEST(TestModeWantsHeader, NameFirstThenTheMessagesSxFy) {
  struct Case {
    const char* name;
    int32_t sf;
    bool header;
  };
  const Case cases[] = {
      {"S1F1", 0x8101, true},   {"S1F0", 0x0100, false},     {"S9F1", 0x0901, false},
      {"S9F7", 0x0907, false},  {"S6F11", 0x860B, true},
      // A name that does not read as SxFy: its definition's SxFy decides.
      {"AreYouThere", 0x8101, true}, {"Abort", 0x0100, false}, {"Bad header", 0x0905, false},
      // The name wins over the SxFy.
      {"S1F0_X", 0x0101, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TestModeWantsHeader(c.name, c.sf), c.header) << c.name;
}

// ---- Send boxes ----------------------------------------------------------------------------

TEST(SendErrorText, ByResultInBothLanguages) {
  struct Case {
    int32_t rc;
    const char* english;
    const char* japanese;
  };
  const Case cases[] = {
      {-19, "DeviceID (0x0001) is not for service. (-19)", "指定 DeviceID (0x0001) は処理対象ではありません。(-19)"},
      {-42, "Illegal timing for specified message. (-42)", "指定メッセージを送信するタイミングではありません。(-42)"},
      {-8, "SessionID (0x0001) is not selected. (-8)", "指定 SessionID (0x0001) は Select されていません。(-8)"},
      {-5, "Error occured at sending message process. (-5)", "SECS Message 送信処理でエラーが発生しました。(-5)"},
      {-10060, "Error occured at sending message process. (-10060)",
       "SECS Message 送信処理でエラーが発生しました。(-10060)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendErrorText(c.rc, 1, true), c.english);
    EXPECT_EQ(SendErrorText(c.rc, 1, false), c.japanese);
  }
  // Just the low 16 bits of the ID are shown, in lower case: 0x1ABCD becomes 0xabcd.
  EXPECT_EQ(SendErrorText(-19, 0x1ABCD, true), "DeviceID (0xabcd) is not for service. (-19)");
}

// The first argument plus one goes into the high 16 bits and the second into the low 16: 2 and 5
// give 0x30005. Adding one keeps the first entry's data from being zero, and 65534 is the largest
// first argument that still fits.
TEST(TreeItemData, RootsHaveNoPosition) {
  EXPECT_EQ(TreeItemData(0, 0), 0x10000u);
  EXPECT_EQ(TreeItemData(2, 5), 0x30005u);
  EXPECT_EQ(TreeItemData(65534, 65535), 0xFFFFFFFFu);
}

}  // namespace
