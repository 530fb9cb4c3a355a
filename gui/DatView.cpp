/*
 * Shows the engine's script variables in a grid below two wrapped label lines and writes edited
 * cells back. OnInitialUpdate builds the grid once; after that each tick runs from timerEvent to
 * OnTimer, which copies the variables with ZRSAppGetVariables and fills the cells. Edits go the
 * other way, from the grid's endLabelEdit signal to ZRSAppSetVariable, so the engine holds the
 * values and the pane only their texts. m_labelText1 and m_labelText2 stay unwrapped, and
 * LayoutLabels cuts them anew for the pane's width before it places the grid.
 */
#include "DatView.h"

#include "GridCtrl.h"
#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "ScriptText.h"
#include "MsgBox.h"
#include "PelmoraApp.h"

#include <QRegularExpression>
#include <QResizeEvent>
#include <QStringList>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned kWsChild = 0x40000000;
constexpr unsigned kWsVisible = 0x10000000;
constexpr unsigned kWsTabStop = 0x00010000;
constexpr unsigned kFmtSingleBottom = kGridFmtSingleLine | kGridFmtBottom;

// One grid column: headerFormat goes to row 0, cellFormat to the rows below, and that only where
// cellFormatSet is true; otherwise the cells keep the grid's default format.
struct DatColumn {
  const char* header;
  int width;
  unsigned headerFormat;
  unsigned cellFormat;
  bool cellFormatSet;
};

// The index is the grid's column number. OnTimer and OnGridEndLabelEdit name columns 1 to 4 by
// number, so a reordered table needs both changed too.
constexpr DatColumn kColumns[kDatColumns] = {
    {"No", 35, kGridFmtCenter, kGridFmtCenter, true},
    {"% (Dec)", 73, kGridFmtCenter, kGridFmtRight, true},
    {"% (Hex)", 73, kGridFmtCenter, kGridFmtRight, true},
    {"&", 91, kGridFmtCenter, kGridFmtRight, true},
    {"      $", 373, kGridFmtLeft, kGridFmtLeft, false},
};

// The grid's place at 96 dpi: below the two labels; the size comes later.
constexpr GuiRect kGridRect96{0, 28, 0, 38};
constexpr int kLabelLeft96 = 4;
constexpr int kLabel1Top96 = 2;
constexpr int kLabel2Top96 = 14;
constexpr int kLabelHeight96 = 12;

}  // namespace

// Fills the lines greedily, field by field. For "ab  !T1=5 !T2=7" and a width of nine equal
// characters, "ab  !T1=5" just fits; the next field would make 15, so "!T2=7" starts a second
// line. Empty text gives one empty line.
QString DatWrapFields(const QString& text, const QFontMetrics& metrics, int width) {
  // Field starts: a run of blanks followed by "!XX=".
  static const QRegularExpression kGap(QStringLiteral(" +(?=![A-Z0-9]{2}=)"));
  QStringList lines;
  QString line;
  int from = 0;
  const auto add = [&](const QString& gap, const QString& field) {
    // Also true for the second field when the text began with blanks and its first field is empty;
    // those leading blanks are then dropped.
    if (line.isEmpty() && lines.isEmpty()) {
      line = field;
    } else if (metrics.horizontalAdvance(line + gap + field) <= width) {
      line += gap + field;
    } else {
      lines << line;
      line = field;
    }
  };
  QString gap;
  for (QRegularExpressionMatchIterator it = kGap.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // The field goes out with the gap before it, and the gap just matched is kept for the next
    // call. The lookahead leaves "!XX=" outside the match, so capturedEnd is where the next field
    // starts.
    add(gap, text.mid(from, m.capturedStart() - from));
    gap = m.captured();
    from = m.capturedEnd();
  }
  add(gap, text.mid(from));
  lines << line;
  return lines.join(QLatin1Char('\n'));
}

// ---- The pane ---------------------------------------------------------------------

CDatView::CDatView(QWidget* parent) : QWidget(parent), m_label1(this), m_label2(this) {
  setObjectName(QStringLiteral("DatView"));
  setFont(FormFont());
  m_label1.setObjectName(QStringLiteral("ctl1011"));
  m_label2.setObjectName(QStringLiteral("ctl1012"));
  for (QLabel* label : {&m_label1, &m_label2}) {
    label->setTextFormat(Qt::PlainText);
    label->setFont(FormFont());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  DoDataExchange();
}

CDatView::~CDatView() = default;

bool CDatView::Create(QWidget* parent) {
  setParent(parent);
  // setParent hides a widget, so it must be shown again.
  show();
  return true;
}

void CDatView::DoDataExchange() {
  m_label1.setGeometry(DpiScaleX(kLabelLeft96), DpiScaleY(kLabel1Top96), 0, DpiScaleY(kLabelHeight96));
  m_label2.setGeometry(DpiScaleX(kLabelLeft96), DpiScaleY(kLabel2Top96), 0, DpiScaleY(kLabelHeight96));
}

void CDatView::OnInitialUpdate() {
  if (m_initialised) return;
  // Set before the grid is made, so a failed creation is reported once and not tried again.
  m_initialised = true;
  DoDataExchange();
  if (CreateGrid() != 0) {
    ShowBox(QString::fromUtf8(g_bEnglish != 0 ? "Create DataView error." : "DataView 画面の作成に失敗しました。"),
            QString(), BoxIcon::Exclamation, kBoxOk, 0, this);
    g_bViewsOk = 0;
    return;
  }
  SetLabelTexts(LocalToQString(DatLabel1Text(nullptr, "")), LocalToQString(DatLabel2Text(nullptr, "")));
  OnSize(width(), height());
}

int CDatView::CreateGrid() {
  auto* grid = new CGridCtrl();
  if (!grid->CreateScaled(kGridRect96, this, kDatGridId, 3, kWsChild | kWsVisible | kWsTabStop)) {
    delete grid;
    return -1;
  }
  // Set only after creation succeeded, as the other methods take null to mean no grid, and before
  // SetDefaultCellHeight, which does nothing without it.
  m_grid = grid;
  grid->SetGridFont(font(), true);
  grid->SetEditable(false);
  grid->EnableRowResize(false);
  for (GridDefCell cell : {GridDefCell::Normal, GridDefCell::FixedRow, GridDefCell::FixedColumn,
                           GridDefCell::FixedCorner}) {
    grid->SetDefCellMargin(cell, grid->ScaleX(4));
  }
  SetDefaultCellHeight();
  grid->SetRowCount(kDatRows);
  grid->SetColumnCount(kDatColumns);
  grid->SetFixedRowCount(1);
  grid->SetFixedColumnCount(1);
  for (int c = 0; c < kDatColumns; ++c) {
    grid->SetColumnWidth(c, kColumns[c].width);
    grid->SetItemText(0, c, QString::fromLatin1(kColumns[c].header));
    grid->SetItemFormat(0, c, kColumns[c].headerFormat | kFmtSingleBottom);
  }
  for (int r = 1; r < kDatRows; ++r) {
    // Row 0 is the header, so row r stands for variable r - 1: row 1 is numbered 0 and row 100 is
    // numbered 99.
    grid->SetItemText(r, 0, QString::number(r - 1));
    for (int c = 0; c < kDatColumns; ++c) {
      if (kColumns[c].cellFormatSet) grid->SetItemFormat(r, c, kColumns[c].cellFormat | kFmtSingleBottom);
    }
  }
  connect(grid, &CGridCtrl::endLabelEdit, this, &CDatView::OnGridEndLabelEdit);
  return 0;
}

void CDatView::SetDefaultCellHeight() {
  if (m_grid == nullptr) return;
  const int h = m_grid->ScaleY(16);
  for (GridDefCell cell : {GridDefCell::Normal, GridDefCell::FixedRow, GridDefCell::FixedColumn,
                           GridDefCell::FixedCorner}) {
    m_grid->SetDefCellHeight(cell, h);
  }
}

void CDatView::SetTimer(int id, int ms) {
  if (id != kDatTimerId) return;
  if (m_timer != 0) killTimer(m_timer);
  // Qt picks its own timer number; m_timer keeps it and timerEvent turns it back into kDatTimerId.
  // An older timer has to be killed first, or it would go on ticking with its number lost.
  m_timer = startTimer(ms);
}

void CDatView::KillTimer(int id) {
  if (id != kDatTimerId || m_timer == 0) return;
  killTimer(m_timer);
  m_timer = 0;
}

void CDatView::timerEvent(QTimerEvent* event) {
  if (event->timerId() == m_timer && m_timer != 0) {
    OnTimer(kDatTimerId);
  } else {
    QWidget::timerEvent(event);
  }
}

void CDatView::OnTimer(int id) {
  if (id != kDatTimerId || m_grid == nullptr) return;
  // Copied under the engine's short lock; the worker may go on meanwhile.
  auto strings = std::make_unique<char[][kZRSAppStringSize]>(kZRSAppVariableCount);
  int64_t integers[kZRSAppVariableCount];
  double reals[kZRSAppVariableCount];
  // Two texts in one block: the first half belongs to label 1, the half from kZRSAppStringSize on
  // to label 2.
  char texts[2 * kZRSAppStringSize] = {};
  ScriptSysValues sys{};
  ZRSAppGetVariables(strings.get(), integers, reals, texts, &sys);

  SetLabelTexts(LocalToQString(DatLabel1Text(&sys, texts)),
                LocalToQString(DatLabel2Text(&sys, texts + kZRSAppStringSize)));

  // A cell being edited keeps what the user types.
  int editRow = -1;
  int editColumn = -1;
  m_grid->GetEditingCell(&editRow, &editColumn);
  const auto set = [this, editRow, editColumn](int row, int column, const QString& text) {
    if (row == editRow && column == editColumn) return;
    m_grid->SetItemText(row, column, text);
  };
  // One repaint for the whole tick.
  m_grid->setUpdatesEnabled(false);
  for (int r = 1; r < kDatRows; ++r) {
    // v runs from 0 to 99, so the arrays need at least kDatRows - 1 entries. strnlen bounds a text
    // that fills its whole slot without a closing zero.
    const int v = r - 1;
    set(r, 1, QString::fromLatin1(DatIntegerText(1, integers[v])));
    set(r, 2, QString::fromLatin1(DatIntegerText(2, integers[v])));
    set(r, 3, QString::fromLatin1(DatRealText(reals[v])));
    set(r, 4, LocalToQString(std::string(strings[v], strnlen(strings[v], kZRSAppStringSize))));
  }
  m_grid->setUpdatesEnabled(true);
  m_grid->Invalidate();
  ++m_refreshes;
}

void CDatView::OnGridEndLabelEdit(int row, int column) {
  if (m_grid == nullptr || row < 1 || row >= kDatRows) return;
  const int v = row - 1;
  const QString text = m_grid->GetItemText(row, column).trimmed();
  switch (column) {
    case 1:
    case 2: {
      // Columns 1 and 2 show the same integer, and the flag is true for column 2, the hexadecimal
      // one. The other cell of the pair is not written here but follows at the next tick.
      const int64_t value = DatReadInteger(text.toStdString(), column == 2);
      // The first argument picks the kind of variable: 0 text, 1 integer, 2 real. The pointer must
      // match it: a char buffer, an int64_t or a double.
      ZRSAppSetVariable(1, v, &value);
      break;
    }
    case 3: {
      const double value = DatReadReal(text.toStdString());
      ZRSAppSetVariable(2, v, &value);
      break;
    }
    case 4: {
      std::string local;
      QString bad;
      if (QStringToLocal(text, &local, -1, &bad) != 0) {
        // Nothing is stored: the next refresh shows the variable's own value.
        // One box at a time, whatever commits meanwhile.
        if (m_boxOpen) return;
        m_boxOpen = true;
        ShowBox(QString::fromUtf8(g_bEnglish != 0 ? "The character \"%1\" cannot be used in a variable."
                                                  : "文字「%1」は変数に使用できません。")
                    .arg(bad),
                QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, this);
        m_boxOpen = false;
        return;
      }
      TruncateMbcs(local, kDatStringLimit);
      // Zero-filled, and the copy stops one byte short of the end, so the text is always
      // terminated.
      char buffer[kZRSAppStringSize] = {};
      std::memcpy(buffer, local.data(), std::min(local.size(), sizeof buffer - 1));
      ZRSAppSetVariable(0, v, buffer);
      break;
    }
    default:
      break;
  }
}

void CDatView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CDatView::SetLabelTexts(const QString& first, const QString& second) {
  // OnTimer comes here at each tick, so unchanged texts must not cost a new layout.
  if (first == m_labelText1 && second == m_labelText2) return;
  m_labelText1 = first;
  m_labelText2 = second;
  LayoutLabels(width(), height());
}

void CDatView::OnSize(int cx, int cy) {
  if (cx == 0 || cy == 0) return;
  LayoutLabels(cx, cy);
}

// Each label reaches the pane's right edge; a text wider than that goes on
// in further lines, so every value stays in view at any pane width, and the
// grid starts below the last line.
void CDatView::LayoutLabels(int cx, int cy) {
  if (cx <= 0 || cy <= 0) return;
  const int left = DpiScaleX(kLabelLeft96);
  const int width = std::max(0, cx - left);
  int top = DpiScaleY(kLabel1Top96);
  for (auto [label, text] : {std::pair{&m_label1, &m_labelText1}, std::pair{&m_label2, &m_labelText2}}) {
    const QFontMetrics metrics(label->font());
    const QString wrapped = DatWrapFields(*text, metrics, width);
    const int lines = static_cast<int>(wrapped.count(QLatin1Char('\n'))) + 1;
    // A single line keeps the fixed label height; several take the font's own line spacing, so
    // that none is cut off.
    const int height = lines == 1 ? DpiScaleY(kLabelHeight96) : lines * metrics.lineSpacing();
    if (label->text() != wrapped) label->setText(wrapped);
    label->setGeometry(left, top, width, height);
    top += height;
  }
  if (m_grid != nullptr) {
    // With one line in each label at 96 dpi, top ends at 2 + 12 + 12 = 26 and the gap adds 2,
    // which gives 28, the same as kGridRect96.top. If label 1 takes two lines of 15 pixels, top is
    // 44 and the grid starts at 46.
    const int gridTop = std::max(DpiScaleY(kGridRect96.top), top + DpiScaleY(kLabel2Top96 - kLabelHeight96));
    const QRect r = m_grid->geometry();
    // The grid takes what is left down to the bottom edge, which is nothing when the labels fill
    // the pane.
    m_grid->setGeometry(r.left(), gridTop, std::max(0, cx - r.left()), std::max(0, cy - gridTop));
  }
}
