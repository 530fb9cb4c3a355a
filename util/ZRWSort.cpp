/*
 * Sorts fixed-size records in place, in memory, through a file descriptor or through a stdio
 * stream, by a list of typed keys. An entry point picks comb or Shell sort and passes through
 * sortMemory or sortFile, which check the arguments, allocate scratch space and wrap the records
 * in a store. The algorithms know only the store's compareSwap(i, j): negative is an error that
 * ends the sort, 0 means left alone, 1 means swapped. Both stores leave the ordering decision to
 * ZRWSortCompareSwap, so every variant orders alike. Neither algorithm keeps equal records in
 * their earlier order.
 */
#include "ZRWSort.h"

#include "ZRWPlatform.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// These are negated general error numbers (12 is kENOMEM, 22 is kEINVAL), so callers can read them
// like the translated system errors returned beside them.
constexpr int kNoMemory = -12;
constexpr int kInvalid = -22;
constexpr int kShortIo = -static_cast<int>(zrw_errno::kEIO);

// Width in bytes of a key's value in the record, or -1 for a type that is not
// known (such keys are ignored).
int64_t keyWidth(const ZRWSortKey& key) {
  // For type 0 the width is the caller's length and may be negative; checkKey tells that case from
  // the -1 of an unknown type. Types 9 and -9 count only the pointer stored in the record, not the
  // data it points to.
  switch (key.type) {
    case 0: return key.length;
    case 1: case -1: return 2;
    case 2: case -2: return 4;
    case 3: return 4;
    case 4: case 7: case -7: return 8;
    case 5: case -5: return 1;
    case 6: case -6: return 8;
    case 9: case -9: return static_cast<int64_t>(sizeof(const void*));
    default: return -1;
  }
}

enum class KeyState { kIgnored, kValid, kOutside };

// The order of the tests matters: a key with order 0 or an unknown type is ignored before its
// offset is looked at, so a bad offset there is no error. The sum is taken in 64 bits so that a
// large offset cannot overflow. With a record of 10 bytes, a type 2 key at offset 6 fits (6 + 4 =
// 10), while one at offset 8 is outside (12).
KeyState checkKey(const ZRWSortKey& key, int32_t recordSize) {
  if (key.order == 0) return KeyState::kIgnored;
  const int64_t width = keyWidth(key);
  if (width < 0 && key.type != 0) return KeyState::kIgnored;
  // For type -9 the length counts the bytes behind the pointer, so the width test below would not
  // catch a negative one.
  if (key.type == -9 && key.length < 0) return KeyState::kOutside;
  if (key.offset < 0 || width < 0) return KeyState::kOutside;
  if (static_cast<int64_t>(key.offset) + width > recordSize) return KeyState::kOutside;
  return KeyState::kValid;
}

// Key offsets need not be aligned for T, so the value is copied out rather than read through a
// cast pointer.
template <typename T>
T load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Two comparisons instead of a subtraction, which could overflow for far-apart integers. A
// floating-point NaN is neither below nor above anything, so it compares as equal.
template <typename T>
int threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. Bytes compare as
// unsigned, and a length of 0 makes the two sides equal.
int compareBytes(const void* a, const void* b, int32_t length) {
  if (length <= 0) return 0;
  const int r = std::memcmp(a, b, static_cast<std::size_t>(length));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// A null pointer sorts before every value it points to.
int compareNull(const void* a, const void* b) {
  // Callers come here only when at least one side is null, so a non-null a means that b is the
  // null one and a sorts after it.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  return 1;
}

// Expects a key that checkKey found valid, since it reads at the offset without a check of its
// own. The result is in ascending terms; the key's order is applied by ZRWSortCompareSwap.
int compareKey(const ZRWSortKey& key, const unsigned char* a, const unsigned char* b) {
  const unsigned char* va = a + key.offset;
  const unsigned char* vb = b + key.offset;
  switch (key.type) {
    case 0: return compareBytes(va, vb, key.length);
    case 1: return threeWay(load<int16_t>(va), load<int16_t>(vb));
    case -1: return threeWay(load<uint16_t>(va), load<uint16_t>(vb));
    case 2: return threeWay(load<int32_t>(va), load<int32_t>(vb));
    case -2: return threeWay(load<uint32_t>(va), load<uint32_t>(vb));
    case 3: return threeWay(load<float>(va), load<float>(vb));
    case 4: case 7: case -7: return threeWay(load<double>(va), load<double>(vb));
    case 5: return threeWay(load<int8_t>(va), load<int8_t>(vb));
    case -5: return threeWay(load<uint8_t>(va), load<uint8_t>(vb));
    case 6: return threeWay(load<int64_t>(va), load<int64_t>(vb));
    case -6: return threeWay(load<uint64_t>(va), load<uint64_t>(vb));
    case 9: {
      const auto* sa = load<const char*>(va);
      const auto* sb = load<const char*>(vb);
      if (sa == nullptr || sb == nullptr) return compareNull(sa, sb);
      const int r = std::strcmp(sa, sb);
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case -9: {
      const auto* pa = load<const void*>(va);
      const auto* pb = load<const void*>(vb);
      if (pa == nullptr || pb == nullptr) return compareNull(pa, pb);
      return compareBytes(pa, pb, key.length);
    }
    default: return 0;
  }
}

// Runs before any record is touched, so a key outside the record fails the whole sort with -22
// rather than being skipped halfway. A count of 0 or less passes here and the callers then treat
// it as nothing to sort. Zero keys are valid too: no pair is ever swapped.
int checkArguments(int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount, int32_t first,
                   int64_t count) {
  if (recordSize < 1 || keyCount < 0 || first < 0) return kInvalid;
  if (keyCount > 0 && keys == nullptr) return kInvalid;
  if (count > 0 && static_cast<int64_t>(first) + count > INT32_MAX) return kInvalid;
  for (int32_t k = 0; k < keyCount; ++k) {
    if (checkKey(keys[k], recordSize) == KeyState::kOutside) return kInvalid;
  }
  return 0;
}

// Gives null instead of throwing, which the callers turn into -12. The bytes are uninitialised;
// they serve only as scratch space that is written before it is read.
std::unique_ptr<unsigned char[]> allocate(int64_t bytes) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow)
                                              unsigned char[static_cast<std::size_t>(bytes)]);
}

// errno is saved before anything else can change it. A value of 0 means the call failed without
// naming a cause, which is reported as -5.
int systemError() {
  const int e = errno;
  return e == 0 ? kShortIo : -ZRWPlatformErrno(e);
}

// Records in memory.
class MemoryStore {
 public:
  MemoryStore(void* records, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
              unsigned char* work)
      : records_(static_cast<unsigned char*>(records)),
        size_(recordSize),
        keys_(keys),
        keyCount_(keyCount),
        work_(work) {}

  // The indexes are 64-bit, so the byte offset i * size_ is computed in 64 bits even when records_
  // spans more than 2 GB.
  int compareSwap(int64_t i, int64_t j) {
    return ZRWSortCompareSwap(records_ + i * size_, records_ + j * size_, work_, size_, keys_,
                              keyCount_);
  }

 private:
  unsigned char* records_;
  int32_t size_;
  const ZRWSortKey* keys_;
  int32_t keyCount_;
  unsigned char* work_;
};

// Records in a file; Io supplies readAt and writeAt for one whole record.
template <typename Io>
class FileStore {
 public:
  FileStore(Io io, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
            unsigned char* buffer)
      : io_(io), size_(recordSize), keys_(keys), keyCount_(keyCount), buffer_(buffer) {}

  // The buffer holds three records: a, b and the work area for the swap. Both records are read for
  // each comparison, but written back only after a swap, so a pair already in order costs no
  // writes.
  int compareSwap(int64_t i, int64_t j) {
    unsigned char* a = buffer_;
    unsigned char* b = buffer_ + size_;
    unsigned char* work = buffer_ + 2 * static_cast<int64_t>(size_);
    int r = io_.readAt(a, size_, i * size_);
    if (r < 0) return r;
    r = io_.readAt(b, size_, j * size_);
    if (r < 0) return r;
    if (ZRWSortCompareSwap(a, b, work, size_, keys_, keyCount_) == 0) return 0;
    r = io_.writeAt(a, size_, i * size_);
    if (r < 0) return r;
    r = io_.writeAt(b, size_, j * size_);
    if (r < 0) return r;
    return 1;
  }

 private:
  Io io_;
  int32_t size_;
  const ZRWSortKey* keys_;
  int32_t keyCount_;
  unsigned char* buffer_;
};

struct FdIo {
  int fd;

  // pread may deliver less than asked, so the loop continues where it stopped: if 60 of 100 bytes
  // arrive, the next call asks for 40 at offset + 60. The descriptor's own file position is not
  // moved.
  int readAt(unsigned char* data, int32_t size, int64_t offset) const {
    int64_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd, data + done, static_cast<std::size_t>(size - done), offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError();
      }
      if (n == 0) return kShortIo;  // the record lies beyond the end of the file
      done += n;
    }
    return 0;
  }

  int writeAt(const unsigned char* data, int32_t size, int64_t offset) const {
    int64_t done = 0;
    while (done < size) {
      const ssize_t n =
          pwrite(fd, data + done, static_cast<std::size_t>(size - done), offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError();
      }
      if (n == 0) return kShortIo;
      done += n;
    }
    return 0;
  }
};

// Every transfer seeks first, which also meets the C rule that a stream needs a repositioning call
// between reading and writing. errno is cleared before each call so that systemError cannot report
// a leftover value.
struct StreamIo {
  std::FILE* stream;

  int seek(int64_t offset) const {
    errno = 0;
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : systemError();
  }

  int readAt(unsigned char* data, int32_t size, int64_t offset) const {
    if (const int r = seek(offset); r < 0) return r;
    errno = 0;
    const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(size), stream);
    if (n == static_cast<std::size_t>(size)) return 0;
    if (std::ferror(stream)) return systemError();
    // Clears the end-of-file mark so that it does not stay on the caller's stream.
    std::clearerr(stream);
    return kShortIo;  // the record lies beyond the end of the file
  }

  int writeAt(const unsigned char* data, int32_t size, int64_t offset) const {
    if (const int r = seek(offset); r < 0) return r;
    errno = 0;
    const std::size_t n = std::fwrite(data, 1, static_cast<std::size_t>(size), stream);
    return n == static_cast<std::size_t>(size) ? 0 : systemError();
  }
};

// Comb sort: the gap shrinks by 1.3 each pass (9 and 10 become 11); passes go
// on while the gap was above 1 or the last pass swapped anything.
template <typename Store>
int combSort(Store& store, int64_t first, int64_t count) {
  const int64_t end = first + count;
  int64_t gap = count;
  bool swapped = false;
  bool wide = false;
  do {
    // wide remembers the gap before it shrinks, so the loop cannot end on the pass that first
    // reaches gap 1. For 20 records the gaps run 15, 11, 8, 6, 4, 3, 2, 1, and then 1 again until
    // a pass swaps nothing. The end relies on compareSwap returning 0 for equal records.
    wide = gap > 1;
    gap = static_cast<int64_t>(static_cast<double>(gap) / 1.3);
    // 1 / 1.3 truncates to 0, which would compare each record with itself.
    if (gap == 0) gap = 1;
    if (gap == 9 || gap == 10) gap = 11;
    swapped = false;
    for (int64_t i = first; i + gap < end; ++i) {
      const int r = store.compareSwap(i, i + gap);
      if (r < 0) return r;
      if (r > 0) swapped = true;
    }
  } while (wide || swapped);
  return 0;
}

// Shell sort with the gaps count/2, count/4, ... 1.
template <typename Store>
int shellSort(Store& store, int64_t first, int64_t count) {
  const int64_t end = first + count;
  for (int64_t gap = count / 2; gap > 0; gap /= 2) {
    for (int64_t j = first + gap; j < end; ++j) {
      // Sinks record j towards the front in steps of gap until its neighbour is in order; the
      // records further down that chain were ordered by earlier steps, so the break loses nothing.
      // The bound on k - gap keeps records before first untouched. For 10 records the gaps are 5,
      // 2 and 1.
      for (int64_t k = j; k - gap >= first; k -= gap) {
        const int r = store.compareSwap(k - gap, k);
        if (r < 0) return r;
        if (r == 0) break;
      }
    }
  }
  return 0;
}

enum class Method { kComb, kShell };

int sortMemory(Method method, void* records, int32_t recordSize, const ZRWSortKey* keys,
               int32_t keyCount, int32_t first, int64_t count) {
  if (const int r = checkArguments(recordSize, keys, keyCount, first, count); r < 0) return r;
  // Tested after the arguments but before the pointer, so a null records is accepted when there is
  // nothing to sort, while bad keys are still reported.
  if (count < 2) return 0;
  if (records == nullptr) return kInvalid;
  auto work = allocate(recordSize);
  if (!work) return kNoMemory;
  MemoryStore store(records, recordSize, keys, keyCount, work.get());
  return method == Method::kComb ? combSort(store, first, count) : shellSort(store, first, count);
}

template <typename Io>
int sortFile(Method method, Io io, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
             int32_t first, int64_t count) {
  if (const int r = checkArguments(recordSize, keys, keyCount, first, count); r < 0) return r;
  if (count < 2) return 0;
  auto buffer = allocate(3 * static_cast<int64_t>(recordSize));
  if (!buffer) return kNoMemory;
  FileStore<Io> store(io, recordSize, keys, keyCount, buffer.get());
  return method == Method::kComb ? combSort(store, first, count) : shellSort(store, first, count);
}

int sortStream(Method method, std::FILE* stream, int32_t recordSize, const ZRWSortKey* keys,
               int32_t keyCount, int32_t first, int32_t count) {
  if (stream == nullptr) return kInvalid;
  const int r = sortFile(method, StreamIo{stream}, recordSize, keys, keyCount, first, count);
  if (r < 0) return r;
  // Writes may still sit in the stream's buffer, so a write error can first appear here; without
  // the flush the sort would report success too early.
  errno = 0;
  return std::fflush(stream) == 0 ? 0 : systemError();
}

// 1-based inclusive range -> 0-based first index and count.
bool rangeToIndex(int32_t first, int32_t last, int32_t& index, int64_t& count) {
  if (first < 1) return false;
  index = first - 1;
  count = static_cast<int64_t>(last) - first + 1;
  return true;
}

}  // namespace

// Puts two records in key order and returns 1 if it swapped them. The first key that differs
// decides; later keys count only on a tie. Called directly, it skips keys that do not fit the
// record, whereas the sorts refuse them beforehand. work must hold recordSize bytes and overlap
// neither record.
int ZRWSortCompareSwap(void* a, void* b, void* work, int32_t recordSize, const ZRWSortKey* keys,
                       int32_t keyCount) {
  if (a == nullptr || b == nullptr || work == nullptr || keys == nullptr || recordSize < 1) {
    return 0;
  }
  const auto* ra = static_cast<const unsigned char*>(a);
  const auto* rb = static_cast<const unsigned char*>(b);
  for (int32_t k = 0; k < keyCount; ++k) {
    const ZRWSortKey& key = keys[k];
    if (checkKey(key, recordSize) != KeyState::kValid) continue;
    const int c = compareKey(key, ra, rb);
    if (c == 0) continue;
    // A swap is due when the sign of c matches that of the order: with order 1 a larger a moves
    // back (c = 1), with order -1 a smaller a does (c = -1).
    if ((c > 0) != (key.order > 0)) return 0;
    const auto size = static_cast<std::size_t>(recordSize);
    std::memcpy(work, a, size);
    std::memcpy(a, b, size);
    std::memcpy(b, work, size);
    return 1;
  }
  return 0;
}

int ZRWSortComb(void* records, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                int32_t first, int32_t count) {
  return sortMemory(Method::kComb, records, recordSize, keys, keyCount, first, count);
}

int ZRWSortCombRange(void* records, int32_t /*ignored*/, int32_t recordSize,
                     const ZRWSortKey* keys, int32_t keyCount, int32_t first, int32_t last) {
  int32_t index = 0;
  int64_t count = 0;
  if (!rangeToIndex(first, last, index, count)) return kInvalid;
  return sortMemory(Method::kComb, records, recordSize, keys, keyCount, index, count);
}

// first counts records from 0 at the start of the file, not from the descriptor's current
// position.
int ZRWSortCombFd(int fd, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                  int32_t first, int32_t count) {
  return sortFile(Method::kComb, FdIo{fd}, recordSize, keys, keyCount, first, count);
}

int ZRWSortCombFile(std::FILE* stream, int32_t recordSize, const ZRWSortKey* keys,
                    int32_t keyCount, int32_t first, int32_t count) {
  return sortStream(Method::kComb, stream, recordSize, keys, keyCount, first, count);
}

int ZRWSortCombFdRange(int fd, int32_t /*ignored*/, int32_t recordSize, const ZRWSortKey* keys,
                       int32_t keyCount, int32_t first, int32_t last) {
  int32_t index = 0;
  int64_t count = 0;
  if (!rangeToIndex(first, last, index, count)) return kInvalid;
  return sortFile(Method::kComb, FdIo{fd}, recordSize, keys, keyCount, index, count);
}

int ZRWSortShell(void* records, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                 int32_t first, int32_t count) {
  return sortMemory(Method::kShell, records, recordSize, keys, keyCount, first, count);
}

int ZRWSortShellFd(int fd, int32_t recordSize, const ZRWSortKey* keys, int32_t keyCount,
                   int32_t first, int32_t count) {
  return sortFile(Method::kShell, FdIo{fd}, recordSize, keys, keyCount, first, count);
}

int ZRWSortShellFile(std::FILE* stream, int32_t recordSize, const ZRWSortKey* keys,
                     int32_t keyCount, int32_t first, int32_t count) {
  return sortStream(Method::kShell, stream, recordSize, keys, keyCount, first, count);
}
