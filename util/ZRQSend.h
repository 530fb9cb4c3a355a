// Writing entries into a slot queue (see ZRQueue.h for storage and flags).
#pragma once

#include "ZRQueue.h"

#include <cstdint>

// ZRQueueOpen / ZRQueueClose for the writing side.
int ZRQSendOpen(ZRQueueContext* context, int32_t openFlags, const char* name, int32_t slotSize,
                int32_t slotCount);
int ZRQSendClose(ZRQueueContext* context, int ignored);

// Stores one entry of length bytes. Without kZRQOverflow an entry longer than
// the data area (slot size - 32) is cut to it. A full queue gives -28 unless
// sendFlags has kZRQSendDropOldest, which drops the oldest unread entry (two,
// once, when a queue that was never read has used every slot: the ring keeps
// one slot free from its first read on). Returns the length stored, or a
// negative code (-9 not open, -22 bad arguments, -28 full, -155, -202, -302,
// -303, -304, -420, -421). With kZRQSendLaterWake a sleeping reader is not
// woken for this entry (see ZRQueue.h).
int ZRQSendRecord(ZRQueueContext* context, int32_t sendFlags, const void* data, int32_t length);

// Handle forms: a table of 256 contexts, handles 1 to 256 (ZRWHandleTable.h).
constexpr int32_t kZRQSendTableSize = 256;
int ZRQSendHandleOpen(int32_t openFlags, const char* name, int32_t slotSize, int32_t slotCount);
int ZRQSendHandleClose(int handle, int ignored);
int ZRQSendHandleRecord(int handle, int32_t sendFlags, const void* data, int32_t length);
// Copies an open context into a new slot of the send table: the handle, -9
// when the context is not open, -28, -12. The copy is a view of the same
// queue (see ZRQueue.h): close the queue once.
int ZRQSendHandleAdopt(const ZRQueueContext* context);
// Frees the slot without closing the queue. 0 or -9.
int ZRQSendHandleRelease(int handle);
// Copies the handle's context into a new slot of the receive table (the same
// queue, now reachable from both): the new receive handle, or -9, -28, -12.
int ZRQSendHandleToRecv(int handle);
