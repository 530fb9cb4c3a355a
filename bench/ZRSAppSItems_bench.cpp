// A list count change of the composer on a message whose list holds 1,000
// U4 elements (and 500 and 2,000, to see how it grows): once with no element
// value set, once with every element set (each carried value must go into
// the fresh run).
#include "ZRSAppS.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "EngineBench.h"

namespace {

namespace fs = std::filesystem;

// Starts the engine on a condition file and a definition file in a
// temporary directory; stops it and removes the directory at the end.
class Engine {
 public:
  Engine() : dir_(pelmora_test::makeTempDir("pelmora-items-bench")) {
    if (dir_.empty()) return;
    std::ofstream(dir_ / "zrs.ini") << "[HOST]\nSECSMODE=0x41\nHOST=127.0.0.1\nPORT=1\nDEVID=1\n"
                                       "MDMXITEM=8192\nMDMXMITEM=10240\nTRCDIR="
                                    << (dir_ / "trace").string() << "\nQUEDIR=" << dir_.string() << "\n";
    std::ofstream(dir_ / "list.sml") << "S6F11 H\n<L[2]\n  <U4[1]DATAID 1>\n  <L[0..2000]VLIST\n"
                                        "    <U4[1]V 7>\n  >\n>\n";
    int32_t detail = 0;
    started_ = ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), "list.sml", nullptr, nullptr, 0,
                          &info_, nullptr, nullptr) == 0;
  }
  ~Engine() {
    if (started_) enginebench::stopEngine(&info_);
    pelmora_test::removeTempDir(dir_);
  }
  bool started() const { return started_; }
  SimInfo& info() { return info_; }

 private:
  fs::path dir_;
  SimInfo info_{};
  bool started_ = false;
};

void setCount(benchmark::State& state, bool everyValueSet) {
  const auto kElements = static_cast<int32_t>(state.range(0));
  Engine engine;
  if (!engine.started()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  SimInfo& info = engine.info();
  if (ZRSAppItemsSetCount(0, &info, "S6F11", "VLIST", 0, 0, kElements) != 0) {
    state.SkipWithError("count not set");
    return;
  }
  if (everyValueSet) {
    for (uint32_t k = 1; k <= static_cast<uint32_t>(kElements); ++k) {
      const std::string name = "V:" + std::to_string(k);
      ZRSAppItemsSetValue(0, &info, "S6F11", name.c_str(), 0, 0, 1, &k);
    }
  }
  for (auto _ : state) {
    const int32_t r = ZRSAppItemsSetCount(0, &info, "S6F11", "VLIST", 0, 0, kElements);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_SetCountNoValueSet(benchmark::State& state) { setCount(state, false); }
void BM_SetCountEveryValueSet(benchmark::State& state) { setCount(state, true); }

BENCHMARK(BM_SetCountNoValueSet)->Arg(1000)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetCountEveryValueSet)->Arg(1000)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
