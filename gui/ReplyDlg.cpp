/*
 * Runs two modal dialogs that write into structures owned by the caller. The reply dialog turns
 * the request, the information record and the setup bits into a list of texts, then cuts the
 * chosen text back to a message name. The header dialog shows a message header as nine editable
 * texts and converts them back through SendDlgApply. Both keep the pointers they are given, so the
 * request, header, options, length and record must outlive the dialog. The caller's data changes
 * only on Send; Cancel leaves it as it was. A shared base keeps Enter and Esc from ending either
 * one.
 */
#include "ReplyDlg.h"

#include "GuiText.h"
#include "MsgBox.h"
#include "PelmoraApp.h"
#include "ZRWText.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFieldChars = 63;
constexpr int kChosenReplyChars = 31;

// The stream is the high byte and the function the low byte: 0x0106 gives "S1F6".
std::string Sf(int sf) {
  char text[32];
  std::snprintf(text, sizeof text, "S%dF%d", (sf >> 8) & 0xFF, sf & 0xFF);
  return text;
}

// The cut here counts UTF-16 units. The local text can be longer in bytes, so SendDlgApply cuts
// again, by bytes.
std::string FieldText(const QLineEdit* edit) {
  std::string text;
  QStringToLocal(edit->text().left(kFieldChars), &text);
  return text;
}

// Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter, so both are tested.
bool IsGuardedKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape; }

}  // namespace

// Keys that a child widget leaves unhandled arrive here. Passing these on to QDialog would press
// the default button or reject the dialog.
void CKeyGuardDialog::keyPressEvent(QKeyEvent* event) {
  if (IsGuardedKey(event->key())) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// A focused button gets the key before the dialog does, so keyPressEvent alone would be too late.
// Returning true drops the event; other keys, such as Space, still reach the button.
bool CKeyGuardDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && qobject_cast<QPushButton*>(watched) != nullptr &&
      IsGuardedKey(static_cast<QKeyEvent*>(event)->key())) {
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CKeyGuardDialog::OnBnClickedCancel() { done(QDialog::Rejected); }

CKeyGuardDialog::ButtonRow CKeyGuardDialog::AddButtonRow(QBoxLayout* layout, const QString& okText,
                                                         bool alignRight) {
  auto* buttons = new QHBoxLayout();
  if (alignRight) buttons->addStretch(1);
  auto* ok = new QPushButton(okText, this);
  ok->setObjectName(QStringLiteral("ctl1"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("ctl2"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // The key guard covers only buttons that carry this filter, so a button added to the row needs
  // it as well.
  ok->installEventFilter(this);
  cancel->installEventFilter(this);
  connect(cancel, &QPushButton::clicked, this, &CKeyGuardDialog::OnBnClickedCancel);
  return {ok, cancel};
}

// ---- Reply dialog ---------------------------------------------------------------

std::vector<std::string> ReplyDlgEntries(const ReplyRequest& request, const SimInfo& info,
                                         uint32_t setup, int* selected) {
  // The entries come in a fixed order: named messages, the SxF0 entry, the stream 9 entries, then
  // Reject. The texts double as data, since OnBnClickedOk parses them.
  std::vector<std::string> entries;
  *selected = -1;
  const std::string reply = Sf(request.replySf);
  const std::string suggested(request.suggestedReply,
                              strnlen(request.suggestedReply, sizeof request.suggestedReply));
  // Mask 3 accepts either direction bit. With the direction check on, a host takes messages with
  // bit 1 and the other side those with bit 2, so flags of 2 are skipped for a host because 2 & 1
  // is 0.
  int mask = 3;
  if ((setup & SETUP_DIRECTION_CHECK) != 0) mask = (setup & SETUP_HOST) != 0 ? 1 : 2;
  if (info.messageNames != nullptr && info.messageSf != nullptr && info.messageFlags != nullptr) {
    for (int i = 0; i < info.messageCount; ++i) {
      // Bit 15 is left out of the comparison, so 0x8102 and 0x0102 count as the same message.
      if ((info.messageSf[i] & 0x7FFF) != (request.replySf & 0x7FFF)) continue;
      if ((info.messageFlags[i] & mask) == 0) continue;
      // The bounded length keeps the read inside the name's slot even if it has no terminator.
      const std::string name(info.messageNames[i], strnlen(info.messageNames[i], kZRSAppNameSize));
      char text[96];
      // The padding puts the colon at index 9 and the name at 11: "S1F2     : NAME". OnBnClickedOk
      // relies on the single blank after the colon.
      std::snprintf(text, sizeof text, "%-8s : %s", reply.c_str(), name.c_str());
      entries.emplace_back(text);
      // A later match replaces an earlier one, so the last of several equal names is selected.
      if (!suggested.empty() && name == suggested) *selected = static_cast<int>(entries.size()) - 1;
    }
  }
  char abort[32];
  std::snprintf(abort, sizeof abort, "S%dF0", (request.replySf >> 8) & 0xFF);
  entries.emplace_back(abort);
  for (const char* s9 : {"S9F1", "S9F3", "S9F5", "S9F7", "S9F9", "S9F11"}) {
    entries.emplace_back(s9);
    if (suggested == s9) *selected = static_cast<int>(entries.size()) - 1;
  }
  // OnBnClickedOk compares with this exact text, so the two literals must stay equal.
  if ((info.flags & SIMINFO_HSMS) != 0) entries.emplace_back("Reject");
  return entries;
}

// OnInitDialog has to come last, as it fills the list created here.
CReplyDlg::CReplyDlg(ReplyRequest* request, const SimInfo& info, uint32_t setup, QWidget* parent)
    : CKeyGuardDialog(parent), m_request(request), m_info(&info), m_setup(setup) {
  char text[96];
  const std::string name(request->receivedName, strnlen(request->receivedName, sizeof request->receivedName));
  std::snprintf(text, sizeof text, "S%dF%d [%s]", (request->receivedSf >> 8) & 0xFF,
                request->receivedSf & 0xFF, name.c_str());
  m_primary = LocalToQString(text);
  setObjectName(QStringLiteral("ReplyDlg"));
  setWindowTitle(QStringLiteral("Send secondary message"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Primary Message"), this));
  m_primaryLabel = new QLabel(m_primary, this);
  m_primaryLabel->setObjectName(QStringLiteral("ctl1011"));
  layout->addWidget(m_primaryLabel);
  layout->addWidget(new QLabel(QStringLiteral("Secondary Message"), this));
  m_list = new QListWidget(this);
  m_list->setObjectName(QStringLiteral("ctl1001"));
  layout->addWidget(m_list);
  const ButtonRow row = AddButtonRow(layout, QStringLiteral("Send"));
  connect(row.ok, &QPushButton::clicked, this, &CReplyDlg::OnBnClickedOk);
  connect(m_list, &QListWidget::itemDoubleClicked, this, [this]() { OnLbnDblclkReplyList(); });
  OnInitDialog();
}

bool CReplyDlg::OnInitDialog() {
  int selected = -1;
  const std::vector<std::string> entries = ReplyDlgEntries(*m_request, *m_info, m_setup, &selected);
  m_list->clear();
  for (const std::string& e : entries) m_list->addItem(LocalToQString(e));
  // Setting the current row also selects it, so a suggested reply can be sent at once. With -1 the
  // user has to pick an entry first.
  if (selected >= 0) m_list->setCurrentRow(selected);
  return true;
}

void CReplyDlg::OnBnClickedOk() {
  QListWidgetItem* item = m_list->currentItem();
  // An item can be current without being selected, so both are tested. The dialog stays open after
  // the message.
  if (item == nullptr || !item->isSelected()) {
    ShowBox(QString::fromUtf8(g_bEnglish != 0 ? "Select secondary message." : "２次メッセージを選択してください。"),
            QStringLiteral("Message"), BoxIcon::Information, kBoxOk, 0, this);
    return;
  }
  std::string entry;
  QStringToLocal(item->text(), &entry);
  // Reject is reported by the result code alone; chosenReply is not written. A message named
  // Reject still has its SxFy prefix and does not match here.
  if (entry == "Reject") {
    done(kReplyDlgReject);
    return;
  }
  const auto colon = entry.find(':');
  // The first colon is the one from the prefix, so a name holding colons stays whole. An entry
  // without one, such as "S9F1", is taken as it stands. The min keeps substr from throwing when
  // nothing follows the colon.
  std::string chosen = colon == std::string::npos ? entry : entry.substr(std::min(entry.size(), colon + 2));
  if (chosen.size() > static_cast<std::size_t>(kChosenReplyChars)) chosen.resize(kChosenReplyChars);
  // Clearing the field first leaves no bytes of a longer earlier choice behind the new one.
  std::memset(m_request->chosenReply, 0, sizeof m_request->chosenReply);
  std::memcpy(m_request->chosenReply, chosen.data(), chosen.size());
  done(QDialog::Accepted);
}

void CReplyDlg::OnLbnDblclkReplyList() { OnBnClickedOk(); }

// ---- Header dialog --------------------------------------------------------------

void SendDlgApply(const std::string (&texts)[9], bool hsms, int32_t bufferSize, SecsHeader* header,
                  XmodBlock* xmod, int32_t* length) {
  // The indexes follow the edit ids from IDC_SEND_DEVID up: 0 is the device ID, 3 and 4 the type
  // codes, 7 the length, 8 the sending size.
  const auto read = [&texts](int index, int32_t def) {
    std::string t = texts[index].substr(0, kFieldChars);
    return ZRWTextToIntDef(t.c_str(), def);
  };
  *xmod = XmodBlock{};
  // The casts keep the low bits only: a value of 65537 becomes device ID 1.
  header->devid = static_cast<uint16_t>(read(0, header->devid));
  header->stream = static_cast<uint8_t>(read(1, header->stream));
  header->function = static_cast<uint8_t>(read(2, header->function));
  header->srcid = static_cast<uint16_t>(read(5, header->srcid));
  header->xid = static_cast<uint16_t>(read(6, header->xid));
  // Only a length the buffer holds is sent; a negative one would read as a
  // reply code or a request to build the body.
  const int32_t limit = std::max<int32_t>(0, bufferSize - 4);
  *length = std::clamp<int32_t>(read(7, *length), 0, limit);
  if (hsms) {
    // Zero means "leave the type alone": the modify bit is set only for a nonzero code, so a type
    // of 0 cannot be forced from here.
    xmod->ptype = static_cast<uint8_t>(read(3, 0));
    if (xmod->ptype != 0) xmod->modify |= kXmodReplacePType;
    xmod->stype = static_cast<uint8_t>(read(4, 0));
    if (xmod->stype != 0) xmod->modify |= kXmodReplaceSType;
  }
  // The sending size applies with either protocol, and 0 means the frame is not cut.
  xmod->chunk = static_cast<uint16_t>(read(8, 0));
  if (xmod->chunk != 0) xmod->modify |= kXmodCutFrame;
  xmod->enable = kXmodEnable;
}

CSendDlg::CSendDlg(SecsHeader* header, XmodBlock* xmod, int32_t* length, const SimInfo& info, QWidget* parent)
    : CKeyGuardDialog(parent), m_header(header), m_xmod(xmod), m_length(length), m_info(&info) {
  setObjectName(QStringLiteral("SendDlg"));
  setWindowTitle(QStringLiteral("Message for sending"));
  setModal(true);
  static constexpr const char* kLabels[9] = {"Device ID",   "S-Code",    "F-Code",
                                             "P-Type Code", "S-Type Code", "Source ID",
                                             "Transaction ID", "Message length", "Sending size"};
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  for (int i = 0; i < 9; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(kLabels[i]), this), i, 0);
    m_edits[i] = new QLineEdit(this);
    // The loop index is the offset from IDC_SEND_DEVID, which gives the names ctl1021 to ctl1029.
    // Labels, ids and the texts of SendDlgApply must keep one order.
    m_edits[i]->setObjectName(QStringLiteral("ctl%1").arg(IDC_SEND_DEVID + i));
    m_edits[i]->setMaxLength(kFieldChars);
    grid->addWidget(m_edits[i], i, 1);
  }
  layout->addLayout(grid);
  const ButtonRow row = AddButtonRow(layout, QStringLiteral("Send"));
  connect(row.ok, &QPushButton::clicked, this, &CSendDlg::OnBnClickedOk);
  OnInitDialog();
}

// Id 1024 gives index 3; an id outside the nine gives null, which OnInitDialog does not test
// because it passes only the enum's ids.
QLineEdit* CSendDlg::Edit(int id) const {
  const int i = id - IDC_SEND_DEVID;
  return i >= 0 && i < 9 ? m_edits[i] : nullptr;
}

bool CSendDlg::OnInitDialog() {
  const auto set = [this](int id, const char* format, int value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    Edit(id)->setText(QString::fromLatin1(text));
  };
  set(IDC_SEND_DEVID, "0x%04x", m_header->devid);
  set(IDC_SEND_SCODE, "0x%02x", m_header->stream);
  set(IDC_SEND_FCODE, "0x%02x", m_header->function);
  set(IDC_SEND_SRCID, "0x%04x", m_header->srcid);
  set(IDC_SEND_XID, "0x%04x", m_header->xid);
  set(IDC_SEND_LENGTH, "%d", *m_length);
  set(IDC_SEND_SIZE, "%d", 0);
  const bool hsms = (m_info->flags & SIMINFO_HSMS) != 0;
  for (int id : {IDC_SEND_PTYPE, IDC_SEND_STYPE}) {
    // Without HSMS both type fields stay empty and disabled, and SendDlgApply does not read them.
    if (hsms) {
      set(id, "%d", 0);
    } else {
      Edit(id)->setEnabled(false);
    }
  }
  return true;
}

void CSendDlg::OnBnClickedOk() {
  std::string texts[9];
  for (int i = 0; i < 9; ++i) texts[i] = FieldText(m_edits[i]);
  // With a messageBufferSize of 100, a length of 500 is stored as 96 and one of -1 as 0.
  SendDlgApply(texts, (m_info->flags & SIMINFO_HSMS) != 0, m_info->messageBufferSize, m_header,
               m_xmod, m_length);
  done(QDialog::Accepted);
}
