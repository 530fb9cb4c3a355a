// The error-code list window: the library's error codes with their meaning,
// in English or Japanese, in a modeless top-level window that hides when
// closed and shows again on the next request.
#pragma once

#include <QDialog>

class QKeyEvent;
class QPlainTextEdit;

// The dialogs' shared key rule: Enter and Esc are swallowed (true).
bool DialogPreTranslateKey(const QKeyEvent* event);

constexpr int kErrorListBufferSize = 8192;
constexpr int kErrorDlgWidth = 600;
constexpr int kErrorDlgHeight = 830;
constexpr int kErrorDlgSelectionDelayMs = 100;

class CErrorDlg : public QDialog {
  Q_OBJECT

 public:
  CErrorDlg();
  ~CErrorDlg() override;

  // Builds and shows the window (first use).
  bool Create();
  bool Created() const { return m_edit != nullptr; }
  // Brings the window forward, or shows it again.
  void ShowErrorList();
  QPlainTextEdit* Edit() const { return m_edit; }

 protected:
  bool OnInitDialog();
  void OnBnClickedCancel();
  void OnSize(int cx, int cy);
  void OnTimer();
  void reject() override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void RemoveSelection();

  QPlainTextEdit* m_edit = nullptr;
  int m_timer = 0;
};
