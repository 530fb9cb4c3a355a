/*
 * Shows trace lines from any thread in a read-only list. OnAppTrace queues a line and, if no flush
 * is pending, asks for one; ScheduleFlush starts a one-shot timer, and Flush swaps the queue out
 * and appends it as a single batch. m_lock guards the queue, m_flushPosted and m_closing, while
 * the list, the timer and m_lastFlushMs belong to the GUI thread. Clearing, scrolling to the end
 * and counting flush first, so they see the lines queued so far.
 */
#include "TrcView.h"

#include "GuiText.h"
#include "GuiUtilQt.h"

#include <QFocusEvent>
#include <QMetaObject>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool OnGuiThread(const QObject* object) { return QThread::currentThread() == object->thread(); }

}  // namespace

// Rounds the excess up to whole blocks. With limit 10000 and block 1000, a count of 10000 trims
// nothing and 10001 trims 1000, leaving 9001. Lines gathered during a drag go with the first
// append after it: 12500 trims 3000.
int EditListAppend(EditListState& state, int n) {
  state.lineCount += n;
  if (state.vScrollCode != kScrollEnd || state.hScrollCode != kScrollEnd) return 0;
  if (state.trimBlock <= 0) return 0;
  const int blocks = (state.trimBlock + state.lineCount - state.lineLimit - 1) / state.trimBlock;
  if (blocks <= 0) return 0;
  const int lines = blocks * state.trimBlock;
  state.lineCount -= lines;
  return lines;
}

// ---- CEditList ---------------------------------------------------------------

CEditList::CEditList(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setWordWrapMode(QTextOption::NoWrap);
  // Without this, trimmed lines would live on in the undo history.
  setUndoRedoEnabled(false);
  PreSubclassWindow();
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this,
          [this]() { OnVScroll(kScrollThumbTrack); });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this]() { OnVScroll(kScrollEnd); });
  connect(horizontalScrollBar(), &QScrollBar::sliderPressed, this,
          [this]() { OnHScroll(kScrollThumbTrack); });
  connect(horizontalScrollBar(), &QScrollBar::sliderReleased, this,
          [this]() { OnHScroll(kScrollEnd); });
}

// 0 means no limit in Qt, which leaves the trimming to AddTexts and keeps lineCount in step with
// it.
void CEditList::PreSubclassWindow() { setMaximumBlockCount(0); }

void CEditList::OnVScroll(int code) { m_state.vScrollCode = code; }
void CEditList::OnHScroll(int code) { m_state.hScrollCode = code; }

void CEditList::focusInEvent(QFocusEvent* event) {
  if (m_state.firstFocus != 0) {
    QTextCursor cursor = textCursor();
    cursor.clearSelection();
    setTextCursor(cursor);
    m_state.firstFocus = 0;
  }
  QPlainTextEdit::focusInEvent(event);
}

void CEditList::AddText(const QString& text) { AddTexts(std::vector<QString>{text}); }

void CEditList::AddTexts(const std::vector<QString>& texts) {
  if (texts.empty()) return;
  QScrollBar* bar = verticalScrollBar();
  // Must be read before the insertion, which raises the maximum.
  const bool endInView = bar->value() == bar->maximum();

  qsizetype total = 0;
  for (const QString& t : texts) total += t.size();
  QString all;
  all.reserve(total);
  int trim = 0;
  for (const QString& t : texts) {
    all += t;
    const int lines = static_cast<int>(t.count(u'\n'));
    m_addedLines += lines;
    // All trims come off the top, so their sum can be deleted in one go after the insertion.
    trim += EditListAppend(m_state, lines);
  }

  setUpdatesEnabled(false);
  // A separate cursor leaves the user's own cursor and selection out of the edit.
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(all);
  if (trim > 0) {
    // Blocks count from 0, so block number trim is the first line to keep.
    const QTextBlock first = document()->findBlockByNumber(trim);
    if (first.isValid() && first.position() > 0) {
      cursor.setPosition(0);
      cursor.setPosition(first.position(), QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
    }
  }
  if (endInView) bar->setValue(bar->maximum());
  setUpdatesEnabled(true);
  ++m_batches;
}

// Only the current count is reset; AddedLines goes on counting.
void CEditList::ClearAll() {
  setUpdatesEnabled(false);
  clear();
  setUpdatesEnabled(true);
  m_state.lineCount = 0;
}

void CEditList::ScrollLines(int n) {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->value() + n);
}

// ---- CTrcView ------------------------------------------------------------------

CTrcView::CTrcView(QWidget* parent) : QWidget(parent), m_list(this) {
  setObjectName(QStringLiteral("TrcView"));
  m_list.setObjectName(QStringLiteral("ctl1021"));
  m_list.setFont(FormFont());
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &CTrcView::Flush);
  DoDataExchange();
}

CTrcView::~CTrcView() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_closing = true;
  m_queue.clear();
  m_notFull.notify_all();
}

// Waiting writers wake, see m_closing and return without queueing. Lines already queued stay for
// the next Flush.
void CTrcView::CloseQueue() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_closing = true;
  m_notFull.notify_all();
}

bool CTrcView::Create(QWidget* parent) {
  setParent(parent);
  show();
  return true;
}

void CTrcView::DoDataExchange() { m_list.setParent(this); }

void CTrcView::OnInitialUpdate() {
  if (m_initialised) return;
  m_initialised = true;
  OnSize(width(), height());
}

int CTrcView::OnAppTrace(const char* text) {
  if (text == nullptr) return 0;
  // Converted before locking, to hold the lock only briefly.
  QString line = TraceDisplayText(text);
  const bool gui = OnGuiThread(this);
  bool post = false;
  bool flushNow = false;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // The GUI thread must not wait here: it is the one that empties the queue, so it would wait
    // for itself. At the limit it flushes instead.
    if (!gui) {
      m_notFull.wait(lock, [this]() {
        return m_closing || m_queue.size() < static_cast<std::size_t>(kQueueLimit);
      });
      if (m_closing) return 0;
    }
    m_queue.push_back(std::move(line));
    if (gui && m_queue.size() >= static_cast<std::size_t>(kQueueLimit)) flushNow = true;
    // One pending request serves all lines queued until the next Flush.
    if (!m_flushPosted) {
      m_flushPosted = true;
      post = true;
    }
  }
  // Runs after the lock is released, because Flush takes the same non-recursive mutex.
  if (flushNow) {
    Flush();
  } else if (post) {
    if (gui) {
      ScheduleFlush();
    } else {
      // A QTimer may be started only from its own thread, so the request goes through the event
      // loop.
      QMetaObject::invokeMethod(this, [this]() { ScheduleFlush(); }, Qt::QueuedConnection);
    }
  }
  return 0;
}

// 20 ms after the last batch the delay is 30 ms; after 50 ms or more it is 0.
void CTrcView::ScheduleFlush() {
  const int64_t since = NowMs() - m_lastFlushMs;
  const int delay = since >= kBatchIntervalMs ? 0 : static_cast<int>(kBatchIntervalMs - since);
  if (!m_timer->isActive()) m_timer->start(delay);
}

void CTrcView::Flush() {
  std::vector<QString> batch;
  {
    // The flag is cleared under the same lock as the swap, so a line queued right afterwards asks
    // for a new flush.
    std::lock_guard<std::mutex> lock(m_lock);
    batch.swap(m_queue);
    m_flushPosted = false;
  }
  m_notFull.notify_all();
  // A direct call has done the timer's work already.
  m_timer->stop();
  if (batch.empty()) return;
  m_list.AddTexts(batch);
  m_lastFlushMs = NowMs();
}

// Flushing first keeps older queued lines from turning up in the emptied list.
void CTrcView::ClearTrace() {
  Flush();
  m_list.ClearAll();
}

void CTrcView::ViewLastLine() {
  Flush();
  // The count may exceed the distance left; the scroll bar stops at its maximum.
  m_list.ScrollLines(m_list.LineCount());
}

int CTrcView::LineCount() {
  Flush();
  return m_list.LineCount();
}

void CTrcView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CTrcView::OnSize(int cx, int cy) {
  if (cx != 0 && cy != 0) m_list.setGeometry(0, 0, cx, cy);
}
