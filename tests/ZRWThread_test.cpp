/*
 * Checks a lock that its holder may enter again, the table of numbered locks, and threads that are
 * started, joined and ended through handles. The lock tests probe through onOtherThread, because
 * the holding thread would simply enter again and prove nothing about exclusion. The thread tests
 * hand a Work record to the procedure and read its atomics after the join, so the record has to
 * outlive the thread. Results tell the failures apart: -9 for an unusable record or handle, -1 for
 * a lock held elsewhere or a refused start, -28 for a full table, -36 for a self-join.
 */
#include "ZRWThread.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "OtherThread.h"

using pelmora_test::onOtherThread;

TEST(ZRWThreadLock, ZeroFilledOrDeletedRecordFailsHarmlessly) {
  ZRWLockRecord lock{};
  EXPECT_EQ(ZRWThreadLock(&lock, 0), -9);
  EXPECT_EQ(ZRWThreadLock(&lock, kZRWLockTry), -9);
  EXPECT_EQ(ZRWThreadUnlock(&lock, 0), -9);
  EXPECT_EQ(ZRWThreadLock(nullptr, 0), -9);
  EXPECT_EQ(ZRWThreadLockDelete(&lock, 0), 0);

  ASSERT_EQ(ZRWThreadLockInit(&lock, 0), 0);
  EXPECT_EQ(lock.initialised, 1u);
  EXPECT_EQ(ZRWThreadLockDelete(&lock, 0), 0);
  EXPECT_EQ(lock.initialised, 0u);
  EXPECT_EQ(ZRWThreadLock(&lock, 0), -9);
  EXPECT_EQ(ZRWThreadUnlock(&lock, 0), -9);
}

TEST(ZRWThreadLock, RecursiveForTheHolderBusyForOthers) {
  ZRWLockRecord lock{};
  ASSERT_EQ(ZRWThreadLockInit(&lock, 0), 0);
  ASSERT_EQ(ZRWThreadLock(&lock, 0), 0);
  EXPECT_EQ(ZRWThreadLock(&lock, kZRWLockTry), 0);  // the holder enters again
  // The try flag makes a held lock answer -1 at once; a plain call would wait for this thread,
  // which is itself waiting for the probe's result.
  EXPECT_EQ(onOtherThread([&] { return ZRWThreadLock(&lock, kZRWLockTry); }), -1);
  // Initialising a held lock again must not break it.
  EXPECT_EQ(ZRWThreadLockInit(&lock, 0), 0);
  EXPECT_EQ(onOtherThread([&] { return ZRWThreadLock(&lock, kZRWLockTry); }), -1);
  // Only the holder can leave it.
  EXPECT_EQ(onOtherThread([&] { return ZRWThreadUnlock(&lock, 0); }), -1);

  // Two entries need two exits: the first takes the depth from 2 to 1, and only the second lets
  // other threads in.
  EXPECT_EQ(ZRWThreadUnlock(&lock, 0), 0);
  EXPECT_EQ(onOtherThread([&] { return ZRWThreadLock(&lock, kZRWLockTry); }), -1);  // still held once
  EXPECT_EQ(ZRWThreadUnlock(&lock, 0), 0);
  EXPECT_EQ(onOtherThread([&] {
              const int r = ZRWThreadLock(&lock, kZRWLockTry);
              // The probe leaves on the thread that entered, since no other thread could do it
              // afterwards.
              if (r == 0) ZRWThreadUnlock(&lock, 0);
              return r;
            }),
            0);
  ZRWThreadLockDelete(&lock, 0);
}

TEST(ZRWThreadLock, SerialisesThreads) {
  ZRWLockRecord lock{};
  ASSERT_EQ(ZRWThreadLockInit(&lock, 0), 0);
  long counter = 0;  // deliberately plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ZRWThreadLock(&lock, 0);
        // Read and write are separate steps so that overlapping threads lose counts: if two both
        // read 5, both write 6 and the total falls short of 160000.
        const long seen = counter;
        counter = seen + 1;
        ZRWThreadUnlock(&lock, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  ZRWThreadLockDelete(&lock, 0);
}

TEST(ZRWThreadLock, HandleTableOf256) {
  std::vector<int> handles;
  for (int i = 0; i < kZRWThreadLockTableSize; ++i) {
    const int h = ZRWThreadLockOpen(0);
    // Handles start at 1 and follow the slot order, which also requires that no handle is open
    // when the test begins.
    ASSERT_EQ(h, i + 1);
    handles.push_back(h);
  }
  EXPECT_EQ(ZRWThreadLockOpen(0), -28);
  for (const int bad : {0, -1, 257}) {
    EXPECT_EQ(ZRWThreadLockByHandle(bad, 0), -9);
    EXPECT_EQ(ZRWThreadUnlockByHandle(bad, 0), -9);
    EXPECT_EQ(ZRWThreadLockClose(bad, 0), -9);
  }

  EXPECT_EQ(ZRWThreadLockByHandle(7, 0), 0);
  EXPECT_EQ(onOtherThread([] { return ZRWThreadLockByHandle(7, kZRWLockTry); }), -1);
  EXPECT_EQ(ZRWThreadUnlockByHandle(7, 0), 0);

  // A closed slot is free again and its old handle is bad.
  EXPECT_EQ(ZRWThreadLockClose(100, 0), 0);
  EXPECT_EQ(ZRWThreadLockByHandle(100, 0), -9);
  EXPECT_EQ(ZRWThreadLockClose(100, 0), -9);
  // Slot 100 is the only free one in a full table, so it must come back; the handles list is then
  // right again for the closing loop.
  EXPECT_EQ(ZRWThreadLockOpen(0), 100);
  for (const int h : handles) EXPECT_EQ(ZRWThreadLockClose(h, 0), 0);
}

// ---- Threads ---------------------------------------------------------------

namespace {

struct Work {
  std::atomic<int> value{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> cleanedUp{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;

  void waitForRelease() {
    std::unique_lock guard(mutex);
    // The predicate lets a release that came before the wait count, and sends spurious wake-ups
    // back to sleep.
    cv.wait(guard, [&] { return released; });
  }
  void release() {
    {
      // The flag changes under the mutex so that it cannot slip in between a waiter's check and
      // its sleep, which would lose the notification.
      std::lock_guard guard(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

void slowProcedure(void* argument) {
  auto* work = static_cast<Work*>(argument);
  // The delay exposes a join that returns too early: value would still be 0 and finished false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  work->value = 42;
  work->finished = true;
}

// Shows whether the thread's stack is unwound: if ZRWThreadExit ended the thread without running
// destructors, cleanedUp would stay false.
struct Cleanup {
  Work* work;
  ~Cleanup() { work->cleanedUp = true; }
};

void exitingProcedure(void* argument) {
  auto* work = static_cast<Work*>(argument);
  const Cleanup cleanup{work};
  work->value = 1;
  ZRWThreadExit();
}

}  // namespace

TEST(ZRWThread, JoinWaitsForTheProcedure) {
  Work work;
  ZRWThreadHandle handle = 0;
  ASSERT_EQ(ZRWThreadStart(&handle, 0, 0, slowProcedure, &work), 0);
  EXPECT_GT(handle, 0);
  // The join must leave the handle's value alone, because the second join below uses it and a
  // handle of 0 would give -9.
  EXPECT_EQ(ZRWThreadJoin(&handle, 0, 0), 0);
  EXPECT_TRUE(work.finished);
  EXPECT_EQ(work.value, 42);
  // Joining again, long after the end, answers at once.
  EXPECT_EQ(ZRWThreadJoinHandle(handle, 0, 0), 0);
}

TEST(ZRWThread, ExitEndsTheThreadAndCountsAsEnded) {
  Work work;
  ZRWThreadHandle handle = 0;
  ASSERT_EQ(ZRWThreadStart(&handle, 0, 0, exitingProcedure, &work), 0);
  EXPECT_EQ(ZRWThreadJoin(&handle, 0, 0), 0);
  EXPECT_EQ(work.value, 1);
  EXPECT_TRUE(work.cleanedUp);
}

TEST(ZRWThread, StackSizeIsRaisedToTheMinimum) {
  for (const int32_t stack : {1, 4096, 256 * 1024}) {
    // A fresh record for each size, so that a 42 from an earlier round cannot pass for this one's.
    Work work;
    const ZRWThreadHandle handle = ZRWThreadStartHandle(0, stack, slowProcedure, &work);
    ASSERT_GT(handle, 0) << stack;
    EXPECT_EQ(ZRWThreadJoinHandle(handle, 0, 0), 0);
    EXPECT_EQ(work.value, 42) << stack;
  }
}

TEST(ZRWThread, BadStartsAndJoins) {
  ZRWThreadHandle handle = 0;
  EXPECT_EQ(ZRWThreadStart(&handle, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(handle, kZRWThreadNoHandle);
  EXPECT_EQ(ZRWThreadStartHandle(0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(ZRWThreadJoin(&handle, 0, 0), -9);
  EXPECT_EQ(ZRWThreadJoin(nullptr, 0, 0), -9);
  EXPECT_EQ(ZRWThreadJoinHandle(0, 0, 0), -9);
  EXPECT_EQ(ZRWThreadJoinHandle(INTPTR_MAX, 0, 0), -9);
}

namespace {

struct SelfJoin {
  Work gate;
  // The thread needs its own handle, which the test knows only once the start has returned; result
  // begins at 1 so that it matches neither success nor -36.
  std::atomic<ZRWThreadHandle> handle{0};
  std::atomic<int> result{1};
};

void selfJoiningProcedure(void* argument) {
  auto* self = static_cast<SelfJoin*>(argument);
  self->gate.waitForRelease();
  self->result = ZRWThreadJoinHandle(self->handle, 0, 0);
}

}  // namespace

TEST(ZRWThread, AThreadCannotWaitForItself) {
  SelfJoin self;
  const ZRWThreadHandle handle = ZRWThreadStartHandle(0, 0, selfJoiningProcedure, &self);
  ASSERT_GT(handle, 0);
  // Stored before the gate opens; otherwise the thread could join handle 0 and get -9 instead of
  // -36.
  self.handle = handle;
  self.gate.release();
  EXPECT_EQ(ZRWThreadJoinHandle(handle, 0, 0), 0);
  EXPECT_EQ(self.result, -36);
}
