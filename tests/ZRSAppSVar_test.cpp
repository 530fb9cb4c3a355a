// Script variables, system values, expansion, the RESERVE lookup and item
// values, on an engine started with a real condition file and script.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "EngineTestUtil.h"
#include "ZRWTime.h"

namespace {

using namespace enginetest;

// Checks how script text turns into values, on an engine started with a program that does nothing.
// Tests set variables through ZRSAppSetVariable or write g_zrsScript directly, then compare what
// the expansion, index, value, RESERVE and item functions make of them. Strings are written $,
// integers % and reals &, with kinds 0, 1 and 2 in the calls. The start in SetUp has to come
// first, since the system values come from the engine and its message fields.
constexpr const char* kMain = "PROG MAIN\nEND\n";

class ScriptVar : public ScriptEngineTest {
 protected:
  void SetUp() override {
    ScriptEngineTest::SetUp();
    // A fatal failure inside startScript only leaves that helper; the macro makes SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(startScript(kMain));
  }
  static std::string expand(const char* text, std::size_t size = 4096) {
    // Filled with 'x' so that text left without its terminator would show up in the comparison.
    std::vector<char> out(size, 'x');
    ZRSAppScriptExpand(text, out.data(), out.size());
    return out.data();
  }
  static void setInteger(int32_t index, int64_t v) { ZRSAppSetVariable(1, index, &v); }
  static void setReal(int32_t index, double v) { ZRSAppSetVariable(2, index, &v); }
};

TEST_F(ScriptVar, ExpansionTable) {
  setInteger(5, 42);
  setInteger(12, 7);
  ZRSAppSetVariable(0, 5, "text");
  setReal(2, 1.5);
  // Stream in the high byte, function in the low one: S1F3 is 0x0103, which !SF prints in hex and
  // !CD as a name.
  g_zrsScript.inbox.sf = (1 << 8) | 3;
  g_zrsScript.inbox.devid = 0x8001;
  // The two halves are read separately, !SD giving 3 and !XD giving 9, while !SX prints all 32
  // bits.
  g_zrsScript.inbox.sysbytes = (3 << 16) | 9;
  std::strcpy(g_zrsScript.messageName, "S1F3_Q");
  ASSERT_EQ(ZRSAppScriptStart(0, &info_, "MAIN"), 0);  // !DX at -1
  struct Case {
    const char* text;
    std::string want;
  };
  // A doubled sign yields the sign itself and suppresses the variable. An index takes one or two
  // digits, and a bracketed one may itself be a variable.
  const Case cases[] = {
      {"v=%05", "v=42"},
      {"%%05", "%05"},
      {"%5.", "42."},
      {"%123", "73"},  // %12 then "3"
      {"[%07]", "[]"},  // unset integer: nothing
      {"$05/$$05", "text/$05"},
      {"&02", "1.5"},
      {"&03|", "|"},  // unset real: nothing
      {"$[%12]", ""},  // $07 is empty
      {"!!TM", "!TM"},
      {"!tm", "!tm"},  // only upper-case names expand
      {"!T3", "5000"},
      {"!DX", "-1"},
      {"!SF", "0x0103"},
      {"!CD", "S1F3"},
      {"!MN", "S1F3_Q"},
      {"!DV !SD !XD !SX", "32769 3 9 0x00030009"},
      {"$ % & ! $x", "$ % & ! $x"},
      {"$[7", "$[7"},  // no closing bracket: no variable
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.want) << c.text;
  // The seconds of !TM are the clock's.
  const int64_t before = ZRWTimeNow();
  // The clock is read before and after, so a second that ticks over during the expansion cannot
  // fail the test.
  const int64_t tm = std::stoll(expand("!TM"));
  EXPECT_GE(tm, before);
  EXPECT_LE(tm, ZRWTimeNow());
  // As a number, !DX gives the low 16 bits of -1, where the expansion prints "-1"; here the name
  // may be lower case.
  EXPECT_EQ(ZRSAppScriptSystemValue("!dx"), 65535);
  EXPECT_EQ(ZRSAppScriptSystemValue("!CD"), -1);
  EXPECT_EQ(ZRSAppScriptSystemValue("!TMX"), -1);
}

TEST_F(ScriptVar, ExpansionStaysInsideItsBuffer) {
  ZRSAppSetVariable(0, 1, std::string(255, 'a').c_str());
  // Ten bytes hold nine letters and the terminator, so the cut falls inside the first variable.
  EXPECT_EQ(expand("$01$01", 10), std::string(9, 'a'));
  // A double-byte character is never cut.
  ZRSAppSetVariable(0, 2, "ab\x95\x5C");
  // Three bytes are free, enough for "ab" and the lead byte only, so the whole character is left
  // out.
  EXPECT_EQ(expand("$02", 4), "ab");
  EXPECT_EQ(expand("\x95\x5C%05", 64), "\x95\x5C");
}

TEST_F(ScriptVar, VarIndex) {
  setInteger(3, 7);
  EXPECT_EQ(ZRSAppScriptVarIndex("$[%03]"), 7);
  // Unlike the expansion, which stops after two digits, this reads all three. The result must lie
  // in 0 to 99, also when it comes from a variable, or it is -1.
  EXPECT_EQ(ZRSAppScriptVarIndex("$005"), 5);
  EXPECT_EQ(ZRSAppScriptVarIndex("%5"), 5);
  EXPECT_EQ(ZRSAppScriptVarIndex("&[42]"), 42);
  EXPECT_EQ(ZRSAppScriptVarIndex("$100"), -1);
  EXPECT_EQ(ZRSAppScriptVarIndex("$[4"), -1);
  EXPECT_EQ(ZRSAppScriptVarIndex("$x"), -1);
  setInteger(3, 150);
  EXPECT_EQ(ZRSAppScriptVarIndex("$[%03]"), -1);
  setInteger(3, (int64_t{1} << 32) + 9);  // the low 32 bits
  EXPECT_EQ(ZRSAppScriptVarIndex("$[%03]"), 9);
}

TEST_F(ScriptVar, ReadingValues) {
  struct IntCase {
    const char* text;
    int64_t want;
  };
  // An x or 0x prefix selects hex, reading stops at the first character that is no digit, no
  // digits at all give 0, and overflow saturates.
  const IntCase parse[] = {{"x1F", 31}, {"0X1f", 31}, {"-12", -12}, {"12AB", 12}, {"", 0},
                           {"abc", 0},  {"x", 0},     {"99999999999999999999", INT64_MAX}};
  for (const auto& c : parse) EXPECT_EQ(ZRSAppScriptParseInteger(c.text), c.want) << c.text;
  EXPECT_DOUBLE_EQ(ZRSAppScriptParseReal("2.5e1"), 25.0);
  EXPECT_DOUBLE_EQ(ZRSAppScriptParseReal("x10"), 16.0);
  EXPECT_DOUBLE_EQ(ZRSAppScriptParseReal("junk"), 0.0);

  setReal(1, 2.5);
  // Halves round upwards, not away from zero: 2.5 gives 3 but -2.5 gives -2.
  EXPECT_EQ(ZRSAppScriptGetInteger("&01"), 3);
  setReal(1, -2.5);
  EXPECT_EQ(ZRSAppScriptGetInteger("&01"), -2);
  setReal(1, 1e300);
  EXPECT_EQ(ZRSAppScriptGetInteger("&01"), INT64_MAX);  // saturated, never undefined
  EXPECT_EQ(ZRSAppScriptGetInteger("%09"), 0);          // unset
  EXPECT_EQ(ZRSAppScriptGetInteger("&09"), 0);
  EXPECT_DOUBLE_EQ(ZRSAppScriptGetReal("&09"), 0.0);
  // A string variable is parsed by the same rules as literal text, so hex 20 becomes 32.
  ZRSAppSetVariable(0, 4, "0x20");
  EXPECT_EQ(ZRSAppScriptGetInteger("$04"), 32);
  EXPECT_EQ(ZRSAppScriptGetInteger("$[200]"), 0);
  EXPECT_EQ(ZRSAppScriptGetInteger("!T3"), 5000);
  EXPECT_EQ(ZRSAppScriptGetInteger("!CD"), 0);
  EXPECT_EQ(ZRSAppScriptGetInteger("!t3"), 5000);  // any case as a value
}

TEST_F(ScriptVar, MatchReserve) {
  ReserveTable& t = g_zrsScript.reserve;
  t.count = 2;
  t.sf[0] = 1 << 8;          // S1F0
  t.sf[1] = (1 << 8) | 3;    // S1F3
  // The exact entry wins although the S1F0 wildcard stands before it; function 0 stands for the
  // whole stream and is the fallback for S1F5.
  EXPECT_EQ(ZRSAppScriptMatchReserve((1 << 8) | 3), 1);
  EXPECT_EQ(ZRSAppScriptMatchReserve(0x8000 | (1 << 8) | 3), 1);  // W-bit ignored
  EXPECT_EQ(ZRSAppScriptMatchReserve((1 << 8) | 5), 0);
  EXPECT_EQ(ZRSAppScriptMatchReserve((2 << 8) | 5), -1);
  t.count = 2;
  t.sf[0] = 0;               // S0F0
  t.sf[1] = 5;               // S0F5
  // Stream 0 matches any stream, so S0F5 takes S6F5 ahead of the catch-all S0F0, which gets S6F11.
  EXPECT_EQ(ZRSAppScriptMatchReserve((6 << 8) | 5), 1);
  EXPECT_EQ(ZRSAppScriptMatchReserve((6 << 8) | 11), 0);
  // A message code of 0 matches nothing, even with an S0F0 entry in the table.
  EXPECT_EQ(ZRSAppScriptMatchReserve(0), -1);
  t.count = 0;
}

TEST_F(ScriptVar, ItemValue) {
  ItemRecord records[3]{};
  // The leading zero makes these format codes octal.
  records[0].format = 051;  // U1
  records[1].format = 052;  // U2
  records[2].format = 020;  // A
  // The 16 extra bytes are a guard: they must still hold 0xEE after writes at the very end of the
  // value area.
  std::vector<uint8_t> buffer(kZRSAppItemValueSize + 16, 0xEE);
  uint8_t* b = buffer.data();
  // Returns the element count, and the byte after the last value is zeroed, no longer 0xEE.
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V", "1,2,3", b, records, 0), 3);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 0}));

  // The number after the semicolon is the first element to set. The result counts from element 0,
  // so two values at offset 2 give 4.
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V;2", "7,8", b, records, 1), 4);
  uint16_t u2[4];
  std::memcpy(u2, b, sizeof u2);
  EXPECT_EQ(u2[2], 7);
  EXPECT_EQ(u2[3], 8);

  // Variables are read as values, and texts are expanded.
  int64_t v = 9;
  ZRSAppSetVariable(1, 1, &v);
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V", "%01,x10", b, records, 0), 2);
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(b[1], 16);
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "T", "n=%01", b, records, 2), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(b), "n=9");

  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V", "", b, records, 0), -2);
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "NOSUCH", "1", b, nullptr, 0), -1);

  // Offsets: the result never exceeds the buffer's elements; an offset
  // outside it stores nothing.
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V;100000", "1", b, records, 0), -7);
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V;-1", "1", b, records, 0), -7);
  // Offsets count elements, not bytes: 32767 is the last U2 slot in 65536 bytes, so the second
  // value is dropped.
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V;32767", "1,2", b, records, 1), 32768);
  // Only elements 65534 and 65535 are left, so 1 and 2 are stored and 3 and 4 dropped.
  EXPECT_EQ(ZRSAppScriptParseItemValue(0, "V;65534", "1,2,3,4", b, records, 0), 65536);
  EXPECT_EQ(b[65534], 1);
  EXPECT_EQ(b[65535], 2);
  EXPECT_EQ(buffer[kZRSAppItemValueSize], 0xEE);  // nothing written past the buffer
}

TEST_F(ScriptVar, SetAndGetVariables) {
  int64_t v = 255;
  ZRSAppSetVariable(1, 5, &v);
  int64_t other = 1;
  ZRSAppSetVariable(1, 100, &other);
  ZRSAppSetVariable(1, -1, &other);
  ZRSAppSetVariable(0, 3, std::string(300, 'z').c_str());
  // One flat block of 100 fixed-size rows, cast to a row pointer for the call; string 3 therefore
  // starts at 3 * kZRSAppStringSize.
  std::vector<char> strings(100 * kZRSAppStringSize);
  std::vector<int64_t> ints(100);
  std::vector<double> reals(100);
  char texts[2 * kZRSAppStringSize];
  ScriptSysValues sys{};
  g_zrsScript.inbox.devid = 0xFFFF;
  g_zrsScript.inbox.sf = (6 << 8) | 11;
  ZRSAppGetVariables(reinterpret_cast<char(*)[kZRSAppStringSize]>(strings.data()), ints.data(), reals.data(),
                     texts, &sys);
  EXPECT_EQ(ints[5], 255);
  EXPECT_EQ(ints[4], INT64_MIN);
  EXPECT_EQ(reals[0], -1e308);
  // The 300 letters were cut to the 255 a string variable holds.
  EXPECT_EQ(std::strlen(&strings[3 * kZRSAppStringSize]), 255u);
  EXPECT_STREQ(texts, "S6F11");
  // The top bit of the device ID is masked off here, whereas !DV expands with it.
  EXPECT_EQ(sys.dv, 0x7FFF);
  EXPECT_EQ(sys.sc, 6);
  EXPECT_EQ(sys.fc, 11);
  EXPECT_EQ(sys.sf, 0x060B);
  ZRSAppGetVariables(nullptr, nullptr, nullptr, nullptr, nullptr);  // every pointer may be null
}

}  // namespace
