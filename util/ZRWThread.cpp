/*
 * Runs detached threads, lets others wait for them to end, and provides recursive locks, futex
 * waits and short spinning before a sleep, on pthreads and the Linux futex call. A start enters a
 * new handle in the shared registry before the thread exists; the thread's EndMark takes it out
 * and wakes the joiners, who wait on that set and not on the pthread itself. Lock calls test the
 * record's flag before they touch its mutex, so initialisation has to come first. The handle forms
 * at the end pass the same record operations through one table.
 */
#include "ZRWThread.h"

#include "ZRWHandleTable.h"
#include "ZRWPlatform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Threads still running, by handle. A handle leaves the set when its
// procedure has ended; joiners wait for that. Handles are never reused, so
// a join after the end, however late, answers at once and never waits for a
// stranger.
struct ThreadRegistry {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_set<ZRWThreadHandle> running;
  // Counts up from 0 under the mutex, so the first handle is 1. A join takes a number above it as
  // never given out, and one at or below it but absent from the set as ended.
  ZRWThreadHandle lastHandle = 0;
};

// Never destroyed: detached threads may still end while the process exits.
ThreadRegistry& registry() {
  static auto* r = new ThreadRegistry;
  return *r;
}

// Stays 0 in threads not started here. No handle is 0, so the self-join test cannot match in them.
thread_local ZRWThreadHandle t_selfHandle = 0;

// Allocated by startThread; the new thread owns and frees it once pthread_create has succeeded.
struct StartRecord {
  ZRWThreadProc procedure;
  void* argument;
  ZRWThreadHandle handle;
};

// Marks the thread ended on every way out of the procedure, ZRWThreadExit
// (a forced unwind) included.
struct EndMark {
  ZRWThreadHandle handle;
  ~EndMark() {
    ThreadRegistry& r = registry();
    {
      // The erase happens under the mutex so that a joiner cannot test the set, miss the change
      // and then sleep through the wake-up. All waiters are woken because joiners of different
      // handles share one condition variable.
      std::lock_guard guard(r.mutex);
      r.running.erase(handle);
    }
    r.ended.notify_all();
  }
};

void* threadMain(void* raw) {
  // Copied to the stack and freed before the procedure runs, since the lines after the call are
  // not reached when the procedure leaves through ZRWThreadExit.
  const StartRecord start = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  t_selfHandle = start.handle;
  const EndMark mark{start.handle};
  start.procedure(start.argument);
  return nullptr;
}

long minimumStack() {
  const long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
  // sysconf gives -1 when it has no value, hence the fallback to the constant.
  return minimum > 0 ? minimum : static_cast<long>(PTHREAD_STACK_MIN);
}

// Expects a positive request: a negative one would turn into a huge size in the cast. startThread
// calls it only for sizes above 0.
std::size_t stackSizeFor(int32_t requested) {
  const long minimum = minimumStack();
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  std::size_t size = std::max(static_cast<std::size_t>(requested), static_cast<std::size_t>(minimum));
  const auto p = static_cast<std::size_t>(page);
  // Rounded up to whole pages, because pthread_attr_setstacksize may refuse other sizes. With
  // 4096-byte pages, 20000 becomes 24095 / 4096 = 5 pages, or 20480 bytes.
  return (size + p - 1) / p * p;
}

ZRWThreadHandle startThread(int32_t stackSize, ZRWThreadProc procedure, void* argument) {
  if (procedure == nullptr) return 0;
  ThreadRegistry& r = registry();
  auto* start = new (std::nothrow) StartRecord{procedure, argument, 0};
  if (start == nullptr) return 0;
  {
    std::lock_guard guard(r.mutex);
    // Registered before the thread is created. Otherwise a short procedure could end and erase its
    // handle before the insertion, and joiners would then wait forever.
    start->handle = ++r.lastHandle;
    r.running.insert(start->handle);
  }
  // Kept aside because the new thread may free the start record at any moment after
  // pthread_create.
  const ZRWThreadHandle handle = start->handle;

  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stackSize > 0) rc = ::pthread_attr_setstacksize(&attr, stackSizeFor(stackSize));
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, threadMain, start);
    ::pthread_attr_destroy(&attr);
  }
  // No thread took over the record, so it is freed here and the handle withdrawn. lastHandle is
  // not wound back, so the number stays spent.
  if (rc != 0) {
    delete start;
    {
      std::lock_guard guard(r.mutex);
      r.running.erase(handle);
    }
    r.ended.notify_all();
    return 0;
  }
  return handle;
}

int toLibraryError(int linuxError) {
  const int value = ZRWPlatformErrno(linuxError);
  return value != 0 ? -value : -1;
}

}  // namespace

int32_t ZRWThreadMinStackSize() {
  return static_cast<int32_t>(std::min<long>(minimumStack(), INT32_MAX));
}

int ZRWThreadStart(ZRWThreadHandle* handleOut, int /*reserved*/, int32_t stackSize,
                   ZRWThreadProc procedure, void* argument) {
  const ZRWThreadHandle handle = startThread(stackSize, procedure, argument);
  // The new thread may already be running before this store, so its procedure cannot count on
  // finding its handle there.
  if (handleOut != nullptr) *handleOut = handle != 0 ? handle : kZRWThreadNoHandle;
  return handle != 0 ? 0 : -1;
}

ZRWThreadHandle ZRWThreadStartHandle(int /*reserved*/, int32_t stackSize, ZRWThreadProc procedure,
                                     void* argument) {
  return startThread(stackSize, procedure, argument);
}

void ZRWThreadExit() { ::pthread_exit(nullptr); }

int ZRWThreadJoinHandle(ZRWThreadHandle handle, int /*ignored1*/, int /*ignored2*/) {
  ThreadRegistry& r = registry();
  std::unique_lock guard(r.mutex);
  if (handle <= 0 || handle > r.lastHandle) return -zrw_errno::kEBADF;
  if (handle == t_selfHandle) return -zrw_errno::kEDEADLK;
  // The wait releases the mutex while asleep, which lets ending threads erase their handles.
  // Nothing is used up by a join, so several threads may join the same handle.
  r.ended.wait(guard, [&] { return r.running.count(handle) == 0; });
  return 0;
}

int ZRWThreadJoin(const ZRWThreadHandle* handle, int ignored1, int ignored2) {
  if (handle == nullptr) return -zrw_errno::kEBADF;
  return ZRWThreadJoinHandle(*handle, ignored1, ignored2);
}

// ---- Lock records ----------------------------------------------------------

namespace {

bool isInitialised(const ZRWLockRecord* lock) {
  if (lock == nullptr) return false;
  // The flag is read by threads that may race with the one that sets it up.
  auto& flag = const_cast<uint32_t&>(lock->initialised);
  // Acquire pairs with the release store in ZRWThreadLockInit: a thread that reads 1 also sees the
  // finished mutex.
  return std::atomic_ref<uint32_t>(flag).load(std::memory_order_acquire) == 1;
}

}  // namespace

int ZRWThreadLockInit(ZRWLockRecord* lock, int /*ignored*/) {
  if (lock == nullptr) return -zrw_errno::kEINVAL;
  // Initialising a live lock again would break whoever holds it.
  if (isInitialised(lock)) return 0;
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = ::pthread_mutex_init(&lock->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) return toLibraryError(rc);
  // Set last, so the flag is never 1 over a half-built mutex. After a failed init it stays as it
  // was.
  std::atomic_ref<uint32_t>(lock->initialised).store(1, std::memory_order_release);
  return 0;
}

int ZRWThreadLockDelete(ZRWLockRecord* lock, int /*ignored*/) {
  if (!isInitialised(lock)) return 0;
  // Cleared before the mutex is destroyed, so that calls arriving from here on are refused by the
  // flag.
  std::atomic_ref<uint32_t>(lock->initialised).store(0, std::memory_order_release);
  ::pthread_mutex_destroy(&lock->mutex);
  return 0;
}

namespace {

// The look before a lock sleeps: up to kZRWThreadLockLooks tries, each after
// a pause. True when a try took the lock.
template <typename TryLock>
bool lookedAndTook(TryLock tryLock) {
  if (!ZRWThreadMayLook()) return false;
  for (int i = 0; i < kZRWThreadLockLooks; ++i) {
    // The first try comes before any pause, so a free lock costs a single attempt.
    if (tryLock()) return true;
    ZRWThreadRelax();
  }
  return false;
}

}  // namespace

int ZRWThreadLock(ZRWLockRecord* lock, int flags) {
  if (!isInitialised(lock)) return -zrw_errno::kEBADF;
  if ((flags & kZRWLockTry) != 0) return ::pthread_mutex_trylock(&lock->mutex) == 0 ? 0 : -1;
  // A thread that already holds the lock succeeds on the first look, because the mutex is
  // recursive; each such entry needs its own unlock.
  if (lookedAndTook([lock] { return ::pthread_mutex_trylock(&lock->mutex) == 0; })) return 0;
  const int rc = ::pthread_mutex_lock(&lock->mutex);
  return rc == 0 ? 0 : toLibraryError(rc);
}

int ZRWThreadUnlock(ZRWLockRecord* lock, int /*ignored*/) {
  if (!isInitialised(lock)) return -zrw_errno::kEBADF;
  return ::pthread_mutex_unlock(&lock->mutex) == 0 ? 0 : -1;
}

bool ZRWThreadMayLook() {
  // Worked out once, on the first call; a later change of affinity is not noticed. An unknown
  // processor count (0) forbids looking, while a failed affinity query allows it.
  static const bool allowed = [] {
    if (std::thread::hardware_concurrency() <= 1) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
  }();
  return allowed;
}

// The kernel compares *word with expected and goes to sleep as one step, so a change followed by a
// wake cannot slip in between. The waker must therefore change the word before it calls
// ZRWThreadWakeWord.
bool ZRWThreadWaitWord(uint32_t* word, uint32_t expected,
                       std::chrono::steady_clock::time_point until, bool shared) {
  timespec at{};
  const timespec* limit = nullptr;
  if (until != std::chrono::steady_clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    // Splits the count into seconds and remainder: 2,500,000,000 ns gives 2 s and 500,000,000 ns.
    at = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    limit = &at;
  }
  // The bitset form takes an absolute time-out on the monotonic clock, the
  // clock steady_clock reads.
  const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  const long rc = ::syscall(SYS_futex, word, op, expected, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
  // EAGAIN means the word had already changed. That, a signal and a time-out all count as a
  // working wait; other errors give false.
  return rc == 0 || errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT;
}

void ZRWThreadWakeWord(uint32_t* word, int32_t count, bool shared) {
  // shared must match the value the sleepers passed, since private and shared waits are looked up
  // under different keys.
  const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  ::syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
}

void ZRWThreadRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void ZRWThreadYield() { ::sched_yield(); }

ZRWLookingGuard::ZRWLookingGuard(std::mutex& m) : m_(m) {
  // The mutex is held on either path, as the destructor relies on. A std::mutex is not recursive,
  // so a thread must not nest two guards on the same one.
  if (!lookedAndTook([this] { return m_.try_lock(); })) m_.lock();
}

// ---- Lock records by handle -----------------------------------------------

namespace {
// constinit makes the table ready before any dynamic initialiser runs, so static constructors can
// already open locks.
constinit ZRWHandleTable<ZRWLockRecord, kZRWThreadLockTableSize> g_locks;
}  // namespace

int ZRWThreadLockOpen(int flags) {
  return g_locks.Open([flags](ZRWLockRecord& lock) { return ZRWThreadLockInit(&lock, flags); });
}

int ZRWThreadLockClose(int handle, int ignored) {
  return g_locks.Close(handle, [ignored](ZRWLockRecord& lock) { return ZRWThreadLockDelete(&lock, ignored); });
}

int ZRWThreadLockByHandle(int handle, int flags) {
  return g_locks.Call(handle, [flags](ZRWLockRecord& lock) { return ZRWThreadLock(&lock, flags); });
}

int ZRWThreadUnlockByHandle(int handle, int ignored) {
  return g_locks.Call(handle, [ignored](ZRWLockRecord& lock) { return ZRWThreadUnlock(&lock, ignored); });
}
