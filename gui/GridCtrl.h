// The grid of the variables pane: a table of cells with one fixed header row
// and one fixed number column, cells edited in place, and sizes given at
// 96 dpi that follow the screen through the grid's own two factors.
//
// Rows and columns count the fixed ones: row 0 is the header row, column 0
// the number column, cell (0, 0) the corner. The fixed row and column are the
// table's headers, so they stay in view while the cells scroll.
#pragma once

#include "GuiUtil.h"

#include <QTableWidget>

#include <vector>

class QStyle;

// Text formats of a cell (the drawing flags the panes use).
constexpr unsigned kGridFmtLeft = 0x00;
constexpr unsigned kGridFmtCenter = 0x01;
constexpr unsigned kGridFmtRight = 0x02;
constexpr unsigned kGridFmtVCenter = 0x04;
constexpr unsigned kGridFmtBottom = 0x08;
constexpr unsigned kGridFmtSingleLine = 0x20;
constexpr unsigned kGridFmtNoPrefix = 0x800;
// The format a cell has until one is set.
constexpr unsigned kGridFmtDefault = kGridFmtLeft | kGridFmtVCenter | kGridFmtSingleLine | kGridFmtNoPrefix;
// The alignment that a format asks for.
Qt::Alignment GridFormatAlignment(unsigned format);

// The sizes CreateScaled adds to the scaled rectangle.
struct GridFrameMetrics {
  int dialogFrameX = 0;  // one side's dialog frame width
  int dialogFrameY = 0;
  int vScrollWidth = 0;
  int hScrollHeight = 0;
};
// Those sizes as the style gives them.
GridFrameMetrics GridStyleMetrics(const QStyle* style);

// The flags bits of CreateScaled.
constexpr int kGridRoomForVScroll = 0x1;
constexpr int kGridRoomForHScroll = 0x2;

// Which of the four default cells.
enum class GridDefCell { Normal, FixedRow, FixedColumn, FixedCorner };

class CGridCtrl : public QTableWidget {
  Q_OBJECT

 public:
  explicit CGridCtrl(QWidget* parent = nullptr);
  ~CGridCtrl() override;

  double m_dScaleX = 1.0;
  double m_dScaleY = 1.0;

  // Child window with an id and style bits (the style is kept as given).
  bool Create(const GuiRect& rect, QWidget* parent, int id, unsigned style);
  // rect at 96 dpi, scaled for the parent, widened by the dialog frame and,
  // by flags, the scroll bars.
  bool CreateScaled(const GuiRect& rect, QWidget* parent, int id, int flags, unsigned style);
  // The same on given metrics and dialog-unit numbers (no toolkit reads).
  bool CreateScaled(const GuiRect& rect, QWidget* parent, int id, int flags, unsigned style,
                    const GridFrameMetrics& metrics, int dpiX, int dpiY, double pixelsOf1000UnitsX,
                    double pixelsOf1000UnitsY);
  // Takes the parent's factors from its dots per inch and the pixels of 1000
  // dialog units of its font, then scales rect.
  void ScaleRectForParent(QWidget* parent, GuiRect* rect);
  // The same on injected numbers: the factors change only when every number
  // is positive.
  void ScaleRectForParent(int dpiX, int dpiY, double pixelsOf1000UnitsX, double pixelsOf1000UnitsY,
                          GuiRect* rect);
  int ScaleX(int value) const;
  int ScaleY(int value) const;

  int Id() const { return m_id; }
  unsigned Style() const { return m_style; }

  // Grid shape (fixed row and column included).
  bool SetRowCount(int rows);
  bool SetColumnCount(int columns);
  bool SetFixedRowCount(int rows);
  bool SetFixedColumnCount(int columns);
  int GetRowCount() const { return m_rows; }
  int GetColumnCount() const { return m_columns; }
  int GetFixedRowCount() const { return m_fixedRows; }
  int GetFixedColumnCount() const { return m_fixedColumns; }

  // FALSE outside the grid or for a negative size; stores the scaled size.
  bool SetColumnWidth(int column, int width);
  bool SetRowHeight(int row, int height);
  int GetColumnWidth(int column) const;
  int GetRowHeight(int row) const;

  // Switches.
  void SetEditable(bool on);
  bool IsEditable() const { return m_editable; }
  void EnableRowResize(bool on);
  void EnableColumnResize(bool on);
  void SetGridFont(const QFont& font, bool redraw);

  // The four default cells.
  void SetDefCellMargin(GridDefCell cell, int margin);
  void SetDefCellHeight(GridDefCell cell, int height);
  int GetDefCellMargin(GridDefCell cell) const;
  int GetDefCellHeight(GridDefCell cell) const;

  bool SetItemText(int row, int column, const QString& text);
  QString GetItemText(int row, int column) const;
  bool SetItemFormat(int row, int column, unsigned format);
  unsigned GetItemFormat(int row, int column) const;

  // The cell under a point of the grid (fixed cells included): TRUE when
  // both are 0 or more and the cell is in view.
  bool GetCellAtPoint(int x, int y, int* row, int* column) const;
  // 1 horizontal, 2 vertical, 3 both: shown, disabled while nothing scrolls.
  void ShowScrollBars(int which);
  // The cell whose in-place editor is open: TRUE with its row and column.
  bool GetEditingCell(int* row, int* column) const;
  // Redraws the whole grid once.
  void Invalidate();

  // The end of a drag of a column border (kind 0) or a row border (kind 1):
  // the size in pixels is stored unscaled.
  void OnLButtonUp(int kind, int index, int size);

 signals:
  // An in-place edit ended: the cell's row and column.
  void endLabelEdit(int row, int column);

 protected:
  void commitData(QWidget* editor) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTableWidgetItem* Cell(int row, int column) const;
  QTableWidgetItem* MakeCell(int row, int column);
  void ApplyShape();
  void ApplySizes();
  void PaintCorner();

  int m_id = 0;
  unsigned m_style = 0;
  int m_rows = 0;
  int m_columns = 0;
  int m_fixedRows = 0;
  int m_fixedColumns = 0;
  bool m_editable = true;
  bool m_setting = false;  // our own size change, not a drag
  std::vector<int> m_columnWidths;
  std::vector<int> m_rowHeights;
  int m_defMargin[4] = {0, 0, 0, 0};
  int m_defHeight[4] = {0, 0, 0, 0};
  QString m_cornerText;
  unsigned m_cornerFormat = kGridFmtDefault;
  // A border drag under way: kind 0 column, 1 row; its index and size.
  int m_dragKind = -1;
  int m_dragIndex = -1;
  int m_dragSize = 0;
  QWidget* m_corner = nullptr;
};
