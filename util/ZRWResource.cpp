#include "ZRWResource.h"

#include "ZRWHandleTable.h"
#include "ZRWPlatform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

// How a named mutex is kept on Linux
//
// Each name is a POSIX shared-memory object holding one page: a
// process-shared, robust, recursive pthread mutex and the object's own name.
// Every record that has the object open holds a shared flock on it. So:
//  - an exclusive flock that can be had at once means nobody else has the
//    object open: the opener that gets one (re)initialises the mutex, which
//    also heals an object left behind by processes that died;
//  - the last record to close gets the exclusive flock and removes the
//    object, as a named mutex vanishes with its last handle;
//  - an opener that finds its object removed under it (no links left) starts
//    again, so two processes never end up with two mutexes for one name.

namespace {

constexpr uint32_t kReady = 0x5A525731;  // the mutex in the page is set up
constexpr std::size_t kObjectNameMax = 255;  // NAME_MAX of the object, without its leading '/'
constexpr int kOpenAttempts = 200;
// Where the system keeps named shared-memory objects.
constexpr const char* kObjectDirectory = "/dev/shm";

struct SharedPage {
  uint32_t state;  // kReady once initialised; read through atomic_ref
  uint32_t reserved;
  pthread_mutex_t mutex;
  char name[kObjectNameMax + 2];  // "/..." for the last closer's shm_unlink
};

constexpr std::size_t kPageBytes = (sizeof(SharedPage) + 4095) / 4096 * 4096;

// Levels of ownership taken through each mapping by this thread, so that a
// close can give them back: a mapping must never disappear while its robust
// mutex sits on the thread's list of owned mutexes.
thread_local std::unordered_map<const void*, int> t_owned;

int toLibraryError(int linuxError) {
  const int value = ZRWPlatformErrno(linuxError);
  return value != 0 ? -value : -1;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// "pelmora.<uid>.mtx.": the head of this user's mutex objects' names.
const std::string& mutexPrefix() {
  static const std::string prefix = "pelmora." + std::to_string(::geteuid()) + ".mtx.";
  return prefix;
}

// "/pelmora.<uid>.mtx.<name>" with '\\' and '/' made '.'; a name too long for
// the system keeps its head and gets a hash of the whole in place of its tail.
std::string objectName(const char* name) {
  std::string mapped(name, ::strnlen(name, static_cast<std::size_t>(kZRWResourceNameMax)));
  std::replace(mapped.begin(), mapped.end(), '\\', '.');
  std::replace(mapped.begin(), mapped.end(), '/', '.');
  std::string full = "/" + mutexPrefix() + mapped;
  if (full.size() - 1 > kObjectNameMax) {
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a(mapped)));
    full.resize(kObjectNameMax + 1 - std::strlen(tail));
    full += tail;
  }
  return full;
}

int flockRetry(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

bool initialiseMutex(SharedPage* page, const std::string& name) {
  std::atomic_ref<uint32_t>(page->state).store(0, std::memory_order_relaxed);
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            ::pthread_mutex_init(&page->mutex, &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  if (!ok) return false;
  std::memset(page->name, 0, sizeof page->name);
  std::memcpy(page->name, name.data(), std::min(name.size(), sizeof page->name - 1));
  std::atomic_ref<uint32_t>(page->state).store(kReady, std::memory_order_release);
  return true;
}

enum class Step { kDone, kAgain, kFail };

// One attempt to open the object and map a ready mutex.
Step openOnce(const std::string& name, bool create, int& fdOut, SharedPage*& pageOut) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT && create) {
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return Step::kAgain;
  }
  if (fd < 0) return Step::kFail;

  const auto fail = [&](Step step) {
    ::close(fd);
    return step;
  };
  const bool alone = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && flockRetry(fd, LOCK_SH) != 0) return fail(Step::kFail);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Step::kFail);
  if (st.st_nlink == 0) return fail(Step::kAgain);  // its last user removed it meanwhile
  // The namespace is shared by all users: take only an object of our own.
  if (st.st_uid != ::geteuid()) return fail(Step::kFail);
  if (static_cast<std::size_t>(st.st_size) < kPageBytes) {
    if (!alone) return fail(Step::kAgain);  // its creator has not set it up yet
    if (::ftruncate(fd, static_cast<off_t>(kPageBytes)) != 0) return fail(Step::kFail);
  }
  void* mapped = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return fail(Step::kFail);
  auto* page = static_cast<SharedPage*>(mapped);
  const auto unmapAnd = [&](Step step) {
    ::munmap(mapped, kPageBytes);
    return fail(step);
  };

  if (alone) {
    // Nobody else has it open, so nobody can own or wait on the mutex.
    if (!initialiseMutex(page, name)) return unmapAnd(Step::kFail);
    if (flockRetry(fd, LOCK_SH) != 0) return unmapAnd(Step::kFail);
    if (::fstat(fd, &st) != 0) return unmapAnd(Step::kFail);
    // The exclusive lock is let go for a moment while it becomes shared.
    if (st.st_nlink == 0) return unmapAnd(Step::kAgain);
  }
  if (std::atomic_ref<uint32_t>(page->state).load(std::memory_order_acquire) != kReady) {
    return unmapAnd(Step::kAgain);  // an initialiser died before finishing
  }
  fdOut = fd;
  pageOut = page;
  return Step::kDone;
}

void closeRecord(ZRWMutexRecord* mutex) {
  auto* page = static_cast<SharedPage*>(mutex->page);
  // Give back what this thread still owns through this record.
  if (const auto it = t_owned.find(page); it != t_owned.end()) {
    for (int level = it->second; level > 0; --level) ::pthread_mutex_unlock(&page->mutex);
    t_owned.erase(it);
  }
  char name[sizeof page->name];
  std::memcpy(name, page->name, sizeof name);
  name[sizeof name - 1] = '\0';
  ::munmap(mutex->page, kPageBytes);
  const int fd = mutex->fd;
  if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0 && name[0] == '/') ::shm_unlink(name);
  }
  ::close(fd);
  mutex->open = 0;
  mutex->fd = -1;
  mutex->page = nullptr;
}

bool isOpen(const ZRWMutexRecord* mutex) {
  return mutex != nullptr && mutex->open == 1 && mutex->page != nullptr;
}

timespec deadlineAfter(int32_t milliseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanos = static_cast<long long>(now.tv_nsec) + (milliseconds % 1000) * 1000000LL;
  now.tv_sec += milliseconds / 1000 + static_cast<time_t>(nanos / 1000000000LL);
  now.tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return now;
}

}  // namespace

int ZRWResourceOpen(ZRWMutexRecord* mutex, int flags, const char* name) {
  if (mutex == nullptr) return -1;
  if (isOpen(mutex)) closeRecord(mutex);
  mutex->open = 0;
  mutex->fd = -1;
  mutex->page = nullptr;
  if (name == nullptr || name[0] == '\0') return -1;
  const std::string object = objectName(name);
  const bool create = (flags & kZRWResourceCreate) != 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = -1;
    SharedPage* page = nullptr;
    switch (openOnce(object, create, fd, page)) {
      case Step::kDone:
        mutex->fd = fd;
        mutex->page = page;
        mutex->open = 1;
        return 0;
      case Step::kFail:
        return -1;
      case Step::kAgain:
        if (attempt > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
    }
  }
  return -1;
}

int ZRWResourceRemoveUnused(const char* const* prefixes, int count) {
  if (prefixes == nullptr || count <= 0) return 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(kObjectDirectory, error);
  if (error) return 0;
  int removed = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (std::none_of(prefixes, prefixes + count, [&name](const char* prefix) {
          return prefix != nullptr && prefix[0] != '\0' && name.rfind(prefix, 0) == 0;
        })) {
      continue;
    }
    const std::string object = "/" + name;
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    // Still named once the lock is held: the name is this object's, and
    // nobody can remove it meanwhile without that lock.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        flockRetry(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
        ::shm_unlink(object.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

const char* ZRWResourceMutexPrefix() { return mutexPrefix().c_str(); }

int ZRWResourceOpenNumbered(ZRWMutexRecord* mutex, int flags, int32_t number) {
  char name[24];
  std::snprintf(name, sizeof name, "ZRW%010d", number);
  return ZRWResourceOpen(mutex, flags, name);
}

int ZRWResourceClose(ZRWMutexRecord* mutex, int /*ignored*/) {
  if (!isOpen(mutex)) return -9;
  closeRecord(mutex);
  return 0;
}

int ZRWResourceLock(ZRWMutexRecord* mutex, int flags, int32_t milliseconds) {
  if (!isOpen(mutex)) return -9;
  auto* page = static_cast<SharedPage*>(mutex->page);
  int rc;
  if ((flags & kZRWResourceTry) != 0) {
    rc = ::pthread_mutex_trylock(&page->mutex);
  } else if (milliseconds <= 0) {
    rc = ::pthread_mutex_lock(&page->mutex);
  } else {
    const timespec deadline = deadlineAfter(milliseconds);
    do rc = ::pthread_mutex_clocklock(&page->mutex, CLOCK_MONOTONIC, &deadline);
    while (rc == EINTR);
  }
  if (rc == EOWNERDEAD) {
    // Its owner ended while holding it: the waiter takes it over. What the
    // mutex guarded (a trace line, a queue record) is checked by its users.
    ::pthread_mutex_consistent(&page->mutex);
    rc = 0;
  }
  if (rc != 0) return toLibraryError(rc);
  ++t_owned[page];
  return 0;
}

int ZRWResourceUnlock(ZRWMutexRecord* mutex, int /*ignored*/) {
  if (!isOpen(mutex)) return -9;
  auto* page = static_cast<SharedPage*>(mutex->page);
  const int rc = ::pthread_mutex_unlock(&page->mutex);
  if (rc != 0) return toLibraryError(rc);
  if (const auto it = t_owned.find(page); it != t_owned.end() && --it->second <= 0) t_owned.erase(it);
  return 0;
}

// ---- By handle ---------------------------------------------------------------

namespace {
constinit ZRWHandleTable<ZRWMutexRecord, kZRWResourceTableSize> g_mutexes;
}  // namespace

int ZRWResourceHandleOpen(int flags, const char* name) {
  return g_mutexes.Open([&](ZRWMutexRecord& m) { return ZRWResourceOpen(&m, flags, name); });
}

int ZRWResourceHandleOpenNumbered(int flags, int32_t number) {
  return g_mutexes.Open([&](ZRWMutexRecord& m) { return ZRWResourceOpenNumbered(&m, flags, number); });
}

int ZRWResourceHandleClose(int handle, int ignored) {
  return g_mutexes.Close(handle, [&](ZRWMutexRecord& m) { return ZRWResourceClose(&m, ignored); });
}

int ZRWResourceHandleLock(int handle, int flags, int32_t milliseconds) {
  return g_mutexes.Call(handle, [&](ZRWMutexRecord& m) { return ZRWResourceLock(&m, flags, milliseconds); });
}

int ZRWResourceHandleUnlock(int handle, int ignored) {
  return g_mutexes.Call(handle, [&](ZRWMutexRecord& m) { return ZRWResourceUnlock(&m, ignored); });
}
