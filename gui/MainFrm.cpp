#include "MainFrm.h"

#include "GuiUtil.h"
#include "GuiUtilQt.h"

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("MainFrame"));
  setWindowTitle(QString::fromLatin1(kMainFrameTitle));
  setFont(FormFont());
  InitDpiScale(this);
  resize(DpiScaleX(kMainFrameWidth96), DpiScaleY(kMainFrameHeight96));
}

CMainFrame::~CMainFrame() = default;
