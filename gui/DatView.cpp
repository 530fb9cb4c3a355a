#include "DatView.h"

CDatView::CDatView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DatView"));
  setFocusPolicy(Qt::StrongFocus);
}

CDatView::~CDatView() = default;
