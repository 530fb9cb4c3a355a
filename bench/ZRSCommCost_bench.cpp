// What a round trip costs besides time: sequential S1F1 W / S1F2 between two
// control blocks of this library over HSMS or SECS-I on TCP (secs1:1), both
// on 127.0.0.1, the equipment
// answering from its receive callback with the automatic reply built from
// samples/equip.sml (as the engine does), the host waiting on its receive
// callback. Reports the heap allocations of the whole program per round trip
// once both sides have warmed up (allocs/rt), with the communication trace
// off and as in samples/zrs.ini.
//
// The system calls per round trip are counted from outside: run the program
// under `strace -f -c` once with --benchmark_filter='secs1:0/trace:1/rounds:200$'
// and once with rounds:2200, and divide the difference of the totals by 2000.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../tests/CommE2EUtil.h"
#include "AllocationCounter.h"
#include "TempDir.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"

namespace {

using namespace e2e;

constexpr int32_t kDev = 1;
constexpr int kWarmUp = 200;

// The equipment's side: the definitions and its block.
struct Equipment {
  ControlBlock* acb = nullptr;
  MDTable table{};
  std::atomic<int> failures{0};
};

int32_t equipmentReceive(intptr_t argument, CallbackRecord* record) {
  auto* e = reinterpret_cast<Equipment*>(argument);
  if (record->kind != 1 || record->req != 0 || record->rtn < 0 || (record->sf & 0x8000) == 0) return 0;
  char received[kMDNameSize];
  char replyName[kMDNameSize];
  int32_t replySf = 0;
  const int32_t n = ZRSMDMssgAutoRes(&e->table, 0, &record->header, record->body, record->rtn,
                                     e->acb->xmsgsize, received, replyName, &replySf);
  if (n < 0) {
    e->failures.fetch_add(1);
    return 0;
  }
  SecsHeader header = record->header;
  header.stream = static_cast<uint8_t>((replySf >> 8) & 0x7F);
  header.function = static_cast<uint8_t>(replySf & 0xFF);
  XmodBlock xmod{};
  if (ZRSCommSendEx(e->acb, 0, record->devid, (record->sf & 0x7FFF) + 1, record->sysbytes, record->body, n,
                    &header, &xmod) < 0) {
    e->failures.fetch_add(1);
  }
  return 0;
}

// The host's side: counts the replies and wakes the sender.
std::atomic<uint32_t> g_replies{0};

int32_t hostReceive(intptr_t, CallbackRecord* record) {
  if (record->kind == 1 && record->req == 0 && record->rtn >= 0 && (record->sf & 0x7FFF) == 0x0102) {
    g_replies.fetch_add(1);
    g_replies.notify_all();
  }
  return 0;
}

bool roundTrip(ControlBlock* host) {
  const uint32_t before = g_replies.load();
  if (ZRSCommSendEx(host, 0, kDev, 0x8101, 0, nullptr, 0, nullptr, nullptr) <= 0) return false;
  const auto deadline = Clock::now() + 10s;
  for (uint32_t now = g_replies.load(); now == before; now = g_replies.load()) {
    if (Clock::now() > deadline) return false;
    g_replies.wait(now);
  }
  return true;
}

void BM_AutoReplyCost(benchmark::State& state) {
  const bool secs1 = state.range(0) != 0;
  const bool trace = state.range(1) != 0;
  const auto rounds = static_cast<int>(state.range(2));
  const auto maxMessage = state.range(3);
  TempDir dir;
  const int port = freePort();
  const std::string samples = PELMORA_SOURCE_DIR "/samples/";
  std::vector<std::string> common = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "TRCDIR=.", "QUEDIR=.",
                                     "PORT=" + std::to_string(port)};
  if (maxMessage != 0) common.push_back("XMSGSIZE=" + std::to_string(maxMessage));
  if (trace) {
    common.insert(common.end(), {"TRCTOUT=2", "TRCTLEVEL=5", "TRCTTYPE=0xA1"});
  } else {
    common.insert(common.end(), {"TRCTOUT=0", "TRCPOUT=0", "TRCUOUT=0"});
  }
  std::vector<std::string> hostKeys = common;
  std::vector<std::string> equipKeys = common;
  const uint32_t hostMode = secs1 ? kModeSecsTcp | kModeMaster | kModeActive : kModeHsms | kModeActive;
  const uint32_t equipMode = secs1 ? kModeSecsTcp | kModeEquip : kModeHsms | kModeEquip | 0x4;
  hostKeys.insert(hostKeys.end(),
                  {"HOST=127.0.0.1", "SECSMODE=" + hex(hostMode), "MDMSSG=" + samples + "host.sml"});
  equipKeys.insert(equipKeys.end(), {"SECSMODE=" + hex(equipMode), "MDMSSG=" + samples + "equip.sml"});

  auto equipment = std::make_unique<Equipment>();
  auto equipBlock = std::make_unique<ControlBlock>();
  auto hostBlock = std::make_unique<ControlBlock>();
  equipment->acb = equipBlock.get();
  const std::string equipIni = writeIni(dir.path(), "equip.ini", "EQUIP", equipKeys);
  const std::string hostIni = writeIni(dir.path(), "host.ini", "HOST", hostKeys);
  bool ok = ZRSCommOpen(equipBlock.get(), kEngineOpenMode, equipIni.c_str(), "EQUIP", equipmentReceive,
                        reinterpret_cast<intptr_t>(equipment.get()), nullptr, 0, nullptr, 0) == 0;
  ok = ok && ZRSMDMssgOpen(&equipment->table, kMDCallerLock, equipBlock.get(),
                           (samples + "equip.sml").c_str()) == 0;
  ok = ok && ZRSCommOpen(hostBlock.get(), kEngineOpenMode, hostIni.c_str(), "HOST", hostReceive, 0, nullptr,
                         0, nullptr, 0) == 0;
  const auto waitState = [](ControlBlock* acb, int32_t want) {
    const auto deadline = Clock::now() + 10s;
    while (ZRSCommGetStatus(acb, 0) != want) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  if (ok && !secs1) {
    ok = ZRSCommSendEx(hostBlock.get(), 1u << 8, kDev, 0, 0, nullptr, 0, nullptr, nullptr) >= 0 &&
         waitState(hostBlock.get(), 1) &&
         ZRSCommSendEx(hostBlock.get(), 2u << 8, kDev, 0, 0, nullptr, 0, nullptr, nullptr) >= 0;
  }
  ok = ok && waitState(hostBlock.get(), 3) && waitState(equipBlock.get(), 3);
  for (int i = 0; ok && i < kWarmUp; ++i) ok = roundTrip(hostBlock.get());
  if (!ok) {
    state.SkipWithError("cannot open, connect and warm up the two blocks");
  } else {
    long long allocations = 0;
    for (auto _ : state) {
      const long long before = g_allocations.load();
      for (int i = 0; ok && i < rounds; ++i) ok = roundTrip(hostBlock.get());
      allocations += g_allocations.load() - before;
    }
    if (!ok || equipment->failures.load() != 0) state.SkipWithError("a round trip failed");
    state.counters["allocs/rt"] = static_cast<double>(allocations) / rounds;
    state.SetItemsProcessed(int64_t{rounds} * state.iterations());
  }
  ZRSCommClose(hostBlock.get(), 0);
  ZRSCommClose(equipBlock.get(), 0);
  ZRSMDMssgClose(&equipment->table, 0);
}

BENCHMARK(BM_AutoReplyCost)
    ->ArgNames({"secs1", "trace", "rounds", "xmsgsize"})
    ->ArgsProduct({{0, 1}, {0, 1}, {200, 2200}, {0, 1 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
