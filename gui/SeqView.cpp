#include "SeqView.h"

CSeqView::CSeqView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SeqView"));
  setFocusPolicy(Qt::StrongFocus);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

CSeqView::~CSeqView() = default;

void CSeqView::ShowListing() {}

int CSeqView::OnAppSeqLine(int /*line*/, int /*flag*/) { return 0; }
