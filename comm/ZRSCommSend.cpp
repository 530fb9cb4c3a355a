// Sending and receiving through the queues of a connection.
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
// Send and receive

namespace zrs_comm {

// Whether a result record answers the request: its code (a separate is also
// answered by the notice code 96) and the tag of the request.
bool answers(const QueueMessage& result, uint8_t code, uint16_t tag) {
  const bool codeFits =
      result.code == code || (code == kQueueReqSeparate && result.code == kQueueNoticeSeparated);
  return codeFits && result.xmod.spare == tag;
}

// The condition-file check of the sending thread: at most every INTER3
// seconds, the changeable keys are read again when the file has changed.
void checkConditionFile(ControlBlock* acb) {
  const int64_t now = ZRWSleepSecondsClock();
  int64_t last = load(acb->xfa);
  if (now <= last + load(acb->inter3)) return;
  // One sender makes the check; the others go on.
  if (!std::atomic_ref<int64_t>(acb->xfa).compare_exchange_strong(last, now)) return;
  struct stat status {};
  if (ZRSCommStat(acb->xini, &status) != 0) return;
  const auto mtime = static_cast<int32_t>(status.st_mtime);
  if (mtime == load(acb->xmtime)) return;
  ut(acb, 1, "CT", "CommSend   Get parameters from %s [%s].", acb->xini, acb->xsect);
  ZRSLibReloadParam(acb);
  store(acb->xmtime, mtime);
  ZRWTraceSetAttr(&acb->trcp, static_cast<int32_t>(load(acb->trcuout)),
                  static_cast<int32_t>(load(acb->trcuattr)), load(acb->trculevel),
                  load(acb->trcusize));
  ZRSCommLoadMDTable(acb, 0);
}

// The index used for a session's state: the device ID's place in the list,
// looked up only with several sessions.
int32_t sessionIndex(const ControlBlock* acb, int32_t devid) {
  return severalSessions(acb) ? ZRSLibDevIndex(acb, devid) : -1;
}

// The interface's state follows a notice result.
void followNotice(ControlBlock* acb, int32_t result, int32_t index, int32_t recordResult) {
  switch (result) {
    case E_CONNECT:
      if (load(acb->xstat) == kZRSStateNotConnected) ZRSCommSetStatus(acb, kZRSStateConnected);
      break;
    case E_SELECT:
      ZRSCommSetDevStatus(acb, index, kZRSStateSelected);
      break;
    case E_SEPARATE:
      if (severalSessions(acb) && recordResult != 1) {
        ZRSCommSeparateSession(acb, index);
      } else {
        ZRSCommSetStatus(acb, kZRSStateNotConnected);
      }
      break;
    case E_DESELECT:
      ZRSCommSetDevStatus(acb, index, kZRSStateConnected);
      break;
    case E_NOTCONNECT:
      ZRSCommSetStatus(acb, kZRSStateNotConnected);
      break;
    default:
      break;
  }
}

uint32_t recvEventKind(int32_t code) {
  if ((code >= 60 && code <= 65) || (code >= 70 && code <= 79)) return static_cast<uint32_t>(code - 30);
  if (ZRSQueueMsgIsOwnS9(code)) return 2;
  if (code >= 80 && code <= 89) return static_cast<uint32_t>(code - 60);
  if (code >= 90 && code <= 99) return static_cast<uint32_t>(code - 80);
  if (code == kQueueNoticeEnd) return 63;
  return 1;
}

// The result of a send that succeeded: the system bytes without their top
// bit, so that a success never reads as a failure (the header argument
// carries all 32 bits).
int32_t sentResult(uint32_t sysbytes) { return static_cast<int32_t>(sysbytes & 0x7FFFFFFFu); }

// One call of ZRSCommSendEx: the request as the caller gave it and what the
// call learns on the way (the system bytes, the header sent, the result).
class SendCall {
 public:
  SendCall(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf, uint32_t sysbytes,
           SecsHeader* header)
      : acb_(acb),
        mode_(mode),
        devid_(devid),
        sf_(sf),
        header_(header),
        netOrder_((mode & kZRSSendNetOrder) != 0 && header != nullptr),
        number_(static_cast<int32_t>((mode & kZRSSendRequestMask) >> 8)),
        prepared_((mode & kZRSSendPhaseMask) == kZRSSendPrepared),
        byCallback_(acb->cbsend != nullptr),
        noWait_((mode & kZRSSendNoWait) != 0),
        sysbytes_(sysbytes) {
    // The caller's header comes and goes in network order with 0x2000;
    // inside it is in host order.
    if (netOrder_) ZRSCommSwapHeader(acb_, 0, header_);
  }

  int32_t Send(const void* body, int32_t length, const XmodBlock* xmod);

 private:
  std::optional<int32_t> checkConnection();
  std::optional<int32_t> checkRequest();
  std::optional<int32_t> checkLength(int32_t length) const;
  void numberPrimary();
  bool transactionTableFull() const;
  QueueMessage makeRecord(int32_t length, const XmodBlock* xmod) const;
  void buildHeader();
  void traceRequest(const QueueMessage& record) const;
  int32_t awaitResult(const QueueMessage& record);
  bool takeResult(const QueueMessage& result, const QueueMessage& record);
  int32_t finish(int32_t rc);

  bool controlRequest() const {
    return number_ == kQueueNumSelect || number_ == kQueueNumDeselect ||
           number_ == kQueueNumSeparate;
  }

  ControlBlock* const acb_;
  const uint32_t mode_;
  int32_t devid_;
  const int32_t sf_;
  SecsHeader* const header_;
  const bool netOrder_;
  const int32_t number_;
  const bool prepared_;
  const bool byCallback_;
  const bool noWait_;
  uint32_t secsmode_ = 0;  // read once the condition file has been checked
  bool hsms_ = false;
  bool locked_ = false;
  uint32_t sysbytes_;
  SecsHeader request_{};
  uint16_t tag_ = 0;
  int32_t lastResult_ = 0;  // result field of the record accepted, 0 when none
};

int32_t SendCall::Send(const void* body, int32_t length, const XmodBlock* xmod) {
  if (const auto refused = checkConnection()) return finish(*refused);
  secsmode_ = load(acb_->secsmode);
  hsms_ = (secsmode_ & 1) != 0;
  if (!prepared_) {
    if (const auto refused = checkRequest()) return finish(*refused);
  }
  if (const auto refused = checkLength(length)) return finish(*refused);
  if (body == nullptr) length = 0;

  step2(acb_, 307);
  CallBuffer buffer;
  const int64_t entry = int64_t{kQueueMsgHeadSize} + length + kQueueMsgRequestPad;
  if (!buffer.reserve(entry)) return finish(E_NOMEM);
  step2(acb_, 308);

  numberPrimary();
  if (transactionTableFull()) return finish(E_NOSPC);
  QueueMessage record = makeRecord(length, xmod);
  store(acb_->xlen, length);
  buildHeader();
  record.xmod.spare = tag_;
  record.header = request_;
  if ((mode_ & kZRSSendPhaseMask) == kZRSSendHeaderOnly) return finish(sentResult(sysbytes_));

  uint8_t* data = buffer.data();
  ZRSQueueMsgPutHead(record, data, kQueueMsgHeadSize);
  if (length > 0) std::memcpy(data + kQueueMsgHeadSize, body, static_cast<std::size_t>(length));
  std::memset(data + kQueueMsgHeadSize + length, 0, kQueueMsgRequestPad);
  traceRequest(record);
  step2(acb_, 324);

  if (!byCallback_ && !noWait_) locked_ = ZRSLibLock(&acb_->lkwres, 0) == 0;
  const int put = ZRQSendRecord(queueS(acb_), static_cast<int32_t>(load(acb_->quemode) & 1), data,
                                static_cast<int32_t>(entry));
  traceEvent(acb_, 3, "SX", sendEventKind(record.code), &request_, put < 0 ? put : length);
  if (put < 0) return finish(put);
  if (byCallback_ || noWait_) return finish(sentResult(sysbytes_));
  int32_t rc = awaitResult(record);
  if (rc == 0) rc = sentResult(sysbytes_);
  return finish(rc);
}

// The block is open and not ending; the changeable keys are fresh.
std::optional<int32_t> SendCall::checkConnection() {
  step2(acb_, 300);
  if (load(acb_->fexit) != 0) return 0;  // finish turns it into E_ACCES
  store(acb_->xlen, 0);
  step2(acb_, 302);
  if (!isOpen(acb_)) return E_BADF;
  checkConditionFile(acb_);
  return std::nullopt;
}

// A request the controller cannot take now: a control request on SECS-I,
// an unknown device ID, data for a session not selected.
std::optional<int32_t> SendCall::checkRequest() {
  step2(acb_, 303);
  if (number_ != 0 && !hsms_) return 0;  // SECS-I has no control requests
  const bool check = number_ == kQueueNumData || number_ == kQueueNumReject ||
                     (controlRequest() && (secsmode_ & (0x400 | 0x8000)) != 0);
  if (!check) return std::nullopt;
  if (acb_->devid != nullptr && load(acb_->ndev) > 0 &&
      (devid_ < 0 || (devid_ == 0 && ZRSLibDevIndex(acb_, 0) < 0))) {
    devid_ = acb_->devid[0];
  }
  if ((load(acb_->devmode) & kDevNoIdCheck) == 0) {
    step2(acb_, 304);
    if (ZRSLibDevIndex(acb_, devid_) < 0) return E_NODEV;
  }
  if (number_ != kQueueNumData || acb_->cbrecv == nullptr) return std::nullopt;
  step2(acb_, 305);
  if (load(acb_->xstat) != kZRSStateSelected) return E_NOEXEC;
  if (severalSessions(acb_)) {
    const int32_t index = ZRSLibDevIndex(acb_, devid_);
    if (index < 0) return E_NODEV;
    if (load(acb_->devst[index]) != kZRSStateSelected) return E_NOEXEC;
  }
  return std::nullopt;
}

std::optional<int32_t> SendCall::checkLength(int32_t length) const {
  step2(acb_, 306);
  if (length < 0) return E_INVAL;
  // A message longer than the connection takes is refused whole: a cut one
  // would go out as a corrupt message.
  if (length > load(acb_->xmsgsize)) return E_2BIG;
  return std::nullopt;
}

// New system bytes for a primary data message.
void SendCall::numberPrimary() {
  if (prepared_ || (mode_ & kZRSSendKeepSysBytes) != 0 || number_ != kQueueNumData ||
      (sf_ & 1) == 0) {
    return;
  }
  int32_t previous = load(acb_->xid);
  int32_t next = 0;
  do {
    next = ZRSLibNextXid(acb_, previous);
  } while (!std::atomic_ref<int32_t>(acb_->xid).compare_exchange_weak(previous, next));
  sysbytes_ = (static_cast<uint32_t>(load(acb_->srcid0) & 0xFFFF) << 16) |
              (static_cast<uint32_t>(next) & 0xFFFF);
}

// A primary that awaits a reply needs room in the controller's table of
// open transactions, whose count the controller keeps in this block. A send
// that does not wait learns of a full table here, or never.
bool SendCall::transactionTableFull() const {
  return noWait_ && number_ == kQueueNumData && (sf_ & 0x8000) != 0 && (sf_ & 1) != 0 && hsms_ &&
         (load(acb_->devmode) & kDevNoDataTranx) == 0 && load(acb_->xtx) >= load(acb_->xtranx);
}

QueueMessage SendCall::makeRecord(int32_t length, const XmodBlock* xmod) const {
  QueueMessage record;
  record.code = ZRSQueueMsgRequestCode(number_);
  if (record.code == kQueueReqReject) record.result = static_cast<int16_t>(sf_ & 0xFF);
  // A result that neither this call nor a callback reads would only fill
  // queue c.
  record.mode = byCallback_ || !noWait_ ? kQueueModeEchoResult : 0;
  if (prepared_ && controlRequest()) record.mode |= kQueueModeSkipStateCheck;
  record.length = static_cast<uint32_t>(length);
  if (xmod != nullptr) record.xmod = *xmod;
  return record;
}

// The header sent: built from the arguments and handed back, or the
// caller's own for a prepared send. The record's tag names this call's
// result.
void SendCall::buildHeader() {
  uint32_t id = static_cast<uint32_t>(devid_) & 0xFFFF;
  if (!hsms_ || ((secsmode_ & 0x200) != 0 && id != 0xFFFF)) {
    id &= 0x7FFF;
    if ((secsmode_ & 0x10) != 0) id |= 0x8000;
  }
  request_.devid = static_cast<uint16_t>(id);
  request_.stream = static_cast<uint8_t>((sf_ >> 8) & 0xFF);
  request_.function = static_cast<uint8_t>(sf_ & 0xFF);
  setSystemBytes(request_, sysbytes_);
  if (header_ != nullptr) {
    if (prepared_) {
      request_ = *header_;
      sysbytes_ = systemBytes(request_);
    } else {
      *header_ = request_;
    }
  }
  tag_ = nextTag();
}

void SendCall::traceRequest(const QueueMessage& record) const {
  ut(acb_, 1, "SX",
     "[Send  ] (    ) sf=0x%04x xid=0x%08x  req:%3d  mode:0x%02x  rtn:%4d  len:%4u  "
     "xmod:0x%02x.%02x  xpr0:0x%02x.%02x  xpr1:%4d.%4d  did:0x%04x  sf:0x%02x%02x  xid:0x%04x.%04x",
     static_cast<uint32_t>(sf_), sysbytes_, record.code, record.mode, record.result,
     record.length, record.xmod.enable, record.xmod.modify, record.xmod.ptype, record.xmod.stype,
     record.xmod.chunk, record.xmod.spare, request_.devid, request_.stream, request_.function,
     request_.srcid, request_.xid);
}

// The wait for this request's result in queue c, at most T3 seconds: 0 or
// the record's result when it came, else the reason it did not.
int32_t SendCall::awaitResult(const QueueMessage& record) {
  ZRQueueContext* results = queueC(acb_);
  const int64_t deadline = deadlineIn(int64_t{load(acb_->t3)} * 1000);
  uint8_t raw[kQueueMsgResultReadSize];
  int32_t rc = 0;
  for (;;) {
    const int got = ZRQRecvRecord(results, kZRQRecvKeepBuffer, raw, sizeof raw, nullptr);
    if (got == kZRQErrEmpty) {
      step2(acb_, 326);
      rc = -zrw_errno::kETIMEDOUT;
      const int64_t left = deadline - nowMs();
      if (left <= 0) return rc;
      waitRecord(acb_, results, std::min<int64_t>(left, load(acb_->inter0)), kFlagPollMs);
      if (load(acb_->fexit) != 0 || load(acb_->fbrk1) != 0) return rc;
      continue;
    }
    if (got < 0) {
      step2(acb_, 325);
      return got;
    }
    QueueMessage result;
    if (!readHead(result, raw, got)) continue;  // not a record: dropped
    traceEvent(acb_, 3, "SX", sendEventKind(result.code), &result.header, result.result);
    ut(acb_, 1, "SX",
       "[Result] (%4d) sf=0x%04x xid=0x%08x  req:%3d  rtn:%4d  len:%4u  did:0x%04x  "
       "sf:0x%02x%02x  xid:0x%04x.%04x",
       got, static_cast<uint32_t>(sf_), sysbytes_, result.code, result.result, result.length,
       result.header.devid, result.header.stream, result.header.function, result.header.srcid,
       result.header.xid);
    if (result.code == kQueueResultClose) {
      raiseExit(acb_);
      return rc;
    }
    // Another request's result (one that came after its sender gave up, or
    // of a send that did not wait) is never taken as this one's.
    if (!answers(result, record.code, tag_)) {
      if (nowMs() >= deadline) return -zrw_errno::kETIMEDOUT;
      continue;
    }
    step2(acb_, 327);
    if (!takeResult(result, record)) continue;
    const int32_t n = result.code >= 91 && result.code <= 99 ? result.code - 90 : number_;
    CommHSMSCheckSendResult(acb_, &result, n, 0);
    lastResult_ = result.result;
    return result.result < 0 ? result.result : 0;
  }
}

// What the result tells of the message sent (its system bytes and, on
// SECS-I, the block types): false when it answers a different header than
// the caller asked to have sent exactly.
bool SendCall::takeResult(const QueueMessage& result, const QueueMessage& record) {
  // The controller renumbers messages when SRCID0 equals SRCID1.
  if (load(acb_->srcid0) == load(acb_->srcid1)) {
    sysbytes_ = systemBytes(result.header);
    setSystemBytes(request_, sysbytes_);
    if (header_ != nullptr) setSystemBytes(*header_, sysbytes_);
  }
  if (!hsms_) {
    request_.ptype = result.header.ptype;
    request_.stype = result.header.stype;
    if (header_ != nullptr) {
      header_->ptype = result.header.ptype;
      header_->stype = result.header.stype;
    }
  }
  if (record.code == kQueueReqData && (mode_ & kZRSSendExactHeader) != 0 &&
      std::memcmp(&result.header, &request_, sizeof(SecsHeader)) != 0) {
    return false;
  }
  if (record.code != kQueueReqData) sysbytes_ = systemBytes(result.header);
  return true;
}

int32_t SendCall::finish(int32_t rc) {
  if (locked_) ZRSLibUnlock(&acb_->lkwres, 0);
  if (load(acb_->fexit) != 0) rc = E_ACCES;
  rc = ZRSCommNormError(rc);
  if (rc < 0) store(acb_->xerr, rc);
  if (lastResult_ < 0) store(acb_->xerr, ZRSCommNormError(lastResult_));
  if (netOrder_) ZRSCommSwapHeader(acb_, 0, header_);
  ut(acb_, 1, "SX", "CommSend(Exit)  sf=0x%04x xid=0x%08x rtn=%d rtz=%d,0x%08x  XEps2=%d xstat=%d",
     static_cast<uint32_t>(sf_), sysbytes_, rc, lastResult_, static_cast<uint32_t>(rc),
     load(acb_->xeps2), load(acb_->xstat));
  return rc;
}

}  // namespace zrs_comm

int32_t ZRSCommSendEx(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                      uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                      const XmodBlock* xmod) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;  // the block is being closed
  ut(acb, 1, "SX", "CommSend(acb,0x%06x,0x%04x,0x%08x,0x%04x,msg,%d)", mode, devid,
     static_cast<uint32_t>(sf), sysbytes, length);
  SendCall send(acb, mode, devid, sf, sysbytes, header);
  return send.Send(body, length, xmod);
}

int32_t ZRSCommSend(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                    uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header) {
  return ZRSCommSendEx(acb, mode, devid, sf, sysbytes, body, length, header, nullptr);
}

int32_t ZRSCommRecv(ControlBlock* acb, uint32_t mode, int32_t* devid, int32_t* sf,
                    uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header) {
  if (acb == nullptr) return E_BADF;
  // The callback thread's own reads are not counted: the close waits for
  // that thread itself.
  const bool callbackThread = (mode & kZRSRecvInternal) != 0;
  std::optional<CallScope> call;
  if (!callbackThread) {
    call.emplace(acb);
    if (!call->admitted()) return E_BADF;  // the block is being closed
  }
  ut(acb, 23, "DB", "CommRecv   0.00 mode=0x%08x size=%d", mode, size);
  if (devid != nullptr) *devid = 0;
  if (sf != nullptr) *sf = 0;
  if (sysbytes != nullptr) *sysbytes = 0;
  const bool netOrder = (mode & kZRSSendNetOrder) != 0 && header != nullptr;
  int32_t rc = 0;
  int32_t recordResult = 0;
  const auto finish = [&]() -> int32_t {
    rc = ZRSCommNormError(rc);
    if (rc < 0) store(acb->xerr, rc);
    if (recordResult < 0) store(acb->xerr, ZRSCommNormError(recordResult));
    if (netOrder) ZRSCommSwapHeader(acb, 0, header);
    return rc;
  };

  step1(acb, 200);
  step1(acb, 201);
  if (load(acb->fexit) != 0) {
    rc = E_BADF;
    return finish();
  }
  const bool internal = (mode & kZRSRecvInternal) != 0;
  store(acb->xlen, 0);
  step1(acb, 202);
  if (!isOpen(acb)) {
    rc = E_BADF;
    return finish();
  }
  step1(acb, 203);
  if (acb->cbrecv != nullptr && !internal) {
    rc = E_BUSY;
    return finish();
  }

  CallBuffer buffer;
  const int64_t wanted = int64_t{load(acb->xmsgsize)} + kQueueMsgHeadSize + kQueueMsgRequestPad;
  if (!buffer.reserve(wanted)) {
    rc = E_NOMEM;
    return finish();
  }
  uint8_t* raw = buffer.data();
  const int32_t flags = static_cast<int32_t>((mode & kZRSRecvSkipOlder) | kZRQRecvKeepBuffer);
  const int got = ZRQRecvRecord(queueR(acb), flags, raw, static_cast<int32_t>(wanted), nullptr);
  std::atomic_ref<uint32_t>(acb->xopt0).fetch_and(~1u);
  if (got == kZRQErrEmpty) {
    step1(acb, 221);
    rc = E_NODATA;
    return finish();
  }
  if (got < 0) {
    rc = got;
    return finish();
  }
  QueueMessage record;
  if (!readHead(record, raw, got)) {
    rc = E_2BIG;  // not even a head: a malformed record
    return finish();
  }
  const uint32_t kind = recvEventKind(record.code);
  if (ZRSQueueMsgIsOwnS9(record.code)) {
    std::atomic_ref<uint32_t>(acb->xopt0).fetch_or(1u);
  }
  // The body is what the length field says, what was read and what fits.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(
      {int64_t{record.length}, int64_t{got} - kQueueMsgHeadSize, int64_t{std::max(size, 0)}}));
  traceEvent(acb, 3, "RX", kind, &record.header,
             record.result < 0 ? record.result : static_cast<int32_t>(record.length));
  ut(acb, 1, "RX",
     "[Recv  ] (%4d) req:%3d  rtn:%4d  len:%4u  did:0x%04x  sf:0x%02x%02x  xid:0x%04x.%04x", got,
     record.code, record.result, record.length, record.header.devid, record.header.stream,
     record.header.function, record.header.srcid, record.header.xid);
  if (record.code == kQueueNoticeEnd) {
    raiseExit(acb);
    rc = E_NODATA;
    return finish();
  }
  step1(acb, 222);
  if (header != nullptr) *header = record.header;
  const int32_t id = record.header.devid == 0xFFFF ? 0xFFFF : record.header.devid & 0x7FFF;
  if (devid != nullptr) *devid = id;
  if (sf != nullptr) *sf = sfOf(record.header);
  if (sysbytes != nullptr) *sysbytes = systemBytes(record.header);
  if (body != nullptr && n > 0) {
    std::memcpy(body, raw + kQueueMsgHeadSize, static_cast<std::size_t>(n));
  }
  rc = ZRSQueueMsgNoticeResult(record.code, record.result, n);
  recordResult = record.result;
  store(acb->xlen, n);
  followNotice(acb, rc, ZRSLibDevIndex(acb, id), record.result);
  return finish();
}

int32_t ZRSCommSendError(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                         const SecsHeader* received, SecsHeader* header, void* buffer) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;
  ut(acb, 1, "SX", "CommSendError(acb,0x%04x,0x%04x,0x%04x,rhd,0x%016llx,0x%016llx)", mode, devid,
     static_cast<uint32_t>(sf), ZRSLibAddress(header), ZRSLibAddress(buffer));
  SecsHeader copy{};
  if (received != nullptr) copy = *received;
  if ((mode & kZRSSendNetOrder) != 0) ZRSCommSwapHeader(acb, 0, &copy);
  // The body shows the header as it went over the line.
  ZRSCommSwapHeader(acb, 0, &copy);
  uint8_t own[kZRSSendErrorBufferSize];
  auto* body = buffer != nullptr ? static_cast<uint8_t*>(buffer) : own;
  // The thread's cursor, kept from call to call (it holds a 64 KiB value
  // buffer); the build calls nothing that could come back here.
  thread_local std::unique_ptr<MssgCursor> cursor;
  if (cursor == nullptr) cursor.reset(new (std::nothrow) MssgCursor());
  if (cursor == nullptr) return E_NOMEM;
  int32_t rc = ZRSMssgBuildOpen(cursor.get(), kMssgSizeGiven, body, kZRSSendErrorBufferSize,
                                kZRSSendErrorBufferSize);
  if (rc >= 0) rc = ZRSMssgAddItem(cursor.get(), 0, body, kSecsFormatBinary, 10, &copy);
  if (rc >= 0) rc = ZRSMssgBuildClose(cursor.get(), 0, body);
  if (rc < 0) {
    rc = ZRSCommNormError(rc);
    store(acb->xerr, rc);
    return rc;
  }
  return ZRSCommSend(acb, mode, devid, sf, 0, body, rc, header);
}

int32_t ZRSCommSendComment(ControlBlock* acb, uint32_t mode, const char* text, const char* file,
                           int32_t line) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;
  ut(acb, 1, "CT", "CommSendComment(acb,0x%04x,,%s,%d) : %.100s.", mode,
     file != nullptr ? ZRWStringBaseName(file) : "", line, text != nullptr ? text : "");
  if (!isOpen(acb)) {
    store(acb->xerr, E_BADF);
    return E_BADF;
  }
  QueueMessage record;
  std::vector<uint8_t> entry;
  int32_t rc = 0;
  try {
    ZRSQueueMsgMakeComment(record, text, file, line);
    rc = ZRSQueueMsgEncode(record, kQueueMsgRequestEntry, entry);
  } catch (const std::bad_alloc&) {
    rc = E_NOMEM;
  }
  if (rc >= 0) {
    rc = ZRQSendRecord(queueS(acb), static_cast<int32_t>(load(acb->quemode) & 1), entry.data(),
                       static_cast<int32_t>(entry.size()));
  }
  rc = ZRSCommNormError(rc);
  if (rc < 0) store(acb->xerr, rc);
  return rc;
}
