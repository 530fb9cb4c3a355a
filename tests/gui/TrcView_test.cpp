// The trace pane's bookkeeping and line text, and the main form's small
// decisions, without a window.
#include "MainFormText.h"
#include "TrcView.h"
#include "ZRSAppS.h"

#include <gtest/gtest.h>

namespace {

// EditListAppend adds n to the count and returns how many lines must go from the front. Above
// 10000 it takes blocks of 1000 until the count is back within the limit: 12344 + 1 = 12345 is
// 2345 over, so three blocks go and 9345 stay.
TEST(EditListAppendTest, TrimsWholeBlocksBackToTheLimit) {
  struct Case {
    int countBefore;
    int n;
    bool dragging;
    int trimmed;
    int countAfter;
  };
  const Case cases[] = {
      {9999, 1, false, 0, 10000},      // at the limit: nothing
      {10000, 1, false, 1000, 9001},   // one above: one block
      {12344, 1, false, 3000, 9345},   // after a drag: as many blocks as needed
      {10000, 1, true, 0, 10001},      // while dragging: nothing
      {20000, 0, false, 10000, 10000}, // a text without a line end still trims
      {0, 3, false, 0, 3},
  };
  for (const Case& c : cases) {
    EditListState s;
    s.lineCount = c.countBefore;
    if (c.dragging) s.vScrollCode = kScrollThumbTrack;
    EXPECT_EQ(EditListAppend(s, c.n), c.trimmed) << c.countBefore << "+" << c.n;
    EXPECT_EQ(s.lineCount, c.countAfter);
  }
  EditListState h;
  h.lineCount = 10000;
  h.hScrollCode = kScrollThumbTrack;  // the horizontal thumb holds it too
  EXPECT_EQ(EditListAppend(h, 1), 0);
}

// CR and LF end a line only as a pair; alone, each turns into its visible control picture. In
// "\r\r\n" the first CR is therefore shown and the second belongs to the line end. Tab passes
// unchanged, other control bytes such as 0x01 and 0x7f are made visible too.
TEST(TraceDisplayTextTest, OnlyCrLfEndsALine) {
  EXPECT_EQ(TraceDisplayText("abc\r\n"), QStringLiteral("abc\n"));
  EXPECT_EQ(TraceDisplayText("a\nb\r\n"), QString::fromUtf8("a\u240Ab\n"));
  EXPECT_EQ(TraceDisplayText("a\rb\r\r\n"), QString::fromUtf8("a\u240Db\u240D\n"));
  EXPECT_EQ(TraceDisplayText("t\tx\x01\x7f\r\n"), QString::fromUtf8("t\tx\u2401\u2421\n"));
  EXPECT_EQ(TraceDisplayText("\x83\x65\x83\x58\x83\x67\r\n"), QString::fromUtf8("テスト\n"));  // CP932
  EXPECT_EQ(TraceDisplayText("no end"), QStringLiteral("no end"));
}

TEST(MainViewRulesTest, StatusLabelColour) {
  struct Case {
    int state;
    uint32_t flags;
    int brush;
  };
  // State 3 gives brush 0 with or without SIMINFO_HSMS, while states 1 and 4 get brush 1 only with
  // the flag; -1 means no brush.
  const Case cases[] = {{-1, SIMINFO_HSMS, -1}, {0, SIMINFO_HSMS, -1}, {1, SIMINFO_HSMS, 1},
                        {2, SIMINFO_HSMS, 1},   {3, SIMINFO_HSMS, 0},  {4, SIMINFO_HSMS, 1},
                        {1, 0, -1},             {3, 0, 0},             {4, 0, -1}};
  for (const Case& c : cases) EXPECT_EQ(StatusBrushIndex(c.state, c.flags), c.brush) << c.state << " " << c.flags;
}

// Marked and unmarked texts have equal width, because two blanks stand where " *" would. Cutting
// leaves a text of two characters or fewer as it is, even one that is only the mark.
TEST(MainViewRulesTest, DeviceIdTexts) {
  EXPECT_EQ(DeviceIdText(1, 0), "0x0001 (    1)  ");
  EXPECT_EQ(DeviceIdText(0x1a, 1), "0x001a (   26) *");
  EXPECT_EQ(CutDeviceIdMark("0x0001 (    1) *"), "0x0001 (    1)");
  EXPECT_EQ(CutDeviceIdMark(" *"), " *");
  EXPECT_EQ(CutDeviceIdMark("x"), "x");
}

TEST(MainViewRulesTest, PathsAgainstTheConditionDirectory) {
  EXPECT_EQ(PathAgainst("/d", "defs/a.sml"), "/d/defs/a.sml");
  EXPECT_EQ(PathAgainst("/d", "/abs/a.sml"), "/abs/a.sml");
  EXPECT_EQ(PathAgainst("", "defs/a.sml"), "defs/a.sml");
}

// The description's own parentheses stay, and the patterns follow in a second pair with blanks for
// semicolons, since Qt reads the patterns from the last pair.
TEST(MainViewRulesTest, FileFiltersKeepTheirDescription) {
  EXPECT_EQ(FileFilterToNameFilters(QStringLiteral("Operation condition file (*.ini)|*.ini||")),
            QStringList({"Operation condition file (*.ini) (*.ini)"}));
  EXPECT_EQ(FileFilterToNameFilters(QStringLiteral("Message file (*.sml;*.csv)|*.sml;*.csv||")),
            QStringList({"Message file (*.sml;*.csv) (*.sml *.csv)"}));
}

}  // namespace
