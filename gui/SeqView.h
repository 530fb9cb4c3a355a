// The pane of the scenario listing: the loaded script with line numbers, the
// line of the statement that runs next marked with '>'.
#pragma once

#include "ScriptText.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QWidget>

#include <cstdint>
#include <string>

struct SimInfo;

class CSeqView : public QWidget {
  Q_OBJECT

 public:
  explicit CSeqView(QWidget* parent = nullptr);
  ~CSeqView() override;

  bool Create(QWidget* parent);
  void DoDataExchange();
  void OnInitialUpdate();
  // Rebuilds the listing from the record's script; nothing is marked.
  void ShowListing();
  // Moves the mark to the record's next line; lParam 1 also scrolls it to the
  // top. wParam carries nothing.
  int OnAppSeqLine(int wParam, int lParam);
  void OnEnSetfocusListing();

  // The record the listing is read from (none: an empty listing).
  void SetSimInfo(const SimInfo* info) { m_info = info; }
  QPlainTextEdit* Listing() { return &m_listing; }
  int LineCount() const { return m_nLineCount; }
  int MarkedLine() const { return m_nMarkedLine; }
  // The listing's first visible line.
  int FirstVisibleLine() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnSize(int cx, int cy);
  // Puts c as the first character of listing line; false when there is no
  // such line.
  bool SetLineMark(QTextCursor& cursor, int line, QChar c);

  QPlainTextEdit m_listing;
  const SimInfo* m_info = nullptr;
  int m_nLineCount = -1;
  int m_nMarkedLine = -1;
  bool m_initialised = false;
};
