#include "ZRWTrace.h"

#include "TraceFixture.h"

#include "ScopedTz.h"
#include "ZRWLib.h"
#include "ZRWResource.h"
#include "ZRWSleep.h"
#include "ZRWThread.h"
#include "ZRWTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "TempDir.h"
#include "ChildProcess.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;

namespace {

using namespace zrw_trace_test;

// ---- The writer thread ---------------------------------------------------------------

// Lines keep the order in which their calls returned, also across threads:
// two threads take turns, each printing only after it has seen the other's
// line handed over.
TEST_F(ZRWTraceTest, LinesKeepTheOrderOfTheirCallsAcrossThreads) {
  constexpr int kTurns = 2000;
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "o.trc", nullptr, 0), 0);
  std::atomic<int> turn{0};
  const auto player = [&](int self) {
    for (int i = self; i < kTurns; i += 2) {
      while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
      ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d", i);
      turn.store(i + 1, std::memory_order_release);
    }
  };
  std::thread a(player, 0);
  std::thread b(player, 1);
  a.join();
  b.join();
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  const auto lines = linesOf(path("o.trc"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], ":" + std::to_string(i));
}

// A clock that counts its readings in milliseconds and stalls one thread's
// first reading, once taken, until it is let go.
std::atomic<int32_t> g_ticks{0};
std::atomic<std::thread::id> g_stallThread{};
std::atomic<bool> g_stalled{false};
std::atomic<bool> g_letGo{false};

int64_t stallingClock(int32_t* date, int32_t* time, int32_t* ms) {
  const int32_t tick = ++g_ticks;
  if (std::this_thread::get_id() == g_stallThread.load() && !g_stalled.exchange(true)) {
    pelmora_test::waitUntil([] { return g_letGo.load(); }, kWriterDeadline);
  }
  if (date != nullptr) *date = 20200423;
  if (time != nullptr) *time = 104305;
  if (ms != nullptr) *ms = tick;
  return 0;
}

// A line is stamped where it takes its place in the file's order: one whose
// thread was held up between reading the clock and handing the line over,
// while another thread's line went first, still never carries an earlier
// time than the line before it.
TEST_F(ZRWTraceTest, TimesNeverRunBackwardsWhateverTheThreadsTimingIs) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "s.trc", nullptr, 0), 0);
  g_ticks = 0;
  g_stalled = false;
  g_letGo = false;
  ZRWTraceSetClock(stallingClock);
  std::thread slow([&t] {
    g_stallThread = std::this_thread::get_id();
    ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", "slow");
  });
  ASSERT_TRUE(pelmora_test::waitUntil([] { return g_stalled.load(); }, kWriterDeadline));
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", "quick");
  g_letGo = true;
  slow.join();
  g_stallThread = std::thread::id{};
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  const auto lines = linesOf(path("s.trc"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(":quick")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(":slow")) << lines[1];
  EXPECT_LE(lines[0].substr(0, 17), lines[1].substr(0, 17));
}

// A clock that stalls the first reading of any thread but the test's own,
// once taken, until it is let go (the writer's thread reads the clock for
// the ID lines of a new file).
std::thread::id g_testThread;

int64_t stallOthersClock(int32_t* date, int32_t* time, int32_t* ms) {
  if (std::this_thread::get_id() != g_testThread && !g_stalled.exchange(true)) {
    pelmora_test::waitUntil([] { return g_letGo.load(); }, kWriterDeadline);
  }
  return fixedClock(date, time, ms);
}

// A record is the caller's plain data: one left open and then freed (or gone
// with its stack frame) while its writer still has lines to write costs at
// most a descriptor. The writer, held up in the middle of its lines until
// the record is gone, still writes them all and reads nothing of the record
// (the sanitizer build sees any read of the freed record).
TEST_F(ZRWTraceTest, AnAbandonedRecordNeverTakesTheWriterWithIt) {
  ZRWTraceSetDefaults(dir_.c_str(), 0x42, 0x109, 9, 0);
  static const char* const kIdLines[] = {"identity", nullptr};
  auto record = std::make_unique<TraceHandle>();
  ASSERT_EQ(ZRWTraceOpen(record.get(), kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord,
                         "gone.trc", nullptr, 100),
            0);
  ASSERT_EQ(ZRWTraceSetIdLines(record.get(), kIdLines), 0);
  g_testThread = std::this_thread::get_id();
  g_stalled = false;
  g_letGo = false;
  ZRWTraceSetClock(stallOthersClock);
  const std::string text(60, 'x');
  constexpr int kLines = 6;  // each one past the size limit starts a new file
  for (int i = 0; i < kLines; ++i) ZRWTracePrint(nullptr, 0, nullptr, record.get(), 0, 3, "CT", "%s", text.c_str());
  ASSERT_TRUE(pelmora_test::waitUntil([] { return g_stalled.load(); }, kWriterDeadline));
  std::memset(static_cast<void*>(record.get()), 0xA5, sizeof(TraceHandle));
  record.reset();  // never closed
  g_letGo = true;
  const auto written = [&] {
    int lines = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      for (const std::string& line : linesOf(entry.path())) lines += line.ends_with(text) ? 1 : 0;
    }
    return lines;
  };
  EXPECT_TRUE(pelmora_test::waitUntil([&] { return written() == kLines; }, kWriterDeadline)) << written();
  ZRWTraceSetClock(fixedClock);
}

// A place taken in the trace's order keeps it: its lines, composed later,
// come before every line handed over after it was taken, and carry its time.
// A place filled too late is passed over and its lines follow when they
// come, with the time they are composed at; a thread that writes its own
// held lines never waits for another thread's place.
TEST_F(ZRWTraceTest, PlacesKeepTheirOrderAndTimeWhateverComesMeanwhile) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "p.trc",
                         nullptr, 0),
            0);
  const auto print = [&t](const char* text) { ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", text); };
  print("first");
  ASSERT_EQ(waitLines(dir_ / "p.trc", 1).size(), 1u);

  g_ms = 200;
  const uint64_t place = ZRWTraceReservePlace(&t);
  ASSERT_NE(place, 0u);
  g_ms = 300;
  std::thread([&print] { print("other thread"); }).join();
  print("same thread");
  // Composes the lines of a place. No place is taken while one is filled
  // (one that the writer passed over is not being filled).
  const auto fill = [&](uint64_t id, std::initializer_list<const char*> texts, bool passedOver = false) {
    ASSERT_EQ(ZRWTraceFillPlace(&t, id, 1), 0);
    if (!passedOver) {
      EXPECT_EQ(ZRWTraceReservePlace(&t), 0u);
    }
    for (const char* text : texts) print(text);
    ASSERT_EQ(ZRWTraceFillPlace(&t, id, 0), 0);
  };
  g_ms = 400;
  fill(place, {"in place 1", "in place 2"});
  ASSERT_EQ(waitLines(dir_ / "p.trc", 5).size(), 5u);

  // Filled only after the writer has stopped waiting for it.
  g_ms = 500;
  const uint64_t late = ZRWTraceReservePlace(&t);
  ASSERT_NE(late, 0u);
  g_ms = 600;
  print("not held back for long");
  ASSERT_EQ(waitLines(dir_ / "p.trc", 6).size(), 6u);
  fill(late, {"late"}, true);
  ASSERT_EQ(waitLines(dir_ / "p.trc", 7).size(), 7u);

  // Another thread's held lines, ended by writing them itself, while this
  // thread's place is open: they are written after the place, which is
  // filled only once that thread is done.
  g_ms = 700;
  const uint64_t open = ZRWTraceReservePlace(&t);
  ASSERT_NE(open, 0u);
  std::thread([&] {
    ZRWTraceHoldWake(&t, kZRWTraceHoldTake);
    print("held elsewhere");
    ZRWTraceHoldWake(&t, kZRWTraceHoldEndHere);
  }).join();
  fill(open, {"open place"});
  EXPECT_EQ(ZRWTraceFillPlace(&t, 0, 1), -9);

  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(path("p.trc")),
            (std::vector<std::string>{
                "200423.104305.123:first", "200423.104305.200:in place 1", "200423.104305.200:in place 2",
                "200423.104305.300:other thread", "200423.104305.300:same thread",
                "200423.104305.600:not held back for long", "200423.104305.600:late",
                "200423.104305.700:open place", "200423.104305.700:held elsewhere"}));
}

// A job of the composed-place tests: the trace to print to, how many lines,
// and whether to wait for g_jobGo first.
struct LineJob {
  TraceHandle* trace;
  int lines;
  bool waitForGo;
};
std::atomic<bool> g_jobGo{false};
std::atomic<int> g_jobsRun{0};
std::atomic<bool> g_jobOnCaller{false};
std::thread::id g_callerThread;

// Before a composed-place test: no job run yet, and g_jobGo as given.
void resetJobs(bool go) {
  g_callerThread = std::this_thread::get_id();
  g_jobsRun = 0;
  g_jobOnCaller = false;
  g_jobGo = go;
}

void composeLines(const void* job, std::size_t bytes) {
  LineJob j{};
  ASSERT_GE(bytes, sizeof j);
  std::memcpy(&j, job, sizeof j);
  if (std::this_thread::get_id() == g_callerThread) g_jobOnCaller = true;
  if (j.waitForGo) pelmora_test::waitUntil([] { return g_jobGo.load(); }, kWriterDeadline);
  for (int i = 0; i < j.lines; ++i) {
    ZRWTracePrint(nullptr, 0, nullptr, j.trace, 0, 1, nullptr, "job %d line %06d %s", g_jobsRun.load(), i,
                  "................................................");
  }
  ++g_jobsRun;
}

// A place composed by the writer from its job: the job runs on the writer's
// thread, its lines carry the place's time and stand where the place was
// taken, before the lines handed over after it, however many there are (a
// job of far more lines than one write takes goes to the file in pieces).
TEST_F(ZRWTraceTest, ComposedPlacesAreWrittenWhereTheyWereTakenByTheWriter) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "c.trc",
                         nullptr, 0),
            0);
  resetJobs(true);
  const auto print = [&t](const char* text) { ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", text); };
  print("before");
  constexpr int kMany = 20000;  // about 1.7 MB of lines
  g_ms = 200;
  const LineJob small{&t, 2, false};
  EXPECT_NE(ZRWTraceReserveComposed(&t, composeLines, &small, sizeof small, nullptr, 0), 0u);
  g_ms = 300;
  print("between");
  g_ms = 400;
  const LineJob large{&t, kMany, false};
  const std::string padding(1000, 'p');  // a body is copied with the job
  EXPECT_NE(ZRWTraceReserveComposed(&t, composeLines, &large, sizeof large, padding.data(), padding.size()), 0u);
  g_ms = 500;
  std::thread([&print] { print("after, another thread"); }).join();
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_FALSE(g_jobOnCaller.load());
  const auto lines = linesOf(path("c.trc"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 + kMany + 1));
  EXPECT_EQ(lines[0], "200423.104305.123:before");
  EXPECT_TRUE(lines[1].starts_with("200423.104305.200:job 0 line 000000")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("200423.104305.200:job 0 line 000001")) << lines[2];
  EXPECT_EQ(lines[3], "200423.104305.300:between");
  for (int i = 0; i < kMany; ++i) {
    char want[64];
    std::snprintf(want, sizeof want, "200423.104305.400:job 1 line %06d ", i);
    ASSERT_TRUE(lines[static_cast<std::size_t>(4 + i)].starts_with(want)) << lines[static_cast<std::size_t>(4 + i)];
  }
  EXPECT_EQ(lines.back(), "200423.104305.500:after, another thread");
}

// The copies of jobs waiting for the writer are bounded: with the writer
// held up in a job, a job that would pass the bound waits for room, and
// when the writer finishes nothing for a second the caller gets no place
// (it then composes its lines itself). Once the writer goes on, every line
// is written.
TEST_F(ZRWTraceTest, JobsWaitingForTheWriterAreBounded) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "b.trc",
                         nullptr, 0),
            0);
  resetJobs(false);
  const std::string body(3u << 20, 'b');  // more than half the bound
  const LineJob held{&t, 1, true};
  ASSERT_NE(ZRWTraceReserveComposed(&t, composeLines, &held, sizeof held, body.data(), body.size()), 0u);
  const LineJob next{&t, 1, false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRWTraceReserveComposed(&t, composeLines, &next, sizeof next, body.data(), body.size()), 0u);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  g_jobGo = true;
  // Room again once the writer has gone on.
  EXPECT_NE(ZRWTraceReserveComposed(&t, composeLines, &next, sizeof next, body.data(), body.size()), 0u);
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(g_jobsRun.load(), 2);
  EXPECT_EQ(linesOf(path("b.trc")).size(), 2u);
}

// A flush returns once the writer has composed and written every job
// handed over before it, and not before: while the writer is held up in a
// job it gives up at its deadline, never earlier.
TEST_F(ZRWTraceTest, FlushWaitsForTheJobsTheWriterComposes) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "f.trc",
                         nullptr, 0),
            0);
  resetJobs(false);
  const LineJob held{&t, 3, true};
  ASSERT_NE(ZRWTraceReserveComposed(&t, composeLines, &held, sizeof held, nullptr, 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRWTraceFlush(&t, 200), -138);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(30));
  g_jobGo = true;
  EXPECT_EQ(ZRWTraceFlush(&t, 60000), 0);
  EXPECT_EQ(g_jobsRun.load(), 1);
  EXPECT_EQ(linesOf(path("f.trc")).size(), 3u) << "in the file before the close";
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(ZRWTraceFlush(&t, 0), -9);
}

// Holds that end by writing their lines on their own thread, from two
// threads taking turns with a third that prints without a hold: the file
// keeps the order of the calls, and every line reaches it without a close
// (none is left queued with the writer asleep), whichever thread wrote it.
TEST_F(ZRWTraceTest, HoldsEndedByWritingHereKeepTheCallOrderAndLoseNothing) {
  constexpr int kTurns = 3000;
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "w.trc",
                         nullptr, 0),
            0);
  std::atomic<int> turn{0};
  const auto player = [&](int self) {
    for (int i = self; i < kTurns; i += 3) {
      while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
      const bool held = self != 2;
      if (held) ZRWTraceHoldWake(&t, kZRWTraceHoldTake);
      ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d", i);
      turn.store(i + 1, std::memory_order_release);
      if (held) ZRWTraceHoldWake(&t, kZRWTraceHoldEndHere);
    }
  };
  std::thread a(player, 0);
  std::thread b(player, 1);
  std::thread c(player, 2);
  a.join();
  b.join();
  c.join();
  // Under the trace's lock the end wakes the writer instead.
  ASSERT_EQ(ZRWTraceHoldWake(&t, kZRWTraceHoldTake), 0);
  ASSERT_EQ(ZRWTraceLock(&t), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d", kTurns);
  ASSERT_EQ(ZRWTraceHoldWake(&t, kZRWTraceHoldEndHere), 0);
  ASSERT_EQ(ZRWTraceUnlock(&t), 0);
  const auto lines = waitLines(dir_ / "w.trc", kTurns + 1);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns + 1));
  for (int i = 0; i <= kTurns; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], ":" + std::to_string(i));
  ASSERT_EQ(ZRWTraceClose(&t), 0);
}

// Lines handed over under a hold of the writer's wake-up (ZRWTraceHoldWake)
// or under the trace's lock reach the file once the last hold goes, without
// a close; other threads' lines are never held back by it, and the order of
// the calls stays the order of the file.
TEST_F(ZRWTraceTest, HeldLinesAreWrittenInCallOrderWhenTheHoldEnds) {
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "h.trc",
                         nullptr, 0),
            0);
  const auto print = [&t](const char* text) { ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", text); };
  EXPECT_EQ(ZRWTraceHoldWake(&t, 0), 0);  // an end without a hold does nothing
  print("first");
  ASSERT_EQ(waitLines(dir_ / "h.trc", 1).size(), 1u);

  // Nested holds: the lines come once the outer one ends.
  ASSERT_EQ(ZRWTraceHoldWake(&t, 1), 0);
  ASSERT_EQ(ZRWTraceHoldWake(&t, 1), 0);
  print("held 1");
  ASSERT_EQ(ZRWTraceHoldWake(&t, 0), 0);
  print("held 2");
  ASSERT_EQ(ZRWTraceHoldWake(&t, 0), 0);
  ASSERT_EQ(waitLines(dir_ / "h.trc", 3).size(), 3u);

  // A holder's lines and then another thread's, written in that order while
  // the hold lasts.
  ASSERT_EQ(ZRWTraceHoldWake(&t, 1), 0);
  print("holder");
  std::thread([&print] { print("other"); }).join();
  ASSERT_EQ(waitLines(dir_ / "h.trc", 5).size(), 5u);
  print("holder again");
  ASSERT_EQ(ZRWTraceHoldWake(&t, 0), 0);
  ASSERT_EQ(waitLines(dir_ / "h.trc", 6).size(), 6u);

  // Under the lock, and under the lock inside a hold.
  ASSERT_EQ(ZRWTraceLock(&t), 0);
  print("locked");
  ASSERT_EQ(ZRWTraceUnlock(&t), 0);
  ASSERT_EQ(waitLines(dir_ / "h.trc", 7).size(), 7u);
  ASSERT_EQ(ZRWTraceHoldWake(&t, 1), 0);
  ASSERT_EQ(ZRWTraceLock(&t), 0);
  print("locked and held");
  ASSERT_EQ(ZRWTraceUnlock(&t), 0);
  ASSERT_EQ(ZRWTraceHoldWake(&t, 0), 0);
  ASSERT_EQ(waitLines(dir_ / "h.trc", 8).size(), 8u);

  // Another thread's hold across a close and a new open ends with its scope:
  // that thread's later lines wake the writer again.
  {
    std::promise<void> holding;
    std::promise<void> reopened;
    std::thread other([&] {
      ZRWTraceHoldWake(&t, 1);
      holding.set_value();
      reopened.get_future().wait();
      ZRWTraceHoldWake(&t, 0);
      print("after reopen");
    });
    holding.get_future().wait();
    ASSERT_EQ(ZRWTraceClose(&t), 0);
    ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, "h.trc",
                           nullptr, 0),
              0);
    reopened.set_value();
    other.join();
    ASSERT_EQ(waitLines(dir_ / "h.trc", 9).size(), 9u);
  }

  // A hold still on at the close: the close writes its lines.
  ASSERT_EQ(ZRWTraceHoldWake(&t, 1), 0);
  print("at close");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(ZRWTraceHoldWake(&t, 0), -9);
  EXPECT_EQ(linesOf(dir_ / "h.trc"),
            (std::vector<std::string>{":first", ":held 1", ":held 2", ":holder", ":other", ":holder again", ":locked",
                                      ":locked and held", ":after reopen", ":at close"}));
}

// A close writes every line handed over before it, from every thread, and
// ends the writer: a trace opened and closed many times leaves no thread.
TEST_F(ZRWTraceTest, CloseWritesEverythingAndLeavesNoThreadBehind) {
  const auto threadCount = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t threadsBefore = threadCount();
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  for (int round = 0; round < 50; ++round) {
    TraceHandle t{};
    ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLockRecord, "c.trc", nullptr, 0), 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&t, k, round] {
        for (int i = 0; i < 500; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d %d %d", round, k, i);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(ZRWTraceClose(&t), 0);
    ASSERT_EQ(linesOf(path("c.trc")).size(), static_cast<std::size_t>((round + 1) * 4 * 500)) << round;
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

// Rotation by size with the writer thread: every finished generation is past
// the limit, and was not yet past it before its last line.
class ZRWTraceRotationTest : public ZRWTraceTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ZRWTraceRotationTest, ANewGenerationStartsExactlyPastTheLimit) {
  constexpr int32_t kLimit = 2000;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  ZRWTraceSetDefaults(dir_.c_str(), 0x42, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, GetParam(), "s.trc", nullptr, kLimit), 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&t, k] {
      // Lines of many lengths, so that files end at many sizes.
      for (int i = 0; i < kLines; ++i) {
        ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d %d %0*d", k, i, (i * 7 + k) % 90, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(ZRWTraceClose(&t), 0);

  const auto names = namesIn(dir_);
  ASSERT_GE(names.size(), 4u);
  std::size_t total = 0;
  int generation = 0;
  for (const auto& name : names) {
    char want[32];
    std::snprintf(want, sizeof want, "s.%04d.trc", generation++);
    ASSERT_EQ(name, want);
    const std::string text = readFile(dir_ / name);
    const auto lines = linesOf(dir_ / name);
    ASSERT_GE(lines.size(), 2u) << name;
    EXPECT_EQ(lines[0], headerOf(kLimit, name));
    total += lines.size() - 1;
    if (name == *names.rbegin()) break;  // the current file may be anywhere
    EXPECT_GT(text.size(), static_cast<std::size_t>(kLimit)) << name;
    EXPECT_LE(text.size() - lines.back().size() - 1, static_cast<std::size_t>(kLimit)) << name;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

INSTANTIATE_TEST_SUITE_P(LockKinds, ZRWTraceRotationTest, ::testing::Values(0, kZRWTraceOpenLockRecord),
                         [](const auto& info) { return info.param == 0 ? "NamedMutex" : "LockRecord"; });

// The zone's offset is kept for a second at most: a zone set now shows in the
// lines of the next second.
TEST_F(ZRWTraceTest, ANewZoneShowsFromTheNextSecond) {
  ZRWTraceSetClock(nullptr);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("z.trc").c_str(), nullptr, 0), 0);
  const auto stampOf = [](int64_t reading, int32_t date, int32_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%06d.%06d.%03d", date % 1000000, time, static_cast<int>(reading % 1000));
    return std::string(text);
  };
  // A line under each zone, each printed after the second has turned, so
  // that an offset kept from before cannot serve it.
  std::vector<std::pair<std::string, std::string>> bounds;
  for (const char* zone : {"UTC0", "IST-5:30", "EST5"}) {
    const ScopedTz tz(zone);
    const int64_t start = ZRWTimeNow();
    ASSERT_TRUE(pelmora_test::waitUntil([&] { return ZRWTimeNow() != start; }, std::chrono::seconds(5)));
    int32_t date = 0;
    int32_t time = 0;
    const std::string before = stampOf(ZRWSleepClock(&date, &time, nullptr), date, time);
    ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%s", zone);
    const std::string after = stampOf(ZRWSleepClock(&date, &time, nullptr), date, time);
    bounds.emplace_back(before, after);
  }
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  const auto lines = linesOf(path("z.trc"));
  ASSERT_EQ(lines.size(), bounds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string stamp = lines[i].substr(0, 17);
    EXPECT_LE(bounds[i].first, stamp) << lines[i];
    EXPECT_LE(stamp, bounds[i].second) << lines[i];
  }
}

// A child process made by fork writes its own lines; the lines its parent
// had handed over are written once, by the parent.
TEST_F(ZRWTraceTest, AForkedChildWritesOnlyItsOwnLines) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a child forked from threads";
#endif
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader | kZRWTraceOpenLockRecord, "f.trc", nullptr, 0), 0);
  for (int i = 0; i < 1000; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "parent %d", i);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "child");
    ZRWTraceClose(&t);
    ::_exit(0);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "parent after");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = linesOf(path("f.trc"));
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ":child"), 1);
  std::vector<std::string> parent;
  for (const auto& line : lines) {
    if (line != ":child") parent.push_back(line);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(parent[static_cast<std::size_t>(i)], ":parent " + std::to_string(i));
  EXPECT_EQ(parent.back(), ":parent after");
}

// A process that ends through exit() with its trace still open loses none of
// the lines it handed over.
TEST_F(ZRWTraceTest, ExitWritesTheLinesOfATraceLeftOpen) {
  constexpr int kLines = 20000;
  const std::string file = path("x.trc");
  ChildProcess writer({PELMORA_BINARY_DIR "/zrw_trace_writer", file, "X", std::to_string(kLines), "0", "exit"},
                      ChildProcess::Output::kPipe);
  ASSERT_EQ(writer.FirstLine(), "done");
  ASSERT_EQ(writer.Wait(std::chrono::seconds(30)), 0);
  std::size_t lines = 0;
  for (const auto& name : namesIn(dir_)) lines += linesOf(dir_ / name).size() - 1;  // less the header
  EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
}

}  // namespace
