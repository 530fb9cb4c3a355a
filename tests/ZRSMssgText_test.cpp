/*
 * Checks the conversion between message bodies and text lines in both directions, and the format
 * table and element formatter behind it. On the way out, walk opens a parse cursor and calls
 * ZRSMssgGetItemText until it reports the end, collecting one depth and text per line. On the way
 * in, readLines opens a build cursor, adds lines with ZRSMssgAddItemText up to the first error,
 * and closes it to get the body's length. The notation is passed as flag bits, and further bits
 * ask for names, character sets or continuation lines. A round trip joins the two directions. The
 * definition hooks are global state, so the test that installs them also removes them.
 */
#include "ZRSMssg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HexText.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) { return pelmora_test::hexBytes(text); }

// Bodies are compared as hex text, so a failed check prints readable bytes.
std::string show(const Bytes& b) { return pelmora_test::hexText(b); }

struct Line {
  int32_t depth;
  std::string text;
  bool operator==(const Line&) const = default;
};
// GoogleTest uses this to print a mismatch, for example as 1:[  U4[1]=100].
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.depth << ":[" << l.text << "]";
}

// Walks a whole body and returns its lines; the last result must be -951.
std::vector<Line> walk(const Bytes& body, uint32_t flags, int32_t lineSize = 512,
                       MDTable* names = nullptr) {
  auto mc = std::make_unique<MssgCursor>();
  EXPECT_EQ(ZRSMssgParseOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()),
                             nullptr, nullptr, nullptr),
            0);
  // Set after opening, because the open call here passes no table. The walker asks it for names
  // only when the flags contain 0x80.
  mc->mdt = names;
  std::vector<Line> lines;
  // Sixteen bytes of # lie behind the size the function is told. They are compared after each
  // call, including the one that ends the walk.
  std::vector<char> buf(static_cast<size_t>(lineSize) + 16, '#');
  // Bounds a walk that would never report its end.
  for (int guard = 0; guard < 10000; ++guard) {
    const int32_t r =
        ZRSMssgGetItemText(mc.get(), flags, body.data(), nullptr, nullptr, buf.data(), lineSize);
    // Nothing is ever written past the line size.
    for (size_t i = static_cast<size_t>(lineSize); i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    if (r < 0) {
      EXPECT_EQ(r, -951);
      break;
    }
    // A result of 0 or more is the depth of the item just written, with 0 for the outermost level.
    lines.push_back({r, buf.data()});
  }
  ZRSMssgParseClose(mc.get(), 0, body.data());
  return lines;
}

// Encodes lines in one notation; returns the body or stops at the first error.
struct Read {
  // Result of the last line tried. After an error, body still holds the items of the lines before
  // it.
  int32_t result;
  Bytes body;
};
Read readLines(uint32_t flags, const std::vector<std::string>& lines) {
  auto mc = std::make_unique<MssgCursor>();
  // 262144 bytes, enough for the largest body built here, the 65540 bytes of the value buffer
  // test.
  Bytes buf(1 << 18);
  EXPECT_EQ(ZRSMssgBuildOpen(mc.get(), 0, buf.data(), static_cast<int32_t>(buf.size()), nullptr),
            0);
  int32_t r = 0;
  for (const std::string& l : lines) {
    r = ZRSMssgAddItemText(mc.get(), flags, buf.data(), l.c_str());
    if (r < 0) break;
  }
  // Close returns the length of the body, and the buffer is cut down to it.
  buf.resize(static_cast<size_t>(ZRSMssgBuildClose(mc.get(), 0, buf.data())));
  return {r, buf};
}

// Turns a notation number into flag bits for the walker and the reader, to be joined with others
// such as 0x80 or 0x4000.
constexpr uint32_t N(int n) { return ZRSMssgNotationFlags(n); }

// L[2] { U4 100, A "abc" }
const char* const kTwoItems = "01 02 B1 04 00 00 00 64 41 03 61 62 63";

}  // namespace

// ---------------------------------------------------------------------------
// Writing lines

TEST(ZRSMssgGetItemText, FourNotationsOfTheSameMessage) {
  // A head byte is the format code times 4 plus the number of length bytes: U4 is 054, or 44, so
  // 44 * 4 + 1 = 0xB1. A list's length counts its elements, while a data item's length counts
  // bytes.
  const Bytes body = hex(kTwoItems);
  struct Case {
    int notation;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {0, {{0, "L[2]"}, {1, "  U4[1]=100"}, {1, "  A[3]=\"abc\""}}},
      {1, {{0, "L2"}, {1, "  4U 100"}, {1, "  A \"abc\""}}},
      {2, {{0, "<L[2]"}, {1, "  <U4[1] 100>"}, {1, "  <A[3] \"abc\">"}}},
      {4, {{0, "<L,2"}, {1, "  U4[1]=100"}, {1, "  A[3]=\"abc\""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(body, N(c.notation)), c.want) << c.notation;
  // The notations without a form of their own behave as 0.
  for (int n : {3, 5, 6, 7}) EXPECT_EQ(walk(body, N(n)), cases[0].want) << n;
}

namespace {
// Names the received items in order, as the definition layer does.
const char* const* g_names = nullptr;
// Position of the next name to hand out. It must be set to 0 before a walk, and afterwards tells
// how often the hook was called.
int g_nameAt = 0;
// Ignores its arguments except def and hands out the names in turn. It does not look for an end,
// so g_names must hold at least one name for each item walked.
int32_t fakeNextItemDef(MDTable*, uint32_t, int32_t, int32_t, MDItemDef* def) {
  *def = MDItemDef{};
  std::strcpy(def->name, g_names[g_nameAt++]);
  return 0;
}
}  // namespace

// The name follows the count in notations 0 and 2, and a comma after the keyword in notation 1. In
// notation 4 only the list head uses the comma; its elements look as in notation 0.
TEST(ZRSMssgGetItemText, NamesFromTheDefinitionTable) {
  const char* const names[] = {"LST", "SVID", "TEXT"};
  MssgDefinitionHooks hooks;
  hooks.nextItemDef = fakeNextItemDef;
  ZRSMssgSetDefinitionHooks(&hooks);
  // Only a non-null pointer is needed. The fake hook does not look at the table, so the address of
  // an int will do.
  int table = 0;
  auto* mdt = reinterpret_cast<MDTable*>(&table);
  const Bytes body = hex(kTwoItems);
  struct Case {
    int notation;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, {"L[2]LST", "  U4[1]SVID=100", "  A[3]TEXT=\"abc\""}},
      {1, {"L2,LST", "  4U,SVID 100", "  A,TEXT \"abc\""}},
      {2, {"<L[2]LST", "  <U4[1]SVID 100>", "  <A[3]TEXT \"abc\">"}},
      {4, {"<L,2,LST", "  U4[1]SVID=100", "  A[3]TEXT=\"abc\""}},
  };
  for (const Case& c : cases) {
    g_names = names;
    // Starts over for each notation, since a walk over the body uses up the three names.
    g_nameAt = 0;
    const std::vector<Line> lines = walk(body, N(c.notation) | 0x80, 512, mdt);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].text, c.want[i]) << c.notation;
  }
  // Without 0x80 the table is not asked.
  g_nameAt = 0;
  EXPECT_EQ(walk(body, N(0), 512, mdt)[1].text, "  U4[1]=100");
  // Still 0: the hook was not called although the cursor had a table.
  EXPECT_EQ(g_nameAt, 0);
  // The hooks are global and this object is local to the test, so they are taken out before it
  // goes away.
  ZRSMssgSetDefinitionHooks(nullptr);
}

// A list that has all its elements stays open until another item arrives. In the third body the
// item 02 closes the inner list of one, and 03 then closes the outer list of two, which gives the
// depths 0, 1, 2, 1, 0.
TEST(ZRSMssgGetItemText, ListsCloseOnlyWhenTheNextItemArrives) {
  struct Case {
    const char* what;
    const char* body;
    std::vector<int32_t> depths;
  };
  const Case cases[] = {
      {"empty list then item", "01 00 A5 01 05", {0, 0}},
      {"empty list inside a list", "01 02 01 00 A5 01 05", {0, 1, 1}},
      {"list closes before the outer item", "01 02 01 01 A5 01 01 A5 01 02 A5 01 03",
       {0, 1, 2, 1, 0}},
      {"message ends inside a list", "01 03 A5 01 01", {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> depths;
    for (const Line& l : walk(hex(c.body), N(0))) depths.push_back(l.depth);
    EXPECT_EQ(depths, c.depths) << c.what;
  }
}

TEST(ZRSMssgGetItemText, NestingDeeperThan32StopsCounting) {
  // Forty lists of one element each around a single U1, which makes 41 lines.
  Bytes body;
  for (int i = 0; i < 40; ++i) body.insert(body.end(), {0x01, 0x01});
  body.insert(body.end(), {0xA5, 0x01, 0x07});
  // A size of 256 leaves room for the deepest indent, 2 * 32 = 64 blanks, and the head behind it.
  const std::vector<Line> lines = walk(body, N(0), 256);
  ASSERT_EQ(lines.size(), 41u);
  for (int i = 0; i <= 32; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)].depth, i);
  // The 33rd list is not pushed, so the next item finds the innermost list
  // full, and every list, each of one item, closes in turn; the depth starts
  // again from 0.
  EXPECT_EQ(lines[33].depth, 0);
  EXPECT_EQ(lines[40].depth, 7);
  EXPECT_EQ(lines[40].text, std::string(14, ' ') + "U1[1]=7");
}

TEST(ZRSMssgGetItemText, ValueTextsOfEachFormat) {
  struct Case {
    const char* what;
    int notation;
    const char* body;
    const char* want;
  };
  // Booleans are hex in notation 0 and letters in 2 and 4, where 02 is T just like 01. A text
  // containing a double quote is put in single quotes; one with both kinds goes into double quotes
  // without an escape. Format 022 begins with two bytes of character set that the count leaves
  // out, so the four bytes 00 08 41 42 show as K[2].
  const Case cases[] = {
      {"B", 0, "21 02 0A FF", "B[2]=0x0a,0xff"},
      {"T in notation 0", 0, "25 02 01 00", "T[2]=0x01,0x00"},
      {"T in notation 2", 2, "25 02 02 00", "<T[2] T,F>"},
      {"T in notation 4", 4, "25 02 01 00", "T[2]=T,F"},
      {"I1", 0, "65 02 FF 80", "I1[2]=-1,-128"},
      {"I2", 0, "69 02 80 00", "I2[1]=-32768"},
      {"I4", 0, "71 04 80 00 00 00", "I4[1]=-2147483648"},
      {"I8", 0, "61 08 80 00 00 00 00 00 00 00", "I8[1]=-9223372036854775808"},
      {"U1", 1, "A5 01 FF", "1U 255"},
      {"U2", 0, "A9 02 FF FF", "U2[1]=65535"},
      {"U4", 0, "B1 04 FF FF FF FF", "U4[1]=4294967295"},
      {"U8", 1, "A1 08 FF FF FF FF FF FF FF FF", "8U 18446744073709551615"},
      // One element of each integer format, the usual item of a long list.
      {"one I1 in notation 2", 2, "65 01 80", "<I1[1] -128>"},
      {"one I2 in notation 2", 2, "69 02 FF FE", "<I2[1] -2>"},
      {"one I4 in notation 2", 2, "71 04 7F FF FF FF", "<I4[1] 2147483647>"},
      {"one I8 in notation 4", 4, "61 08 80 00 00 00 00 00 00 00", "I8[1]=-9223372036854775808"},
      {"one U1 in notation 2", 2, "A5 01 00", "<U1[1] 0>"},
      {"one U2 in notation 1", 1, "A9 02 01 00", "2U 256"},
      {"one U4 in notation 2", 2, "B1 04 00 01 86 A0", "<U4[1] 100000>"},
      {"one U8 in notation 2", 2, "A1 08 FF FF FF FF FF FF FF FF", "<U8[1] 18446744073709551615>"},
      {"F8", 0, "81 08 3F F8 00 00 00 00 00 00", "F8[1]=1.50000000000000000e+00"},
      {"F4", 0, "91 04 3F C0 00 00", "F4[1]=1.50000000e+00"},
      {"F4 in notation 1", 1, "91 04 BF C0 00 00", "4F -1.50000000e+00"},
      {"empty U4", 0, "B1 00", "U4[0]="},
      {"empty A", 2, "41 00", "<A[0] \"\">"},
      {"text with a double quote", 0, "41 03 61 22 62", "A[3]='a\"b'"},
      {"text with both quotes", 0, "41 03 22 27 62", "A[3]=\"'b"},
      {"J", 0, "45 02 78 79", "J[2]=\"xy\""},
      {"22 plain", 0, "49 04 00 08 41 42", "K[2]=\"AB\""},
      {"22 in notation 4", 4, "49 04 00 08 41 42", "W[2]=\"AB\""},
  };
  for (const Case& c : cases) {
    const std::vector<Line> lines = walk(hex(c.body), N(c.notation));
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].text, c.want) << c.what;
  }
}

TEST(ZRSMssgGetItemText, CharacterSetShownWithFlag0x4000) {
  // Two texts of format 022, the first with character set 8, the second with set 0 and no
  // characters. Set 0 is shown without a number, hence M[0] and not M0[0].
  const Bytes body = hex("49 04 00 08 41 42 49 02 00 00");
  struct Case {
    int notation;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, {"M8[2]=\"AB\"", "M[0]=\"\""}},
      {1, {"K8 \"AB\"", "K \"\""}},
      {2, {"<M8[2] \"AB\">", "<M[0] \"\">"}},
      {4, {"W8[2]=\"AB\"", "W[0]=\"\""}},
  };
  for (const Case& c : cases) {
    const std::vector<Line> lines = walk(body, N(c.notation) | 0x4000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, c.want[0]) << c.notation;
    EXPECT_EQ(lines[1].text, c.want[1]) << c.notation;
  }
}

TEST(ZRSMssgGetItemText, ContinuationSplitsLongValues) {
  // 25 values of one byte. With flag 0x4 a line takes 20 numbers, so the item is spread over lines
  // of 20 and 5.
  Bytes body = {0xA5, 25};
  for (int i = 0; i < 25; ++i) body.push_back(static_cast<uint8_t>(i));
  const std::vector<Line> lines = walk(body, N(0) | 0x4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Line{0, "U1[25]=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19"}));
  // The separator stands in the column of the head's last character.
  EXPECT_EQ(lines[1], (Line{0, "      ,20,21,22,23,24"}));

  const std::vector<Line> two = walk(body, N(2) | 0x4);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text.back(), '9');  // no ">" while the value goes on
  EXPECT_EQ(two[1].text, "       ,20,21,22,23,24>");

  // A text continues in slices of 100 bytes, each in quotes under the first.
  Bytes text = {0x01, 0x01, 0x42, 0x00, 0xFA};
  for (int i = 0; i < 250; ++i) text.push_back(static_cast<uint8_t>('a' + i % 26));
  const std::vector<Line> t = walk(text, N(0) | 0x4);
  // One line for the list and three for the text: 250 bytes make slices of 100, 100 and 50, and
  // the later slices keep the depth of their item.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1].depth, 1);
  EXPECT_EQ(t[1].text.substr(0, 11), "  A[250]=\"a");
  // The head, two blanks and A[250]=", is 10 characters; 100 of text and the closing quote follow.
  EXPECT_EQ(t[1].text.size(), 10u + 100 + 1);
  EXPECT_EQ(t[2].depth, 1);
  // Offset 105 is the 5 head bytes, 01 01 for the list and 42 00 FA for the text, plus the 100
  // bytes already shown.
  EXPECT_EQ(t[2].text, std::string(9, ' ') + "\"" +
                           std::string(reinterpret_cast<char*>(&text[105]), 100) + "\"");
  EXPECT_EQ(t[3].text.size(), 9u + 50 + 2);
}

TEST(ZRSMssgGetItemText, ShortLinesEndInDotsAndAreNeverOverrun) {
  Bytes numbers = {0xA5, 25};
  for (int i = 0; i < 25; ++i) numbers.push_back(static_cast<uint8_t>(100 + i));
  const std::vector<Line> n = walk(numbers, N(0), 30);
  ASSERT_EQ(n.size(), 1u);
  // The size includes the terminating zero. Head, four numbers with commas and the dots are 7 + 16
  // + 3 = 26 characters; a fifth number would make 30, and with the terminator 31, one more than
  // the size.
  EXPECT_EQ(n[0].text, "U1[25]=100,101,102,103,...");

  Bytes text = {0x41, 200};
  for (int i = 0; i < 200; ++i) text.push_back('x');
  const std::vector<Line> t = walk(text, N(0), 40);
  ASSERT_EQ(t.size(), 1u);
  // 8 characters of head, 26 of text and 5 of ending make 39, which with the terminator fills the
  // 40. Notation 2 needs 9 and 6 instead, so 24 characters of text are left.
  EXPECT_EQ(t[0].text, "A[200]=\"" + std::string(26, 'x') + " ...\"");
  const std::vector<Line> t2 = walk(text, N(2), 40);
  EXPECT_EQ(t2[0].text, "<A[200] \"" + std::string(24, 'x') + " ...\">");

  // One number cut like a list of them, in either notation.
  const Bytes one = hex("A1 08 FF FF FF FF FF FF FF FF");
  // Twenty digits do not fit behind the head in a line of 20. The number is left out as a whole,
  // because a part of it would read as a different value.
  EXPECT_EQ(walk(one, N(0), 20)[0].text, "U8[1]=...");
  EXPECT_EQ(walk(one, N(2), 20)[0].text, "<U8[1] ...>");

  // Even a line too small for the head stays inside its buffer.
  for (int32_t size : {1, 2, 5, 9}) {
    // Lack of room shortens a line but does not drop it: the list with two elements still gives 3
    // lines, and 200 bytes of text in slices of 100 still give 2.
    EXPECT_EQ(walk(hex(kTwoItems), N(0), size).size(), 3u) << size;
    EXPECT_EQ(walk(text, N(2) | 0x4, size).size(), 2u) << size;
  }
}

TEST(ZRSMssgGetItemText, FailuresOfTheWalker) {
  const Bytes body = hex("41 05 41");
  auto mc = std::make_unique<MssgCursor>();
  char line[64];
  // The cursor is zero-filled but was never opened. xeps gives the place of the failure beside the
  // result: 830 here, 832 for the null line buffer below.
  EXPECT_EQ(ZRSMssgGetItemText(mc.get(), 0, body.data(), nullptr, nullptr, line, 64), -9);
  EXPECT_EQ(mc->xeps, 830);
  ZRSMssgParseOpen(mc.get(), 0, body.data(), 3, nullptr, nullptr, nullptr);
  EXPECT_EQ(ZRSMssgGetItemText(mc.get(), 0, body.data(), nullptr, nullptr, nullptr, 64), -28);
  EXPECT_EQ(mc->xeps, 832);
  // The head announces 5 bytes and one is there. Getting -7 here also shows that the call with the
  // null buffer left the cursor at the item.
  EXPECT_EQ(ZRSMssgGetItemText(mc.get(), 0, body.data(), nullptr, nullptr, line, 64), -7);
}

TEST(ZRSMssgGetItemText, FormAndCountOut) {
  const Bytes body = hex(kTwoItems);
  auto mc = std::make_unique<MssgCursor>();
  ZRSMssgParseOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()), nullptr,
                   nullptr, nullptr);
  char line[64];
  // No item here has these values, so an output left unset would be noticed.
  uint32_t form = 99;
  int32_t count = 99;
  ASSERT_EQ(ZRSMssgGetItemText(mc.get(), 0, body.data(), &form, &count, line, 64), 0);
  EXPECT_EQ(form, 0u);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(ZRSMssgGetItemText(mc.get(), 0, body.data(), &form, &count, line, 64), 1);
  EXPECT_EQ(form, 054u);
  // Counted in elements, not bytes: the item has 4 bytes and a count of 1.
  EXPECT_EQ(count, 1);
}

// ---------------------------------------------------------------------------
// Reading lines

TEST(ZRSMssgAddItemText, TypedLinesEncodeAsItems) {
  struct Case {
    int notation;
    const char* line;
    const char* want;
  };
  // For data items the values decide and the bracketed count does not: U4[1]SVID=1,2,3 encodes 3 *
  // 4 = 12 bytes, or 0C. A list has nothing but its count, and a bare L is an empty list. Names
  // and a closing "..." are passed over. K and W without a number store character set 8, as M8
  // does. A lone > in notations 2 and 4 is accepted and adds nothing.
  const Case cases[] = {
      {0, "U4[1]SVID=1,2,3", "B1 0C 00 00 00 01 00 00 00 02 00 00 00 03"},
      {0, "U4[1]SVID=1,2,3,...", "B1 0C 00 00 00 01 00 00 00 02 00 00 00 03"},
      {0, "U4[3]=1, 2 ,3", "B1 0C 00 00 00 01 00 00 00 02 00 00 00 03"},
      {4, "T[2]X=T,F", "25 02 01 00"},
      {0, "T[3]=0x01,F,T", "25 03 01 00 01"},
      {2, "<L[3]NAME", "01 03"},
      {1, "L2,X", "01 02"},
      {0, "L[2]", "01 02"},
      {0, "L", "01 00"},
      {4, "<L,2,LST", "01 02"},
      {0, "A[3]=\"abc\"", "41 03 61 62 63"},
      {0, "A[3]='a\"b'", "41 03 61 22 62"},
      {0, "A=abc def", "41 07 61 62 63 20 64 65 66"},
      {0, "A[3]=\"ab", "41 02 61 62"},
      {0, "A", "41 00"},
      {2, "<A[3] \"abc\">", "41 03 61 62 63"},
      {2, "<A[3] abc>", "41 03 61 62 63"},
      {1, "A,NAME \"abc\"", "41 03 61 62 63"},
      {0, "B[2]=0x01,0xff", "21 02 01 FF"},
      {0, "I1[2]=-128,127", "65 02 80 7F"},
      {0, "I2[1]=-2", "69 02 FF FE"},
      {0, "I4[1]=+7", "71 04 00 00 00 07"},
      {0, "I8[1]=-9223372036854775808", "61 08 80 00 00 00 00 00 00 00"},
      {0, "U8[1]=18446744073709551615", "A1 08 FF FF FF FF FF FF FF FF"},
      {0, "U2[1]=65535", "A9 02 FF FF"},
      {0, "F4[1]=1.5", "91 04 3F C0 00 00"},
      {0, "F8[1]=-2", "81 08 C0 00 00 00 00 00 00 00"},
      {0, " \t U1[1]=7", "A5 01 07"},
      {2, "<U4[1] 100>", "B1 04 00 00 00 64"},
      {2, "<U4[0] >", "B1 00"},
      {1, "4U,SVID 100", "B1 04 00 00 00 64"},
      {1, "8S -1", "61 08 FF FF FF FF FF FF FF FF"},
      {0, "U4[0]=", "B1 00"},
      {0, "U4", "B1 00"},
      {0, "M8[2]=\"AB\"", "49 04 00 08 41 42"},
      {0, "K[2]=AB", "49 04 00 08 41 42"},
      {0, "M7[2]=\"AB\"", "49 04 00 07 41 42"},
      {4, "W[2]=\"AB\"", "49 04 00 08 41 42"},
      {2, "> ", ""},
      {4, ">", ""},
  };
  for (const Case& c : cases) {
    const Read r = readLines(N(c.notation), {c.line});
    EXPECT_EQ(r.result, 0) << c.line;
    EXPECT_EQ(show(r.body), c.want) << c.line;
  }
}

TEST(ZRSMssgAddItemText, FieldsThatDoNotScanOrFitAreErrors) {
  struct Case {
    int notation;
    const char* line;
  };
  // The integer cases lie one past the limits of their types, such as 256 for U1 and -129 for I1.
  // One bad field refuses the whole line, and an empty field as in "=,5" counts as bad. The lone >
  // is an error here because notation 0 has no closing lines.
  const Case cases[] = {
      {0, "X[1]=1"},       {0, ">"},
      {0, "U1[1]=256"},    {0, "I1[1]=128"},
      {0, "I1[1]=-129"},   {0, "I2[1]=32768"},
      {0, "U2[1]=65536"},  {0, "U4[1]=-1"},
      {0, "U4[1]=4294967296"},
      {0, "I4[1]=2147483648"},
      {0, "I8[1]=9223372036854775808"},
      {0, "U8[1]=18446744073709551616"},
      {0, "U4[2]=1,x"},    {0, "U2[2]=,5"},
      {0, "B[1]=zz"},      {0, "B[1]=0x100"},
      {0, "F4[1]=1e39"},   {0, "F8[1]=abc"},
      {0, "T[1]=0xQ"},     {1, "4U abc"},
      {0, "M99999[1]=x"},
  };
  for (const Case& c : cases) {
    // A fresh cursor for each line, so that xerr and mbp come from that line alone.
    auto mc = std::make_unique<MssgCursor>();
    Bytes buf(64);
    ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 64, nullptr);
    EXPECT_EQ(ZRSMssgAddItemText(mc.get(), N(c.notation), buf.data(), c.line), -22) << c.line;
    EXPECT_EQ(mc->xerr, -22) << c.line;
    // mbp still at 0 means that not even the item's head was written.
    EXPECT_EQ(mc->mbp, 0) << c.line;
  }
}

TEST(ZRSMssgAddItemText, AFailedFieldNeverTakesThePreviousLinesValue) {
  // A reader that kept its old value when a field fails would encode 7 a second time. The body
  // must end after the first item.
  const Read r = readLines(N(0), {"U4[1]=7", "U4[1]=oops"});
  EXPECT_EQ(r.result, -22);
  EXPECT_EQ(show(r.body), "B1 04 00 00 00 07");
}

TEST(ZRSMssgAddItemText, FailuresOfTheReader) {
  auto mc = std::make_unique<MssgCursor>();
  Bytes buf(4);
  EXPECT_EQ(ZRSMssgAddItemText(mc.get(), 0, buf.data(), "U1=1"), -9);
  EXPECT_EQ(mc->xeps, 730);
  ZRSMssgBuildOpen(mc.get(), 0, buf.data(), 4, nullptr);
  EXPECT_EQ(ZRSMssgAddItemText(mc.get(), 0, buf.data(), "Q=1"), -22);
  EXPECT_EQ(mc->xeps, 732);
  // One U4 value takes 2 + 4 = 6 bytes and the buffer has 4. The earlier -22 does not block the
  // cursor; each call reports its own reason.
  EXPECT_EQ(ZRSMssgAddItemText(mc.get(), 0, buf.data(), "U4=1"), -28);
  // 16777216 is one more than the three length bytes of an item can state.
  EXPECT_EQ(ZRSMssgAddItemText(mc.get(), 0, buf.data(), "L[16777216]"), -7);
}

TEST(ZRSMssgAddItemText, KeepsAsManyValuesAsTheValueBufferHolds) {
  // 16400 values are 16 more than the reader keeps. The surplus is dropped and the line still
  // succeeds.
  std::string line = "U4=";
  for (int i = 0; i < 16400; ++i) line += std::to_string(i) + ",";
  const Read r = readLines(N(0), {line});
  ASSERT_EQ(r.result, 0);
  // The low two bits of B3 announce three length bytes, because 65536 is one more than two bytes
  // can state.
  EXPECT_EQ(show(Bytes(r.body.begin(), r.body.begin() + 4)), "B3 01 00 00");  // 16384 x 4
  EXPECT_EQ(r.body.size(), 4u + 65536);
}

TEST(ZRSMssgAddItemText, WalkerLinesReadBackToTheSameBody) {
  // The body covers integer limits, an empty list, nested lists and a text with both kinds of
  // quote. 0.1 as F8 and -0.1 as F4 have no exact binary form; they come back bit for bit because
  // 18 and 9 significant digits are written.
  const Bytes body = hex(
      "01 06 21 02 0A FF 25 02 01 00 41 05 68 27 22 20 21 01 03 65 02 80 7F 69 02 80 01 "
      "71 04 80 00 00 01 01 00 61 08 80 00 00 00 00 00 00 01 A1 08 FF FF FF FF FF FF FF FF "
      "01 04 81 08 3F B9 99 99 99 99 99 9A 91 04 BD CC CC CD A5 02 00 FF A9 04 00 01 FF FF "
      "B1 04 FF FF FF FF 49 04 00 08 41 42 45 01 7A");
  // No flag 0x4000 is needed: the format 022 text has character set 8, the one K and W are read
  // back with.
  for (int notation : {0, 1, 2, 4}) {
    std::vector<std::string> lines;
    for (const Line& l : walk(body, N(notation))) lines.push_back(l.text);
    const Read r = readLines(N(notation), lines);
    EXPECT_EQ(r.result, 0) << notation;
    EXPECT_EQ(show(r.body), show(body)) << notation;
  }
}

TEST(ZRSMssgCharsetText, WalkerShowsLocalTextAndReaderConvertsBack) {
  // Character set 2 and the bytes E3 81 82, which are one character in UTF-8.
  const Bytes body = hex("49 05 00 02 E3 81 82");
  const std::vector<Line> lines = walk(body, N(0) | 0x4000);
  ASSERT_EQ(lines.size(), 1u);
  // The same character takes two bytes in the local text, 82 A0. The count remains that of the 3
  // stored bytes, and the text is filled up to it with a blank.
  EXPECT_EQ(lines[0].text, "M2[3]=\"\x82\xA0 \"");
  // Reading turns the two local bytes back into three, so the item length is 2 for the character
  // set plus 3, or 05.
  const Read r = readLines(N(0), {"M2[2]=\"\x82\xA0\""});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(show(r.body), "49 05 00 02 E3 81 82");
}

namespace {

// The formatter takes elements in the machine's own byte order, unlike the big-endian bytes of a
// body, so they are copied from a variable instead of being spelled out.
template <typename T>
Bytes hostBytes(T value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

}  // namespace

// The one format table and the one element formatter that every place
// showing items uses: each format's keyword in the three notations that
// differ, and one element in each of the four element styles (item lines,
// item lines with letters for booleans, the definition dump, the window).
TEST(ZRSMssgFormats, KeywordsAndOneElementInEveryStyle) {
  struct Case {
    uint32_t code;
    const char* sml;        // notations 0 and 2
    const char* notation1;
    const char* notation4;  // and CSV files
    Bytes element;          // host order
    const char* line;
    const char* letters;
    const char* dump;
    const char* view;
  };
  // Lists and texts have no text for a single element, so their styles are empty. The two line
  // styles differ only for T. The dump fills T up to two characters, and dump and view write
  // floats with fewer digits; view puts a second blank before the positive F8.
  const Case cases[] = {
      {000, "L", "L", "<L", {}, "", "", "", ""},
      {010, "B", "B", "B", {0xA5}, "0xa5", "0xa5", "0xa5", "0xa5"},
      {011, "T", "T", "T", {0x01}, "0x01", "T", "T ", "0x01"},
      {020, "A", "A", "A", {'x'}, "", "", "", ""},
      {021, "J", "J", "J", {'x'}, "", "", "", ""},
      {022, "K", "K", "W", {'x'}, "", "", "", ""},
      {030, "I8", "8S", "I8", hostBytes<int64_t>(-2), "-2", "-2", "-2", "-2"},
      {031, "I1", "1S", "I1", hostBytes<int8_t>(-128), "-128", "-128", "-128", "-128"},
      {032, "I2", "2S", "I2", hostBytes<int16_t>(-300), "-300", "-300", "-300", "-300"},
      {034, "I4", "4S", "I4", hostBytes<int32_t>(-70000), "-70000", "-70000", "-70000", "-70000"},
      {040, "F8", "8F", "F8", hostBytes(1.5), "1.50000000000000000e+00",
       "1.50000000000000000e+00", " 1.50000000000000e+00", "  1.500000000000000e+00"},
      {044, "F4", "4F", "F4", hostBytes(-0.25f), "-2.50000000e-01", "-2.50000000e-01",
       "-2.500000e-01", " -2.50000e-01"},
      {050, "U8", "8U", "U8", hostBytes(UINT64_MAX), "18446744073709551615", "18446744073709551615",
       "18446744073709551615", "18446744073709551615"},
      {051, "U1", "1U", "U1", {200}, "200", "200", "200", "200"},
      {052, "U2", "2U", "U2", hostBytes<uint16_t>(60000), "60000", "60000", "60000", "60000"},
      {054, "U4", "4U", "U4", hostBytes(4000000000u), "4000000000", "4000000000", "4000000000",
       "4000000000"},
  };
  for (const Case& c : cases) {
    const int32_t index = ZRSMssgFormatIndex(c.code);
    ASSERT_GE(index, 0) << std::oct << c.code;
    // The row found through a code must carry that same code, since the keywords below are looked
    // up by row.
    EXPECT_EQ(SecsFormatTable[static_cast<size_t>(index)].code, c.code);
    EXPECT_STREQ(ZRSMssgFormatKeyword(0, index), c.sml) << c.sml;
    EXPECT_STREQ(ZRSMssgFormatKeyword(2, index), c.sml) << c.sml;
    EXPECT_STREQ(ZRSMssgFormatKeyword(1, index), c.notation1) << c.sml;
    EXPECT_STREQ(ZRSMssgFormatKeyword(4, index), c.notation4) << c.sml;
    const std::pair<const SecsElementStyle*, const char*> styles[] = {
        {&kSecsElementLine, c.line},
        {&kSecsElementLineLetters, c.letters},
        {&kSecsElementDump, c.dump},
        {&kSecsElementView, c.view},
    };
    for (const auto& [style, want] : styles) {
      char text[64];
      // Filled with # so that an empty result passes only if the function wrote the terminator
      // itself.
      std::memset(text, '#', sizeof text);
      const int32_t n = ZRSMssgElementText(text, sizeof text, c.code, c.element.data(), *style);
      EXPECT_STREQ(text, want) << c.sml;
      EXPECT_EQ(n, static_cast<int32_t>(std::strlen(want))) << c.sml;
    }
  }
  // M is K's code shown with its character set; a code without a format
  // has no keyword and no element text.
  EXPECT_STREQ(ZRSMssgFormatKeyword(0, kSecsIndexM), "M");
  // Notation 0 tells M from K, but notations 1 and 4 have one keyword for both rows.
  EXPECT_STREQ(ZRSMssgFormatKeyword(1, kSecsIndexM), "K");
  EXPECT_STREQ(ZRSMssgFormatKeyword(4, kSecsIndexM), "W");
  EXPECT_EQ(ZRSMssgFormatIndex(033), -22);
  // The old content must be gone after the call, so a caller that shows the buffer without looking
  // at the result does not show a stale value.
  char text[8] = "old";
  EXPECT_EQ(ZRSMssgElementText(text, sizeof text, 033, "\x01\x02\x03\x04", kSecsElementLine), 0);
  EXPECT_STREQ(text, "");
}

// An element text is cut where the buffer ends, and its length says so.
TEST(ZRSMssgFormats, ElementTextIsCutAtTheBuffersEnd) {
  const double value = -1.5;
  char text[8];
  // Seven characters and the terminator fill the 8 bytes. The result is the length stored, not the
  // length the full text would need, as snprintf would report.
  EXPECT_EQ(ZRSMssgElementText(text, sizeof text, 040, &value, kSecsElementView), 7);
  EXPECT_STREQ(text, " -1.500");
  const uint32_t big = 4000000000u;
  // The size passed in sets the limit, not the array: 4 leaves room for three digits. The cut text
  // still looks like a number, so the buffer must be large enough where the value matters.
  EXPECT_EQ(ZRSMssgElementText(text, 4, 054, &big, kSecsElementLine), 3);
  EXPECT_STREQ(text, "400");
}
