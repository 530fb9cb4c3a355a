// Simulations driven from the real window (offscreen) against the real engine
// and a library endpoint on 127.0.0.1:
// - display lines per second into the trace pane, from the endpoint sending
//   S6F11 W (list and hex dumps on, automatic response on), from a script
//   printing in a loop, and from both at once;
// - automatic-reply round trips per second through the window (each reply
//   passes CMainView::OnAppReply on the GUI thread), dumps off and on, beside
//   the engine alone (no window) in the same run;
// - one blocking call into the GUI thread, the floor of the two above;
// - the time from the Start click to the first connection poll.
// The GUI thread runs its event loop while a driver thread works the
// endpoint; every figure is measured on the steady clock.
#include "../tests/CommE2EUtil.h"
#include "GuiBridge.h"
#include "MainFrm.h"
#include "MainView.h"
#include "PelmoraApp.h"
#include "TempDir.h"
#include "TrcView.h"
#include "ZRSAppS.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kSamples = fs::path(PELMORA_SOURCE_DIR) / "samples";
constexpr int32_t kDev = 1;
constexpr uint32_t kDumps = SETUP_LIST_TRACE | SETUP_HEX_TRACE;
constexpr const char* kEndMark = "END-OF-RUN";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Serves the GUI thread's events until done() or the time-out; setup only.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Runs the GUI thread's event loop until done() holds, checked every
// millisecond; the time it was first seen to hold, or nothing on time-out.
std::optional<Clock::time_point> RunUntil(const std::function<bool()>& done, int ms = 20000) {
  if (done()) return Clock::now();
  QEventLoop loop;
  std::optional<Clock::time_point> seen;
  QTimer check;
  check.setTimerType(Qt::PreciseTimer);
  QObject::connect(&check, &QTimer::timeout, &loop, [&]() {
    if (!seen && done()) {
      seen = Clock::now();
      loop.quit();
    }
  });
  check.start(1);
  QTimer::singleShot(ms, &loop, [&loop]() { loop.quit(); });
  loop.exec();
  return seen;
}

// S6F11 of one data ID, one event and `reports` reports of `values` texts
// of 16 characters each, coded by hand.
std::vector<uint8_t> EventReport(int reports, int values) {
  std::vector<uint8_t> b;
  const auto list = [&b](int n) {
    b.push_back(0x01);
    b.push_back(static_cast<uint8_t>(n));
  };
  const auto u4 = [&b](uint32_t v) {
    b.insert(b.end(), {0xB1, 4, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  };
  const auto ascii = [&b](const std::string& s) {
    b.push_back(0x41);
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  list(3);
  u4(1);
  u4(100);
  list(reports);
  for (int r = 0; r < reports; ++r) {
    list(2);
    u4(static_cast<uint32_t>(10 + r));
    list(values);
    for (int v = 0; v < values; ++v) {
      char text[40];
      std::snprintf(text, sizeof text, "VALUE-%02d-%02d-ABCD", r % 100, v % 100);
      ascii(text);
    }
  }
  return b;
}

// The main window as the program makes it, in a temporary directory that
// also holds the condition files and scripts; the simulation is stopped and
// the engine closed before the window goes.
class Window {
 public:
  Window() : dir_(pelmora_test::makeTempDir("pelmora-wbench")) {}
  ~Window() {
    Close();
    pelmora_test::removeTempDir(dir_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool Open() {
    if (dir_.empty()) return false;
    fs::create_directories(dir_ / "trace");
    InitAppGlobals();
    g_nSimState = 0;
    g_nSeqState = 0;
    g_dwSetup = 0;
    g_bSaveWindow = 0;
    theApp.SetArguments({(dir_ / "pelmorae").string()});
    if (theApp.InitInstance() != 1) return false;
    frame_ = theApp.MainWnd();
    return frame_ != nullptr && WaitFor([this]() { return frame_->isVisible(); }, 10000);
  }

  void Close() {
    Stop();
    if (frame_ != nullptr) {
      DestroyAppGlobals();
      theApp.Reset();
      frame_ = nullptr;
    }
  }

  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    return (dir_ / name).string();
  }
  std::vector<std::string> Keys(std::vector<std::string> more) const {
    std::vector<std::string> keys = {"DEVID=1",  "T3=10",    "T5=2",
                                     "T6=5",     "T7=10",    "T8=5",
                                     "TRCTOUT=0", "TRCDIR=" + (dir_ / "trace").string(),
                                     "QUEDIR=" + dir_.string()};
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  }
  std::string Ini(const std::string& name, const std::string& section, std::vector<std::string> more) const {
    return e2e::writeIni(dir_, name, section, Keys(std::move(more)));
  }

  // Types the paths, sets the setup bits and clicks Start.
  bool Start(uint32_t setup, const std::string& ini, const std::string& msg, const std::string& seq = "") {
    Edit(IDC_PATH_INI)->setText(QString::fromStdString(ini));
    Edit(IDC_PATH_MSG)->setText(QString::fromStdString(msg));
    Edit(IDC_PATH_SEQ)->setText(QString::fromStdString(seq));
    g_dwSetup = setup;
    if (!Clicked(IDC_START)) return false;
    return g_nSimState.load() == 10;
  }

  // Stops a running simulation and waits until the engine has closed.
  void Stop() {
    if (frame_ != nullptr && g_nSimState.load() == 10) View()->StopSimulation();
    if (frame_ != nullptr) WaitFor([]() { return g_nSimState.load() == 0; }, 30000);
    WaitFor([]() { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
  }

  // Connect and Select by the buttons (the window as active host).
  bool Select() {
    if (!WaitFor([this]() { return Button(IDC_CONNECT)->isEnabled(); })) return false;
    Clicked(IDC_CONNECT);
    if (!WaitFor([this]() { return Label() == "Connected" && Button(IDC_SELECT)->isEnabled(); })) return false;
    Clicked(IDC_SELECT);
    return WaitFor([this]() { return Label() == "Selected"; });
  }

  bool Clicked(int id) {
    QPushButton* b = Button(id);
    if (b == nullptr || !b->isEnabled()) return false;
    b->click();
    return true;
  }

  CMainView* View() const { return frame_->MainView(); }
  CTrcView* Trace() const { return View()->TrcView(); }
  QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(View()->Control(id)); }
  QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(View()->Control(id)); }
  QString Label() const { return qobject_cast<QLabel*>(View()->Control(IDC_STATUS))->text(); }
  // The last lines the pane shows (its text ends with a line end).
  QString LastLines(int n) const {
    QString text;
    QTextBlock block = Trace()->List()->document()->lastBlock();
    for (int i = 0; i <= n && block.isValid(); ++i, block = block.previous()) text += block.text() + u'\n';
    return text;
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  CMainFrame* frame_ = nullptr;
};

// ---- Display lines into the trace pane ------------------------------------------------

// The window as active host on samples/host.sml with automatic response and
// both dumps, the endpoint as passive equipment, selected; with a script of
// `prints` PRINT statements per turn of a loop of `turns` turns, ending with
// a line that holds kEndMark (then the program's end line).
class LinesSetup {
 public:
  bool Open(int turns, int prints) {
    if (!window_.Open()) return false;
    std::string script = "PROG MAIN\nSET %01=0\nWHILE %01<" + std::to_string(turns) + " DO\n";
    for (int i = 0; i < prints; ++i) {
      script += "PRINT \"line %01." + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJ\"\n";
    }
    script += "SET %01=%01+1\nENDWHILE\nPRINT \"" + std::string(kEndMark) + "\"\nEND\n";
    const std::string seq = window_.Write("print.ssl", script);
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = freePort();
      peer_ = std::make_unique<e2e::Endpoint>();
      if (peer_->open(window_.Ini("peer.ini", "EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port)}),
                      "EQUIP") != 0) {
        continue;
      }
      // INTER0=1: the engine paces its log lines (the script's output) by
      // INTER0 after every QUEREC / 2 lines; the default 300 ms would make
      // the pacing, not the window, the measure.
      const std::string ini = window_.Ini(
          "zrs.ini", "HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port), "INTER0=1"});
      if (!window_.Start(SETUP_HOST | SETUP_AUTO_RESPONSE | kDumps, ini, (kSamples / "host.sml").string(), seq)) {
        return false;
      }
      if (window_.Select()) return WaitFor([this]() { return window_.Button(IDC_RUN)->isEnabled(); });
      window_.Stop();
    }
    return false;
  }

  // Lines in the pane up to now (the queue taken in first).
  int64_t Settled() {
    WaitFor([]() { return false; }, 300);
    window_.Trace()->Flush();
    return window_.Trace()->List()->AddedLines();
  }

  // The lines one S6F11 W and its reply put into the pane.
  int64_t LinesPerEvent(const std::vector<uint8_t>& body) {
    const int64_t before = Settled();
    if (peer_->send(kZRSSendNoWait, kDev, e2e::kWBit | 0x060B, 0, body) < 0) return -1;
    std::optional<e2e::Endpoint::Record> reply;
    WaitFor([&]() {
      reply = peer_->takeMessage(0x060C, 0ms);
      return reply.has_value();
    });
    if (!reply) return -1;
    return Settled() - before;
  }

  // Sends `events` S6F11 W, at most `window` unanswered; false on a failure.
  bool SendEvents(const std::vector<uint8_t>& body, int events, int window) {
    int sent = 0;
    int answered = 0;
    while (answered < events) {
      if (sent < events && sent - answered < window) {
        if (peer_->send(kZRSSendNoWait, kDev, e2e::kWBit | 0x060B, 0, body) < 0) return false;
        ++sent;
        continue;
      }
      if (!peer_->takeMessage(0x060C, 20s)) return false;
      ++answered;
    }
    return true;
  }

  // Clicks Run on the idle row.
  bool StartScript() { return window_.Clicked(IDC_RUN); }
  // The lines one run of the script puts into the pane; -1 on a failure.
  int64_t LinesPerRun() {
    const int64_t before = Settled();
    if (!StartScript() || !WaitFor([this]() { return ScriptEnded(); }, 120000) || !Idle()) return -1;
    return Settled() - before;
  }
  bool ScriptEnded() { return g_nSeqState.load() == 0 && window_.LastLines(2).contains(QLatin1String(kEndMark)); }
  bool Idle() { return WaitFor([this]() { return g_nSeqState.load() == 0 && window_.Button(IDC_RUN)->isEnabled(); }); }

  Window& window() { return window_; }

 private:
  Window window_;
  std::unique_ptr<e2e::Endpoint> peer_;
};

constexpr int kEventReports = 4;
constexpr int kEventValues = 4;
constexpr int kEvents = 2000;
constexpr int kEventWindow = 8;
constexpr int kTurns = 2000;
constexpr int kPrints = 8;

// Arg: 0 the endpoint's S6F11 W only, 1 the script only, 2 both at once.
void BM_WindowLinesIntoPane(benchmark::State& state) {
  const int source = static_cast<int>(state.range(0));
  LinesSetup setup;
  if (!setup.Open(kTurns, kPrints)) {
    state.SkipWithError("cannot start and select the window");
    return;
  }
  Window& w = setup.window();
  const std::vector<uint8_t> body = EventReport(kEventReports, kEventValues);
  const int64_t perEvent = setup.LinesPerEvent(body);
  if (perEvent <= 0 || setup.LinesPerEvent(body) != perEvent) {
    state.SkipWithError("an S6F11 W does not give a fixed number of lines");
    return;
  }
  const bool peer = source != 1;
  const bool script = source != 0;
  const int64_t perRun = script ? setup.LinesPerRun() : 0;
  if (perRun < 0) {
    state.SkipWithError("the script did not run");
    return;
  }
  int64_t lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    w.Trace()->ClearTrace();
    const int64_t before = setup.Settled();
    std::atomic<int> driver{peer ? 0 : 1};  // 1 done, 2 failed
    const auto start = Clock::now();
    if (script && !setup.StartScript()) {
      state.SkipWithError("Run is off");
      break;
    }
    std::thread sender;
    if (peer) {
      sender = std::thread([&]() { driver = setup.SendEvents(body, kEvents, kEventWindow) ? 1 : 2; });
    }
    const int64_t expected = (peer ? perEvent * kEvents : 0) + perRun;
    const auto end = RunUntil([&]() {
      if (driver.load() == 2) return true;
      if (script && g_nSeqState.load() != 0) return false;
      return w.Trace()->List()->AddedLines() - before >= expected;
    });
    if (sender.joinable()) sender.join();
    if (!end || driver.load() != 1) {
      w.Trace()->Flush();
      std::fprintf(stderr, "seq=%d last=[%s] added=%lld\n%s\n", g_nSeqState.load(), w.LastLines(2).toStdString().c_str(),
                   static_cast<long long>(w.Trace()->List()->AddedLines() - before),
                   w.Trace()->List()->toPlainText().right(1500).toStdString().c_str());
      state.SkipWithError("the lines did not all arrive");
      break;
    }
    const int64_t got = w.Trace()->List()->AddedLines() - before;
    const double s = Seconds(*end - start);
    state.SetIterationTime(s);
    lines += got;
    seconds += s;
    if (script) setup.Idle();
  }
  if (seconds > 0) {
    state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
    state.counters["lines_per_event"] = static_cast<double>(perEvent);
    state.counters["lines_per_script_run"] = static_cast<double>(perRun);
    state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_WindowLinesIntoPane)
    ->ArgName("source")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Automatic-reply round trips ------------------------------------------------------

// Sequential S1F1 W / S1F2 round trips from host, on the calling thread.
struct RoundTrips {
  std::vector<double> micros;
  bool ok = true;
  void Run(e2e::Endpoint& host, int count) {
    const std::vector<uint8_t> empty;
    micros.reserve(micros.size() + static_cast<std::size_t>(count));
    for (int i = 0; i < count && ok; ++i) {
      const auto start = Clock::now();
      const int32_t sb = host.send(0, kDev, e2e::kWBit | 0x0101, 0, empty);
      const auto reply = host.take(
          [sb](const e2e::Endpoint::Record& r) {
            return r.isMessage(0x0102) && r.sysbytes == static_cast<uint32_t>(sb);
          },
          10s);
      if (sb < 0 || !reply) {
        ok = false;
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
};

void Report(benchmark::State& state, std::vector<double> micros, double seconds) {
  if (micros.empty() || seconds <= 0) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&micros](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["round_trips_per_s"] = static_cast<double>(micros.size()) / seconds;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Opens the endpoint as active host towards port and selects; the GUI
// thread's events are served meanwhile.
bool ConnectHost(e2e::Endpoint& host, const Window& w, int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string ini =
        w.Ini("host.ini", "HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=" + std::to_string(port)});
    if (host.open(ini, "HOST") == 0) {
      host.request(1, kDev);
      if (WaitFor([&host]() { return host.state() >= 1; }, 2000)) {
        host.request(2, kDev);
        if (WaitFor([&host]() { return host.state() == 3; }, 10000)) return true;
      }
    }
    host.close();
    WaitFor([]() { return false; }, 50);  // the listener is not up yet
  }
  return false;
}

constexpr int kRoundTrips = 2000;

std::atomic<int64_t> g_engineLines{0};
void CountLine(int32_t, const char*) { g_engineLines.fetch_add(1, std::memory_order_relaxed); }

// The batches of round trips, each on a driver thread while the GUI thread
// serves its events.
void MeasureRoundTrips(benchmark::State& state, e2e::Endpoint& host) {
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    RoundTrips trips;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread driver([&]() {
      trips.Run(host, kRoundTrips);
      done = true;
    });
    const auto end = RunUntil([&done]() { return done.load(); });
    driver.join();
    if (!end || !trips.ok) {
      state.SkipWithError("a round trip failed");
      break;
    }
    const double s = Seconds(*end - start);
    state.SetIterationTime(s);
    seconds += s;
    all.insert(all.end(), trips.micros.begin(), trips.micros.end());
  }
  Report(state, std::move(all), seconds);
}

// The window as passive equipment on samples/equip.sml with automatic
// response; arg: 0 dumps off, 1 on.
void BM_WindowAutoReply(benchmark::State& state) {
  const uint32_t dumps = state.range(0) != 0 ? kDumps : 0;
  Window w;
  if (!w.Open()) {
    state.SkipWithError("no window");
    return;
  }
  const int port = freePort();
  const std::string ini = w.Ini("zrs.ini", "EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port)});
  e2e::Endpoint host;
  if (!w.Start(SETUP_AUTO_RESPONSE | dumps, ini, (kSamples / "equip.sml").string()) || !ConnectHost(host, w, port) ||
      !WaitFor([&w]() { return w.Label() == "Selected"; })) {
    state.SkipWithError("cannot start the window and select it");
    return;
  }
  MeasureRoundTrips(state, host);
  host.close();
}

// The engine alone, as the same equipment, answering from its receive
// callback; its display lines go to a counter.
void BM_EngineAutoReply(benchmark::State& state) {
  const uint32_t dumps = state.range(0) != 0 ? kDumps : 0;
  Window w;  // for its directory only
  const int port = freePort();
  const std::string ini = w.Ini("zrs.ini", "EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port)});
  WaitFor([]() { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
  int32_t detail = 0;
  if (ZRSAppInit(SETUP_AUTO_RESPONSE | dumps, &detail, ini.c_str(), (kSamples / "equip.sml").c_str(), nullptr,
                 nullptr, 0, nullptr, &CountLine, nullptr) != 0) {
    state.SkipWithError("the engine does not start");
    return;
  }
  e2e::Endpoint host;
  if (ConnectHost(host, w, port)) {
    MeasureRoundTrips(state, host);
  } else {
    state.SkipWithError("cannot select the engine");
  }
  host.close();
  ZRSAppStop(kZRSAppStopQuiet, nullptr);
  WaitFor([]() { return ZRSAppGetStopState(0) != kZRSAppStopping; }, 60000);
}

BENCHMARK(BM_EngineAutoReply)->ArgName("dumps")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowAutoReply)->ArgName("dumps")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- One blocking call into the GUI thread ------------------------------------------

// What each scenario statement (the worker's line mark) and each reply pays:
// a call from a second thread whose work runs on the GUI thread, idle but
// for its event loop; round trips per second and the p50 and p99 latency.
void BM_BridgeRoundTrip(benchmark::State& state) {
  Window w;
  if (!w.Open()) {
    state.SkipWithError("no window");
    return;
  }
  constexpr int kCalls = 20000;
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<double> micros;
    micros.reserve(kCalls);
    std::atomic<bool> done{false};
    bool ok = true;
    const auto start = Clock::now();
    std::thread caller([&]() {
      for (int i = 0; i < kCalls && ok; ++i) {
        const auto t = Clock::now();
        ok = GuiBridgeCall(WM_APP_SEQLINE, [i]() { return i; }, -1) == i;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      done = true;
    });
    const auto end = RunUntil([&done]() { return done.load(); });
    caller.join();
    if (!end || !ok) {
      state.SkipWithError("a call failed");
      break;
    }
    const double s = Seconds(*end - start);
    state.SetIterationTime(s);
    seconds += s;
    all.insert(all.end(), micros.begin(), micros.end());
  }
  if (all.empty() || seconds <= 0) return;
  std::sort(all.begin(), all.end());
  state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Start to the first poll ----------------------------------------------------------

// Sees the first timer event the view gets after Start: the connection poll.
class FirstPoll : public QObject {
 public:
  std::optional<Clock::time_point> seen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer && !seen) seen = Clock::now();
    return QObject::eventFilter(watched, event);
  }
};

// The window as active host (no peer: the poll reads "not connected").
void BM_StartToFirstPoll(benchmark::State& state) {
  Window w;
  if (!w.Open()) {
    state.SkipWithError("no window");
    return;
  }
  const std::string ini =
      w.Ini("zrs.ini", "HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(freePort())});
  double startMs = 0;
  for (auto _ : state) {
    w.Stop();
    WaitFor([]() { return false; }, 50);  // the events of the last run are served
    FirstPoll poll;
    w.View()->installEventFilter(&poll);
    const auto start = Clock::now();
    if (!w.Start(SETUP_HOST, ini, (kSamples / "host.sml").string())) {
      w.View()->removeEventFilter(&poll);
      state.SkipWithError("Start failed");
      break;
    }
    const auto clicked = Clock::now();
    const auto end = RunUntil([&poll]() { return poll.seen.has_value() && g_nConnState.load() != -1; });
    w.View()->removeEventFilter(&poll);
    if (!end || !poll.seen) {
      state.SkipWithError("no poll");
      break;
    }
    state.SetIterationTime(Seconds(*poll.seen - start));
    startMs += 1000.0 * Seconds(clicked - start);
  }
  state.counters["start_click_ms"] = benchmark::Counter(startMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToFirstPoll)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
