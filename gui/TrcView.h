// The communication trace pane: a read-only list of display lines that
// follows its end while the end is in view and drops old lines in blocks.
//
// Lines may be handed in from any thread (CTrcView::OnAppTrace); they wait in
// the pane's queue in arrival order and the GUI thread takes them in batches,
// at most every 50 ms and at once before anything reads the pane. A batch
// costs one repaint, yet every line counts, follows the end and trims as if
// it had been appended on its own.
#pragma once

#include "GuiText.h"

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

class QTimer;

// Scroll codes of the pane's scroll bars.
constexpr int kScrollThumbTrack = 5;  // the thumb is being dragged
constexpr int kScrollEnd = 8;         // no drag under way

// The list's bookkeeping, free of any widget.
struct EditListState {
  int firstFocus = 1;
  int vScrollCode = kScrollEnd;
  int hScrollCode = kScrollEnd;
  int lineCount = 0;
  int lineLimit = 10000;
  int trimBlock = 1000;
};

// One appended text of n line ends: counts it and returns how many lines
// (whole blocks) are to be deleted from the top now; none while a scroll bar
// is dragged.
int EditListAppend(EditListState& state, int n);

// The list control of the pane.
class CEditList : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit CEditList(QWidget* parent = nullptr);

  // Appends display texts (each from TraceDisplayText), one repaint for all.
  void AddText(const QString& text);
  void AddTexts(const std::vector<QString>& texts);
  // Empties the list; the count starts again from 0.
  void ClearAll();
  // Scrolls down by n lines.
  void ScrollLines(int n);

  const EditListState& State() const { return m_state; }
  int LineCount() const { return m_state.lineCount; }
  // Batches appended so far (one repaint each).
  int64_t BatchCount() const { return m_batches; }
  // Lines appended so far, the trimmed ones included.
  int64_t AddedLines() const { return m_addedLines; }

 protected:
  void PreSubclassWindow();
  void OnVScroll(int code);
  void OnHScroll(int code);
  void focusInEvent(QFocusEvent* event) override;

 private:
  EditListState m_state;
  int64_t m_batches = 0;
  int64_t m_addedLines = 0;
};

class CTrcView : public QWidget {
  Q_OBJECT

 public:
  explicit CTrcView(QWidget* parent = nullptr);
  ~CTrcView() override;

  // A display line (local text, CR LF at its end) from any thread. The writer
  // waits only while the queue is full; on the GUI thread it never waits.
  int OnAppTrace(const char* text);
  // Takes the queued lines into the list now (GUI thread).
  void Flush();
  void ClearTrace();
  // Lets every waiting writer go and drops later lines (the window closes).
  void CloseQueue();
  // Brings the last line into view: scrolls down by the line count.
  void ViewLastLine();
  void OnInitialUpdate();
  void DoDataExchange();
  bool Create(QWidget* parent);

  CEditList* List() { return &m_list; }
  // The line count after taking the queued lines.
  int LineCount();

  static constexpr int kQueueLimit = 20000;
  static constexpr int kBatchIntervalMs = 50;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnSize(int cx, int cy);
  void ScheduleFlush();

  CEditList m_list;
  QTimer* m_timer = nullptr;
  std::mutex m_lock;
  std::condition_variable m_notFull;
  std::vector<QString> m_queue;
  bool m_flushPosted = false;
  bool m_closing = false;
  int64_t m_lastFlushMs = 0;
  bool m_initialised = false;
};
