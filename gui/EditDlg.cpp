#include "EditDlg.h"

#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"
#include "MsgBox.h"
#include "MsgView.h"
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

constexpr int32_t kAnyCount = 0x7FFFFFFF;
constexpr int kRulerColumns = 100;

bool IsList(const ItemRecord& r) { return (r.format & 0xFF) == 0; }
bool IsText(int32_t format) { return (format & 0x38) == 0x10; }
bool IsFile(const ItemRecord& r) { return (r.attributes & kZRSAppItemFile) != 0; }

template <typename T>
void Store(uint8_t* buffer, int32_t i, T v) {
  std::memcpy(buffer + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text after a leading "0x", "0X", "x" or "X", or null.
const char* HexDigits(const std::string& field) {
  if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) return field.c_str() + 2;
  if (!field.empty() && (field[0] == 'x' || field[0] == 'X')) return field.c_str() + 1;
  return nullptr;
}

struct FieldValue {
  long long sign = 0;
  unsigned long long unsign = 0;
  long double real = 0;
};

// One field read three ways: signed, unsigned and floating point (each 0
// when it does not read).
FieldValue ReadField(const std::string& field) {
  FieldValue v;
  if (const char* hex = HexDigits(field)) {
    errno = 0;
    const unsigned long long x = std::strtoull(hex, nullptr, 16);
    v.sign = static_cast<long long>(x);
    v.unsign = x;
  } else {
    v.sign = std::strtoll(field.c_str(), nullptr, 10);
    v.unsign = std::strtoull(field.c_str(), nullptr, 10);
  }
  char* end = nullptr;
  const long double real = std::strtold(field.c_str(), &end);
  v.real = end != field.c_str() ? real : 0.0L;
  return v;
}

QString Text(const char* english, const char* japanese) {
  return QString::fromUtf8(g_bEnglish != 0 ? english : japanese);
}

}  // namespace

int EditElementSize(int32_t format) {
  switch (format & 0xFF) {
    case 030: case 040: case 050: return 8;
    case 034: case 044: case 054: return 4;
    case 032: case 052: return 2;
    default: return 1;
  }
}

int32_t EditBufferCapacity(const ItemRecord& record) {
  if (IsList(record)) return kAnyCount;
  if (IsText(record.format) || IsFile(record)) return kEditValueBufferSize - 1;
  return kEditValueBufferSize / EditElementSize(record.format);
}

int32_t EditClampCount(const ItemRecord& record, int64_t count) {
  count = std::max<int64_t>(count, record.minimumCount);
  count = std::min<int64_t>(count, record.maximumCount);
  count = std::min<int64_t>(count, EditBufferCapacity(record));
  return static_cast<int32_t>(std::max<int64_t>(count, 0));
}

int32_t EditCountFromText(const ItemRecord& record, const std::string& text) {
  // "%d" reads an optional sign and digits after blanks; anything else is 0.
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) n = 0;
  return EditClampCount(record, n);
}

int32_t EditParseValue(const ItemRecord& record, std::string* valueText, uint8_t* buffer) {
  std::memset(buffer, 0, kEditValueBufferSize);
  if (IsList(record)) return -1;
  if (IsText(record.format)) {
    std::string text = *valueText;
    TruncateMbcs(text, kEditValueBufferSize - 1);
    int32_t count = EditClampCount(record, static_cast<int64_t>(text.size()));
    if (static_cast<int64_t>(text.size()) > count) {
      // Never half a character: one byte less, and the count follows unless
      // the minimum asks for more.
      TruncateMbcs(text, count);
      count = std::max<int32_t>(static_cast<int32_t>(text.size()), EditClampCount(record, 0));
    }
    std::memcpy(buffer, text.data(), text.size());
    *valueText = text;
    return count;
  }
  if (IsFile(record)) {
    std::string text = *valueText;
    TruncateMbcs(text, kEditValueBufferSize - 1);
    std::memcpy(buffer, text.data(), text.size());
    return -1;
  }
  std::string copy = *valueText;
  TruncateMbcs(copy, kEditValueTextBytes);
  std::vector<std::string> fields;
  const std::string_view all = TrimBlanks(copy);
  if (!all.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = all.find(',', start);
      fields.emplace_back(TrimBlanks(all.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                        : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const int32_t capacity = EditBufferCapacity(record);
  const int32_t stored = std::min<int32_t>(static_cast<int32_t>(fields.size()), capacity);
  for (int32_t i = 0; i < stored; ++i) {
    const FieldValue v = ReadField(fields[static_cast<std::size_t>(i)]);
    switch (record.format & 0xFF) {
      case 010:
      case 011: buffer[i] = static_cast<uint8_t>(v.unsign); break;
      case 030: Store<int64_t>(buffer, i, v.sign); break;
      case 031: buffer[i] = static_cast<uint8_t>(v.sign); break;
      case 032: Store<uint16_t>(buffer, i, static_cast<uint16_t>(v.sign)); break;
      case 034: Store<uint32_t>(buffer, i, static_cast<uint32_t>(v.sign)); break;
      case 040: Store<double>(buffer, i, static_cast<double>(v.real)); break;
      case 044: Store<float>(buffer, i, static_cast<float>(v.real)); break;
      case 050: Store<uint64_t>(buffer, i, v.unsign); break;
      case 051: buffer[i] = static_cast<uint8_t>(v.unsign); break;
      case 052: Store<uint16_t>(buffer, i, static_cast<uint16_t>(v.unsign)); break;
      case 054: Store<uint32_t>(buffer, i, static_cast<uint32_t>(v.unsign)); break;
      default: break;
    }
  }
  const int32_t count = EditClampCount(record, static_cast<int64_t>(fields.size()));
  SecsValuesToText(valueText, buffer, record.format, count, kEditValueTextBytes);
  TruncateMbcs(*valueText, kEditValueTextBytes);
  return count;
}

std::string EditRangeText(const ItemRecord& record) {
  if (record.minimumCount == record.maximumCount) return std::string();
  const std::string maximum = record.maximumCount == kAnyCount ? std::string(" ") : std::to_string(record.maximumCount);
  const bool choice = IsList(record) && (record.attributes & kZRSAppItemChoice) != 0;
  std::string text = "(";
  text += std::to_string(record.minimumCount);
  text += choice ? "|" : "..";
  text += maximum;
  text.push_back(')');
  return text;
}

std::string EditRulerText(int columns) {
  columns = std::clamp(columns, 0, kRulerColumns);
  std::string ruler(static_cast<std::size_t>(columns), '-');
  for (int column = 5; column <= columns; column += 5) {
    ruler[static_cast<std::size_t>(column - 1)] = column % 10 != 0 ? '+' : static_cast<char>('0' + column / 10 % 10);
  }
  if (columns == kRulerColumns) ruler.replace(kRulerColumns - 2, 2, "10");
  return ruler;
}

std::string EditValueText(const ItemRecord& record) {
  std::string text;
  if (IsList(record) || record.value == nullptr) return text;
  const auto bytes = static_cast<std::size_t>(
      std::max<int64_t>(0, int64_t{std::max(record.count, 0)} * std::max(record.elementSize, 0)));
  if (IsText(record.format) || IsFile(record)) {
    const char* v = reinterpret_cast<const char*>(record.value);
    text.assign(v, strnlen(v, std::min<std::size_t>(bytes, kEditValueTextBytes + 1)));
  } else {
    SecsValuesToText(&text, record.value, record.format, record.count, kEditValueTextBytes);
  }
  TruncateMbcs(text, kEditValueTextBytes);
  return text;
}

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
  m_ruler = label(EditRulerText(kRulerColumns).c_str());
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
  m_valueEdit->setFixedWidth(m_valueEdit->width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  LoadItem();
  return true;
}

void CEditDlg::LoadItem() {
  const std::string name(m_record.name, strnlen(m_record.name, sizeof m_record.name));
  m_name = LocalToQString(name);
  m_type = QString::fromLatin1(SecsFormatName(m_record.format).c_str());
  m_range = QString::fromLatin1(EditRangeText(m_record).c_str());
  m_countEdit->setReadOnly(m_record.minimumCount == m_record.maximumCount);
  m_countText = QString::number(m_record.count);
  m_valueLocal = EditValueText(m_record);
  m_valueText = LocalToQString(m_valueLocal);
  m_valueEdit->setEnabled(!IsList(m_record));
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

bool CEditDlg::DoDataExchange(bool save) {
  if (!save) {
    m_nameLabel->setText(m_name);
    m_typeLabel->setText(m_type);
    m_rangeLabel->setText(m_range);
    m_countEdit->setText(m_countText);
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
  const int32_t count = EditParseValue(m_record, &m_valueLocal, m_value.data());
  m_valueText = LocalToQString(m_valueLocal);
  return count;
}

void CEditDlg::OnEnKillfocusValue() { ValueLeft(); }

void CEditDlg::OnEnKillfocusCount() { CountLeft(); }

bool CEditDlg::ValueLeft() {
  if (!DoDataExchange(true)) return false;
  const int32_t count = ParseValue();
  if (m_record.minimumCount != m_record.maximumCount && count != -1) m_countText = QString::number(count);
  DoDataExchange(false);
  return true;
}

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
  if (focused == m_valueEdit && !IsList(m_record)) {
    if (!ValueLeft()) return;
  } else if (focused == m_countEdit) {
    if (!CountLeft()) return;
  }
  if (!DoDataExchange(true)) return;
  ParseValue();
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
  const int columns = std::clamp(static_cast<int>(line / advance), 1, kRulerColumns);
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
      m_busy = true;
      OnBnClickedOk();
      if (result() != QDialog::Accepted) m_busy = false;
      return true;
    }
    if (key == Qt::Key_Escape) return true;
  } else if (event->type() == QEvent::FocusOut && !m_busy) {
    // A box or a popup taking the focus is no leaving of the edit.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && isVisible()) {
      m_busy = true;
      if (value && !IsList(m_record)) {
        ValueLeft();
      } else if (count) {
        CountLeft();
      }
      m_busy = false;
    }
  }
  return CKeyGuardDialog::eventFilter(watched, event);
}
