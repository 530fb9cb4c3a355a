// The pane of the script variables: the system values in two label lines and
// the 100 text, integer and real variables in a grid, refreshed by the
// pane's timer while a simulation runs; an edited cell is written back into
// its variable.
#pragma once

#include "ScriptText.h"
#include "ZRSAppS.h"

#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>

class CGridCtrl;

constexpr int kDatGridId = 1000;
constexpr int kDatRows = 101;
constexpr int kDatColumns = 5;
constexpr int kDatTimerId = 1;
constexpr int kDatTimerMs = 250;
constexpr int kDatStringLimit = 250;  // bytes of local text a text cell stores

// A label line cut into as many lines as the width needs: it breaks only
// between its fields (a field begins "!XX="), each line as wide as fits
// (a single field wider than the width keeps a line of its own); the gap
// before a field that begins a line is dropped.
QString DatWrapFields(const QString& text, const QFontMetrics& metrics, int width);
class CDatView : public QWidget {
  Q_OBJECT

 public:
  explicit CDatView(QWidget* parent = nullptr);
  ~CDatView() override;

  bool Create(QWidget* parent);
  void DoDataExchange();
  void OnInitialUpdate();
  // 0, or -1 when the grid window cannot be made.
  int CreateGrid();
  void SetDefaultCellHeight();
  void OnTimer(int id);
  void OnGridEndLabelEdit(int row, int column);

  // The pane's timer (id 1 refreshes).
  void SetTimer(int id, int ms);
  void KillTimer(int id);
  bool TimerRunning() const { return m_timer != 0; }

  CGridCtrl* Grid() const { return m_grid; }
  QLabel* Label1() { return &m_label1; }
  QLabel* Label2() { return &m_label2; }
  // Shows the two label lines (their whole texts; the pane wraps them).
  void SetLabelTexts(const QString& first, const QString& second);
  // Ticks refreshed so far.
  int64_t RefreshCount() const { return m_refreshes; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void OnSize(int cx, int cy);
  // Wraps the label texts to the pane's width and places the labels and,
  // below them, the grid.
  void LayoutLabels(int cx, int cy);

  QLabel m_label1;
  QLabel m_label2;
  QString m_labelText1;
  QString m_labelText2;
  CGridCtrl* m_grid = nullptr;
  int m_timer = 0;
  bool m_initialised = false;
  int64_t m_refreshes = 0;
  bool m_boxOpen = false;
};
