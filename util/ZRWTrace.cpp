#include "ZRWTrace.h"

#include "ZRWDir.h"
#include "ZRWDirPath.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWTextOut.h"
#include "ZRWThread.h"
#include "ZRWTime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>
#include <pthread.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// How trace files live on Linux
//
// Every file a trace has open carries a shared flock. Removing an old
// generation first takes an exclusive flock without waiting: when another
// trace (of any process) still writes that file, the removal fails and the
// path joins the pending list and is tried again later: a trace never pulls
// a file away from under another writer. Removal never follows a symbolic
// link.
//
// A rotation opens the new file and moves it onto the old descriptor number
// (dup3), so a descriptor read by another thread never names a closed or
// reused file.
//
// With a named mutex, a thread that takes ZRWTraceLock first takes the
// trace's in-process lock and only then the named mutex through the record's
// mapping, and the writer thread (see "The writer" below) takes it through a
// mapping of its own. So at most one thread of a process waits on or holds
// each mapping, and closing and reopening a mapping after a failed wait can
// never pull it from under another thread. Rotation is done by the writer
// alone, so it stays serialised within the process even when the named mutex
// could not be had.

namespace {

constexpr int kBadTrace = -9;
constexpr int kSlotBusy = -16;
constexpr int kNameTooLong = -38;
constexpr mode_t kFileMode = 0644;
constexpr int kPendingCount = 4;
constexpr std::size_t kFullPathSize = 1024;  // directory + date + base name + generation
static_assert(kFullPathSize > 2 * kZRWTracePathSize + 32, "a composed path always fits");
constexpr std::size_t kLineBufferSize = kZRWTraceLineMax + 1;
constexpr int32_t kGenerationMax = 999'999'999;
constexpr int32_t kDumpModeFlags = kZRWDumpModeMask | kZRWDumpMbChars | kZRWDumpWide;
constexpr int32_t kIdLineLevel = 1;
constexpr int32_t kOwnerCallerRecord = 1;

// ---- Plain-data fields that threads share -------------------------------------

template <typename T>
T load(const T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
void store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// ---- Library-wide state -------------------------------------------------------

constinit ZRWHandleTable<TraceHandle, kZRWTraceTableSize> g_table;

std::mutex g_defaultsLock;  // guards g_defaultDirectory
char g_defaultDirectory[kZRWTracePathSize] = {};
std::atomic<int32_t> g_defaultKept{0};
std::atomic<int32_t> g_defaultAttribute{0};
std::atomic<int32_t> g_defaultPrintFlags{0};
std::atomic<int32_t> g_defaultLevel{0};
std::atomic<int32_t> g_defaultSize{0};
std::atomic<int32_t> g_lockWait{0};
std::atomic<ZRWTraceClockProc> g_clock{nullptr};

std::mutex g_pendingLock;  // guards g_pending
std::array<std::array<char, kFullPathSize>, kPendingCount> g_pending{};

void defaultDirectory(char* out, std::size_t size) {
  const std::lock_guard guard(g_defaultsLock);
  ZRWStringCopyN(out, g_defaultDirectory, size);
}

int libraryError(int linuxError) {
  const int value = ZRWPlatformErrno(linuxError);
  return value != 0 ? -value : -1;
}

// ---- References -----------------------------------------------------------------

TraceHandle* find(ZRWTraceRef ref) {
  return ref.record != nullptr ? ref.record : g_table.Find(ref.index);
}

// The record when it is open for printing (owner and descriptor set).
bool closedByWriter(const TraceHandle& h);

TraceHandle* findOpen(ZRWTraceRef ref) {
  TraceHandle* h = find(ref);
  if (h == nullptr || load(h->owner) == 0 || load(h->fd, std::memory_order_acquire) == 0) return nullptr;
  return closedByWriter(*h) ? nullptr : h;
}

// ---- Time of a line -------------------------------------------------------------

struct Moment {
  int32_t date = 0;  // YYYYMMDD
  int32_t time = 0;  // HHMMSS
  int32_t ms = 0;
};

// The zone's offset is worked out at most once per second: tzset() stats the
// zone file, far too dear for every line. The cache holds the second it was
// worked out for and the offset (local minus UTC), packed in one word so that
// any thread may read and renew it.
constexpr int kZoneOffsetBits = 24;
constexpr int64_t kZoneOffsetBias = int64_t{1} << (kZoneOffsetBits - 1);
constexpr int64_t kZoneSecondLimit = int64_t{1} << (64 - kZoneOffsetBits);
constexpr int64_t kSecondsPerDay = 86'400;
std::atomic<uint64_t> g_zone{0};  // 0: nothing worked out yet

// Days since 1970-01-01 of a date on the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

// YYYYMMDD of a day counted from 1970-01-01.
int32_t civilFromDays(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t dayOfEra = days - era * 146'097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return static_cast<int32_t>(year * 10000 + month * 100 + day);
}

// Local date (YYYYMMDD) and time of day (HHMMSS) of a time value.
void splitLocal(int64_t t, int32_t& date, int32_t& time) {
  const uint64_t cached = g_zone.load(std::memory_order_relaxed);
  int64_t offset = 0;
  if (cached != 0 && static_cast<int64_t>(cached >> kZoneOffsetBits) == t) {
    offset = static_cast<int64_t>(cached & ((uint64_t{1} << kZoneOffsetBits) - 1)) - kZoneOffsetBias;
  } else {
    const time_t tt = static_cast<time_t>(t);
    tm local{};
    tzset();  // a zone set since the last second is seen
    if (localtime_r(&tt, &local) == nullptr) {
      date = 0;
      time = 0;
      return;
    }
    const int64_t asUtc = daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * kSecondsPerDay +
                          local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    offset = asUtc - t;
    if (t > 0 && t < kZoneSecondLimit && offset > -kZoneOffsetBias && offset < kZoneOffsetBias) {
      g_zone.store((static_cast<uint64_t>(t) << kZoneOffsetBits) | static_cast<uint64_t>(offset + kZoneOffsetBias),
                   std::memory_order_relaxed);
    }
  }
  const int64_t local = t + offset;
  const int64_t days = (local >= 0 ? local : local - (kSecondsPerDay - 1)) / kSecondsPerDay;
  const int64_t second = local - days * kSecondsPerDay;
  date = civilFromDays(days);
  time = static_cast<int32_t>(second / 3600 * 10000 + second / 60 % 60 * 100 + second % 60);
}

// The clock of ZRWSleepClock (one reading gives every field) with the zone's
// offset from the cache.
int64_t cachedClock(int32_t* date, int32_t* time, int32_t* ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto millis = static_cast<int32_t>(ts.tv_nsec / 1'000'000);
  int32_t d = 0;
  int32_t t = 0;
  splitLocal(static_cast<int64_t>(ts.tv_sec), d, t);
  if (date != nullptr) *date = d;
  if (time != nullptr) *time = t;
  if (ms != nullptr) *ms = millis;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + millis;
}

Moment clockNow() {
  ZRWTraceClockProc clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = cachedClock;
  Moment m;
  clock(&m.date, &m.time, &m.ms);
  return m;
}

Moment fromTimeValue(int64_t t, int32_t ms) {
  Moment m;
  splitLocal(t, m.date, m.time);
  m.ms = ms;
  return m;
}

// The place of the trace whose lines the calling thread composes between
// ZRWTraceFillPlace's begin and end: its lines go there, with its time.
struct PlaceFill {
  const TraceHandle* trace = nullptr;
  uint64_t id = 0;
  Moment moment;
};
thread_local PlaceFill t_fill;

// Where the lines go that the writer's thread composes for a place itself
// (ZRWTraceReserveComposed): straight into the file, a chunk at a time, in
// the place's position, so a long message's lines are never all in memory.
struct DirectLines {
  const TraceHandle* trace = nullptr;
  std::vector<char>* records = nullptr;
  const std::function<bool(std::vector<char>&)>* write = nullptr;  // writes and empties records
  bool open = true;  // false once the trace was closed under the batch
};
thread_local DirectLines* t_direct = nullptr;

// The time of the place being filled; else the one-shot stamp when one is set
// (and clears it), else the clock (fromClock then says so: such a line is
// stamped again when it takes its place in the writer's queue).
Moment takeMoment(TraceHandle& h, bool& fromClock) {
  fromClock = false;
  if (t_fill.trace == &h) return t_fill.moment;
  const int64_t t = std::atomic_ref<int64_t>(h.stampTime).exchange(0, std::memory_order_acq_rel);
  if (t != 0) return fromTimeValue(t, load(h.stampMs));
  fromClock = true;
  return clockNow();
}

// ---- File names -------------------------------------------------------------------

bool isLastPart(std::string_view ext) {
  return ext == "trc" || ext == "log" || ext == "dat" || ext == "txt";
}

// The name of a file of the trace around its generation: directory (with the
// dated subdirectory for naming 0x10), head and tail, so that the file name is
// head + generation + tail.
struct NameParts {
  char directory[kFullPathSize] = {};
  char head[kZRWTracePathSize + 16] = {};  // stem and date
  const char* tail = "";  // ".trc" and the like, or ""
  char tailText[8] = {};
};

NameParts nameParts(const TraceHandle& h) {
  NameParts parts;
  // Only a known extension goes last; any other stays part of the stem.
  std::string_view stem(h.baseName);
  const char* extension = ZRWStringExtension(h.baseName);
  if (extension[0] != '\0' && isLastPart(extension)) {
    stem = std::string_view(h.baseName, static_cast<std::size_t>(extension - 1 - h.baseName));
    std::snprintf(parts.tailText, sizeof parts.tailText, ".%s", extension);
    parts.tail = parts.tailText;
  }
  const int stemLength = static_cast<int>(stem.size());
  const int yymmdd = load(h.date) % 1'000'000;
  char dated[16];
  std::snprintf(dated, sizeof dated, "%06d", yymmdd);

  if (h.directory[0] != '\0') {
    ZRWStringCopyN(parts.directory, h.directory, sizeof parts.directory);
  } else {
    defaultDirectory(parts.directory, sizeof parts.directory);
  }
  switch (load(h.attribute) & kZRWTraceNamingMask) {
    case kZRWTraceNamingSubdir:
      ZRWDirPathAppend(parts.directory, sizeof parts.directory, parts.directory, dated);
      std::snprintf(parts.head, sizeof parts.head, "%.*s", stemLength, stem.data());
      break;
    case kZRWTraceNamingPrefix:
      std::snprintf(parts.head, sizeof parts.head, "%s.%.*s", dated, stemLength, stem.data());
      break;
    case kZRWTraceNamingSuffix:
      std::snprintf(parts.head, sizeof parts.head, "%.*s.%s", stemLength, stem.data(), dated);
      break;
    default:
      std::snprintf(parts.head, sizeof parts.head, "%.*s", stemLength, stem.data());
      break;
  }
  return parts;
}

void composePath(const NameParts& parts, const char* generation, char* out, std::size_t size) {
  char name[kFullPathSize];
  std::snprintf(name, sizeof name, "%s%s%s", parts.head, generation, parts.tail);
  ZRWDirPathJoin(out, size, parts.directory, name, nullptr);
}

void generationText(int32_t generation, char* out, std::size_t size) {
  std::snprintf(out, size, ".%04d", generation);
}

// A wildcard pattern that matches text literally.
std::string escapePattern(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    const int trail = ZRWLibMbTrail(p);
    if (trail == 0 && (*p == '*' || *p == '?' || *p == '\\')) out += '\\';
    out.append(p, static_cast<std::size_t>(1 + trail));
    p += 1 + trail;
  }
  return out;
}

// The highest generation among the files head.N + tail, or -1.
int32_t highestGeneration(const NameParts& parts) {
  const std::string pattern = escapePattern(parts.head) + ".*" + escapePattern(parts.tail);
  const std::string prefix = std::string(parts.head) + ".";
  int32_t highest = -1;
  ZRWDirList list{};
  if (ZRWDirOpen(&list, parts.directory, pattern.c_str()) != 0) return highest;
  char name[kZRWDirNameSize];
  int rc = 0;
  while ((rc = ZRWDirRead(&list, name, sizeof name)) == 0 || rc == -7) {
    if (rc != 0 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    int32_t found = -1;
    const auto [end, ec] = std::from_chars(digits, digits + std::strlen(digits), found);
    if (ec != std::errc{} || end == digits || found > kGenerationMax) continue;
    highest = std::max(highest, found);
  }
  ZRWDirClose(&list);
  return highest;
}

// Chooses the file that an open (continuing false) or a rotation (continuing
// true) writes to, moving the trace's generation on, and composes its path.
void chooseFile(TraceHandle& h, bool continuing, char* out, std::size_t size) {
  const NameParts parts = nameParts(h);
  if ((load(h.attribute) & kZRWTraceNamingMask) == kZRWTraceNamingSubdir) {
    ::mkdir(parts.directory, 0755);  // one level; it may exist already
  }
  if ((load(h.attribute) & kZRWTraceNumbered) == 0) {
    composePath(parts, "", out, size);
    return;
  }
  int32_t generation = load(h.generation);
  if (generation < 0 && !continuing) {
    // An open continues the highest generation present.
    const int32_t highest = highestGeneration(parts);
    generation = highest >= 0 ? highest - 1 : -1;
  }
  generation = generation >= 0 ? std::min(generation + 1, kGenerationMax) : 0;
  store(h.generation, generation);
  char text[16];
  generationText(generation, text, sizeof text);
  composePath(parts, text, out, size);
}

// ---- Removing old generations -------------------------------------------------------

enum class Removal { kDone, kRetry };

// Results of removeUnlessOpen.
constexpr int kRemoved = 0;    // removed, or gone already
constexpr int kLeftAlone = 1;  // not a regular file, a symbolic link, newer, or renamed meanwhile
constexpr int kHeldOpen = -16; // a trace (of any process) still writes it
constexpr int kRemoveFailed = -1;

// Removes path when it names a regular file (never through a symbolic link)
// last modified before modifiedBefore and no trace holds it open. The age and
// the kind are judged on the file actually opened, and the name is checked to
// still lead to it before it is unlinked.
int removeUnlessOpen(const char* path, int64_t modifiedBefore) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Gone already, or a symbolic link (which is never followed nor removed).
    if (errno == ENOENT || errno == ENOTDIR) return kRemoved;
    return errno == ELOOP ? kLeftAlone : kRemoveFailed;
  }
  struct stat opened {};
  struct stat named {};
  int result = kRemoveFailed;
  if (::fstat(fd, &opened) != 0) {
    result = kRemoveFailed;
  } else if (!S_ISREG(opened.st_mode) || static_cast<int64_t>(opened.st_mtime) >= modifiedBefore) {
    result = kLeftAlone;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = kHeldOpen;
  } else if (::lstat(path, &named) != 0) {
    result = errno == ENOENT ? kRemoved : kRemoveFailed;
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    result = kLeftAlone;  // the name was given to something else meanwhile
  } else if (::unlink(path) == 0 || errno == ENOENT) {
    result = kRemoved;
  }
  ::close(fd);
  return result;
}

Removal removeOldFile(const char* path) {
  const int rc = removeUnlessOpen(path, INT64_MAX);
  return rc == kRemoved || rc == kLeftAlone ? Removal::kDone : Removal::kRetry;
}

// Under g_pendingLock.
void retryPendingLocked() {
  for (auto& slot : g_pending) {
    if (slot[0] != '\0' && removeOldFile(slot.data()) == Removal::kDone) slot[0] = '\0';
  }
}

void retryPending() {
  const std::lock_guard guard(g_pendingLock);
  retryPendingLocked();
}

void removeOldGeneration(const char* path) {
  const std::lock_guard guard(g_pendingLock);
  retryPendingLocked();
  if (removeOldFile(path) == Removal::kDone) return;
  for (auto& slot : g_pending) {
    if (std::strcmp(slot.data(), path) == 0) return;
  }
  for (auto& slot : g_pending) {
    if (slot[0] == '\0') {
      ZRWStringCopyN(slot.data(), path, slot.size());
      return;
    }
  }
  // A fifth path is dropped.
}

void removeExpiredGeneration(TraceHandle& h) {
  const int32_t kept = load(h.kept);
  const int32_t old = load(h.generation) - kept;
  if (kept <= 0 || old < 0 || (load(h.attribute) & kZRWTraceNumbered) == 0) return;
  const NameParts parts = nameParts(h);
  char text[16];
  generationText(old, text, sizeof text);
  char path[kFullPathSize];
  composePath(parts, text, path, sizeof path);
  removeOldGeneration(path);
}

// ---- Opening a file ---------------------------------------------------------------------

const char* newline(int32_t printFlags) { return (printFlags & kZRWTracePrintCrLf) != 0 ? "\r\n" : "\n"; }

int32_t effectivePrintFlags(const TraceHandle& h) {
  const int32_t flags = load(h.printFlags);
  return flags < 0 ? g_defaultPrintFlags.load() : flags;
}

int32_t effectiveLevel(const TraceHandle& h) {
  const int32_t level = load(h.level);
  return level < 0 ? g_defaultLevel.load() : level;
}

int32_t effectiveAttribute(const TraceHandle& h) {
  const int32_t attribute = load(h.attribute);
  return attribute < 0 ? g_defaultAttribute.load() : attribute;
}

bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// "%*d,%*d,%-*.*s" and the newline: 64 bytes (65 with CR LF) that say their
// own length, the size limit and what the trace is.
void writeHeader(const TraceHandle& h, int fd, const char* path) {
  char text[kZRWTraceHeaderMax + 1];
  ZRWStringCopyN(text, h.header[0] != '\0' ? h.header : ZRWStringFileName(path), sizeof text);
  const int32_t size = load(h.maxSize);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%*d,%*d,%-*.*s%s", 12, kZRWTraceHeaderBytes, 12,
                              size != 0 ? size : kZRWTraceUnlimitedSize, static_cast<int>(kZRWTraceHeaderMax),
                              static_cast<int>(kZRWTraceHeaderMax), text, newline(effectivePrintFlags(h)));
  if (n > 0) writeAll(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// Opens path for appending, marked in use by a shared flock; never on
// descriptor 0, which means "no file" in a TraceHandle. The descriptor or the
// negated error.
int openTraceFile(const char* path) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, kFileMode);
    if (fd < 0) return libraryError(errno);
    if (fd == 0) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
      const int error = errno;
      ::close(fd);
      if (moved < 0) return libraryError(error);
      fd = moved;
    }
    // Without the shared lock the file is only less protected from removal.
    ::flock(fd, LOCK_SH | LOCK_NB);
    struct stat st {};
    // An old generation removed between open and flock is opened again.
    if (attempt < 2 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
}

// Creates path with its header already in it, or -1 when path exists or
// cannot be made this way (the caller then opens it as it is). The file is
// filled under a hidden name of its own and linked into place, so a process
// that opens the same new generation at the same moment finds the header
// first, never writes a second one, and never puts a line before it.
int createWithHeader(const TraceHandle& h, const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) return -1;
  static std::atomic<unsigned> counter{0};
  const char* name = ZRWStringFileName(path);
  char work[kFullPathSize];
  const int n = std::snprintf(work, sizeof work, "%.*s.%s.%d.%u.new", static_cast<int>(name - path), path,
                              name, static_cast<int>(::getpid()), counter.fetch_add(1));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof work) return -1;
  int fd = ::open(work, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) return -1;
  if (fd == 0) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    if (moved < 0) {
      ::unlink(work);
      return -1;
    }
    fd = moved;
  }
  ::flock(fd, LOCK_SH | LOCK_NB);
  writeHeader(h, fd, path);
  const bool placed = ::link(work, path) == 0;
  ::unlink(work);
  if (placed) return fd;
  ::close(fd);
  return -1;
}

// Opens the file that the trace writes next, with its header when it is new
// (or found empty). The descriptor or the negated error.
int openNextFile(TraceHandle& h, bool continuing) {
  char path[kFullPathSize];
  chooseFile(h, continuing, path, sizeof path);
  const bool header = (load(h.openFlags) & kZRWTraceOpenNoHeader) == 0;
  if (header) {
    const int made = createWithHeader(h, path);
    if (made > 0) return made;
  }
  const int fd = openTraceFile(path);
  if (fd < 0) return fd;
  struct stat st {};
  if (header && ::fstat(fd, &st) == 0 && st.st_size == 0) writeHeader(h, fd, path);
  return fd;
}

void mutexName(const TraceHandle& h, char* out, std::size_t size) {
  ZRWDirPathJoin(out, size, h.directory, h.baseName, nullptr);
}

// ---- Locking ---------------------------------------------------------------------------------

struct Held {
  bool local = false;
  bool named = false;
};

// Levels of each trace's locks that the calling thread holds through
// ZRWTraceLock: so that ZRWTraceUnlock releases only what a ZRWTraceLock
// really took, a line handed over by a holder never waits for the writer
// (which may itself wait for that lock), and a close gives them back. The
// same entry counts the thread's holds of the writer's wake-up
// (ZRWTraceHoldWake): lines handed over while one is on wake the writer when
// the last one ends.
struct HeldLevels {
  const TraceHandle* trace;
  int local;
  int named;
  int wakeHolds;
  bool wakeWriter;  // lines were handed over meanwhile
};
thread_local std::vector<HeldLevels> t_held;

HeldLevels* heldLevels(const TraceHandle& h) {
  for (HeldLevels& levels : t_held) {
    if (levels.trace == &h) return &levels;
  }
  return nullptr;
}

// Adds to the counts; true when that ended the last hold of the wake-up of a
// thread that handed lines over meanwhile (the writer is then to be woken).
bool countHeld(const TraceHandle& h, int local, int named, int wakeHolds = 0) {
  HeldLevels* levels = heldLevels(h);
  if (levels == nullptr) {
    if (local <= 0 && named <= 0 && wakeHolds <= 0) return false;
    t_held.push_back({&h, 0, 0, 0, false});
    levels = &t_held.back();
  }
  levels->local = std::max(0, levels->local + local);
  levels->named = std::max(0, levels->named + named);
  levels->wakeHolds = std::max(0, levels->wakeHolds + wakeHolds);
  bool wake = false;
  if (levels->wakeHolds == 0) {
    wake = levels->wakeWriter;
    levels->wakeWriter = false;
  }
  if (levels->local == 0 && levels->named == 0 && levels->wakeHolds == 0) {
    *levels = t_held.back();
    t_held.pop_back();
  }
  return wake;
}

bool holdsNamed(const TraceHandle& h) {
  const HeldLevels* levels = heldLevels(h);
  return levels != nullptr && levels->named > 0;
}

bool holdsAny(const TraceHandle& h) { return heldLevels(h) != nullptr; }

// Whether the calling thread holds the trace's lock (a hold of the wake-up
// alone does not count).
bool holdsLock(const TraceHandle& h) {
  const HeldLevels* levels = heldLevels(h);
  return levels != nullptr && (levels->local > 0 || levels->named > 0);
}

// The calling thread's entry when it holds the writer's wake-up of h, else
// null.
HeldLevels* wakeHolder(const TraceHandle& h) {
  HeldLevels* const levels = heldLevels(h);
  return levels != nullptr && levels->wakeHolds > 0 ? levels : nullptr;
}

bool usesLock(const TraceHandle& h) { return (load(h.openFlags) & kZRWTraceOpenLocked) != 0; }

bool usesNamed(const TraceHandle& h) {
  const int32_t flags = load(h.openFlags);
  return (flags & kZRWTraceOpenLocked) != 0 && (flags & kZRWTraceOpenLockRecord) == 0;
}

// Takes the named mutex through the given mapping; a failed wait closes and
// opens the mapping again (the line goes on without the lock).
int lockNamed(TraceHandle& h, ZRWMutexRecord& mutex) {
  const int rc = ZRWResourceLock(&mutex, 0, g_lockWait.load());
  if (rc == 0) return 0;
  char name[kFullPathSize];
  mutexName(h, name, sizeof name);
  ZRWResourceClose(&mutex, 0);
  ZRWResourceOpen(&mutex, kZRWResourceCreate, name);
  return rc;
}

int lockTrace(TraceHandle& h, Held& held) {
  if (!usesLock(h)) return 0;
  held.local = ZRWThreadLock(&h.lock, 0) == 0;
  if (!usesNamed(h)) return 0;
  const int rc = lockNamed(h, h.mutex);
  held.named = rc == 0;
  return rc;
}

void unlockTrace(TraceHandle& h, const Held& held) {
  if (held.named) ZRWResourceUnlock(&h.mutex, 0);
  if (held.local) ZRWThreadUnlock(&h.lock, 0);
}

// ---- Rotation ----------------------------------------------------------------------------------

void closeFile(TraceHandle& h) {
  const int fd = load(h.fd);
  store(h.fd, 0, std::memory_order_release);
  if (fd > 0) ::close(fd);
}

// Starts the next file (on the writer's side). 0, or the negated error with
// the trace closed.
int rotate(TraceHandle& h) {
  const int fd = openNextFile(h, true);
  if (fd < 0) {
    closeFile(h);
    store(h.owner, 0);
    return fd;
  }
  const int old = load(h.fd);
  if (old > 0 && ::dup3(fd, old, O_CLOEXEC) == old) {
    ::close(fd);
  } else {
    store(h.fd, fd, std::memory_order_release);
    if (old > 0) ::close(old);
  }
  removeExpiredGeneration(h);
  return 0;
}

int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// ---- Lines ----------------------------------------------------------------------------------------

class LineBuffer {
 public:
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    AppendV(format, args);
    va_end(args);
  }

  LineBuffer() { text_[0] = '\0'; }

  void AppendV(const char* format, va_list args) {
    if (length_ >= kZRWTraceLineMax) return;
    const int n = std::vsnprintf(text_.data() + length_, kLineBufferSize - length_, format, args);
    if (n > 0) length_ = std::min(length_ + static_cast<std::size_t>(n), kZRWTraceLineMax);
  }

  void AppendText(const char* text) { AppendText(std::string_view(text, ::strnlen(text, kZRWTraceLineMax - length_))); }

  void AppendText(std::string_view text) {
    const std::size_t n = std::min(text.size(), kZRWTraceLineMax - length_);
    std::memcpy(text_.data() + length_, text.data(), n);
    length_ += n;
    text_[length_] = '\0';
  }

  // Back to the first length bytes (a line's items, composed once for a run
  // of lines).
  void Truncate(std::size_t length) {
    length_ = std::min(length, length_);
    text_[length_] = '\0';
  }

  // Items appended through a ZRWTextOut on the line (no trip through printf).
  template <typename Compose>
  void AppendOut(Compose&& compose) {
    ZRWTextOut out(text_.data(), kZRWTraceLineMax + 1, length_);
    compose(out);
    length_ = out.Length();
  }

  // Fixed-width items without a trip through printf.
  void AppendChar(char c) {
    if (length_ >= kZRWTraceLineMax) return;
    text_[length_++] = c;
    text_[length_] = '\0';
  }

  // A line cut at the limit ends before a multibyte character that did not
  // fit whole.
  void EndAtWholeCharacter() {
    if (length_ < kZRWTraceLineMax) return;
    std::size_t i = 0;
    while (i < length_) {
      const auto next = i + 1 + static_cast<std::size_t>(ZRWLibMbTrail(text_.data() + i));
      if (next < length_) {
        i = next;
        continue;
      }
      // The last character: would it have gone on past the cut? The bytes
      // after the cut are gone, so a byte that is a trail in every local code
      // set stands in for them.
      std::array<char, 8> probe{};
      const std::size_t have = std::min(length_ - i, probe.size() - 1);
      std::memcpy(probe.data(), text_.data() + i, have);
      std::fill(probe.begin() + static_cast<std::ptrdiff_t>(have), probe.end() - 1, '\xA1');
      if (1 + static_cast<std::size_t>(ZRWLibMbTrail(probe.data())) > have) length_ = i;
      break;
    }
    text_[length_] = '\0';
  }

  void AppendNewline(const char* nl) {
    // Room is kept past the limit for the newline.
    const std::size_t n = std::strlen(nl);
    std::memcpy(text_.data() + length_, nl, n + 1);
    length_ += n;
  }

  const char* Data() const { return text_.data(); }
  std::size_t Length() const { return length_; }

 private:
  // Not cleared: every append keeps the text terminated.
  std::array<char, kLineBufferSize + 2> text_;
  std::size_t length_ = 0;
};

struct LineSource {
  const char* source;
  int32_t line;
  const char* idText;
  const char* tag;
};

char separatorOf(int32_t flags) {
  switch (flags & kZRWTraceSepMask) {
    case kZRWTraceSepPlus: return '+';
    case kZRWTraceSepMinus: return '-';
    default: return ':';
  }
}

// Writes n digits of value (0 <= value < 10^n) at out.
void putDigits(char* out, int64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Appends n digits of value (0 <= value < 10^n).
void appendDigits(LineBuffer& out, int64_t value, int n) {
  char digits[20];
  putDigits(digits, value, n);
  for (int i = 0; i < n; ++i) out.AppendChar(digits[i]);
}

// Whether the moment's date and time fill their fixed width (YYMMDD.HHMMSS),
// so that a line's time can be written over with another such moment.
bool fixedWidth(const Moment& m) {
  const int64_t yymmdd = m.date % 1'000'000;
  return yymmdd >= 0 && m.time >= 0 && m.time < 240'000;
}

constexpr std::size_t kStampLength = 13;        // YYMMDD.HHMMSS
constexpr std::size_t kStampMillisLength = 4;   // .mmm

// Writes a fixed-width moment over the time at the start of a line.
void restampLine(char* line, const Moment& m, bool millis) {
  putDigits(line, m.date % 1'000'000, 6);
  putDigits(line + 7, m.time, 6);
  if (millis) putDigits(line + kStampLength + 1, (m.ms % 1000 + 1000) % 1000, 3);
}

void composeLine(LineBuffer& out, const TraceHandle& h, int32_t printFlags, const Moment& m, char separator,
                 const LineSource& src, int32_t level) {
  if ((printFlags & (kZRWTracePrintDateTime | kZRWTracePrintMillis)) != 0) {
    const int64_t yymmdd = m.date % 1'000'000;
    if (yymmdd >= 0 && m.time >= 0 && m.time < 240'000) {
      appendDigits(out, yymmdd, 6);
      out.AppendChar('.');
      appendDigits(out, m.time, 6);
    } else {
      out.Append("%06ld.%02d%02d%02d", static_cast<long>(yymmdd), m.time / 10000, m.time / 100 % 100,
                 m.time % 100);
    }
  }
  if ((printFlags & kZRWTracePrintMillis) != 0) {
    out.AppendChar('.');
    appendDigits(out, (m.ms % 1000 + 1000) % 1000, 3);
  }
  out.AppendChar(separator);

  // The items, each as "%5d", "%2d", "%-16.16s", "%04d", "%s" and "%-2.2s"
  // would give it, separated and closed by ':'.
  out.AppendOut([&](ZRWTextOut& o) {
    int items = 0;
    const auto next = [&]() -> ZRWTextOut& { return items++ > 0 ? o.Char(':') : o; };
    if ((printFlags & kZRWTracePrintId) != 0) next().Dec(load(h.id), 5);
    if ((printFlags & kZRWTracePrintLevel) != 0) next().Dec(level, 2);
    if ((printFlags & kZRWTracePrintSource) != 0) {
      next().Str(src.source != nullptr ? ZRWStringFileName(src.source) : "unknown", 16, true, 16);
    }
    if ((printFlags & kZRWTracePrintLine) != 0 && src.line > 0) next().Dec(src.line, 4, true);
    if ((printFlags & kZRWTracePrintIdText) != 0 && src.idText != nullptr && src.idText[0] != '\0') {
      next().Str(src.idText);
    }
    if ((printFlags & kZRWTracePrintTag) != 0) next().Str(src.tag != nullptr ? src.tag : "", 2, true, 2);
    if (items > 0) o.Char(':');
  });
}

// ---- The writer ------------------------------------------------------------------------------------
//
// Each open trace with a file has one writer: a queue of records (a head, the
// line with its newline, and for traces with ID lines the source that those
// lines take), filled by the threads that print under the queue's mutex in
// the order their calls return, and a thread that takes everything queued at
// once and writes it. The thread starts with the first line (and again in a
// child process after fork, which drops the parent's queued lines: they are
// the parent's to write). It decides rotation line by line from the size it
// keeps in memory (read from the file once per batch, which also catches what
// other processes wrote) and the date each line carries; under a named mutex
// it holds the mutex for a whole batch, through its own mapping of it.
//
// A line handed over while its thread holds ZRWTraceLock stays with the
// lines around it: callers hand lines over under the trace's in-process lock,
// so no other thread's line comes between them, and under a named mutex the
// writer takes the queue only once it holds that mutex, so no other process's
// line comes between them either. The writer itself takes the in-process lock
// only to read the ID lines for a new file.
//
// The thread sleeps whenever the queue is empty and a caller that finds it
// asleep wakes it, unless the caller holds the wake-up (ZRWTraceHoldWake):
// then its last release wakes it, so a message's lines cost one wake-up,
// after the step the hold covers. A holder never waits for room.

constexpr std::size_t kQueueLimit = std::size_t{4} << 20;  // bytes the callers may run ahead of the file
constexpr std::size_t kWriteChunk = std::size_t{256} << 10;
constexpr auto kExitFlushWait = std::chrono::seconds(2);

constexpr uint32_t kRecordMayRotate = 0x1;  // the line may start a new file
constexpr uint32_t kRecordIdSource = 0x2;   // the ID lines' source follows the line
constexpr uint32_t kRecordPlace = 0x4;      // no line: a place's number follows (ZRWTraceReservePlace)
constexpr uint32_t kRecordClockTime = 0x8;  // the line begins with the clock's time, stamped on queueing
constexpr uint32_t kRecordMillis = 0x10;    // that time has its milliseconds

// How long a drain waits for a reserved place to be filled before it goes
// on without it (its lines then follow when they come): a place is filled
// microseconds after it is reserved, so only a caller that broke its promise
// waits this long.
constexpr auto kPlaceWait = std::chrono::seconds(1);
// Emptied place buffers kept for the next places, so that a message's lines
// cost no allocation once the trace has warmed up; one grown past the limit
// by an unusually long message is freed instead.
constexpr std::size_t kSparePlaceBuffers = 8;
constexpr std::size_t kSparePlaceBufferLimit = 64 * 1024;

// Lines kept for a place in the queue until its thread has composed them;
// or, for a place the writer composes itself, the job that composes them.
struct Place {
  uint64_t id = 0;
  Moment moment;              // the time the lines carry: when the place was taken
  std::vector<char> records;  // the lines handed over for it so far, or the job's bytes
  bool filled = false;
  ZRWTraceComposeProc compose = nullptr;  // set: records hold the job for it
};

struct RecordHead {
  uint32_t length;  // the line with its newline
  uint32_t extra;   // bytes after the line
  int32_t date;     // YYYYMMDD of the line (a new day starts a new file)
  uint32_t flags;
};

}  // namespace

struct ZRWTraceWriter {
  // The caller's record, only to know it by (never read through: a record
  // left open and gone must not take the writer with it).
  const TraceHandle* trace = nullptr;
  // What the writer works from: a copy of the record made at open, kept up
  // to date by the setters; its file, date and generation are the writer's
  // (its lock records are never used).
  TraceHandle own{};
  std::mutex m;                   // guards the fields up to `thread`
  std::vector<std::string> givenIdLines;  // ZRWTraceSetIdLines' copy
  bool idLinesGiven = false;
  uint32_t wakeWord = 0;          // changed to wake the thread (ZRWThreadWaitWord)
  std::condition_variable done;   // callers wait for room or for their lines
  std::vector<char> queue;
  uint64_t handed = 0;            // hand-overs so far
  uint64_t written = 0;           // hand-overs that are in the file
  bool sleeping = false;
  bool stop = false;
  bool noThread = false;          // the thread could not be started: callers write
  std::unique_ptr<std::thread> thread;
  std::atomic<std::size_t> queued{0};  // queue.size(), read without the lock
  std::vector<Place> places;      // reserved places not yet written
  uint64_t lastPlace = 0;         // number of the last place reserved
  std::vector<std::vector<char>> spareRecords;  // emptied place buffers
  std::size_t jobBytes = 0;       // bytes of the places' jobs not yet composed
  uint64_t jobsDone = 0;          // jobs composed so far

  std::mutex drain;               // one drainer at a time; guards the fields below
  std::vector<char> batch;
  std::string out;
  std::vector<std::string> idLines;
  bool haveIdLines = false;
  std::vector<char> jobLines;     // lines a job composed, on their way to the file
  ZRWMutexRecord named{};         // the drainer's own mapping of the named mutex
};

namespace {

// Whether a failed rotation closed the trace (its writer's copy).
bool closedByWriter(const TraceHandle& h) {
  const ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  return w != nullptr && load(w->own.owner) == 0;
}

// Appends records to the writer's queue as one hand-over. Under w.m.
void queueRecords(ZRWTraceWriter& w, const char* records, std::size_t bytes) {
  w.queue.insert(w.queue.end(), records, records + bytes);
  ++w.handed;
  w.queued.store(w.queue.size(), std::memory_order_relaxed);
}

// The place numbered id, or places.end(). Under w.m.
std::vector<Place>::iterator placeOf(ZRWTraceWriter& w, uint64_t id) {
  return std::find_if(w.places.begin(), w.places.end(), [id](const Place& p) { return p.id == id; });
}

// Whether a place's lines are still to be composed (by its thread, or by
// the writer's from its job). Under w.m.
bool anyPlaceOpen(const ZRWTraceWriter& w) {
  return std::any_of(w.places.begin(), w.places.end(),
                     [](const Place& p) { return !p.filled || p.compose != nullptr; });
}

// Writers are never freed but kept for the next open: a thread that still
// hands a line to a trace that another thread is closing (which callers must
// not do) then finds a writer that drops the line, never freed memory.
struct Registry {
  std::mutex m;
  std::vector<ZRWTraceWriter*> writers;  // those of open traces
  std::vector<ZRWTraceWriter*> spare;
};

Registry* g_registry = nullptr;
std::once_flag g_registryOnce;

void flushAllAtExit();

void forkPrepare() { g_registry->m.lock(); }
void forkParent() { g_registry->m.unlock(); }

// In the child only the forking thread lives: the writers' threads are gone,
// and the lines still queued are the parent's.
void forkChild() {
  new (&g_registry->m) std::mutex();
  for (ZRWTraceWriter* w : g_registry->spare) {
    new (&w->m) std::mutex();
    new (&w->drain) std::mutex();
    new (&w->done) std::condition_variable();
  }
  for (ZRWTraceWriter* w : g_registry->writers) {
    new (&w->m) std::mutex();
    new (&w->drain) std::mutex();
    new (&w->done) std::condition_variable();
    (void)w->thread.release();  // not joinable here; its handle is the parent's
    w->queue.clear();
    w->batch.clear();
    w->out.clear();
    w->queued.store(0);
    w->places.clear();
    w->spareRecords.clear();
    w->jobBytes = 0;
    w->jobLines.clear();
    w->handed = 0;
    w->written = 0;
    w->sleeping = false;
    w->stop = false;
    w->noThread = false;
  }
  t_fill = PlaceFill{};
  t_direct = nullptr;
}

Registry& registry() {
  std::call_once(g_registryOnce, [] {
    g_registry = new Registry;  // never destroyed: writers may outlive static destruction
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
    std::atexit(flushAllAtExit);
  });
  return *g_registry;
}

// Takes the ID lines given last (copied when they were given) for the
// drain. Under w.drain.
void readIdLines(ZRWTraceWriter& w) {
  const ZRWLookingGuard guard(w.m);
  w.haveIdLines = w.idLinesGiven;
  w.idLines = w.givenIdLines;
}

void writeIdLines(ZRWTraceWriter& w, const char* extra, uint32_t extraLength, int64_t& size) {
  TraceHandle& h = w.own;
  // Under a named mutex they were read before it was taken; otherwise now,
  // when a new file needs them.
  if (!usesNamed(h)) readIdLines(w);
  if (!w.haveIdLines) return;
  int32_t line = 0;
  const char* source = nullptr;
  const char* idText = nullptr;
  if (extraLength > sizeof line) {
    std::memcpy(&line, extra, sizeof line);
    source = extra + sizeof line;
    idText = source + std::strlen(source) + 1;
  }
  if (effectiveLevel(h) < kIdLineLevel) return;
  const int32_t attribute = effectiveAttribute(h);
  const int32_t printFlags = effectivePrintFlags(h);
  const Moment moment = clockNow();
  const LineSource src{source, line, idText, "ID"};
  for (const std::string& text : w.idLines) {
    if (text.empty()) continue;
    LineBuffer out;
    composeLine(out, h, printFlags, moment, ':', src, kIdLineLevel);
    out.AppendText(text.c_str());
    out.EndAtWholeCharacter();
    if ((attribute & kZRWTraceToStdout) != 0) {
      std::fprintf(stdout, "%s\n", out.Data());
      std::fflush(stdout);
    }
    out.AppendNewline(newline(printFlags));
    w.out.append(out.Data(), out.Length());
    size += static_cast<int64_t>(out.Length());
  }
}

// The lines of a place, once its thread has composed them (or the wait has
// run out: its lines then go to the end of the queue when they come). Under
// w.drain.
std::vector<char> takePlace(ZRWTraceWriter& w, uint64_t id) {
  std::unique_lock lock(w.m);
  const auto deadline = std::chrono::steady_clock::now() + kPlaceWait;
  w.done.wait_until(lock, deadline, [&] {
    const auto it = placeOf(w, id);
    return it == w.places.end() || it->filled;
  });
  std::vector<char> records;
  const auto it = placeOf(w, id);
  if (it == w.places.end()) return records;
  records.swap(it->records);
  w.places.erase(it);
  return records;
}

// Keeps a place's buffer, once written, for a later place.
void givePlaceBack(ZRWTraceWriter& w, std::vector<char>&& records) {
  if (records.capacity() == 0 || records.capacity() > kSparePlaceBufferLimit) return;
  records.clear();
  const std::lock_guard lock(w.m);
  if (w.spareRecords.size() < kSparePlaceBuffers) w.spareRecords.push_back(std::move(records));
}

// A place whose lines the writer composes itself, taken out of the list.
struct PlaceJob {
  ZRWTraceComposeProc compose = nullptr;
  Moment moment;
  std::vector<char> bytes;
};

// The job of place id, when it has one (the place is then gone from the
// list). Under w.drain.
PlaceJob takeJob(ZRWTraceWriter& w, uint64_t id) {
  PlaceJob job;
  const ZRWLookingGuard guard(w.m);
  const auto it = placeOf(w, id);
  if (it == w.places.end() || it->compose == nullptr) return job;
  job.compose = it->compose;
  job.moment = it->moment;
  job.bytes.swap(it->records);
  w.places.erase(it);
  return job;
}

// Composes a place's lines from its job on this (the writer's) thread: they
// carry the place's time and go into the file where the place stands, a
// chunk at a time. Then the job's room in the backlog is free again. false
// when the trace was closed under the batch. Under w.drain.
bool runJob(ZRWTraceWriter& w, uint64_t id, PlaceJob&& job, const std::function<bool(std::vector<char>&)>& write) {
  // The job prints to the caller's record, by which its lines are known.
  DirectLines direct{w.trace, &w.jobLines, &write};
  w.jobLines.clear();
  t_fill = PlaceFill{w.trace, id, job.moment};
  t_direct = &direct;
  job.compose(job.bytes.data(), job.bytes.size());
  t_direct = nullptr;
  t_fill = PlaceFill{};
  if (direct.open) direct.open = write(w.jobLines);
  w.jobLines.clear();
  if (w.jobLines.capacity() > 4 * kWriteChunk) std::vector<char>().swap(w.jobLines);
  {
    const ZRWLookingGuard guard(w.m);
    w.jobBytes -= std::min(w.jobBytes, job.bytes.size());
    ++w.jobsDone;
  }
  w.done.notify_all();  // room for the next job
  givePlaceBack(w, std::move(job.bytes));
  return direct.open;
}

// Calls f(head, line, extra) for each record of records, in order, until f
// gives false. false when f did.
template <typename F>
bool forEachRecord(const std::vector<char>& records, F&& f) {
  std::size_t at = 0;
  while (at + sizeof(RecordHead) <= records.size()) {
    RecordHead head{};
    std::memcpy(&head, records.data() + at, sizeof head);
    const char* line = records.data() + at + sizeof head;
    at += sizeof head + head.length + head.extra;
    if (!f(head, line, line + head.length)) return false;
  }
  return true;
}

// Writes the batch into the file, starting new files where a line asks for
// it, and the lines of each place where its number stands. Under w.drain.
void writeBatch(ZRWTraceWriter& w) {
  TraceHandle& h = w.own;
  int fd = load(h.fd, std::memory_order_acquire);
  if (fd <= 0 || load(h.owner) == 0) return;
  const int32_t attribute = effectiveAttribute(h);
  const bool dated = (attribute & kZRWTraceNamingMask) != 0;
  const int32_t limit = load(h.maxSize);
  const bool bySize = (attribute & kZRWTraceNumbered) != 0 && limit > 0;
  int64_t size = bySize ? fileSize(fd) : 0;
  w.out.clear();

  // One line into the file. false when the trace was closed under the batch
  // (the rest is lost with it).
  const auto writeLine = [&](const RecordHead& head, const char* line, const char* extra) {
    if ((head.flags & kRecordMayRotate) != 0) {
      bool next = false;
      if (dated && head.date != load(h.date)) {
        store(h.date, head.date);
        store(h.generation, -1);
        next = true;
      } else if (bySize && size > limit) {
        next = true;
      }
      if (next) {
        writeAll(fd, w.out.data(), w.out.size());
        w.out.clear();
        if (rotate(h) != 0) return false;
        fd = load(h.fd, std::memory_order_acquire);
        size = fileSize(fd);
        writeIdLines(w, extra, (head.flags & kRecordIdSource) != 0 ? head.extra : 0, size);
      }
    }
    w.out.append(line, head.length);
    size += head.length;
    if (w.out.size() >= kWriteChunk) {
      writeAll(fd, w.out.data(), w.out.size());
      w.out.clear();
    }
    return true;
  };
  const std::function<bool(std::vector<char>&)> writeRecords = [&](std::vector<char>& records) {
    const bool more = forEachRecord(records, writeLine);
    records.clear();
    return more;
  };
  // A place holds lines only (no place is taken while one is filled).
  const bool open = forEachRecord(w.batch, [&](const RecordHead& head, const char* line,
                                                const char* extra) {
    if ((head.flags & kRecordPlace) == 0) return writeLine(head, line, extra);
    uint64_t id = 0;
    std::memcpy(&id, extra, std::min<std::size_t>(sizeof id, head.extra));
    if (PlaceJob job = takeJob(w, id); job.compose != nullptr) return runJob(w, id, std::move(job), writeRecords);
    std::vector<char> records = takePlace(w, id);
    const bool more = forEachRecord(records, writeLine);
    givePlaceBack(w, std::move(records));
    return more;
  });
  if (!open) return;
  writeAll(fd, w.out.data(), w.out.size());
  w.out.clear();
  if (w.out.capacity() > 4 * kWriteChunk) std::string().swap(w.out);
}

// Takes everything queued and writes it, for a caller that holds w.drain.
void drainHeld(ZRWTraceWriter& w) {
  TraceHandle& h = w.own;
  bool named = false;
  if (usesNamed(h)) {
    // The ID lines are read first, before the named mutex is held.
    readIdLines(w);
    if (w.named.open != 1) {
      char name[kFullPathSize];
      mutexName(h, name, sizeof name);
      ZRWResourceOpen(&w.named, kZRWResourceCreate, name);
    }
    // The queue is taken under the named mutex: a holder of ZRWTraceLock,
    // which holds that mutex too, has handed over all of its lines or none,
    // so no other process writes between them.
    named = lockNamed(h, w.named) == 0;
  }
  uint64_t upTo = 0;
  {
    const ZRWLookingGuard guard(w.m);
    w.batch.swap(w.queue);
    w.queue.clear();
    w.queued.store(0, std::memory_order_relaxed);
    upTo = w.handed;
  }
  w.done.notify_all();  // room again
  writeBatch(w);
  if (named) ZRWResourceUnlock(&w.named, 0);
  w.batch.clear();
  if (w.batch.capacity() > 2 * kQueueLimit) std::vector<char>().swap(w.batch);
  {
    const ZRWLookingGuard guard(w.m);
    w.written = std::max(w.written, upTo);
  }
  w.done.notify_all();
}

// drainHeld for a caller that does not hold w.drain. Any thread may drain;
// the writer thread does unless it could not be started.
void drainOnce(ZRWTraceWriter& w) {
  const std::lock_guard drainGuard(w.drain);
  drainHeld(w);
}

// Waits for lines to write: false when the writer is to end and nothing is
// left. The thread sleeps at once: the lines of a message come under a hold
// of the wake-up (ZRWTraceHoldWake) and cost one wake-up together, and a
// look before sleeping would only take a core from the threads that trace.
//
// It sleeps on a wake-up word rather than a condition variable: a thread
// woken from a condition variable takes its mutex back marked as contended,
// so every wake-up cost one more system call when the writer let go of it.
bool waitForLines(ZRWTraceWriter& w) {
  std::unique_lock lock(w.m);
  while (w.queue.empty()) {
    if (w.stop) return false;
    w.sleeping = true;
    // A waker changes the word after it has seen `sleeping` under the lock,
    // so a wake-up between here and the sleep ends the sleep at once.
    const uint32_t seen = std::atomic_ref<uint32_t>(w.wakeWord).load(std::memory_order_acquire);
    lock.unlock();
    if (!ZRWThreadWaitWord(&w.wakeWord, seen, std::chrono::steady_clock::time_point::max(), false)) {
      ZRWSleepMs(1);  // no such wait on this system: look again shortly rather than spin
    }
    lock.lock();
  }
  w.sleeping = false;
  return true;
}

// Wakes the writer's thread (whoever saw it sleeping, or the close).
void wakeWriter(ZRWTraceWriter& w) {
  std::atomic_ref<uint32_t>(w.wakeWord).fetch_add(1, std::memory_order_release);
  ZRWThreadWakeWord(&w.wakeWord, 1, false);
}

void writerMain(ZRWTraceWriter* w) {
  while (waitForLines(*w)) drainOnce(*w);
}

// Starts the writer's thread when there is none yet. Under w.m.
void startThread(ZRWTraceWriter& w) {
  if (w.thread != nullptr || w.noThread) return;
  try {
    w.thread = std::make_unique<std::thread>(writerMain, &w);
  } catch (const std::exception&) {
    w.noThread = true;  // the callers write themselves
  }
}

ZRWTraceWriter* newWriter(TraceHandle& h) {
  Registry& r = registry();
  const std::lock_guard guard(r.m);
  ZRWTraceWriter* w = nullptr;
  if (!r.spare.empty()) {
    w = r.spare.back();
    r.spare.pop_back();
  } else {
    w = new (std::nothrow) ZRWTraceWriter;
    if (w == nullptr) return nullptr;
  }
  {
    const std::lock_guard writerGuard(w->m);
    w->trace = &h;
    w->givenIdLines.clear();
    w->idLinesGiven = false;
    w->handed = 0;
    w->written = 0;
    w->sleeping = false;
    w->noThread = false;
    w->stop = false;
  }
  r.writers.push_back(w);
  return w;
}

bool isRegistered(const ZRWTraceWriter* w) {
  if (w == nullptr || g_registry == nullptr) return false;
  const std::lock_guard guard(g_registry->m);
  return std::find(g_registry->writers.begin(), g_registry->writers.end(), w) != g_registry->writers.end();
}

// Waits until everything handed over so far is in the file, or the deadline
// has passed. false on the deadline.
bool flushWriter(ZRWTraceWriter& w, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(w.m);
  const uint64_t target = w.handed;
  if (w.thread == nullptr) {
    lock.unlock();
    drainOnce(w);
    return true;
  }
  if (w.sleeping && !w.queue.empty()) {  // lines whose holder has not let go of the wake-up
    w.sleeping = false;
    wakeWriter(w);
  }
  return w.done.wait_until(lock, deadline, [&] { return w.written >= target; });
}

// Ends the writer after it has written everything, and frees it. Returns
// the file descriptor it ended with (0 when a failed rotation closed the
// trace).
int32_t endWriter(ZRWTraceWriter* w) {
  {
    Registry& r = registry();
    const std::lock_guard guard(r.m);
    std::erase(r.writers, w);
  }
  std::unique_ptr<std::thread> thread;
  {
    const ZRWLookingGuard guard(w->m);
    w->stop = true;
    thread = std::move(w->thread);
  }
  wakeWriter(*w);
  if (thread != nullptr) thread->join();
  if (w->queued.load() != 0) drainOnce(*w);  // no thread took them
  {
    const std::lock_guard drainGuard(w->drain);
    if (w->named.open == 1) ZRWResourceClose(&w->named, 0);
    std::vector<char>().swap(w->batch);
    std::string().swap(w->out);
    w->idLines.clear();
  }
  {
    const ZRWLookingGuard guard(w->m);
    std::vector<char>().swap(w->queue);
    w->queued.store(0);
    w->places.clear();
    w->spareRecords.clear();
    w->jobBytes = 0;
  }
  const int32_t fd = load(w->own.fd);
  Registry& r = registry();
  const std::lock_guard guard(r.m);
  r.spare.push_back(w);
  return fd;
}

void flushAllAtExit() {
  Registry& r = *g_registry;
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushWait;
  const std::lock_guard guard(r.m);
  for (ZRWTraceWriter* w : r.writers) flushWriter(*w, deadline);
}

// Has the lines a thread handed over while it held the writer's wake-up
// written, now that it has let go: by the writer's thread, which it wakes,
// or with `here` by the calling thread itself when the writer is asleep and
// no other thread is writing. Writing costs the caller one system call where
// a wake-up costs it one and the writer's thread two more and a switch of
// threads each way; a caller whose urgent step is done (the frame sent, the
// message passed on) spends that time better than the machine would. The
// writer's thread is left to wake for a trace shared between processes (its
// lock may wait on another process) and for a caller that holds the trace's
// lock.
void wakeWhenReleased(TraceHandle& h, bool here) {
  ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  if (w == nullptr) return;
  if (here && !usesNamed(h) && !holdsAny(h)) {
    std::unique_lock drainGuard(w->drain, std::try_to_lock);
    if (drainGuard.owns_lock()) {
      bool idle = false;
      {
        // Never wait here for another thread's place: the writer does.
        const ZRWLookingGuard guard(w->m);
        idle = w->sleeping && !w->stop && !anyPlaceOpen(*w);
      }
      // Lines handed over meanwhile by threads without a hold woke the
      // writer, which then waits for this drain and writes what is left.
      if (idle) {
        drainHeld(*w);
        return;
      }
    }
  }
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    wake = w->sleeping && !w->queue.empty();
    if (wake) w->sleeping = false;
  }
  if (wake) wakeWriter(*w);
}

// The writer of a trace that takes places now (its record in h), or null:
// not for a trace that is not open, shared between processes (its lock may
// wait on another process) or shown on the standard output (lines composed
// later would come out of their order there), nor while the calling thread
// fills a place.
ZRWTraceWriter* placeTaker(ZRWTraceRef trace, TraceHandle*& h) {
  h = findOpen(trace);
  if (h == nullptr || t_fill.trace != nullptr || usesNamed(*h) || load(h->fd) <= 0) return nullptr;
  if ((effectiveAttribute(*h) & kZRWTraceToStdout) != 0) return nullptr;
  return load(h->writer, std::memory_order_acquire);
}

// An emptied place buffer when one is kept. Under w.m.
std::vector<char> spareBuffer(ZRWTraceWriter& w) {
  std::vector<char> buffer;
  if (!w.spareRecords.empty()) {
    buffer = std::move(w.spareRecords.back());
    w.spareRecords.pop_back();
  }
  return buffer;
}

// Takes the next place in the trace's order, stamped where it stands, as
// lines are, and returns its number. Under w.m.
uint64_t queuePlace(ZRWTraceWriter& w, Place&& place) {
  place.id = ++w.lastPlace;
  place.moment = clockNow();
  const uint64_t id = place.id;
  const int32_t date = place.moment.date;
  w.places.push_back(std::move(place));
  // The place's record: no line, its number behind the head.
  const RecordHead head{0, sizeof id, date, kRecordPlace};
  char record[sizeof head + sizeof id];
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, &id, sizeof id);
  queueRecords(w, record, sizeof record);
  return id;
}

// Waits until the writer's backlog of jobs has room for bytes more (a job
// always fits an empty backlog). false, for the caller to compose the lines
// itself, when this thread holds the trace's lock (the writer may be waiting
// for it), when the trace is closing, or when the writer has finished no job
// for a whole place wait (it may be waiting for a lock the caller holds).
// Under w.m, held by lock.
bool waitForJobRoom(const TraceHandle& h, ZRWTraceWriter& w, std::unique_lock<std::mutex>& lock,
                    std::size_t bytes) {
  const auto room = [&] { return w.jobBytes == 0 || w.jobBytes + bytes <= kQueueLimit; };
  if (room()) return true;
  if (holdsLock(h)) return false;
  for (;;) {
    if (w.stop || w.thread == nullptr) return false;
    if (w.sleeping) {  // jobs held back by a hold of this thread
      w.sleeping = false;
      wakeWriter(w);
    }
    const uint64_t seen = w.jobsDone;
    if (!w.done.wait_for(lock, kPlaceWait, [&] { return room() || w.stop || w.jobsDone != seen; })) return false;
    if (room()) return true;
  }
}

// Waits while the queue is over its limit, unless this thread holds the
// trace's lock (the writer may be waiting for it).
void waitForRoom(const TraceHandle& h, ZRWTraceWriter& w) {
  if (w.queued.load(std::memory_order_relaxed) < kQueueLimit || holdsAny(h)) return;
  std::unique_lock lock(w.m);
  while (w.queue.size() >= kQueueLimit && w.thread != nullptr && !w.stop) w.done.wait(lock);
}

// Gives the lines of records that carry the clock's time the time of now,
// read under the writer's queue lock: lines are stamped in the order they
// take their places in the queue, so a file's time never runs backwards
// however the threads that composed them were scheduled. Under w.m.
void stampOnQueueing(char* records, std::size_t bytes) {
  bool any = false;
  Moment now;
  std::size_t at = 0;
  while (at + sizeof(RecordHead) <= bytes) {
    RecordHead head{};
    std::memcpy(&head, records + at, sizeof head);
    if ((head.flags & kRecordClockTime) != 0) {
      if (!any) {
        now = clockNow();
        any = true;
        if (!fixedWidth(now)) return;
      }
      restampLine(records + at + sizeof head, now, (head.flags & kRecordMillis) != 0);
      head.date = now.date;
      std::memcpy(records + at, &head, sizeof head);
    }
    at += sizeof head + head.length + head.extra;
  }
}

// Hands records over to the writer, starting its thread when there is none.
void handOver(TraceHandle& h, char* records, std::size_t bytes, int32_t lineFlags) {
  ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  if (w == nullptr || bytes == 0) return;
  if (t_direct != nullptr && t_direct->trace == &h) {
    // Lines of a job the writer's thread composes: on to the file.
    DirectLines& direct = *t_direct;
    direct.records->insert(direct.records->end(), records, records + bytes);
    if (direct.records->size() >= kWriteChunk) {
      if (direct.open) direct.open = (*direct.write)(*direct.records);
      direct.records->clear();
    }
    return;
  }
  if (t_fill.trace == &h) {
    // Lines composed for a place: they wait there for the end of the fill,
    // which wakes the writer (a place gone after a long wait takes no more:
    // the lines then go to the end of the queue).
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, t_fill.id);
    if (it != w->places.end()) {
      it->records.insert(it->records.end(), records, records + bytes);
      return;
    }
  }
  waitForRoom(h, *w);
  const bool local = usesLock(h) && (lineFlags & kZRWTraceLockHeld) == 0 && ZRWThreadLock(&h.lock, 0) == 0;
  // A holder of the writer's wake-up wakes the writer once, when it lets go:
  // the lines it hands over meanwhile (a message's) cost one wake-up, after
  // the step the hold covers.
  HeldLevels* const holder = wakeHolder(h);
  bool wake = false;
  bool inline_ = false;
  {
    const ZRWLookingGuard guard(w->m);
    if (w->stop) {  // the trace is being closed under this caller
      if (local) ZRWThreadUnlock(&h.lock, 0);
      return;
    }
    stampOnQueueing(records, bytes);
    queueRecords(*w, records, bytes);
    startThread(*w);
    inline_ = w->noThread;
    if (holder == nullptr) {
      wake = w->sleeping;
      w->sleeping = false;
    }
  }
  if (holder != nullptr) holder->wakeWriter = true;
  if (local) ZRWThreadUnlock(&h.lock, 0);
  if (wake) wakeWriter(*w);
  if (inline_) drainOnce(*w);
}

// Appends one record to out.
void appendRecord(std::string& out, const TraceHandle& h, const LineBuffer& line, int32_t date, uint32_t flags,
                  const LineSource& src) {
  const bool mayRotate = (flags & kRecordMayRotate) != 0;
  RecordHead head{static_cast<uint32_t>(line.Length()), 0, date, flags};
  if (!mayRotate || load(h.idLines) == nullptr) {
    // Most lines: the head and the line.
    const std::size_t at = out.size();
    out.resize(at + sizeof head + head.length);
    std::memcpy(out.data() + at, &head, sizeof head);
    std::memcpy(out.data() + at + sizeof head, line.Data(), line.Length());
    return;
  }
  const char* source = src.source != nullptr ? ZRWStringFileName(src.source) : "unknown";
  const char* idText = src.idText != nullptr ? src.idText : "";
  const std::size_t sourceLength = ::strnlen(source, 16);
  const std::size_t idLength = ::strnlen(idText, kZRWTraceLineMax);
  head.flags |= kRecordIdSource;
  head.extra = static_cast<uint32_t>(sizeof(int32_t) + sourceLength + 1 + idLength + 1);
  const std::size_t at = out.size();
  out.resize(at + sizeof head + head.length + head.extra);
  char* p = out.data() + at;
  std::memcpy(p, &head, sizeof head);
  p += sizeof head;
  std::memcpy(p, line.Data(), line.Length());
  p += line.Length();
  std::memcpy(p, &src.line, sizeof src.line);
  p += sizeof src.line;
  std::memcpy(p, source, sourceLength);
  p[sourceLength] = '\0';
  p += sourceLength + 1;
  std::memcpy(p, idText, idLength);
  p[idLength] = '\0';
}

struct PrintRequest {
  LineSource src;
  int32_t lineFlags;
  int32_t level;
  const char* text;       // the literal text, or the format
  va_list* args;          // null with a literal text
  const Moment* moment;   // a dump's one time; null: the stamp or the clock
};

// Ends a composed line: cut at a whole character, written to standard output
// when the attribute says so, and its record appended to records when it
// goes to the file.
void finishLine(LineBuffer& line, const TraceHandle& h, const PrintRequest& rq, int32_t attribute,
                int32_t printFlags, const Moment& moment, bool fromClock, std::string& records) {
  line.EndAtWholeCharacter();
  if ((attribute & kZRWTraceToStdout) != 0) {
    std::fprintf(stdout, "%s\n", line.Data());
    std::fflush(stdout);
  }
  if ((attribute & kZRWTraceToFile) == 0) return;
  line.AppendNewline(newline(printFlags));
  const bool inDump = rq.lineFlags < 0;
  uint32_t flags = !inDump && separatorOf(rq.lineFlags) != '-' ? kRecordMayRotate : 0;
  if (fromClock && fixedWidth(moment) && (printFlags & (kZRWTracePrintDateTime | kZRWTracePrintMillis)) != 0) {
    flags |= kRecordClockTime | ((printFlags & kZRWTracePrintMillis) != 0 ? kRecordMillis : 0);
  }
  appendRecord(records, h, line, moment.date, flags, rq.src);
}

// Composes one line; writes it to standard output when the attribute says
// so, and appends its record to records when it goes to the file. false when
// the line is not written at all.
bool composeRecord(TraceHandle& h, const PrintRequest& rq, std::string& records) {
  const int32_t attribute = effectiveAttribute(h);
  if (effectiveLevel(h) < rq.level || (attribute & (kZRWTraceToStdout | kZRWTraceToFile)) == 0) return false;

  bool fromClock = false;
  const Moment moment = rq.moment != nullptr ? *rq.moment : takeMoment(h, fromClock);
  const int32_t printFlags = effectivePrintFlags(h);
  const char separator = separatorOf(rq.lineFlags);
  LineBuffer line;
  composeLine(line, h, printFlags, moment, separator, rq.src, rq.level);
  if ((rq.lineFlags & kZRWTraceLiteral) != 0 || rq.args == nullptr) {
    line.AppendText(rq.text != nullptr ? rq.text : "");
  } else if (rq.text != nullptr && std::strcmp(rq.text, "%s") == 0) {
    // A ready text, the most common line: copied as "%s" would.
    va_list args;
    va_copy(args, *rq.args);
    const char* text = va_arg(args, const char*);
    va_end(args);
    line.AppendOut([&](ZRWTextOut& o) { o.Str(text); });
  } else if (rq.text != nullptr) {
    va_list args;
    va_copy(args, *rq.args);
    line.AppendV(rq.text, args);
    va_end(args);
  }
  finishLine(line, h, rq, attribute, printFlags, moment, fromClock, records);
  return true;
}

// Records of one line: most lines fit the buffer that each thread keeps.
thread_local std::string t_records;

int printLine(TraceHandle& h, const PrintRequest& rq) {
  if (load(h.owner) == 0 || load(h.fd, std::memory_order_acquire) == 0) return kBadTrace;
  std::string& records = t_records;
  records.clear();
  if (composeRecord(h, rq, records)) handOver(h, records.data(), records.size(), rq.lineFlags);
  if (records.capacity() > 4 * kLineBufferSize) std::string().swap(records);
  return 0;
}

// Records of a run of lines, kept for the thread's next run.
thread_local std::string t_runRecords;
constexpr std::size_t kRunRecordsKept = std::size_t{1} << 20;

// A run of literal lines (ZRWTracePrintLines): the items before the text are
// composed once for each time the lines carry (in a place, all carry the
// place's), and the run's records are handed over at once. A line that goes
// to the file alone, whole, and needs no source for ID lines is copied
// straight into its record: items, text and newline.
int printLines(TraceHandle& h, const PrintRequest& rq, const char* texts, std::size_t bytes) {
  if (load(h.owner) == 0 || load(h.fd, std::memory_order_acquire) == 0) return kBadTrace;
  const int32_t attribute = effectiveAttribute(h);
  if (effectiveLevel(h) < rq.level || (attribute & (kZRWTraceToStdout | kZRWTraceToFile)) == 0) return 0;
  const int32_t printFlags = effectivePrintFlags(h);
  const char separator = separatorOf(rq.lineFlags);
  const std::string_view nl = newline(printFlags);
  const uint32_t rotateFlag = rq.lineFlags >= 0 && separator != '-' ? kRecordMayRotate : 0;
  const bool copied = (attribute & (kZRWTraceToStdout | kZRWTraceToFile)) == kZRWTraceToFile &&
                      (rotateFlag == 0 || load(h.idLines) == nullptr);
  const bool stamped = (printFlags & (kZRWTracePrintDateTime | kZRWTracePrintMillis)) != 0;
  const uint32_t clockFlags = kRecordClockTime | ((printFlags & kZRWTracePrintMillis) != 0 ? kRecordMillis : 0);
  std::string& records = t_runRecords;
  records.clear();
  LineBuffer line;
  std::size_t itemsLength = 0;
  std::optional<Moment> composedFor;
  const char* const end = texts + bytes;
  for (const char* text = texts; text < end;) {
    const std::size_t n = ::strnlen(text, static_cast<std::size_t>(end - text));
    bool fromClock = false;
    const Moment moment = takeMoment(h, fromClock);
    if (!composedFor || composedFor->date != moment.date || composedFor->time != moment.time ||
        composedFor->ms != moment.ms) {
      line.Truncate(0);
      composeLine(line, h, printFlags, moment, separator, rq.src, rq.level);
      itemsLength = line.Length();
      composedFor = moment;
    }
    if (copied && itemsLength + n < kZRWTraceLineMax) {
      const uint32_t flags = rotateFlag | (fromClock && stamped && fixedWidth(moment) ? clockFlags : 0);
      const RecordHead head{static_cast<uint32_t>(itemsLength + n + nl.size()), 0, moment.date, flags};
      records.append(reinterpret_cast<const char*>(&head), sizeof head);
      records.append(line.Data(), itemsLength);
      records.append(text, n);
      records.append(nl);
    } else {
      line.Truncate(itemsLength);
      line.AppendText(std::string_view(text, n));
      finishLine(line, h, rq, attribute, printFlags, moment, fromClock, records);
    }
    text += n + 1;
  }
  if (!records.empty()) handOver(h, records.data(), records.size(), rq.lineFlags);
  if (records.capacity() > kRunRecordsKept) std::string().swap(records);
  return 0;
}

// ---- Opening and closing a record -------------------------------------------------------------

// Fills a record the caller has already claimed (owner and index set) with
// the settings and names of the trace and opens its first file. 0 or the
// negated error (the record is then closed: owner and descriptor 0).
int openRecord(TraceHandle& h, int32_t openFlags, const char* path, const char* header, int32_t maxSize) {
  if (ZRWLibMultiThread(-1) == 1) openFlags |= kZRWTraceOpenLocked;
  const int32_t pid = static_cast<int32_t>(::getpid());
  if (h.owner != pid) h.owner = kOwnerCallerRecord;
  h.openFlags = openFlags & kZRWTraceOpenKeptFlags;
  h.id = pid;
  h.date = clockNow().date;
  h.generation = -1;
  h.kept = g_defaultKept.load();
  h.attribute = g_defaultAttribute.load();
  h.printFlags = g_defaultPrintFlags.load();
  h.level = g_defaultLevel.load();
  h.maxSize = maxSize > 0 ? maxSize : g_defaultSize.load();
  if ((openFlags & 0x70) != 0) h.attribute = (h.attribute & ~0x70) | (openFlags & 0x70);

  if (path == nullptr) path = "";
  // A directory or name that does not fit is refused, never cut: a cut path
  // would name some other file.
  const char* fileName = ZRWStringFileName(path);
  if (static_cast<std::size_t>(fileName - path) > sizeof h.directory || std::strlen(fileName) >= sizeof h.baseName) {
    h.owner = 0;
    return kNameTooLong;
  }
  // Without its separator, a directory part of at most 260 bytes fits.
  const char* directory = ZRWStringDirName(path);
  if (directory[0] == '\0') {
    defaultDirectory(h.directory, sizeof h.directory);
  } else {
    ZRWStringCopyN(h.directory, directory, sizeof h.directory);
  }
  ZRWStringCopyN(h.baseName, fileName, sizeof h.baseName);
  ZRWStringCopyN(h.header, header != nullptr ? header : "", sizeof h.header);
  if (h.baseName[0] == '\0') return 0;

  const int fd = openNextFile(h, false);
  if (fd < 0) {
    h.owner = 0;
    h.fd = 0;
    return fd;
  }
  ZRWTraceWriter* writer = newWriter(h);
  if (writer == nullptr) {
    ::close(fd);
    h.owner = 0;
    h.fd = 0;
    return -zrw_errno::kENOMEM;
  }
  h.fd = fd;
  {
    // The writer's own copy: it never reads the caller's record.
    const ZRWLookingGuard guard(writer->m);
    writer->own = h;
    writer->own.lock = ZRWLockRecord{};
    writer->own.mutex = ZRWMutexRecord{};
    writer->own.idLines = nullptr;
    writer->own.writer = nullptr;
  }
  store(h.writer, writer, std::memory_order_release);
  store(h.fd, fd, std::memory_order_release);
  removeExpiredGeneration(h);

  if ((openFlags & kZRWTraceOpenLocked) != 0) {
    // The in-process lock also guards the named mutex (see the top).
    if (h.lock.initialised != 1) ZRWThreadLockInit(&h.lock, 0);
    if ((openFlags & kZRWTraceOpenLockRecord) == 0 && h.mutex.open != 1) {
      char name[kFullPathSize];
      mutexName(h, name, sizeof name);
      ZRWResourceOpen(&h.mutex, kZRWResourceCreate, name);
    }
  }
  return 0;
}

// Gives back the trace's locks that the calling thread holds.
void releaseHeld(TraceHandle& h) {
  HeldLevels* levels = heldLevels(h);
  if (levels == nullptr) return;
  for (; levels->named > 0; --levels->named) ZRWResourceUnlock(&h.mutex, 0);
  for (; levels->local > 0; --levels->local) ZRWThreadUnlock(&h.lock, 0);
  levels->wakeHolds = 0;  // the closing writer writes every line
  countHeld(h, 0, 0);
}

// Ends the record's writer when it is one of this process's (a record from
// before may hold anything).
void endWriterOf(TraceHandle& h) {
  ZRWTraceWriter* w = load(h.writer, std::memory_order_acquire);
  if (w == nullptr) return;
  // The writer's file is the record's from now on (a failed rotation closed
  // it; a rotation may have moved it to another descriptor).
  if (isRegistered(w) && w->trace == &h) store(h.fd, endWriter(w), std::memory_order_release);
  store(h.writer, static_cast<ZRWTraceWriter*>(nullptr), std::memory_order_release);
}

// Closes what the record holds. true when anything was open.
bool closeRecord(TraceHandle& h) {
  const bool wasOpen = load(h.owner) != 0 || load(h.fd) != 0 || h.mutex.open == 1 || h.lock.initialised == 1 ||
                       load(h.writer) != nullptr;
  // The writer may need the lock this thread holds to take its last lines.
  releaseHeld(h);
  endWriterOf(h);
  closeFile(h);
  if (h.mutex.open == 1) ZRWResourceClose(&h.mutex, 0);
  if (h.lock.initialised == 1) ZRWThreadLockDelete(&h.lock, 0);
  store(h.owner, 0);
  return wasOpen;
}

int openInSlot(int index, int32_t openFlags, const char* path, const char* header, int32_t maxSize) {
  TraceHandle* h = g_table.Find(index);
  h->owner = static_cast<int32_t>(::getpid());
  h->index = index;
  const int rc = openRecord(*h, openFlags, path, header, maxSize);
  if (rc < 0) {
    closeRecord(*h);
    g_table.Free(index);
  }
  return rc;
}

// Applies a setting to an open record and to its writer's copy.
int setOnOpen(ZRWTraceRef trace, auto&& operation) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  operation(*h);
  if (ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire); w != nullptr) operation(w->own);
  return 0;
}

int dumpData(const LineSource& src, TraceHandle* h, int32_t dumpFlags, int32_t level, const char* label,
             const void* data, int32_t length) {
  if (h == nullptr || load(h->owner) == 0 || load(h->fd, std::memory_order_acquire) == 0) return kBadTrace;
  const int32_t attribute = effectiveAttribute(*h);
  if (effectiveLevel(*h) < level || (attribute & (kZRWTraceToStdout | kZRWTraceToFile)) == 0) return 0;
  if (data == nullptr || length <= 0) return 0;

  // The stamp set before the dump gives every line the same time.
  const int64_t stamp = std::atomic_ref<int64_t>(h->stampTime).exchange(0, std::memory_order_acq_rel);
  Moment fixed;
  if (stamp != 0) fixed = fromTimeValue(stamp, load(h->stampMs));

  // All lines are handed over at once, so that they stay together.
  std::string records;
  const int32_t firstSeparator =
      (dumpFlags & kZRWTraceSepMask) == kZRWTraceSepMask ? 0 : (dumpFlags & kZRWTraceSepMask);
  const int32_t limit = load(h->dumpLimit);
  int32_t position = 0;
  int32_t carry = 0;
  char text[kZRWDumpLineSize];
  for (bool first = true; position < length; first = false) {
    const int32_t start = position;
    const int nonZero =
        ZRWLibDumpLine(dumpFlags & kDumpModeFlags, label, data, length, &position, &carry, text, sizeof text);
    if (position <= start) break;  // no progress: never spin
    const bool last = position >= length;
    if (!first && !last && !(nonZero != 0 && (limit <= 0 || start < limit))) continue;
    const int32_t separator = first ? (firstSeparator != 0 ? firstSeparator : kZRWTraceSepPlus) : kZRWTraceSepMinus;
    const PrintRequest rq{src, kZRWTraceInDump | kZRWTraceLiteral | separator, level, text, nullptr,
                          stamp != 0 ? &fixed : nullptr};
    composeRecord(*h, rq, records);
  }
  handOver(*h, records.data(), records.size(), 0);
  return 0;
}

}  // namespace

// ---- Library-wide settings -------------------------------------------------------------------------

int ZRWTraceSetDefaults(const char* directory, int32_t attribute, int32_t printFlags, int32_t level,
                        int32_t maxSize) {
  {
    const std::lock_guard guard(g_defaultsLock);
    ZRWStringCopyN(g_defaultDirectory, directory != nullptr ? directory : "", sizeof g_defaultDirectory);
  }
  g_defaultKept.store((attribute >> kZRWTraceKeptShift) & kZRWTraceKeptMask);
  g_defaultAttribute.store(attribute & kZRWTraceAttrMask);
  g_defaultPrintFlags.store(printFlags);
  g_defaultLevel.store(level);
  g_defaultSize.store(maxSize);
  return 0;
}

int ZRWTraceSetLockWait(int32_t milliseconds) {
  g_lockWait.store(milliseconds);
  return 0;
}

void ZRWTraceSetClock(ZRWTraceClockProc clock) { g_clock.store(clock, std::memory_order_release); }

int64_t ZRWTraceReadClock(int32_t* date, int32_t* time, int32_t* ms) {
  ZRWTraceClockProc clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = cachedClock;
  return clock(date, time, ms);
}

// ---- Opening and closing -------------------------------------------------------------------------

int ZRWTraceOpen(ZRWTraceRef trace, int32_t openFlags, const char* path, const char* header, int32_t maxSize) {
  if (trace.record == nullptr) {
    const int index = g_table.AllocateAt(trace.index);
    if (index < 0) return index == kZRWHandleBusy ? kSlotBusy : index;
    const int rc = openInSlot(index, openFlags, path, header, maxSize);
    return rc < 0 ? rc : 0;
  }
  TraceHandle& h = *trace.record;
  if (h.owner != static_cast<int32_t>(::getpid())) {
    endWriterOf(h);  // a record still open here gets its lines written first
    h = TraceHandle{};
    h.index = -1;
  }
  const int rc = openRecord(h, openFlags, path, header, maxSize);
  if (rc < 0) {
    closeRecord(h);
    h = TraceHandle{};
  }
  return rc;
}

int ZRWTraceOpenSimple(ZRWTraceRef trace, int32_t openFlags, const char* path) {
  return ZRWTraceOpen(trace, openFlags, path, nullptr, 0);
}

int ZRWTraceIndexOpen(int32_t openFlags, const char* path, const char* header, int32_t maxSize) {
  const int index = g_table.AllocateHighest();
  if (index < 0) return index;
  const int rc = openInSlot(index, openFlags, path, header, maxSize);
  return rc < 0 ? rc : index;
}

int ZRWTraceIndexOpenSimple(int32_t openFlags, const char* path) {
  return ZRWTraceIndexOpen(openFlags, path, nullptr, 0);
}

int ZRWTraceClose(ZRWTraceRef trace) {
  TraceHandle* h = find(trace);
  if (h == nullptr) return kBadTrace;
  const bool wasOpen = closeRecord(*h);
  if (trace.record != nullptr) {
    *h = TraceHandle{};
  } else {
    g_table.Free(trace.index);
  }
  retryPending();
  return wasOpen || trace.record == nullptr ? 0 : kBadTrace;
}

int ZRWTraceIndexClose(int index) { return ZRWTraceClose(index); }

// ---- Lines and dumps -----------------------------------------------------------------------------

int ZRWTracePrint(const char* source, int32_t line, const char* idText, ZRWTraceRef trace, int32_t lineFlags,
                  int32_t level, const char* tag, const char* format, ...) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  va_list args;
  va_start(args, format);
  const PrintRequest rq{{source, line, idText, tag}, lineFlags, level, format, &args, nullptr};
  const int rc = printLine(*h, rq);
  va_end(args);
  return rc;
}

int ZRWTracePrintLines(const char* source, int32_t line, const char* idText, ZRWTraceRef trace, int32_t lineFlags,
                       int32_t level, const char* tag, const char* texts, std::size_t bytes) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  if (texts == nullptr || bytes == 0) return 0;
  const PrintRequest rq{{source, line, idText, tag}, lineFlags | kZRWTraceLiteral, level, nullptr, nullptr, nullptr};
  return printLines(*h, rq, texts, bytes);
}

int ZRWTraceIndexPrint(const char* source, int32_t line, const char* idText, int index, int32_t lineFlags,
                       int32_t level, const char* tag, const char* format, ...) {
  TraceHandle* h = findOpen(index);
  if (h == nullptr) return kBadTrace;
  if ((lineFlags & kZRWTraceLiteral) != 0) {
    const PrintRequest rq{{source, line, idText, tag}, lineFlags, level, format, nullptr, nullptr};
    return printLine(*h, rq);
  }
  std::array<char, kLineBufferSize> text{};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
  }
  const PrintRequest rq{
      {source, line, idText, tag}, lineFlags | kZRWTraceLiteral, level, text.data(), nullptr, nullptr};
  return printLine(*h, rq);
}

int ZRWTraceDump(const char* source, int32_t line, const char* idText, ZRWTraceRef trace, int32_t dumpFlags,
                 int32_t level, const char* tag, const char* label, const void* data, int32_t length) {
  return dumpData({source, line, idText, tag}, findOpen(trace), dumpFlags, level, label, data, length);
}

int ZRWTraceIndexDump(int index, const char* source, int32_t line, const char* idText, int32_t dumpFlags,
                      int32_t level, const char* tag, const char* label, const void* data, int32_t length) {
  return ZRWTraceDump(source, line, idText, index, dumpFlags, level, tag, label, data, length);
}

// ---- Settings of one trace -----------------------------------------------------------------------

int ZRWTraceSetAttr(ZRWTraceRef trace, int32_t attribute, int32_t printFlags, int32_t level, int32_t maxSize) {
  return setOnOpen(trace, [&](TraceHandle& h) {
    if (attribute >= 0) {
      store(h.kept, (attribute >> kZRWTraceKeptShift) & kZRWTraceKeptMask);
      store(h.attribute, attribute & kZRWTraceAttrMask);
    }
    if (printFlags >= 0) store(h.printFlags, printFlags);
    if (level >= 0) store(h.level, level);
    if (maxSize > 0) store(h.maxSize, maxSize);
  });
}

int ZRWTraceIndexSetAttr(int index, int32_t attribute, int32_t printFlags, int32_t level, int32_t maxSize) {
  return ZRWTraceSetAttr(index, attribute, printFlags, level, maxSize);
}

int ZRWTraceSetDumpLimit(ZRWTraceRef trace, int32_t offset) {
  return setOnOpen(trace, [&](TraceHandle& h) {
    if (offset >= 0) store(h.dumpLimit, offset);
  });
}

int ZRWTraceIndexSetDumpLimit(int index, int32_t offset) { return ZRWTraceSetDumpLimit(index, offset); }

int ZRWTraceSetStamp(ZRWTraceRef trace, int64_t time, int32_t milliseconds) {
  return setOnOpen(trace, [&](TraceHandle& h) {
    store(h.stampMs, milliseconds);
    std::atomic_ref<int64_t>(h.stampTime).store(time, std::memory_order_release);
  });
}

int ZRWTraceIndexSetStamp(int index, int64_t time, int32_t milliseconds) {
  return ZRWTraceSetStamp(index, time, milliseconds);
}

int ZRWTraceSetIdLines(ZRWTraceRef trace, const char* const* lines) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  store(h->idLines, lines);
  ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
  if (w == nullptr) return 0;
  // The writer takes its own copy of the lines now.
  std::vector<std::string> copy;
  for (std::size_t n = 0; lines != nullptr && lines[n] != nullptr; ++n) copy.emplace_back(lines[n]);
  const ZRWLookingGuard guard(w->m);
  w->givenIdLines.swap(copy);
  w->idLinesGiven = lines != nullptr;
  return 0;
}

int ZRWTraceIndexSetIdLines(int index, const char* const* lines) { return ZRWTraceSetIdLines(index, lines); }

int ZRWTraceSetId(ZRWTraceRef trace, int32_t id) {
  return setOnOpen(trace, [&](TraceHandle& h) { store(h.id, id); });
}

int ZRWTraceIndexSetId(int index, int32_t id) { return ZRWTraceSetId(index, id); }

int ZRWTraceWants(ZRWTraceRef trace, int32_t level) {
  const TraceHandle* h = findOpen(trace);
  if (h == nullptr) return 0;
  if ((effectiveAttribute(*h) & (kZRWTraceToStdout | kZRWTraceToFile)) == 0) return 0;
  return level <= effectiveLevel(*h) ? 1 : 0;
}

int32_t ZRWTraceGetFd(ZRWTraceRef trace) {
  const TraceHandle* h = findOpen(trace);
  return h != nullptr ? load(h->fd) : 0;
}

int32_t ZRWTraceGetReserved(ZRWTraceRef trace) {
  const TraceHandle* h = findOpen(trace);
  return h != nullptr ? load(h->reserved) : 0;
}

int32_t ZRWTraceIndexGetFd(int index) { return ZRWTraceGetFd(index); }
int32_t ZRWTraceIndexGetReserved(int index) { return ZRWTraceGetReserved(index); }

// ---- The trace's lock ------------------------------------------------------------------------------

int ZRWTraceLock(ZRWTraceRef trace) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  Held held;
  const int rc = lockTrace(*h, held);
  countHeld(*h, held.local ? 1 : 0, held.named ? 1 : 0);
  return rc;
}

int ZRWTraceUnlock(ZRWTraceRef trace) {
  TraceHandle* h = findOpen(trace);
  if (h == nullptr) return kBadTrace;
  if (!usesLock(*h)) return 0;
  // After a failed wait the named mutex is not this thread's to release.
  const HeldLevels* levels = heldLevels(*h);
  const Held held{levels != nullptr && levels->local > 0, usesNamed(*h) && holdsNamed(*h)};
  unlockTrace(*h, held);
  countHeld(*h, held.local ? -1 : 0, held.named ? -1 : 0);
  return 0;
}

int ZRWTraceHoldWake(ZRWTraceRef trace, int hold) {
  if (hold == kZRWTraceHoldTake) {
    TraceHandle* h = findOpen(trace);
    if (h == nullptr) return kBadTrace;
    countHeld(*h, 0, 0, 1);
    return 0;
  }
  // A hold ends even when the trace was closed (or closed and opened again)
  // meanwhile by another thread: it must not outlive its scope.
  TraceHandle* h = find(trace);
  if (h == nullptr) return kBadTrace;
  const bool held = wakeHolder(*h) != nullptr;
  if (held && countHeld(*h, 0, 0, -1) && findOpen(trace) != nullptr) {
    wakeWhenReleased(*h, hold == kZRWTraceHoldEndHere);
  }
  return findOpen(trace) != nullptr ? 0 : kBadTrace;
}

uint64_t ZRWTraceReservePlace(ZRWTraceRef trace) {
  TraceHandle* h = nullptr;
  ZRWTraceWriter* w = placeTaker(trace, h);
  if (w == nullptr) return 0;
  const ZRWLookingGuard guard(w->m);
  if (w->stop || w->noThread || w->thread == nullptr) return 0;
  Place place;
  place.records = spareBuffer(*w);
  return queuePlace(*w, std::move(place));
}

uint64_t ZRWTraceReserveComposed(ZRWTraceRef trace, ZRWTraceComposeProc compose, const void* head,
                                 std::size_t headBytes, const void* body, std::size_t bodyBytes) {
  TraceHandle* h = nullptr;
  ZRWTraceWriter* w = compose != nullptr ? placeTaker(trace, h) : nullptr;
  if (w == nullptr) return 0;
  const std::size_t bytes = headBytes + bodyBytes;
  Place place;
  {
    std::unique_lock lock(w->m);
    if (!w->stop) startThread(*w);
    if (w->stop || w->noThread || w->thread == nullptr || !waitForJobRoom(*h, *w, lock, bytes)) return 0;
    w->jobBytes += bytes;
    place.records = spareBuffer(*w);
  }
  // The copy is made outside the queue's lock; the place is taken after it.
  bool copied = true;
  try {
    place.records.resize(bytes);
    if (headBytes > 0) std::memcpy(place.records.data(), head, headBytes);
    if (bodyBytes > 0) std::memcpy(place.records.data() + headBytes, body, bodyBytes);
  } catch (const std::bad_alloc&) {
    copied = false;
  }
  place.filled = true;
  place.compose = compose;
  HeldLevels* const holder = wakeHolder(*h);
  uint64_t id = 0;
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    if (!copied || w->stop || w->thread == nullptr) {
      w->jobBytes -= std::min(w->jobBytes, bytes);
      return 0;
    }
    id = queuePlace(*w, std::move(place));
    // The job is ready: a holder of the wake-up wakes the writer when it lets
    // go, anyone else now.
    if (holder == nullptr) {
      wake = w->sleeping;
      w->sleeping = false;
    }
  }
  if (holder != nullptr) holder->wakeWriter = true;
  if (wake) wakeWriter(*w);
  return id;
}

int ZRWTraceFillPlace(ZRWTraceRef trace, uint64_t place, int fill) {
  TraceHandle* h = find(trace);
  if (h == nullptr || place == 0) return kBadTrace;
  if (fill != 0) {
    if (t_fill.trace != nullptr) return kBadTrace;  // one place at a time
    ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
    if (w == nullptr) return kBadTrace;
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, place);
    // A place gone (the drain waited too long for it) takes no lines: they
    // are composed as any others.
    if (it == w->places.end() || it->filled) return 0;
    t_fill = PlaceFill{h, place, it->moment};
    return 0;
  }
  // The end holds even when the trace was closed meanwhile.
  if (t_fill.trace == h && t_fill.id == place) t_fill = PlaceFill{};
  ZRWTraceWriter* w = load(h->writer, std::memory_order_acquire);
  if (w == nullptr) return kBadTrace;
  bool wake = false;
  {
    const ZRWLookingGuard guard(w->m);
    const auto it = placeOf(*w, place);
    if (it != w->places.end()) it->filled = true;
    // The place's lines are the writer's now: a holder of the wake-up wakes
    // it when it lets go, anyone else now.
    if (HeldLevels* const holder = wakeHolder(*h); holder != nullptr) {
      holder->wakeWriter = true;
    } else {
      wake = w->sleeping;
      w->sleeping = false;
    }
  }
  w->done.notify_all();  // a drain waiting for the place
  if (wake) wakeWriter(*w);
  return findOpen(trace) != nullptr ? 0 : kBadTrace;
}

// ---- Removing old files ------------------------------------------------------------------------

int ZRWTraceRemoveFile(const char* path, int64_t modifiedBefore) {
  if (path == nullptr || path[0] == '\0') return kRemoveFailed;
  return removeUnlessOpen(path, modifiedBefore);
}
