// Public face of the communication library (module ZRSComm): what the engine
// and the window call. The library's own threads, bookkeeping and test hooks
// are declared in internal/ZRSCommPrivate.h. The library
// error codes and their normaliser (ZRSCommError.h); opening and closing a connection;
// sending, receiving and the callback threads; the state bookkeeping of the
// interface's block; accessors, message blocks and the handle forms.
//
// The interface and the protocol controller meet only through the three
// queues of a connection (see ZRSQueueMsg.h): requests go into queue s,
// received messages and notices come from queue r, results of requests from
// queue c.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZRSCommError.h"
#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

// ===========================================================================
// Open and close

// Open mode of ZRSCommOpen: see ZRSLibBits.h (kZRSOpen...).

// Opens a connection on a free block: reads the condition file (null path:
// "zrs.ini"; null section: "ZRS"), opens the definition table, the user
// trace, the locks and the three queues, starts the callback threads for
// the callbacks given (each may be null) and the controller of the control
// model. 0, or a negative library code. A block that is open already gives
// -16 and is left as it is; any other failure leaves the block closed. A
// definition file (MDMSSG) that is given but cannot be loaded fails the
// open with the load's result (-2 for a file that cannot be read or that
// defines no message, -941 to -944 for a full table, -12).
int32_t ZRSCommOpen(ControlBlock* acb, uint32_t mode, const char* path, const char* section,
                    ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                    intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace);
// Closes the block: ends the callback threads, asks a controller started by
// the open to end and waits for its close reply (at most 10 seconds), closes
// queues, trace and locks and zeroes the block. The mode is traced only. 0;
// -9 for a block that is not open; -238 when a controller thread of this
// process did not end in time: the block then stays as it is (nothing the
// controller may still use is freed) and the close may be called again.
int32_t ZRSCommClose(ControlBlock* acb, uint32_t mode);
// Flag bit 0 clear: opens the block's own definition table when it is not
// open (the file MDMSSG); set: closes it. 0, or the failure of a load: a
// file that cannot be read or defines no message gives -2, a full table
// -941 to -944; the failure is also written to the error trace. An empty
// MDMSSG names no file: nothing is loaded and the result is 0.
int32_t ZRSCommLoadMDTable(ControlBlock* acb, uint32_t flag);
// Sets the separate controller program of control model 3 (null changes
// nothing; cut to 63 characters). A name without a directory is looked for
// beside the running program; it is started directly, never through a shell.
void ZRSCommSetProgram(const char* name);
// The program set, into out (size bytes). Returns out.
char* ZRSCommGetProgram(char* out, std::size_t size);

// ===========================================================================
// Send, receive and callbacks

// What a callback is handed: kind 1 a received record, kind 2 a send result.
// The record and the body it points to are valid only during the call.
struct CallbackRecord {
  int32_t kind;
  int32_t req;        // kind 1: 0 or the notice code; kind 2: the request's code (127 close)
  int32_t rtn;        // kind 1: ZRSCommRecv's result; kind 2: the request's result
  int32_t devid;
  int32_t sf;         // stream byte (W-bit included) x 256 + function
  uint32_t sysbytes;  // source ID x 65536 + transaction ID
  SecsHeader header;  // host order
  uint8_t* body;      // kind 1: the body bytes; kind 2: null
};

// Send mode bits.
constexpr uint32_t kZRSSendExactHeader = 0x2;     // the result must carry the header sent
constexpr uint32_t kZRSSendNoWait = 0x8;          // leave the result in queue c
constexpr uint32_t kZRSSendRequestMask = 0xF00;   // request number << 8
constexpr uint32_t kZRSSendConnect = 0x100;
constexpr uint32_t kZRSSendSelect = 0x200;
constexpr uint32_t kZRSSendReject = 0x700;
constexpr uint32_t kZRSSendDeselect = 0x800;
constexpr uint32_t kZRSSendSeparate = 0x900;
constexpr uint32_t kZRSSendNetOrder = 0x2000;     // the header argument is in network order
constexpr uint32_t kZRSSendKeepSysBytes = 0x8000; // keep the caller's system bytes
constexpr uint32_t kZRSSendPhaseMask = 0x30000;
constexpr uint32_t kZRSSendHeaderOnly = 0x20000;  // build the header, queue nothing
constexpr uint32_t kZRSSendPrepared = 0x30000;    // send the caller's header unchanged
// Receive mode bits (the slot queue's read flags); bit 31 marks the
// callback thread's own reads.
constexpr uint32_t kZRSRecvSkipOlder = 0x2;
constexpr uint32_t kZRSRecvInternal = 0x80000000;

// Puts a data message or a control request into queue s and, unless told
// not to or a send-result callback is registered, waits at most T3 seconds
// for its own result. A send that does not wait (kZRSSendNoWait) without a
// send-result callback asks for no result at all: nobody would read it.
// Returns, on success, the system bytes of the message without their top bit
// (0 to 0x7FFFFFFF: a success is never negative); the whole 32 bits are in
// the header argument. Otherwise a negative library code: -13 on a closing block, -9 not open, -19 device ID not in
// the list, -8 data while not selected (receive callback registered), -22
// negative length, -7 longer than XMSGSIZE (nothing is queued), -12, -28
// queue full, or (HSMS, kZRSSendNoWait, a primary with the W-bit) the
// controller's table of open transactions full, -238 no result in time or
// the break flag, or the controller's result. header (may be null) receives
// the header sent (or, prepared, gives it); xmod (may be null) gives the
// transmit test options.
// On HSMS a select or deselect request is answered once the peer's answer
// has moved the session: success means selected (not selected); -42 a
// refusal, a Reject or the end of the connection, -987 (-986) no answer
// within T7 (T6). A separate that ends the connection is answered once it
// has ended. A primary sent without waiting and without a send-result
// callback is never dropped for a full table: it is sent once a reply or a
// time-out makes room.
int32_t ZRSCommSendEx(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                      uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                      const XmodBlock* xmod);
int32_t ZRSCommSend(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                    uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header);
// Takes the next message or notice of queue r: the body length (the body cut
// to size bytes), -(900 + code) for a notice, -951 when nothing is there,
// -16 when a receive callback is registered, -9. Each output may be null.
int32_t ZRSCommRecv(ControlBlock* acb, uint32_t mode, int32_t* devid, int32_t* sf,
                    uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header);
// Sends the S9 message sf whose body is the received header (B, 10 bytes,
// in the line's wire order). buffer (may be null) is a work area of at least
// kZRSSendErrorBufferSize bytes.
constexpr int32_t kZRSSendErrorBufferSize = 32;
int32_t ZRSCommSendError(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                         const SecsHeader* received, SecsHeader* header, void* buffer);
// Puts a trace comment (code 121) into queue s without waiting: the text,
// the base name of the source file and the line. The mode is traced only.
int32_t ZRSCommSendComment(ControlBlock* acb, uint32_t mode, const char* text, const char* file,
                           int32_t line);

// ===========================================================================
// Accessors, message blocks and handles

int32_t ZRSCommGetStatus(const ControlBlock* acb, int32_t reserved);
// The session state of devid; -19 when not in the list; 0 for a null block
// or one that is neither open nor read.
int32_t ZRSCommGetDevStatus(const ControlBlock* acb, int32_t reserved, int32_t devid);
int32_t ZRSCommGetError(const ControlBlock* acb);
int32_t ZRSCommGetStep(const ControlBlock* acb);
int32_t ZRSCommGetErrorStep(const ControlBlock* acb, int32_t* error, int32_t* step);
int32_t ZRSCommMssgGetError(const MssgCursor* mc);
int32_t ZRSCommMssgGetStep(const MssgCursor* mc);
int32_t ZRSCommMssgGetErrorStep(const MssgCursor* mc, int32_t* error, int32_t* step);

// Converts a header between host and network order in place (the same
// operation both ways): device ID, source ID and transaction ID, on SECS-I
// bytes 4 and 5 too. Flag 0x80 also exchanges the two halves of the system
// bytes and makes the result 1; else 0.
constexpr uint32_t kZRSSwapSystemHalves = 0x80;
int32_t ZRSCommSwapHeader(const ControlBlock* acb, uint32_t flags, SecsHeader* header);

int32_t ZRSCommDumpText(ControlBlock* acb, uint32_t flags, const char* text);
// By flags bits 4-5: 0 record is a control block, 2 a message block, 3 a
// definition table; 1 nothing.
constexpr uint32_t kZRSDumpKindMask = 0x30;
constexpr uint32_t kZRSDumpBlock = 0x00;
constexpr uint32_t kZRSDumpMssg = 0x20;
constexpr uint32_t kZRSDumpTable = 0x30;
int32_t ZRSCommDump(void* record, uint32_t flags, const char* text);

// The codec on a message block, recording its last failure (xerr) and call
// (xeps). The message lock of a block named by the message block is taken
// from the open to the close when it is initialised and flags lack 0x4000.
int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             ControlBlock* acb);
int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             int32_t maxSize);
int32_t ZRSCommMssgAddItem(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                           int32_t count, const void* values);
int32_t ZRSCommMssgAddItemText(MssgCursor* mc, uint32_t flags, void* buf, const char* line);
int32_t ZRSCommMssgBuildClose(MssgCursor* mc, uint32_t reserved, void* buf);
int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             ControlBlock* acb, const SecsHeader* header, char* name);
int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             int32_t maxSize, const SecsHeader* header, char* name);
int32_t ZRSCommMssgGetItem(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                           int32_t* size, int32_t* count, void* buf, int32_t bufSize);
int32_t ZRSCommMssgGetItemText(MssgCursor* mc, uint32_t flags, const void* body,
                               uint32_t* form, int32_t* count, char* line, int32_t lineSize);
int32_t ZRSCommMssgParseClose(MssgCursor* mc, uint32_t reserved, const void* body);

int32_t ZRSCommHOpen(uint32_t mode, const char* path, const char* section,
                     ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                     intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace);
// The close, then the slot is freed (kept when the close gives -238 because
// the controller is still running; close again later).
int32_t ZRSCommHClose(int32_t handle, uint32_t mode);
int32_t ZRSCommHAlloc(int32_t reserved, ControlBlock** block);
// Frees a block that is not open (-16 for an open one: close it first).
int32_t ZRSCommHFree(int32_t handle, int32_t reserved);
int32_t ZRSCommHGetBlock(int32_t handle, int32_t reserved, ControlBlock** block);
int32_t ZRSCommHGetMssgBlock(int32_t handle, int32_t reserved, MssgCursor** block);
int32_t ZRSCommHRecv(int32_t handle, uint32_t mode, int32_t* devid, int32_t* sf,
                     uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header);
int32_t ZRSCommHSend(int32_t handle, uint32_t mode, int32_t devid, int32_t sf, uint32_t sysbytes,
                     const void* body, int32_t length, SecsHeader* header);
int32_t ZRSCommHSendEx(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                       uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                       const XmodBlock* xmod);
int32_t ZRSCommHSendError(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                          const SecsHeader* received, SecsHeader* header, void* buffer);
int32_t ZRSCommHSendComment(int32_t handle, uint32_t mode, const char* text, const char* file,
                            int32_t line);
int32_t ZRSCommHGetStatus(int32_t handle, int32_t reserved);
int32_t ZRSCommHGetDevStatus(int32_t handle, int32_t reserved, int32_t devid);
int32_t ZRSCommHSwapHeader(int32_t handle, uint32_t flags, SecsHeader* header);
int32_t ZRSCommHDumpText(int32_t handle, uint32_t flags, const char* text);
int32_t ZRSCommHGetError(int32_t handle);
int32_t ZRSCommHGetStep(int32_t handle);
int32_t ZRSCommHGetErrorStep(int32_t handle, int32_t* error, int32_t* step);
// By flags bits 4-5: 0 the control block of the handle, 2 its message
// block, 3 the table of a definition handle.
int32_t ZRSCommHDump(int32_t handle, uint32_t flags, const char* text);
// A message handle: checks the control handle unless flags has 0x800, when
// the fourth argument is the maximum message size.
int32_t ZRSCommHMssgBuildOpen(uint32_t flags, void* buf, int32_t size, int32_t controlOrSize);
int32_t ZRSCommHMssgParseOpen(uint32_t flags, const void* body, int32_t length,
                              int32_t controlOrSize, const SecsHeader* header, char* name);
// The close, then the slot is freed whatever the result.
int32_t ZRSCommHMssgBuildClose(int32_t handle, uint32_t reserved, void* buf);
int32_t ZRSCommHMssgParseClose(int32_t handle, uint32_t reserved, const void* body);
int32_t ZRSCommHMssgAddItem(int32_t handle, uint32_t flags, void* buf, uint32_t form,
                            int32_t count, const void* values);
int32_t ZRSCommHMssgAddItemText(int32_t handle, uint32_t flags, void* buf, const char* line);
int32_t ZRSCommHMssgGetItem(int32_t handle, uint32_t flags, const void* body, uint32_t* form,
                            int32_t* size, int32_t* count, void* buf, int32_t bufSize);
int32_t ZRSCommHMssgGetItemText(int32_t handle, uint32_t flags, const void* body,
                                uint32_t* form, int32_t* count, char* line, int32_t lineSize);
int32_t ZRSCommHMssgGetError(int32_t handle);
int32_t ZRSCommHMssgGetStep(int32_t handle);
int32_t ZRSCommHMssgGetErrorStep(int32_t handle, int32_t* error, int32_t* step);

// A setting or runtime value of a control handle by code: numbers are
// returned, texts copied into buffer (cut, terminated) with result 0, code
// 19 copies the device IDs (as many 32-bit IDs as fit) and returns their
// number, codes 432-434 copy the address of the ccb, ncb or trcsd field
// (pointer-sized: -22 when size is below it). The buffer is zeroed first.
// -9 for a bad handle; unknown codes 0.
int32_t ZRSCommHGetParam(int32_t handle, int32_t reserved, int32_t code, void* buffer,
                         int32_t size);
