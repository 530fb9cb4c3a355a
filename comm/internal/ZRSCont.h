// The protocol controller: runs one connection in threads of its own and
// moves every request, message and result between the connection's three
// queues and the wire.
//
// The controller is one module split over several source files so that its
// pieces stay readable:
//   ZRSCont.cpp      control thread, open/close, timer loop, housekeeping
//   ZRSContTranx.cpp transactions, reply timers, S9 messages (ZRSContTranx.h)
//   ZRSContRecv.cpp  HSMS session states and receive side
//   ZRSContConn.cpp  HSMS connect, listen, accept, shutdown
//   ZRSContSend.cpp  HSMS send side
//   ZRSContSecs.cpp  SECS-I message layer
// This header declares the entries that cross those files and the entry the
// public interface calls to start a controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/stat.h>

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

// ---------------------------------------------------------------------------
// Starting a controller (control model 2).
//
// One comma-separated text holding the condition-file path and the section
// would break the controller on a comma in either. The thread gets the
// address of this record instead (as "%016llx", like the
// receive and send threads), so any path and section pass through unchanged.
struct ContStartArgs {
  char ini[260];                // condition-file path
  char sect[64];                // section
  ControlBlock* api;            // the API-side block (may be null)
  ZRQueueContext* qr;           // the API side's queue contexts (shared in-process queues)
  ZRQueueContext* qs;
  ZRQueueContext* qc;
  ZRSTraceCallback fnctrc;      // trace callback and its argument
  intptr_t fnctrcarg;
  // The control thread's life, as the API side sees it (may be null). The
  // starter sets *running to 1 before it starts the thread (and back to 0
  // when the start fails); the control thread stores 0 there (release) as
  // the very last thing it does: after its close reply, after every access
  // to the API block and its queue contexts. Only once it reads 0 (acquire)
  // may the API side close those queues or free the block; until then the
  // controller may still be using them.
  int32_t* running;
};

// Procedure of the control thread. The text holds the address of a
// ContStartArgs record as "%016llx"; the record must stay valid until the
// thread has read it (ParseCCBArgs copies it before anything else).
void ZRSCCBProc(void* text);
int ParseCCBArgs(const char* text);

// True once the control thread started with this running word has ended
// (see ContStartArgs::running).
inline bool ContThreadEnded(const int32_t* running) {
  return running == nullptr ||
         std::atomic_ref<int32_t>(*const_cast<int32_t*>(running)).load(std::memory_order_acquire) == 0;
}

// The whole life of one controller: open, threads, timer loop, close.
int ContMain(ControlBlock* acb, uint32_t mode, const char* ini, const char* sect,
             ControlBlock* api, ZRQueueContext* qr, ZRQueueContext* qs, ZRQueueContext* qc,
             ZRSTraceCallback fnctrc, intptr_t fnctrcarg);
int ContOpen(ControlBlock* acb, uint32_t mode, const char* ini, const char* sect,
             ZRQueueContext* qr, ZRQueueContext* qs, ZRQueueContext* qc);
int ContClose(ControlBlock* acb);
int MDMssgTable(int op, ControlBlock* acb);
void ZRSCThreadRecv(void* text);
void ZRSCThreadSend(void* text);
int ContThreadMain(const char* text, int direction);
int ContTimeProceeding(ControlBlock* acb);
int ContStat(const char* path, struct stat* out);
void ContFree(void* pointer);

// ---------------------------------------------------------------------------
// HSMS receive side and session states.
int RecvHSMSProc(ControlBlock* acb);
int RecvHSMSData(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSSelectReq(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSSelectRes(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSDeselectReq(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSDeselectRes(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSLinkTestReq(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSLinkTestRes(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSRejectReq(ControlBlock* acb, QueueMessage* record, int32_t length);
int RecvHSMSSeparateReq(ControlBlock* acb, QueueMessage* record, int32_t length);
int SendRejectMessage(ControlBlock* acb, const SecsHeader* rejected, int reason);
int RecvHSMSCheckXStat(ControlBlock* acb, int session, int expected, int whenLower, int whenHigher);
int RecvHSMSSetupXStat(ControlBlock* acb, int session, int expectedOld, int newState);
int SendHSMSSetupXStat(ControlBlock* acb, int session, int writeResult, int onSuccess, int onFailure);
int ContHSMSSetupDStat(ControlBlock* acb, int state);
int HSMSCheckTerminate(ControlBlock* acb);
void TraceStatusChange(ControlBlock* acb);
void CopyStatusToUser(ControlBlock* acb);
// A controller error line to the 'e' and 'p' traces: "what (rc,errno) on
// x0,x1,x2" with the result, the calling thread's system error number (0 when
// none) and the three progress markers. The separator before the error
// number is ',' unless given.
void ContErrorLine(ControlBlock* acb, const char* source, int32_t line, int32_t level,
                   const char* tag, const char* what, int32_t rc, char separator = ',');

// ---------------------------------------------------------------------------
// HSMS connection.
int RecvHSMS(ControlBlock* acb);
void ZRSCThreadRecvHSMS(void* text);
void ZRSCThreadRecvHSMSCancelConnect(void* text);
int SendHSMSConnect(ControlBlock* acb, QueueMessage* request);
int TCPShutdown(ControlBlock* acb, int what, int delayMs);

// Bit of sexec set while an HSMS session receive thread works on the block
// (bit 0x1 is the receive side, 0x2 the send side). It is set by whoever
// starts the thread, before the start, and cleared by the thread as its last
// act, so that a controller that waits for sexec to become 0 also waits for
// the session thread that a listening controller started on its block.
constexpr uint32_t kHSMSExecSession = 0x4;
// Bit of sexec set while the active side's receive thread reads a
// connection (from before its receive loop to after that connection's end):
// the next connect waits for it to clear, so that a read of the old
// connection never fails under the next one.
constexpr uint32_t kHSMSExecReading = 0x8;

// Controllers of one process that share a listening port (SECSMODE 0x20000):
// one process-wide table of 64 entries, numbered 1 to 64, under a lock of its
// own.
constexpr int32_t kListenPortEntries = 64;
struct ListenPortEntry {
  uint32_t port;        // the listening port; 0 = the entry is free
  int32_t owner;        // number of the entry whose controller listens; 0 = this one listens
  int32_t connection;   // socket handed to this entry's controller; 0 = it has none
  ControlBlock* acb;    // the entry's controller
};
// Copies the table (at most count entries, entry 1 first) into out; returns
// the number of entries in use.
int32_t ListenPortTable(ListenPortEntry* out, int32_t count);

// ---------------------------------------------------------------------------
// Pieces shared by the HSMS source files (not for other modules).

// Holds a block's "shutdown" lock for a scope. It orders every change of
// the connection and session states and the end of a connection. A lock
// that cannot be taken lets the work go on and is not released.
class HSMSStateLock {
 public:
  explicit HSMSStateLock(ControlBlock* acb)
      : lock_(&acb->lkshut), held_(ZRSLibLock(lock_, 0) == 0) {}
  ~HSMSStateLock() {
    if (held_) ZRSLibUnlock(lock_, 0);
  }
  HSMSStateLock(const HSMSStateLock&) = delete;
  HSMSStateLock& operator=(const HSMSStateLock&) = delete;

 private:
  ZRWLockRecord* lock_;
  bool held_;
};

// Puts one record into a queue with the block's queue send flags: the head
// fields of head (its length field replaced by length) and length body
// bytes; request adds the two zero bytes of a request entry. 0 or the
// queue's error.
int32_t HSMSPutRecord(ControlBlock* acb, ZRQueueContext* queue, const QueueMessage& head,
                      const void* body, int32_t length, bool request);
// A notice without a body into queue r.
int32_t HSMSPutNotice(ControlBlock* acb, uint8_t code, int32_t rtn, const SecsHeader* header);
// An event of the communication trace and its line in the process trace
// (level and tag of that line). n is a body length or a negative result.
void HSMSTraceEvent(ControlBlock* acb, uint32_t event, const SecsHeader* header, int32_t n,
                    int32_t level, const char* tag, const char* source, int32_t line);
// The event's line in the process trace alone.
void HSMSEventLine(ControlBlock* acb, uint32_t event, const SecsHeader* header, int32_t n,
                   int32_t level, const char* tag, const char* source, int32_t line);
// Binds the state setters called on this thread to one connection (its
// xconn number; 0 unbinds): a setter then changes nothing once the block
// serves another connection, so a late answer of an ended connection never
// moves the next one.
void HSMSBindThread(uint32_t connection);

// The controller's own requests (answers, link tests, separates, S9
// messages) are made for one connection: they carry this mode bit and the
// low 16 bits of that connection's xconn in the spare bytes of their
// transmit options. The send side drops such a request once its connection
// has ended, so that it never goes out on the next one.
constexpr uint8_t kQueueModeOwnConnection = 0x80;
// Marks an own request with the connection of this thread (the one it is
// bound to, else the block's current one). HSMS only; SECS-I requests stay
// as they are.
void HSMSMarkOwnRequest(const ControlBlock* acb, QueueMessage& request);
// Whether a marked request's connection is still the one in use.
bool HSMSOwnRequestCurrent(const ControlBlock* acb, const QueueMessage& request);

// fshut: 0 while a connection runs; kHSMSShutSeparating from just before
// this side writes the Separate.req that ends it (the peer may close at
// once: that close is the expected end, not a failure); kHSMSShutDone once
// it is being ended or has ended.
constexpr int32_t kHSMSShutDone = 1;
constexpr int32_t kHSMSShutSeparating = 2;

// Ends the connection numbered connection (0: whichever is in ncb), once:
// shutdown, close, every state 0; then, when rtn is not kHSMSNoNotice,
// notice 99 with rtn and the header (null: zero). Returns true when this
// call ended it (false: already ended, being ended, or replaced).
constexpr int32_t kHSMSNoNotice = 0x7fffffff;
bool HSMSEndConnection(ControlBlock* acb, uint32_t connection, int32_t rtn,
                       const SecsHeader* header, int32_t delayMs);

// ---------------------------------------------------------------------------
// HSMS send side.
int SendHSMS(ControlBlock* acb);
int SendHSMSProc(ControlBlock* acb);
int SendHSMSCheckXStat(ControlBlock* acb, QueueMessage* request, int session, int lowest, int highest);
void SetupHSMSHeader(ControlBlock* acb, SecsHeader* out, uint16_t session, uint8_t byte2,
                     uint8_t byte3, uint8_t stype, uint16_t sysHigh, uint16_t sysLow);
int SendHSMSSetupFCode(ControlBlock* acb, int session, int expected, int whenLower,
                       int whenHigher, int whenEqual);
int SendUserComment(ControlBlock* acb, QueueMessage* request);
// The routines of the request codes: 0 (data), 1 and 92, 2, 3 and 98, 4, 5,
// 6, 7 and 97, 9 and 99. Each returns 0, 1 (the connection is to end) or a
// negative code; the request's header becomes the header written.
int SendHSMSData(ControlBlock* acb, QueueMessage* request);
int SendHSMSSelectReq(ControlBlock* acb, QueueMessage* request);
int SendHSMSSelectRes(ControlBlock* acb, QueueMessage* request);
int SendHSMSDeselectReq(ControlBlock* acb, QueueMessage* request);
int SendHSMSDeselectRes(ControlBlock* acb, QueueMessage* request);
int SendHSMSLinkTestReq(ControlBlock* acb, QueueMessage* request);
int SendHSMSLinkTestRes(ControlBlock* acb, QueueMessage* request);
int SendHSMSRejectReq(ControlBlock* acb, QueueMessage* request);
int SendHSMSSeparateReq(ControlBlock* acb, QueueMessage* request);

// The result of the application's Select or Deselect request is echoed only
// once the peer's answer has moved the session (or the request has failed),
// so that a caller that has its result finds the state it announces. The
// send side parks the request when it writes it; the receive side releases
// it with its answer (HSMSReleaseResult, by the request's system bytes), the
// time-out scan with the time-out, the end of the send loop with the end of
// the connection. Each returns whether a parked result was echoed.
bool HSMSReleaseResult(ControlBlock* acb, const SecsHeader& answer, int32_t result);
void HSMSReleaseAllResults(ControlBlock* acb, int32_t result);

// ---------------------------------------------------------------------------
// SECS-I message layer.
int RecvSECS(ControlBlock* acb);
int RecvSECSProc(ControlBlock* acb);
int RecvSECSData(ControlBlock* acb, QueueMessage* record, int32_t length);
int SendSECS(ControlBlock* acb);
int SendSECSProc(ControlBlock* acb);
int SendSECSData(ControlBlock* acb, QueueMessage* record);
