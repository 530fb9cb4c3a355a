// Reading entries from a slot queue (see ZRQueue.h for storage and flags).
#pragma once

#include "ZRQueue.h"

#include <cstdint>

// ZRQueueOpen / ZRQueueClose for the reading side.
int ZRQRecvOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount);
int ZRQRecvClose(ZRQueueContext* context, int ignored);

// Takes the oldest unread entry into buffer (at most size bytes; a longer
// entry counts as read all the same). slotHeaderOut (may be null) receives
// the entry's slot header. The buffer is zero-filled first unless recvFlags
// has kZRQRecvKeepBuffer; kZRQRecvSkipOlder skips (and drops) entries written
// before the entry last read. Returns the bytes copied; -120 when the queue
// is empty; -410/-411 when an overflow file cannot be read (the entry is
// consumed, the buffer holds its first 32 bytes); -2 when a memory entry's
// overflow buffer is gone (the entry is consumed); other negative codes
// (-9, -22, -202, -204) leave the entry in place.
int ZRQRecvRecord(ZRQueueContext* context, int32_t recvFlags, void* buffer, int32_t size,
                  ZRQSlotHeader* slotHeaderOut);

// Puts the entry last read back, so that the next receive returns it again
// (whole, overflow included). 0; -120 when nothing has been read; -28 when
// the slot at the read index is still in use; -9.
int ZRQRecvUnread(ZRQueueContext* context, int ignored);

// Waits at most milliseconds for an entry: a reader is woken at once by a
// write through this library, in this process or another; file and
// shared-memory queues are also looked at every 10 ms. Use it in place of a sleep between receives that
// found the queue empty. 0 when an entry is waiting, -120 when the time
// passed, -9 when not open. A queue must not be closed while a reader waits.
int ZRQRecvWait(ZRQueueContext* context, int32_t milliseconds);

// Handle forms: a table of 64 contexts, handles 1 to 64 (ZRWHandleTable.h).
constexpr int32_t kZRQRecvTableSize = 64;
int ZRQRecvHandleOpen(int32_t openFlags, const char* name, int32_t slotSize, int32_t slotCount);
int ZRQRecvHandleClose(int handle, int ignored);
int ZRQRecvHandleRecord(int handle, int32_t recvFlags, void* buffer, int32_t size,
                        ZRQSlotHeader* slotHeaderOut);
int ZRQRecvHandleUnread(int handle, int ignored);
int ZRQRecvHandleWait(int handle, int32_t milliseconds);
// Copies an open context into a new slot of the receive table: the handle,
// -9 when the context is not open, -28, -12. A view of the same queue.
int ZRQRecvHandleAdopt(const ZRQueueContext* context);
// Frees the slot without closing the queue. 0 or -9.
int ZRQRecvHandleRelease(int handle);
// Copies the handle's context into a new slot of the send table: the new
// send handle, or -9, -28, -12.
int ZRQRecvHandleToSend(int handle);
