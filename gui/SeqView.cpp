/*
 * Shows a script's listing in a read-only text box and marks the line to run next. ShowListing
 * loads the text and forgets the old mark; OnAppSeqLine then moves the mark by replacing one
 * character in place. This works because text block n is stored line n, both counted from 0. A
 * changed script therefore needs ShowListing before the next OnAppSeqLine.
 */
#include "SeqView.h"

#include "GuiText.h"
#include "GuiUtilQt.h"
#include "ScriptText.h"
#include "ZRSAppS.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <cstdio>
#include <cstring>

// The listing is a member and also a child of this widget. Members are destroyed before the
// QWidget base, so it leaves the child list before the base would delete its children.
CSeqView::CSeqView(QWidget* parent) : QWidget(parent), m_listing(this) {
  setObjectName(QStringLiteral("SeqView"));
  m_listing.setObjectName(QStringLiteral("ctl1021"));
  m_listing.setReadOnly(true);
  m_listing.setLineWrapMode(QPlainTextEdit::NoWrap);
  // Moving the mark edits the document, and those edits would otherwise pile up as undo steps.
  m_listing.setUndoRedoEnabled(false);
  m_listing.setFont(FormFont());
  m_listing.installEventFilter(this);
  DoDataExchange();
}

CSeqView::~CSeqView() = default;

bool CSeqView::Create(QWidget* parent) {
  setParent(parent);
  // Qt hides a widget when its parent changes, so it has to be shown again.
  show();
  return true;
}

void CSeqView::DoDataExchange() { m_listing.setParent(this); }

void CSeqView::OnInitialUpdate() {
  if (m_initialised) return;
  m_initialised = true;
  // No limit on the listing's text.
  m_listing.document()->setMaximumBlockCount(0);
  OnSize(width(), height());
}

void CSeqView::ShowListing() {
  std::string local;
  if (m_info != nullptr && m_info->scriptText != nullptr && m_info->lineOffsets != nullptr &&
      m_info->lineCount != nullptr) {
    // The stored count is capped at kZRSAppScriptMaxLines before it is used to walk the offsets.
    const int32_t count = std::min(*m_info->lineCount, kZRSAppScriptMaxLines);
    local = SeqListingText(m_info->scriptText, kZRSAppScriptTextSize, m_info->lineOffsets, count);
  }
  m_listing.setPlainText(LocalToQString(local));
  // An empty document still has one block, so the count is 1 even with no script.
  m_nLineCount = m_listing.document()->blockCount();
  m_nMarkedLine = -1;
}

bool CSeqView::SetLineMark(QTextCursor& cursor, int line, QChar c) {
  const QTextBlock block = m_listing.document()->findBlockByNumber(line);
  // A block's length includes its separator, so below 2 there is no character to replace.
  if (line < 0 || !block.isValid() || block.length() < 2) return false;
  cursor.setPosition(block.position());
  cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  // The inserted character replaces the selected one, which keeps the line's length and the
  // columns after it.
  cursor.insertText(QString(c));
  return true;
}

int CSeqView::OnAppSeqLine(int /*wParam*/, int lParam) {
  // With no record or no line pointer, -1 clears the old mark and sets no new one. A value of 4
  // turns "     5: " into ">    5: ".
  const int next = m_info != nullptr && m_info->nextLine != nullptr ? *m_info->nextLine : -1;
  // A run that ends past the last line leaves the last statement marked.
  if (next >= m_listing.document()->blockCount()) return 0;
  // Both changes in one edit: one layout pass, one repaint.
  QTextCursor cursor(m_listing.document());
  cursor.beginEditBlock();
  if (m_nMarkedLine >= 0) SetLineMark(cursor, m_nMarkedLine, QLatin1Char(' '));
  // Reset first, so a line that cannot be marked leaves no stale number.
  m_nMarkedLine = -1;
  if (next >= 0 && SetLineMark(cursor, next, QLatin1Char('>'))) m_nMarkedLine = next;
  cursor.endEditBlock();
  if (m_nMarkedLine < 0) return 0;
  // The caret goes to the mark, which brings it into view.
  cursor.setPosition(m_listing.document()->findBlockByNumber(m_nMarkedLine).position());
  m_listing.setTextCursor(cursor);
  m_listing.ensureCursorVisible();
  if (lParam == 1) {
    QScrollBar* bar = m_listing.verticalScrollBar();
    bar->setValue(bar->minimum());
    // The bar counts lines, so this puts the marked line at the top, or as near as the end of the
    // listing allows.
    bar->setValue(m_nMarkedLine);
  }
  return 0;
}

int CSeqView::FirstVisibleLine() const {
  // The point lies just inside the top left corner of the visible text; the result counts from 0.
  const QTextCursor at = m_listing.cursorForPosition(QPoint(1, 1));
  return at.blockNumber();
}

void CSeqView::OnEnSetfocusListing() {
  // Focusing the listing selects nothing.
  QTextCursor cursor = m_listing.textCursor();
  cursor.clearSelection();
  m_listing.setTextCursor(cursor);
}

bool CSeqView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &m_listing && event->type() == QEvent::FocusIn) {
    // The base's answer is passed on, so clearing the selection does not keep the focus event from
    // the listing.
    const bool handled = QWidget::eventFilter(watched, event);
    OnEnSetfocusListing();
    return handled;
  }
  return QWidget::eventFilter(watched, event);
}

void CSeqView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CSeqView::OnSize(int cx, int cy) {
  // A zero width or height keeps the last geometry.
  if (cx != 0 && cy != 0) m_listing.setGeometry(0, 0, cx, cy);
}
