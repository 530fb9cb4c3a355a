// Automatic-reply round trips through the engine: a library endpoint as
// HSMS host on 127.0.0.1 sends S1F1 W, one at a time, to the engine as
// passive equipment on samples/equip.sml, which answers from its receive
// callback (automatic reply, SEND line to a counting display callback).
// The same run measures the library's own S1F1/S1F2 round trip between two
// endpoints as the yardstick. Default INTER0 (300 ms) everywhere, the
// communication trace off and on. Reports round trips per second and the
// p50 and p99 latency. A script that answers each S1F1 itself measures the
// hand-off of a received message to the running script.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../tests/CommE2EUtil.h"
#include "EngineBench.h"
#include "RoundTripBench.h"
#include "ZRSAppS.h"

namespace {

using namespace e2e;

constexpr int32_t kDev = 1;

const fs::path kSamples = fs::path(__FILE__).parent_path().parent_path() / "samples";

std::atomic<int64_t> g_lines{0};
void countLine(int32_t, const char*) { g_lines.fetch_add(1, std::memory_order_relaxed); }

std::vector<std::string> traceKeys(bool trace) {
  if (!trace) return {"TRCTOUT=0"};
  return {"TRCTOUT=2", "TRCTLEVEL=5", "TRCTTYPE=0xA1"};
}

std::vector<std::string> hostKeys(const fs::path& dir, int port, bool trace) {
  std::vector<std::string> k = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "TRCDIR=" + dir.string(),
                                "QUEDIR=" + dir.string(),
                                "SECSMODE=" + hex(kModeHsms | kModeActive), "HOST=127.0.0.1",
                                "PORT=" + std::to_string(port)};
  for (const auto& t : traceKeys(trace)) k.push_back(t);
  return k;
}

bool connectAndSelect(Endpoint& h) {
  return h.request(1, kDev) >= 0 && h.waitState(1, 10s) && h.request(2, kDev) >= 0 && h.waitState(3, 10s);
}

// The library between two endpoints; arg 0 trace off, 1 on (both sides).
void BM_LibraryRoundTrip(benchmark::State& state) {
  const bool trace = state.range(0) != 0;
  TempDir dir;
  const int port = freePort();
  std::vector<std::string> equip = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "TRCDIR=" + dir.path().string(),
                                    "QUEDIR=" + dir.path().string(),
                                    "SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4), "PORT=" + std::to_string(port)};
  for (const auto& t : traceKeys(trace)) equip.push_back(t);
  Endpoint e, h;
  if (port <= 0 || e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", echoResponder) != 0 ||
      h.open(writeIni(dir.path(), "host.ini", "HOST", hostKeys(dir.path(), port, trace)), "HOST") != 0 ||
      !connectAndSelect(h) || !e.waitState(3, 10s)) {
    state.SkipWithError("cannot open, connect and select the two blocks");
    return;
  }
  roundtripbench::roundTrips(state, h, kDev);
  h.close();
  e.close();
}

// The engine as equipment, answering from its receive callback, or, with a
// script, from the script: a loop of WAIT and SEND S1F2 that the callback
// hands each S1F1 to.
void engineRoundTrips(benchmark::State& state, bool trace, const char* script) {
  TempDir dir;
  const int port = freePort();
  std::vector<std::string> keys = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10",
                                   "TRCDIR=" + dir.path().string(), "QUEDIR=" + dir.path().string(),
                                   "SECSMODE=0x15", "PORT=" + std::to_string(port)};
  for (const auto& t : traceKeys(trace)) keys.push_back(t);
  const std::string ini = writeIni(dir.path(), "zrs.ini", "EQUIP", keys);
  std::string scriptPath;
  if (script != nullptr) {
    scriptPath = (dir.path() / "equip.ssl").string();
    std::ofstream(scriptPath) << script;
  }
  int32_t detail = 0;
  if (port <= 0 || ZRSAppInit(SETUP_DIRECTION_CHECK, &detail, ini.c_str(), (kSamples / "equip.sml").c_str(),
                              script != nullptr ? scriptPath.c_str() : nullptr, nullptr, 0, nullptr, &countLine,
                              nullptr) != 0) {
    state.SkipWithError("the engine does not start");
    return;
  }
  std::thread worker;
  if (script != nullptr) {
    worker = std::thread([] {
      ZRSAppScriptStart(0, nullptr, "MAIN");
      while (ZRSAppScriptRun(0, nullptr) >= 0) {
      }
      ZRSAppScriptAbort(0, nullptr);
    });
  }
  Endpoint h;
  bool ok = false;
  for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
    ok = h.open(writeIni(dir.path(), "host.ini", "HOST", hostKeys(dir.path(), port, trace)), "HOST") == 0 && connectAndSelect(h);
    if (!ok) {
      h.close();
      std::this_thread::sleep_for(50ms);  // the engine's listener is not up yet
    }
  }
  if (ok) {
    roundtripbench::roundTrips(state, h, kDev);
  } else {
    state.SkipWithError("cannot connect and select the engine");
  }
  if (worker.joinable()) {
    ZRSAppScriptStop(0, nullptr);
    worker.join();
  }
  h.close();
  enginebench::stopEngine(nullptr);
}

// Arg 0 trace off, 1 on (both sides).
void BM_EngineAutoReply(benchmark::State& state) { engineRoundTrips(state, state.range(0) != 0, nullptr); }

// The hand-off to a running script: the peer's S1F1 W to its receipt of the
// script's S1F2.
void BM_ScriptHandOff(benchmark::State& state) {
  engineRoundTrips(state, state.range(0) != 0,
                   "PROG MAIN\nRESERVE S1F1\nWHILE TRUE DO\nWAIT\nSEND S1F2\nENDWHILE\nEND\n");
}

BENCHMARK(BM_LibraryRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAutoReply)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptHandOff)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
