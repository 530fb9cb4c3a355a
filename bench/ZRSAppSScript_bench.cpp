// The scenario interpreter: statements per second of a script of SET
// statements driven by ZRSAppScriptRun (1,000 and 10,000 lines, so that the
// cost of a run call can be seen not to grow with the script's length), and
// ZRSAppScriptExpand on a 1 KiB text that names 20 variables.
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

void runSetScript(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  std::string script = "PROG MAIN\n";
  for (int i = 0; i < lines - 2; ++i) script += "SET %01=%01+1 &01=&01*1.5 $01=v+%01\n";
  script += "END\n";
  Engine engine(script);
  if (!engine.started()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int64_t statements = 0;
  ZRSAppScriptStart(0, &engine.info(), "MAIN");
  for (auto _ : state) {
    int32_t r = ZRSAppScriptRun(0, &engine.info());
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
BENCHMARK(runSetScript)->Arg(1000)->Arg(10000);

void expandText(benchmark::State& state) {
  Engine engine("PROG MAIN\nEND\n");
  if (!engine.started()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  for (int i = 0; i < 20; ++i) {
    const int64_t v = int64_t{i} * 123457;
    ZRSAppSetVariable(1, i, &v);
    ZRSAppSetVariable(0, 20 + i, "some text");
  }
  std::string text;
  int n = 0;
  while (text.size() < 1024) {
    text += "value ";
    text += n % 2 == 0 ? "%" : "$";
    text += std::to_string(n % 2 == 0 ? n % 20 : 20 + n % 20);
    text += " and some plain words in between, ";
    ++n;
    if (n == 20) break;
  }
  while (text.size() < 1024) text += "plain text without variables. ";
  text.resize(1024);
  char out[4096];
  for (auto _ : state) {
    ZRSAppScriptExpand(text.c_str(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(expandText);

}  // namespace
