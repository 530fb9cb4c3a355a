// Slot queues: storage, locking and the parts of a queue.
//
// A slot queue carries variable-length entries from one writer to one reader
// through a fixed ring of fixed-size slots, between threads of one process
// (private memory) or between processes (a file, or named shared memory).
// Entries longer than a slot's data area go to an overflow buffer (private
// memory) or an overflow file "<queue name>.%06d" of the slot (files).
//
// Storage layout, the same in a file and in memory; every integer is a
// little-endian signed 32-bit value, written byte by byte:
//
//   0   header        +8 slot size, +12 slot count, the rest zero
//   32  write record  +0 slot last written (-1 new), +4 time value of that write
//   48  read record   +0 slot last read (-1 new), +4 write time of the entry last read
//   64 + i x size     slot header of slot i: +0 in-use byte, +4 slot number,
//                     +8 time value of the write, +12 length of the entry,
//                     +16 8-byte overflow reference (private memory: the
//                     buffer's address, else 0)
//   ... + 32          slot data (size - 32 bytes)
//
// The queue is empty when the read index equals the write index. It holds
// count entries before its first read and count - 1 afterwards: the slot at
// the read index separates the newest entry from the oldest.
//
// ZRQSend (writing) and ZRQRecv (reading) build on the functions below; the
// part functions are theirs, and callers outside the queue modules use
// ZRQueueOpen/Close only through ZRQSendOpen/ZRQRecvOpen and their closes.
//
// Copies of an open context (a plain assignment, ZRQSendHandleAdopt, the
// handle of the other table) are views of one queue: they share its file,
// memory and lock, and the queue is closed once, through one of them.
#pragma once

#include "ZRWResource.h"

#include <cstdint>

// Open flags.
constexpr int32_t kZRQOverflow = 0x10;       // long entries go to an overflow file or buffer
constexpr int32_t kZRQFreeAfterRead = 0x20;  // an overflow is deleted/freed once read
constexpr int32_t kZRQShared = 0x40;         // with kZRQMemory: named shared memory
constexpr int32_t kZRQMemory = 0x80;         // memory instead of a file
constexpr int32_t kZRQNoCreate = 0x8000;     // a missing queue file is not created

// Send flags.
constexpr int32_t kZRQSendDropOldest = 0x1;  // a full queue drops its oldest unread entry
// The entry wakes no sleeping reader (one that looks still sees it): the
// writer knows it writes again soon, or calls ZRQueueSignalWritten, and one
// wake-up then serves the entries together.
constexpr int32_t kZRQSendLaterWake = 0x100;
// Receive flags.
constexpr int32_t kZRQRecvSkipOlder = 0x2;      // skip entries written before the last one read
constexpr int32_t kZRQRecvKeepBuffer = 0x8000;  // do not zero-fill the caller's buffer first

constexpr int32_t kZRQSlotSizeMax = 65536;  // larger slot sizes are taken as this
constexpr int32_t kZRQSlotHeaderSize = 32;
constexpr int32_t kZRQStorageHeadSize = 64;  // header and the two records
constexpr int32_t kZRQNameSize = 260;        // the name field, terminator included

// Results of the queue modules.
constexpr int kZRQErrNoOverflowBuffer = -2;
constexpr int kZRQErrNotOpen = -9;
constexpr int kZRQErrNameTooLong = -38;
constexpr int kZRQErrInvalid = -22;       // shared memory with overflow; bad part, slot or argument
constexpr int kZRQErrFull = -28;          // queue full; unread on a slot still in use
constexpr int kZRQErrHeaderRead = -101;   // an existing queue file's header is unusable
constexpr int kZRQErrNoFile = -102;       // missing and may not be created
constexpr int kZRQErrNoSize = -103;       // missing and slot size or count not above 0
constexpr int kZRQErrCreate = -104;
constexpr int kZRQErrCreateHeader = -105;
constexpr int kZRQErrCreateWrite = -106;
constexpr int kZRQErrCreateRead = -107;
constexpr int kZRQErrNoMemory = -112;
constexpr int kZRQErrShmOpen = -113;
constexpr int kZRQErrShmMap = -114;
constexpr int kZRQErrEmpty = -120;
constexpr int kZRQErrOverflowMemory = -155;
// Files are read and written at explicit offsets, so the seek failures
// -200 and -300 keep their numbers but do not arise here.
constexpr int kZRQErrReadSeek = -200;
constexpr int kZRQErrReadPart = -202;
constexpr int kZRQErrReadData = -204;
constexpr int kZRQErrWriteSeek = -300;
constexpr int kZRQErrWritePart = -302;
constexpr int kZRQErrWriteSlotPart = -303;
constexpr int kZRQErrWriteData = -304;
constexpr int kZRQErrOverflowOpen = -410;
constexpr int kZRQErrOverflowShort = -411;
constexpr int kZRQErrOverflowCreate = -420;
constexpr int kZRQErrOverflowWrite = -421;

// Decoded copies of the storage's parts (in-process only; the storage itself
// always has the byte layout above).
struct ZRQHeader {
  uint8_t reserved0[8];
  int32_t slotSize;
  int32_t slotCount;
  uint8_t reserved1[16];
};

struct ZRQRecord {
  int32_t index;  // slot last written / last read, -1 in a new queue
  int32_t time;   // time value of that entry's write
  uint8_t reserved[8];
};

struct ZRQSlotHeader {
  uint8_t inUse;  // 1 while the entry is unread
  uint8_t reserved0[3];
  int32_t slotNumber;
  int32_t time;      // time value of the write
  int32_t length;    // length of the whole entry
  uint64_t overflow;  // private memory: the overflow buffer's address, 0 none
  uint8_t reserved1[8];
};
static_assert(sizeof(ZRQSlotHeader) == kZRQSlotHeaderSize);

// The private queue's shared parts: its lock, the word that wakes a waiting
// reader, and the overflow buffers. They live with the queue's memory so that
// every view of the context uses the same ones.
struct ZRQPrivateQueue;
// File and shared-memory queues: the mapped wake-up word that every process
// with the queue open shares (a small segment of its own beside the queue,
// so the queue's storage keeps its layout).
struct ZRQWakeSegment;

// One open queue, owned by the caller. Zero-filled when not open.
struct ZRQueueContext {
  ZRQHeader header;           // copy of the storage header (its sizes rule)
  ZRQRecord writeRecord;      // last read copy of the write record
  ZRQRecord readRecord;       // last read copy of the read record
  ZRQSlotHeader slotHeader;   // the current slot header
  int32_t fd;                 // file queue: the queue file (> 0 while open)
  uint8_t* memoryBase;        // memory queue: the storage (non-null while open)
  int32_t openFlags;
  int32_t slotSize;           // as given (or taken from an existing queue)
  int32_t slotCount;
  ZRWMutexRecord mutex;       // file and shared-memory queues: the named mutex
  ZRQPrivateQueue* privateQueue;  // private memory queue: lock, wake-up, overflow buffers
  int32_t mapping;            // shared memory: the segment's descriptor
  uint64_t mappedBytes;       // shared memory: the length mapped
  int32_t keptOverflow;       // private queue: slot + 1 of the entry last read
                              // whose overflow buffer is freed at the next read
                              // (0 none), so that an entry put back by
                              // ZRQRecvUnread is still whole
  ZRQWakeSegment* wake;       // file and shared memory: the wake-up word (null: none, polling only)
  char name[kZRQNameSize];    // queue name; the path of a file queue
};

// Parts of a queue, for ZRQueueReadPart / ZRQueueWritePart.
constexpr int kZRQPartHeader = 0;
constexpr int kZRQPartWriteRecord = 1;
constexpr int kZRQPartReadRecord = 2;
constexpr int kZRQPartSlotHeader = 3;

// Opens (or creates) a queue into context: a file (open flags without
// kZRQMemory), private memory (kZRQMemory) or named shared memory "ZRQ_<name>"
// (kZRQMemory | kZRQShared). Slot size 33 to 65,536 (larger is taken as
// 65,536), at least 2 slots; an existing file or segment keeps the sizes
// stored in it. 0 or a negative code (see above); a failure leaves the
// context zero-filled. Opening a file or shared-memory queue first removes
// what killed processes left of their queues: this user's queue segments
// and named-mutex objects that no process has open any more
// (ZRWResourceRemoveUnused).
int ZRQueueOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount);
// Closes the queue and zero-fills the context; -9 when it is not open.
// Overflow files stay on disk. A shared-memory segment is removed by its last closer.
int ZRQueueClose(ZRQueueContext* context);

// Deletes, with flags bit 0, the queue file name; with bit 1 the overflow
// files of slots 0 to count - 1. 0.
int ZRQueueRemoveFiles(int32_t flags, const char* name, int32_t count);

// The queue lock. 0 when taken; otherwise the failure, after which the
// operation goes on without the lock and must not unlock (a named mutex that
// cannot be taken is closed and opened again for the next operation). A
// private queue's lock is not recursive: a thread holding it must not take it
// again (no queue operation runs under another's lock).
int ZRQueueLock(ZRQueueContext* context);
int ZRQueueUnlock(ZRQueueContext* context);

// Holds the queue lock for a scope (released only when it was taken).
class ZRQueueLockGuard {
 public:
  explicit ZRQueueLockGuard(ZRQueueContext* context)
      : context_(context), held_(ZRQueueLock(context) == 0) {}
  ~ZRQueueLockGuard() {
    if (held_) ZRQueueUnlock(context_);
  }
  ZRQueueLockGuard(const ZRQueueLockGuard&) = delete;
  ZRQueueLockGuard& operator=(const ZRQueueLockGuard&) = delete;

 private:
  ZRQueueContext* context_;
  bool held_;
};

// ---- Parts (for ZRQSend and ZRQRecv; the caller holds the lock) ----------

// True when the context holds an open queue.
bool ZRQueueIsOpen(const ZRQueueContext* context);
// True when the entry that header describes lies in an overflow file or
// buffer (longer than the data area, with kZRQOverflow).
bool ZRQueueIsOverflowEntry(const ZRQueueContext* context, const ZRQSlotHeader& header);

// Reads a part into the context's copy (the slot header of slot into
// context->slotHeader). -22 for a bad part or slot; -202 when it cannot be
// read whole (a file slot never written reads as -202) or a record's index
// lies outside the ring.
int ZRQueueReadPart(ZRQueueContext* context, int part, int32_t slot);
// Writes the context's copy of a part. -22, -302.
int ZRQueueWritePart(ZRQueueContext* context, int part, int32_t slot);

// Writes data (context->slotHeader.length bytes, already cut to the data area
// without kZRQOverflow) as the entry of slot; an overflowing entry of a
// private queue stores its buffer's address in context->slotHeader and writes
// the slot header again. Negative code or 0.
int ZRQueueWriteData(ZRQueueContext* context, int32_t slot, const void* data);
// Reads the entry of slot described by context->slotHeader into buffer (at
// most size bytes). The bytes copied, or -2, -202, -204, -410, -411.
int ZRQueueReadData(ZRQueueContext* context, int32_t slot, void* buffer, int32_t size);

// The overflow of an entry that has just been read whole with
// kZRQFreeAfterRead: a file queue deletes the overflow file; a private queue
// takes the reference out of context->slotHeader and keeps the buffer until
// the next entry is read (ZRQueueReleaseKept), so that ZRQRecvUnread can put
// the entry back whole.
void ZRQueueKeepOverflow(ZRQueueContext* context, int32_t slot);
// Frees the kept buffer unless its slot holds a new entry by now.
void ZRQueueReleaseKept(ZRQueueContext* context);
// For ZRQRecvUnread of slot: takes the kept overflow back into the entry
// (context->slotHeader gets its reference again).
void ZRQueueRestoreKept(ZRQueueContext* context, int32_t slot);
// A private queue frees the overflow buffer that slot still holds (before
// a new entry is written into it).
void ZRQueueDropOverflow(ZRQueueContext* context, int32_t slot);

// Wakes the readers sleeping in ZRQueueWaitWritten; called after a write
// (or a put-back), with the lock released. Costs one atomic operation when
// nobody sleeps; a system call only to wake a sleeper.
void ZRQueueSignalWritten(ZRQueueContext* context);
// Counts a write for the readers that look (see kZRQSendLaterWake) without
// waking a sleeping one: a later ZRQueueSignalWritten wakes it.
void ZRQueueCountWritten(ZRQueueContext* context);
// Whether the queue looks empty: its indexes read without the lock, a hint
// for a writer deciding whether more work waits (true when not open).
bool ZRQueueLooksEmpty(const ZRQueueContext* context);
// Waits at most milliseconds until the queue holds an unread entry: the
// reader looks briefly without sleeping (not on a machine with one core),
// then sleeps until a write wakes it. File and shared-memory queues also look
// at least every 10 ms, so that a writer that does not signal is still seen.
// 0 when an entry is there, -120 when the time passed with the queue empty
// (never before it, on the steady clock), -9 when not open. Takes no lock.
int ZRQueueWaitWritten(ZRQueueContext* context, int32_t milliseconds);
// ZRQueueWaitWritten that also ends, with -120, once *stop is nonzero. Whoever
// sets *stop then calls ZRQueueSignalWritten on the queue: the sleeping
// reader wakes at once and does not look again (a stop set before the wait
// ends it before any sleep). A stop set without the signal is seen at the
// next look, which a private queue need never take.
int ZRQueueWaitWrittenUnless(ZRQueueContext* context, int32_t milliseconds, const int32_t* stop);
