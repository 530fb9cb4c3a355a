// The main window started as the program starts it, on a settings file in a
// temporary directory, and the menu bar driven by the mouse.
#pragma once

#include "../support/CommEndpoint.h"
#include "../support/FreePort.h"
#include "GuiTempDir.h"
#include "MainFrm.h"
#include "MainView.h"
#include "PelmoraApp.h"
#include "TrcView.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// A window test against a library endpoint on 127.0.0.1.
class PeerWindowTest : public MainWindowTest {
 protected:
  // Keys every condition file of these tests shares: short timers, trace
  // and queue files in the test's directory.
  std::vector<std::string> BaseKeys() const {
    return {"DEVID=1", "T3=5", "T5=2", "T6=3", "T7=10", "T8=5", "INTER0=20", "INTER1=100",
            "TRCDIR=" + dir_.file("trace"), "QUEDIR=" + dir_.path()};
  }

  // The endpoint's records, taken while the window's events are served (the
  // engine's replies pass through the GUI thread).
  std::optional<e2e::Endpoint::Record> TakeMessage(int32_t sf, int ms = 20000) {
    return TakeServing([this, sf] { return peer_->takeMessage(sf, std::chrono::milliseconds(0)); }, ms);
  }
  std::optional<e2e::Endpoint::Record> TakeNotice(int32_t req, int ms = 20000) {
    return TakeServing([this, req] { return peer_->takeNotice(req, std::chrono::milliseconds(0)); }, ms);
  }

  std::string WriteKeys(const std::string& name, const std::string& section, const std::vector<std::string>& keys) {
    std::string text = "[" + section + "]\n";
    for (const auto& k : keys) text += k + "\n";
    return dir_.write(name, text);
  }

  // The endpoint as passive equipment; its port, 0 when it could not listen.
  int OpenEquipmentPeer(e2e::Endpoint::Responder responder = e2e::echoResponder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = freePort();
      std::vector<std::string> keys = BaseKeys();
      keys.push_back("SECSMODE=0x15");
      keys.push_back("PORT=" + std::to_string(port));
      peer_ = std::make_unique<e2e::Endpoint>();
      if (peer_->open(WriteKeys("peer.ini", "EQUIP", keys), "EQUIP", responder) == 0 &&
          QTest::qWaitFor([port] { return portListening(port); }, 10000)) {
        return port;
      }
      peer_.reset();
    }
    return 0;
  }

  // The main view's controls and its trace pane.
  QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(frame_->MainView()->Control(id)); }
  QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(frame_->MainView()->Control(id)); }
  QString Label() const { return qobject_cast<QLabel*>(frame_->MainView()->Control(IDC_STATUS))->text(); }
  QString Trace() const {
    CTrcView* trace = frame_->MainView()->TrcView();
    trace->Flush();
    return trace->List()->toPlainText();
  }
  bool TraceHas(const QString& part, int ms = 20000) const {
    return QTest::qWaitFor([&] { return Trace().contains(part); }, ms);
  }
  // Clicks an enabled button.
  static bool Click(QPushButton* b) {
    if (!b->isEnabled()) return false;
    b->click();
    return true;
  }
  // Connect and Select through the buttons.
  bool SelectHost() {
    if (!QTest::qWaitFor([this] { return Button(IDC_CONNECT)->isEnabled(); }, 20000)) return false;
    Click(Button(IDC_CONNECT));
    if (!QTest::qWaitFor([this] { return Label() == "Connected" && Button(IDC_SELECT)->isEnabled(); }, 20000)) {
      return false;
    }
    Click(Button(IDC_SELECT));
    return QTest::qWaitFor([this] { return Label() == "Selected"; }, 20000);
  }

  CMainFrame* frame_ = nullptr;
  std::unique_ptr<e2e::Endpoint> peer_;

 private:
  static std::optional<e2e::Endpoint::Record> TakeServing(
      const std::function<std::optional<e2e::Endpoint::Record>()>& take, int ms) {
    std::optional<e2e::Endpoint::Record> got;
    const bool taken = QTest::qWaitFor([&] {
      got = take();
      return got.has_value();
    }, ms);
    return taken ? got : std::nullopt;
  }
};
