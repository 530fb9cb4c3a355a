// The main window started as the program starts it, on a settings file in a
// temporary directory, and the menu bar driven by the mouse.
#pragma once

#include "GuiTempDir.h"
#include "MainFrm.h"
#include "MainView.h"
#include "PelmoraApp.h"

#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitAppGlobals();
    g_nSimState = 0;
    g_nSeqState = 0;
    g_dwSetup = 0;
    g_bSaveWindow = 0;
  }
  void TearDown() override {
    g_nSimState = 0;
    DestroyAppGlobals();
    theApp.Reset();
  }

  // Starts the program under name (pelmorae: English) with the arguments.
  CMainFrame* Start(const std::string& name = "pelmorae", std::vector<std::string> args = {}) {
    args.insert(args.begin(), dir_.file(name));
    theApp.SetArguments(args);
    if (theApp.InitInstance() != 1) return nullptr;
    CMainFrame* frame = theApp.MainWnd();
    if (!QTest::qWaitForWindowExposed(frame)) return nullptr;
    return frame;
  }
  std::string SettingsName(const std::string& name = "pelmorae") const {
    return dir_.file(name == "pelmorae" ? "PelmoraEWin.ini" : "PelmoraWin.ini");
  }

  // Opens the menu that holds the command from the menu bar.
  static QMenu* OpenMenuOf(CMainFrame* frame, QAction* action) {
    auto* menu = qobject_cast<QMenu*>(action->parent());
    if (menu == nullptr) return nullptr;
    QMenuBar* bar = frame->menuBar();
    const QRect r = bar->actionGeometry(menu->menuAction());
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, r.center());
    if (!QTest::qWaitFor([menu]() { return menu->isVisible(); }, 10000)) return nullptr;
    return menu;
  }
  // Chooses the command from its menu by a click; false when the menu did
  // not open or the item was disabled.
  static bool Choose(CMainFrame* frame, int id) {
    QAction* action = frame->Action(id);
    if (action == nullptr) return false;
    QMenu* menu = OpenMenuOf(frame, action);
    if (menu == nullptr) return false;
    const bool enabled = action->isEnabled();
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
    if (!QTest::qWaitFor([menu]() { return !menu->isVisible(); }, 2000)) menu->hide();
    return enabled;
  }

  GuiTempDir dir_;
};
