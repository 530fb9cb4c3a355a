// The trace pane in the main window: lines handed in from a second thread,
// trimming in blocks, the held thumb, following the end, clearing and the
// last-line command.
#include "MainWindowFixture.h"
#include "TrcView.h"

#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>

#include <atomic>
#include <thread>

namespace {

class TracePaneTest : public MainWindowTest {
 protected:
  // The base SetUp runs before Start. A failed ASSERT here makes GoogleTest skip the test body, so
  // the tests use frame_ and pane_ without checking them again.
  void SetUp() override {
    MainWindowTest::SetUp();
    frame_ = Start();
    ASSERT_NE(frame_, nullptr);
    pane_ = frame_->MainView()->TrcView();
    ASSERT_NE(pane_, nullptr);
  }

  // Hands lines first..last ("line N") to the pane from a second thread and
  // waits until the pane has taken them all.
  void Feed(int first, int last) {
    // Written by the writer and read by the GUI thread, hence atomic. The writer holds references
    // to this function's locals, so it must be joined before they go out of scope.
    std::atomic<bool> done{false};
    std::thread writer([&]() {
      for (int i = first; i <= last; ++i) {
        const std::string line = "line " + std::to_string(i) + "\r\n";
        pane_->OnAppTrace(line.c_str());
      }
      done = true;
    });
    // Waiting this way keeps the GUI thread's events running while the writer works; a bare join
    // would block them. EXPECT rather than ASSERT matters: a timeout must still reach the join, as
    // destroying a joinable std::thread ends the process. Flush comes after the join, when no
    // further line can arrive.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return done.load(); }, 60000));
    writer.join();
    pane_->Flush();
  }

  QString FirstLine() { return pane_->List()->document()->firstBlock().text(); }
  // The final line end leaves an empty block behind it, so the last text is one block earlier.
  QString LastLine() { return pane_->List()->document()->lastBlock().previous().text(); }

  // Presses or releases the vertical thumb with the mouse.
  void Thumb(bool press) {
    QScrollBar* bar = pane_->List()->verticalScrollBar();
    QStyleOptionSlider opt;
    // The option is filled by hand because QScrollBar's own initStyleOption is protected. The
    // style then works out where the handle lies for the current range and value, which change as
    // lines come in.
    opt.initFrom(bar);
    opt.subControls = QStyle::SC_All;
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
    if (press) {
      QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, handle.center());
    } else {
      QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, handle.center());
    }
  }

  CMainFrame* frame_ = nullptr;
  CTrcView* pane_ = nullptr;
};

TEST_F(TracePaneTest, TrimsAThousandLinesAboveTheLimit) {
  Feed(0, 9999);
  EXPECT_EQ(pane_->LineCount(), 10000);
  EXPECT_EQ(FirstLine(), "line 0");
  EXPECT_EQ(LastLine(), "line 9999");
  // Batches, never a repaint per line.
  EXPECT_LT(pane_->List()->BatchCount(), 1000);
  Feed(10000, 10000);
  EXPECT_EQ(pane_->LineCount(), 9001);
  EXPECT_EQ(pane_->List()->document()->blockCount(), 9002);  // and the empty last line
  EXPECT_EQ(FirstLine(), "line 1000");
  EXPECT_EQ(LastLine(), "line 10000");
}

TEST_F(TracePaneTest, NothingIsTrimmedWhileTheThumbIsHeld) {
  Feed(1, 9990);
  Thumb(true);
  ASSERT_EQ(pane_->List()->State().vScrollCode, kScrollThumbTrack);
  Feed(9991, 12344);
  EXPECT_EQ(pane_->LineCount(), 12344);
  EXPECT_EQ(FirstLine(), "line 1");
  Thumb(false);
  ASSERT_EQ(pane_->List()->State().vScrollCode, kScrollEnd);
  Feed(12345, 12345);
  EXPECT_EQ(pane_->LineCount(), 9345);
  EXPECT_EQ(FirstLine(), "line 3001");
}

TEST_F(TracePaneTest, FollowsTheEndOnlyWhileItIsInView) {
  QScrollBar* bar = pane_->List()->verticalScrollBar();
  Feed(1, 500);
  // Without a range to scroll, the next check would hold trivially as 0 == 0.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(10);
  Feed(501, 600);
  EXPECT_EQ(bar->value(), 10);
  // The command not only jumps to the end but puts it back in view, so the next lines are followed
  // again.
  ASSERT_TRUE(Choose(frame_, ID_VIEW_LAST_LINE));
  EXPECT_EQ(bar->value(), bar->maximum());
  Feed(601, 700);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(TracePaneTest, ClearingStartsTheCountAgain) {
  Feed(1, 50);
  // Handed over just before the clearing and without a Flush, this line must vanish as well; if it
  // turned up later, the final count would be 3, not 2.
  pane_->OnAppTrace("queued\r\n");
  ASSERT_TRUE(Choose(frame_, ID_VIEW_CLEAR_TRACE));
  EXPECT_EQ(pane_->LineCount(), 0);
  EXPECT_TRUE(pane_->List()->toPlainText().isEmpty());
  Feed(51, 52);
  EXPECT_EQ(pane_->LineCount(), 2);
}

// One trace text must stay one block and count once, or the line count and the document's blocks
// would drift apart.
TEST_F(TracePaneTest, LoneLineBreaksNeitherSplitNorCount) {
  pane_->OnAppTrace("a\nb\rc\r\n");
  EXPECT_EQ(pane_->LineCount(), 1);
  EXPECT_EQ(FirstLine(), QString::fromUtf8("a\u240Ab\u240Dc"));
}

TEST_F(TracePaneTest, FirstClickSelectsNothing) {
  Feed(1, 20);
  CEditList* list = pane_->List();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  // Focus may arrive through later events, so it is awaited before the selection and firstFocus
  // are checked.
  EXPECT_TRUE(QTest::qWaitFor([&]() { return list->hasFocus(); }, 5000));
  EXPECT_FALSE(list->textCursor().hasSelection());
  EXPECT_EQ(list->State().firstFocus, 0);
}

}  // namespace
