// The two dialogs of the reply path: choosing the reply to a received
// primary, and editing a message's header, length and transmit options just
// before it is sent in communication test mode.
#pragma once

#include "ZRSAppS.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QString>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;

// The reply dialog's result for "Reject".
constexpr int kReplyDlgReject = 100;

// Enter and Esc are swallowed: only the buttons end these dialogs.
class CKeyGuardDialog : public QDialog {
  Q_OBJECT

 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Enter and Esc on the row's buttons are swallowed too (a focused button
  // would click itself on Enter).
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The shared Cancel: ends with IDCANCEL.
  void OnBnClickedCancel();
  // The dialog's button row under layout: the default button (id 1, its
  // clicks for the caller to connect) and Cancel (id 2, the shared Cancel),
  // pushed to the right when alignRight.
  struct ButtonRow {
    QPushButton* ok;
    QPushButton* cancel;
  };
  ButtonRow AddButtonRow(QBoxLayout* layout, const QString& okText, bool alignRight = false);
};

// Entries of the reply dialog for a request (reply SxFy already set), and the
// entry to select (-1 none). Pure: reads the information record only.
std::vector<std::string> ReplyDlgEntries(const ReplyRequest& request, const SimInfo& info,
                                         uint32_t setup, int* selected);

class CReplyDlg : public CKeyGuardDialog {
  Q_OBJECT

 public:
  // The entries come from the record and the setup bits handed in.
  CReplyDlg(ReplyRequest* request, const SimInfo& info, uint32_t setup, QWidget* parent = nullptr);

  bool OnInitDialog();
  void OnBnClickedOk();
  void OnLbnDblclkReplyList();

  QListWidget* List() const { return m_list; }
  const QString& PrimaryText() const { return m_primary; }

 private:
  ReplyRequest* m_request;
  const SimInfo* m_info;
  uint32_t m_setup;
  QString m_primary;
  QLabel* m_primaryLabel = nullptr;
  QListWidget* m_list = nullptr;
};

// Edit ids of the header dialog.
enum SendDlgControl : int {
  IDC_SEND_DEVID = 1021,
  IDC_SEND_SCODE = 1022,
  IDC_SEND_FCODE = 1023,
  IDC_SEND_PTYPE = 1024,
  IDC_SEND_STYPE = 1025,
  IDC_SEND_SRCID = 1026,
  IDC_SEND_XID = 1027,
  IDC_SEND_LENGTH = 1028,
  IDC_SEND_SIZE = 1029,
};

// The header dialog's fields as typed (at most 63 characters each), applied
// to the header, the transmit options and the length. hsms: the P-Type and
// S-Type fields count. Pure.
void SendDlgApply(const std::string (&texts)[9], bool hsms, int32_t bufferSize, SecsHeader* header,
                  XmodBlock* xmod, int32_t* length);

class CSendDlg : public CKeyGuardDialog {
  Q_OBJECT

 public:
  // info: the running simulation's record (its protocol and buffer size,
  // read as the dialog opens and as it is confirmed).
  CSendDlg(SecsHeader* header, XmodBlock* xmod, int32_t* length, const SimInfo& info, QWidget* parent = nullptr);

  bool OnInitDialog();
  void OnBnClickedOk();

  QLineEdit* Edit(int id) const;

 private:
  SecsHeader* m_header;
  XmodBlock* m_xmod;
  int32_t* m_length;
  const SimInfo* m_info;
  QLineEdit* m_edits[9] = {};
};
