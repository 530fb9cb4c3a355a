// The interface module's declarations that only the library and its tests
// use: the controller entry of model 2 (a test hook), the callback thread
// procedures, the state bookkeeping of the interface's block and the handle
// tables. Not exported to the engine or the window.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "ZRSLib.h"
#include "ZRSQueueMsg.h"

// Test hook: the entry run by the control thread of model 2 (null restores
// the controller's ContMain). Returns the entry that was set.
using ZRSCommControllerEntry = int (*)(ControlBlock* acb, uint32_t mode, const char* ini,
                                       const char* sect, ControlBlock* api, ZRQueueContext* qr,
                                       ZRQueueContext* qs, ZRQueueContext* qc,
                                       ZRSTraceCallback fnctrc, intptr_t fnctrcarg);
ZRSCommControllerEntry ZRSCommSetControllerEntry(ZRSCommControllerEntry entry);

// Thread procedures of the receive-callback and send-result threads: the
// text holds the block's address ("%llx").
void ZRSCommCBRecvProc(void* text);
void ZRSCommCBSendProc(void* text);
// which 0: the receive-callback loop, 1: the send-result loop. -9 when the
// block is not open.
int32_t ZRSCommCBThreadMain(const char* text, int32_t which);
int32_t ZRSCommCBRecv(ControlBlock* acb);
int32_t ZRSCommCBSend(ControlBlock* acb);

// State bookkeeping of the interface's block.
int32_t ZRSCommSetStatus(ControlBlock* acb, int32_t state);
int32_t ZRSCommSetDevStatus(ControlBlock* acb, int32_t index, int32_t state);
int32_t ZRSCommSeparateSession(ControlBlock* acb, int32_t index);
int32_t ZRSCommNoneSelected(ControlBlock* acb);  // 1 when no session is 2 or 3
void CommHSMSPrintDStat(ControlBlock* acb);
void CommHSMSCheckSendResult(ControlBlock* acb, const QueueMessage* record, int32_t number,
                             int32_t readResult);

// File status (for the condition-file check); 0 or -1.
int32_t ZRSCommStat(const char* path, struct stat* status);
// Frees a pointer that is not null.
void ZRSCommFree(void* pointer);

// Handle tables: 64 control blocks and 64 message blocks, handles 1 to 64.
constexpr int32_t kZRSCommHandleCount = 64;
constexpr int32_t kZRSHandleControl = 0;
constexpr int32_t kZRSHandleMssg = 1;
// The block of a handle (kind 1: a MssgCursor; any other kind: a
// ControlBlock), or null for a handle outside 1 to 64 or a free slot.
void* ZRSCommHandleBlock(int32_t kind, int32_t handle);
// 0, or -9 for a handle outside 1 to 64 or a free slot of that kind.
int32_t ZRSCommHandleCheck(int32_t kind, int32_t handle);
// A free slot with a new zeroed block (kind 0 control, 1 message): the
// handle, -28 all taken, -12.
int32_t ZRSCommHandleAlloc(int32_t kind);
