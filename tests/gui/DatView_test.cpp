// The script panes' texts without widgets: the listing lines, the variables
// pane's label lines and cell texts, and the reading of typed numbers.
#include "ScriptText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lines stored as the script store keeps them: text, "\n", NUL.
struct StoredScript {
  std::vector<char> text;
  std::vector<int32_t> offsets;
  explicit StoredScript(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      offsets.push_back(static_cast<int32_t>(text.size()));
      text.insert(text.end(), line.begin(), line.end());
      text.push_back('\n');
      text.push_back('\0');
    }
  }
  std::string Listing() const {
    return SeqListingText(text.data(), text.size(), offsets.data(), static_cast<int32_t>(offsets.size()));
  }
};

TEST(SeqListing, EachStoredLineIsOneListingLine) {
  const StoredScript script({"PROG MAIN", "  SET %01=7", "END"});
  EXPECT_EQ(script.Listing(), "     1: PROG MAIN\n     2:   SET %01=7\n     3: END");
}

TEST(SeqListing, CrLfLinesAndEdges) {
  // A stored CR LF line still gives one listing line.
  EXPECT_EQ(StoredScript({"PROG A\r", "END\r"}).Listing(), "     1: PROG A\n     2: END");
  EXPECT_EQ(StoredScript({}).Listing(), "");
  EXPECT_EQ(SeqListingText(nullptr, 0, nullptr, 3), "");
  // Line numbers past four digits widen the field.
  std::vector<std::string> many(10000, "X");
  const std::string listing = StoredScript(many).Listing();
  EXPECT_NE(listing.find("\n  9999: X\n  10000: X"), std::string::npos);
  // An offset outside the text shows an empty line, never reads past it.
  StoredScript bad({"A"});
  bad.offsets.push_back(1 << 20);
  EXPECT_EQ(bad.Listing(), "     1: A\n     2: ");
}

TEST(DatLabels, EmptyFormsAndValues) {
  const auto blanks = [](int n) { return std::string(static_cast<std::size_t>(n), ' '); };
  // Each empty field is its width of blanks, then the gap to the next name.
  EXPECT_EQ(DatLabel1Text(nullptr, ""), "Variables   !DV=" + blanks(6 + 3) + "!SC=" + blanks(5 + 3) + "!FC=" +
                                            blanks(5 + 3) + "!SF=" + blanks(6 + 7) + "!CD=");
  EXPECT_EQ(DatLabel2Text(nullptr, ""), "!ER=" + blanks(5 + 3) + "!DX=" + blanks(6 + 3) + "!SD=" + blanks(5 + 3) +
                                            "!XD=" + blanks(5 + 3) + "!SX=" + blanks(10 + 3) + "!MN=");
  ScriptSysValues sys{};
  sys.dv = 1;
  sys.sc = 1;
  sys.fc = 2;
  sys.sf = 0x102;
  sys.er = 3;
  sys.dx = 5;
  sys.sd = 0;
  sys.xd = 42;
  sys.sx = 0x2a;
  EXPECT_EQ(DatLabel1Text(&sys, "S1F2"),
            "Variables   !DV=0x0001   !SC=    1   !FC=    2   !SF=0x0102      !CD=S1F2");
  EXPECT_EQ(DatLabel2Text(&sys, "MAIN"), "!ER=    3   !DX=0x0005   !SD=    0   !XD=   42   !SX=0x0000002a  !MN=MAIN");
  sys.dx = -1;
  EXPECT_EQ(DatLabel2Text(&sys, ""), "!ER=    3   !DX=    -1   !SD=    0   !XD=   42   !SX=0x0000002a  !MN=");
}

TEST(DatCells, IntegerAndRealTexts) {
  struct Case {
    int64_t value;
    const char* dec;
    const char* hex;
  };
  const Case cases[] = {
      {7, "         7", "0x00000007"},
      {-1, "        -1", "0xffffffffffffffff"},
      {0x123456789, "4886718345", "0x123456789"},
      {kZRSAppIntegerUnset, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DatIntegerText(1, c.value), c.dec) << c.value;
    EXPECT_EQ(DatIntegerText(2, c.value), c.hex) << c.value;
  }
  EXPECT_EQ(DatRealText(1.5), "  1.50000e+00");
  EXPECT_EQ(DatRealText(-2.5e-10), " -2.50000e-10");
  EXPECT_EQ(DatRealText(kZRSAppRealUnset), "");
  EXPECT_NE(DatRealText(-1e307), "");  // only the exact unset value is empty
}

TEST(DatCells, TypedNumbersSaturateAndNothingReadIsZero) {
  struct Case {
    const char* text;
    bool hex;
    int64_t value;
  };
  const Case cases[] = {
      {"255", false, 255},
      {"ff", true, 255},
      {"0xff", true, 255},
      {"-12abc", false, -12},
      {"x", false, 0},
      {"", false, 0},
      {"zz", true, 0},
      {"99999999999999999999", false, LLONG_MAX},
      {"-99999999999999999999", false, LLONG_MIN},
      {"fffffffffffffffffffff", true, -1},
      {"-1", true, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(DatReadInteger(c.text, c.hex), c.value) << c.text;
  EXPECT_EQ(DatReadReal("2.5"), 2.5);
  EXPECT_EQ(DatReadReal("abc"), 0.0);
  EXPECT_EQ(DatReadReal("1e400"), HUGE_VAL);
}

}  // namespace
