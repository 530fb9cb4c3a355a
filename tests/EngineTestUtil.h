// Shared pieces of the engine tests: a temporary directory with condition,
// definition and script files, a display callback that collects the lines,
// a fixed clock, and a fixture that leaves the engine stopped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommE2EUtil.h"
#include "FreePort.h"
#include "WaitUntil.h"
#include "ZRSAppSInternal.h"
#include "TempDir.h"

namespace enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 20s) {
  return pelmora_test::waitUntil(done, timeout, 2ms);
}

// The display lines, collected by the display callback.
class Lines {
 public:
  static Lines& instance() {
    static Lines lines;
    return lines;
  }
  static void display(int32_t flags, const char* line) {
    EXPECT_EQ(flags, 0);
    instance().add(line);
  }
  void add(const char* line) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for a line that holds part.
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::size_t count(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string t;
    for (const auto& l : lines_) t += l;
    return t;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// 10:30:15.123 on 2026-12-17.
inline int64_t fixedClock(int32_t* date, int32_t* time, int32_t* ms) {
  if (date != nullptr) *date = 20261217;
  if (time != nullptr) *time = 103015;
  if (ms != nullptr) *ms = 123;
  return 0;
}

// A small definition file: S1F1 with W, its reply S1F2, S1F3 without W.
constexpr const char* kDefinitions =
    "S1F1 H W\n"
    "S1F2 E\n"
    "<L[2]\n"
    "  <A[0..20]MDLN>\n"
    "  <A[0..20]SOFTREV>\n"
    ">\n"
    "S2F17 W\n"
    "S2F18\n"
    "<A[0..20]TIME>\n";

// A directory of files for one test, removed afterwards; the engine is
// stopped (and its close finished) before the files go.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("pelmora-engine");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "trace");
    Lines::instance().clear();
    ZRSAppSetClock(nullptr);
  }
  void TearDown() override {
    stopAndWait(kZRSAppStopQuiet);
    ZRSAppSetClock(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Stops the engine (if it runs) and waits for the close.
  void stopAndWait(uint32_t flags = 0, SimInfo* info = nullptr) {
    ZRSAppStop(flags, info);
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }, 60s))
        << "the stop did not finish";
  }

  // Keys every test's condition file carries: short timers, files here.
  std::vector<std::string> baseKeys() const {
    return {"DEVID=1",    "XMSGSIZE=" + std::to_string(maxMessageSize_), "T3=5",        "T5=2",          "T6=3", "T7=10",
            "T8=5",       "INTER0=20",      "INTER1=100",  "TRCDIR=" + (dir_ / "trace").string(),
            "QUEDIR=" + dir_.string(), "TRCTLEVEL=5"};
  }

  // Writes a condition file with [section] holding the keys.
  std::string writeIni(const std::string& section, std::vector<std::string> keys,
                       const std::string& name = "zrs.ini") {
    std::string text = "[" + section + "]\n";
    for (const auto& k : baseKeys()) text += k + "\n";
    for (const auto& k : keys) text += k + "\n";
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  std::string writeDefs(const std::string& name = "defs.sml", const char* text = kDefinitions) {
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  // Starts the engine with the collecting display callback.
  int32_t start(uint32_t flags, const std::string& ini, const std::string& defs, int32_t* detail,
                SimInfo* info = nullptr, const char* script = nullptr, const char* section = nullptr,
                ZRSAppReplyCB reply = nullptr) {
    return ZRSAppInit(flags, detail, ini.c_str(), defs.c_str(), script, section, 0, info,
                      &Lines::display, reply);
  }

  fs::path dir_;
  int32_t maxMessageSize_ = 65536;  // XMSGSIZE of every condition file written
};

// A free TCP port below the system's automatic range, on every address.
inline int freeListenPort() { return freePort(); }

// The standard input read from a file holding text for a scope (the
// console's prompts read it); /dev/null afterwards.
class ScopedConsoleInput {
 public:
  ScopedConsoleInput(const fs::path& file, const std::string& text) {
    writeFile(file, text);
    EXPECT_NE(std::freopen(file.c_str(), "r", stdin), nullptr);
  }
  ~ScopedConsoleInput() { std::freopen("/dev/null", "r", stdin); }
  ScopedConsoleInput(const ScopedConsoleInput&) = delete;
  ScopedConsoleInput& operator=(const ScopedConsoleInput&) = delete;
};

// Runs one statement line, prepared as the run call prepares it, through
// the dispatcher.
inline int32_t scriptStatement(const std::string& text) {
  std::vector<char> line(text.begin(), text.end());
  line.resize(text.size() + 4096, '\0');
  ZRSAppScriptPrepLine(line.data(), nullptr);
  return ZRSAppScriptDispatch(0, line.data());
}

// Starts program name and runs its PROG line, so that statements can be
// dispatched one by one inside a running program.
inline void enterScriptProgram(SimInfo* info, const char* name = "MAIN") {
  ASSERT_EQ(ZRSAppScriptStart(0, info, name), 0);
  ASSERT_EQ(ZRSAppScriptRun(0, info), 0);
  ASSERT_EQ(g_zrsScript.running, 1);
}

// The engine started on a real condition file (active HSMS host, never
// connected) with a script file, so that the script sees the real !T3,
// XMSGSIZE and definition table.
class ScriptEngineTest : public EngineTest {
 protected:
  void TearDown() override {
    ZRSAppScriptAbort(0, &info_);
    stopAndWait(kZRSAppStopQuiet, &info_);  // frees the record's tables
    EngineTest::TearDown();
  }

  // Writes text as the script file name and starts the engine on it.
  void startScript(const std::string& text, uint32_t setup = SETUP_HOST | SETUP_SCRIPT_TRACE,
                   const std::string& name = "s.ssl") {
    writeFile(dir_ / name, text);
    startScriptFile((dir_ / name).string(), setup);
  }

  void startScriptFile(const std::string& path, uint32_t setup = SETUP_HOST | SETUP_SCRIPT_TRACE) {
    const std::string ini =
        writeIni("HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(freeListenPort())});
    int32_t detail = -5;
    ASSERT_EQ(start(setup, ini, writeDefs(), &detail, &info_, path.c_str()), 0) << detail;
  }

  static int32_t statement(const std::string& text) { return scriptStatement(text); }
  void enterProgram(const char* name = "MAIN") { enterScriptProgram(&info_, name); }

  // The worker's loop: start, run until -1 (counting the calls), abort.
  int32_t runToEnd(const char* name, uint32_t flags = 0) {
    ZRSAppScriptStart(flags, &info_, name);
    int32_t calls = 0;
    while (ZRSAppScriptRun(flags, &info_) >= 0) ++calls;
    ZRSAppScriptAbort(0, &info_);
    return calls;
  }

  SimInfo info_{};
};

// The engine against one library endpoint on 127.0.0.1 (HSMS) or on the
// other end of a socat pty pair (SECS-I). The endpoint is closed after the
// engine has stopped.
class EnginePeerTest : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    peer_.reset();
    pair_.reset();
  }

  // The engine as active HSMS host (no automatic connection; Select.req and
  // Deselect.req name the session) against the endpoint as passive
  // equipment. The engine is started, not connected.
  void startHostAgainstEquipment(uint32_t setup = SETUP_HOST, const std::string& defs = {},
                                 ZRSAppReplyCB reply = nullptr, const std::vector<std::string>& peerKeys = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeListenPort();
      ASSERT_GT(port_, 0);
      std::vector<std::string> keys = baseKeys();
      keys.push_back("SECSMODE=0x15");
      keys.push_back("PORT=" + std::to_string(port_));
      keys.insert(keys.end(), peerKeys.begin(), peerKeys.end());
      peer_ = std::make_unique<e2e::Endpoint>();
      ASSERT_EQ(peer_->open(e2e::writeIni(dir_, "peer.ini", "EQUIP", keys), "EQUIP",
                            peerResponder_ ? peerResponder_ : e2e::Endpoint::Responder(e2e::echoResponder)),
                0);
      auto refused = [this] {
        return peer_->count([](const e2e::Endpoint::Record& r) { return r.rtn == E_ADDRINUSE; }) > 0;
      };
      waitUntil([&] { return portListening(port_) || refused(); }, 10s);
      if (portListening(port_) && !refused()) break;
      peer_.reset();
    }
    ASSERT_TRUE(peer_ != nullptr) << "the equipment could not listen";
    const std::string ini = writeIni("HOST", {"SECSMODE=0x441", "HOST=127.0.0.1", "PORT=" + std::to_string(port_)});
    int32_t detail = -5;
    ASSERT_EQ(start(setup, ini, defs.empty() ? writeDefs() : defs, &detail, startInfo_, scriptOrNull(), nullptr, reply),
              0)
        << detail;
  }

  // startHostAgainstEquipment, then ZRSAppConnect and ZRSAppSelect.
  void selectHostAgainstEquipment(uint32_t setup = SETUP_HOST, const std::string& defs = {},
                                  ZRSAppReplyCB reply = nullptr) {
    ASSERT_NO_FATAL_FAILURE(startHostAgainstEquipment(setup, defs, reply));
    ASSERT_GE(ZRSAppConnect(0), 0);
    ASSERT_TRUE(Lines::instance().waitFor("CONTROL : Connected")) << Lines::instance().text();
    ASSERT_GE(ZRSAppSelect(0), 0);
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; })) << Lines::instance().text();
    ASSERT_TRUE(peer_->waitState(3, 20s));
  }

  // The engine as passive HSMS equipment on defs against the endpoint as
  // active host, which connects and selects. peerKeys go into the host's
  // section (T3=2 for a short reply time-out).
  void startEquipmentAgainstHost(uint32_t setup, const std::string& defs, ZRSAppReplyCB reply = nullptr,
                                 const std::vector<std::string>& peerKeys = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeListenPort();
      ASSERT_GT(port_, 0);
      const std::string ini = writeIni("EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port_)});
      int32_t detail = -5;
      ASSERT_EQ(start(setup, ini, defs, &detail, nullptr, nullptr, nullptr, reply), 0) << detail;
      if (waitUntil([this] { return portListening(port_); }, 10s)) break;
      stopAndWait(kZRSAppStopQuiet);
      Lines::instance().clear();
    }
    ASSERT_TRUE(portListening(port_)) << "the engine could not listen";
    std::vector<std::string> keys = baseKeys();
    keys.push_back("SECSMODE=0x41");
    keys.push_back("HOST=127.0.0.1");
    keys.push_back("PORT=" + std::to_string(port_));
    keys.insert(keys.end(), peerKeys.begin(), peerKeys.end());
    peer_ = std::make_unique<e2e::Endpoint>();
    ASSERT_EQ(peer_->open(e2e::writeIni(dir_, "peer.ini", "HOST", keys), "HOST"), 0);
    ASSERT_GE(peer_->request(1, 1), 0) << "connect";
    ASSERT_TRUE(peer_->waitState(1, 20s) || peer_->state() == 3);
    ASSERT_GE(peer_->request(2, 1), 0) << "select";
    ASSERT_TRUE(peer_->waitState(3, 20s)) << peer_->pending();
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; })) << Lines::instance().text();
  }

  // The engine as SECS-I equipment (slave) on one end of a pty pair, the
  // endpoint as master host on the other.
  void startEquipmentOnSecsOne(uint32_t setup, const std::string& defs, ZRSAppReplyCB reply = nullptr) {
    pair_ = std::make_unique<SocatPair>();
    ASSERT_TRUE(pair_->ready()) << "socat did not make the pty pair";
    const std::string ini = writeIni("EQUIP", {"SECSMODE=0x10", std::string("SDEVICE=") + pair_->b(), "T1=500",
                                               "T2=5", "T4=10"});
    int32_t detail = -5;
    ASSERT_EQ(start(setup, ini, defs, &detail, nullptr, nullptr, nullptr, reply), 0) << detail;
    std::vector<std::string> keys = baseKeys();
    keys.push_back("SECSMODE=0x20");
    keys.push_back(std::string("SDEVICE=") + pair_->a());
    keys.push_back("T1=500");
    keys.push_back("T2=5");
    keys.push_back("T4=10");
    peer_ = std::make_unique<e2e::Endpoint>();
    ASSERT_EQ(peer_->open(e2e::writeIni(dir_, "peer.ini", "HOST", keys), "HOST"), 0);
    ASSERT_TRUE(peer_->waitState(3, 20s));
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));
  }

  const char* scriptOrNull() const { return script_.empty() ? nullptr : script_.c_str(); }

  int port_ = 0;
  std::string script_;           // the script file the engine starts with, if any
  SimInfo* startInfo_ = nullptr;  // the information record it starts with, if any
  e2e::Endpoint::Responder peerResponder_;  // the equipment's answers; echoResponder when empty
  std::unique_ptr<SocatPair> pair_;
  std::unique_ptr<e2e::Endpoint> peer_;
};

}  // namespace enginetest
