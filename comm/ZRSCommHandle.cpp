// The handle forms of the interface: control and message handles.
#include "ZRSComm.h"

#include "ZRSCommInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSCont.h"
#include "ZRSMDMssg.h"
#include "ZRSTrace.h"
#include "ZRWByte.h"
#include "ZRWDir.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWSystem.h"
#include "ZRWThread.h"
#include "ZRWTrace.h"

using namespace zrs_comm;

// ===========================================================================
// Handles

namespace {

// Control blocks and message cursors live in two separate tables, so a handle number has a meaning
// only together with its kind: the same number may name an entry in both. Constant initialisation
// makes the tables ready before any dynamic initialiser runs.
constinit ZRWHandleTable<ControlBlock, kZRSCommHandleCount> g_blocks;
constinit ZRWHandleTable<MssgCursor, kZRSCommHandleCount> g_mssgs;

// Gives nullptr for a handle the table does not know; the handle calls below turn that into
// E_BADF.
ControlBlock* blockOf(int32_t handle) { return g_blocks.Find(handle); }
MssgCursor* mssgOf(int32_t handle) { return g_mssgs.Find(handle); }

// Copies a text into buffer, cut so that it ends with a zero within size.
int32_t copyText(void* buffer, int32_t size, const char* text) {
  // Without a buffer or with no room nothing is copied, and the result is still 0, so the caller
  // cannot learn from it whether the text was delivered or cut.
  if (buffer != nullptr && size > 0) {
    ZRWStringCopyN(static_cast<char*>(buffer), text, static_cast<std::size_t>(size));
  }
  return 0;
}

// The address of a field, pointer-sized (a 32-bit word cannot hold it here).
int32_t copyAddress(void* buffer, int32_t size, const void* field) {
  // With 8-byte pointers a size of 4 is refused with E_INVAL rather than giving half an address.
  if (buffer == nullptr || size < static_cast<int32_t>(sizeof(uintptr_t))) return E_INVAL;
  const auto address = reinterpret_cast<uintptr_t>(field);
  // Copying bytes lets the caller's buffer have any alignment.
  std::memcpy(buffer, &address, sizeof address);
  return 0;
}

}  // namespace

// Any kind other than kZRSHandleMssg is looked up as a control handle; there is no error for an
// unknown kind.
void* ZRSCommHandleBlock(int32_t kind, int32_t handle) {
  if (kind == kZRSHandleMssg) return mssgOf(handle);
  return blockOf(handle);
}

// Tells only whether the handle is in use in the table of its kind. A control handle passes even
// if its block has not been opened.
int32_t ZRSCommHandleCheck(int32_t kind, int32_t handle) {
  return ZRSCommHandleBlock(kind, handle) != nullptr ? 0 : E_BADF;
}

// Returns the new handle, or a negative number that the callers pass on unchanged. The entry is
// only reserved: opening it is a separate step, and whoever allocates must free the entry if that
// step fails.
int32_t ZRSCommHandleAlloc(int32_t kind) {
  return kind == kZRSHandleMssg ? g_mssgs.Allocate() : g_blocks.Allocate();
}

// Allocates a control handle and opens its block in one step. Success returns the handle, not the
// result of ZRSCommOpen, so a positive open result is not visible to the caller.
int32_t ZRSCommHOpen(uint32_t mode, const char* path, const char* section,
                     ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                     intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace) {
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleControl);
  if (handle < 0) return handle;
  const int32_t rc = ZRSCommOpen(blockOf(handle), mode, path, section, cbrecv, argrecv, cbsend,
                                 argsend, cbtrace, argtrace);
  if (rc < 0) {
    // The caller never learns the number of a handle whose open failed, so it must be given back
    // here or the table entry would be lost.
    g_blocks.Free(handle);
    return rc;
  }
  return handle;
}

// Closes the block and gives the handle back. Results other than a time-out on a still open block
// free the handle, even when they are errors; after such a time-out the handle stays valid and the
// close can be called again.
int32_t ZRSCommHClose(int32_t handle, uint32_t mode) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  const int32_t rc = ZRSCommClose(acb, mode);
  // A controller that has not ended still uses the block: it stays.
  if (rc == E_TIMEDOUT && isOpen(acb)) return rc;
  g_blocks.Free(handle);
  return rc;
}

// Reserves a control handle without opening its block, for callers that work with the block
// itself. The block stays owned by the table and is given back through the handle. On failure the
// pointer is set to nullptr and the negative number returned.
int32_t ZRSCommHAlloc(int32_t /*reserved*/, ControlBlock** block) {
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleControl);
  if (block != nullptr) *block = handle > 0 ? blockOf(handle) : nullptr;
  return handle;
}

// Gives back a control handle whose block is not in use. An open block, or one whose controller
// still runs, is refused with E_BUSY and stays as it was; ZRSCommHClose is the call that closes
// and frees together.
int32_t ZRSCommHFree(int32_t handle, int32_t /*reserved*/) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  // Threads and a controller may use an open block: it must be closed first.
  if (isOpen(acb) || controllerRunning(acb)) return E_BUSY;
  // A block in the kZRSBlockParams state is not open, so it passes the test above, but it still
  // goes through ZRSCommClose before its entry is freed. The result of that close is not reported.
  if (load(acb->op) == kZRSBlockParams) ZRSCommClose(acb, 0);
  return g_blocks.Free(handle);
}

// Writes the output even for a bad handle, as nullptr, so the caller never keeps an old pointer.
// The pointer may be used only as long as the handle is not freed.
int32_t ZRSCommHGetBlock(int32_t handle, int32_t /*reserved*/, ControlBlock** block) {
  ControlBlock* acb = blockOf(handle);
  if (block != nullptr) *block = acb;
  return acb != nullptr ? 0 : E_BADF;
}

// The message counterpart of ZRSCommHGetBlock: the handle is looked up among the cursors, so a
// control handle number is not recognised as such here.
int32_t ZRSCommHGetMssgBlock(int32_t handle, int32_t /*reserved*/, MssgCursor** block) {
  MssgCursor* mc = mssgOf(handle);
  if (block != nullptr) *block = mc;
  return mc != nullptr ? 0 : E_BADF;
}

// Looks the block up and forwards the arguments unchanged, as the similar calls below do. E_BADF
// is also the library code for a block that is not open, so it does not prove that the handle
// itself is wrong.
int32_t ZRSCommHRecv(int32_t handle, uint32_t mode, int32_t* devid, int32_t* sf,
                     uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommRecv(acb, mode, devid, sf, sysbytes, body, size, header) : E_BADF;
}

int32_t ZRSCommHSend(int32_t handle, uint32_t mode, int32_t devid, int32_t sf, uint32_t sysbytes,
                     const void* body, int32_t length, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSend(acb, mode, devid, sf, sysbytes, body, length, header)
                        : E_BADF;
}

// Differs from ZRSCommHSend only in passing xmod on to ZRSCommSendEx.
int32_t ZRSCommHSendEx(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                       uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                       const XmodBlock* xmod) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr
             ? ZRSCommSendEx(acb, mode, devid, sf, sysbytes, body, length, header, xmod)
             : E_BADF;
}

int32_t ZRSCommHSendError(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                          const SecsHeader* received, SecsHeader* header, void* buffer) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSendError(acb, mode, devid, sf, received, header, buffer)
                        : E_BADF;
}

int32_t ZRSCommHSendComment(int32_t handle, uint32_t mode, const char* text, const char* file,
                            int32_t line) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSendComment(acb, mode, text, file, line) : E_BADF;
}

int32_t ZRSCommHGetStatus(int32_t handle, int32_t reserved) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetStatus(acb, reserved) : E_BADF;
}

int32_t ZRSCommHGetDevStatus(int32_t handle, int32_t reserved, int32_t devid) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetDevStatus(acb, reserved, devid) : E_BADF;
}

int32_t ZRSCommHSwapHeader(int32_t handle, uint32_t flags, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSwapHeader(acb, flags, header) : E_BADF;
}

int32_t ZRSCommHDumpText(int32_t handle, uint32_t flags, const char* text) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommDumpText(acb, flags, text) : E_BADF;
}

// A bad handle is reported through the same return value as the block's own error.
// ZRSCommHandleCheck can be called first where the two must be told apart.
int32_t ZRSCommHGetError(int32_t handle) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetError(acb) : E_BADF;
}

int32_t ZRSCommHGetStep(int32_t handle) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetStep(acb) : E_BADF;
}

// For a bad handle neither output is written, so the caller must test the result before reading
// error and step.
int32_t ZRSCommHGetErrorStep(int32_t handle, int32_t* error, int32_t* step) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetErrorStep(acb, error, step) : E_BADF;
}

// The kind bits in flags decide which sort of handle is meant: a control block, a message cursor
// or a definition table. The same number with other kind bits names a different object.
int32_t ZRSCommHDump(int32_t handle, uint32_t flags, const char* text) {
  switch (flags & kZRSDumpKindMask) {
    case kZRSDumpBlock: {
      ControlBlock* acb = blockOf(handle);
      return acb != nullptr ? ZRSLibDumpState(acb, flags, text) : E_BADF;
    }
    case kZRSDumpMssg: {
      MssgCursor* mc = mssgOf(handle);
      return mc != nullptr ? ZRSLibDumpMssg(mc, flags, text) : E_BADF;
    }
    case kZRSDumpTable: {
      MDTable* table = nullptr;
      // Definition table handles are not kept in the two tables of this module, so the lookup goes
      // through ZRSMDMssg. Any failure there is reported as E_BADF.
      const int32_t rc = ZRSMDMssgHandleTable(handle, 0, &table);
      return rc < 0 || table == nullptr ? E_BADF : ZRSLibDumpMDTable(table, flags, text);
    }
    default:
      // An unknown kind dumps nothing and counts as success; the handle is not checked.
      return 0;
  }
}

// Starts building a message and returns a message handle. The last argument has two meanings: with
// kMssgSizeGiven in flags it is a size, otherwise the control handle whose block is passed to the
// builder.
int32_t ZRSCommHMssgBuildOpen(uint32_t flags, void* buf, int32_t size, int32_t controlOrSize) {
  const bool sizeGiven = (flags & kMssgSizeGiven) != 0;
  ControlBlock* acb = nullptr;
  if (!sizeGiven) {
    // Checked before a message handle is allocated, so a bad control handle leaves nothing to give
    // back.
    acb = blockOf(controlOrSize);
    if (acb == nullptr) return E_BADF;
  }
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleMssg);
  if (handle < 0) return handle;
  MssgCursor* mc = mssgOf(handle);
  // The type of the last argument, a number or a block pointer, selects the overload of
  // ZRSCommMssgBuildOpen.
  const int32_t rc = sizeGiven ? ZRSCommMssgBuildOpen(mc, flags, buf, size, controlOrSize)
                               : ZRSCommMssgBuildOpen(mc, flags, buf, size, acb);
  if (rc < 0) {
    g_mssgs.Free(handle);
    return rc;
  }
  return handle;
}

// Starts parsing a received message, with the same double meaning of controlOrSize as in
// ZRSCommHMssgBuildOpen. A failed open frees the new handle, so only a handle returned from here
// needs ZRSCommHMssgParseClose.
int32_t ZRSCommHMssgParseOpen(uint32_t flags, const void* body, int32_t length,
                              int32_t controlOrSize, const SecsHeader* header, char* name) {
  const bool sizeGiven = (flags & kMssgSizeGiven) != 0;
  ControlBlock* acb = nullptr;
  if (!sizeGiven) {
    acb = blockOf(controlOrSize);
    if (acb == nullptr) return E_BADF;
  }
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleMssg);
  if (handle < 0) return handle;
  MssgCursor* mc = mssgOf(handle);
  const int32_t rc =
      sizeGiven ? ZRSCommMssgParseOpen(mc, flags, body, length, controlOrSize, header, name)
                : ZRSCommMssgParseOpen(mc, flags, body, length, acb, header, name);
  if (rc < 0) {
    g_mssgs.Free(handle);
    return rc;
  }
  return handle;
}

// Ends the build and frees the handle whatever the result, so a failed close cannot be repeated
// and the handle must not be used again. The cursor is closed before its entry is freed, because
// afterwards the entry may be allocated anew.
int32_t ZRSCommHMssgBuildClose(int32_t handle, uint32_t reserved, void* buf) {
  MssgCursor* mc = mssgOf(handle);
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSCommMssgBuildClose(mc, reserved, buf);
  g_mssgs.Free(handle);
  return rc;
}

// Frees the handle even if the close reports an error, as in ZRSCommHMssgBuildClose.
int32_t ZRSCommHMssgParseClose(int32_t handle, uint32_t reserved, const void* body) {
  MssgCursor* mc = mssgOf(handle);
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSCommMssgParseClose(mc, reserved, body);
  g_mssgs.Free(handle);
  return rc;
}

// The handle stands only for the cursor; the message buffer is passed in again with each call.
int32_t ZRSCommHMssgAddItem(int32_t handle, uint32_t flags, void* buf, uint32_t form,
                            int32_t count, const void* values) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgAddItem(mc, flags, buf, form, count, values) : E_BADF;
}

int32_t ZRSCommHMssgAddItemText(int32_t handle, uint32_t flags, void* buf, const char* line) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgAddItemText(mc, flags, buf, line) : E_BADF;
}

int32_t ZRSCommHMssgGetItem(int32_t handle, uint32_t flags, const void* body, uint32_t* form,
                            int32_t* size, int32_t* count, void* buf, int32_t bufSize) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetItem(mc, flags, body, form, size, count, buf, bufSize)
                       : E_BADF;
}

int32_t ZRSCommHMssgGetItemText(int32_t handle, uint32_t flags, const void* body,
                                uint32_t* form, int32_t* count, char* line, int32_t lineSize) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetItemText(mc, flags, body, form, count, line, lineSize)
                       : E_BADF;
}

int32_t ZRSCommHMssgGetError(int32_t handle) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetError(mc) : E_BADF;
}

int32_t ZRSCommHMssgGetStep(int32_t handle) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetStep(mc) : E_BADF;
}

int32_t ZRSCommHMssgGetErrorStep(int32_t handle, int32_t* error, int32_t* step) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetErrorStep(mc, error, step) : E_BADF;
}

// Reads one parameter or state value by its code. Numbers come back as the result; texts and
// addresses go to buffer, with 0 as the result. The block need not be open, only its handle in
// use. An unknown code also returns 0, which looks the same as a parameter whose value is 0.
int32_t ZRSCommHGetParam(int32_t handle, int32_t /*reserved*/, int32_t code, void* buffer,
                         int32_t size) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  // The whole buffer is cleared first, even for codes that return a number and do not use it. What
  // a shorter value does not fill is therefore zero.
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<std::size_t>(size));
  const ControlBlock& b = *acb;
  switch (code) {
    case 2: return static_cast<int32_t>(load(b.secsmode));
    case 3: return static_cast<int32_t>(load(b.devmode));
    case 4: return load(b.ndev);
    case 5: return load(b.xdev);
    case 6: return load(b.xmsgsize);
    case 7: return load(b.xtranx);
    case 19: {
      if (buffer == nullptr || size <= 0 || b.devid == nullptr) return 0;
      // The count is limited by the table and by the room in the buffer. With ndev 5, xdev 8 and a
      // size of 12 bytes, the clamp gives 5, the room is 12 / 4 = 3, and three IDs are copied and
      // 3 returned. A size below 4 gives 0.
      const int32_t count = std::min<int32_t>(std::clamp(load(b.ndev), 0, load(b.xdev)),
                                              size / static_cast<int32_t>(sizeof(int32_t)));
      std::memcpy(buffer, b.devid, static_cast<std::size_t>(count) * sizeof(int32_t));
      return count;
    }
    case 20: return copyText(buffer, size, b.sdevice);
    case 21: return copyText(buffer, size, b.host);
    case 22: return copyText(buffer, size, b.ahost);
    case 23: return load(b.port);
    case 24: return load(b.linkint);
    case 25: return load(b.xretry);
    case 31: return load(b.t1);
    case 32: return load(b.t2);
    case 33: return load(b.t3);
    case 34: return load(b.t4);
    case 35: return load(b.t5);
    case 36: return load(b.t6);
    case 37: return load(b.t7);
    case 38: return load(b.t8);
    case 40: return load(b.thstackusr);
    case 41: return load(b.thstacksys);
    // Codes 47 and 58 name the same field, as do 48 and 59 below.
    case 47: case 58: return copyText(buffer, size, b.trcthost);
    case 48: case 59: return load(b.trctport);
    case 50: return copyText(buffer, size, b.trcdir);
    case 51: return static_cast<int32_t>(load(b.trcttype));
    case 52: return static_cast<int32_t>(load(b.trctout));
    case 53: return load(b.trctlevel);
    case 54: return static_cast<int32_t>(load(b.trctattr));
    case 55: return load(b.trctsize);
    case 70: return copyText(buffer, size, b.mdmssg);
    case 71: return load(b.mdmxitem);
    case 72: return load(b.mdmxmssg);
    case 73: return load(b.mdmxmitem);
    case 74: return load(b.mdmxpool);
    case 110: return load(b.xlen);
    case 115: return load(b.xerr);
    case 116: return load(b.xerr1);
    case 120: return load(b.xeps0);
    case 121: return load(b.xeps1);
    case 122: return load(b.xeps2);
    case 431: return load(b.sd);
    // Codes 432 to 434 give the address of the field inside the block, not its value, so what the
    // caller reads through it can change while the block is in use. The address is good only until
    // the handle is freed.
    case 432: return copyAddress(buffer, size, &acb->ccb);
    case 433: return copyAddress(buffer, size, &acb->ncb);
    case 434: return copyAddress(buffer, size, &acb->trcsd);
    // This gives the value of trcsd, where code 434 gives its address.
    case 435: return load(b.trcsd);
    default: return 0;
  }
}
