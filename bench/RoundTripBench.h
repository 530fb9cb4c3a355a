// Sequential S1F1 W / S1F2 round trips from a library endpoint, timed one by
// one: round trips per second and the p50 and p99 latency.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CommEndpoint.h"

namespace roundtripbench {

// Sends S1F1 W on device devid from host, one at a time, each answered
// before the next; the notices that came before are not measured.
inline void roundTrips(benchmark::State& state, e2e::Endpoint& host, int32_t devid) {
  using namespace std::chrono_literals;
  while (host.take([](const e2e::Endpoint::Record&) { return true; }, 0ms)) {
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  const std::vector<uint8_t> empty;
  for (auto _ : state) {
    const auto start = e2e::Clock::now();
    const int32_t sb = host.send(0, devid, e2e::kWBit | 0x0101, 0, empty);
    const auto reply = host.take(
        [sb](const e2e::Endpoint::Record& r) {
          return r.isMessage(0x0102) && r.sysbytes == static_cast<uint32_t>(sb);
        },
        10s);
    if (sb <= 0 || !reply) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(e2e::Clock::now() - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&micros](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

}  // namespace roundtripbench
