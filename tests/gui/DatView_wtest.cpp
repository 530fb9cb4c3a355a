// The variables pane and its grid on real widgets: the grid's shape, its
// DPI arithmetic and dragged borders, a refresh from the engine's variables
// and cells typed back into them.
#include "DatView.h"
#include "GridCtrl.h"
#include "GuiTestUtil.h"
#include "GuiUtil.h"
#include "PelmoraApp.h"
#include "ZRSAppSInternal.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Runs the event loop until the condition holds or the time is up, and returns whether it held.
// The 20 seconds are only an upper bound: a condition that is met returns at once.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

// Gives each test a fresh pane and empty engine variables. The variables live in the engine and
// not in the pane, so they are cleared before the pane is built and again after it is gone;
// otherwise values of one test would show up in the next.
class DatViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bEnglish = 1;
    g_bViewsOk = 1;
    ZRSAppScriptClearVariables();
    view_ = std::make_unique<CDatView>();
    view_->resize(700, 400);
    view_->OnInitialUpdate();
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    grid_ = view_->Grid();
    ASSERT_NE(grid_, nullptr);
  }
  void TearDown() override {
    // grid_ was taken from this view and must not be used from here on.
    view_.reset();
    ZRSAppScriptClearVariables();
  }

  // The open in-place editor (it has the focus), or null.
  QLineEdit* Editor() const {
    // Focus alone is not enough: the line edit must lie inside this grid, and it must be visible,
    // because Qt hides a closed editor first and deletes it later from the event loop.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    return editor != nullptr && grid_->viewport()->isAncestorOf(editor) && editor->isVisible() ? editor : nullptr;
  }
  // Opens the cell's editor by typing its first character, types the rest.
  QLineEdit* StartTyping(int row, int column, const QString& text) {
    // The helpers count rows and columns as the grid's own methods do, with the header row and the
    // number column as 0, while Qt's table counts data cells only. Row 6, column 2 is Qt's cell
    // (5, 1) and shows variable %05.
    grid_->setCurrentCell(row - 1, column - 1);
    grid_->setFocus();
    // The first key goes to the viewport, where it opens the editor; the rest must go to the
    // editor itself, which then has the focus.
    QTest::keyClicks(grid_->viewport(), text.left(1));
    QLineEdit* editor = nullptr;
    // The wait is short because a grid that is not editable runs it out in full: null is then the
    // expected answer.
    if (!WaitFor([&] { return (editor = Editor()) != nullptr; }, 2000)) return nullptr;
    QTest::keyClicks(editor, text.mid(1));
    return editor;
  }
  // Ends the edit with Enter; the delegate commits from the event loop.
  static void Submit(QLineEdit* editor) {
    // The editor may be deleted while the event loop runs. The guarded pointer turns null then, so
    // the wait below never touches a dead widget; a hidden editor counts as closed too.
    QPointer<QLineEdit> open(editor);
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return open.isNull() || !open->isVisible(); }));
    // The pane hears of the edit from the event queue.
    QApplication::processEvents();
  }
  // Puts text into a cell's in-place editor and ends the edit with Enter.
  void TypeInto(int row, int column, const QString& text) {
    grid_->setCurrentCell(row - 1, column - 1);
    grid_->setFocus();
    // Opens the editor without a key, so the text can be anything, including characters that have
    // no key. A failed ASSERT in this helper leaves only the helper, and the test goes on with its
    // next line.
    grid_->edit(grid_->model()->index(row - 1, column - 1));
    QLineEdit* editor = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (editor = Editor()) != nullptr; }));
    // With everything selected, the insert replaces the cell's old text instead of adding to it.
    editor->selectAll();
    editor->insert(text);
    Submit(editor);
  }

  std::unique_ptr<CDatView> view_;
  CGridCtrl* grid_ = nullptr;
};

TEST_F(DatViewTest, GridShapeHeadersAndWidths) {
  EXPECT_EQ(g_bViewsOk, 1);
  EXPECT_EQ(grid_->Id(), kDatGridId);
  // One header row and 100 variables: row r shows variable r - 1, so row 1 is numbered 0 and row
  // 100 is numbered 99.
  EXPECT_EQ(grid_->GetRowCount(), 101);
  EXPECT_EQ(grid_->GetColumnCount(), 5);
  EXPECT_EQ(grid_->GetFixedRowCount(), 1);
  EXPECT_EQ(grid_->GetFixedColumnCount(), 1);
  // The widths and heights below are plain numbers that hold only at a factor of 1.0, so the test
  // stops here at any other scale.
  ASSERT_DOUBLE_EQ(grid_->m_dScaleX, 1.0);
  ASSERT_DOUBLE_EQ(grid_->m_dScaleY, 1.0);
  const char* headers[] = {"No", "% (Dec)", "% (Hex)", "&", "      $"};
  const int widths[] = {35, 73, 73, 91, 373};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(grid_->GetItemText(0, c), headers[c]) << c;
    EXPECT_EQ(grid_->GetColumnWidth(c), widths[c]) << c;
  }
  // What is drawn follows what is stored.
  EXPECT_EQ(grid_->verticalHeader()->width(), 35);
  // Qt's section 3 is grid column 4, because the number column is drawn by the vertical header and
  // is not a Qt column.
  EXPECT_EQ(grid_->horizontalHeader()->sectionSize(3), 373);
  // Header formats centred but the text column's; cells right but the number
  // column's centre and the text column's default.
  EXPECT_EQ(grid_->GetItemFormat(0, 1), kGridFmtCenter | 0x28u);
  EXPECT_EQ(grid_->GetItemFormat(0, 4), kGridFmtLeft | 0x28u);
  EXPECT_EQ(grid_->GetItemFormat(5, 0), kGridFmtCenter | 0x28u);
  EXPECT_EQ(grid_->GetItemFormat(5, 3), kGridFmtRight | 0x28u);
  EXPECT_EQ(grid_->GetItemFormat(5, 4), kGridFmtDefault);
  EXPECT_EQ(grid_->GetItemText(1, 0), "0");
  EXPECT_EQ(grid_->GetItemText(100, 0), "99");
  EXPECT_EQ(grid_->GetDefCellHeight(GridDefCell::Normal), 16);
  EXPECT_EQ(grid_->GetRowHeight(7), 16);
  EXPECT_FALSE(grid_->IsEditable());
  // The grid fills the pane below the labels.
  EXPECT_EQ(grid_->geometry().top(), 28);
  // QRect's bottom and right are the last pixel inside, hence the minus one.
  EXPECT_EQ(grid_->geometry().bottom(), view_->height() - 1);
  EXPECT_EQ(grid_->geometry().right(), view_->width() - 1);
  EXPECT_EQ(view_->Label1()->geometry().right(), view_->width() - 1);
}

TEST_F(DatViewTest, LabelsShowTheirEmptyFormsUntilTheFirstTick) {
  EXPECT_EQ(view_->Label1()->text().toStdString(), DatLabel1Text(nullptr, ""));
  EXPECT_EQ(view_->Label2()->text().toStdString(), DatLabel2Text(nullptr, ""));
  EXPECT_TRUE(view_->Label2()->text().startsWith("!ER=        !DX="));
  // The tick is called by hand, so the refresh happens at a known point. The label's values come
  // from the engine, so only its beginning is compared.
  view_->OnTimer(kDatTimerId);
  EXPECT_TRUE(view_->Label1()->text().startsWith("Variables   !DV=0x")) << view_->Label1()->text().toStdString();
}

TEST_F(DatViewTest, RefreshShowsEachVariableInItsColumnsFormat) {
  const int64_t i7 = 7;
  const int64_t minus1 = -1;
  const double r15 = 1.5;
  // The first argument picks the kind (1 integer, 2 real, 0 text), the second the variable's
  // number. An integer fills two cells: variable 1 appears in row 2 as decimal in column 1 and as
  // hexadecimal in column 2.
  ZRSAppSetVariable(1, 1, &i7);
  ZRSAppSetVariable(1, 2, &minus1);
  ZRSAppSetVariable(2, 1, &r15);
  ZRSAppSetVariable(0, 1, "abc");
  // Japanese text from the engine is decoded (CP932 82 A0 is "あ").
  ZRSAppSetVariable(0, 2, "\x82\xa0");
  view_->OnTimer(kDatTimerId);
  EXPECT_EQ(grid_->GetItemText(2, 1), "         7");
  EXPECT_EQ(grid_->GetItemText(2, 2), "0x00000007");
  EXPECT_EQ(grid_->GetItemText(3, 1), "        -1");
  EXPECT_EQ(grid_->GetItemText(3, 2), "0xffffffffffffffff");
  EXPECT_EQ(grid_->GetItemText(2, 3), "  1.50000e+00");
  EXPECT_EQ(grid_->GetItemText(2, 4), "abc");
  EXPECT_EQ(grid_->GetItemText(3, 4), QString::fromUtf8("あ"));
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(grid_->GetItemText(1, c), "") << c;  // unset
  // The kinds are separate stores: variable 2 has an integer and a text here, but its real was
  // never set.
  EXPECT_EQ(grid_->GetItemText(3, 3), "");

  // Unset again: the cells empty.
  ZRSAppScriptClearVariables();
  view_->OnTimer(kDatTimerId);
  EXPECT_EQ(grid_->GetItemText(2, 1), "");
  EXPECT_EQ(grid_->GetItemText(2, 3), "");
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // False lets the event go on to the widget, so counting does not stop the painting.
    return false;
  }
};

// Each of the 100 rows has four cells that change. Qt gathers update requests until the event loop
// runs, so one paint must cover them all; a repaint forced per cell would raise the count.
TEST_F(DatViewTest, ATickOfFourHundredCellsPaintsTheGridOnce) {
  for (int v = 0; v < 100; ++v) {
    const int64_t i = v * 1000;
    const double r = v + 0.25;
    ZRSAppSetVariable(1, v, &i);
    ZRSAppSetVariable(2, v, &r);
    ZRSAppSetVariable(0, v, "text");
  }
  // Paints still pending from the set-up are done before the counter is installed, so they are not
  // counted.
  QApplication::processEvents();
  PaintCounter counter;
  grid_->viewport()->installEventFilter(&counter);
  view_->OnTimer(kDatTimerId);
  ASSERT_TRUE(WaitFor([&] { return counter.paints >= 1; }));
  // Further rounds of the event loop give a second paint the chance to arrive and be counted.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 1);
  grid_->viewport()->removeEventFilter(&counter);
}

TEST_F(DatViewTest, TypedCellsGoBackIntoTheirVariables) {
  grid_->SetEditable(true);
  // "ff" in the hexadecimal column of row 6 is %05 = 255.
  QLineEdit* editor = StartTyping(6, 2, "ff");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "ff");
  Submit(editor);
  // The cell keeps the text as it was typed; the padded 0x form comes from a refresh.
  EXPECT_EQ(grid_->GetItemText(6, 2), "ff");
  EXPECT_EQ(ZRSAppScriptLoadInteger(5), 255);

  TypeInto(1, 3, "2.5");
  EXPECT_EQ(ZRSAppScriptLoadReal(0), 2.5);
  TypeInto(3, 1, "  -42 ");
  EXPECT_EQ(ZRSAppScriptLoadInteger(2), -42);
  // Text without a number stores 0; it does not leave the earlier -42 in place.
  TypeInto(3, 1, "x");
  EXPECT_EQ(ZRSAppScriptLoadInteger(2), 0);
  TypeInto(4, 1, "99999999999999999999");
  EXPECT_EQ(ZRSAppScriptLoadInteger(3), INT64_MAX);

  // 300 bytes of CP932 text keep 250, or 249 where byte 250 would begin a
  // character.
  char stored[kZRSAppStringSize];
  TypeInto(1, 4, QString(150, QChar(0x3042)));
  ZRSAppScriptLoadString(0, stored, sizeof stored);
  EXPECT_EQ(std::strlen(stored), 250u);
  // One byte for the "a" and 124 characters of two bytes make 249. The next character would need
  // bytes 250 and 251, so it is dropped whole, and the last pair kept sits at offsets 247 and 248.
  TypeInto(2, 4, "a" + QString(150, QChar(0x3042)));
  ZRSAppScriptLoadString(1, stored, sizeof stored);
  EXPECT_EQ(std::strlen(stored), 249u);
  EXPECT_EQ(stored[0], 'a');
  EXPECT_EQ(static_cast<unsigned char>(stored[247]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(stored[248]), 0xa0);

  // A character CP932 cannot hold stores nothing and is named in a box.
  ZRSAppSetVariable(0, 2, "old");
  // Must be in place before the edit that raises the box.
  auto box = AnswerNextBox();
  TypeInto(3, 4, QString::fromUtf8("x\xF0\x9F\x98\x80y"));
  ASSERT_TRUE(WaitFor([&] { return box->shown; }));
  EXPECT_EQ(box->title, "Error");
  EXPECT_TRUE(box->text.contains(QString::fromUtf8("\xF0\x9F\x98\x80"))) << box->text.toStdString();
  ZRSAppScriptLoadString(2, stored, sizeof stored);
  EXPECT_STREQ(stored, "old");
  // The refused text is still in the cell until a tick writes the stored value back.
  view_->OnTimer(kDatTimerId);
  EXPECT_EQ(grid_->GetItemText(3, 4), "old");
}

TEST_F(DatViewTest, IdleCellsAreNotEditable) {
  const int64_t before = 5;
  ZRSAppSetVariable(1, 5, &before);
  grid_->SetEditable(false);
  EXPECT_EQ(StartTyping(6, 2, "12"), nullptr);
  QTest::keyClick(grid_->viewport(), Qt::Key_Return);
  EXPECT_EQ(ZRSAppScriptLoadInteger(5), 5);
}

TEST_F(DatViewTest, ARefreshLeavesTheCellBeingEdited) {
  grid_->SetEditable(true);
  QLineEdit* editor = StartTyping(1, 1, "12");
  ASSERT_NE(editor, nullptr);
  const int64_t other = 99;
  // The engine changes the same variable during the edit. The tick must not overwrite the open
  // editor, and the Enter afterwards replaces the 99 with the typed 12.
  ZRSAppSetVariable(1, 0, &other);
  view_->OnTimer(kDatTimerId);
  EXPECT_EQ(editor->text(), "12");
  Submit(editor);
  EXPECT_EQ(ZRSAppScriptLoadInteger(0), 12);
}

// ---- The grid's DPI arithmetic -------------------------------------------------------

class GridScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = std::make_unique<QWidget>();
    parent_->resize(900, 400);
  }
  // Parent of the grids that the tests create with new. Qt deletes children with their parent, so
  // those tests need no delete of their own.
  std::unique_ptr<QWidget> parent_;
};

TEST_F(GridScaleTest, ScaledRectangleAndFactors) {
  struct Case {
    int dpiX, dpiY;
    double unitsX, unitsY;
    double sx, sy;
    GuiRect out;
  };
  // The expected factors fit dpiX / 96 * unitsX / unitsY across and dpiY / 96 down. Scaled edges
  // are cut to whole pixels: 101 * 1.5 = 151.5 gives 151.
  const Case cases[] = {
      {96, 96, 1500, 1500, 1.0, 1.0, {10, 28, 101, 38}},
      {144, 144, 2250, 2250, 1.5, 1.5, {15, 42, 151, 57}},
      // Wide dialog units widen only the horizontal factor.
      {96, 96, 2000, 1000, 2.0, 1.0, {20, 28, 202, 38}},
      // A number that is not positive keeps the factors (1.0 from the start).
      {0, 144, 1500, 1500, 1.0, 1.0, {10, 28, 101, 38}},
      {96, 96, 1500, 0, 1.0, 1.0, {10, 28, 101, 38}},
  };
  for (const Case& c : cases) {
    // A new grid for each case, because rejected numbers keep the factors that are already there
    // and a reused grid would carry them over from the case before.
    CGridCtrl grid;
    GuiRect r{10, 28, 101, 38};
    grid.ScaleRectForParent(c.dpiX, c.dpiY, c.unitsX, c.unitsY, &r);
    EXPECT_DOUBLE_EQ(grid.m_dScaleX, c.sx) << c.dpiX << " " << c.unitsX;
    // One bad number holds back both factors: with dpiX 0 the vertical one stays 1.0 although dpiY
    // is 144.
    EXPECT_DOUBLE_EQ(grid.m_dScaleY, c.sy);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
  CGridCtrl grid;
  grid.m_dScaleX = 1.25;
  grid.m_dScaleY = 0.5;
  // 35 * 1.25 = 43.75 is cut to 43, not rounded to 44.
  EXPECT_EQ(grid.ScaleX(35), 43);
  EXPECT_EQ(grid.ScaleX(-35), -43);  // toward zero
  EXPECT_EQ(grid.ScaleY(17), 8);
}

TEST_F(GridScaleTest, CreateScaledAddsFramesAndScrollBarsByFlags) {
  // The frame counts on both sides, so 2 and 3 add 4 to the width and 6 to the height. Flag 1 adds
  // 17 to the width and flag 2 adds 19 to the height. All of this is added after scaling and is
  // not scaled itself.
  const GridFrameMetrics m{2, 3, 17, 19};
  struct Case {
    int flags;
    int width, height;
  };
  // (0, 28, 0, 38) at 1.5 is (0, 42, 0, 57): 15 high before the additions.
  for (const Case& c : {Case{0, 4, 15 + 6}, Case{1, 4 + 17, 15 + 6}, Case{2, 4, 15 + 6 + 19},
                        Case{3, 4 + 17, 15 + 6 + 19}}) {
    auto* grid = new CGridCtrl();
    ASSERT_TRUE(grid->CreateScaled(GuiRect{0, 28, 0, 38}, parent_.get(), 1000, c.flags, 0x50010000u, m, 144, 144,
                                   1500, 1500));
    EXPECT_EQ(grid->parentWidget(), parent_.get());
    EXPECT_EQ(grid->geometry(), QRect(0, 42, c.width, c.height)) << c.flags;
    delete grid;
  }
  CGridCtrl orphan;
  EXPECT_FALSE(orphan.CreateScaled(GuiRect{0, 28, 0, 38}, nullptr, 1000, 3, 0));
}

TEST_F(GridScaleTest, AtOneAndAHalfColumnsScaleAndADraggedBorderStaysAsDragged) {
  auto* grid = new CGridCtrl();
  ASSERT_TRUE(grid->CreateScaled(GuiRect{0, 0, 800, 300}, parent_.get(), 1000, 3, 0x50010000u, GridFrameMetrics{},
                                 144, 144, 1500, 1500));
  grid->SetRowCount(11);
  grid->SetColumnCount(5);
  grid->SetFixedRowCount(1);
  grid->SetFixedColumnCount(1);
  const int widths[] = {35, 73, 73, 91, 373};
  for (int c = 0; c < 5; ++c) ASSERT_TRUE(grid->SetColumnWidth(c, widths[c]));
  // Widths are set in unscaled units and read back in pixels: 35 * 1.5 = 52.5 is stored as 52, and
  // 73 * 1.5 = 109.5 as 109.
  EXPECT_EQ(grid->GetColumnWidth(0), 52);
  EXPECT_EQ(grid->GetColumnWidth(1), 109);
  EXPECT_EQ(grid->GetColumnWidth(4), 559);
  // With 5 columns and 11 rows the last valid indexes are 4 and 10; a negative size is refused as
  // well.
  EXPECT_FALSE(grid->SetColumnWidth(5, 10));
  EXPECT_FALSE(grid->SetColumnWidth(-1, 10));
  EXPECT_FALSE(grid->SetColumnWidth(1, -1));
  EXPECT_FALSE(grid->SetRowHeight(11, 10));
  ASSERT_TRUE(grid->SetRowHeight(3, 16));
  EXPECT_EQ(grid->GetRowHeight(3), 24);
  parent_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));

  // Drag the right border of column 1 from 109 to 120 pixels.
  QHeaderView* header = grid->horizontalHeader();
  QWidget* port = header->viewport();
  // The last pixel of section 0, which is grid column 1, lies within the header's grip for
  // resizing.
  const int border = header->sectionViewportPosition(0) + header->sectionSize(0) - 1;
  const int y = header->height() / 2;
  QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier, QPoint(border, y));
  // Eleven steps of one pixel take the width from 109 to 120. Each move carries the left button as
  // held, since the header does not treat a move without it as a drag.
  for (int dx = 1; dx <= 11; ++dx) {
    QMouseEvent move(QEvent::MouseMove, QPointF(border + dx, y), port->mapToGlobal(QPointF(border + dx, y)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(port, &move);
  }
  QTest::mouseRelease(port, Qt::LeftButton, Qt::NoModifier, QPoint(border + 11, y));
  // A dragged width is already in pixels. Scaled once more it would become 180.
  EXPECT_EQ(grid->GetColumnWidth(1), 120);
  EXPECT_EQ(header->sectionSize(0), 120);
  EXPECT_DOUBLE_EQ(grid->m_dScaleX, 1.5);  // the factors are back
  EXPECT_DOUBLE_EQ(grid->m_dScaleY, 1.5);
  // The same through the handler directly, for a row.
  grid->OnLButtonUp(1, 4, 30);
  // Stored as 30 pixels, not as 30 * 1.5 = 45.
  EXPECT_EQ(grid->GetRowHeight(4), 30);
}

TEST_F(GridScaleTest, CellAtPointAndScrollBars) {
  auto* grid = new CGridCtrl();
  ASSERT_TRUE(grid->Create(GuiRect{0, 0, 400, 200}, parent_.get(), 7, 0x50010000u));
  grid->SetRowCount(51);
  grid->SetColumnCount(3);
  grid->SetFixedRowCount(1);
  grid->SetFixedColumnCount(1);
  grid->SetColumnWidth(0, 40);
  grid->SetColumnWidth(1, 100);
  grid->SetColumnWidth(2, 100);
  grid->SetRowHeight(0, 20);
  for (int r = 1; r < 51; ++r) grid->SetRowHeight(r, 20);
  grid->SetItemText(0, 0, "No");
  parent_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
  EXPECT_EQ(grid->GetItemText(0, 0), "No");
  const QRect port = grid->viewport()->geometry();
  int row = -1;
  int column = -1;
  // Points are in the grid's coordinates, not the viewport's. The viewport starts below the header
  // row and right of the number column, so five pixels before it on both axes is the corner cell.
  EXPECT_TRUE(grid->GetCellAtPoint(port.left() - 5, port.top() - 5, &row, &column));
  EXPECT_EQ(row, 0);
  EXPECT_EQ(column, 0);
  // Inside the viewport, x 150 is past column 1 (0 to 99) and in column 2 (100 to 199); y 45 is in
  // the third row of 20 pixels.
  EXPECT_TRUE(grid->GetCellAtPoint(port.left() + 150, port.top() + 45, &row, &column));
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 2);
  // Right of the last column: no cell.
  EXPECT_FALSE(grid->GetCellAtPoint(port.left() + 250, port.top() + 5, &row, &column));
  // A miss overwrites the column with -1 instead of leaving the 2 from the call before.
  EXPECT_EQ(column, -1);

  // Here flag 1 is the horizontal bar, while flag 1 of CreateScaled adds to the width.
  grid->ShowScrollBars(1);
  EXPECT_EQ(grid->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  grid->ShowScrollBars(4);  // nothing
  EXPECT_NE(grid->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  grid->ShowScrollBars(3);
  EXPECT_EQ(grid->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

}  // namespace
