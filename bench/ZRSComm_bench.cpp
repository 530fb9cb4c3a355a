// Round trips of S1F1 W / S1F2 between two control blocks of this library
// over HSMS on 127.0.0.1, one at a time, with the default INTER0 of 300 ms:
// every reader that waits on an empty queue wakes when a record arrives, so
// a round trip costs microseconds, not polling pauses. Reports round trips
// per second (items_per_second) and the p50 and p99 latency.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/CommE2EUtil.h"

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
  // The notices of the connection are not part of the measure.
  while (h.take([](const Endpoint::Record&) { return true; }, 0ms)) {
  }

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  const std::vector<uint8_t> empty;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t sb = h.send(0, kDev, kWBit | 0x0101, 0, empty);
    const auto reply = h.take(
        [sb](const Endpoint::Record& r) { return r.isMessage(0x0102) && r.sysbytes == static_cast<uint32_t>(sb); },
        10s);
    if (sb <= 0 || !reply) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&micros](double q) {
      return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  }
  h.close();
  e.close();
}

BENCHMARK(BM_S1F1RoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
