// The pane of the script variables; an empty view until its contents are built.
#pragma once

#include <QWidget>

class CDatView : public QWidget {
  Q_OBJECT

 public:
  explicit CDatView(QWidget* parent = nullptr);
  ~CDatView() override;
};
