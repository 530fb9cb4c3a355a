#include "ZRQSend.h"

#include "ZRQDummy.h"
#include "ZRQRecv.h"
#include "ZRWHandleTable.h"
#include "ZRWTime.h"

namespace {

int sendUnderLock(ZRQueueContext* c, int32_t sendFlags, const void* data, int32_t length) {
  const ZRQueueLockGuard guard(c);
  if (int rc = ZRQueueReadPart(c, kZRQPartWriteRecord, 0); rc != 0) return rc;
  if (int rc = ZRQueueReadPart(c, kZRQPartReadRecord, 0); rc != 0) return rc;

  const int32_t count = c->header.slotCount;
  const int32_t area = c->header.slotSize - kZRQSlotHeaderSize;
  const int32_t stored = (c->openFlags & kZRQOverflow) == 0 && length > area ? area : length;
  const int32_t now = static_cast<int32_t>(ZRWTimeNow());

  int32_t next = c->writeRecord.index + 1;
  bool wrapped = false;
  if (next >= count) {
    next = 0;
    wrapped = c->readRecord.index == -1;  // every slot written, none read yet
  }
  if (next == c->readRecord.index || wrapped) {
    // The slot after next holds the oldest unread entry. It becomes the read
    // index: when next is the read index that is one step forward; in a
    // queue never read it drops slot 1 as well as the overwritten slot 0,
    // for the slot being written must never be the read index (the queue
    // would read as empty).
    const int32_t after = next + 1 < count ? next + 1 : 0;
    const bool occupied = ZRQueueReadPart(c, kZRQPartSlotHeader, after) == 0 && c->slotHeader.inUse != 0;
    if (occupied && (sendFlags & kZRQSendDropOldest) == 0) return kZRQErrFull;
    c->readRecord.index = after;
    if (int rc = ZRQueueWritePart(c, kZRQPartReadRecord, 0); rc != 0) return rc;
  }

  c->slotHeader = ZRQSlotHeader{};
  c->slotHeader.inUse = 1;
  c->slotHeader.slotNumber = next;
  c->slotHeader.time = now;
  c->slotHeader.length = stored;
  ZRQueueDropOverflow(c, next);
  if (int rc = ZRQueueWritePart(c, kZRQPartSlotHeader, next); rc != 0) return rc;
  if (int rc = ZRQueueWriteData(c, next, data); rc != 0) return rc;
  c->writeRecord.index = next;
  c->writeRecord.time = now;
  if (int rc = ZRQueueWritePart(c, kZRQPartWriteRecord, 0); rc != 0) return rc;
  return stored;
}

constinit ZRWHandleTable<ZRQueueContext, kZRQSendTableSize> g_sendQueues;

}  // namespace

int ZRQSendOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount) {
  return ZRQueueOpen(context, openFlags, name, slotSize, slotCount);
}

int ZRQSendClose(ZRQueueContext* context, int /*ignored*/) { return ZRQueueClose(context); }

int ZRQSendRecord(ZRQueueContext* context, int32_t sendFlags, const void* data, int32_t length) {
  int rc;
  if (!ZRQueueIsOpen(context)) {
    rc = kZRQErrNotOpen;
  } else if (length < 0 || (data == nullptr && length > 0)) {
    rc = kZRQErrInvalid;
  } else {
    rc = sendUnderLock(context, sendFlags, data, length);
    // After the unlock, so that the woken reader does not run into the lock.
    if (rc >= 0 && (sendFlags & kZRQSendLaterWake) != 0) {
      ZRQueueCountWritten(context);
    } else if (rc >= 0) {
      ZRQueueSignalWritten(context);
    }
  }
  if (rc < 0) ZRQDummySendError(context, 0, rc);
  return rc;
}

int ZRQSendHandleOpen(int32_t openFlags, const char* name, int32_t slotSize, int32_t slotCount) {
  return g_sendQueues.Open(
      [&](ZRQueueContext& c) { return ZRQSendOpen(&c, openFlags, name, slotSize, slotCount); });
}

int ZRQSendHandleClose(int handle, int ignored) {
  return g_sendQueues.Close(handle, [&](ZRQueueContext& c) { return ZRQSendClose(&c, ignored); });
}

int ZRQSendHandleRecord(int handle, int32_t sendFlags, const void* data, int32_t length) {
  return g_sendQueues.Call(handle,
                           [&](ZRQueueContext& c) { return ZRQSendRecord(&c, sendFlags, data, length); });
}

int ZRQSendHandleAdopt(const ZRQueueContext* context) {
  if (!ZRQueueIsOpen(context)) return kZRQErrNotOpen;
  return g_sendQueues.Open([&](ZRQueueContext& c) {
    c = *context;
    return 0;
  });
}

int ZRQSendHandleRelease(int handle) { return g_sendQueues.Free(handle); }

int ZRQSendHandleToRecv(int handle) {
  const ZRQueueContext* context = g_sendQueues.Find(handle);
  if (context == nullptr) return kZRQErrNotOpen;
  return ZRQRecvHandleAdopt(context);
}
