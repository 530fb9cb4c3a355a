// The main window started as the program starts it, run as HSMS host against
// a library endpoint on 127.0.0.1 (passive equipment), with a scenario script
// in the test's temporary directory.
#pragma once

#include "../support/CommEndpoint.h"
#include "../support/FreePort.h"
#include "DatView.h"
#include "GridCtrl.h"
#include "GuiTestUtil.h"
#include "MainWindowFixture.h"
#include "SeqView.h"
#include "TrcView.h"
#include "ZRSAppS.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Builds a fixture on PeerWindowTest. StartWithScript opens the endpoint first because its port
// has to go into the condition file, then opens the window, types the paths and clicks Start. Open
// leaves the window in frame_, and View, Seq, Dat and Combo go through that pointer unchecked, so
// they need a successful Open before them. The engine states are global to the process, so
// TearDown waits until they are at rest.
inline const std::string kScriptSamples = std::string(PELMORA_TEST_DATA) + "/../../samples";

inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

class ScriptWindowTest : public PeerWindowTest {
 protected:
  void TearDown() override {
    if (frame_ != nullptr && g_nSimState.load() == 10) frame_->MainView()->StopSimulation();
    // The stop can finish after StopSimulation has returned, for example while a scenario still
    // runs, so the state is awaited before the library is stopped and frame_ is dropped.
    WaitUntil([] { return g_nSimState.load() == 0; }, 30000);
    ZRSAppStop(kZRSAppStopQuiet, nullptr);
    WaitUntil([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
    frame_ = nullptr;
    MainWindowTest::TearDown();
    peer_.reset();
  }

  // The window's condition file towards the endpoint (host, HSMS active).
  std::string WriteHostIni(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> keys = BaseKeys();
    keys.push_back("SECSMODE=0x441");
    keys.push_back("HOST=127.0.0.1");
    keys.push_back("PORT=" + std::to_string(port));
    for (auto& k : extra) keys.push_back(k);
    return WriteKeys("zrs.ini", "HOST", keys);
  }

  // The window with the paths typed in.
  CMainView* Open(uint32_t setup, const std::string& ini, const std::string& msg, const std::string& seq,
                  const std::string& name = "pelmorae") {
    std::filesystem::create_directories(dir_.file("trace"));
    frame_ = Start(name);
    if (frame_ == nullptr) return nullptr;
    // Assigned after Start, so the test's bits hold whatever start-up has put there.
    g_dwSetup = setup;
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(msg));
    Edit(IDC_PATH_SEQ)->setText(QString::fromStdString(seq));
    return frame_->MainView();
  }
  // Endpoint, window and Start with the script (empty: no script).
  bool StartWithScript(const std::string& script) {
    const std::string seq = script.empty() ? std::string() : dir_.write("main.ssl", script);
    const int port = OpenEquipmentPeer();
    if (port == 0) return false;
    if (Open(SETUP_HOST | SETUP_SCRIPT_TRACE, WriteHostIni(port), kScriptSamples + "/host.sml", seq) == nullptr) {
      return false;
    }
    // A click also succeeds when Start ends in an error box; state 10 shows that the simulation
    // really runs.
    return Click(Button(IDC_START)) && g_nSimState.load() == 10;
  }

  CMainView* View() const { return frame_->MainView(); }
  CSeqView* Seq() const { return frame_->MainView()->SeqView(); }
  CDatView* Dat() const { return frame_->MainView()->DatView(); }
  QComboBox* Combo(int id) const { return qobject_cast<QComboBox*>(frame_->MainView()->Control(id)); }
  // Listing line i.
  QString ListingLine(int i) const {
    // value(i) gives an empty string past the last line, so a missing line fails the comparison
    // instead of reading out of range.
    return Seq()->Listing()->toPlainText().split(QLatin1Char('\n')).value(i);
  }
  bool IdleRow() const {
    return g_nSeqState.load() == 0 && Button(IDC_RUN)->isEnabled() && Button(IDC_STEP)->isEnabled() &&
           !Button(IDC_STOP)->isEnabled();
  }
};
