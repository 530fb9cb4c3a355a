/*
 * Lays a grid whose row and column numbers include the fixed ones over a QTableWidget, whose own
 * indices start after them. Shape and size calls update the counts and the two size vectors first,
 * then push them into the table and its headers, with m_setting raised so that the headers' resize
 * signals are not taken for drags. A real drag is noted by those signals and stored when the event
 * filter sees the mouse button released. Texts and formats live in table or header items made on
 * first write, except for the corner, which has its own members and is painted here. A committed
 * edit is announced through a queued endLabelEdit.
 */
#include "GridCtrl.h"

#include "GuiUtilQt.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionHeader>

#include <algorithm>
#include <cmath>

namespace {

constexpr unsigned kStyleVisible = 0x10000000;
// Holds the whole format word of a cell, because the alignment made from it loses bits such as
// kGridFmtSingleLine that GetItemFormat has to return.
constexpr int kFormatRole = Qt::UserRole + 1;

// Cuts toward zero instead of rounding: 112.5 becomes 112 and -1.5 becomes -1.
int Truncate(double value) { return static_cast<int>(std::trunc(value)); }

int Index(GridDefCell cell) { return static_cast<int>(cell); }

}  // namespace

// Left and top have no bit that is tested; they are what remains when the others are clear. Right
// wins over center and bottom over vertical center if both bits are set. The default format,
// 0x824, has only the vertical center bit of these and so gives left and vertically centered.
Qt::Alignment GridFormatAlignment(unsigned format) {
  Qt::Alignment a;
  if ((format & kGridFmtRight) != 0) {
    a |= Qt::AlignRight;
  } else if ((format & kGridFmtCenter) != 0) {
    a |= Qt::AlignHCenter;
  } else {
    a |= Qt::AlignLeft;
  }
  if ((format & kGridFmtBottom) != 0) {
    a |= Qt::AlignBottom;
  } else if ((format & kGridFmtVCenter) != 0) {
    a |= Qt::AlignVCenter;
  } else {
    a |= Qt::AlignTop;
  }
  return a;
}

GridFrameMetrics GridStyleMetrics(const QStyle* style) {
  GridFrameMetrics m;
  // Without a style all sizes stay 0, so CreateScaled adds nothing for them.
  if (style == nullptr) return m;
  m.dialogFrameX = style->pixelMetric(QStyle::PM_DefaultFrameWidth);
  m.dialogFrameY = m.dialogFrameX;
  m.vScrollWidth = style->pixelMetric(QStyle::PM_ScrollBarExtent);
  m.hScrollHeight = m.vScrollWidth;
  return m;
}

CGridCtrl::CGridCtrl(QWidget* parent) : QTableWidget(parent) {
  setObjectName(QStringLiteral("GridCtrl"));
  setWordWrap(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The style's own minimum section size would otherwise limit how narrow a border can be dragged.
  horizontalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setMinimumSectionSize(1);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setDefaultAlignment(GridFormatAlignment(kGridFmtDefault));
  verticalHeader()->setDefaultAlignment(GridFormatAlignment(kGridFmtDefault));
  horizontalHeader()->hide();
  verticalHeader()->hide();
  SetEditable(true);

  // The header signals repeatedly while a border moves, so this just keeps the latest size;
  // eventFilter stores it on release. The section number is turned into a grid number: with one
  // fixed column, section 2 is column 3. Changes made under m_setting are the grid's own and are
  // skipped.
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
    if (m_setting) return;
    m_dragKind = 0;
    m_dragIndex = logical + m_fixedColumns;
    m_dragSize = size;
  });
  connect(verticalHeader(), &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
    if (m_setting) return;
    m_dragKind = 1;
    m_dragIndex = logical + m_fixedRows;
    m_dragSize = size;
  });
  // Mouse events of a header go to its viewport, so the filter has to sit there to see the release
  // that ends a drag.
  horizontalHeader()->viewport()->installEventFilter(this);
  verticalHeader()->viewport()->installEventFilter(this);
  // QTableView has no accessor for its corner button, so it is looked up as a direct child by
  // type. The result can be null, which is why the updates of the corner test it first.
  m_corner = findChild<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
  if (m_corner != nullptr) m_corner->installEventFilter(this);
}

CGridCtrl::~CGridCtrl() = default;

// ---- Creation and scaling ---------------------------------------------------------

bool CGridCtrl::Create(const GuiRect& rect, QWidget* parent, int id, unsigned style) {
  if (parent == nullptr) return false;
  setParent(parent);
  m_id = id;
  m_style = style;
  setObjectName(QStringLiteral("ctl%1").arg(id));
  setGeometry(rect.left, rect.top, std::max(0, rect.Width()), std::max(0, rect.Height()));
  // setParent hides a widget, so the grid appears again only if the style carries the visible bit
  // or the caller shows it.
  if ((style & kStyleVisible) != 0) show();
  return true;
}

// The vertical factor is the dpi ratio; the horizontal one is also multiplied by the
// width-to-height ratio of the dialog units. For 120 dpi and 1000 units measuring 1800 by 2000
// pixels, X is 1.25 * 0.9 = 1.125 and Y is 1.25, so a left edge of 100 becomes 112. The factors
// stay in the grid and later serve SetColumnWidth and SetRowHeight. Each edge is cut on its own,
// so a width can differ by a pixel from the scaled width.
void CGridCtrl::ScaleRectForParent(int dpiX, int dpiY, double pixelsOf1000UnitsX, double pixelsOf1000UnitsY,
                                   GuiRect* rect) {
  if (dpiX > 0 && dpiY > 0 && pixelsOf1000UnitsX > 0 && pixelsOf1000UnitsY > 0) {
    m_dScaleX = dpiX / 96.0 * pixelsOf1000UnitsX / pixelsOf1000UnitsY;
    m_dScaleY = dpiY / 96.0;
  }
  // A null rect is allowed and just updates the factors.
  if (rect == nullptr) return;
  rect->left = Truncate(rect->left * m_dScaleX);
  rect->right = Truncate(rect->right * m_dScaleX);
  rect->top = Truncate(rect->top * m_dScaleY);
  rect->bottom = Truncate(rect->bottom * m_dScaleY);
}

void CGridCtrl::ScaleRectForParent(QWidget* parent, GuiRect* rect) {
  if (parent == nullptr) {
    // Zeros fail the positive test, so the factors stay as they are and rect is scaled with them.
    ScaleRectForParent(0, 0, 0, 0, rect);
    return;
  }
  const QRect units = DialogRectToPixels(parent, 0, 0, 1000, 1000);
  ScaleRectForParent(parent->logicalDpiX(), parent->logicalDpiY(), units.width(), units.height(), rect);
}

bool CGridCtrl::CreateScaled(const GuiRect& rect, QWidget* parent, int id, int flags, unsigned style,
                             const GridFrameMetrics& metrics, int dpiX, int dpiY, double pixelsOf1000UnitsX,
                             double pixelsOf1000UnitsY) {
  GuiRect r = rect;
  ScaleRectForParent(dpiX, dpiY, pixelsOf1000UnitsX, pixelsOf1000UnitsY, &r);
  // Frame and scroll bar sizes are already screen pixels, so they are added after scaling. A width
  // of 200 at factor 1.5 with a 2-pixel frame and a 17-pixel bar becomes 300 + 4 + 17 = 321. The
  // top left corner does not move.
  r.right += 2 * metrics.dialogFrameX;
  if ((flags & kGridRoomForVScroll) != 0) r.right += metrics.vScrollWidth;
  r.bottom += 2 * metrics.dialogFrameY;
  if ((flags & kGridRoomForHScroll) != 0) r.bottom += metrics.hScrollHeight;
  return Create(r, parent, id, style);
}

bool CGridCtrl::CreateScaled(const GuiRect& rect, QWidget* parent, int id, int flags, unsigned style) {
  if (parent == nullptr) return false;
  const QRect units = DialogRectToPixels(parent, 0, 0, 1000, 1000);
  return CreateScaled(rect, parent, id, flags, style, GridStyleMetrics(parent->style()), parent->logicalDpiX(),
                      parent->logicalDpiY(), units.width(), units.height());
}

int CGridCtrl::ScaleX(int value) const { return Truncate(value * m_dScaleX); }
int CGridCtrl::ScaleY(int value) const { return Truncate(value * m_dScaleY); }

// ---- Shape ------------------------------------------------------------------------

bool CGridCtrl::SetRowCount(int rows) {
  if (rows < 0) return false;
  m_rows = rows;
  // Keeps the fixed count within the total, so the table's own row count cannot go negative.
  // Shrinking to 0 rows also drops the header row, and growing again does not bring it back.
  m_fixedRows = std::min(m_fixedRows, m_rows);
  ApplyShape();
  return true;
}

bool CGridCtrl::SetColumnCount(int columns) {
  if (columns < 0) return false;
  m_columns = columns;
  m_fixedColumns = std::min(m_fixedColumns, m_columns);
  ApplyShape();
  return true;
}

bool CGridCtrl::SetFixedRowCount(int rows) {
  // The header row is the only fixed row this grid draws.
  if (rows < 0 || rows > 1 || rows > m_rows) return false;
  m_fixedRows = rows;
  ApplyShape();
  return true;
}

bool CGridCtrl::SetFixedColumnCount(int columns) {
  if (columns < 0 || columns > 1 || columns > m_columns) return false;
  m_fixedColumns = columns;
  ApplyShape();
  return true;
}

// Brings the table in line with the four counts: 10 rows with 1 fixed give 9 table rows and a
// visible header. Sizes already stored survive a change of shape; just the entries past the old
// end get a default, and a shrink discards the tail.
void CGridCtrl::ApplyShape() {
  m_setting = true;
  setRowCount(m_rows - m_fixedRows);
  setColumnCount(m_columns - m_fixedColumns);
  horizontalHeader()->setVisible(m_fixedRows > 0);
  verticalHeader()->setVisible(m_fixedColumns > 0);
  const std::size_t oldColumns = m_columnWidths.size();
  m_columnWidths.resize(static_cast<std::size_t>(m_columns), 0);
  for (std::size_t c = oldColumns; c < m_columnWidths.size(); ++c) {
    m_columnWidths[c] = horizontalHeader()->defaultSectionSize();
  }
  const std::size_t oldRows = m_rowHeights.size();
  m_rowHeights.resize(static_cast<std::size_t>(m_rows), 0);
  for (std::size_t r = oldRows; r < m_rowHeights.size(); ++r) {
    const int def = m_defHeight[Index(r == 0 && m_fixedRows > 0 ? GridDefCell::FixedRow : GridDefCell::Normal)];
    m_rowHeights[r] = def > 0 ? def : verticalHeader()->defaultSectionSize();
  }
  m_setting = false;
  // ApplySizes raises and clears m_setting itself, so it runs after this block is done with the
  // flag.
  ApplySizes();
}

// Pushes the stored sizes into the widgets. A fixed column's width is the width of the vertical
// header and a fixed row's height is the height of the horizontal one; the others go to sections,
// so with one fixed column, column 3 sets section 2.
void CGridCtrl::ApplySizes() {
  // resizeSection emits sectionResized at once; without the flag the grid's own change would be
  // noted as a drag and stored at the next mouse release.
  m_setting = true;
  for (int c = 0; c < m_columns; ++c) {
    const int w = m_columnWidths[static_cast<std::size_t>(c)];
    if (c < m_fixedColumns) {
      verticalHeader()->setFixedWidth(w);
    } else {
      horizontalHeader()->resizeSection(c - m_fixedColumns, w);
    }
  }
  for (int r = 0; r < m_rows; ++r) {
    const int h = m_rowHeights[static_cast<std::size_t>(r)];
    if (r < m_fixedRows) {
      horizontalHeader()->setFixedHeight(h);
    } else {
      verticalHeader()->resizeSection(r - m_fixedRows, h);
    }
  }
  m_setting = false;
}

bool CGridCtrl::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= m_columns || width < 0) return false;
  // The width comes in at 96 dpi and is kept in screen pixels: 80 at factor 1.25 is stored as 100.
  // GetColumnWidth returns the 100, so passing its result back in here would scale it a second
  // time.
  const int w = ScaleX(width);
  m_columnWidths[static_cast<std::size_t>(column)] = w;
  m_setting = true;
  if (column < m_fixedColumns) {
    verticalHeader()->setFixedWidth(w);
  } else {
    horizontalHeader()->resizeSection(column - m_fixedColumns, w);
  }
  m_setting = false;
  // A new width of the fixed column moves the edge of the cell area, so the table has to lay out
  // its headers and viewport again.
  updateGeometries();
  return true;
}

bool CGridCtrl::SetRowHeight(int row, int height) {
  if (row < 0 || row >= m_rows || height < 0) return false;
  // Scaled by the vertical factor, which can differ from the one for columns.
  const int h = ScaleY(height);
  m_rowHeights[static_cast<std::size_t>(row)] = h;
  m_setting = true;
  if (row < m_fixedRows) {
    horizontalHeader()->setFixedHeight(h);
  } else {
    verticalHeader()->resizeSection(row - m_fixedRows, h);
  }
  m_setting = false;
  updateGeometries();
  return true;
}

int CGridCtrl::GetColumnWidth(int column) const {
  if (column < 0 || column >= m_columns) return -1;
  return m_columnWidths[static_cast<std::size_t>(column)];
}

int CGridCtrl::GetRowHeight(int row) const {
  if (row < 0 || row >= m_rows) return -1;
  return m_rowHeights[static_cast<std::size_t>(row)];
}

void CGridCtrl::OnLButtonUp(int kind, int index, int size) {
  // The user's pixels are already screen pixels: no second scaling.
  const double sx = m_dScaleX;
  const double sy = m_dScaleY;
  // With both factors at 1 the setters can be reused as they are: a border dropped at 130 pixels
  // is stored as 130, where a factor of 1.25 would make it 162. The real factors must be put back
  // afterwards, since all later sizes depend on them.
  m_dScaleX = 1.0;
  m_dScaleY = 1.0;
  if (kind == 0) {
    SetColumnWidth(index, size);
  } else if (kind == 1) {
    SetRowHeight(index, size);
  }
  m_dScaleX = sx;
  m_dScaleY = sy;
}

// ---- Switches and defaults ----------------------------------------------------------

void CGridCtrl::SetEditable(bool on) {
  m_editable = on;
  setEditTriggers(on ? (QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked)
                     : QAbstractItemView::NoEditTriggers);
  // An edit under way when editing is switched off ends without a write.
  if (!on && state() == QAbstractItemView::EditingState) {
    if (QWidget* editor = indexWidget(currentIndex())) {
      closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
    } else {
      closePersistentEditor(currentItem());
    }
  }
}

void CGridCtrl::EnableRowResize(bool on) {
  // Fixed mode stops the user's drags, while resizeSection and thus SetRowHeight still work.
  verticalHeader()->setSectionResizeMode(on ? QHeaderView::Interactive : QHeaderView::Fixed);
}

void CGridCtrl::EnableColumnResize(bool on) {
  horizontalHeader()->setSectionResizeMode(on ? QHeaderView::Interactive : QHeaderView::Fixed);
}

void CGridCtrl::SetGridFont(const QFont& font, bool redraw) {
  setFont(font);
  horizontalHeader()->setFont(font);
  verticalHeader()->setFont(font);
  if (redraw) Invalidate();
}

void CGridCtrl::SetDefCellMargin(GridDefCell cell, int margin) { m_defMargin[Index(cell)] = std::max(0, margin); }

// The height is taken in pixels with no ScaleY, unlike in SetRowHeight. ApplyShape reads it for
// rows added later, and 0 stands for no default, which falls back to the header's section size.
// Heights already stored for rows are not changed here.
void CGridCtrl::SetDefCellHeight(GridDefCell cell, int height) {
  m_defHeight[Index(cell)] = std::max(0, height);
  if (cell == GridDefCell::Normal && height > 0) verticalHeader()->setDefaultSectionSize(height);
}

int CGridCtrl::GetDefCellMargin(GridDefCell cell) const { return m_defMargin[Index(cell)]; }
int CGridCtrl::GetDefCellHeight(GridDefCell cell) const { return m_defHeight[Index(cell)]; }

// ---- Cells ----------------------------------------------------------------------------

QTableWidgetItem* CGridCtrl::Cell(int row, int column) const {
  // With one fixed row and column, cell (3, 2) is table item (2, 1) and cell (0, 2) is horizontal
  // header item 1. Null can mean outside the grid, the corner, or a cell that has no item yet, so
  // callers that need to know must test further.
  if (row < 0 || row >= m_rows || column < 0 || column >= m_columns) return nullptr;
  const bool fixedRow = row < m_fixedRows;
  const bool fixedColumn = column < m_fixedColumns;
  if (fixedRow && fixedColumn) return nullptr;  // the corner
  if (fixedRow) return horizontalHeaderItem(column - m_fixedColumns);
  if (fixedColumn) return verticalHeaderItem(row - m_fixedRows);
  return item(row - m_fixedRows, column - m_fixedColumns);
}

QTableWidgetItem* CGridCtrl::MakeCell(int row, int column) {
  if (QTableWidgetItem* existing = Cell(row, column)) return existing;
  // Cell also returns null for places that cannot hold an item, so range and corner are tested
  // again before one is made.
  if (row < 0 || row >= m_rows || column < 0 || column >= m_columns) return nullptr;
  const bool fixedRow = row < m_fixedRows;
  const bool fixedColumn = column < m_fixedColumns;
  if (fixedRow && fixedColumn) return nullptr;
  auto* cell = new QTableWidgetItem();
  cell->setTextAlignment(GridFormatAlignment(kGridFmtDefault));
  cell->setData(kFormatRole, kGridFmtDefault);
  // The table takes ownership of the item in each of these calls, so nothing here deletes it.
  if (fixedRow) {
    setHorizontalHeaderItem(column - m_fixedColumns, cell);
  } else if (fixedColumn) {
    setVerticalHeaderItem(row - m_fixedRows, cell);
  } else {
    setItem(row - m_fixedRows, column - m_fixedColumns, cell);
  }
  return cell;
}

bool CGridCtrl::SetItemText(int row, int column, const QString& text) {
  // The corner has no item, so it is handled before MakeCell would refuse it. The tests against 0
  // keep a negative index, which is also below the fixed count, from passing as the corner.
  if (row < m_fixedRows && column < m_fixedColumns && row >= 0 && column >= 0) {
    m_cornerText = text;
    if (m_corner != nullptr) m_corner->update();
    return true;
  }
  QTableWidgetItem* cell = MakeCell(row, column);
  if (cell == nullptr) return false;
  // An unchanged text costs no change notice.
  if (cell->text() != text) cell->setText(text);
  return true;
}

QString CGridCtrl::GetItemText(int row, int column) const {
  if (row >= 0 && column >= 0 && row < m_fixedRows && column < m_fixedColumns) return m_cornerText;
  const QTableWidgetItem* cell = Cell(row, column);
  // A cell that was never written reads as empty, the same as one outside the grid.
  return cell != nullptr ? cell->text() : QString();
}

bool CGridCtrl::SetItemFormat(int row, int column, unsigned format) {
  if (row >= 0 && column >= 0 && row < m_fixedRows && column < m_fixedColumns) {
    m_cornerFormat = format;
    if (m_corner != nullptr) m_corner->update();
    return true;
  }
  QTableWidgetItem* cell = MakeCell(row, column);
  if (cell == nullptr) return false;
  // Both are needed: the role keeps the word for GetItemFormat, the alignment is what the table
  // draws by.
  cell->setData(kFormatRole, format);
  cell->setTextAlignment(GridFormatAlignment(format));
  return true;
}

unsigned CGridCtrl::GetItemFormat(int row, int column) const {
  if (row >= 0 && column >= 0 && row < m_fixedRows && column < m_fixedColumns) return m_cornerFormat;
  const QTableWidgetItem* cell = Cell(row, column);
  // Matches the format that MakeCell gives a new item, so reading before the first write gives the
  // same answer as after it.
  return cell != nullptr ? cell->data(kFormatRole).toUInt() : kGridFmtDefault;
}

// ---- Points, scroll bars, redraw --------------------------------------------------------

bool CGridCtrl::GetCellAtPoint(int x, int y, int* row, int* column) const {
  // x and y are relative to the grid, headers included. Row and column are found independently and
  // both are written even when the result is false, so one of them may be valid while the other is
  // -1.
  int r = -1;
  int c = -1;
  const QRect view = viewport()->geometry();
  const QRect vh = verticalHeader()->isVisible() ? verticalHeader()->geometry() : QRect();
  const QRect hh = horizontalHeader()->isVisible() ? horizontalHeader()->geometry() : QRect();
  if (!vh.isNull() && x >= vh.left() && x <= vh.right()) {
    c = 0;
  } else if (x >= view.left() && x <= view.right()) {
    // columnAt counts from the viewport's left edge and allows for scrolling. With the viewport at
    // 41, x = 100 asks for 59; if that is table column 0, the grid column is 1. Past the last
    // column it gives -1 and c stays -1.
    const int at = columnAt(x - view.left());
    if (at >= 0) c = at + m_fixedColumns;
  }
  if (!hh.isNull() && y >= hh.top() && y <= hh.bottom()) {
    r = 0;
  } else if (y >= view.top() && y <= view.bottom()) {
    const int at = rowAt(y - view.top());
    if (at >= 0) r = at + m_fixedRows;
  }
  if (row != nullptr) *row = r;
  if (column != nullptr) *column = c;
  return r >= 0 && c >= 0;
}

void CGridCtrl::ShowScrollBars(int which) {
  if (which != 1 && which != 2 && which != 3) return;
  // Bits just switch bars on: a call with 1 after one with 2 leaves both shown. Other values of
  // which are ignored.
  if ((which & 1) != 0) setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  if ((which & 2) != 0) setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

bool CGridCtrl::GetEditingCell(int* row, int* column) const {
  const QModelIndex at = currentIndex();
  // On false the outputs are left untouched.
  if (state() != QAbstractItemView::EditingState || !at.isValid()) return false;
  if (row != nullptr) *row = at.row() + m_fixedRows;
  if (column != nullptr) *column = at.column() + m_fixedColumns;
  return true;
}

void CGridCtrl::Invalidate() {
  // Cells, headers and corner are separate widgets, so updating the viewport alone would leave the
  // fixed cells as they were.
  viewport()->update();
  horizontalHeader()->viewport()->update();
  verticalHeader()->viewport()->update();
  if (m_corner != nullptr) m_corner->update();
}

// ---- Events ---------------------------------------------------------------------------------

void CGridCtrl::commitData(QWidget* editor) {
  // The base class writes the editor's text into the item first, so a receiver of endLabelEdit
  // already reads the new text. An edit that is cancelled does not come through here and sends no
  // signal.
  QTableWidget::commitData(editor);
  const QModelIndex at = currentIndex();
  if (!at.isValid()) return;
  // The parent hears of the edit once the editor is closed: what it does
  // then (a box, a refresh) never runs under an editor being torn down.
  const int row = at.row() + m_fixedRows;
  const int column = at.column() + m_fixedColumns;
  // Row and column are captured by value because the current cell may have changed by the time the
  // call runs. With this as context, Qt drops the pending call if the grid is destroyed first.
  QMetaObject::invokeMethod(this, [this, row, column]() { emit endLabelEdit(row, column); }, Qt::QueuedConnection);
}

bool CGridCtrl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_corner && event->type() == QEvent::Paint) {
    PaintCorner();
    // Returning true keeps the button from painting itself over the text.
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease &&
      (watched == horizontalHeader()->viewport() || watched == verticalHeader()->viewport())) {
    if (m_dragKind >= 0) {
      const int kind = m_dragKind;
      // Cleared before the size is stored, so a later click on a header without a resize stores
      // nothing. The release still goes on to the header, which needs it to end its own drag.
      m_dragKind = -1;
      OnLButtonUp(kind, m_dragIndex, m_dragSize);
    }
  }
  return QTableWidget::eventFilter(watched, event);
}

// Draws the corner as a single header section in the current style, so it matches the headers
// beside it, with the text and format that SetItemText and SetItemFormat keep for cell (0, 0).
void CGridCtrl::PaintCorner() {
  QPainter painter(m_corner);
  QStyleOptionHeader option;
  option.initFrom(m_corner);
  option.rect = m_corner->rect();
  option.position = QStyleOptionHeader::OnlyOneSection;
  option.text = m_cornerText;
  option.textAlignment = GridFormatAlignment(m_cornerFormat);
  option.state |= QStyle::State_Raised;
  m_corner->style()->drawControl(QStyle::CE_Header, &option, &painter, m_corner);
}
