// Threads and the in-process lock record.
//
// ZRWLockRecord is the recursive lock that every module and control block
// embeds. It is plain data: a zero-filled record is a valid "not initialised"
// lock, on which lock and unlock fail harmlessly with -9, so code that may
// run before initialisation or after deletion does no harm.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <pthread.h>

struct ZRWLockRecord {
  uint32_t initialised;  // 1 between ZRWThreadLockInit and ZRWThreadLockDelete
  pthread_mutex_t mutex;  // recursive; valid only while initialised is 1
};

// Thread procedures take one pointer-sized argument and return nothing.
using ZRWThreadProc = void (*)(void* argument);

// A thread handle: a positive number, never reused within the process. It
// stays valid for ZRWThreadJoin after the thread has ended.
using ZRWThreadHandle = intptr_t;
constexpr ZRWThreadHandle kZRWThreadNoHandle = -1;  // what a failed start stores

// Starts a detached thread running procedure(argument). stackSize 0 takes the
// platform's default; any other size is raised to at least the platform's
// minimum. Returns 0, or -1 when the thread cannot be started; *handleOut (may
// be null) receives the thread's handle, kZRWThreadNoHandle on failure.
int ZRWThreadStart(ZRWThreadHandle* handleOut, int reserved, int32_t stackSize,
                   ZRWThreadProc procedure, void* argument);
// The same; returns the handle, or 0 on failure.
ZRWThreadHandle ZRWThreadStartHandle(int reserved, int32_t stackSize, ZRWThreadProc procedure,
                                     void* argument);
// The smallest stack a thread gets on this platform, in bytes (a non-zero
// stack size below it is raised to it).
int32_t ZRWThreadMinStackSize();
// Ends the calling thread (destructors of its stack run). A thread started by
// ZRWThreadStart counts as ended for ZRWThreadJoin.
[[noreturn]] void ZRWThreadExit();

// Waits without limit for the thread's procedure to end (at once when it has
// ended already). 0; -9 for a handle that was never given out; -36 when a
// thread waits for itself. The two int arguments are ignored.
int ZRWThreadJoin(const ZRWThreadHandle* handle, int ignored1, int ignored2);
int ZRWThreadJoinHandle(ZRWThreadHandle handle, int ignored1, int ignored2);

// Lock records. Init sets the flag to 1 (a record already initialised is left
// as it is); Delete destroys the lock and sets the flag to 0. Both return 0.
int ZRWThreadLockInit(ZRWLockRecord* lock, int ignored);
int ZRWThreadLockDelete(ZRWLockRecord* lock, int ignored);
// -9 unless initialised. Flags bit 0: try without waiting (0 entered, -1
// busy); otherwise waits without limit; 0. The holder may enter again and
// must leave as often.
constexpr int kZRWLockTry = 0x1;
int ZRWThreadLock(ZRWLockRecord* lock, int flags);
// -9 unless initialised; leaves the lock; 0, or -1 when the calling thread
// does not hold it.
int ZRWThreadUnlock(ZRWLockRecord* lock, int ignored);

// Handle forms: a table of 256 lock records, handles 1 to 256 (see
// ZRWHandleTable.h). Open returns the handle, -28 table full, -12 no memory;
// the others -9 for a bad handle, else the result of the record operation.
constexpr int32_t kZRWThreadLockTableSize = 256;
int ZRWThreadLockOpen(int flags);
int ZRWThreadLockClose(int handle, int ignored);
int ZRWThreadLockByHandle(int handle, int flags);
int ZRWThreadUnlockByHandle(int handle, int ignored);

// Looking before sleeping. A lock held for a few instructions at a time, or a
// word another thread is about to change, is looked at a bounded number of
// times before the caller sleeps: falling asleep and being woken cost far
// more than such a wait. There is no look on a machine (or an affinity) of one
// CPU, where the holder cannot run meanwhile.
bool ZRWThreadMayLook();
// One pause of a look (the processor's spin-wait hint).
void ZRWThreadRelax();
// Lets another thread that is ready to run have the calling thread's CPU
// now; returns at once when there is none.
void ZRWThreadYield();
// Tries before a lock sleeps: each one with a pause, about a microsecond in
// all.
constexpr int kZRWThreadLockLooks = 64;

// Wake-up words: a thread sleeps while a 32-bit word holds the value it last
// saw, and whoever changes the word wakes the sleepers. shared: the word lies
// in memory that other processes map too.
//
// Sleeps while *word holds expected, at most until `until` on the steady
// clock (no limit when `until` is the clock's max()); it may also return
// early, so the caller looks at its condition again. False when the system
// offers no such wait (the caller then pauses instead).
bool ZRWThreadWaitWord(uint32_t* word, uint32_t expected,
                       std::chrono::steady_clock::time_point until, bool shared);
// Wakes up to count threads sleeping on word (INT32_MAX: all of them).
void ZRWThreadWakeWord(uint32_t* word, int32_t count, bool shared);

// A scoped hold of a std::mutex that looks before it sleeps.
class ZRWLookingGuard {
 public:
  explicit ZRWLookingGuard(std::mutex& m);
  ~ZRWLookingGuard() { m_.unlock(); }
  ZRWLookingGuard(const ZRWLookingGuard&) = delete;
  ZRWLookingGuard& operator=(const ZRWLookingGuard&) = delete;

 private:
  std::mutex& m_;
};
