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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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

// Whether the block's connection reaches the state within ten seconds.
bool waitState(ControlBlock* acb, int32_t want) {
  const auto deadline = Clock::now() + 10s;
  while (ZRSCommGetStatus(acb, 0) != want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The keys both sides share: short timers, files in the working folder, and
// the communication trace as the samples set it, or every trace off.
std::vector<std::string> commonKeys(int port, bool trace) {
  std::vector<std::string> keys = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "TRCDIR=.", "QUEDIR=.",
                                   "PORT=" + std::to_string(port)};
  if (trace) {
    keys.insert(keys.end(), {"TRCTOUT=2", "TRCTLEVEL=5", "TRCTTYPE=0xA1"});
  } else {
    keys.insert(keys.end(), {"TRCTOUT=0", "TRCPOUT=0", "TRCUOUT=0"});
  }
  return keys;
}

void BM_AutoReplyCost(benchmark::State& state) {
  const bool secs1 = state.range(0) != 0;
  const bool trace = state.range(1) != 0;
  const auto rounds = static_cast<int>(state.range(2));
  const auto maxMessage = state.range(3);
  TempDir dir;
  const int port = freePort();
  const std::string samples = PELMORA_SOURCE_DIR "/samples/";
  std::vector<std::string> common = commonKeys(port, trace);
  if (maxMessage != 0) common.push_back("XMSGSIZE=" + std::to_string(maxMessage));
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

// What the trace costs a message's round trip by the message's size: the host
// sends S6F11 W with a body of N items (<L[3] <U4> <U4> <L[N] <U4>...>>, items
// 0-2) or one ASCII item of 1 MiB (items 3), the equipment's receive callback
// answers S6F12 <B[1]> at once; trace off (0) or as in samples/zrs.ini (1).
// Reports the round trip's p50 and p90 in microseconds.
std::atomic<uint32_t> g_acks{0};

int32_t ackingReceive(intptr_t argument, CallbackRecord* record) {
  auto* acb = reinterpret_cast<ControlBlock*>(argument);
  if (record->kind != 1 || record->req != 0 || record->rtn < 0 || (record->sf & 0x8000) == 0) return 0;
  static const uint8_t kAck[] = {0x21, 0x01, 0x00};
  ZRSCommSendEx(acb, 0, record->devid, (record->sf & 0x7FFF) + 1, record->sysbytes, kAck, sizeof kAck, nullptr,
                nullptr);
  return 0;
}

int32_t ackCounter(intptr_t, CallbackRecord* record) {
  if (record->kind == 1 && record->req == 0 && record->rtn >= 0 && (record->sf & 0x7FFF) == 0x060C) {
    g_acks.fetch_add(1);
    g_acks.notify_all();
  }
  return 0;
}

void putLength(std::vector<uint8_t>& out, uint8_t format, std::size_t n) {
  if (n > 0xFFFF) {
    out.insert(out.end(), {static_cast<uint8_t>(format | 3), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else if (n > 0xFF) {
    out.insert(out.end(), {static_cast<uint8_t>(format | 2), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {static_cast<uint8_t>(format | 1), static_cast<uint8_t>(n)});
  }
}

std::vector<uint8_t> reportBody(int kind) {
  std::vector<uint8_t> body;
  if (kind == 3) {
    putLength(body, 0x40, std::size_t{1} << 20);
    body.resize(body.size() + (std::size_t{1} << 20), 'x');
    return body;
  }
  const std::size_t n = kind == 0 ? 10 : kind == 1 ? 1000 : 100000;
  const auto u4 = [&body](uint32_t v) {
    body.insert(body.end(), {0xB1, 0x04, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  };
  putLength(body, 0x00, 3);
  u4(1);
  u4(100);
  putLength(body, 0x00, n);
  for (std::size_t i = 0; i < n; ++i) u4(static_cast<uint32_t>(i));
  return body;
}

void BM_TracedBody(benchmark::State& state) {
  const bool trace = state.range(0) != 0;
  const int kind = static_cast<int>(state.range(1));
  const int trips = kind == 2 ? 40 : kind == 3 ? 60 : 400;
  TempDir dir;
  const int port = freePort();
  const std::string samples = PELMORA_SOURCE_DIR "/samples/";
  std::vector<std::string> common = commonKeys(port, trace);
  common.push_back("XMSGSIZE=2097152");
  std::vector<std::string> hostKeys = common;
  std::vector<std::string> equipKeys = common;
  hostKeys.insert(hostKeys.end(), {"HOST=127.0.0.1", "SECSMODE=" + hex(kModeHsms | kModeActive),
                                   "MDMSSG=" + samples + "host.sml"});
  equipKeys.insert(equipKeys.end(),
                   {"SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4), "MDMSSG=" + samples + "equip.sml"});
  auto equipBlock = std::make_unique<ControlBlock>();
  auto hostBlock = std::make_unique<ControlBlock>();
  const std::string equipIni = writeIni(dir.path(), "equip.ini", "EQUIP", equipKeys);
  const std::string hostIni = writeIni(dir.path(), "host.ini", "HOST", hostKeys);
  bool ok = ZRSCommOpen(equipBlock.get(), kEngineOpenMode, equipIni.c_str(), "EQUIP", ackingReceive,
                        reinterpret_cast<intptr_t>(equipBlock.get()), nullptr, 0, nullptr, 0) == 0;
  ok = ok && ZRSCommOpen(hostBlock.get(), kEngineOpenMode, hostIni.c_str(), "HOST", ackCounter, 0, nullptr, 0,
                         nullptr, 0) == 0;
  ok = ok && ZRSCommSendEx(hostBlock.get(), 1u << 8, kDev, 0, 0, nullptr, 0, nullptr, nullptr) >= 0 &&
       waitState(hostBlock.get(), 1) &&
       ZRSCommSendEx(hostBlock.get(), 2u << 8, kDev, 0, 0, nullptr, 0, nullptr, nullptr) >= 0;
  ok = ok && waitState(hostBlock.get(), 3) && waitState(equipBlock.get(), 3);
  const std::vector<uint8_t> body = reportBody(kind);
  const auto trip = [&]() {
    const uint32_t before = g_acks.load();
    if (ZRSCommSendEx(hostBlock.get(), 0, kDev, 0x860B, 0, body.data(), static_cast<int32_t>(body.size()), nullptr,
                      nullptr) <= 0) {
      return false;
    }
    const auto deadline = Clock::now() + 20s;
    for (uint32_t now = g_acks.load(); now == before; now = g_acks.load()) {
      if (Clock::now() > deadline) return false;
      g_acks.wait(now);
    }
    return true;
  };
  for (int i = 0; ok && i < trips / 10; ++i) ok = trip();
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; ok && i < trips; ++i) {
      const auto start = Clock::now();
      ok = trip();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  if (!ok) {
    state.SkipWithError("a round trip failed");
  } else {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  }
  ZRSCommClose(hostBlock.get(), 0);
  ZRSCommClose(equipBlock.get(), 0);
}

BENCHMARK(BM_TracedBody)->ArgNames({"trace", "items"})->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Iterations(1);

BENCHMARK(BM_AutoReplyCost)
    ->ArgNames({"secs1", "trace", "rounds", "xmsgsize"})
    ->ArgsProduct({{0, 1}, {0, 1}, {200, 2200}, {0, 1 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
