/*
 * Takes entries from a slot queue, puts the last one back and keeps a table of reading contexts. A
 * receive walks the ring from the slot after the read index towards the write index, copies out
 * the first entry that qualifies and marks it read, all under one lock guard. A put-back marks the
 * slot in use again and then wakes waiting readers. The handle functions find a context in the
 * table and run the plain functions on it.
 */
#include "ZRQRecv.h"

#include "ZRQDummy.h"
#include "ZRQSend.h"
#include "ZRWHandleTable.h"

#include <cstring>

namespace {

// Marks slot's entry read and moves the read index onto it; delivered when
// it went to the caller (its overflow is then released with kZRQFreeAfterRead).
int consume(ZRQueueContext* c, int32_t slot, int32_t entryTime, bool delivered) {
  const ZRQSlotHeader h = c->slotHeader;
  // The context can keep the overflow of one read entry at a time, so the earlier one is released
  // before ZRQueueKeepOverflow records another.
  ZRQueueReleaseKept(c);
  c->slotHeader = h;
  if (h.inUse != 0) {
    c->slotHeader.inUse = 0;
    if (delivered && (c->openFlags & kZRQFreeAfterRead) != 0 && ZRQueueIsOverflowEntry(c, h)) {
      // Called before the header is written, since on a memory queue it clears the overflow
      // address in that header.
      ZRQueueKeepOverflow(c, slot);
    }
    if (int rc = ZRQueueWritePart(c, kZRQPartSlotHeader, slot); rc != 0) return rc;
  }
  c->readRecord.index = slot;
  c->readRecord.time = entryTime;
  return ZRQueueWritePart(c, kZRQPartReadRecord, 0);
}

int recvUnderLock(ZRQueueContext* c, int32_t recvFlags, void* buffer, int32_t size, ZRQSlotHeader* out) {
  const ZRQueueLockGuard guard(c);
  if (int rc = ZRQueueReadPart(c, kZRQPartWriteRecord, 0); rc != 0) return rc;
  if (int rc = ZRQueueReadPart(c, kZRQPartReadRecord, 0); rc != 0) return rc;
  const int32_t written = c->writeRecord.index;
  if (c->readRecord.index == written) return kZRQErrEmpty;

  const int32_t count = c->header.slotCount;
  int32_t slot = c->readRecord.index;
  for (int32_t step = 0; step < count; ++step) {
    // From read index 2 of 4 slots the walk visits 3, then 0; from -1, where nothing was read yet,
    // it starts at 0.
    slot = slot + 1 < count ? slot + 1 : 0;
    // A file slot never written reads short: it holds no entry.
    const int rc = ZRQueueReadPart(c, kZRQPartSlotHeader, slot);
    if (rc != 0 && rc != kZRQErrReadPart) return rc;
    if (rc != 0) c->slotHeader = ZRQSlotHeader{};
    const ZRQSlotHeader h = c->slotHeader;
    // An entry with the same time as the last one read still counts as fresh.
    const bool fresh = (recvFlags & kZRQRecvSkipOlder) == 0 || h.time >= c->readRecord.time;
    if (h.inUse != 0 && fresh) {
      const int got = ZRQueueReadData(c, slot, buffer, size);
      // A lost overflow consumes its entry, or the queue would stick on it.
      if (got < 0 && got != kZRQErrOverflowOpen && got != kZRQErrOverflowShort &&
          got != kZRQErrNoOverflowBuffer) {
        return got;
      }
      // The copy was taken before consume clears inUse, so the caller sees the header as it was
      // stored.
      if (out != nullptr) *out = h;
      if (int wrc = consume(c, slot, h.time, got >= 0); wrc != 0) return wrc;
      return got;
    }
    // A free slot, or an entry too old to deliver: step over it.
    if (int wrc = consume(c, slot, c->readRecord.time, false); wrc != 0) return wrc;
    if (slot == written) break;
  }
  return kZRQErrEmpty;
}

int unreadUnderLock(ZRQueueContext* c) {
  const ZRQueueLockGuard guard(c);
  if (int rc = ZRQueueReadPart(c, kZRQPartWriteRecord, 0); rc != 0) return rc;
  if (int rc = ZRQueueReadPart(c, kZRQPartReadRecord, 0); rc != 0) return rc;
  const int32_t slot = c->readRecord.index;
  if (slot < 0) return kZRQErrEmpty;
  if (int rc = ZRQueueReadPart(c, kZRQPartSlotHeader, slot); rc != 0) return rc;
  // A send that drops the oldest entry can move the read index onto a slot whose entry is still
  // unread; there is nothing to put back there.
  if (c->slotHeader.inUse != 0) return kZRQErrFull;
  c->slotHeader.inUse = 1;
  // Comes before the header write, so that the overflow address goes out with it, and cancels the
  // release that the next receive would make.
  ZRQueueRestoreKept(c, slot);
  if (int rc = ZRQueueWritePart(c, kZRQPartSlotHeader, slot); rc != 0) return rc;
  c->readRecord.index = slot - 1;
  return ZRQueueWritePart(c, kZRQPartReadRecord, 0);
}

// constinit makes the table ready before any dynamic initialiser runs.
constinit ZRWHandleTable<ZRQueueContext, kZRQRecvTableSize> g_recvQueues;

}  // namespace

int ZRQRecvOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount) {
  return ZRQueueOpen(context, openFlags, name, slotSize, slotCount);
}

int ZRQRecvClose(ZRQueueContext* context, int /*ignored*/) { return ZRQueueClose(context); }

int ZRQRecvRecord(ZRQueueContext* context, int32_t recvFlags, void* buffer, int32_t size,
                  ZRQSlotHeader* slotHeaderOut) {
  if (slotHeaderOut != nullptr) *slotHeaderOut = ZRQSlotHeader{};
  if (buffer != nullptr && size > 0 && (recvFlags & kZRQRecvKeepBuffer) == 0) {
    std::memset(buffer, 0, static_cast<std::size_t>(size));
  }
  int rc;
  if (!ZRQueueIsOpen(context)) {
    rc = kZRQErrNotOpen;
  } else if (size < 0 || (buffer == nullptr && size > 0)) {
    rc = kZRQErrInvalid;
  } else {
    rc = recvUnderLock(context, recvFlags, buffer, size, slotHeaderOut);
  }
  if (rc < 0 && rc != kZRQErrEmpty) ZRQDummyRecvError(context, 0, rc);
  return rc;
}

int ZRQRecvUnread(ZRQueueContext* context, int /*ignored*/) {
  if (!ZRQueueIsOpen(context)) return kZRQErrNotOpen;
  const int rc = unreadUnderLock(context);
  // Signalled after the lock is released, so that a woken reader does not run into it.
  if (rc == 0) ZRQueueSignalWritten(context);
  return rc;
}

int ZRQRecvWait(ZRQueueContext* context, int32_t milliseconds) {
  return ZRQueueWaitWritten(context, milliseconds);
}

int ZRQRecvHandleOpen(int32_t openFlags, const char* name, int32_t slotSize, int32_t slotCount) {
  return g_recvQueues.Open(
      [&](ZRQueueContext& c) { return ZRQRecvOpen(&c, openFlags, name, slotSize, slotCount); });
}

int ZRQRecvHandleClose(int handle, int ignored) {
  return g_recvQueues.Close(handle, [&](ZRQueueContext& c) { return ZRQRecvClose(&c, ignored); });
}

int ZRQRecvHandleRecord(int handle, int32_t recvFlags, void* buffer, int32_t size,
                        ZRQSlotHeader* slotHeaderOut) {
  return g_recvQueues.Call(handle, [&](ZRQueueContext& c) {
    return ZRQRecvRecord(&c, recvFlags, buffer, size, slotHeaderOut);
  });
}

int ZRQRecvHandleUnread(int handle, int ignored) {
  return g_recvQueues.Call(handle, [&](ZRQueueContext& c) { return ZRQRecvUnread(&c, ignored); });
}

int ZRQRecvHandleWait(int handle, int32_t milliseconds) {
  return g_recvQueues.Call(handle, [&](ZRQueueContext& c) { return ZRQRecvWait(&c, milliseconds); });
}

int ZRQRecvHandleAdopt(const ZRQueueContext* context) {
  if (!ZRQueueIsOpen(context)) return kZRQErrNotOpen;
  return g_recvQueues.Open([&](ZRQueueContext& c) {
    // A plain copy shares the queue's storage with the original, so closing the queue through one
    // leaves the other unusable.
    c = *context;
    return 0;
  });
}

int ZRQRecvHandleRelease(int handle) { return g_recvQueues.Free(handle); }

int ZRQRecvHandleToSend(int handle) {
  const ZRQueueContext* context = g_recvQueues.Find(handle);
  if (context == nullptr) return kZRQErrNotOpen;
  // Both handles now name one queue: close it through one and give the other up with its release
  // function.
  return ZRQSendHandleAdopt(context);
}
