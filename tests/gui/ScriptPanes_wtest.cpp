// The listing and variables panes in the running window: the listing of
// Start and reload, the mark moved by the scenario worker and the program
// list, the labels and grid refreshed from the script, and the switches
// that Start and Stop throw.
#include "ScriptWindowFixture.h"

#include <QScrollBar>

namespace {

// Lines of the listing that carry the mark.
int MarkCount(const QString& listing) {
  int n = 0;
  for (const QString& line : listing.split(QLatin1Char('\n'))) n += line.startsWith(QLatin1Char('>')) ? 1 : 0;
  return n;
}

int NextLine() { return g_simInfo.nextLine != nullptr ? *g_simInfo.nextLine : -1; }

TEST_F(ScriptWindowTest, ListingOfStartAndReload) {
  ASSERT_TRUE(StartWithScript("PROG MAIN\n  SET %01=7\nEND\n")) << Trace().toStdString();
  // The program list chose MAIN: its PROG line is marked.
  EXPECT_EQ(Seq()->LineCount(), 3);
  EXPECT_EQ(ListingLine(0), ">    1: PROG MAIN");
  EXPECT_EQ(Seq()->MarkedLine(), 0);
  Seq()->ShowListing();
  EXPECT_EQ(Seq()->Listing()->toPlainText(), "     1: PROG MAIN\n     2:   SET %01=7\n     3: END");
  EXPECT_EQ(Seq()->LineCount(), 3);
  EXPECT_EQ(Seq()->MarkedLine(), -1);
  EXPECT_TRUE(Seq()->Listing()->isReadOnly());
  EXPECT_EQ(Seq()->Listing()->lineWrapMode(), QPlainTextEdit::NoWrap);

  // A reload shows the file as it is now.
  dir_.write("main.ssl", "PROG MAIN\r\n  SET %01=7\r\n  SET %02=8\r\nEND\r\n");
  ASSERT_TRUE(Click(Button(IDC_RELOAD_SEQUENCE)));
  EXPECT_EQ(Seq()->LineCount(), 4);
  EXPECT_EQ(ListingLine(2), "     3:   SET %02=8");
  EXPECT_EQ(ListingLine(3), "     4: END");
}

TEST_F(ScriptWindowTest, NoScriptGivesAnEmptyListing) {
  ASSERT_TRUE(StartWithScript("")) << Trace().toStdString();
  EXPECT_EQ(Seq()->Listing()->toPlainText(), "");
  EXPECT_EQ(Seq()->MarkedLine(), -1);
}

TEST_F(ScriptWindowTest, StepMovesTheMarkFromStatementToStatement) {
  ASSERT_TRUE(StartWithScript("PROG MAIN\nSET %01=1\nSET %02=2\n\nSET %03=3\nSET %04=4\nEND\n"))
      << Trace().toStdString();
  ASSERT_TRUE(SelectHost());
  ASSERT_TRUE(WaitUntil([this] { return IdleRow(); }));
  // The first step stops on the PROG line.
  Click(Button(IDC_STEP));
  ASSERT_TRUE(WaitUntil([this] { return g_nSeqState.load() == 12 && Button(IDC_STEP)->isEnabled(); }));
  EXPECT_EQ(Seq()->MarkedLine(), 0);
  EXPECT_TRUE(ListingLine(0).startsWith(">    1:"));
  std::vector<int> marks{0};
  for (int i = 0; i < 3; ++i) {
    const int before = Seq()->MarkedLine();
    Click(Button(IDC_STEP));
    ASSERT_TRUE(WaitUntil([this, before] {
      return g_nSeqState.load() == 12 && Seq()->MarkedLine() != before && Button(IDC_STEP)->isEnabled();
    })) << i;
    // The mark stands on the line the engine runs next, and nowhere else.
    EXPECT_EQ(Seq()->MarkedLine(), NextLine());
    EXPECT_TRUE(ListingLine(Seq()->MarkedLine()).startsWith(QLatin1Char('>')));
    EXPECT_EQ(MarkCount(Seq()->Listing()->toPlainText()), 1);
    EXPECT_GT(Seq()->MarkedLine(), marks.back());
    marks.push_back(Seq()->MarkedLine());
  }
  // Each mark's line is a statement of the script, blank lines passed over.
  for (int m : marks) EXPECT_FALSE(ListingLine(m).endsWith(QLatin1String(": "))) << m;
  // The old marks are blanks again.
  EXPECT_TRUE(ListingLine(0).startsWith("     1:"));

  Click(Button(IDC_RUN));
  ASSERT_TRUE(WaitUntil([this] { return IdleRow(); }));
  // After the run the last mark stays.
  EXPECT_GE(Seq()->MarkedLine(), marks.back());
  EXPECT_EQ(MarkCount(Seq()->Listing()->toPlainText()), 1);
}

TEST_F(ScriptWindowTest, ChoosingAProgramScrollsItsProgLineToTheTop) {
  std::string script = "PROG FIRST\n";
  for (int i = 0; i < 80; ++i) script += "SET %01=" + std::to_string(i) + "\n";
  script += "END\nPROG SECOND\n";
  for (int i = 0; i < 80; ++i) script += "SET %02=" + std::to_string(i) + "\n";
  script += "END\n";
  ASSERT_TRUE(StartWithScript(script)) << Trace().toStdString();
  QComboBox* programs = Combo(IDC_FUNCTION);
  ASSERT_EQ(programs->count(), 2);
  programs->setCurrentIndex(1);
  emit programs->activated(1);
  const int progLine = 82;  // 0-based line of "PROG SECOND"
  ASSERT_EQ(Seq()->MarkedLine(), progLine);
  EXPECT_EQ(ListingLine(progLine), ">   83: PROG SECOND");
  EXPECT_EQ(Seq()->Listing()->verticalScrollBar()->value(), progLine);
  EXPECT_EQ(Seq()->FirstVisibleLine(), progLine);
  // Back to the first: its line at the top, the second's mark gone.
  programs->setCurrentIndex(0);
  emit programs->activated(0);
  EXPECT_EQ(Seq()->MarkedLine(), 0);
  EXPECT_EQ(Seq()->FirstVisibleLine(), 0);
  EXPECT_EQ(MarkCount(Seq()->Listing()->toPlainText()), 1);
}

TEST_F(ScriptWindowTest, StartRefreshesAndOpensTheGridStopClosesIt) {
  ASSERT_TRUE(StartWithScript("PROG MAIN\nSET !DX=5\nSET %01=7\nSET &01=1.5\nSET $01=\"abc\"\nEND\n"))
      << Trace().toStdString();
  CGridCtrl* grid = Dat()->Grid();
  EXPECT_TRUE(Dat()->TimerRunning());
  EXPECT_TRUE(grid->IsEditable());
  ASSERT_TRUE(SelectHost());
  Click(Button(IDC_RUN));
  ASSERT_TRUE(WaitUntil([this] { return IdleRow(); }));
  const int64_t ticks = Dat()->RefreshCount();
  ASSERT_TRUE(WaitUntil([this, ticks] { return Dat()->RefreshCount() > ticks; }));
  EXPECT_TRUE(Dat()->Label2()->text().contains("!DX=0x0005")) << Dat()->Label2()->text().toStdString();
  EXPECT_EQ(grid->GetItemText(2, 1), "         7");
  EXPECT_EQ(grid->GetItemText(2, 3), "  1.50000e+00");
  EXPECT_EQ(grid->GetItemText(2, 4), "abc");

  Click(Button(IDC_START));  // Stop
  ASSERT_TRUE(WaitUntil([] { return g_nSimState.load() == 0; }));
  EXPECT_FALSE(Dat()->TimerRunning());
  EXPECT_FALSE(grid->IsEditable());
  // The last values stay in view.
  EXPECT_EQ(grid->GetItemText(2, 1), "         7");
}

// At the window's default size every value of the two label lines is in
// view, also with the widest values and a long message name: a line that is
// too wide goes on in a further line, broken between values, and the grid
// starts below the labels.
TEST_F(ScriptWindowTest, LabelsShowEveryValueAtTheDefaultSize) {
  ASSERT_TRUE(StartWithScript("PROG MAIN\nEND\n")) << Trace().toStdString();
  EXPECT_EQ(frame_->size(), QSize(852, 614));
  Dat()->KillTimer(kDatTimerId);  // the texts below stay
  ScriptSysValues widest{};
  widest.dv = 0x7FFF;
  widest.sc = 127;
  widest.fc = 255;
  widest.sf = 0x7FFF;
  widest.er = 3;
  widest.dx = 0x7FFF;
  widest.sd = 65535;
  widest.xd = 65535;
  widest.sx = 0x7FFFFFFF;
  const std::string longName(31, 'N');
  const ScriptSysValues* const cases[] = {nullptr, &widest};  // the empty forms, then the widest
  for (const ScriptSysValues* sys : cases) {
    const QString first = QString::fromLatin1(DatLabel1Text(sys, sys != nullptr ? "S127F255" : "").c_str());
    const QString second = QString::fromLatin1(DatLabel2Text(sys, sys != nullptr ? longName.c_str() : "").c_str());
    Dat()->SetLabelTexts(first, second);
    QCoreApplication::processEvents();
    int bottom = 0;
    for (auto [label, whole] : {std::pair{Dat()->Label1(), first}, std::pair{Dat()->Label2(), second}}) {
      const QFontMetrics metrics(label->font());
      // Nothing left out, nothing cut at the pane's edge.
      EXPECT_EQ(label->text().simplified(), whole.simplified());
      EXPECT_LE(label->geometry().right(), Dat()->width() - 1);
      const QStringList lines = label->text().split(QLatin1Char('\n'));
      for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width()) << line.toStdString();
      }
      if (lines.size() > 1) {
        EXPECT_GE(label->height(), static_cast<int>(lines.size()) * metrics.lineSpacing());
      }
      EXPECT_GE(label->y(), bottom);
      bottom = label->geometry().bottom() + 1;
    }
    EXPECT_GE(Dat()->Grid()->y(), bottom);
    EXPECT_GT(Dat()->Grid()->height(), 0);
  }
  // The message name of the widest case went on in a line of its own.
  EXPECT_TRUE(Dat()->Label2()->text().contains(QString::fromLatin1(("\n!MN=" + longName).c_str())))
      << Dat()->Label2()->text().toStdString();
}

}  // namespace
