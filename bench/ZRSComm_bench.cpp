// Round trips of S1F1 W / S1F2 between two control blocks of this library,
// one at a time, with the default INTER0 of 300 ms and INTER2 of 100 ms:
// over HSMS on 127.0.0.1, over SECS-I on TCP on 127.0.0.1, and over SECS-I
// on a pty pair joined by socat. Every reader that waits on an empty queue
// or an idle line wakes when a record or a byte arrives, so a round trip
// costs the handshake and the hand-offs, not polling pauses. Reports round
// trips per second (items_per_second) and the p50 and p99 latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "../tests/CommE2EUtil.h"
#include "RoundTripBench.h"

namespace {

using namespace e2e;

constexpr int32_t kDev = 1;

enum class Line { Hsms, SecsTcp, SecsPty };

void RoundTrips(benchmark::State& state, Line line) {
  TempDir dir;
  std::unique_ptr<SocatPair> pair;
  // INTER0 and INTER2 are left at their defaults.
  std::vector<std::string> common = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "TRCDIR=.", "QUEDIR=."};
  std::vector<std::string> host = common;
  std::vector<std::string> equip = common;
  if (line == Line::SecsPty) {
    pair = std::make_unique<SocatPair>();
    if (!pair->ready()) {
      state.SkipWithError("socat did not make the pty pair");
      return;
    }
    host.push_back("SECSMODE=" + hex(kModeMaster));
    host.push_back(std::string("SDEVICE=") + pair->a());
    equip.push_back("SECSMODE=" + hex(kModeEquip));
    equip.push_back(std::string("SDEVICE=") + pair->b());
  } else {
    const int port = freePort();
    if (port <= 0) {
      state.SkipWithError("no free port");
      return;
    }
    host.push_back("PORT=" + std::to_string(port));
    host.push_back("HOST=127.0.0.1");
    equip.push_back("PORT=" + std::to_string(port));
    if (line == Line::Hsms) {
      host.push_back("SECSMODE=" + hex(kModeHsms | kModeActive));
      equip.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
    } else {
      host.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeMaster | kModeActive));
      equip.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeEquip));
    }
  }

  Endpoint e, h;
  bool ready = e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", echoResponder) == 0 &&
               h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST") == 0;
  if (ready && line == Line::Hsms) {
    ready = h.request(1, kDev) >= 0 && h.waitState(1, 10s) && h.request(2, kDev) >= 0;
  }
  ready = ready && h.waitState(3, 10s) && e.waitState(3, 10s);
  if (!ready) {
    state.SkipWithError("cannot open (and connect and select) the two blocks");
    return;
  }
  roundtripbench::roundTrips(state, h, kDev);
  h.close();
  e.close();
}

void BM_S1F1RoundTrip(benchmark::State& state) { RoundTrips(state, Line::Hsms); }
void BM_S1F1RoundTripSecs1Tcp(benchmark::State& state) { RoundTrips(state, Line::SecsTcp); }
void BM_S1F1RoundTripSecs1Pty(benchmark::State& state) { RoundTrips(state, Line::SecsPty); }

BENCHMARK(BM_S1F1RoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_S1F1RoundTripSecs1Tcp)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_S1F1RoundTripSecs1Pty)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
