// The pane of the scenario listing; an empty view until its contents are built.
#pragma once

#include <QWidget>

class CSeqView : public QWidget {
  Q_OBJECT

 public:
  explicit CSeqView(QWidget* parent = nullptr);
  ~CSeqView() override;

  // Shows the loaded script; marks a program's first line (flag 1).
  void ShowListing();
  int OnAppSeqLine(int line, int flag);
};
