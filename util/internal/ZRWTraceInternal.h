// Shared by the trace module's files (ZRWTrace*.cpp): the library-wide
// settings, the time and the text of a line, the records handed to a trace's
// writer thread and the writer itself. Not part of the library's public
// headers.
#pragma once

#include "ZRWLib.h"
#include "ZRWTextOut.h"
#include "ZRWTrace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

namespace zrw_trace {

constexpr int kBadTrace = -9;
constexpr std::size_t kFullPathSize = 1024;  // directory + date + base name + generation
static_assert(kFullPathSize > 2 * kZRWTracePathSize + 32, "a composed path always fits");
constexpr std::size_t kLineBufferSize = kZRWTraceLineMax + 1;
constexpr int32_t kIdLineLevel = 1;

// ---- Plain-data fields that threads share -------------------------------------

template <typename T>
T load(const T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
void store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// ---- Library-wide state (ZRWTrace.cpp) ------------------------------------------

extern std::atomic<int32_t> g_defaultKept;
extern std::atomic<int32_t> g_defaultAttribute;
extern std::atomic<int32_t> g_defaultPrintFlags;
extern std::atomic<int32_t> g_defaultLevel;
extern std::atomic<int32_t> g_defaultSize;
extern std::atomic<int32_t> g_lockWait;
extern std::atomic<ZRWTraceClockProc> g_clock;

// The default directory, cut to size.
void defaultDirectory(char* out, std::size_t size);

// The record of a reference, open or not; the record when it is open for
// printing (owner and descriptor set).
TraceHandle* find(ZRWTraceRef ref);
TraceHandle* findOpen(ZRWTraceRef ref);

// A trace's own settings, or the defaults where they are negative, and the
// newline its print flags choose.
inline const char* newline(int32_t printFlags) { return (printFlags & kZRWTracePrintCrLf) != 0 ? "\r\n" : "\n"; }

inline int32_t effectivePrintFlags(const TraceHandle& h) {
  const int32_t flags = load(h.printFlags);
  return flags < 0 ? g_defaultPrintFlags.load() : flags;
}

inline int32_t effectiveLevel(const TraceHandle& h) {
  const int32_t level = load(h.level);
  return level < 0 ? g_defaultLevel.load() : level;
}

inline int32_t effectiveAttribute(const TraceHandle& h) {
  const int32_t attribute = load(h.attribute);
  return attribute < 0 ? g_defaultAttribute.load() : attribute;
}

// ---- Time of a line (ZRWTraceLine.cpp) ------------------------------------------

struct Moment {
  int32_t date = 0;  // YYYYMMDD
  int32_t time = 0;  // HHMMSS
  int32_t ms = 0;
};

// The clock's time now, and a time value's.
Moment clockNow();
Moment fromTimeValue(int64_t t, int32_t ms);
int64_t cachedClock(int32_t* date, int32_t* time, int32_t* ms);

// The place of the trace whose lines the calling thread composes between
// ZRWTraceFillPlace's begin and end: its lines go there, with its time.
struct PlaceFill {
  const TraceHandle* trace = nullptr;
  uint64_t id = 0;
  Moment moment;
};
extern constinit thread_local PlaceFill t_fill;

// Where the lines go that the writer's thread composes for a place itself
// (ZRWTraceReserveComposed): straight on to the file as they are handed
// over, in the place's position, so a long message's lines are never all in
// memory nor copied on their way.
struct DirectLines {
  const TraceHandle* trace = nullptr;
  const std::function<bool(const char*, std::size_t)>* write = nullptr;  // writes records
  bool open = true;  // false once the trace was closed under the batch
};
extern constinit thread_local DirectLines* t_direct;

// The time of the place being filled; else the one-shot stamp when one is set
// (and clears it), else the clock (fromClock then says so: such a line is
// stamped again when it takes its place in the writer's queue).
Moment takeMoment(TraceHandle& h, bool& fromClock);

// ---- Text of a line (ZRWTraceLine.cpp) ------------------------------------------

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

char separatorOf(int32_t flags);

// Whether the moment's date and time fill their fixed width (YYMMDD.HHMMSS),
// so that a line's time can be written over with another such moment.
bool fixedWidth(const Moment& m);
// Writes a fixed-width moment over the time at the start of a line.
void restampLine(char* line, const Moment& m, bool millis);
// The items of the print flags that start a line, and its separator.
void composeLine(LineBuffer& out, const TraceHandle& h, int32_t printFlags, const Moment& m, char separator,
                 const LineSource& src, int32_t level);

// ---- Files (ZRWTraceFile.cpp) ---------------------------------------------------

// Opens the file that the trace writes next, with its header when it is new
// (or found empty). The descriptor or the negated error.
int openNextFile(TraceHandle& h, bool continuing);
void mutexName(const TraceHandle& h, char* out, std::size_t size);
void closeFile(TraceHandle& h);
// Starts the next file (on the writer's side). 0, or the negated error with
// the trace closed.
int rotate(TraceHandle& h);
int64_t fileSize(int fd);
void removeExpiredGeneration(TraceHandle& h);
void retryPending();

// ---- Locking (ZRWTrace.cpp) -----------------------------------------------------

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

HeldLevels* heldLevels(const TraceHandle& h);
// Adds to the counts; true when that ended the last hold of the wake-up of a
// thread that handed lines over meanwhile (the writer is then to be woken).
bool countHeld(const TraceHandle& h, int local, int named, int wakeHolds = 0);
bool holdsAny(const TraceHandle& h);
// Whether the calling thread holds the trace's lock (a hold of the wake-up
// alone does not count).
bool holdsLock(const TraceHandle& h);
// The calling thread's entry when it holds the writer's wake-up of h, else
// null.
HeldLevels* wakeHolder(const TraceHandle& h);
bool usesLock(const TraceHandle& h);
bool usesNamed(const TraceHandle& h);
// Takes the named mutex through the given mapping; a failed wait closes and
// opens the mapping again (the line goes on without the lock).
int lockNamed(TraceHandle& h, ZRWMutexRecord& mutex);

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
// While lines keep coming the thread naps between looks at its queue and
// nobody wakes it (see waitForLines), unless a caller must wait for it. Once it sleeps, a caller that finds it
// asleep wakes it, unless the caller holds the wake-up (ZRWTraceHoldWake):
// then its last release wakes it, so a message's lines cost one wake-up,
// after the step the hold covers. A holder never waits for room.

constexpr std::size_t kQueueLimit = std::size_t{4} << 20;  // bytes the callers may run ahead of the file
constexpr std::size_t kWriteChunk = std::size_t{256} << 10;
constexpr auto kExitFlushWait = std::chrono::seconds(2);
// The writer's nap between looks at its queue while lines keep coming, and
// how many naps that find nothing it takes before it sleeps until woken.
// Each nap's end wakes a thread that shares the CPUs with the message path:
// with naps of 1 ms a traced 1,000-item round trip took about twice the
// untraced one, with naps of 10 ms about 1.3 times. A caller that must wait
// for the writer (for room, or for a flush) ends its nap at once, and so
// does a backlog large enough to fill during one.
constexpr auto kNap = std::chrono::milliseconds(10);
constexpr int kNapsBeforeSleep = 2;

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
  uint32_t length;  // the line with its newline (plain lines of a run: all of them)
  uint32_t extra;   // bytes after the line
  int32_t date;     // YYYYMMDD of the line (a new day starts a new file)
  uint32_t flags;
};

}  // namespace zrw_trace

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
  // Reserved places not yet written, in the order of their ids: the writer
  // takes them from the front, hundreds after a nap.
  std::deque<zrw_trace::Place> places;
  uint64_t lastPlace = 0;         // number of the last place reserved
  std::vector<std::vector<char>> spareRecords;  // emptied place buffers
  std::size_t jobBytes = 0;       // bytes of the places' jobs not yet composed
  uint64_t jobsDone = 0;          // jobs composed so far

  std::mutex drain;               // one drainer at a time; guards the fields below
  std::vector<char> batch;
  std::string out;
  std::vector<std::string> idLines;
  bool haveIdLines = false;
  ZRWMutexRecord named{};         // the drainer's own mapping of the named mutex
};

namespace zrw_trace {

// ---- The writer (ZRWTraceWriter.cpp) ----------------------------------------------

// Whether a failed rotation closed the trace (its writer's copy).
bool closedByWriter(const TraceHandle& h);
// A writer for a record being opened (registered; its thread starts with the
// first line), or null when there is no memory.
ZRWTraceWriter* newWriter(TraceHandle& h);
bool isRegistered(const ZRWTraceWriter* w);
// Ends the writer after it has written everything, and frees it. Returns
// the file descriptor it ended with (0 when a failed rotation closed the
// trace).
int32_t endWriter(ZRWTraceWriter* w);
// Hands records over to the writer, starting its thread when there is none.
void handOver(TraceHandle& h, char* records, std::size_t bytes, int32_t lineFlags);
// Appends one record to out.
void appendRecord(std::string& out, const TraceHandle& h, const LineBuffer& line, int32_t date, uint32_t flags,
                  const LineSource& src);

}  // namespace zrw_trace
