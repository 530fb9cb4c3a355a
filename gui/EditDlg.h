// The edit-item dialog of the message tree: the value and count of one item
// record, typed as text and parsed into a value buffer for the composer.
#pragma once

#include "ReplyDlg.h"
#include "ZRSAppS.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

// ---- Parsing (no widgets) ---------------------------------------------------------

constexpr int kEditValueBufferSize = 65536;
// Value text bytes at most (local text).
constexpr int kEditValueTextBytes = 4000;

// Bytes of one element of a non-list format (1 for text).
int EditElementSize(int32_t format);
// The most elements the value buffer holds for the record: 65,535 for text
// (its terminator must fit), else the buffer size over the element size;
// a list is not bounded by the buffer.
int32_t EditBufferCapacity(const ItemRecord& record);
// A count raised to the minimum, lowered to the maximum and to what the
// buffer holds.
int32_t EditClampCount(const ItemRecord& record, int64_t count);
// The count typed ("%d", 0 when not a number), clamped.
int32_t EditCountFromText(const ItemRecord& record, const std::string& text);
// Parses the value text (local text) into buffer (kEditValueBufferSize
// bytes, zeroed first) and rewrites the text as stored. Returns the count,
// or -1 for a list and a file item.
int32_t EditParseValue(const ItemRecord& record, std::string* valueText, uint8_t* buffer);
// What the dialog shows of the record: "(min..max)" or "(min|max)", empty
// for a fixed count; the value text (at most kEditValueTextBytes).
std::string EditRangeText(const ItemRecord& record);
std::string EditValueText(const ItemRecord& record);
// The ruler over the value: "----+----1----+----2" for columns 1 to n (n at
// most 100, which ends "---10").
std::string EditRulerText(int columns);

// Control ids of the dialog.
enum EditDlgControl : int {
  IDC_EDIT_NAME = 1011,
  IDC_EDIT_TYPE = 1012,
  IDC_EDIT_RANGE = 1013,
  IDC_EDIT_COUNT = 1021,
  IDC_EDIT_VALUE = 1022,
};

class CEditDlg : public CKeyGuardDialog {
  Q_OBJECT

 public:
  explicit CEditDlg(const ItemRecord& record, QWidget* parent = nullptr);
  ~CEditDlg() override;

  bool OnInitDialog();
  void LoadItem();
  // save: the controls into the members (false when a character has no local
  // form: a box names it), else the members into the controls.
  bool DoDataExchange(bool save);
  int32_t ParseValue();
  void OnEnKillfocusValue();
  void OnEnKillfocusCount();
  void OnBnClickedOk();

  // Lines of the value edit wrap at any character.
  static int EditWordBreakProc(const char* text, int current, int length, int code);

  int32_t ResultCount() const { return m_resultCount; }
  const uint8_t* ValueBuffer() const { return m_value.data(); }
  QLineEdit* CountEdit() const { return m_countEdit; }
  QPlainTextEdit* ValueEdit() const { return m_valueEdit; }
  QLabel* Label(int id) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The ruler as wide as a line of the value edit (at most 100 columns).
  void UpdateRuler();
  bool ValueLeft();
  bool CountLeft();

  QString m_name, m_type, m_range, m_countText, m_valueText;
  QLabel* m_nameLabel = nullptr;
  QLabel* m_typeLabel = nullptr;
  QLabel* m_rangeLabel = nullptr;
  QLabel* m_ruler = nullptr;
  QLineEdit* m_countEdit = nullptr;
  QPlainTextEdit* m_valueEdit = nullptr;
  int32_t m_resultCount = 0;
  std::vector<uint8_t> m_value;
  const ItemRecord m_record;
  std::string m_valueLocal;  // the value text as local bytes, after a read
  std::string m_countLocal;
  bool m_busy = false;  // a handler is running (its box takes the focus)
};
