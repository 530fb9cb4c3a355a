// Slot queue speed: entries streamed between two threads through a private
// memory queue (the communication library's default: 1024 slots of 1024
// bytes, overflow buffers freed after reading); for private memory, file and
// shared-memory queues, the time from a write to the wake-up of a reader
// sleeping on the empty queue, and the round trip of one entry there and one
// back between two threads (p50 and p99 in microseconds).
#include "ZRQRecv.h"
#include "ZRQSend.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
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

// The three kinds of queue: private memory (the library's default), a file,
// named shared memory (both of which another process may open).
enum Kind : int64_t { kPrivate = 0, kFile = 1, kShared = 2 };

// Opens one queue of the kind; the name is made unique to this run.
bool openKind(ZRQueueContext& queue, int64_t kind, const char* tag, std::string& name) {
  const std::string unique = std::string(tag) + "-" + std::to_string(::getpid());
  int32_t flags = kDefaultFlags;
  if (kind == kFile) {
    name = (std::filesystem::temp_directory_path() / (unique + ".que")).string();
    ZRQueueRemoveFiles(3, name.c_str(), kSlots);
    flags = 0x20;
  } else if (kind == kShared) {
    name = unique;
    flags = kZRQMemory | kZRQShared;
  } else {
    name = unique;
  }
  return ZRQSendOpen(&queue, flags, name.c_str(), kSlotSize, kSlots) == 0;
}

void closeKind(ZRQueueContext& queue, int64_t kind, const std::string& name) {
  ZRQSendClose(&queue, 0);
  if (kind == kFile) ZRQueueRemoveFiles(3, name.c_str(), kSlots);
}

// p50 and p99 of samples (microseconds) as counters.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&samples](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Each iteration: the reader is waiting on the empty queue with a long pause
// (long enough to have gone to sleep); the time from the send to its wake-up.
void BM_WriteToWakeUp(benchmark::State& state) {
  const int64_t kind = state.range(0);
  ZRQueueContext queue{};
  std::string name;
  if (!openKind(queue, kind, "bench-wake", name)) {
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
    // Let the reader get into its wait (and past any brief look before
    // sleeping) before writing.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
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
  closeKind(queue, kind, name);
  // The mean suffers from the odd scheduling delay on a busy machine; the
  // median and the 99th percentile show the usual wake-up.
  reportPercentiles(state, samples);
}
BENCHMARK(BM_WriteToWakeUp)
    ->ArgName("kind")->Arg(kPrivate)->Arg(kFile)->Arg(kShared)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

// One hop there and one back: the benchmark loop writes a request into one
// queue and waits for the answer on another; an echo thread waits for the
// request and writes the answer, as a caller and a library thread do.
void BM_PingPong(benchmark::State& state) {
  const int64_t kind = state.range(0);
  ZRQueueContext there{};
  ZRQueueContext back{};
  std::string thereName;
  std::string backName;
  if (!openKind(there, kind, "bench-there", thereName) || !openKind(back, kind, "bench-back", backName)) {
    state.SkipWithError("open failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buffer[64];
    while (!stop.load(std::memory_order_relaxed)) {
      const int rc = ZRQRecvRecord(&there, 0, buffer, sizeof buffer, nullptr);
      if (rc >= 0) {
        ZRQSendRecord(&back, 0, buffer, rc);
      } else {
        ZRQRecvWait(&there, 20);
      }
    }
  });

  uint8_t entry[26] = {};
  uint8_t answer[64];
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ZRQSendRecord(&there, 0, entry, sizeof entry);
    while (ZRQRecvRecord(&back, 0, answer, sizeof answer, nullptr) < 0) ZRQRecvWait(&back, kPauseMs);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  echo.join();
  closeKind(there, kind, thereName);
  closeKind(back, kind, backName);
  reportPercentiles(state, samples);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong)
    ->ArgName("kind")->Arg(kPrivate)->Arg(kFile)->Arg(kShared)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
