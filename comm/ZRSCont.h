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

#include <cstdint>
#include <sys/stat.h>

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRSQueueMsg.h"

// ---------------------------------------------------------------------------
// Starting a controller (control model 2).
//
// The design passes the control thread one comma-separated text; a comma in
// the condition-file path or the section would then break the controller.
// The thread gets the address of this record instead (as "%016llx", like the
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
};

// Procedure of the control thread. The text holds the address of a
// ContStartArgs record as "%016llx"; the record must stay valid until the
// thread has read it (ParseCCBArgs copies it before anything else).
void ZRSCCBProc(void* text);
int ParseCCBArgs(const char* text);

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

// ---------------------------------------------------------------------------
// HSMS connection.
int RecvHSMS(ControlBlock* acb);
void ZRSCThreadRecvHSMS(void* text);
void ZRSCThreadRecvHSMSCancelConnect(void* text);
int SendHSMSConnect(ControlBlock* acb, QueueMessage* request);
int TCPShutdown(ControlBlock* acb, int what, int delayMs);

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

// ---------------------------------------------------------------------------
// SECS-I message layer.
int RecvSECS(ControlBlock* acb);
int RecvSECSProc(ControlBlock* acb);
int RecvSECSData(ControlBlock* acb, QueueMessage* record, int32_t length);
int SendSECS(ControlBlock* acb);
int SendSECSProc(ControlBlock* acb);
int SendSECSData(ControlBlock* acb, QueueMessage* record);
