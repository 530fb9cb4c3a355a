// Display lines per second through ZRSAppLogComm with a counting display
// callback: a plain message line, one with its list dump, and the deferred
// form (a copy of the arguments and a one-shot thread per line).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "EngineBench.h"
#include "ZRSAppSInternal.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int64_t> g_lines{0};

void countLine(int32_t, const char*) { g_lines.fetch_add(1, std::memory_order_relaxed); }

// The engine, started once for all benchmarks on files in a temporary
// directory (host, active, never connecting), stopped at exit.
class Engine {
 public:
  Engine() : dir_(pelmora_test::makeTempDir("pelmora-bench")) {
    if (dir_.empty()) return;
    fs::create_directories(dir_ / "trace");
    std::ofstream(dir_ / "zrs.ini") << "[HOST]\nSECSMODE=0x41\nHOST=127.0.0.1\nPORT=1\nDEVID=1\n"
                                    << "TRCDIR=" << (dir_ / "trace").string() << "\nTRCTOUT=0\n";
    std::ofstream(dir_ / "defs.sml") << "S1F1 H W\nS1F2 E\n<L[2]\n<A[0..20]MDLN>\n<A[0..20]SOFTREV>\n>\n";
    int32_t detail = 0;
    ok_ = ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), "defs.sml", nullptr, nullptr, 0,
                     nullptr, &countLine, nullptr) == 0;
  }
  ~Engine() {
    if (ok_) enginebench::stopEngine(nullptr);
    pelmora_test::removeTempDir(dir_);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

Engine& engine() {
  static Engine e;
  return e;
}

// S1F2 <L[2] <A "PELMORA"> <A "0.1.0">>.
const std::vector<uint8_t> kBody = {0x01, 0x02, 0x41, 0x07, 'P', 'E', 'L', 'M', 'O', 'R', 'A',
                                    0x41, 0x05, '0',  '.',  '1', '.', '0'};

SecsHeader header() {
  SecsHeader h{};
  h.devid = 1;
  h.stream = 1;
  h.function = 2;
  h.xid = 7;
  return h;
}

void run(benchmark::State& state, uint32_t modes, bool deferred) {
  if (!engine().ok()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  ZRSAppSetModes(modes);
  const SecsHeader h = header();
  const int64_t before = g_lines.load();
  for (auto _ : state) {
    if (deferred) {
      ZRSAppLogCommDeferred(1, 1, 0x0102, 7, &h, kBody.data(), static_cast<int32_t>(kBody.size()));
    } else {
      ZRSAppLogComm(1, 1, 0x0102, 7, &h, kBody.data(), static_cast<int32_t>(kBody.size()));
    }
  }
  // Deferred lines are written by their threads: wait for the last ones.
  if (deferred) {
    const int64_t want = before + static_cast<int64_t>(state.iterations());
    pelmora_test::waitUntil([want] { return g_lines.load() >= want; }, std::chrono::seconds(60));
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ZRSAppSetModes(0);
}

void BM_LogCommPlain(benchmark::State& state) { run(state, 0, false); }
void BM_LogCommListDump(benchmark::State& state) { run(state, SETUP_LIST_TRACE, false); }
void BM_LogCommDeferred(benchmark::State& state) { run(state, 0, true); }

}  // namespace

BENCHMARK(BM_LogCommPlain)->UseRealTime();
BENCHMARK(BM_LogCommListDump)->UseRealTime();
BENCHMARK(BM_LogCommDeferred)->UseRealTime();
