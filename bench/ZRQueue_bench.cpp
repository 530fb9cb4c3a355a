// Slot queue speed: entries streamed between two threads through a private
// memory queue (the communication library's default: 1024 slots of 1024
// bytes, overflow buffers freed after reading), and the time from a write to
// the wake-up of a reader waiting on the empty queue.
#include "ZRQRecv.h"
#include "ZRQSend.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kDefaultFlags = 0xB0;
constexpr int32_t kSlotSize = 1024;
constexpr int32_t kSlots = 1024;
constexpr int32_t kPauseMs = 1000;  // the reader's longest wait, as a poll pause

// One writer (the benchmark loop) and one reader thread; every entry sent is
// received before the run ends.
void BM_SendReceivePairs(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  ZRQueueContext queue{};
  if (ZRQSendOpen(&queue, kDefaultFlags, "bench-pairs", kSlotSize, kSlots) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::atomic<int64_t> sent{0};
  std::atomic<bool> done{false};
  int64_t received = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
    for (;;) {
      const int rc = ZRQRecvRecord(&queue, 0, buffer.data(), size, nullptr);
      if (rc >= 0) {
        ++received;
        continue;
      }
      if (done.load() && received == sent.load()) break;
      ZRQRecvWait(&queue, 10);
    }
  });

  std::vector<uint8_t> entry(static_cast<std::size_t>(size), 0x5A);
  for (auto _ : state) {
    while (ZRQSendRecord(&queue, 0, entry.data(), size) == kZRQErrFull) std::this_thread::yield();
    sent.fetch_add(1, std::memory_order_relaxed);
  }
  done = true;
  reader.join();
  ZRQSendClose(&queue, 0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SendReceivePairs)->Arg(26)->Arg(992)->Arg(8 * 1024)->Arg(64 * 1024)->UseRealTime();

// Each iteration: the reader is waiting on the empty queue with a long pause;
// the time from the send to its wake-up.
void BM_WriteToWakeUp(benchmark::State& state) {
  ZRQueueContext queue{};
  if (ZRQSendOpen(&queue, kDefaultFlags, "bench-wake", kSlotSize, kSlots) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::atomic<int> round{0};     // the round the reader is to wait for
  std::atomic<int> woke{0};      // the last round it woke for
  std::atomic<int64_t> wokeAt{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    int seen = 0;
    while (!stop.load()) {
      if (round.load() == seen) {
        std::this_thread::yield();
        continue;
      }
      ++seen;
      while (ZRQRecvWait(&queue, kPauseMs) != 0 && !stop.load()) {
      }
      wokeAt = std::chrono::steady_clock::now().time_since_epoch().count();
      ZRQRecvRecord(&queue, 0, buffer.data(), 64, nullptr);
      woke = seen;
    }
  });

  const uint8_t entry[26] = {};
  std::vector<double> samples;
  for (auto _ : state) {
    const int r = round.fetch_add(1) + 1;
    // Let the reader get into its wait before writing.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int64_t sentAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ZRQSendRecord(&queue, 0, entry, sizeof entry);
    while (woke.load() != r) {
    }
    const double seconds = static_cast<double>(wokeAt.load() - sentAt) * 1e-9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  stop = true;
  reader.join();
  ZRQSendClose(&queue, 0);
  // The mean suffers from the odd scheduling delay on a busy machine; the
  // median and the 90th percentile show the usual wake-up.
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
  }
}
BENCHMARK(BM_WriteToWakeUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
