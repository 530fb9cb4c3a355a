// The SECS-I message layer of the controller: the receive side opens the
// line and hands each received message to the application through queue r;
// the send side takes requests from queue s, sends data messages and
// reports their results through queue c.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRS232C.h"
#include "ZRSCommError.h"
#include "ZRSCont.h"
#include "ZRSContTranx.h"
#include "ZRSQueueMsg.h"
#include "ZRSTrace.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWTrace.h"

namespace {

constexpr const char* kSource = "ZRSContSecs.cpp";

using namespace zrs_bits;
// The send side's entry buffer is xmsgsize plus this, so a request whose body is of the greatest
// size still fits with its head.
constexpr int32_t kRequestExtra = kQueueMsgHeadSize + kQueueMsgRequestPad;  // a request beyond its body

// The two values of xstat this layer sets and tests. SendSECS waits while it is closed, and the
// two data paths refuse to work unless it is exactly open.
constexpr int32_t kStateOpen = 3;
constexpr int32_t kStateClosed = 0;

constexpr uint8_t kS9Stream = 9;
constexpr uint8_t kS9UnexpectedMessage = 7;

constexpr int32_t kLevelEvent = 1;
constexpr int32_t kLevelEventText = 2;
constexpr int32_t kLevelData = 3;
constexpr int32_t kLevelMessageText = 4;
constexpr int32_t kLevelResult = 18;
constexpr std::size_t kEventTextSize = 512;

// Progress markers.
constexpr int32_t kRecvStart = 600;
// The receive side stores its 600 markers in xeps1 and the send side its 650 markers in xeps2, so
// neither overwrites the other's progress.
constexpr int32_t kRecvNoBuffer = 605;
constexpr int32_t kRecvWaiting = 606;
constexpr int32_t kSendStart = 650;
constexpr int32_t kSendLineOpen = 651;
constexpr int32_t kSendNoBuffer = 655;
constexpr int32_t kSendWaiting = 656;
constexpr int32_t kSendTaken = 657;
constexpr int32_t kSendData = 660;

using zrs_field::load;
using zrs_field::store;

// The attribute lets the compiler check callers' arguments: the format is parameter 5 and its
// values start at parameter 6.
void plog(ControlBlock* acb, int32_t line, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void plog(ControlBlock* acb, int32_t line, int32_t level, const char* tag, const char* format, ...) {
  // The level is asked first, so a line nobody wants costs no formatting. Longer text is cut at
  // kZRWTraceLineMax, and the finished text is passed through "%s" so that a percent sign in it is
  // not read as a format again.
  if (ZRWTraceWants(&acb->trcp, level) == 0) return;
  char text[kZRWTraceLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZRWTracePrint(kSource, line, nullptr, &acb->trcp, 0, level, tag, "%s", text);
}

// An error line: function, result, the system's error number and the three
// progress markers, to the 'e' and 'p' traces.
void errorLine(ControlBlock* acb, int32_t line, const char* what, int32_t rc, char separator = ',') {
  ContErrorLine(acb, kSource, line, kLevelEvent, "CT", what, rc, separator);
}

// The line or socket shown in trace lines.
void setTraceHandle(ControlBlock* acb) {
  // A TCP line is known by its socket and a serial line by sd. The choice goes into the shared
  // trcsd, so call this before the trace that should show it.
  const bool tcp = (load(acb->secsmode) & kSecsTcpLine) != 0;
  store(acb->trcsd, tcp ? load(acb->ncb.socket) : load(acb->sd));
}

// The text of an event line, into the 'p' trace.
void eventText(ControlBlock* acb, int32_t line, uint32_t kind, const SecsHeader* header, int32_t n,
               int32_t level) {
  if (ZRWTraceWants(&acb->trcp, level) == 0) return;
  char text[kEventTextSize];
  ZRSTraceEventText(acb, kind, header, text, sizeof text, n);
  ZRWTracePrint(kSource, line, nullptr, &acb->trcp, 0, level, "CT", "%s", text);
}

// The event of a line error, by its result; 0 when it has none of its own.
uint32_t errorEvent(int32_t rc, bool receiving) {
  switch (rc) {
    case E_ILLBLOCK:
      return receiving ? kZRSEventIllBlock : 0;
    case E_T2TIMEDOUT:
      return kZRSEventT2Timeout;
    case E_T4TIMEDOUT:
      return receiving ? kZRSEventT4Timeout : 0;
    case E_RETRYOVER:
      return receiving ? 0 : kZRSEventRetryOver;
    case E_2BIG:
      return kZRSEventMssgTooBig;
    case E_NOEXEC:
      return receiving ? kZRSEventCheckSum : 0;
    case kSecs1ErrProtocol:
      return kZRSEventProtocol;
    default:
      return 0;
  }
}

void traceError(ControlBlock* acb, int32_t line, int32_t rc, const SecsHeader& header, bool receiving) {
  // A result without an event leaves no trace here; the callers still report it through their
  // result records.
  const uint32_t kind = errorEvent(rc, receiving);
  if (kind == 0) return;
  setTraceHandle(acb);
  ZRSTraceMssg(acb, kind, &header, nullptr, rc, kLevelEvent, kSource, line);
  eventText(acb, line, kind, &header, rc, kLevelEventText);
}

// Puts a record of queue r: the head, then length bytes of body.
int32_t putReceived(ControlBlock* acb, const QueueMessage& head, const uint8_t* body, int32_t length) {
  if (acb->pqr == nullptr) return E_BADF;
  // One entry buffer per thread, kept from record to record.
  thread_local std::vector<uint8_t> entry;
  const std::size_t size =
      static_cast<std::size_t>(kQueueMsgHeadSize) + static_cast<std::size_t>(std::max(length, 0));
  try {
    // The buffer grows but never shrinks, so after a 1000-byte body a 10-byte one leaves old bytes
    // behind it. That is why the put below passes size and not entry.size().
    if (entry.size() < size) entry.resize(size);
  } catch (const std::bad_alloc&) {
    return E_NOMEM;
  }
  // The head's fields only: the body goes in from body below.
  QueueMessage msg;
  msg.code = head.code;
  msg.mode = head.mode;
  msg.result = head.result;
  msg.xmod = head.xmod;
  msg.header = head.header;
  msg.length = static_cast<uint32_t>(std::max(length, 0));
  ZRSQueueMsgPutHead(msg, entry.data(), kQueueMsgHeadSize);
  // putError passes a null body with length 0, which must not reach memcpy.
  if (length > 0) std::memcpy(entry.data() + kQueueMsgHeadSize, body, static_cast<std::size_t>(length));
  const int rc = ZRQSendRecord(acb->pqr, static_cast<int32_t>(load(acb->quemode) & kQueSendFlags), entry.data(),
                               static_cast<int32_t>(size));
  return rc < 0 ? rc : 0;
}

// A record of queue r without a body: a line error or a failed open.
int32_t putError(ControlBlock* acb, const SecsHeader& header, int32_t rc) {
  QueueMessage msg;
  msg.code = kQueueNoticeMessage;
  // The result field has 16 bits, so the code is limited before the cast: -40000 becomes -32768,
  // where a plain cast would wrap it to the positive 25536.
  msg.result = static_cast<int16_t>(std::clamp(rc, -32768, 32767));
  msg.header = header;
  return putReceived(acb, msg, nullptr, 0);
}

// Stream in the high byte and function in the low one, for trace lines: stream 1, function 13
// shows as 0x010d.
uint32_t sfOf(const SecsHeader& h) { return (static_cast<uint32_t>(h.stream) << 8) | h.function; }

// Source id in the upper half and transaction id in the lower: srcid 0x0001 with xid 0x0002 shows
// as 0x00010002.
uint32_t systemBytes(const SecsHeader& h) { return (static_cast<uint32_t>(h.srcid) << 16) | h.xid; }

}  // namespace

// ---------------------------------------------------------------------------
// Receive side

int RecvSECS(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  store(acb->xeps1, kRecvStart);
  plog(acb, __LINE__, kLevelEvent, "RX", "RecvSECS(acb)  secsmode=0x%04x", load(acb->secsmode));
  // Both sides keep their own bit in the one sexec word, so setting and clearing must be atomic or
  // one side could undo the other's change.
  std::atomic_ref<uint32_t>(acb->sexec).fetch_or(kExecRecv);

  int32_t rc = ZRS232COpen(acb);
  setTraceHandle(acb);
  ZRSTraceMssg(acb, kZRSEventInitialize, nullptr, nullptr, rc, kLevelEvent, kSource, __LINE__);
  eventText(acb, __LINE__, kZRSEventInitialize, nullptr, rc, kLevelEvent);

  if (rc < 0) {
    plog(acb, __LINE__, kLevelResult, "DB", "RecvSECS 8.00 rtn=%d", rc);
    // The application learns of a failed open from a record with a zeroed header, an empty body
    // and the open's error as its result.
    const int32_t put = putError(acb, SecsHeader{}, rc);
    if (put < 0) errorLine(acb, __LINE__, "[ERROR] RecvSECS: Internal receive queue put", put);
  } else {
    // This must follow a successful open, because leaving the closed state is what lets SendSECS
    // out of its waiting loop.
    ContHSMSSetupDStat(acb, kStateOpen);
    rc = RecvSECSProc(acb);
  }

  // Reached after a failed open as well as after the receive loop. Setting fexit then ends the
  // send side, whether it is still waiting for the line or already taking requests.
  ZRS232CClose(acb);
  ContHSMSSetupDStat(acb, kStateClosed);
  store(acb->fexit, 1);
  std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kExecRecv);
  if (rc < 0) store(acb->xerr, rc);
  plog(acb, __LINE__, kLevelResult, "DB", "RecvSECS 9.99 xstat=%d rtn=%d", load(acb->xstat), rc);
  return rc;
}

// Reads messages until fexit is set. Line errors and rejected messages are reported and the loop
// goes on; it returns a negative code when the buffer cannot be had or a line error cannot be put
// into queue r.
int RecvSECSProc(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const int32_t size = std::max(load(acb->xmsgsize), 0);
  QueueMessage record;
  try {
    // At least one byte is kept even when xmsgsize is 0 or negative, so data() points at real
    // storage; the read is still limited to size.
    record.body.resize(static_cast<std::size_t>(std::max(size, 1)));
  } catch (const std::bad_alloc&) {
    store(acb->xeps1, kRecvNoBuffer);
    errorLine(acb, __LINE__, "[ERROR] RecvSECS: Memory allocate", E_NOMEM, '.');
    return E_NOMEM;
  }

  int32_t rtn = 0;
  while (load(acb->fexit) == 0) {
    store(acb->xeps1, kRecvWaiting);
    SecsHeader header{};
    const int32_t n = ZRS232CRead(acb, &header, record.body.data(), size, kSource, __LINE__);
    // fexit is read once after the blocking read, so the trace and the break below act on the same
    // answer. A message that completed while the end was asked for is traced but not queued.
    const bool ending = load(acb->fexit) != 0;
    // A receive cut short by the controller's end (its close was asked for)
    // is no failure to tell of.
    if (n >= 0 || !ending) eventText(acb, __LINE__, kZRSEventReceive, &header, n, kLevelMessageText);
    if (ending) break;

    // A line error becomes a bodyless record carrying the header as far as the read filled it, and
    // reception continues with the next message.
    if (n < 0) {
      traceError(acb, __LINE__, n, header, true);
      const int32_t put = putError(acb, header, n);
      if (put < 0) {
        errorLine(acb, __LINE__, "[ERROR] RecvSECS: Internal receive queue put", put);
        rtn = put;
        break;
      }
      continue;
    }

    // The record is reused for each message, so every head field is set again; otherwise the
    // E_FAULT of an unexpected message or old options would carry over to the next one.
    record.code = kQueueNoticeMessage;
    record.mode = 0;
    record.result = 0;
    record.xmod = XmodBlock{};
    record.header = header;
    // Matches the message against the transaction table that SendSECSData fills through TXAdd.
    // E_NOENT marks a message nobody waits for; other results go on to RecvSECSData.
    const int32_t found = SearchDel(acb, &header, kTranxOnReceipt, record.body.data(), n);
    if (found == E_NOENT) {
      setTraceHandle(acb);
      ZRSTraceMssg(acb, kZRSEventUnexpMssg, &header, record.body.data(), n, kLevelEvent, kSource, __LINE__);
      eventText(acb, __LINE__, kZRSEventUnexpMssg, &header, n, kLevelEventText);
      plog(acb, __LINE__, kLevelEvent, "RX", "RecvSECSProc 3.10 Unexpected message receive (%d)", found);
      // The stream 9 answer to the sender can be switched off in devmode. The application gets the
      // message either way, body included, with E_FAULT as its result.
      if ((load(acb->devmode) & kDevNoS9F7) == 0) {
        SendErrorMessage(acb, &header, kS9Stream, kS9UnexpectedMessage);
      }
      record.result = E_FAULT;
      const int32_t put = putReceived(acb, record, record.body.data(), n);
      if (put < 0) errorLine(acb, __LINE__, "[ERROR] RecvSECS: Internal receive queue put", put);
      continue;
    }

    const int32_t rc = RecvSECSData(acb, &record, n);
    if (rc >= 0) continue;
    // These codes choose the text of the error line and nothing more: rtn stays as it was and the
    // loop reads on.
    switch (rc) {
      case E_ILSEQ:
        errorLine(acb, __LINE__, "[ERROR] RecvSECS: Illegal receive sequence  ", rc);
        break;
      case E_NODEV:
        errorLine(acb, __LINE__, "[ERROR] RecvSECS: Undefined device id       ", rc);
        break;
      case E_2BIG:
        errorLine(acb, __LINE__, "[ERROR] RecvSECS: Received message too large", rc);
        break;
      default:
        errorLine(acb, __LINE__, "[ERROR] RecvSECS: Internal receive queue put", rc);
        break;
    }
  }
  return rtn;
}

// Checks one message and hands it to queue r. A message that fails CheckReceivedData is still
// queued, with the negative code in its result. When the line is not open it returns E_ILSEQ
// before anything is queued.
int RecvSECSData(ControlBlock* acb, QueueMessage* record, int32_t length) {
  // putReceived copies length bytes out of the body, so length must not exceed what the body
  // holds.
  if (acb == nullptr || record == nullptr || length < 0 ||
      static_cast<std::size_t>(length) > record->body.size()) {
    return E_INVAL;
  }
  const SecsHeader& h = record->header;
  const int32_t xstat = load(acb->xstat);
  plog(acb, __LINE__, kLevelData, "RX",
       "RecvHSMSData()    sf=0x%04x xid=0x%08x xstat=%d devid=0x%04x len=%d", sfOf(h), systemBytes(h), xstat,
       h.devid, length);
  if (xstat != kStateOpen) return E_ILSEQ;

  record->code = kQueueNoticeMessage;
  record->result = 0;
  record->length = static_cast<uint32_t>(length);
  const int32_t checked = CheckReceivedData(acb, record, length);
  // A positive check result is recorded as 0, success, while the caller still gets the unclamped
  // value.
  record->result = static_cast<int16_t>(std::clamp(checked, -32768, 0));
  const int32_t put = putReceived(acb, *record, record->body.data(), length);
  // A failed put hides the check's result, since the application then never saw the record.
  return put < 0 ? put : checked;
}

// ---------------------------------------------------------------------------
// Send side

int SendSECS(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  store(acb->xeps2, kSendStart);
  plog(acb, __LINE__, kLevelEvent, "SX", "SendSECS(acb)  secsmode=0x%04x", load(acb->secsmode));
  std::atomic_ref<uint32_t>(acb->sexec).fetch_or(kExecSend);

  // The receive side opens the line; until then there is nothing to send on.
  // Steps of INTER1 at most, and no longer than a queue poll, so that a line
  // that failed to open (fexit) ends this side soon.
  while (load(acb->xstat) == kStateClosed && load(acb->fexit) == 0) {
    // The lower bound of 1 ms keeps zero or negative settings from making this a busy loop. With
    // inter1 at 1000 and inter0 at 200 each step is 200 ms.
    ZRWSleepMs(std::max(1, std::min(load(acb->inter1), load(acb->inter0))));
  }
  store(acb->xeps2, kSendLineOpen);
  const int32_t rc = SendSECSProc(acb);

  // The receive loop tests the same flag, so the end of the send side also ends reception.
  store(acb->fexit, 1);
  std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kExecSend);
  plog(acb, __LINE__, kLevelResult, "DB", "SendSECS 9.99 xstat=%d rtn=%d", load(acb->xstat), rc);
  return 0;
}

// Takes requests from queue s one at a time until fexit is set, the line closes or a queue fails.
// A request that fails does not end the loop: its code goes to the trace and, if asked for, into a
// result record.
int SendSECSProc(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const int32_t size = std::max(load(acb->xmsgsize), 0) + kRequestExtra;
  std::vector<uint8_t> entry;
  try {
    entry.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    store(acb->xeps2, kSendNoBuffer);
    errorLine(acb, __LINE__, "[ERROR] SendSECS: Memory allocate", E_NOMEM, '.');
    return E_NOMEM;
  }

  const uint32_t quemode = load(acb->quemode);
  const int32_t recvFlags = static_cast<int32_t>(quemode & kQueRecvFlags) | kZRQRecvKeepBuffer;
  int32_t rtn = 0;
  // Remembers that the line was open, so that a closed state counts as an end only after an open
  // one: 3 followed by 0 breaks the loop, 0 from the start does not.
  int32_t lastState = load(acb->xstat);
  QueueMessage request;
  for (;;) {
    if (load(acb->fexit) != 0) break;
    const int32_t state = load(acb->xstat);
    if (state == kStateClosed && lastState != kStateClosed) break;  // the line has closed

    store(acb->xeps2, kSendWaiting);
    ZRQSlotHeader slot{};
    const int got = ZRQRecvRecord(acb->pqs, recvFlags, entry.data(), size, &slot);
    if (got == kZRQErrEmpty) {
      // A write into the queue ends the wait at once.
      ZRQRecvWait(acb->pqs, load(acb->inter0));
      continue;
    }
    if (got < 0) {
      errorLine(acb, __LINE__, "[ERROR] SendSECS: Internal send queue get", got);
      rtn = got;
      break;
    }
    store(acb->xeps2, kSendTaken);

    // The decode fills the whole head and the body, into the body buffer of
    // the requests before.
    int32_t rc = ZRSQueueMsgDecode(request, entry.data(), got);
    if (rc < 0) {
      // A head that can be read is answered; the body is not sent.
      if (ZRSQueueMsgGetHead(request, entry.data(), got) < 0) {
        errorLine(acb, __LINE__, "[ERROR] SendSECS: Internal send queue get", rc);
        continue;
      }
    }
    const SecsHeader& h = request.header;
    plog(acb, __LINE__, kLevelEvent, "SX",
         "SendSECSProc 3.00 sf=0x%04x xid=0x%08x Send request (%3d,%d)  xstat=%d  Q.rec=%d .tm=%d .len=%d",
         sfOf(h), systemBytes(h), request.code, request.mode, load(acb->xstat), slot.slotNumber, slot.time,
         static_cast<int32_t>(request.length));

    if (rc >= 0) {
      switch (request.code) {
        case kQueueReqData:
          rc = SendSECSData(acb, &request);
          break;
        case kQueueReqComment:
          rc = SendUserComment(acb, &request);
          break;
        case kQueueReqTerminate:
          // No result: the close reply comes from the controller's close.
          store(acb->fexit, 1);
          break;
        default:
          rc = E_INVAL;
          break;
      }
    }
    // Comes before the result is built, so a terminate request gets none, and neither does a
    // request during which the controller's end was asked for.
    if (load(acb->fexit) != 0) break;
    if (load(acb->xstat) > kStateClosed) lastState = load(acb->xstat);

    if (rc < 0) traceError(acb, __LINE__, rc, request.header, false);
    // Results are sent on request only. The record is a bare head without the message body, and
    // failing to put it ends the send side.
    if ((request.mode & kQueueModeEchoResult) != 0) {
      plog(acb, __LINE__, kLevelEvent, "SX", "SendSECSProc 5.02 sf=0x%04x xid=0x%08x  Send reply (%3d) xstat=%d req=%3d",
           sfOf(request.header), systemBytes(request.header), rc, load(acb->xstat), request.code);
      QueueMessage result;
      ZRSQueueMsgMakeResult(result, request, rc);
      uint8_t head[kQueueMsgHeadSize];
      ZRSQueueMsgPutHead(result, head, sizeof head);
      const int put = acb->pqc != nullptr
                          ? ZRQSendRecord(acb->pqc, static_cast<int32_t>(quemode & kQueSendFlags), head, sizeof head)
                          : E_BADF;
      plog(acb, __LINE__, kLevelResult, "DB", "SendSECSProc 5.04 QSend CONT req=%d rtn=%d put=%d len=%u",
           request.code, rc, put, request.length);
      if (put < 0) {
        errorLine(acb, __LINE__, "[ERROR] SendSECS: Internal reply queue put", put);
        rtn = put;
        break;
      }
    }
  }
  // Also marks the line closed when a queue error ended the loop, so the receive path stops
  // accepting data messages.
  ContHSMSSetupDStat(acb, kStateClosed);
  return rtn;
}

// Sends one data message and keeps its transaction entry in step with the outcome. Returns 0 or a
// negative code; E_ILSEQ means the line was not open and nothing was written.
int SendSECSData(ControlBlock* acb, QueueMessage* record) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps2, kSendData);
  SecsHeader& h = record->header;
  plog(acb, __LINE__, kLevelData, "SX", "SendSECSData()    sf=0x%04x xid=0x%08x xstat=%d devid=0x%04x", sfOf(h),
       systemBytes(h), load(acb->xstat), h.devid);
  if (load(acb->xstat) != kStateOpen) return E_ILSEQ;

  // An odd function is a primary message and may get system bytes of its own; an even one is a
  // reply and must keep those of the message it answers. h refers to the record's header, so
  // SendSECSProc sees the new bytes in its traces and result.
  if (load(acb->srcid0) == load(acb->srcid1) && (h.function & 1) != 0) {
    NewSystemBytes(acb, &h, load(acb->srcid1));
  }
  // The entry is made before the write because the reply is matched on the receive side, which may
  // read it before this function goes on.
  TXAdd(acb, &h);  // a full table does not stop the message

  setTraceHandle(acb);
  // A null pointer tells the write that the request carries no options of its own.
  const XmodBlock* options = (record->xmod.enable & kXmodEnable) != 0 ? &record->xmod : nullptr;
  // The smaller of the two lengths is used, so the write cannot run past the body: a head claiming
  // 100 bytes over an 80-byte body sends 80.
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(record->length, record->body.size()));
  const int32_t sent = ZRS232CWrite(acb, &h, record->body.data(), length, options, kSource, __LINE__);
  eventText(acb, __LINE__, kZRSEventSend, &h, sent, kLevelMessageText);

  // The reply this message expects: its timer starts now, or the entry goes.
  SecsHeader reply = h;
  // A reply has the function after its primary, so function 1 is looked up as 2. The cast keeps it
  // to 8 bits, where 255 wraps to 0.
  reply.function = static_cast<uint8_t>(reply.function + 1);
  SearchDel(acb, &reply, sent >= 0 ? kTranxWriteEnded : kTranxOnReceipt, nullptr, 0);

  const int32_t rc = sent >= 0 ? 0 : sent;
  // Called after failed writes too, with the failure in rc.
  ContS9Written(acb, *record, rc);
  plog(acb, __LINE__, kLevelResult, "DB", "SendSECSData 9.99 sf=0x%04x xid=0x%08x xstat=%d rtn=%d", sfOf(h),
       systemBytes(h), load(acb->xstat), rc);
  return rc;
}
