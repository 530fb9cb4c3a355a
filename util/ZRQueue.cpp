#include "ZRQueue.h"

#include "ZRWFile.h"
#include "ZRWLib.h"
#include "ZRWSleep.h"
#include "ZRWThread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kHeaderOffset = 0;
constexpr uint64_t kWriteRecordOffset = 32;
constexpr uint64_t kReadRecordOffset = 48;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kRecordSize = 16;
constexpr int32_t kMemorySlack = 4;  // a memory block is allocated this much larger
constexpr int kOverflowReadAttempts = 4;
constexpr int32_t kOverflowRetryMs = 500;
// File and shared-memory queues are looked at least this often, so that a
// writer that does not signal (or a queue without a wake-up word) is seen.
constexpr int32_t kPollStepMs = 10;
// How long a reader about to sleep keeps looking at the wake-up word first:
// an entry that comes within it costs no sleep and no wake-up. The look
// stays whole while the reader's waits stay short (entries are flowing, and
// the writer, often itself a reader looking at another queue, answers
// soonest when neither sleeps); every wait that ends with nothing or only
// after the short time halves it, down to nothing, so an idle reader soon
// only sleeps and the next short wait brings the look back.
constexpr uint32_t kLookMostNs = 30000;
constexpr uint32_t kLookLeastNs = 2000;  // a look halved below this is none
constexpr auto kShortWait = std::chrono::microseconds(50);
// The wake-up word: the low 31 bits count writes, the top bit says that a
// reader sleeps on the word (or is about to), so writers call the system
// only when somebody sleeps.
constexpr uint32_t kSleeperBit = 0x80000000u;
// A wake-up segment: one page, the word at its start.
constexpr std::size_t kWakeBytes = 4096;
constexpr std::size_t kShmNameMax = 255;  // NAME_MAX of a segment name, without its '/'
constexpr std::size_t kOverflowNameSize = kZRQNameSize + 16;
// Opens of a segment that is removed under the opener before it is tried anew.
constexpr int kSegmentOpenAttempts = 4;
// The names of the queues' segments: storage "ZRQ_..." and wake-up words
// "ZRQW_...".
constexpr const char* kStoragePrefix = "ZRQ_";
constexpr const char* kWakePrefix = "ZRQW_";

constexpr std::array<uint8_t, kZRQSlotSizeMax> kZeros{};

}  // namespace

// The shared parts of a private memory queue. Every view of the context
// points here, so a sender and a reader holding different copies still take
// one lock and one wake-up signal.
struct ZRQPrivateQueue {
  struct Overflow {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;    // the entry's bytes
    int64_t capacity = 0;  // the buffer's bytes
  };

  std::mutex lock;                        // every operation on the queue runs under it
  alignas(64) uint32_t wakeWord = 0;      // see kSleeperBit; used through std::atomic_ref
  std::atomic<uint32_t> lookNs{kLookMostNs};  // a reader's look before sleeping
  uint8_t* storage = nullptr;             // the queue's block (calloc)
  uint64_t storageBytes = 0;              // its usable length
  std::unique_ptr<Overflow[]> overflow;   // per slot, with kZRQOverflow
  Overflow spare;                         // one freed buffer kept for the next long entry

  ZRQPrivateQueue() = default;
  ~ZRQPrivateQueue() { std::free(storage); }
  ZRQPrivateQueue(const ZRQPrivateQueue&) = delete;
  ZRQPrivateQueue& operator=(const ZRQPrivateQueue&) = delete;
};

// The wake-up word of a file or shared-memory queue, shared by every process
// that has the queue open: a one-page segment named after the queue's file
// (or segment) by device and inode, so every spelling of its path meets the
// same word. Each opener holds a shared lock on the segment; the last one
// to close removes it.
struct ZRQWakeSegment {
  int fd = -1;
  uint32_t* word = nullptr;
  std::atomic<uint32_t> lookNs{kLookMostNs};  // this process's readers' look before sleeping
  void* mapped = nullptr;
  std::string name;
};

namespace {

// ---- Byte layout ---------------------------------------------------------

void put32(uint8_t* p, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

int32_t get32(const uint8_t* p) {
  const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(u);
}

void put64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

void encodeHeader(const ZRQHeader& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  put32(out + 8, h.slotSize);
  put32(out + 12, h.slotCount);
}

ZRQHeader decodeHeader(const uint8_t* in) {
  ZRQHeader h{};
  h.slotSize = get32(in + 8);
  h.slotCount = get32(in + 12);
  return h;
}

void encodeRecord(const ZRQRecord& r, uint8_t* out) {
  std::memset(out, 0, kRecordSize);
  put32(out, r.index);
  put32(out + 4, r.time);
}

ZRQRecord decodeRecord(const uint8_t* in) {
  ZRQRecord r{};
  r.index = get32(in);
  r.time = get32(in + 4);
  return r;
}

void encodeSlotHeader(const ZRQSlotHeader& s, uint8_t* out) {
  std::memset(out, 0, kZRQSlotHeaderSize);
  out[0] = s.inUse;
  put32(out + 4, s.slotNumber);
  put32(out + 8, s.time);
  put32(out + 12, s.length);
  put64(out + 16, s.overflow);
}

ZRQSlotHeader decodeSlotHeader(const uint8_t* in) {
  ZRQSlotHeader s{};
  s.inUse = in[0];
  s.slotNumber = get32(in + 4);
  s.time = get32(in + 8);
  s.length = get32(in + 12);
  s.overflow = get64(in + 16);
  return s;
}

// ---- Small helpers -------------------------------------------------------

bool isMemory(const ZRQueueContext* c) { return (c->openFlags & kZRQMemory) != 0; }
bool isShared(const ZRQueueContext* c) {
  return (c->openFlags & (kZRQMemory | kZRQShared)) == (kZRQMemory | kZRQShared);
}
bool isPrivate(const ZRQueueContext* c) { return isMemory(c) && !isShared(c); }

bool sizesValid(int64_t slotSize, int64_t slotCount) {
  return slotSize > kZRQSlotHeaderSize && slotSize <= kZRQSlotSizeMax && slotCount >= 2;
}

uint64_t storageBytesFor(int64_t slotSize, int64_t slotCount) {
  return static_cast<uint64_t>(kZRQStorageHeadSize) +
         static_cast<uint64_t>(slotSize) * static_cast<uint64_t>(slotCount);
}

int32_t dataArea(const ZRQueueContext* c) { return c->header.slotSize - kZRQSlotHeaderSize; }

uint64_t slotOffset(const ZRQueueContext* c, int32_t slot) {
  return static_cast<uint64_t>(kZRQStorageHeadSize) +
         static_cast<uint64_t>(slot) * static_cast<uint64_t>(c->header.slotSize);
}

bool slotValid(const ZRQueueContext* c, int32_t slot) {
  return slot >= 0 && slot < c->header.slotCount;
}

// A descriptor field of 0 reads as "none" (a fresh context is zero-filled):
// never keep a real descriptor there.
int keepAboveZero(int fd) {
  if (fd != 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  ::close(fd);
  return moved;
}

std::string overflowName(const char* name, int32_t slot) {
  char buffer[kOverflowNameSize];
  std::snprintf(buffer, sizeof buffer, "%s.%06d", name, slot);
  return buffer;
}

// "/ZRQ_<name>" with every '\\' and '/' made '_'; a name too long for the
// system keeps its head and ends in a hash of the whole.
std::string segmentName(const char* name) {
  std::string mapped = std::string(kStoragePrefix) + name;
  std::replace(mapped.begin(), mapped.end(), '\\', '_');
  std::replace(mapped.begin(), mapped.end(), '/', '_');
  if (mapped.size() > kShmNameMax) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(ZRWLibTextHash(0, mapped.c_str())));
    mapped.resize(kShmNameMax - std::strlen(tail));
    mapped += tail;
  }
  return "/" + mapped;
}

int flockRetry(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads up to n bytes at offset; the count read (short at the end of the
// file), or -1 on an error.
ssize_t readAt(int fd, void* out, std::size_t n, uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t*>(out) + done, n - done,
                              static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Writes all n bytes through write(bytes, count, done) (a write() or a
// pwrite() that returns how much went out), again after an interrupt.
template <typename Write>
bool writeWhole(const void* data, std::size_t n, Write write) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = write(static_cast<const uint8_t*>(data) + done, n - done, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool writeAt(int fd, const void* data, std::size_t n, uint64_t offset) {
  return writeWhole(data, n, [fd, offset](const uint8_t* p, std::size_t count, std::size_t done) {
    return ::pwrite(fd, p, count, static_cast<off_t>(offset + done));
  });
}

// Usable length of a memory queue's storage.
uint64_t memoryBytes(const ZRQueueContext* c) {
  if (isPrivate(c)) return c->privateQueue != nullptr ? c->privateQueue->storageBytes : 0;
  return c->mappedBytes;
}

// Raw access to the storage at offset: 0, or readError / writeError.
int storageRead(const ZRQueueContext* c, uint64_t offset, void* out, std::size_t n, int readError) {
  if (isMemory(c)) {
    if (c->memoryBase == nullptr || offset + n > memoryBytes(c)) return kZRQErrInvalid;
    std::memcpy(out, c->memoryBase + offset, n);
    return 0;
  }
  return readAt(c->fd, out, n, offset) == static_cast<ssize_t>(n) ? 0 : readError;
}

int storageWrite(const ZRQueueContext* c, uint64_t offset, const void* data, std::size_t n,
                 int writeError) {
  if (isMemory(c)) {
    if (c->memoryBase == nullptr || offset + n > memoryBytes(c)) return kZRQErrInvalid;
    std::memcpy(c->memoryBase + offset, data, n);
    return 0;
  }
  return writeAt(c->fd, data, n, offset) ? 0 : writeError;
}

// Writes an encoded record. In memory its words are stored one by one as
// atomics, for a waiting reader looks at the indexes without the lock.
int recordWrite(const ZRQueueContext* c, uint64_t offset, const ZRQRecord& record, int writeError) {
  uint8_t raw[kRecordSize];
  encodeRecord(record, raw);
  if (!isMemory(c)) return storageWrite(c, offset, raw, kRecordSize, writeError);
  if (c->memoryBase == nullptr || offset + kRecordSize > memoryBytes(c)) return kZRQErrInvalid;
  for (std::size_t at = 0; at < kRecordSize; at += 4) {
    uint32_t word;
    std::memcpy(&word, raw + at, 4);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(c->memoryBase + offset + at))
        .store(word, std::memory_order_release);
  }
  return 0;
}

int readSlotHeaderInto(const ZRQueueContext* c, int32_t slot, ZRQSlotHeader& out) {
  if (!slotValid(c, slot)) return kZRQErrInvalid;
  uint8_t raw[kZRQSlotHeaderSize];
  const int rc = storageRead(c, slotOffset(c, slot), raw, sizeof raw, kZRQErrReadPart);
  if (rc != 0) return rc;
  out = decodeSlotHeader(raw);
  return 0;
}

ZRQPrivateQueue::Overflow* overflowOf(const ZRQueueContext* c, int32_t slot) {
  if (!isPrivate(c) || c->privateQueue == nullptr || !c->privateQueue->overflow ||
      !slotValid(c, slot)) {
    return nullptr;
  }
  return &c->privateQueue->overflow[static_cast<std::size_t>(slot)];
}

// Long entries follow one another through the queue: a freed buffer of up
// to this size is kept for the next one instead of going back to the heap.
constexpr int64_t kSpareMax = 1 << 20;

// Frees a slot's overflow buffer, or keeps it as the spare.
void releaseOverflow(ZRQPrivateQueue* pq, ZRQPrivateQueue::Overflow& overflow) {
  if (overflow.data && overflow.capacity <= kSpareMax && overflow.capacity > pq->spare.capacity) {
    pq->spare.data = std::move(overflow.data);
    pq->spare.capacity = overflow.capacity;
  }
  overflow.data.reset();
  overflow.length = 0;
  overflow.capacity = 0;
}

// A buffer for an entry of length bytes: the spare when it is large enough.
bool takeOverflow(ZRQPrivateQueue* pq, ZRQPrivateQueue::Overflow& overflow, int32_t length) {
  const int64_t needed = static_cast<int64_t>(length) + kMemorySlack;
  if (pq->spare.data && pq->spare.capacity >= needed) {
    overflow.data = std::move(pq->spare.data);
    overflow.capacity = pq->spare.capacity;
    pq->spare.capacity = 0;
  } else {
    overflow.data.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(needed)]);
    if (!overflow.data) return false;
    overflow.capacity = needed;
  }
  overflow.length = length;
  return true;
}

// ---- Wake-up words --------------------------------------------------------

// Counts a write and wakes the sleepers, if any; without wake, a sleeper
// stays asleep and announced (a reader that looks, or is about to sleep,
// still sees the word move).
void bumpWakeWord(uint32_t* word, bool shared, bool wake = true) {
  std::atomic_ref<uint32_t> w(*word);
  uint32_t old = w.load(std::memory_order_relaxed);
  const auto next = [wake](uint32_t was) {
    return ((was + 1) & ~kSleeperBit) | (wake ? 0 : was & kSleeperBit);
  };
  while (!w.compare_exchange_weak(old, next(old), std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  if (wake && (old & kSleeperBit) != 0) ZRWThreadWakeWord(word, INT32_MAX, shared);
}

std::string wakeSegmentName(const struct stat& queue) {
  char name[64];
  std::snprintf(name, sizeof name, "/%s%llx_%llx", kWakePrefix,
                static_cast<unsigned long long>(queue.st_dev), static_cast<unsigned long long>(queue.st_ino));
  return name;
}

// Opens (or makes) the wake-up segment of the queue whose storage is open
// on storageFd. Without one the queue still works, looked at every 10 ms.
void openWake(ZRQueueContext* c, int storageFd) {
  struct stat queue {};
  if (::fstat(storageFd, &queue) != 0) return;
  auto wake = std::make_unique<ZRQWakeSegment>();
  wake->name = wakeSegmentName(queue);
  // A closer may remove the segment between its opening here and the lock:
  // such a segment is left for a fresh one.
  for (int attempt = 0; attempt < kSegmentOpenAttempts && wake->fd < 0; ++attempt) {
    int fd = ::shm_open(wake->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fd = keepAboveZero(fd);
    if (fd < 0) return;
    struct stat st {};
    if (flockRetry(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      return;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (st.st_size < static_cast<off_t>(kWakeBytes) && ::ftruncate(fd, static_cast<off_t>(kWakeBytes)) != 0) {
      ::close(fd);
      return;
    }
    wake->fd = fd;
  }
  if (wake->fd < 0) return;
  void* mapped = ::mmap(nullptr, kWakeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, wake->fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(wake->fd);
    return;
  }
  wake->mapped = mapped;
  wake->word = static_cast<uint32_t*>(mapped);
  c->wake = wake.release();
}

void closeWake(ZRQueueContext* c) {
  ZRQWakeSegment* wake = c->wake;
  c->wake = nullptr;
  if (wake == nullptr) return;
  if (wake->mapped != nullptr) ::munmap(wake->mapped, kWakeBytes);
  struct stat st {};
  if (flockRetry(wake->fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(wake->fd, &st) == 0 && st.st_nlink > 0) {
    ::shm_unlink(wake->name.c_str());
  }
  ::close(wake->fd);
  delete wake;
}

// The adaptive look before sleeping of the queue's readers in this process.
std::atomic<uint32_t>* lookOf(const ZRQueueContext* c) {
  if (isPrivate(c)) return c->privateQueue != nullptr ? &c->privateQueue->lookNs : nullptr;
  return c->wake != nullptr ? &c->wake->lookNs : nullptr;
}

// The queue's wake-up word, or null when it has none.
uint32_t* wakeWordOf(const ZRQueueContext* c) {
  if (isPrivate(c)) return c->privateQueue != nullptr ? &c->privateQueue->wakeWord : nullptr;
  return c->wake != nullptr ? c->wake->word : nullptr;
}

// ---- Opening -------------------------------------------------------------

int writeNewStorage(ZRQueueContext* c, int headerError, int writeError, int readError) {
  uint8_t raw[kHeaderSize];
  encodeHeader(c->header, raw);
  if (storageWrite(c, kHeaderOffset, raw, kHeaderSize, headerError) != 0) return headerError;
  const ZRQRecord fresh{-1, 0, {}};
  c->writeRecord = fresh;
  c->readRecord = fresh;
  if (recordWrite(c, kWriteRecordOffset, fresh, writeError) != 0) return writeError;
  if (recordWrite(c, kReadRecordOffset, fresh, readError) != 0) return readError;
  return 0;
}

int openFile(ZRQueueContext* c) {
  ZRWResourceOpen(&c->mutex, kZRWResourceCreate, c->name);  // a missing lock is retried per operation
  const ZRQueueLockGuard guard(c);

  int fd = ::open(c->name, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    c->fd = keepAboveZero(fd);
    if (c->fd < 0) return kZRQErrHeaderRead;
    struct stat st {};
    if (::fstat(c->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(kZRQStorageHeadSize)) {
      return kZRQErrHeaderRead;
    }
    uint8_t raw[kHeaderSize];
    if (readAt(c->fd, raw, sizeof raw, kHeaderOffset) != static_cast<ssize_t>(sizeof raw)) {
      return kZRQErrHeaderRead;
    }
    const ZRQHeader stored = decodeHeader(raw);
    if (stored.slotSize < 0 || stored.slotCount < 0) return kZRQErrHeaderRead;
    const int32_t size = stored.slotSize > 0 ? stored.slotSize : c->slotSize;
    const int32_t count = stored.slotCount > 0 ? stored.slotCount : c->slotCount;
    if ((stored.slotSize > 0 && !sizesValid(stored.slotSize, 2)) ||
        (stored.slotCount > 0 && stored.slotCount < 2)) {
      return kZRQErrHeaderRead;
    }
    if (!sizesValid(size, count)) return kZRQErrInvalid;
    c->header.slotSize = size;
    c->header.slotCount = count;
    c->slotSize = size;
    c->slotCount = count;
    openWake(c, c->fd);
    return 0;
  }
  if (errno != ENOENT) return kZRQErrHeaderRead;
  if ((c->openFlags & kZRQNoCreate) != 0) return kZRQErrNoFile;
  if (c->slotSize <= 0 || c->slotCount <= 0) return kZRQErrNoSize;
  if (!sizesValid(c->slotSize, c->slotCount)) return kZRQErrInvalid;

  fd = ::open(c->name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return kZRQErrCreate;
  c->fd = keepAboveZero(fd);
  if (c->fd < 0) return kZRQErrCreate;
  c->header.slotSize = c->slotSize;
  c->header.slotCount = c->slotCount;
  const int rc = writeNewStorage(c, kZRQErrCreateHeader, kZRQErrCreateWrite, kZRQErrCreateRead);
  // A file this open made but could not set up would only ever fail later opens.
  if (rc != 0) {
    ::unlink(c->name);
    return rc;
  }
  openWake(c, c->fd);
  return 0;
}

int openPrivate(ZRQueueContext* c) {
  if (!sizesValid(c->slotSize, c->slotCount)) return kZRQErrInvalid;
  auto* pq = new (std::nothrow) ZRQPrivateQueue;
  if (pq == nullptr) return kZRQErrNoMemory;
  c->privateQueue = pq;
  const uint64_t bytes = storageBytesFor(c->slotSize, c->slotCount);
  pq->storage = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(bytes + kMemorySlack), 1));
  if (pq->storage == nullptr) return kZRQErrNoMemory;
  pq->storageBytes = bytes;
  if ((c->openFlags & kZRQOverflow) != 0) {
    pq->overflow.reset(new (std::nothrow) ZRQPrivateQueue::Overflow[static_cast<std::size_t>(c->slotCount)]);
    if (!pq->overflow) return kZRQErrNoMemory;
  }
  c->memoryBase = pq->storage;
  c->header.slotSize = c->slotSize;
  c->header.slotCount = c->slotCount;
  const ZRQueueLockGuard guard(c);
  return writeNewStorage(c, kZRQErrWritePart, kZRQErrWritePart, kZRQErrWritePart);
}

int openShared(ZRQueueContext* c) {
  if ((c->openFlags & kZRQOverflow) != 0) return kZRQErrInvalid;
  ZRWResourceOpen(&c->mutex, kZRWResourceCreate, c->name);
  const ZRQueueLockGuard guard(c);

  const std::string object = segmentName(c->name);
  struct stat st {};
  bool alone = false;
  // A closer, or an opener clearing abandoned segments, may remove the
  // segment between its opening here and the lock: such a segment is left
  // for a fresh one.
  for (int attempt = 0; attempt < kSegmentOpenAttempts && c->mapping <= 0; ++attempt) {
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
      fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return kZRQErrShmOpen;
    fd = keepAboveZero(fd);
    if (fd < 0) return kZRQErrShmOpen;
    // Every opener holds a shared lock on the segment. One that finds nobody
    // else holding it has a segment no live process uses (just made, or left
    // by processes that ended): it starts it afresh, as a named mapping
    // vanishes with its last user.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      return kZRQErrShmOpen;
    }
    alone = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
    if (flockRetry(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return kZRQErrShmOpen;
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    c->mapping = fd;
  }
  if (c->mapping <= 0) {
    c->mapping = 0;
    return kZRQErrShmOpen;
  }

  uint64_t bytes = 0;
  if (alone) {
    if (!sizesValid(c->slotSize, c->slotCount)) return kZRQErrInvalid;
    bytes = storageBytesFor(c->slotSize, c->slotCount) + kMemorySlack;
    if (::ftruncate(c->mapping, 0) != 0 || ::ftruncate(c->mapping, static_cast<off_t>(bytes)) != 0) {
      return kZRQErrShmOpen;
    }
  } else {
    if (st.st_size < static_cast<off_t>(kZRQStorageHeadSize)) return kZRQErrShmOpen;
    bytes = static_cast<uint64_t>(st.st_size);
  }
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                        c->mapping, 0);
  if (mapped == MAP_FAILED) return kZRQErrShmMap;
  c->memoryBase = static_cast<uint8_t*>(mapped);
  c->mappedBytes = bytes;
  openWake(c, c->mapping);

  if (alone) {
    c->header.slotSize = c->slotSize;
    c->header.slotCount = c->slotCount;
    return writeNewStorage(c, kZRQErrWritePart, kZRQErrWritePart, kZRQErrWritePart);
  }
  // The sizes stored in the segment rule, checked against its real length.
  const ZRQHeader stored = decodeHeader(c->memoryBase + kHeaderOffset);
  if (!sizesValid(stored.slotSize, stored.slotCount) ||
      storageBytesFor(stored.slotSize, stored.slotCount) > bytes) {
    return kZRQErrShmOpen;
  }
  c->header.slotSize = stored.slotSize;
  c->header.slotCount = stored.slotCount;
  c->slotSize = stored.slotSize;
  c->slotCount = stored.slotCount;
  return 0;
}

// Gives back whatever the context holds; the caller holds the lock when it
// has one. Leaves the lock itself alone.
void releaseStorage(ZRQueueContext* c) {
  closeWake(c);
  if (isMemory(c)) {
    if (isShared(c)) {
      if (c->memoryBase != nullptr) ::munmap(c->memoryBase, static_cast<std::size_t>(c->mappedBytes));
      if (c->mapping > 0) {
        // The last user removes the segment.
        struct stat st {};
        if (flockRetry(c->mapping, LOCK_EX | LOCK_NB) == 0 && ::fstat(c->mapping, &st) == 0 &&
            st.st_nlink > 0) {
          ::shm_unlink(segmentName(c->name).c_str());
        }
        ::close(c->mapping);
      }
    }
    // A private queue's block goes with its lock, after the unlock.
  } else if (c->fd > 0) {
    ::close(c->fd);
  }
  if (!isPrivate(c)) c->memoryBase = nullptr;
  c->mapping = 0;
  c->mappedBytes = 0;
  c->fd = 0;
}

void releaseLock(ZRQueueContext* c) {
  if (isPrivate(c)) {
    delete c->privateQueue;
    c->privateQueue = nullptr;
    c->memoryBase = nullptr;
  } else if (c->mutex.open == 1) {
    ZRWResourceClose(&c->mutex, 0);
  }
}

}  // namespace

// ---- Public operations -----------------------------------------------------

bool ZRQueueIsOverflowEntry(const ZRQueueContext* context, const ZRQSlotHeader& header) {
  return (context->openFlags & kZRQOverflow) != 0 && header.length > dataArea(context);
}

bool ZRQueueIsOpen(const ZRQueueContext* context) {
  if (context == nullptr) return false;
  return isMemory(context) ? context->memoryBase != nullptr : context->fd > 0;
}

int ZRQueueOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount) {
  if (context == nullptr) return kZRQErrNotOpen;
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  if (name == nullptr) name = "";
  const std::size_t length = ::strnlen(name, kZRQNameSize);
  if (length >= static_cast<std::size_t>(kZRQNameSize)) return kZRQErrNameTooLong;
  context->openFlags = openFlags;
  if (!isPrivate(context) && length == 0) {
    context->openFlags = 0;
    return kZRQErrInvalid;
  }
  std::memcpy(context->name, name, length);
  context->slotSize = std::min(slotSize, kZRQSlotSizeMax);
  context->slotCount = slotCount;

  if (!isPrivate(context)) {
    // What killed processes left of their queues: segments and named mutexes.
    const char* const left[] = {kStoragePrefix, kWakePrefix, ZRWResourceMutexPrefix()};
    ZRWResourceRemoveUnused(left, static_cast<int>(std::size(left)));
  }
  int rc;
  if (!isMemory(context)) {
    rc = openFile(context);
  } else if (isPrivate(context)) {
    rc = openPrivate(context);
  } else {
    rc = openShared(context);
  }
  if (rc != 0) {
    releaseStorage(context);
    releaseLock(context);
    std::memset(static_cast<void*>(context), 0, sizeof *context);
  }
  return rc;
}

int ZRQueueClose(ZRQueueContext* context) {
  if (!ZRQueueIsOpen(context)) return kZRQErrNotOpen;
  const bool locked = ZRQueueLock(context) == 0;
  releaseStorage(context);
  if (locked) ZRQueueUnlock(context);
  releaseLock(context);
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  return 0;
}

int ZRQueueRemoveFiles(int32_t flags, const char* name, int32_t count) {
  if (name == nullptr || name[0] == '\0') return kZRQErrInvalid;
  if ((flags & 0x1) != 0) ::unlink(name);
  if ((flags & 0x2) != 0) {
    for (int32_t slot = 0; slot < count; ++slot) ::unlink(overflowName(name, slot).c_str());
  }
  return 0;
}

int ZRQueueLock(ZRQueueContext* context) {
  if (context == nullptr) return kZRQErrNotOpen;
  if (isPrivate(context)) {
    if (context->privateQueue == nullptr) return kZRQErrNotOpen;
    context->privateQueue->lock.lock();
    return 0;
  }
  const int rc = ZRWResourceLock(&context->mutex, 0, 0);
  if (rc == 0) return 0;
  // Not fatal: a fresh mutex for the next operation; this one goes on without.
  ZRWResourceClose(&context->mutex, 0);
  ZRWResourceOpen(&context->mutex, kZRWResourceCreate, context->name);
  return rc;
}

int ZRQueueUnlock(ZRQueueContext* context) {
  if (context == nullptr) return kZRQErrNotOpen;
  if (isPrivate(context)) {
    if (context->privateQueue == nullptr) return kZRQErrNotOpen;
    context->privateQueue->lock.unlock();
    return 0;
  }
  return ZRWResourceUnlock(&context->mutex, 0);
}

int ZRQueueReadPart(ZRQueueContext* context, int part, int32_t slot) {
  uint8_t raw[kZRQSlotHeaderSize];
  switch (part) {
    case kZRQPartHeader:
      if (int rc = storageRead(context, kHeaderOffset, raw, kHeaderSize, kZRQErrReadPart); rc != 0) return rc;
      context->header = decodeHeader(raw);
      return 0;
    case kZRQPartWriteRecord:
    case kZRQPartReadRecord: {
      const uint64_t offset = part == kZRQPartWriteRecord ? kWriteRecordOffset : kReadRecordOffset;
      if (int rc = storageRead(context, offset, raw, kRecordSize, kZRQErrReadPart); rc != 0) return rc;
      ZRQRecord& copy = part == kZRQPartWriteRecord ? context->writeRecord : context->readRecord;
      copy = decodeRecord(raw);
      // Indexes come from storage another process may have spoilt.
      if (copy.index < -1 || copy.index >= context->header.slotCount) return kZRQErrReadPart;
      return 0;
    }
    case kZRQPartSlotHeader:
      return readSlotHeaderInto(context, slot, context->slotHeader);
    default:
      return kZRQErrInvalid;
  }
}

int ZRQueueWritePart(ZRQueueContext* context, int part, int32_t slot) {
  uint8_t raw[kZRQSlotHeaderSize];
  switch (part) {
    case kZRQPartHeader:
      encodeHeader(context->header, raw);
      return storageWrite(context, kHeaderOffset, raw, kHeaderSize, kZRQErrWritePart);
    case kZRQPartWriteRecord:
      return recordWrite(context, kWriteRecordOffset, context->writeRecord, kZRQErrWritePart);
    case kZRQPartReadRecord:
      return recordWrite(context, kReadRecordOffset, context->readRecord, kZRQErrWritePart);
    case kZRQPartSlotHeader:
      if (!slotValid(context, slot)) return kZRQErrInvalid;
      encodeSlotHeader(context->slotHeader, raw);
      return storageWrite(context, slotOffset(context, slot), raw, kZRQSlotHeaderSize, kZRQErrWritePart);
    default:
      return kZRQErrInvalid;
  }
}

int ZRQueueWriteData(ZRQueueContext* context, int32_t slot, const void* data) {
  if (!slotValid(context, slot)) return kZRQErrInvalid;
  const int32_t area = dataArea(context);
  const int32_t length = std::max(context->slotHeader.length, 0);
  const uint64_t offset = slotOffset(context, slot) + kZRQSlotHeaderSize;
  const auto* bytes = static_cast<const uint8_t*>(data);

  if (length <= area) {
    if (isMemory(context)) {
      // Only the entry's own bytes are ever read back, so memory needs no padding.
      return storageWrite(context, offset, bytes, static_cast<std::size_t>(length), kZRQErrWriteData);
    }
    // A file's slots are written whole, so the file keeps its shape.
    if (!writeAt(context->fd, bytes, static_cast<std::size_t>(length), offset) ||
        !writeAt(context->fd, kZeros.data(), static_cast<std::size_t>(area - length), offset + length)) {
      return kZRQErrWriteData;
    }
    return 0;
  }

  if (isMemory(context)) {
    ZRQPrivateQueue::Overflow* overflow = overflowOf(context, slot);
    if (overflow == nullptr) return kZRQErrInvalid;
    releaseOverflow(context->privateQueue, *overflow);
    if (!takeOverflow(context->privateQueue, *overflow, length)) return kZRQErrOverflowMemory;
    std::memcpy(overflow->data.get(), bytes, static_cast<std::size_t>(length));
    context->slotHeader.overflow = reinterpret_cast<uintptr_t>(overflow->data.get());
    return ZRQueueWritePart(context, kZRQPartSlotHeader, slot);
  }

  if (!writeAt(context->fd, bytes, static_cast<std::size_t>(area), offset)) return kZRQErrWriteSlotPart;
  const std::string path = overflowName(context->name, slot);
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return kZRQErrOverflowCreate;
  const bool written = ZRWFileWriteAll(fd, bytes, static_cast<std::size_t>(length));
  const bool closed = ::close(fd) == 0;
  return written && closed ? 0 : kZRQErrOverflowWrite;
}

int ZRQueueReadData(ZRQueueContext* context, int32_t slot, void* buffer, int32_t size) {
  if (!slotValid(context, slot)) return kZRQErrInvalid;
  const ZRQSlotHeader& h = context->slotHeader;
  const int32_t area = dataArea(context);
  int32_t n = std::min(std::max(size, 0), std::max(h.length, 0));
  if ((context->openFlags & kZRQOverflow) == 0) n = std::min(n, area);
  const uint64_t offset = slotOffset(context, slot) + kZRQSlotHeaderSize;

  if (isMemory(context)) {
    if (ZRQueueIsOverflowEntry(context, h)) {
      const ZRQPrivateQueue::Overflow* overflow = overflowOf(context, slot);
      if (overflow == nullptr || !overflow->data) return kZRQErrNoOverflowBuffer;
      n = std::min(n, overflow->length);
      std::memcpy(buffer, overflow->data.get(), static_cast<std::size_t>(n));
      return n;
    }
    const int rc = storageRead(context, offset, buffer, static_cast<std::size_t>(n), kZRQErrReadData);
    return rc != 0 ? rc : n;
  }

  if (n <= area) {
    const ssize_t got = readAt(context->fd, buffer, static_cast<std::size_t>(n), offset);
    return got == n ? n : kZRQErrReadData;
  }

  const std::string path = overflowName(context->name, slot);
  int rc = kZRQErrOverflowOpen;
  for (int attempt = 0; attempt < kOverflowReadAttempts; ++attempt) {
    if (attempt > 0) ZRWSleepMs(kOverflowRetryMs);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      rc = kZRQErrOverflowOpen;
      continue;
    }
    const ssize_t got = readAt(fd, buffer, static_cast<std::size_t>(n), 0);
    ::close(fd);
    if (got == n) return n;
    rc = kZRQErrOverflowShort;
  }
  // What the slot holds is the best there is: the head of the entry.
  const std::size_t head = static_cast<std::size_t>(std::min({32, area, std::max(size, 0)}));
  std::memset(buffer, 0, static_cast<std::size_t>(std::max(size, 0)));
  if (readAt(context->fd, buffer, head, offset) < 0) std::memset(buffer, 0, head);
  return rc;
}

void ZRQueueKeepOverflow(ZRQueueContext* context, int32_t slot) {
  if (!isMemory(context)) {
    ::unlink(overflowName(context->name, slot).c_str());
    return;
  }
  context->slotHeader.overflow = 0;
  context->keptOverflow = slot + 1;
}

void ZRQueueReleaseKept(ZRQueueContext* context) {
  if (context->keptOverflow <= 0) return;
  const int32_t slot = context->keptOverflow - 1;
  context->keptOverflow = 0;
  ZRQSlotHeader h{};
  if (readSlotHeaderInto(context, slot, h) == 0 && h.inUse != 0) return;  // a new entry owns it now
  if (ZRQPrivateQueue::Overflow* overflow = overflowOf(context, slot)) {
    releaseOverflow(context->privateQueue, *overflow);
  }
}

void ZRQueueRestoreKept(ZRQueueContext* context, int32_t slot) {
  if (context->keptOverflow != slot + 1) return;
  context->keptOverflow = 0;
  if (const ZRQPrivateQueue::Overflow* overflow = overflowOf(context, slot); overflow && overflow->data) {
    context->slotHeader.overflow = reinterpret_cast<uintptr_t>(overflow->data.get());
  }
}

void ZRQueueDropOverflow(ZRQueueContext* context, int32_t slot) {
  if (ZRQPrivateQueue::Overflow* overflow = overflowOf(context, slot)) {
    releaseOverflow(context->privateQueue, *overflow);
  }
}

void ZRQueueSignalWritten(ZRQueueContext* context) {
  if (context == nullptr) return;
  if (uint32_t* word = wakeWordOf(context)) bumpWakeWord(word, !isPrivate(context));
}

void ZRQueueCountWritten(ZRQueueContext* context) {
  if (context == nullptr) return;
  if (uint32_t* word = wakeWordOf(context)) bumpWakeWord(word, !isPrivate(context), false);
}

namespace {

// The storage's write and read indexes, read without the lock: only a hint
// for a waiting reader, who then reads the queue properly.
bool looksEmpty(const ZRQueueContext* c) {
  uint8_t raw[kReadRecordOffset + kRecordSize - kWriteRecordOffset];
  if (isMemory(c)) {
    for (std::size_t at = 0; at < sizeof raw; at += 4) {
      const uint32_t word = std::atomic_ref<uint32_t>(
          *reinterpret_cast<uint32_t*>(c->memoryBase + kWriteRecordOffset + at)).load(std::memory_order_acquire);
      std::memcpy(raw + at, &word, 4);
    }
  } else if (readAt(c->fd, raw, sizeof raw, kWriteRecordOffset) != static_cast<ssize_t>(sizeof raw)) {
    return false;  // let the reader find out what is wrong
  }
  return get32(raw) == get32(raw + (kReadRecordOffset - kWriteRecordOffset));
}

}  // namespace

bool ZRQueueLooksEmpty(const ZRQueueContext* context) {
  return !ZRQueueIsOpen(context) || looksEmpty(context);
}

namespace {

// Looks at the word without sleeping for a short while: true when it moved.
// Every few turns the look offers its CPU to a thread waiting for one: the
// thread the reader has just woken (to write the very entry it waits for)
// is often placed on the reader's own CPU, and would otherwise wait out the
// look (measured: sequential round trips slower than with no look at all).
bool wordMovesSoon(const std::atomic_ref<uint32_t>& w, uint32_t seen,
                   std::chrono::steady_clock::time_point until) {
  for (unsigned turn = 0;; ++turn) {
    if (w.load(std::memory_order_acquire) != seen) return true;
    if ((turn & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
    if ((turn & 7) == 7) {
      ZRWThreadYield();
    } else {
      ZRWThreadRelax();
    }
  }
}

}  // namespace

int ZRQueueWaitWritten(ZRQueueContext* context, int32_t milliseconds) {
  return ZRQueueWaitWrittenUnless(context, milliseconds, nullptr);
}

int ZRQueueWaitWrittenUnless(ZRQueueContext* context, int32_t milliseconds, const int32_t* stop) {
  if (!ZRQueueIsOpen(context)) return kZRQErrNotOpen;
  // Read after the wake-up word: a stop set after that read moves the word
  // (the setter signals), so the sleep below ends at once.
  const auto stopped = [stop] {
    return stop != nullptr &&
           std::atomic_ref<int32_t>(*const_cast<int32_t*>(stop)).load(std::memory_order_seq_cst) != 0;
  };
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(std::max(milliseconds, 0));
  // A private queue is written only through this library, which always
  // signals; another process may write a file or shared-memory queue
  // without doing so.
  const bool mustLook = !isPrivate(context);
  const auto pause = std::chrono::milliseconds(kPollStepMs);
  uint32_t* const word = wakeWordOf(context);
  std::atomic<uint32_t>* const look = ZRWThreadMayLook() ? lookOf(context) : nullptr;
  bool looked = look == nullptr;
  // The look for the next wait, from how this one ended.
  const auto settle = [&](bool came) {
    if (look == nullptr) return;
    if (came && Clock::now() - start < kShortWait) {
      look->store(kLookMostNs, std::memory_order_relaxed);
    } else {
      const uint32_t half = look->load(std::memory_order_relaxed) / 2;
      look->store(half < kLookLeastNs ? 0 : half, std::memory_order_relaxed);
    }
  };

  for (;;) {
    if (word == nullptr) {
      if (!looksEmpty(context)) return 0;
      const auto now = Clock::now();
      if (now >= deadline || stopped()) return kZRQErrEmpty;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ZRWSleepMs(static_cast<int32_t>(std::clamp<long long>(left, 1, kPollStepMs)));
      continue;
    }
    const std::atomic_ref<uint32_t> w(*word);
    uint32_t seen = w.load(std::memory_order_seq_cst);
    if (!looksEmpty(context)) {
      settle(true);
      return 0;
    }
    const auto now = Clock::now();
    if (now >= deadline || stopped()) {
      settle(false);
      return kZRQErrEmpty;
    }
    if (!looked) {
      looked = true;
      const uint32_t budget = look->load(std::memory_order_relaxed);
      if (budget > 0) {
        wordMovesSoon(w, seen, std::min(deadline, now + std::chrono::nanoseconds(budget)));
        continue;
      }
    }
    // Announce the sleeper; a write in between changes the word and the
    // queue is looked at again.
    if ((seen & kSleeperBit) == 0) {
      if (!w.compare_exchange_strong(seen, seen | kSleeperBit, std::memory_order_seq_cst)) continue;
      seen |= kSleeperBit;
    }
    const auto until = mustLook ? std::min(deadline, now + pause) : deadline;
    if (!ZRWThreadWaitWord(word, seen, until, !isPrivate(context))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      ZRWSleepMs(static_cast<int32_t>(std::clamp<long long>(left, 1, kPollStepMs)));
    }
  }
}
