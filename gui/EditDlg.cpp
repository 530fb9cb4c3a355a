/*
 * Edits one item of a SECS message: its value as text and its count. LoadItem turns m_record into
 * texts, and DoDataExchange moves them to the widgets (false) or back (true). Leaving an edit runs
 * ValueLeft or CountLeft, which read the widgets, work out the result and show it again. OK does
 * the same for the focused edit, then leaves the parsed values in m_value and the count in
 * m_resultCount. m_busy keeps focus changes and repeated Enter keys from starting this work while
 * it is already running.
 */
#include "EditDlg.h"

#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "MsgBox.h"
#include "MsgText.h"
#include "PelmoraApp.h"

#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

QString Text(const char* english, const char* japanese) {
  return QString::fromUtf8(g_bEnglish != 0 ? english : japanese);
}

}  // namespace

// ---- The dialog -------------------------------------------------------------------

CEditDlg::CEditDlg(const ItemRecord& record, QWidget* parent)
    : CKeyGuardDialog(parent), m_value(kEditValueBufferSize, 0), m_record(record) {
  setObjectName(QStringLiteral("EditDlg"));
  setWindowTitle(QStringLiteral("Edit SECS Message"));
  setModal(true);
  setFont(FormFont());
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  const auto label = [this, &fixed](const char* text) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    l->setFont(fixed);
    return l;
  };
  const auto named = [this](QWidget* w, int id) { w->setObjectName(QStringLiteral("ctl%1").arg(id)); };
  m_nameLabel = new QLabel(this);
  m_typeLabel = new QLabel(this);
  m_rangeLabel = new QLabel(this);
  named(m_nameLabel, IDC_EDIT_NAME);
  named(m_typeLabel, IDC_EDIT_TYPE);
  named(m_rangeLabel, IDC_EDIT_RANGE);
  m_countEdit = new QLineEdit(this);
  named(m_countEdit, IDC_EDIT_COUNT);
  m_countEdit->setFixedWidth(DialogRectToPixels(this, 0, 0, 40, 14).width());
  m_valueEdit = new QPlainTextEdit(this);
  named(m_valueEdit, IDC_EDIT_VALUE);
  m_valueEdit->setFont(fixed);
  m_valueEdit->setTabChangesFocus(true);
  const QRect valueRect = DialogRectToPixels(this, 0, 0, 405, 165);
  grid->addWidget(label("Item Name  :"), 0, 0);
  grid->addWidget(m_nameLabel, 0, 1, 1, 2);
  grid->addWidget(label("Type Code  :"), 1, 0);
  grid->addWidget(m_typeLabel, 1, 1, 1, 2);
  grid->addWidget(label("No. of Item:"), 2, 0);
  auto* countRow = new QHBoxLayout();
  countRow->addWidget(m_countEdit);
  countRow->addWidget(m_rangeLabel);
  countRow->addStretch(1);
  grid->addLayout(countRow, 2, 1, 1, 2);
  grid->addWidget(label("Item value :"), 3, 0);
  m_ruler = label(EditRulerText(kEditRulerColumns).c_str());
  m_ruler->setObjectName(QStringLiteral("Ruler"));
  grid->addWidget(m_ruler, 3, 1, 1, 2);
  grid->addWidget(m_valueEdit, 4, 1, 1, 2);
  layout->addLayout(grid);
  const ButtonRow row = AddButtonRow(layout, QStringLiteral("OK"), true);
  connect(row.ok, &QPushButton::clicked, this, &CEditDlg::OnBnClickedOk);
  m_countEdit->installEventFilter(this);
  m_valueEdit->installEventFilter(this);
  m_valueEdit->setFixedSize(valueRect.width(), valueRect.height());
  // The ruler's columns stand over the value's columns, as many as a line
  // of the value holds.
  m_ruler->setIndent(m_valueEdit->frameWidth() + static_cast<int>(m_valueEdit->document()->documentMargin()));
  // Size changes of the text area arrive at the viewport, not at the edit, and UpdateRuler depends
  // on them.
  m_valueEdit->viewport()->installEventFilter(this);
  OnInitDialog();
}

CEditDlg::~CEditDlg() = default;

int CEditDlg::EditWordBreakProc(const char* /*text*/, int /*current*/, int /*length*/, int /*code*/) { return 0; }

bool CEditDlg::OnInitDialog() {
  // Lines wrap at any character; the value area keeps its width beside the
  // scroll bar.
  m_valueEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  m_valueEdit->setWordWrapMode(QTextOption::WrapAnywhere);
  m_valueEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Widens what the constructor set, so a second call would add the scroll bar's width again.
  m_valueEdit->setFixedWidth(m_valueEdit->width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  LoadItem();
  return true;
}

void CEditDlg::LoadItem() {
  // The name may fill its field without a closing zero, so the field's size bounds the length.
  const std::string name(m_record.name, strnlen(m_record.name, sizeof m_record.name));
  m_name = LocalToQString(name);
  m_type = QString::fromLatin1(SecsFormatName(m_record.format).c_str());
  m_range = QString::fromLatin1(EditRangeText(m_record).c_str());
  // With equal bounds the count is fixed and there is nothing to type.
  m_countEdit->setReadOnly(m_record.minimumCount == m_record.maximumCount);
  m_countText = QString::number(m_record.count);
  // m_valueLocal and m_valueText are one value in two encodings, local bytes for parsing and a
  // QString for the edit; code that changes one must renew the other.
  m_valueLocal = EditValueText(m_record);
  m_valueText = LocalToQString(m_valueLocal);
  m_valueEdit->setEnabled(!ItemIsList(m_record));
  DoDataExchange(false);
}

QLabel* CEditDlg::Label(int id) const {
  switch (id) {
    case IDC_EDIT_NAME: return m_nameLabel;
    case IDC_EDIT_TYPE: return m_typeLabel;
    case IDC_EDIT_RANGE: return m_rangeLabel;
    default: return nullptr;
  }
}

// When saving, false means the value cannot be converted. m_countText, m_countLocal and
// m_valueText are new by then, but m_valueLocal still holds the last good value, so callers must
// stop there or they would parse that older value.
bool CEditDlg::DoDataExchange(bool save) {
  if (!save) {
    m_nameLabel->setText(m_name);
    m_typeLabel->setText(m_type);
    m_rangeLabel->setText(m_range);
    m_countEdit->setText(m_countText);
    // setPlainText resets the cursor and the undo history, so an unchanged text is left alone.
    if (m_valueEdit->toPlainText() != m_valueText) m_valueEdit->setPlainText(m_valueText);
    return true;
  }
  m_countText = m_countEdit->text();
  m_valueText = m_valueEdit->toPlainText();
  std::string count;
  QStringToLocal(m_countText, &count);
  m_countLocal = count;
  QString bad;
  std::string value;
  if (QStringToLocal(m_valueText, &value, -1, &bad) != 0) {
    ShowBox(Text("The item value holds a character that cannot be sent: \"%1\"",
                 "項目値に送信できない文字があります: \"%1\"")
                .arg(bad),
            QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, this);
    m_valueEdit->setFocus();
    return false;
  }
  // The value holds 4,000 bytes at most, never half a character.
  TruncateMbcs(value, kEditValueTextBytes);
  m_valueLocal = value;
  return true;
}

int32_t CEditDlg::ParseValue() {
  // Takes the address of m_valueLocal and may rewrite it, so m_valueText is renewed afterwards. No
  // buffer size is passed, so m_value must keep its kEditValueBufferSize elements.
  const int32_t count = EditParseValue(m_record, &m_valueLocal, m_value.data());
  m_valueText = LocalToQString(m_valueLocal);
  return count;
}

void CEditDlg::OnEnKillfocusValue() { ValueLeft(); }

void CEditDlg::OnEnKillfocusCount() { CountLeft(); }

bool CEditDlg::ValueLeft() {
  if (!DoDataExchange(true)) return false;
  const int32_t count = ParseValue();
  // A variable count follows the value: a parse that returns 3 puts 3 in the count edit. A fixed
  // count stays as it is, and so does the typed one when the parse gives -1.
  if (m_record.minimumCount != m_record.maximumCount && count != -1) m_countText = QString::number(count);
  DoDataExchange(false);
  return true;
}

// Reads both edits, so a character in the value that cannot be converted stops this too. The value
// itself is not parsed here.
bool CEditDlg::CountLeft() {
  if (!DoDataExchange(true)) return false;
  m_countText = QString::number(EditCountFromText(m_record, m_countLocal));
  DoDataExchange(false);
  return true;
}

void CEditDlg::OnBnClickedOk() {
  // What leaving the edit would have done comes first (a click on the button
  // has moved the focus already; a key or a call has not).
  QWidget* focused = focusWidget();
  if (focused == m_valueEdit && !ItemIsList(m_record)) {
    if (!ValueLeft()) return;
  } else if (focused == m_countEdit) {
    if (!CountLeft()) return;
  }
  // Reads again because ValueLeft or CountLeft may have rewritten the edits, and because neither
  // has run if the focus is elsewhere.
  if (!DoDataExchange(true)) return;
  ParseValue();
  // The count comes from the count edit, not from ParseValue's result: after ValueLeft a variable
  // count already shows the parsed number, and a count typed last still stands.
  m_resultCount = EditCountFromText(m_record, m_countLocal);
  m_countText = QString::number(m_resultCount);
  DoDataExchange(false);
  m_busy = true;  // the focus leaves the edits as the dialog ends
  done(QDialog::Accepted);
}

void CEditDlg::UpdateRuler() {
  const QFontMetricsF metrics(m_valueEdit->font());
  const double advance = metrics.horizontalAdvance(QLatin1Char('-'));
  if (advance <= 0) return;
  // The line width of the edit's layout: the viewport less the document's
  // margins and the cursor's width.
  const double line = m_valueEdit->viewport()->width() - 2 * m_valueEdit->document()->documentMargin() -
                      m_valueEdit->cursorWidth();
  // A part column does not count: 564 pixels at 7 each give 80.57, cut to 80, which is then held
  // between 1 and kEditRulerColumns.
  const int columns = std::clamp(static_cast<int>(line / advance), 1, kEditRulerColumns);
  m_ruler->setText(QString::fromLatin1(EditRulerText(columns).c_str()));
}

bool CEditDlg::eventFilter(QObject* watched, QEvent* event) {
  if (m_valueEdit != nullptr && watched == m_valueEdit->viewport() && event->type() == QEvent::Resize) UpdateRuler();
  const bool value = watched == m_valueEdit;
  const bool count = watched == m_countEdit;
  if (!value && !count) return CKeyGuardDialog::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // The edit's own handler, then OK.
      if (m_busy) return true;
      // Holds off the focus-out branch and a second Enter while OnBnClickedOk runs, which may open
      // a box.
      m_busy = true;
      OnBnClickedOk();
      // A refused value leaves the dialog open, so the filter must work again; after acceptance
      // m_busy stays set while the dialog closes.
      if (result() != QDialog::Accepted) m_busy = false;
      return true;
    }
    // Swallowed, so that Escape pressed in an edit does not reach the dialog, where QDialog takes
    // it as a cancel.
    if (key == Qt::Key_Escape) return true;
  } else if (event->type() == QEvent::FocusOut && !m_busy) {
    // A box or a popup taking the focus is no leaving of the edit.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && isVisible()) {
      m_busy = true;
      // A list has no value text to parse, and LoadItem has disabled its value edit.
      if (value && !ItemIsList(m_record)) {
        ValueLeft();
      } else if (count) {
        CountLeft();
      }
      m_busy = false;
    }
  }
  return CKeyGuardDialog::eventFilter(watched, event);
}
