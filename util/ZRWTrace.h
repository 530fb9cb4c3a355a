// Trace files: one text line per event, each line prefixed with the items
// that its trace's print flags select, rotated by day or by size into dated
// or numbered files, and shared between threads and processes.
//
// A line is composed on the calling thread and handed to the trace's writer
// thread, which writes the lines in the order their calls returned, at once
// or, while lines keep coming, within about 10 ms (batched when they
// come faster than the file takes them), and decides every rotation line by
// line. ZRWTraceClose writes everything handed over
// before it returns; so does a normal process exit.
//
// A trace is either a caller-owned TraceHandle (plain data: a zero-filled
// record is a closed trace) or a slot 1-256 of the module's table; every
// operation takes a ZRWTraceRef, which is made from either. The writer
// thread works from its own copy of the record and never reads the
// caller's, so a record given up without ZRWTraceClose (freed, or gone with
// its stack frame) leaves an open descriptor behind and nothing else.
//
// Results: 0 (or an index) on success; -9 for a reference that names no open
// trace; a failed open or rotation gives the negated system error (-1 when
// there is none) and leaves the trace closed.
#pragma once

#include "ZRWResource.h"
#include "ZRWThread.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t kZRWTraceTableSize = 256;
constexpr std::size_t kZRWTracePathSize = 260;   // directory and base name, with the NUL
constexpr std::size_t kZRWTraceHeaderMax = 37;   // characters of header text
constexpr std::size_t kZRWTraceLineMax = 2047;   // a line's bytes before its newline
constexpr int32_t kZRWTraceKeptMax = 63;
constexpr int32_t kZRWTraceHeaderBytes = 64;     // the header line, LF included
constexpr int32_t kZRWTraceUnlimitedSize = 0x10000000;  // shown in the header for size 0

// Attribute word (bits 8-13 give the generations kept; only 0x73 is kept as
// the attribute).
constexpr int32_t kZRWTraceToStdout = 0x1;
constexpr int32_t kZRWTraceToFile = 0x2;
constexpr int32_t kZRWTraceNamingMask = 0x30;
constexpr int32_t kZRWTraceNamingPlain = 0x00;
constexpr int32_t kZRWTraceNamingSubdir = 0x10;  // dir/YYMMDD/name
constexpr int32_t kZRWTraceNamingPrefix = 0x20;  // dir/YYMMDD.name
constexpr int32_t kZRWTraceNamingSuffix = 0x30;  // dir/stem.YYMMDD...
constexpr int32_t kZRWTraceNumbered = 0x40;      // stem.%04d... rotated by size
constexpr int32_t kZRWTraceAttrMask = 0x73;
constexpr int32_t kZRWTraceKeptShift = 8;
constexpr int32_t kZRWTraceKeptMask = 0x3F;

// Print flags.
constexpr int32_t kZRWTracePrintDateTime = 0x1;  // "%06ld.%02d%02d%02d" YYMMDD.HHMMSS
constexpr int32_t kZRWTracePrintMillis = 0x2;    // ".%03ld"
constexpr int32_t kZRWTracePrintId = 0x4;        // "%5d"
constexpr int32_t kZRWTracePrintLevel = 0x8;     // "%2d"
constexpr int32_t kZRWTracePrintSource = 0x10;   // "%-16.16s", no directories
constexpr int32_t kZRWTracePrintLine = 0x20;     // "%04d" when above 0
constexpr int32_t kZRWTracePrintIdText = 0x40;   // "%s" when given
constexpr int32_t kZRWTracePrintTag = 0x100;     // "%-2.2s"
constexpr int32_t kZRWTracePrintCrLf = 0x8000;   // lines end with CR LF

// Open flags (bits 12-15 are kept in the record; bits 0x70, when any is set,
// replace the naming and numbering bits of the attribute word).
constexpr int32_t kZRWTraceOpenLocked = 0x8000;      // use a lock (forced by the multithread switch)
constexpr int32_t kZRWTraceOpenNoHeader = 0x4000;    // write no header line
constexpr int32_t kZRWTraceOpenLockRecord = 0x1000;  // in-process lock only, no named mutex
constexpr int32_t kZRWTraceOpenKeptFlags = 0xF000;

// Line flags of ZRWTracePrint (dump flags of ZRWTraceDump use bits 4-5 alike
// for the separator of their first line).
constexpr int32_t kZRWTraceLiteral = 0x80;          // the text is not a format
constexpr int32_t kZRWTraceSepMask = 0x30;
constexpr int32_t kZRWTraceSepPlus = 0x10;          // '+' after the time
constexpr int32_t kZRWTraceSepMinus = 0x20;         // '-': never rotates
constexpr int32_t kZRWTraceLockHeld = 0x40000000;   // the caller holds the trace's lock
constexpr int32_t kZRWTraceInDump = INT32_MIN;      // no lock, no rotation

struct TraceHandle {
  int32_t owner;      // 0 closed; the process ID for a table slot, 1 for a caller's record
  int32_t index;      // table slot, -1 for a caller's record
  int32_t reserved;   // never set
  int32_t fd;         // 0 while no file is open
  int32_t id;         // print flag 0x4 (the process ID at open)
  int32_t openFlags;  // bits 12-15 of the open flags
  ZRWMutexRecord mutex;  // the named mutex between processes
  ZRWLockRecord lock;    // the in-process lock
  int32_t date;          // YYYYMMDD of the current file
  int32_t stampMs;       // one-shot stamp: milliseconds (only ms % 1000 is shown)
  int64_t stampTime;     // one-shot stamp: time value, 0 = none
  int32_t generation;    // current generation, -1 = none yet
  int32_t kept;          // generations kept, 0-63 (0 keeps all)
  int32_t attribute;
  int32_t printFlags;
  int32_t level;
  int32_t maxSize;       // bytes; 0 = no size limit
  int32_t dumpLimit;     // byte offset; 0 = none
  char header[kZRWTraceHeaderMax + 1];
  const char* const* idLines;  // the caller's, ended by a null pointer
  char directory[kZRWTracePathSize];
  char baseName[kZRWTracePathSize];
  // The library's own: the thread and queue that write this trace's file
  // (null while closed). A zero-filled record has none.
  struct ZRWTraceWriter* writer;
};

// A trace reference: a caller-owned record or a table index 1-256.
struct ZRWTraceRef {
  constexpr ZRWTraceRef(TraceHandle* trace) noexcept : record(trace) {}  // NOLINT: implicit on purpose
  constexpr ZRWTraceRef(int tableIndex) noexcept : index(tableIndex) {}  // NOLINT: implicit on purpose
  TraceHandle* record = nullptr;
  int index = 0;
};

// ---- Library-wide settings -------------------------------------------------

// Defaults taken by every trace opened afterwards: directory (null: empty;
// cut to 259 bytes), attribute word (bits 8-13 become the generations kept),
// print flags, level and maximum size. 0.
int ZRWTraceSetDefaults(const char* directory, int32_t attribute, int32_t printFlags, int32_t level,
                        int32_t maxSize);

// How long a lock waits for a trace's named mutex, in milliseconds (0 or
// negative: without limit). 0.
int ZRWTraceSetLockWait(int32_t milliseconds);

// Test hook: the clock that gives a line its date (YYYYMMDD), time of day
// (HHMMSS) and milliseconds, all from one reading, with the contract of
// ZRWSleepClock (which is the clock by default; null restores it). Tests
// install a fixed clock to get known stamps and to cross midnight.
using ZRWTraceClockProc = int64_t (*)(int32_t* date, int32_t* time, int32_t* ms);
void ZRWTraceSetClock(ZRWTraceClockProc clock);
// One reading of that clock (the test clock when one is installed): date,
// time and milliseconds as ZRWSleepClock gives them (each may be null);
// returns time value x 1000 + milliseconds.
int64_t ZRWTraceReadClock(int32_t* date, int32_t* time, int32_t* ms);

// ---- Opening and closing ---------------------------------------------------

// Opens the trace on path (its directory part replaces the default
// directory; its file name is the base name) with the header text (at most
// 37 characters; null: the file's name) and the maximum size (0 or less: the
// default). A caller's record is zero-filled first; a table index takes its
// slot (-16 when in use). An empty base name opens no file and gives 0. A
// directory or base name longer than 259 bytes gives -38. A failed open
// frees the table slot again or leaves the caller's record zero-filled.
int ZRWTraceOpen(ZRWTraceRef trace, int32_t openFlags, const char* path, const char* header,
                 int32_t maxSize);
int ZRWTraceOpenSimple(ZRWTraceRef trace, int32_t openFlags, const char* path);
// Open in the highest free table slot: the index, -28 with no free slot, or
// the open's failure.
int ZRWTraceIndexOpen(int32_t openFlags, const char* path, const char* header, int32_t maxSize);
int ZRWTraceIndexOpenSimple(int32_t openFlags, const char* path);

// Closes the file and the locks, zero-fills a caller's record or frees the
// table slot, and retries the pending deletions. 0, or -9 when the reference
// names nothing that is open (a trace left closed by a failed rotation still
// has its locks closed here, with 0).
int ZRWTraceClose(ZRWTraceRef trace);
int ZRWTraceIndexClose(int index);

// ---- Lines and dumps ---------------------------------------------------------

// Writes one line: the items of the print flags, the text (a printf format,
// or the text itself with line flag 0x80), cut to 2047 bytes at a whole
// character, then the newline. Nothing is written (0) when the line's level
// is above the trace's level or the attribute has neither 0x1 nor 0x2. 0, -9
// for a trace that is not open, or the failed rotation's result.
int ZRWTracePrint(const char* source, int32_t line, const char* idText, ZRWTraceRef trace,
                  int32_t lineFlags, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
// The same on a table index: the text is formatted first (2047 bytes at
// most) and printed literally.
int ZRWTraceIndexPrint(const char* source, int32_t line, const char* idText, int index,
                       int32_t lineFlags, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// Writes a run of lines that share source, line, ID text, line flags, level
// and tag, each as ZRWTracePrint writes its text with line flag 0x80: texts
// holds the texts one after another, each ended by a NUL (bytes in all). The
// run is composed in one go (the items before the text are composed once
// for every time the lines carry) and handed over at once, so its lines stay
// together in the file. 0, -9, as ZRWTracePrint.
int ZRWTracePrintLines(const char* source, int32_t line, const char* idText, ZRWTraceRef trace,
                       int32_t lineFlags, int32_t level, const char* tag, const char* texts,
                       std::size_t bytes);

// Dumps length bytes of data in lines of ZRWLibDumpLine (dump flags: its
// mode, character and width flags; bits 4-5 may choose the first line's
// separator, '+' otherwise; later lines have '-'). The lock is held for the
// whole dump; every line carries the one-shot stamp found at its start. A
// line is written when it is the first, the last, or holds a value that is
// not zero and starts before the dump limit (when one is set). 0 or -9.
int ZRWTraceDump(const char* source, int32_t line, const char* idText, ZRWTraceRef trace,
                 int32_t dumpFlags, int32_t level, const char* tag, const char* label,
                 const void* data, int32_t length);
int ZRWTraceIndexDump(int index, const char* source, int32_t line, const char* idText,
                      int32_t dumpFlags, int32_t level, const char* tag, const char* label,
                      const void* data, int32_t length);

// ---- Settings of one trace (no lock taken) ---------------------------------

// A negative value keeps that setting; the size changes only when above 0.
// The attribute word is split as for the defaults. 0 or -9.
int ZRWTraceSetAttr(ZRWTraceRef trace, int32_t attribute, int32_t printFlags, int32_t level,
                    int32_t maxSize);
int ZRWTraceIndexSetAttr(int index, int32_t attribute, int32_t printFlags, int32_t level,
                         int32_t maxSize);
// A negative offset keeps the limit. 0 or -9.
int ZRWTraceSetDumpLimit(ZRWTraceRef trace, int32_t offset);
int ZRWTraceIndexSetDumpLimit(int index, int32_t offset);
// The stamp of the next line (or dump): a time value (0 clears it) and
// milliseconds, of which ms % 1000 is shown (milliseconds of the day do as
// well). 0 or -9.
int ZRWTraceSetStamp(ZRWTraceRef trace, int64_t time, int32_t milliseconds);
int ZRWTraceIndexSetStamp(int index, int64_t time, int32_t milliseconds);
// Lines written at the top of every file that a rotation starts (level 1,
// tag "ID"); empty lines are passed over. The lines are copied here: the
// list stays the caller's, and a change to it counts from the next call. 0
// or -9.
int ZRWTraceSetIdLines(ZRWTraceRef trace, const char* const* lines);
int ZRWTraceIndexSetIdLines(int index, const char* const* lines);
// The number of print flag 0x4. 0 or -9.
int ZRWTraceSetId(ZRWTraceRef trace, int32_t id);
int ZRWTraceIndexSetId(int index, int32_t id);
// The file descriptor / the spare word; 0 for a trace that is not open.
// 1 when a line of the level would be written now (the trace is open, its
// attribute writes somewhere and the level is at most the trace's), else 0.
// Lets a caller skip formatting a line nobody keeps.
int ZRWTraceWants(ZRWTraceRef trace, int32_t level);
int32_t ZRWTraceGetFd(ZRWTraceRef trace);
int32_t ZRWTraceGetReserved(ZRWTraceRef trace);
int32_t ZRWTraceIndexGetFd(int index);
int32_t ZRWTraceIndexGetReserved(int index);

// ---- The trace's lock ----------------------------------------------------------

// Takes the trace's lock (recursive: the holder may take it again), and does
// nothing for a trace opened without open flag 0x8000. With a named mutex the
// threads of this process first take the in-process lock and then wait for
// the named mutex for the library's lock wait; when that wait fails, the
// mutex is closed and opened again and the failure returned, the in-process
// lock staying held. Call ZRWTraceUnlock after every ZRWTraceLock that did
// not return -9. 0, -9, or the named mutex's failure.
int ZRWTraceLock(ZRWTraceRef trace);
// Releases what ZRWTraceLock took. 0 or -9.
int ZRWTraceUnlock(ZRWTraceRef trace);

// Lines the calling thread hands over to the trace between
// ZRWTraceHoldWake(trace, kZRWTraceHoldTake) and the matching end
// (kZRWTraceHoldEnd) wake the trace's writer thread once, at the end (holds
// nest; lines of other threads are not held). A thread hands lines over
// before an urgent step (a frame to send) and lets the writer start after
// it. While held, the thread never waits for the writer. The end
// kZRWTraceHoldEndHere writes the lines on the calling thread instead, when
// the writer is asleep and nobody else is writing, the trace is not shared
// between processes and the thread holds no lock of it: for a thread whose
// urgent step is done, that costs less than waking the writer. A hold ends
// even on a trace closed meanwhile. 0, or -9 when the trace is not open.
constexpr int kZRWTraceHoldEnd = 0;
constexpr int kZRWTraceHoldTake = 1;
constexpr int kZRWTraceHoldEndHere = 2;
int ZRWTraceHoldWake(ZRWTraceRef trace, int hold);

// Places in the trace's order for lines composed later. ZRWTraceReservePlace
// takes a place after everything handed over so far and returns its number
// (0 when the trace takes none: not open, shared between processes, shown on
// the standard output, or the calling thread is filling a place). Lines the
// calling thread hands over to the trace between ZRWTraceFillPlace(trace,
// place, 1) and ZRWTraceFillPlace(trace, place, 0) go into the place and
// carry the time it was taken; lines handed over after the reservation by
// any thread are written after them. A thread takes a place before an urgent
// step (a frame to send, a received message to pass on) and composes its
// lines after it. Every place taken must be filled, soon: the writer waits
// for it (at most a second, after which its lines follow when they come).
// 0, or -9.
uint64_t ZRWTraceReservePlace(ZRWTraceRef trace);
int ZRWTraceFillPlace(ZRWTraceRef trace, uint64_t place, int fill);

// A place whose lines the trace's writer thread composes itself, off the
// caller's path: the job (head and body, copied here) goes with the place,
// and when the writer comes to the place it calls compose(job, bytes) on its
// own thread with the place being filled: the lines the call hands over to
// this trace carry the place's time and are written where the place stands,
// before everything handed over after it. The copies of jobs not yet
// composed are bounded: while they fill the writer's backlog the call waits
// for room. Returns the place's number, or 0 when none is taken (as
// ZRWTraceReservePlace, or when this thread holds the trace's lock and there
// is no room, or the writer finished nothing for a second): the caller then
// composes the lines itself. compose must not wait for anything the thread
// that took the place may hold while it waits for room.
using ZRWTraceComposeProc = void (*)(const void* job, std::size_t bytes);
uint64_t ZRWTraceReserveComposed(ZRWTraceRef trace, ZRWTraceComposeProc compose, const void* head,
                                 std::size_t headBytes, const void* body, std::size_t bodyBytes);

// Waits at most milliseconds until every line handed over to the trace so
// far is in its file, those its writer composes later included: for a
// caller about to take away what the composing reads. 0, -138 (the
// library's ETIMEDOUT) when the time passed first, -9 when not open.
int ZRWTraceFlush(ZRWTraceRef trace, int32_t milliseconds);

// ---- Removing old files ----------------------------------------------------------

// Removes path when it is a regular file (a symbolic link is neither followed
// nor removed) last modified before modifiedBefore (a time value; INT64_MAX:
// any age) that no trace of any process has open. 0 removed (or gone
// already); 1 left alone (not a regular file, a symbolic link, or not older);
// -16 a trace still writes it; -1 another failure.
int ZRWTraceRemoveFile(const char* path, int64_t modifiedBefore);
