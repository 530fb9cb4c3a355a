/*
 * The constructor sets up only the frame. Create makes the text view, whose pointer doubles as the
 * created flag, then fills, sizes and shows the window. Resizes reach the view through OnSize, and
 * a timer started at the end of the fill leads to RemoveSelection. Dismissing the dialog ends in
 * hide, so the filled text stays for ShowErrorList to bring back.
 */
#include "ErrorDlg.h"

#include "GuiText.h"
#include "GuiUtilQt.h"
#include "PelmoraApp.h"
#include "ZRSErrList.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTextCursor>
#include <QTimerEvent>

#include <vector>

bool DialogPreTranslateKey(const QKeyEvent* event) {
  if (event == nullptr) return false;
  const int key = event->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

CErrorDlg::CErrorDlg() : QDialog(nullptr) {
  setObjectName(QStringLiteral("ErrorDlg"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setSizeGripEnabled(true);
  setFont(FormFont());
  setWindowTitle(QStringLiteral("Error code list"));
}

CErrorDlg::~CErrorDlg() = default;

bool CErrorDlg::Create() {
  if (Created()) return true;
  m_edit = new QPlainTextEdit(this);
  m_edit->setObjectName(QStringLiteral("ctl1021"));
  m_edit->setReadOnly(true);
  if (!OnInitDialog()) return false;
  show();
  return true;
}

bool CErrorDlg::OnInitDialog() {
  std::vector<char> buffer(kErrorListBufferSize, '\0');
  const int32_t n = ZRSErrListText(g_bEnglish == 1 ? kZRSErrListEnglish : 0, buffer.data(),
                                   kErrorListBufferSize);
  // A zero or negative count gives an empty text, so a negative number never becomes a huge
  // length.
  const std::string_view text(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  m_edit->setPlainText(LocalToQString(text));
  resize(kErrorDlgWidth, kErrorDlgHeight);
  OnSize(width(), height());
  m_timer = startTimer(kErrorDlgSelectionDelayMs);
  return true;
}

void CErrorDlg::ShowErrorList() {
  if (isVisible() && !isMinimized()) {
    raise();
    activateWindow();
    return;
  }
  showNormal();
  RemoveSelection();
}

void CErrorDlg::OnBnClickedCancel() { hide(); }

void CErrorDlg::reject() { OnBnClickedCancel(); }

void CErrorDlg::keyPressEvent(QKeyEvent* event) {
  // Escape would otherwise reach QDialog, which rejects the dialog and so hides it.
  if (DialogPreTranslateKey(event)) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CErrorDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CErrorDlg::OnSize(int cx, int cy) {
  // Leaves 3 pixels on each side: 600 by 830 gives a view of 594 by 824. Resize events can come
  // before Create has made the view.
  if (cx != 0 && cy != 0 && m_edit != nullptr) m_edit->setGeometry(3, 3, cx - 6, cy - 6);
}

void CErrorDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == m_timer) {
    OnTimer();
    return;
  }
  QDialog::timerEvent(event);
}

void CErrorDlg::OnTimer() {
  // Qt timers repeat, so killing it at the first tick makes it fire once.
  killTimer(m_timer);
  m_timer = 0;
  RemoveSelection();
}

void CErrorDlg::RemoveSelection() {
  if (m_edit == nullptr) return;
  // textCursor returns a copy, so the cleared cursor must be set back to take effect.
  QTextCursor cursor = m_edit->textCursor();
  cursor.clearSelection();
  m_edit->setTextCursor(cursor);
}
