#include "MsgView.h"

CMsgView::CMsgView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MsgView"));
  setFocusPolicy(Qt::StrongFocus);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

CMsgView::~CMsgView() = default;

void CMsgView::FillTree() {}
