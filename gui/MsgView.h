// The pane of the message tree; an empty view until its contents are built.
#pragma once

#include <QWidget>

class CMsgView : public QWidget {
  Q_OBJECT

 public:
  explicit CMsgView(QWidget* parent = nullptr);
  ~CMsgView() override;

  // Fills the tree from the engine's message table.
  void FillTree();
};
