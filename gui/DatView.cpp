#include "DatView.h"

CDatView::CDatView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DatView"));
  setFocusPolicy(Qt::StrongFocus);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

CDatView::~CDatView() = default;
