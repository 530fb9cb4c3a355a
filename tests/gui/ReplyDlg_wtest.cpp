// The reply and header dialogs on their own: Enter and Esc never end them,
// wherever the focus is; only their buttons do.
#include <gtest/gtest.h>

#include "GuiTestUtil.h"
#include "PelmoraApp.h"
#include "ReplyDlg.h"
#include "ZRSAppS.h"

#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Types key at widget. A key that clicked Send would show a box ("Select
// secondary message."): it is closed here and counted, never left to hold
// the test. True when a box came.
bool PressShowsBox(QDialog* dlg, QWidget* widget, Qt::Key key) {
  auto boxShown = std::make_shared<bool>(false);
  OnNextWidget<QWidget>(
      [dlg]() -> QWidget* {
        QWidget* modal = QApplication::activeModalWidget();
        return modal != dlg ? modal : nullptr;
      },
      [boxShown](QWidget* box) {
        *boxShown = true;
        if (auto* d = qobject_cast<QDialog*>(box)) {
          d->done(0);
        } else {
          box->close();
        }
      });
  QTest::keyClick(widget, key);
  EndPendingLooks();
  return *boxShown;
}

// Enter (both keys) and Esc typed at each button of the row, and at the
// dialog itself, leave it open and undecided.
void ExpectGuardedKeysChangeNothing(QDialog* dlg) {
  dlg->show();
  ASSERT_TRUE(Activate(dlg));
  for (const char* name : {"ctl1", "ctl2"}) {
    auto* button = dlg->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([button] { return button->hasFocus(); }, 10000)) << name;
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
      EXPECT_FALSE(PressShowsBox(dlg, button, key)) << name << " key " << key;
      EXPECT_TRUE(dlg->isVisible()) << name << " key " << key;
      EXPECT_EQ(dlg->result(), 0) << name << " key " << key;
    }
  }
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    EXPECT_FALSE(PressShowsBox(dlg, dlg, key)) << key;
  }
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), 0);
}

TEST(KeyGuardDialogs, EnterAndEscOnTheButtonsEndNeitherDialog) {
  InitAppGlobals();
  ReplyRequest request{};
  request.receivedSf = 0x0101;
  request.replySf = 0x0102;
  const SimInfo info{};  // no simulation runs
  {
    CReplyDlg dlg(&request, info, 0);
    ExpectGuardedKeysChangeNothing(&dlg);
    // The buttons themselves still work.
    dlg.findChild<QPushButton*>("ctl2")->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
  }
  SecsHeader header{};
  header.stream = 0x81;
  header.function = 1;
  XmodBlock xmod{};
  int32_t length = 0;
  {
    CSendDlg dlg(&header, &xmod, &length, info);
    ExpectGuardedKeysChangeNothing(&dlg);
    dlg.findChild<QPushButton*>("ctl1")->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
}

}  // namespace
