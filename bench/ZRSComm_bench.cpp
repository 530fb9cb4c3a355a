// Round trips of S1F1 W / S1F2 between two control blocks of this library
// over HSMS on 127.0.0.1, one at a time, with the default INTER0 of 300 ms:
// every reader that waits on an empty queue wakes when a record arrives, so
// a round trip costs microseconds, not polling pauses. Reports round trips
// per second (items_per_second) and the p50 and p99 latency.
#include <benchmark/benchmark.h>

#include "../tests/CommE2EUtil.h"
#include "RoundTripBench.h"

namespace {

using namespace e2e;

constexpr int32_t kDev = 1;

void BM_S1F1RoundTrip(benchmark::State& state) {
  TempDir dir;
  const int port = freePort();
  // INTER0 is left at its default.
  const std::vector<std::string> common = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10",
                                           "TRCDIR=.", "QUEDIR=.",
                                           "PORT=" + std::to_string(port)};
  std::vector<std::string> host = common;
  host.push_back("SECSMODE=" + hex(kModeHsms | kModeActive));
  host.push_back("HOST=127.0.0.1");
  std::vector<std::string> equip = common;
  equip.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));

  Endpoint e, h;
  if (port <= 0 || e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", echoResponder) != 0 ||
      h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST") != 0 || h.request(1, kDev) < 0 ||
      !h.waitState(1, 10s) || h.request(2, kDev) < 0 || !h.waitState(3, 10s) || !e.waitState(3, 10s)) {
    state.SkipWithError("cannot open, connect and select the two blocks");
    return;
  }
  roundtripbench::roundTrips(state, h, kDev);
  h.close();
  e.close();
}

BENCHMARK(BM_S1F1RoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
