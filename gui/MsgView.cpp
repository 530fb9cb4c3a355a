#include "MsgView.h"

CMsgView::CMsgView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MsgView"));
  setFocusPolicy(Qt::StrongFocus);
}

CMsgView::~CMsgView() = default;

void CMsgView::FillTree() {}
