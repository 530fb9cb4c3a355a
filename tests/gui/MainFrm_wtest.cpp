// The main frame on real widgets: menu 128 through the menu bar, the setup
// bits, the window's placement in the settings file, closing during a
// simulation and the error-code list.
#include "ErrorDlg.h"
#include "GuiTestUtil.h"
#include "MainWindowFixture.h"
#include "ZRSAppS.h"

#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QStatusBar>

namespace {

constexpr int kSep = 0;

// One expected menu item. The texts are compared exactly, so a caption or tip changed in the
// program must be changed here too. The check mark is not in the table, since CheckedAtFirstStart
// decides it from the id.
struct MenuRow {
  int id;  // kSep: a separator
  const char* caption;
  const char* statusTip;
  const char* toolTip;
  bool enabledIdle;
  bool enabledRunning;
};

// Menu 128 as it stands without "+e": each menu's items in order.
const std::vector<std::pair<const char*, std::vector<MenuRow>>>& Menu128() {
  // Built on the first call and kept, so the returned reference stays valid for the whole run.
  static const std::vector<std::pair<const char*, std::vector<MenuRow>>> menus = {
      {"File(&F)", {{57665, "End of application (&X)", "Exit the application", "Exit", true, false}}},
      {"Display(&V)",
       {{32781, "Clear communication trace (&C)", "Clear display of communication trace",
         "Clear communication trace", true, true},
        {32782, "View last line of communication trace (&L)", "View the last line of communication trace",
         "View last line", true, true},
        {kSep, "", "", "", true, true},
        {32783, "List format display (&L)", "List display format of communication trace\u3000Yes/No",
         "List format display", true, true},
        {32784, "Hexa decimal format display (&H)",
         "Hexadecimal format display of communication trace\u3000Yes/No", "Hexadecimal format", true, true},
        {32785, "Script trace display (&T)", "Automatic script execution trace\u3000Yes/No", "Script trace",
         true, true},
        {kSep, "", "", "", true, true},
        {32786, "Save window position and size (&P)", "Save the window position and size\u3000Yes/No",
         "Position and size", true, true},
        {59393, "Status bar display (&S)", "Satus bar\u3000On/Off", "Status bar", true, true}}},
      {"Setting(&S)",
       {{32771, "Equipment (&E)", "Simuration for Equipment", "Equipment", true, false},
        {32772, "Host (&H)", "Simulation for Host", "Host", true, false},
        {kSep, "", "", "", true, true},
        {32773, "Automatic connection (&C)", "Auto connection at Active connect mode Yes/No",
         "Auto connection", true, false},
        {32774, "Automatic response (&R)", "Auto send secondary message at receiving primary message Yes/No",
         "Auto response", true, true},
        {kSep, "", "", "", true, true},
        {32775, "Message direction evaluation (&D)",
         "Message direction evaluation of the message definition Yes/No",
         "Evaluation of the message definition", true, true},
        {kSep, "", "", "", true, true},
        {32776, "Communication test mode (&T)", "Communication test mode On/Off", "Communication test mode",
         true, true},
        {kSep, "", "", "", true, true}}},
      {"Help(&H)",
       {{57664, "Version information Pelmora (&A)...", "Display program information, version, copyright",
         "Version information", true, true},
        {32791, "Display error code list (&E)", "Display error code list", "Error list", true, true}}},
  };
  return menus;
}

// The checks of a first start: only Equipment and the status bar.
bool CheckedAtFirstStart(int id) { return id == 32771 || id == 59393; }

TEST_F(MainWindowTest, MenuTableIdleAndRunning) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  const QList<QAction*> bar = frame->menuBar()->actions();
  ASSERT_EQ(bar.size(), 4);
  // Both passes use the same window, so the second one also shows that the items follow a change
  // of state and are not fixed at start.
  for (int running = 0; running < 2; ++running) {
    SetSimState(running != 0 ? kSimRunning : kSimIdle);
    for (std::size_t m = 0; m < Menu128().size(); ++m) {
      const auto& [title, rows] = Menu128()[m];
      QMenu* menu = bar[static_cast<qsizetype>(m)]->menu();
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(menu->title(), QString::fromLatin1(title));
      const QList<QAction*> items = menu->actions();
      ASSERT_EQ(items.size(), static_cast<qsizetype>(rows.size())) << title;
      // The menu is opened before its items are examined, so the enabled and checked states are
      // read as the user would see them.
      ASSERT_EQ(OpenMenuOf(frame, items.first()), menu);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const MenuRow& row = rows[i];
        QAction* a = items[static_cast<qsizetype>(i)];
        SCOPED_TRACE(row.id);
        // A separator has no command id to look up, so only its kind is checked.
        if (row.id == kSep) {
          EXPECT_TRUE(a->isSeparator());
          continue;
        }
        EXPECT_EQ(a, frame->Action(row.id));
        EXPECT_EQ(a->text(), QString::fromUtf8(row.caption));
        EXPECT_EQ(a->statusTip(), QString::fromUtf8(row.statusTip));
        EXPECT_EQ(a->toolTip(), QString::fromUtf8(row.toolTip));
        EXPECT_EQ(a->isEnabled(), running != 0 ? row.enabledRunning : row.enabledIdle);
        EXPECT_EQ(a->isChecked(), CheckedAtFirstStart(row.id));
      }
      // The prompt of a highlighted item in pane 0.
      QAction* first = items.first();
      // Only in the idle pass, where the first item of each of the four menus is enabled. During a
      // run the first items of the File and Setting menus are not.
      if (running == 0) {
        menu->setActiveAction(first);  // highlighted, as by the arrow keys
        EXPECT_TRUE(QTest::qWaitFor(
            [&]() { return frame->statusBar()->currentMessage() == first->statusTip(); }, 5000))
            << frame->statusBar()->currentMessage().toStdString();
      }
      menu->hide();
    }
  }
  SetSimState(kSimIdle);
  // The prompt is a temporary status bar message, while "Ready" is the text of pane 0's own label.
  // The message has to clear before the pane counts as back to normal.
  EXPECT_TRUE(QTest::qWaitFor([&]() { return frame->statusBar()->currentMessage().isEmpty(); }, 5000));
  EXPECT_EQ(frame->StatusPane(0)->text(), "Ready");
}

TEST_F(MainWindowTest, SpecialFunctionsAddTheTwoTraceCommands) {
  CMainFrame* frame = Start("pelmorae", {"+e"});
  ASSERT_NE(frame, nullptr);
  const QList<QAction*> items = frame->SettingMenu()->actions();
  // The table's ten Setting items plus the two trace commands. The separator at index 9 is already
  // the last item without "+e", so the additions follow it directly.
  ASSERT_EQ(items.size(), 12);
  EXPECT_TRUE(items[9]->isSeparator());
  EXPECT_EQ(items[10]->text(), "AutoRes() Trace");
  EXPECT_EQ(items[10]->statusTip(), "MDMssgAutoRes() Trace output On/Off");
  EXPECT_EQ(items[10]->toolTip(), "AutoRes() Trace");
  EXPECT_EQ(items[11]->text(), "MssgFind() Trace");
  EXPECT_EQ(items[11]->statusTip(), "MDMssgFind() Trace output On/Off");
  EXPECT_EQ(items[11]->toolTip(), "MssgFind() Trace");
  // Each command is chosen twice, on and off again, so both are off when the run begins below.
  for (int id : {32777, 32778}) {
    ASSERT_TRUE(Choose(frame, id));
    EXPECT_TRUE(frame->Action(id)->isChecked());
    ASSERT_TRUE(Choose(frame, id));
    EXPECT_FALSE(frame->Action(id)->isChecked());
  }
  // They work during a run too and never touch the setup bits.
  SetSimState(kSimRunning);
  ASSERT_TRUE(Choose(frame, 32777));
  EXPECT_TRUE(frame->Action(32777)->isChecked());
  EXPECT_EQ(g_dwSetup, 0u);
}

TEST_F(MainWindowTest, FirstStartWithoutSettings) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size(), QSize(852, 614));
  // These are the checkable commands apart from Equipment and the status bar, which are on from
  // the start.
  for (int id : {32772, 32773, 32774, 32775, 32776, 32783, 32784, 32785, 32786}) {
    EXPECT_FALSE(frame->Action(id)->isChecked()) << id;
  }
  CMainView* view = frame->MainView();
  for (int id : {IDC_PATH_INI, IDC_PATH_MSG, IDC_PATH_SEQ}) {
    EXPECT_TRUE(qobject_cast<QLineEdit*>(view->Control(id))->text().isEmpty());
  }
  EXPECT_EQ(view->UpperSplitter()->height(), 226);
  EXPECT_EQ(view->UpperSplitter()->sizes().value(0), 400);
  EXPECT_EQ(view->LowerSplitter()->sizes().value(0), 400);
  EXPECT_EQ(frame->StatusPane(0)->text(), "Ready");
  EXPECT_EQ(frame->StatusPane(1)->width(), 120);
  EXPECT_EQ(frame->StatusPane(2)->width(), 140);
  EXPECT_EQ(g_dwSetup, 0u);
}

TEST_F(MainWindowTest, StoredSetupSetsTheFlags) {
  // 260 is 0x104, two bits: hexadecimal display and automatic response. No host bit is set, which
  // is why Equipment comes up checked.
  dir_.write("PelmoraEWin.ini", "[MainFrm]\nSetup=260\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->Action(32784)->isChecked());   // hexadecimal
  EXPECT_TRUE(frame->Action(32774)->isChecked());   // automatic response
  EXPECT_TRUE(frame->Action(32771)->isChecked());   // Equipment
  EXPECT_FALSE(frame->Action(32772)->isChecked());  // Host
  EXPECT_FALSE(frame->Action(32776)->isEnabled());  // test mode, with automatic response on
  EXPECT_EQ(g_dwSetup, 0x104u);

  // Test mode on, then automatic response on: test mode goes off and its
  // item is disabled.
  ASSERT_TRUE(Choose(frame, 32774));
  EXPECT_TRUE(frame->Action(32776)->isEnabled());
  ASSERT_TRUE(Choose(frame, 32776));
  EXPECT_TRUE(frame->Action(32776)->isChecked());
  EXPECT_EQ(g_bTestMode, 1);
  ASSERT_TRUE(Choose(frame, 32774));
  EXPECT_FALSE(frame->Action(32776)->isChecked());
  EXPECT_FALSE(frame->Action(32776)->isEnabled());
  EXPECT_EQ(g_bTestMode, 0);

  // Host and Equipment exclude each other, so choosing one takes the mark off the other.
  ASSERT_TRUE(Choose(frame, 32772));
  EXPECT_TRUE(frame->Action(32772)->isChecked());
  EXPECT_FALSE(frame->Action(32771)->isChecked());
  ASSERT_TRUE(Choose(frame, 32785));
  ASSERT_TRUE(Choose(frame, 32775));
  ASSERT_TRUE(Choose(frame, 32773));
  ASSERT_TRUE(Choose(frame, 32783));
  // The four commands just chosen and Host add five bits to the two that were on: hexadecimal
  // display from the file, and automatic response, which was switched off and on again above.
  EXPECT_EQ(g_dwSetup, SETUP_HOST | SETUP_AUTO_CONNECT | SETUP_AUTO_RESPONSE | SETUP_HEX_TRACE |
                           SETUP_LIST_TRACE | SETUP_SCRIPT_TRACE | SETUP_DIRECTION_CHECK);
}

TEST_F(MainWindowTest, HandEditedSetupBitsAreDropped) {
  // 0x10000 (console behaviour) and 0x4000 (console test mode) never reach
  // the engine from the window.
  dir_.write("PelmoraEWin.ini", "[MainFrm]\nSetup=82180\n");  // 0x14104
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(g_dwSetup, 0x104u);
  frame->close();
  ASSERT_TRUE(QTest::qWaitFor([&]() { return !frame->isVisible(); }, 5000));
  // Closing writes the reduced value, 0x104 = 260, so the dropped bits do not return at the next
  // start.
  EXPECT_NE(GuiTempDir::read(SettingsName()).find("Setup=260"), std::string::npos);
}

TEST_F(MainWindowTest, SavedPlacementOpensMaximisedAndIsWrittenBack) {
  // Pos is left, right, top, bottom: 100 to 900 across and 50 to 650 down, which is the 800 x 600
  // rectangle at 100, 50 checked below.
  dir_.write("PelmoraEWin.ini", "[MainFrm]\nSave=1\nShow=3\nPos=100, 900, 50, 650\nSetup=4\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return frame->isMaximized(); }, 5000));
  // The normal geometry is the one to compare, since the window's own geometry is now that of the
  // maximised window.
  EXPECT_EQ(frame->normalGeometry(), QRect(100, 50, 800, 600));
  EXPECT_TRUE(frame->Action(32786)->isChecked());
  frame->close();
  ASSERT_TRUE(QTest::qWaitFor([&]() { return !frame->isVisible(); }, 5000));
  const std::string text = GuiTempDir::read(SettingsName());
  // Show=3 and the unchanged Pos together show that the restored rectangle is saved, not the
  // maximised one. Saving the maximised size would lose the user's window size after one session.
  for (const char* line : {"Save=1", "Show=3", "Pos=100, 900, 50, 650", "SBar=1", "Setup=4"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(MainWindowTest, WithoutSaveOnlySaveAndSetupAreWritten) {
  dir_.write("PelmoraEWin.ini", "[MainFrm]\nSave=0\nSetup=256\n");
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(Choose(frame, 59393));  // the status bar off: not kept without Save
  EXPECT_FALSE(frame->statusBar()->isVisible());
  frame->close();
  ASSERT_TRUE(QTest::qWaitFor([&]() { return !frame->isVisible(); }, 5000));
  const std::string text = GuiTempDir::read(SettingsName());
  // Cut before the view's section, so that a key of the same name there cannot affect the checks.
  // If that section is missing, find returns npos and the whole text is kept.
  const std::string frameKeys = text.substr(0, text.find("[MainView]"));
  EXPECT_NE(frameKeys.find("Save=0"), std::string::npos) << text;
  EXPECT_NE(frameKeys.find("Setup=256"), std::string::npos) << text;
  for (const char* key : {"Show", "Pos", "SBar"}) {
    EXPECT_EQ(frameKeys.find(key), std::string::npos) << key << "\n" << text;
  }
}

TEST_F(MainWindowTest, ClosingDuringARunAsksInEnglish) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  SetSimState(kSimRunning);
  // The exit command is disabled during a run, so the question can only be reached by closing the
  // window itself, as below.
  EXPECT_FALSE(frame->Action(57665)->isEnabled());
  // Shared with the handler, which keeps its own reference, so the record exists for as long as
  // either of them needs it.
  auto seen = std::make_shared<SeenBox>();
  bool defaultIsNo = false;
  // The handler has to be in place before close(), because the question box is modal and close()
  // does not return until it is answered. It is written out here because the default button is
  // checked as well.
  AnswerNextModal([&defaultIsNo, seen](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    defaultIsNo = box != nullptr && box->defaultButton() == box->button(QMessageBox::No);
    seen->shown = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    for (QAbstractButton* b : box->buttons()) seen->buttons << b->text();
    // Everything is read before this click, which ends the box.
    box->button(QMessageBox::No)->click();
  });
  frame->close();
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->title, "Confirm");
  EXPECT_EQ(seen->text, "Simulation proceeding.\nQuit without stopping process ?\t");
  EXPECT_TRUE(seen->buttons.contains("YES(&Y)")) << seen->buttons.join(',').toStdString();
  EXPECT_TRUE(seen->buttons.contains("NO(&N)"));
  EXPECT_TRUE(defaultIsNo);
  // Lets pending events run first, so that a close still waiting in the queue would be noticed by
  // the next check.
  QTest::qWait(0);
  EXPECT_TRUE(frame->isVisible());
  // The hook handle must be null again once the box is gone.
  EXPECT_EQ(g_hCbtHook, nullptr);
}

TEST_F(MainWindowTest, ClosingDuringARunAsksInJapanese) {
  // The program name selects the language: "pelmora" gives the Japanese texts, "pelmorae" the
  // English ones.
  CMainFrame* frame = Start("pelmora");
  ASSERT_NE(frame, nullptr);
  SetSimState(kSimRunning);
  auto seen = AnswerNextBox(QMessageBox::No);
  frame->close();
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->title, QString::fromUtf8("確認"));
  EXPECT_EQ(seen->text, QString::fromUtf8("シミュレーション中です。\n停止処理をしないで終了しますか？\t"));
  EXPECT_TRUE(frame->isVisible());
}

TEST_F(MainWindowTest, ClosingWhileStoppingWaitsForIdle) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  SetSimState(kSimStopping);
  // This close is neither carried out nor asked about: it is put off until the simulation is idle.
  frame->close();
  // Several ticks pass while the state stays 1; the window stays.
  QTest::qWait(600);
  EXPECT_TRUE(frame->isVisible());
  // The frame's section is written only when the window really closes, so it must not be in the
  // file yet.
  EXPECT_EQ(GuiTempDir::read(SettingsName()).find("[MainFrm]"), std::string::npos);
  // Going idle is enough to finish the earlier close; the test does not call close() a second
  // time. The long limit leaves room for the timer that notices the change.
  SetSimState(kSimIdle);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return !frame->isVisible(); }, 10000));
  EXPECT_NE(GuiTempDir::read(SettingsName()).find("[MainFrm]"), std::string::npos);
}

TEST_F(MainWindowTest, ErrorListWindowInEnglish) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(Choose(frame, 32791));
  CErrorDlg* dlg = frame->ErrorDlg();
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&]() { return dlg->isVisible(); }, 5000));
  EXPECT_EQ(dlg->windowTitle(), "Error code list");
  // Without a parent the list is a window of its own, with its own minimise and maximise boxes.
  EXPECT_EQ(dlg->parentWidget(), nullptr);
  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(dlg->size(), QSize(600, 830));
  QPlainTextEdit* edit = dlg->Edit();
  // A margin of 3 on every side: 600 - 6 = 594 and 830 - 6 = 824.
  EXPECT_EQ(edit->geometry(), QRect(3, 3, 594, 824));
  EXPECT_TRUE(edit->isReadOnly());
  EXPECT_EQ(edit->document()->firstBlock().text(), "   E_#, E# : E_Code        : Error contents");
  // The text must not be left selected after opening. This is polled, because the selection may be
  // cleared only after the window has appeared.
  EXPECT_TRUE(QTest::qWaitFor([&]() { return !edit->textCursor().hasSelection(); }, 5000));

  // Enter and Esc leave it open; the close box hides it; the command shows
  // the same window again.
  QTest::keyClick(dlg, Qt::Key_Escape);
  QTest::keyClick(dlg, Qt::Key_Return);
  EXPECT_TRUE(dlg->isVisible());
  dlg->close();
  EXPECT_FALSE(dlg->isVisible());
  ASSERT_TRUE(Choose(frame, 32791));
  // Closing only hides the window, so the same object and the same edit control come back and
  // pointers to them stay valid.
  EXPECT_EQ(frame->ErrorDlg(), dlg);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return dlg->isVisible(); }, 5000));
  EXPECT_EQ(dlg->Edit(), edit);
}

TEST_F(MainWindowTest, ErrorListWindowInJapanese) {
  CMainFrame* frame = Start("pelmora");
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(Choose(frame, 32791));
  CErrorDlg* dlg = frame->ErrorDlg();
  ASSERT_TRUE(QTest::qWaitFor([&]() { return dlg->isVisible(); }, 5000));
  EXPECT_TRUE(dlg->Edit()->toPlainText().contains(QString::fromUtf8("指定 .ini ファイルが存在しない")));
}

TEST_F(MainWindowTest, StatusTextsAndAbout) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  // With code 0 the text goes straight to pane 0. With code 1, as below, no text is passed and
  // panes 1 and 2 are refreshed.
  frame->OnAppStatus("line", 0);
  EXPECT_EQ(frame->StatusPane(0)->text(), "line");
  std::snprintf(g_simInfo.sideText, sizeof g_simInfo.sideText, "HOST:HSMS-SS");
  std::snprintf(g_simInfo.linkText, sizeof g_simInfo.linkText, "127.0.0.1:5000");
  // The panes show the texts the view copied at Start.
  frame->MainView()->KeepRunInfo();
  frame->OnAppStatus(nullptr, 1);
  EXPECT_EQ(frame->StatusPane(1)->text(), "HOST:HSMS-SS");
  EXPECT_EQ(frame->StatusPane(2)->text(), "127.0.0.1:5000");
  // The run information is global, so it is emptied again for the tests that follow.
  g_simInfo = SimInfo{};

  // Set up before the command is chosen, so the box finds its answer waiting when it opens.
  auto seen = AnswerNextBox();
  ASSERT_TRUE(Choose(frame, 57664));
  ASSERT_TRUE(QTest::qWaitFor([&]() { return seen->shown; }, 5000));
  EXPECT_TRUE(seen->text.startsWith("Halvern Pelmora\n")) << seen->text.toStdString();
  EXPECT_EQ(seen->icon, QMessageBox::Information);
}

TEST_F(MainWindowTest, FunctionKeysMoveThroughThePanes) {
  CMainFrame* frame = Start();
  ASSERT_NE(frame, nullptr);
  frame->activateWindow();
  const std::vector<QWidget*> panes = frame->MainView()->Panes();
  ASSERT_EQ(panes.size(), 4u);
  // Gives the index of the pane that holds the focus, or -1. The focus may sit on a widget inside
  // the pane, so ancestors count too.
  const auto focusedPane = [&]() {
    QWidget* f = QApplication::focusWidget();
    for (std::size_t i = 0; i < panes.size(); ++i) {
      if (f != nullptr && (panes[i] == f || panes[i]->isAncestorOf(f))) return static_cast<int>(i);
    }
    return -1;
  };
  QTest::keyClick(frame, Qt::Key_F6);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return focusedPane() == 0; }, 5000));
  // From here the key goes to whatever has the focus, as a real key press would, so the panes' own
  // widgets must let F6 through.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return focusedPane() == 1; }, 5000));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return focusedPane() == 0; }, 5000));
  // Going back from pane 0 wraps round to the last pane, index 3.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return focusedPane() == 3; }, 5000));
}

}  // namespace
