#include "ZRWTrace.h"

#include "internal/ZRWTraceInternal.h"

#include "ZRWHandleTable.h"
#include "ZRWPlatform.h"
#include "ZRWString.h"
#include "ZRWThread.h"

#include <optional>
#include <unistd.h>

// The trace port: the library-wide settings, opening and closing a trace,
// composing its lines and dumps into records for its writer, the settings of
// one trace and its lock. The files are ZRWTraceFile.cpp's, the writer and
// the places ZRWTraceWriter.cpp's, the time and items of a line
// ZRWTraceLine.cpp's.

namespace zrw_trace {
namespace {

constexpr int kSlotBusy = -16;
constexpr int kNameTooLong = -38;
constexpr int32_t kDumpModeFlags = kZRWDumpModeMask | kZRWDumpMbChars | kZRWDumpWide;
constexpr int32_t kOwnerCallerRecord = 1;

// ---- Library-wide state -------------------------------------------------------

constinit ZRWHandleTable<TraceHandle, kZRWTraceTableSize> g_table;

std::mutex g_defaultsLock;  // guards g_defaultDirectory
char g_defaultDirectory[kZRWTracePathSize] = {};

}  // namespace

std::atomic<int32_t> g_defaultKept{0};
std::atomic<int32_t> g_defaultAttribute{0};
std::atomic<int32_t> g_defaultPrintFlags{0};
std::atomic<int32_t> g_defaultLevel{0};
std::atomic<int32_t> g_defaultSize{0};
std::atomic<int32_t> g_lockWait{0};
std::atomic<ZRWTraceClockProc> g_clock{nullptr};

void defaultDirectory(char* out, std::size_t size) {
  const std::lock_guard guard(g_defaultsLock);
  ZRWStringCopyN(out, g_defaultDirectory, size);
}

// ---- References -----------------------------------------------------------------

TraceHandle* find(ZRWTraceRef ref) {
  return ref.record != nullptr ? ref.record : g_table.Find(ref.index);
}

TraceHandle* findOpen(ZRWTraceRef ref) {
  TraceHandle* h = find(ref);
  if (h == nullptr || load(h->owner) == 0 || load(h->fd, std::memory_order_acquire) == 0) return nullptr;
  return closedByWriter(*h) ? nullptr : h;
}

// ---- Locking ---------------------------------------------------------------------------------

namespace {

struct Held {
  bool local = false;
  bool named = false;
};
thread_local std::vector<HeldLevels> t_held;

}  // namespace

HeldLevels* heldLevels(const TraceHandle& h) {
  for (HeldLevels& levels : t_held) {
    if (levels.trace == &h) return &levels;
  }
  return nullptr;
}

bool countHeld(const TraceHandle& h, int local, int named, int wakeHolds) {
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

namespace {

bool holdsNamed(const TraceHandle& h) {
  const HeldLevels* levels = heldLevels(h);
  return levels != nullptr && levels->named > 0;
}

}  // namespace

bool holdsAny(const TraceHandle& h) { return heldLevels(h) != nullptr; }

bool holdsLock(const TraceHandle& h) {
  const HeldLevels* levels = heldLevels(h);
  return levels != nullptr && (levels->local > 0 || levels->named > 0);
}

HeldLevels* wakeHolder(const TraceHandle& h) {
  HeldLevels* const levels = heldLevels(h);
  return levels != nullptr && levels->wakeHolds > 0 ? levels : nullptr;
}

bool usesLock(const TraceHandle& h) { return (load(h.openFlags) & kZRWTraceOpenLocked) != 0; }

bool usesNamed(const TraceHandle& h) {
  const int32_t flags = load(h.openFlags);
  return (flags & kZRWTraceOpenLocked) != 0 && (flags & kZRWTraceOpenLockRecord) == 0;
}

int lockNamed(TraceHandle& h, ZRWMutexRecord& mutex) {
  const int rc = ZRWResourceLock(&mutex, 0, g_lockWait.load());
  if (rc == 0) return 0;
  char name[kFullPathSize];
  mutexName(h, name, sizeof name);
  ZRWResourceClose(&mutex, 0);
  ZRWResourceOpen(&mutex, kZRWResourceCreate, name);
  return rc;
}

namespace {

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

// ---- Lines ----------------------------------------------------------------------------------------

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
constexpr uint32_t kJoinedRecordMax = 1u << 20;  // bytes of lines one record gathers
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
  // The record that plain lines of the run join: lines that neither may
  // start a file nor are stamped on queueing need no record of their own.
  constexpr std::size_t kNoRecord = std::string::npos;
  std::size_t joined = kNoRecord;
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
      const auto length = static_cast<uint32_t>(itemsLength + n + nl.size());
      RecordHead head{};
      if (joined != kNoRecord) std::memcpy(&head, records.data() + joined, sizeof head);
      const bool joins = flags == 0 && joined != kNoRecord && head.date == moment.date &&
                         head.length < kJoinedRecordMax;
      // One growth of the run, then the pieces copied into place.
      const std::size_t at = records.size();
      records.resize(at + (joins ? 0 : sizeof head) + length);
      char* out = records.data() + at;
      if (joins) {
        head.length += length;
        std::memcpy(records.data() + joined, &head, sizeof head);
      } else {
        head = RecordHead{length, 0, moment.date, flags};
        std::memcpy(out, &head, sizeof head);
        out += sizeof head;
        joined = flags == 0 ? at : kNoRecord;
      }
      std::memcpy(out, line.Data(), itemsLength);
      std::memcpy(out + itemsLength, text, n);
      std::memcpy(out + itemsLength + n, nl.data(), nl.size());
    } else {
      line.Truncate(itemsLength);
      line.AppendText(std::string_view(text, n));
      finishLine(line, h, rq, attribute, printFlags, moment, fromClock, records);
      joined = kNoRecord;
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

}  // namespace zrw_trace

using namespace zrw_trace;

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
