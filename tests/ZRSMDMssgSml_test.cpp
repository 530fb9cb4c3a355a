// The definition table and the SML loader: headers, item lines, list forms,
// values, comments, capacities, long lines, sorting, the lock and the dump.
#include "MDTestUtil.h"

#include "ZRWThread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace mdtest;

// ---------------------------------------------------------------------------
// Header lines

struct HeaderCase {
  // A case is one header line and what the table must hold after loading it. The fields after
  // loaded count only when it is true; for an ignored header they are left empty.
  const char* line;
  bool loaded;
  const char* name;
  // Stream times 256 plus function: S6F11 is 6 * 256 + 11 = 0x60B. The largest pair that loads,
  // S127F255, gives 0x7FFF.
  int32_t sf;
  // Attribute bits: 0x01 for H, 0x02 for E, 0x04 for D and 0x08 for W. A header that names neither
  // H nor E gets both, so "S1F1 W" is 0x01 | 0x02 | 0x08 = 0x0B while "S1F1 HOST W" is 0x09.
  uint32_t at;
};

class SmlHeader : public DefsTest, public ::testing::WithParamInterface<HeaderCase> {};

// The header is followed by one well-formed item, so the test sees both whether the message was
// entered and where the item behind it went. Opening returns 0 either way: a header that cannot be
// used does not fail the file.
TEST_P(SmlHeader, DefinesOrIgnores) {
  const HeaderCase& c = GetParam();
  ASSERT_EQ(open(writeFile("h.sml", std::string(c.line) + "\n<U4[1]X 1>\n")), 0);
  if (!c.loaded) {
    EXPECT_EQ(table_->cmssg, 0);
    EXPECT_EQ(table_->cmitem, 0) << "the items of an ignored header are not loaded";
    return;
  }
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_STREQ(mssg(0).name, c.name);
  EXPECT_EQ(mssg(0).sf, c.sf);
  EXPECT_EQ(mssg(0).at, c.at);
  EXPECT_EQ(mssg(0).noi, 1);
  EXPECT_EQ(mssg(0).ino, 0);
}

// Letters are folded to upper case, the blank in "S1 F13" is dropped from the name, quotes are
// removed and the name is cut to 31 characters. Streams run from 1 to 127 and functions go up to
// 255; S0F1, S128F1, S1F256 and a stream too large for 32 bits are ignored, not wrapped into
// range.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmlHeader,
    ::testing::Values(HeaderCase{"S1F1 W", true, "S1F1", 0x101, 0x0B},
                      HeaderCase{"s1 f2", true, "S1F2", 0x102, 0x03},
                      HeaderCase{"S1 F13", true, "S1F13", 0x10D, 0x03},
                      HeaderCase{"S1F1 HOST W", true, "S1F1", 0x101, 0x09},
                      HeaderCase{"S6F11 E,D,W", true, "S6F11", 0x60B, 0x0E},
                      HeaderCase{"S1F3 HE", true, "S1F3", 0x103, 0x03},
                      HeaderCase{"\tS2F17 E W   ", true, "S2F17", 0x211, 0x0A},
                      HeaderCase{"\"S1F4\" E", true, "S1F4", 0x104, 0x02},
                      HeaderCase{"S1F1_ARE_YOU_THERE_WITH_A_VERY_LONG_NAME W", true,
                                 "S1F1_ARE_YOU_THERE_WITH_A_VERY_", 0x101, 0x0B},
                      HeaderCase{"S127F255", true, "S127F255", 0x7FFF, 0x03},
                      HeaderCase{"S0F1", false, "", 0, 0}, HeaderCase{"S128F1", false, "", 0, 0},
                      HeaderCase{"S1F256", false, "", 0, 0}, HeaderCase{"S1", false, "", 0, 0},
                      HeaderCase{"SF1", false, "", 0, 0}, HeaderCase{"S1F", false, "", 0, 0},
                      HeaderCase{"S99999999999F1", false, "", 0, 0}));

// S128F1 is out of range, so B belongs to no message. If the loader skipped just the header line
// and kept the previous message open, B would become the second item of S1F1 and its noi would be
// 2.
TEST_F(DefsTest, ItemsOfAnIgnoredHeaderDoNotJoinThePreviousMessage) {
  ASSERT_EQ(open(writeFile("h.sml", "S1F1 W\n<U4[1]A 1>\nS128F1\n<U4[1]B 2>\nS1F3\n<U4[1]C 3>\n")), 0);
  ASSERT_EQ(table_->cmssg, 2);
  EXPECT_EQ(mssg(0).noi, 1);
  EXPECT_STREQ(def(0, 0).name, "A");
  EXPECT_EQ(mssg(1).noi, 1);
  EXPECT_STREQ(def(1, 0).name, "C");
}

// ---------------------------------------------------------------------------
// Data item lines

struct ItemCase {
  // One item line and the definition, element count and values it must leave behind. The line
  // stands alone under an S1F1 header, so it is item 0 of message 0.
  const char* line;
  const char* name;
  // Format code in octal: 054 is U4, 020 is A. A character set given with the keyword is stored
  // from bit 16 up, so K8 is (8 << 16) | 022.
  uint32_t form;
  int32_t min, max;
  uint32_t flags;
  // Number of elements in value slot 0, not the number of slots filled. It is 0 when that slot is
  // empty, even if a later slot has a value, and also when the slot holds a file name.
  int32_t nop;
  std::vector<std::string> values;  // slots 0..n; "<none>" for an empty slot
};

class SmlItem : public DefsTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(SmlItem, LoadsDefinitionAndValues) {
  const ItemCase& c = GetParam();
  ASSERT_EQ(open(writeFile("i.sml", std::string("S1F1\n") + c.line + "\n")), 0);
  ASSERT_EQ(mssg(0).noi, 1) << c.line;
  EXPECT_STREQ(def(0, 0).name, c.name);
  EXPECT_EQ(def(0, 0).form, c.form);
  EXPECT_EQ(def(0, 0).min, c.min);
  EXPECT_EQ(def(0, 0).max, c.max);
  EXPECT_EQ(def(0, 0).flags, c.flags);
  EXPECT_EQ(item(0, 0).nop, c.nop);
  // Slots past the expected values are compared as well, so a value stored in one slot too many
  // fails just like a missing one.
  for (std::size_t slot = 0; slot < kMDValueSlots; ++slot) {
    const std::string want = slot < c.values.size() ? c.values[slot] : "<none>";
    EXPECT_EQ(text(0, 0, static_cast<int32_t>(slot)), want) << c.line << " slot " << slot;
  }
}

// The first word after the count is the name, so <U4[1] 100> defines an item named 100 without a
// value. A fixed count shapes the value: numbers are filled up with 0, text with blanks, and
// longer text is cut, while the range [2..4] leaves ABCDEF at 6 characters. Numbers keep the low
// bits of their type: 70000 in I2 becomes 70000 - 65536 = 4464, and x1FF in B becomes 0xFF. A word
// that is no number gives 0. Of the seven values in the U1 line, six find a slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmlItem,
    ::testing::Values(
        ItemCase{"<U4[1] 100>", "100", 054, 1, 1, 0, 0, {}},
        ItemCase{"<U4[1]SVID 100>", "SVID", 054, 1, 1, 0, 1, {u32({100})}},
        ItemCase{"<U4[3]V \"1,2\">", "V", 054, 3, 3, 0, 3, {u32({1, 2, 0})}},
        ItemCase{"<U4[0..9]V \"1, 2\">", "V", 054, 0, 9, 0, 2, {u32({1, 2})}},
        ItemCase{"<U4[1..]V 5>", "V", 054, 1, 1, 0, 1, {u32({5})}},
        ItemCase{"<A[5]N AB>", "N", 020, 5, 5, 0, 5, {"AB   "}},
        ItemCase{"<A[2..4]N ABCDEF>", "N", 020, 2, 4, 0, 6, {"ABCDEF"}},
        ItemCase{"<A[3]N ABCDEF>", "N", 020, 3, 3, 0, 3, {"ABC"}},
        ItemCase{"<A[5]N AB A1 B2>", "N", 020, 5, 5, 0, 5, {"AB   ", "A1   ", "B2   "}},
        ItemCase{"<A[2]N \"\" X>", "N", 020, 2, 2, 0, 0, {"<none>", "X "}},
        ItemCase{"<A[2]N \\\" X>", "N", 020, 2, 2, 0, 0, {"<none>", "X "}},
        ItemCase{"<A[0..9]N \"a b//c\">", "N", 020, 0, 9, 0, 6, {"a b//c"}},
        ItemCase{"<U1[1]V 1 2 3 4 5 6 7>", "V", 051, 1, 1, 0, 1,
                 {"\x01", "\x02", "\x03", "\x04", "\x05", "\x06"}},
        ItemCase{"<B[2]V \"0x0A,x1FF\">", "V", 010, 2, 2, 0, 2, {"\x0A\xFF"}},
        ItemCase{"<T[3]V \"T,F,t\">", "V", 011, 3, 3, 0, 3, {std::string("\x01\x00\x00", 3)}},
        ItemCase{"<I1[1]V -2>", "V", 031, 1, 1, 0, 1, {"\xFE"}},
        ItemCase{"<I2[1]V 70000>", "V", 032, 1, 1, 0, 1, {bytesOf<int16_t>(4464)}},
        ItemCase{"<I4[1]V -7>", "V", 034, 1, 1, 0, 1, {bytesOf<int32_t>(-7)}},
        ItemCase{"<I8[1]V -9000000000>", "V", 030, 1, 1, 0, 1, {bytesOf<int64_t>(-9000000000LL)}},
        ItemCase{"<U8[1]V 0xFFFFFFFFFFFFFFFF>", "V", 050, 1, 1, 0, 1, {bytesOf<uint64_t>(~0ULL)}},
        ItemCase{"<U2[1]V xABCD>", "V", 052, 1, 1, 0, 1, {bytesOf<uint16_t>(0xABCD)}},
        ItemCase{"<U4[1]V junk>", "V", 054, 1, 1, 0, 1, {u32({0})}},
        ItemCase{"<F4[1]V 1.5>", "V", 044, 1, 1, 0, 1, {bytesOf<float>(1.5f)}},
        ItemCase{"<F8[1]V -2.25>", "V", 040, 1, 1, 0, 1, {bytesOf<double>(-2.25)}},
        ItemCase{"<J[2]V AB>", "V", 021, 2, 2, 0, 2, {"AB"}},
        ItemCase{"<K8[0..9]V AB>", "V", (8u << 16) | 022, 0, 9, 0, 2, {"AB"}},
        ItemCase{"<M[0..9]V AB>", "V", 022, 0, 9, 0, 2, {"AB"}},
        ItemCase{"<A[0..99]D @FileName=\"a.txt\">", "D", 020, 0, 99, kMDItemFile, 0,
                 {std::string("a.txt\0", 6)}},
        ItemCase{"<A[0..99]D @filename>", "D", 020, 0, 99, 0, 0, {}},
        ItemCase{"<B[0..99]@FILE1 x.bin>", "@FILE1", 010, 0, 99, 0, 0, {std::string("x.bin\0", 6)}},
        ItemCase{"< U4 [ 1 ] SVID  9 >", "SVID", 054, 1, 1, 0, 1, {u32({9})}}));

// The data keywords of the two file notations, read by one walk over the
// format table: K and M only in SML files, W only in CSV files, the list
// keyword in neither, and a character set after the keyword of format 022.
TEST(DefinitionTypes, KeywordsOfSmlAndCsvFiles) {
  // The result is the row in the format table, or -22 when the notation does not know the keyword;
  // length is the number of characters the keyword took, its character set included.
  struct Case {
    bool csv;
    const char* text;
    // The character set fills the upper 16 bits. M65535 therefore gives 0xFFFF0006, which is
    // negative as an int32_t, so a failure is told by the value -22 and not by the sign.
    int32_t type;
    int32_t length;
  };
  const Case cases[] = {
      {false, "B[2]", 1, 1},         {true, "B", 1, 1},
      {false, "K8[0..9]", 5 | (8 << 16), 2},  {false, "M", 6, 1},
      {false, "M65535", 6 | (65535 << 16), 6}, {false, "M65536", -22, 0},
      {true, "W9", 5 | (9 << 16), 2},  {true, "K", -22, 0},
      {true, "M", -22, 0},           {false, "W", -22, 0},
      {false, "L", -22, 0},          {true, "<L", -22, 0},
      {false, "I8", 7, 2},           {true, "U4", 16, 2},
      {false, "8U", -22, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no case expects, so the 0 compared for a refused keyword must have been
    // stored by the function itself.
    int32_t length = -1;
    const int32_t type = c.csv ? ZRSMDMssgCsvType(c.text, &length) : ZRSMDMssgSmlType(c.text, &length);
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST_F(DefsTest, MalformedItemLinesAreSkippedWithATraceLine) {
  // The trace has to be open before the load, because skipped lines are reported while the file is
  // read.
  const std::string trace = openTrace();
  const std::string path = writeFile("bad.sml",
                                     "S1F1\n"
                                     "<U4 100>\n"        // 2: no count
                                     "<u4[1]X>\n"        // 3: keywords are case-sensitive
                                     "<U4[-1]X>\n"       // 4: negative count
                                     "<U4[3..2]X>\n"     // 5: max below min
                                     "<X[1]Y>\n"         // 6: no keyword
                                     "<L>\n"             // 7: a list without a count
                                     "<L[]>\n"           // 8
                                     "<L[5..2]X>\n"      // 9: an empty range
                                     "<L[0..N]X>\n"      // 10
                                     "<U4[1]OK 1>\n");
  // Bad item lines do not fail the load: they are dropped one at a time, and the good line after
  // them still joins S1F1.
  ASSERT_EQ(open(path), 0);
  ASSERT_EQ(mssg(0).noi, 1);
  EXPECT_STREQ(def(0, 0).name, "OK");
  const std::string lines = settledTrace(trace);
  for (int line = 2; line <= 10; ++line) {
    EXPECT_NE(lines.find(path + "(" + std::to_string(line) + "): line skipped"), std::string::npos) << line;
  }
  EXPECT_EQ(lines.find("(11)"), std::string::npos);
}

// Until a header has been accepted there is no message to own an item, so A and the list are
// dropped and B is the one entry that cmitem counts.
TEST_F(DefsTest, ItemLinesBeforeAnyHeaderAreIgnored) {
  ASSERT_EQ(open(writeFile("a.sml", "<U4[1]A 1>\n<L[2]\nS1F1\n<U4[1]B 2>\n")), 0);
  EXPECT_EQ(table_->cmitem, 1);
  EXPECT_STREQ(def(0, 0).name, "B");
}

// ---------------------------------------------------------------------------
// List forms

struct ListCase {
  // A list line loads in one of two forms. One fixed count makes a plain list entry; an open count
  // or a range makes a named definition that the entry refers to through mno.
  const char* line;
  int32_t mno0;  // 0 for a fixed list, else -1 (a definition)
  // Element count of a fixed list. A list with a definition has 0 here, since its limits are in
  // min and max.
  int32_t nop;
  const char* name;
  int32_t min, max;
  // [1|3] and [1..3] give the same limits; the flag kMDItemChoice is what tells them apart.
  uint32_t flags;
};

class SmlList : public DefsTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SmlList, Loads) {
  const ListCase& c = GetParam();
  ASSERT_EQ(open(writeFile("l.sml", std::string("S1F1\n") + c.line + "\n")), 0);
  ASSERT_EQ(mssg(0).noi, 1) << c.line;
  EXPECT_EQ(item(0, 0).nop, c.nop);
  // A fixed list refers to definition 0 and has no name or range of its own to compare.
  if (c.mno0 == 0) {
    EXPECT_EQ(item(0, 0).mno, 0);
    return;
  }
  // The loader's own two definitions take places 0 and 1, so one read from a file has number 2 or
  // above.
  ASSERT_GE(item(0, 0).mno, 2);
  EXPECT_STREQ(def(0, 0).name, c.name);
  EXPECT_EQ(def(0, 0).form, 0u);
  EXPECT_EQ(def(0, 0).sz, 0);
  EXPECT_EQ(def(0, 0).min, c.min);
  EXPECT_EQ(def(0, 0).max, c.max);
  EXPECT_EQ(def(0, 0).flags, c.flags);
}

// Equal limits make a list fixed, so [3..3] loads like [3]. [N] and [N..] both mean 0 to
// kMDAnyCount, and blanks between the parts change nothing.
INSTANTIATE_TEST_SUITE_P(Cases, SmlList,
                         ::testing::Values(ListCase{"<L[2]", 0, 2, "", 0, 0, 0},
                                           ListCase{"<L[0]>", 0, 0, "", 0, 0, 0},
                                           ListCase{"<L[3..3]NAME", 0, 3, "", 0, 0, 0},
                                           ListCase{"<L[N]LST", -1, 0, "LST", 0, kMDAnyCount, 0},
                                           ListCase{"<L[N..]LST", -1, 0, "LST", 0, kMDAnyCount, 0},
                                           ListCase{"<L[1..3]LST", -1, 0, "LST", 1, 3, 0},
                                           ListCase{"<L[1|3]LST", -1, 0, "LST", 1, 3, kMDItemChoice},
                                           ListCase{"< L [ 1 .. 3 ]  LST", -1, 0, "LST", 1, 3, 0}));

// A list and its elements are stored one after another as entries of the message, so a list of 2
// makes noi 3. The closing > adds no entry.
TEST_F(DefsTest, FixedListIsFollowedByItsElements) {
  ASSERT_EQ(open(writeFile("l.sml", "S1F3 W\n<L[2]\n  <U4[1]A 1>\n  <A[2]B XY>\n>\n")), 0);
  ASSERT_EQ(mssg(0).noi, 3);
  EXPECT_EQ(item(0, 0).mno, 0);
  EXPECT_EQ(item(0, 0).nop, 2);
  EXPECT_STREQ(def(0, 1).name, "A");
  EXPECT_STREQ(def(0, 2).name, "B");
}

// Two items share a definition when name, format, limits and flags agree. S1F5 differs from S1F3
// in its upper limit, and S1F8 from S1F6 in the choice flag alone, so both get definitions of
// their own.
TEST_F(DefsTest, IdenticalItemDefinitionsAreShared) {
  ASSERT_EQ(open(writeFile("s.sml",
                           "S1F3\n<U4[1]SVID 1>\nS1F4\n<U4[1]SVID 2>\nS1F5\n<U4[1..2]SVID 3>\n"
                           "S1F6\n<L[1..3]LST\nS1F7\n<L[1..3]LST\nS1F8\n<L[1|3]LST\n")),
            0);
  EXPECT_EQ(item(0, 0).mno, item(1, 0).mno);
  EXPECT_NE(item(0, 0).mno, item(2, 0).mno);
  EXPECT_EQ(item(3, 0).mno, item(4, 0).mno);
  EXPECT_NE(item(3, 0).mno, item(5, 0).mno);
  // Two fixed definitions plus SVID[1], SVID[1..2], LST 1..3 and LST 1|3. Without sharing, the six
  // items would bring the count to 8.
  EXPECT_EQ(table_->citem, 2 + 4);
  EXPECT_EQ(text(1, 0), u32({2})) << "shared definitions keep each message's own value";
}

// ---------------------------------------------------------------------------
// Comments

struct CommentCase {
  const char* in;
  // 0 is outside a block comment and 1 inside one. The state returned for a line is in the same
  // terms, so it can be passed in with the next line.
  int32_t stateIn;
  const char* out;
  int32_t stateOut;
  // The text after //, without the blanks around it, or empty if there is none. The text of a
  // block comment is not returned.
  const char* rest;
};

class StripComment : public ::testing::TestWithParam<CommentCase> {};

TEST_P(StripComment, RemovesCommentsOutsideStrings) {
  const CommentCase& c = GetParam();
  // The comment is removed in place, so the function needs a writable copy of the case's text.
  char line[256];
  char rest[256];
  std::snprintf(line, sizeof line, "%s", c.in);
  EXPECT_EQ(ZRSMDMssgStripComment(line, rest, c.stateIn), c.stateOut) << c.in;
  EXPECT_STREQ(line, c.out) << c.in;
  EXPECT_STREQ(rest, c.rest) << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripComment,
    ::testing::Values(CommentCase{"S1F1 W // are you there  ", 0, "S1F1 W ", 0, "are you there"},
                      CommentCase{"<A[5]N \"a//b\"", 0, "<A[5]N \"a//b\"", 0, ""},
                      CommentCase{"<A[5]N \"a\\\"//b\" // c", 0, "<A[5]N \"a\\\"//b\" ", 0, "c"},
                      CommentCase{"a /* b */ c", 0, "a  c", 0, ""},
                      CommentCase{"a /* b", 0, "a ", 1, ""},
                      CommentCase{"still */ c", 1, " c", 0, ""},
                      CommentCase{"b **/c", 1, "c", 0, ""},
                      CommentCase{"inside *", 1, "", 1, ""},  // state 2 at the end passes 1
                      CommentCase{"/ still inside", 1, "", 1, ""},
                      CommentCase{"'/*' x */ y", 0, "' y", 0, ""},
                      CommentCase{"\"/*\" x", 0, "\"/*\" x", 0, ""}));

// The * that ends the third line and the / that starts the fourth must not join to close the
// comment. If they did, the text from S1F5 on would be read as part of the file.
TEST_F(DefsTest, BlockCommentHidesLinesAcrossLines) {
  ASSERT_EQ(open(writeFile("c.sml",
                           "S1F1 /* start\n"
                           "S1F3 W\n"
                           "<U4[1]HIDDEN 1> *\n"
                           "/ S1F5 still inside */ junk\n"
                           "S1F9 W\n"
                           "<U4[1]SEEN 1>\n")),
            0);
  ASSERT_EQ(table_->cmssg, 2);
  EXPECT_STREQ(mssg(0).name, "S1F1");
  EXPECT_EQ(mssg(0).noi, 0);
  EXPECT_STREQ(mssg(1).name, "S1F9");
  EXPECT_STREQ(def(1, 0).name, "SEEN");
}

// ---------------------------------------------------------------------------
// Shift-JIS text whose second byte is a backslash

TEST_F(DefsTest, ShiftJisTrailBackslashInQuotesStaysIntact) {
  // 表 is 95 5C in Shift-JIS; ソ is 83 5C.
  const std::string path =
      writeFile("j.sml", "\"S1F1\x95\x5C\" W // a comment\n<A[0..9]N \"\x95\x5C\" // \"not a value\"\n"
                         "<A[0..9]\x83\x5CX \"\x83\x5C\\\"\">\n");
  // The byte 5C inside a two-byte character must not count as an escape. If it did, the quote
  // after it would not end the string, and the W attribute or the // comment behind it would be
  // taken as text.
  ASSERT_EQ(open(path), 0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_STREQ(mssg(0).name, "S1F1\x95\x5C");
  EXPECT_EQ(mssg(0).at, kMDAtHost | kMDAtEquip | kMDAtWait);
  ASSERT_EQ(mssg(0).noi, 2);
  EXPECT_EQ(text(0, 0), "\x95\x5C");
  EXPECT_EQ(text(0, 0, 1), "<none>") << "the // comment after the quoted text stays a comment";
  EXPECT_STREQ(def(0, 1).name, "\x83\x5CX");
  // The 5C that follows the complete character 83 5C is a real backslash, so this one does escape
  // the quote after it.
  EXPECT_EQ(text(0, 1), "\x83\x5C\"");
}

// ---------------------------------------------------------------------------
// Line reading

TEST_F(DefsTest, OverLongLineIsSkippedWholeWithATraceLine) {
  const std::string trace = openTrace();
  // The second half of the long line would be a header if the line were split.
  std::string longLine = "<A[0..9]X \"" + std::string(1100, 'a') + "\"";
  // Puts the header text at offset 1023, where a reader taking 1023 bytes at a time would begin
  // its next piece.
  longLine.replace(1023, 6, "S1F5 W");
  // The head is 13 characters long, so the line comes to exactly 1023 bytes, the longest that is
  // still read.
  const std::string exact = "<A[0..2000]Y " + std::string(1023 - 13, 'b');
  ASSERT_EQ(exact.size(), 1023u);
  // The CR LF at the end does not count towards the 1023 bytes: the exact line carries it and
  // still loads.
  const std::string path = writeFile("long.sml", "S1F1\r\n" + longLine + "\r\n" + exact + "\r\nS1F3\n");
  ASSERT_EQ(open(path), 0);
  // A third message would mean that the tail of the long line had been taken for the header S1F5.
  ASSERT_EQ(table_->cmssg, 2);
  EXPECT_STREQ(mssg(0).name, "S1F1");
  ASSERT_EQ(mssg(0).noi, 1) << "a line of 1023 bytes is still one line";
  EXPECT_EQ(item(0, 0).nol[0], 127) << "tokens are cut to 127 bytes";
  EXPECT_STREQ(mssg(1).name, "S1F3");
  EXPECT_NE(settledTrace(trace).find(path + "(2): line skipped: longer than 1023 bytes"), std::string::npos);
}

TEST_F(DefsTest, Utf8ByteOrderMarkIsSkipped) {
  ASSERT_EQ(open(writeFile("bom.sml", "\xEF\xBB\xBFS1F1 W\n<U4[1]A 1>\n")), 0);
  ASSERT_EQ(table_->cmssg, 1);
  EXPECT_STREQ(mssg(0).name, "S1F1");
}

// ---------------------------------------------------------------------------
// Capacities

struct CapacityCase {
  const char* what;
  // Limits set in the control block before opening: item definitions, messages, message items and
  // bytes of value storage.
  int32_t items, mssgs, mitems, pool;
  const char* text;
  // Tells which limit was reached: -941 to -944 stand for the four limits in the order of the
  // fields above.
  int32_t result;
};

class SmlCapacity : public DefsTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(SmlCapacity, FullTableFailsAndClosesTheTable) {
  const CapacityCase& c = GetParam();
  acb_->mdmxitem = c.items;
  acb_->mdmxmssg = c.mssgs;
  acb_->mdmxmitem = c.mitems;
  acb_->mdmxpool = c.pool;
  EXPECT_EQ(open(writeFile("cap.sml", c.text)), c.result) << c.what;
  // A load that fails half way gives back what it had allocated and leaves the table closed, so
  // the caller finds the same -9 as for a table that was never opened.
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), -9);
  EXPECT_EQ(table_->items, nullptr);
  EXPECT_EQ(table_->pool, nullptr);
}

// The two fixed definitions count as items, so a limit of 3 leaves room for one and B is the
// fourth. In the shared case the second A takes no room, and again B fails. The malformed line
// gives -943 instead of being skipped, so a full table is reported ahead of a bad line. Two U4
// values need 8 bytes, one more than the pool of 7. The huge counts must be refused without
// overflow: 2147483647 elements of 8 bytes exceed a 32-bit size.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmlCapacity,
    ::testing::Values(
        CapacityCase{"items", 3, 8, 8, 64, "S1F1\n<U4[1]A>\n<U4[1]B>\n", -941},
        CapacityCase{"items, shared", 3, 8, 8, 64, "S1F1\n<U4[1]A>\nS1F2\n<U4[1]A>\n<L[1..2]B\n", -941},
        CapacityCase{"messages", 8, 1, 8, 64, "S1F1 W\nS1F2\n", -942},
        CapacityCase{"message items", 8, 8, 1, 64, "S1F1\n<U4[1]A>\n<junk line\n", -943},
        CapacityCase{"pool", 8, 8, 8, 7, "S1F1\n<U4[1]A 1>\n<U4[1]B 2>\n", -944},
        CapacityCase{"huge text count", 8, 8, 8, 65536, "S1F1\n<A[2147483647]A X>\n", -944},
        CapacityCase{"huge number count", 8, 8, 8, 65536, "S1F1\n<U8[2147483647]A 1>\n", -944},
        CapacityCase{"no room for the fixed definitions", 1, 8, 8, 64, "S1F1\n", -941}));

// The limits are met exactly: two fixed definitions and one shared A, two messages, two message
// items, and 2 * 4 bytes of values. A full table is an error only when one more entry is wanted.
TEST_F(DefsTest, ExactCapacitiesLoad) {
  acb_->mdmxitem = 3;
  acb_->mdmxmssg = 2;
  acb_->mdmxmitem = 2;
  acb_->mdmxpool = 8;
  EXPECT_EQ(open(writeFile("cap.sml", "S1F1\n<U4[1]A 1>\nS1F2\n<U4[1]A 2>\n")), 0);
  EXPECT_EQ(table_->cpool, 8);
}

// ---------------------------------------------------------------------------
// Open, close, format choice and the default table

TEST_F(DefsTest, UnreadableFileGivesMinus2AndAClosedTable) {
  // The last path is the test directory itself. It exists but cannot be read as a file, and gives
  // the same -2 as a missing one.
  for (const std::string& path : {dir_ + "/none.sml", dir_ + "/none.csv", dir_}) {
    EXPECT_EQ(open(path), -2) << path;
    EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), -9);
  }
  fs::create_directory(dir_ + "/sub.csv");
  EXPECT_EQ(open(dir_ + "/sub.csv"), -2);
}

TEST_F(DefsTest, WithoutAControlBlockNothingOpens) {
  EXPECT_LT(ZRSMDMssgOpen(table_.get(), 0, nullptr, writeFile("a.sml", "S1F1\n").c_str()), 0);
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), -9);
}

TEST_F(DefsTest, FileNameComesFromTheBlockWhenNoneIsGiven) {
  const std::string path = writeFile("blk.sml", "S1F1 W\n");
  std::snprintf(acb_->mdmssg, sizeof acb_->mdmssg, "%s", path.c_str());
  // With a null file name the one in the control block is used, and the table keeps it in file.
  ASSERT_EQ(ZRSMDMssgOpen(table_.get(), 0, acb_.get(), nullptr), 0);
  EXPECT_STREQ(table_->file, path.c_str());
  EXPECT_EQ(table_->cmssg, 1);
  EXPECT_EQ(table_->acb, acb_.get());
  EXPECT_EQ(table_->xitem, kMDDefaultItems);
  EXPECT_EQ(table_->xmssg, kMDDefaultMssgs);
  EXPECT_EQ(table_->xmitem, kMDDefaultMItems);
  EXPECT_EQ(table_->xpool, kMDDefaultPool);
  EXPECT_EQ(table_->xmsgsize, 0x10000);
}

// A null table pointer stands for one default table that outlives the test. It has to be closed at
// the end, or the first check, which expects -9, would fail when the test is repeated in the same
// process.
TEST_F(DefsTest, NullTableIsTheDefaultTable) {
  EXPECT_EQ(ZRSMDMssgCheckTag(nullptr), -9);
  ASSERT_EQ(ZRSMDMssgOpen(nullptr, 0, acb_.get(), writeFile("d.sml", "S1F1 W\n").c_str()), 0);
  EXPECT_EQ(ZRSMDMssgCheckTag(nullptr), 0);
  EXPECT_NE(dumpText(nullptr).find("S1F1"), std::string::npos);
  EXPECT_EQ(ZRSMDMssgClose(nullptr, 0), 0);
  EXPECT_EQ(ZRSMDMssgCheckTag(nullptr), -9);
}

TEST_F(DefsTest, CloseWaitsForTheTableLock) {
  // The flag kMDCallerLock makes open set up the table's lock; without it the lock stays
  // uninitialised and close has nothing to wait for.
  ASSERT_EQ(open(writeFile("lk.sml", "S1F1 W\n"), kMDCallerLock), 0);
  ASSERT_NE(table_->lock.initialised, 0u);
  ASSERT_EQ(ZRSLibLock(&table_->lock, 0), 0);  // a build holds the table
  // Written by the closing thread while this one polls it, hence atomic.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ZRSMDMssgClose(table_.get(), 0);
    closed = true;
  });
  // The close cannot finish while the lock is held; give it the chance to
  // run into the lock, then release it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline && !closed) std::this_thread::yield();
  // Has to be checked before the unlock below; after it the close may finish at any moment.
  EXPECT_FALSE(closed.load());
  ASSERT_EQ(ZRSLibUnlock(&table_->lock, 0), 0);
  // Joined before the table is read, so that the close has ended and no other thread is changing
  // the table.
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(ZRSMDMssgCheckTag(table_.get()), -9);
  // Close takes the lock down as well, after having waited for it.
  EXPECT_EQ(table_->lock.initialised, 0u);
}

TEST_F(DefsTest, NoLockWithoutTheFlag) {
  ASSERT_EQ(open(writeFile("nl.sml", "S1F1 W\n")), 0);
  EXPECT_EQ(table_->lock.initialised, 0u);
}

// ---------------------------------------------------------------------------
// Sorting

TEST_F(DefsTest, ItemDefinitionsAreSortedAndMessageItemsFollow) {
  // The file gives ZED, ALPHA, ALPHA, MID. Loading sorts definitions by name and then by format
  // code, behind the two fixed ones, so place 2 is ALPHA with 052 and place 3 is ALPHA with 054.
  ASSERT_EQ(open(writeFile("s.sml", "S1F1\n<L[2]\n<U4[1]ZED 1>\n<U2[1]ALPHA 2>\n<U4[1]ALPHA 3>\n<L[1..2]MID\n")), 0);
  ASSERT_EQ(table_->citem, 6);
  EXPECT_STREQ(table_->items[2].name, "ALPHA");
  EXPECT_EQ(table_->items[2].form, 052u);
  EXPECT_STREQ(table_->items[3].name, "ALPHA");
  EXPECT_EQ(table_->items[3].form, 054u);
  EXPECT_STREQ(table_->items[4].name, "MID");
  EXPECT_STREQ(table_->items[5].name, "ZED");
  // index must name the entry's place after the sort, not the one it was read into.
  for (int32_t i = 0; i < table_->citem; ++i) EXPECT_EQ(table_->items[i].index, i);
  EXPECT_EQ(item(0, 0).mno, 0);
  // The message itself keeps the order of the file, so its item numbers have to be changed to the
  // sorted places. A stale number would show here as a wrong name or format.
  EXPECT_STREQ(def(0, 1).name, "ZED");
  EXPECT_EQ(text(0, 1), u32({1}));
  EXPECT_EQ(def(0, 2).form, 052u);
  EXPECT_EQ(def(0, 3).form, 054u);
  EXPECT_EQ(text(0, 3), u32({3}));
  EXPECT_STREQ(def(0, 4).name, "MID");
}

// ---------------------------------------------------------------------------
// The whole grammar, checked through the dump

TEST_F(DefsTest, FixtureWithEveryFormDumpsAsTheGoldenFile) {
  // The whole dump is compared, so a change to the loader or to the dump format shows here, and an
  // intended one needs all_forms.dump updated with it.
  ASSERT_EQ(open(dataPath("all_forms.sml")), 0);
  EXPECT_EQ(dumpText(table_.get()), readFile(dataPath("all_forms.dump")));
}

TEST_F(DefsTest, DumpOfAClosedTableFails) {
  EXPECT_EQ(ZRSMDMssgDump(table_.get(), 0, nullptr), -9);
}

TEST_F(DefsTest, DumpOfTheWorkAreasShowsTheirMessage) {
  ASSERT_EQ(open(writeFile("w.sml", "S1F1 W\n")), 0);
  // The flag selects a work area in place of the definitions, which is why no [ITEM] section may
  // appear.
  const std::string built = dumpText(table_.get(), kMDDumpBuilt);
  EXPECT_NE(built.find("[MSSG(1)]"), std::string::npos);
  EXPECT_EQ(built.find("[ITEM]"), std::string::npos);
  EXPECT_NE(dumpText(table_.get(), kMDDumpMatched).find("[MSSG(2)]"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The samples and the fixtures, cut short anywhere

TEST_F(DefsTest, SamplesLoad) {
  for (const char* name : {"host.sml", "equip.sml"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(open(samplePath(name)), 0);
    // A loose lower bound, so messages can be added to the samples without touching the test.
    EXPECT_GT(table_->cmssg, 20);
    ZRSMDMssgClose(table_.get(), 0);
  }
}

TEST_F(DefsTest, TruncatedFilesLoadWithoutHarm) {
  std::vector<std::string> files = {samplePath("host.sml"), samplePath("equip.sml"), samplePath("host.csv"),
                                    samplePath("equip.csv")};
  // Every .sml and .csv fixture in the directory joins the list, so a new one is covered without a
  // change here.
  for (const auto& entry : fs::directory_iterator(std::string(PELMORA_TEST_DATA) + "/defs")) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".sml" || ext == ".csv") files.push_back(entry.path().string());
  }
  for (const std::string& file : files) {
    const std::string content = readFile(file);
    // An unreadable file would come back empty, leave just the cut at 0, and pass without having
    // been tried.
    ASSERT_FALSE(content.empty()) << file;
    const std::string ext = fs::path(file).extension().string();
    // Begins with an empty file and grows by 97 bytes, so the end falls at changing places within
    // a line. Even the empty file must open with 0.
    for (std::size_t cut = 0; cut <= content.size(); cut += 97) {
      const std::string path = writeFile("cut" + ext, content.substr(0, cut));
      const int32_t r = open(path);
      EXPECT_EQ(r, 0) << file << " cut at " << cut;
      // The text is not compared; producing it goes through whatever the cut file left in the
      // table.
      if (r == 0) dumpText(table_.get());
      ZRSMDMssgClose(table_.get(), 0);
    }
  }
}
