// The whole window offscreen: start-up from the program's start path to the
// main window shown, a Start click to the tree and listing filled, a SET
// loop run by the scenario worker with the listing mark moved per statement
// beside the engine running the same loop alone, and one refresh tick of the
// variables pane (400 cells and its repaint).
#include "../tests/support/CommEndpoint.h"
#include "../tests/support/FreePort.h"
#include "../tests/support/TempDir.h"
#include "DatView.h"
#include "GridCtrl.h"
#include "MainFrm.h"
#include "MainView.h"
#include "MsgBox.h"
#include "MsgView.h"
#include "PelmoraApp.h"
#include "SeqView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

const std::string kSamples = std::string(PELMORA_SOURCE_DIR) + "/samples";

bool Until(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The program's start in a directory of its own, as main runs it.
class Program {
 public:
  Program() : dir_(pelmora_test::makeTempDir("pelmora-panes-bench").string()) {}
  ~Program() {
    Close();
    pelmora_test::removeTempDir(dir_);
  }
  const std::string& dir() const { return dir_; }
  CMainFrame* Open() {
    InitAppGlobals();
    program_ = dir_ + "/pelmorae";
    char* args[] = {program_.data()};
    theApp.SetArguments(1, args);
    if (theApp.InitInstance() == 0) return nullptr;
    frame_ = theApp.MainWnd();
    if (frame_ == nullptr) return nullptr;
    if (!Until([this] { return frame_->isVisible() && frame_->windowHandle() != nullptr && frame_->windowHandle()->isExposed(); })) {
      return nullptr;
    }
    return frame_;
  }
  void Close() {
    if (frame_ == nullptr) return;
    if (g_nSimState.load() == kSimRunning) frame_->MainView()->StopSimulation();
    Until([] { return g_nSimState.load() == 0; });
    ZRSAppStop(kZRSAppStopQuiet, nullptr);
    Until([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
    frame_->close();
    Until([this] { return !frame_->isVisible(); });
    frame_ = nullptr;
    DestroyAppGlobals();
    theApp.Reset();
  }
  CMainView* View() const { return frame_->MainView(); }
  QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(View()->Control(id)); }
  // Host on the samples' definitions and the given script; no peer is needed
  // until Connect.
  // An equipment endpoint the window selects (the scenario buttons want a
  // selected session); false when it cannot listen.
  bool OpenPeer() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int p = freePort();
      std::ofstream(dir_ + "/peer.ini") << "[EQUIP]\nSECSMODE=0x15\nPORT=" << p << "\nDEVID=1\nTRCDIR=" << dir_
                                        << "\nQUEDIR=" << dir_ << "\n";
      peer_ = std::make_unique<e2e::Endpoint>();
      if (peer_->open(dir_ + "/peer.ini", "EQUIP", e2e::echoResponder) == 0) {
        port_ = p;
        return true;
      }
      peer_.reset();
    }
    return false;
  }
  bool ConnectAndSelect() {
    if (!Until([this] { return Button(IDC_CONNECT)->isEnabled(); })) return false;
    Button(IDC_CONNECT)->click();
    if (!Until([this] { return Button(IDC_SELECT)->isEnabled(); })) return false;
    Button(IDC_SELECT)->click();
    return Until([this] { return g_nConnState.load() == 3 && Button(IDC_RUN)->isEnabled(); });
  }
  void SetFiles(const std::string& script) {
    std::ofstream(dir_ + "/zrs.ini") << "[HOST]\nDEVID=1\nT3=5\nT5=2\nT6=3\nT7=10\nT8=5\nINTER0=20\nINTER1=100\n"
                                     << "SECSMODE=0x441\nHOST=127.0.0.1\nPORT=" << port_ << "\nTRCDIR=" << dir_ << "\nQUEDIR=" << dir_
                                     << "\n";
    std::ofstream(dir_ + "/main.ssl") << script;
    g_dwSetup = SETUP_HOST;
    qobject_cast<QLineEdit*>(View()->Control(IDC_PATH_INI))->setText(QString::fromStdString(dir_ + "/zrs.ini"));
    qobject_cast<QLineEdit*>(View()->Control(IDC_PATH_MSG))->setText(QString::fromStdString(kSamples + "/host.sml"));
    qobject_cast<QLineEdit*>(View()->Control(IDC_PATH_SEQ))->setText(QString::fromStdString(dir_ + "/main.ssl"));
  }
  bool Stop() {
    Button(IDC_START)->click();
    if (!Until([] { return g_nSimState.load() == 0; })) return false;
    return Until([] { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
  }

 private:
  std::string dir_;
  std::string program_;
  CMainFrame* frame_ = nullptr;
  std::unique_ptr<e2e::Endpoint> peer_;
  int port_ = 9;
};

void BM_StartupToWindowShown(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    if (program.Open() == nullptr) {
      state.SkipWithError("the window did not show");
      break;
    }
    state.PauseTiming();
    program.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToWindowShown)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start on the sample definitions (host.sml) and the sample script.
void BM_StartClickToTreeAndListing(benchmark::State& state) {
  Program program;
  if (program.Open() == nullptr) {
    state.SkipWithError("the window did not show");
    return;
  }
  std::ifstream sample(kSamples + "/host.ssl");
  const std::string script((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
  program.SetFiles(script);
  int64_t n = 0;
  for (auto _ : state) {
    program.Button(IDC_START)->click();
    ++n;
    if (g_nSimState.load() != kSimRunning || program.View()->MsgView()->Tree()->topLevelItemCount() == 0 ||
        program.View()->SeqView()->LineCount() < 10) {
      std::fprintf(stderr, "start %lld failed\n", static_cast<long long>(n));
      state.SkipWithError("Start did not fill the panes");
      break;
    }
    state.PauseTiming();
    if (!program.Stop()) state.SkipWithError("Stop did not end");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartClickToTreeAndListing)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string LoopScript(int rounds) {
  return "PROG MAIN\nSET %01=0\nWHILE %01<" + std::to_string(rounds) + " DO\nSET %01=%01+1\nENDWHILE\nEND\n";
}

// The same loop run by the engine alone on this thread: no worker, no mark.
void BM_SetLoopEngineAlone(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  Program program;
  if (program.Open() == nullptr) {
    state.SkipWithError("the window did not show");
    return;
  }
  program.SetFiles(LoopScript(rounds));
  program.Button(IDC_START)->click();
  if (g_nSimState.load() != kSimRunning) {
    state.SkipWithError("Start failed");
    return;
  }
  for (auto _ : state) {
    if (ZRSAppScriptStart(0, &g_simInfo, "MAIN") < 0) {
      state.SkipWithError("ScriptStart failed");
      break;
    }
    while (ZRSAppScriptRun(0, &g_simInfo) != -1) {
    }
    ZRSAppScriptAbort(0, &g_simInfo);
  }
  state.SetItemsProcessed(state.iterations() * (2 * static_cast<int64_t>(rounds) + 2));
  program.Stop();
}
BENCHMARK(BM_SetLoopEngineAlone)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scenario worker runs the loop (Run), the mark moved per statement.
void BM_SetLoopWorkerWithMark(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  Program program;
  if (program.Open() == nullptr) {
    state.SkipWithError("the window did not show");
    return;
  }
  if (!program.OpenPeer()) {
    state.SkipWithError("no endpoint");
    return;
  }
  program.SetFiles(LoopScript(rounds));
  program.Button(IDC_START)->click();
  if (g_nSimState.load() != kSimRunning || !program.ConnectAndSelect()) {
    state.SkipWithError("Start, Connect or Select failed");
    return;
  }
  for (auto _ : state) {
    program.Button(IDC_RUN)->click();
    if (!Until([&program] { return g_nSeqState.load() == 0 && program.Button(IDC_RUN)->isEnabled(); }, 600000)) {
      state.SkipWithError("the run did not end");
      break;
    }
  }
  // Statements: the SET, each WHILE test and SET in the loop, the last test.
  state.SetItemsProcessed(state.iterations() * (2 * static_cast<int64_t>(rounds) + 2));
  state.counters["marks"] = benchmark::Counter(static_cast<double>(program.View()->SeqView()->MarkedLine()));
  program.Stop();
}
BENCHMARK(BM_SetLoopWorkerWithMark)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tick: 400 cells formatted and set with every value changed, then the
// grid's one repaint.
void BM_RefreshTick400Cells(benchmark::State& state) {
  CDatView view;
  view.resize(800, 600);
  view.OnInitialUpdate();
  view.show();
  Until([&view] { return view.windowHandle() != nullptr && view.windowHandle()->isExposed(); });
  int64_t base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++base;
    for (int v = 0; v < kZRSAppVariableCount; ++v) {
      const int64_t i = base * 1000 + v;
      const double r = static_cast<double>(i) / 7.0;
      char text[32];
      std::snprintf(text, sizeof text, "text %lld", static_cast<long long>(i));
      ZRSAppSetVariable(1, v, &i);
      ZRSAppSetVariable(2, v, &r);
      ZRSAppSetVariable(0, v, text);
    }
    state.ResumeTiming();
    view.OnTimer(kDatTimerId);
    view.Grid()->viewport()->repaint();
  }
}
BENCHMARK(BM_RefreshTick400Cells)->Unit(benchmark::kMillisecond);

}  // namespace
