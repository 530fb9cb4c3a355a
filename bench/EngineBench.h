// The engine in a benchmark: stopped at the end with a bounded wait for its
// close, and, for the script benchmarks, started as host on a condition
// file, a definition file and a script in a temporary directory, with the
// statements of a program run one at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "WaitUntil.h"
#include "ZRSAppS.h"

namespace enginebench {

// Stops the engine and waits until it has closed (a minute at most).
inline void stopEngine(SimInfo* info) {
  ZRSAppStop(kZRSAppStopQuiet, info);
  pelmora_test::waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }, std::chrono::seconds(60));
}

// The engine on a script; stopped, and its directory removed, at the end.
class ScriptEngine {
 public:
  explicit ScriptEngine(const std::string& script) : dir_(pelmora_test::makeTempDir("pelmora-script-bench")) {
    if (dir_.empty()) return;
    std::ofstream(dir_ / "zrs.ini") << "[HOST]\nSECSMODE=0x441\nHOST=127.0.0.1\nPORT=1\nDEVID=1\nTRCDIR="
                                    << (dir_ / "trace").string() << "\nQUEDIR=" << dir_.string() << "\n";
    std::ofstream(dir_ / "defs.sml") << "S1F1 H W\nS1F2 E\n<L[0]>\n";
    std::ofstream(dir_ / "s.ssl") << script;
    int32_t detail = 0;
    started_ = ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), (dir_ / "defs.sml").c_str(),
                          (dir_ / "s.ssl").c_str(), nullptr, 0, &info_, nullptr, nullptr) == 0;
  }
  ~ScriptEngine() {
    if (started_) {
      ZRSAppScriptAbort(0, &info_);
      stopEngine(&info_);
    }
    pelmora_test::removeTempDir(dir_);
  }
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  bool started() const { return started_; }
  SimInfo& info() { return info_; }

 private:
  std::filesystem::path dir_;
  SimInfo info_{};
  bool started_ = false;
};

// Runs program MAIN of script statement by statement, starting it again
// when it ends; reports statements per second.
inline void runStatements(benchmark::State& state, const std::string& script) {
  ScriptEngine engine(script);
  if (!engine.started()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int64_t statements = 0;
  ZRSAppScriptStart(0, &engine.info(), "MAIN");
  for (auto _ : state) {
    const int32_t r = ZRSAppScriptRun(0, &engine.info());
    ++statements;
    if (r < 0) {
      state.PauseTiming();
      ZRSAppScriptAbort(0, &engine.info());
      ZRSAppScriptStart(0, &engine.info(), "MAIN");
      state.ResumeTiming();
    }
  }
  state.counters["statements/s"] = benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsRate);
}

}  // namespace enginebench
