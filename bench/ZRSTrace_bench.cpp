// What tracing one message costs its caller, trace as in samples/zrs.ini
// (level 5, item lines in SML notation, names from the definition table):
// the sample equipment's S1F2 (L[2] of two texts) as received, and S1F1 W
// (no body) as sent. This is the work done on the path of a round trip
// before a frame goes out or a received message is passed on; the lines are
// written to the file by the trace's writer thread.
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSTrace.h"
#include "ZRWTrace.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

class TracedBlock {
 public:
  TracedBlock() : acb_(std::make_unique<ControlBlock>()) {
    dir_ = pelmora_test::makeTempDir("zrstrace_bench");
    ControlBlock& b = *acb_;
    ZRSLibClearBlock(&b);
    b.secsmode = 0x41;  // HSMS host
    b.trctlevel = 5;
    b.trcttype = 0xA1;
    b.trcsd = 5;
    b.port = 5000;
    std::strcpy(b.ahost, "127.0.0.1");
    b.mdmxitem = kMDDefaultItems;
    b.mdmxmssg = 256;
    b.mdmxmitem = kMDDefaultMItems;
    b.mdmxpool = kMDDefaultPool;
    b.xmsgsize = 65536;
    ok_ = ZRSLibLockInit(&b.lktrace, 0) == 0 &&
          ZRWTraceOpen(&b.trct, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, (dir_ / "t.trc").c_str(),
                       nullptr, 0) == 0 &&
          ZRWTraceSetAttr(&b.trct, kZRWTraceToFile, -1, b.trctlevel, 0) == 0 &&
          ZRSMDMssgOpen(&b.mdt[1], kMDCallerLock, &b, PELMORA_SOURCE_DIR "/samples/host.sml") == 0;
  }
  ~TracedBlock() {
    ZRSMDMssgClose(&acb_->mdt[1], 0);
    ZRWTraceClose(&acb_->trct);
    pelmora_test::removeTempDir(dir_.string());
  }
  bool ok() const { return ok_; }
  ControlBlock* get() { return acb_.get(); }

 private:
  fs::path dir_;
  std::unique_ptr<ControlBlock> acb_;
  bool ok_ = false;
};

SecsHeader header(uint8_t stream, uint8_t function) {
  SecsHeader h{};
  h.devid = 1;
  h.stream = stream;
  h.function = function;
  h.srcid = 0x1234;
  h.xid = 0x0001;
  return h;
}

void BM_TraceReceivedS1F2(benchmark::State& state) {
  TracedBlock block;
  if (!block.ok()) {
    state.SkipWithError("cannot open the trace or the definitions");
    return;
  }
  // <L[2] <A "PELMORA"> <A "1.0">>
  const std::vector<uint8_t> body = {0x01, 0x02, 0x41, 0x07, 'P', 'E', 'L', 'M',
                                     'O',  'R',  'A',  0x41, 0x03, '1', '.', '0'};
  const SecsHeader h = header(1, 2);
  for (auto _ : state) {
    ZRSTraceMssg(block.get(), kZRSEventReceive, &h, body.data(), static_cast<int32_t>(body.size()), 4,
                 "bench.cpp", 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TraceSentS1F1(benchmark::State& state) {
  TracedBlock block;
  if (!block.ok()) {
    state.SkipWithError("cannot open the trace or the definitions");
    return;
  }
  const SecsHeader h = header(0x81, 1);
  for (auto _ : state) {
    ZRSTraceMssg(block.get(), kZRSEventSend, &h, nullptr, 0, 4, "bench.cpp", 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// <L[3] <U4 1> <U4 100> <L[N] <U4 0> <U4 1> ...>>: an S6F11 with a long list.
std::vector<uint8_t> longListBody(uint32_t items) {
  std::vector<uint8_t> body = {0x01, 0x03, 0xB1, 0x04, 0, 0, 0, 1, 0xB1, 0x04, 0, 0, 0, 100,
                               0x03, static_cast<uint8_t>(items >> 16), static_cast<uint8_t>(items >> 8),
                               static_cast<uint8_t>(items)};
  for (uint32_t i = 0; i < items; ++i) {
    body.insert(body.end(), {0xB1, 0x04, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                             static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  }
  return body;
}

// The lines of a received S6F11 with a list of N U4 items.
// Deferred: composed and written by the trace's writer thread (the frame's
// trace left for later, as on the path of a round trip); the callers run
// ahead of the writer only as far as its bounded backlog lets them, so a long
// run measures the writer: the real time per item is the cost of composing
// and writing one item line. With 10 items the hand-over and the writer's
// handling of each place weigh as much as the lines (a nap's backlog is
// hundreds of places).
// Here: composed on the calling thread (the writer only writes them): the
// CPU time per item is what composing one item line costs, measured without
// another thread's schedule in it.
void BM_TraceLongList(benchmark::State& state, bool deferred) {
  TracedBlock block;
  if (!block.ok()) {
    state.SkipWithError("cannot open the trace or the definitions");
    return;
  }
  const auto items = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> body = longListBody(items);
  const SecsHeader h = header(0x86, 11);
  for (auto _ : state) {
    std::optional<ZRSTraceLater> later;
    if (deferred) later.emplace(block.get());
    ZRSTraceMssg(block.get(), kZRSEventReceive, &h, body.data(), static_cast<int32_t>(body.size()), 1,
                 "bench.cpp", 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (items + 4));
}

}  // namespace

BENCHMARK(BM_TraceReceivedS1F2);
BENCHMARK(BM_TraceSentS1F1);
BENCHMARK_CAPTURE(BM_TraceLongList, deferred, true)->Arg(10)->Arg(100000)->UseRealTime();
BENCHMARK_CAPTURE(BM_TraceLongList, here, false)->Arg(10)->Arg(100000);
