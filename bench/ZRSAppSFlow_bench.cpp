// Control flow in the scenario interpreter: statements per second of a
// WHILE loop of 100,000 passes, and of a loop that CALLs a function placed
// at the end of a script of 100 and of 10,000 lines, so that the cost of a
// CALL can be seen not to grow with the script's length.
#include "ZRSAppS.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Starts the engine on a condition file, a definition file and a script in a
// temporary directory; stops it and removes the directory at the end.
class Engine {
 public:
  explicit Engine(const std::string& script) {
    char pattern[] = "/tmp/pelmora-script-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "zrs.ini") << "[HOST]\nSECSMODE=0x441\nHOST=127.0.0.1\nPORT=1\nDEVID=1\nTRCDIR="
                                    << (dir_ / "trace").string() << "\nQUEDIR=" << dir_.string() << "\n";
    std::ofstream(dir_ / "defs.sml") << "S1F1 H W\nS1F2 E\n<L[0]>\n";
    std::ofstream(dir_ / "s.ssl") << script;
    int32_t detail = 0;
    started_ = ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), (dir_ / "defs.sml").c_str(),
                          (dir_ / "s.ssl").c_str(), nullptr, 0, &info_, nullptr, nullptr) == 0;
  }
  ~Engine() {
    if (started_) {
      ZRSAppScriptAbort(0, &info_);
      ZRSAppStop(kZRSAppStopQuiet, &info_);
      while (ZRSAppGetStopState(0) != kZRSAppStopClosed) ::usleep(1000);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  SimInfo& info() { return info_; }

 private:
  fs::path dir_;
  SimInfo info_{};
  bool started_ = false;
};

// Runs program MAIN statement by statement, starting it again when it ends.
void runStatements(benchmark::State& state, const std::string& script) {
  Engine engine(script);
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

void whileLoop(benchmark::State& state) {
  runStatements(state, "PROG MAIN\nSET %01=0\nWHILE %01<100000 DO\nSET %01=%01+1\nENDWHILE\nEND\n");
}
BENCHMARK(whileLoop);

void callAtTheEnd(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  std::string script = "PROG MAIN\nSET %01=0\nWHILE 1 DO\nCALL F\nENDWHILE\nEND\n";
  for (int i = 0; i < lines - 10; ++i) script += "SET %02=1\n";
  script += "FUNC F\nSET %01=%01+1\nEND\n";
  runStatements(state, script);
}
BENCHMARK(callAtTheEnd)->Arg(100)->Arg(10000);

}  // namespace
