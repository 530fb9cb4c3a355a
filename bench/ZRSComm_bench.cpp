// Round trips of S1F1 W / S1F2 between two control blocks of this library,
// one at a time, with the default INTER0 of 300 ms and INTER2 of 100 ms:
// over HSMS on 127.0.0.1, over SECS-I on TCP on 127.0.0.1, and over SECS-I
// on a pty pair joined by socat. The equipment block answers from its
// receive callback with the library's automatic reply: the S1F2 that
// ZRSMDMssgAutoRes builds from samples/equip.sml (21 bytes), as the engine
// does, without the engine's own bookkeeping (bench/ZRSAppSReply_bench.cpp
// measures the engine). Every reader that waits on an empty queue or an
// idle line wakes when a record or a byte arrives, so a round trip costs
// the handshake, the hand-offs and the reply's build, not polling pauses.
// The communication trace runs at the library's defaults on both sides
// (files in the temporary directory, with item lines).
// Reports round trips per second (items_per_second) and the p50 and p99
// latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "../tests/CommE2EUtil.h"
#include "RoundTripBench.h"
#include "ZRSMDMssg.h"

namespace {

using namespace e2e;

constexpr int32_t kDev = 1;

const fs::path kEquipDefinitions = fs::path(PELMORA_SOURCE_DIR) / "samples" / "equip.sml";

// The library's automatic reply on an equipment block: the definitions of
// samples/equip.sml in a table of the block, and one reply buffer that the
// block's callback thread reuses.
class AutoReply {
 public:
  // After the block is open (the table takes its capacities).
  bool load(Endpoint& equipment) {
    loaded_ = ZRSMDMssgOpen(&table_, kMDCallerLock, equipment.acb(), kEquipDefinitions.c_str()) == 0;
    return loaded_;
  }
  ~AutoReply() {
    if (loaded_) ZRSMDMssgClose(&table_, 0);
  }

  // The responder: answers a primary with the W-bit as the definitions say.
  Endpoint::Responder responder() {
    return [this](Endpoint& self, const Endpoint::Record& r) {
      if (!loaded_ || r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
      if (r.body.size() > buffer_.size()) return;
      std::copy(r.body.begin(), r.body.end(), buffer_.begin());
      int32_t replySf = 0;
      const int32_t length =
          ZRSMDMssgAutoRes(&table_, 0, &r.header, buffer_.data(), static_cast<int32_t>(r.body.size()),
                           static_cast<int32_t>(buffer_.size()), nullptr, nullptr, &replySf);
      if (length < 0 || (replySf & 0xFF) == 0) return;
      ZRSCommSendEx(self.acb(), 0, r.devid, replySf, r.sysbytes, length > 0 ? buffer_.data() : nullptr, length,
                    nullptr, nullptr);
    };
  }

 private:
  MDTable table_{};
  std::atomic<bool> loaded_{false};
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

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

  // Declared before the blocks: closed after them.
  AutoReply answer;
  Endpoint e, h;
  bool ready = e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", answer.responder()) == 0 &&
               answer.load(e) && h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST") == 0;
  if (ready && line == Line::Hsms) {
    ready = h.request(1, kDev) >= 0 && h.waitState(1, 10s) && h.request(2, kDev) >= 0;
  }
  ready = ready && h.waitState(3, 10s) && e.waitState(3, 10s);
  if (!ready) {
    state.SkipWithError("cannot open (and connect and select) the two blocks");
    return;
  }
  // The answer is the S1F2 of the definitions, not an empty echo.
  const int32_t sb = h.send(0, kDev, kWBit | 0x0101, 0, {});
  const auto first = h.take([sb](const Endpoint::Record& r) { return r.isMessage(0x0102) && r.sysbytes == static_cast<uint32_t>(sb); }, 30s);
  if (!first || first->body.size() != 21) {
    state.SkipWithError("the equipment does not answer S1F1 with the S1F2 of samples/equip.sml");
    return;
  }
  roundtripbench::roundTrips(state, h, kDev);
  h.close();
  e.close();
}

void BM_LibraryAutoReplyHsms(benchmark::State& state) { RoundTrips(state, Line::Hsms); }
void BM_LibraryAutoReplySecs1Tcp(benchmark::State& state) { RoundTrips(state, Line::SecsTcp); }
void BM_LibraryAutoReplySecs1Pty(benchmark::State& state) { RoundTrips(state, Line::SecsPty); }

BENCHMARK(BM_LibraryAutoReplyHsms)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryAutoReplySecs1Tcp)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryAutoReplySecs1Pty)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
