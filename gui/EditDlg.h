// The edit-item dialog of the message tree: the value and count of one item
// record, typed as text and parsed into a value buffer for the composer.
#pragma once

#include "MsgText.h"
#include "ReplyDlg.h"
#include "ZRSAppS.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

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
