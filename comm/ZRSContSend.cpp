// The HSMS send side (part of the controller ZRSCont): the send thread takes
// the requests of queue s one at a time, in queue order (the application's
// messages and control requests and the controller's own answers), checks
// the session state, builds the header, writes the frame, moves the state
// and echoes the result into queue c when the requester asked for it. It is
// the only writer of the connection.
#include "ZRSCont.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSCommError.h"
#include "ZRSContTranx.h"
#include "ZRSTCP.h"
#include "ZRSTrace.h"
#include "ZRWSleep.h"
#include "ZRWTrace.h"

using zrs_field::load;
using zrs_field::store;

namespace {

constexpr const char* kSource = "ZRSContSend.cpp";

using namespace zrs_bits;


// Bytes of a request buffer beyond XMSGSIZE: the head and the pad.
constexpr int32_t kRequestExtra = 36;

// Progress markers of the send side.
constexpr int32_t kEpsLoop = 550;
constexpr int32_t kEpsMemory = 555;
constexpr int32_t kEpsQueue = 556;
constexpr int32_t kEpsDispatch = 557;
constexpr int32_t kEpsData = 560;
constexpr int32_t kEpsSelectReq = 561;
constexpr int32_t kEpsSelectRsp = 562;
constexpr int32_t kEpsDeselectReq = 563;
constexpr int32_t kEpsDeselectRsp = 564;
constexpr int32_t kEpsLinktestReq = 565;
constexpr int32_t kEpsLinktestRsp = 566;
constexpr int32_t kEpsRejectReq = 567;
constexpr int32_t kEpsSeparateReq = 569;

constexpr int32_t kLevelSend = 4;
// Longest pause between two looks for room in the transaction table.
constexpr int32_t kRoomPollMaxMs = 50;
constexpr int32_t kLevelLinkTest = 9;
constexpr std::size_t kLineSize = 512;

bool multiSession(const ControlBlock* acb) {
  return (load(acb->secsmode) & kSecsMultiSession) != 0;
}

int32_t sessionState(const ControlBlock* acb, int32_t index) {
  if (acb->devst == nullptr || index < 0) return 0;
  const int32_t count = std::clamp(load(acb->ndev), 0, std::max(load(acb->xdev), 0));
  return index < count ? load(acb->devst[index]) : 0;
}

// The session a control request names: -1 for 0xFFFF, else its DEVID index.
int32_t sessionIndex(const ControlBlock* acb, const SecsHeader& header) {
  if (header.devid == kHSMSNoSession) return -1;
  return ZRSLibDevIndex(acb, header.devid);
}

// Session ID of a Select.req or Deselect.req.
uint16_t requestSession(const ControlBlock* acb, const SecsHeader& header) {
  const uint32_t secsmode = load(acb->secsmode);
  return (secsmode & (kSecsRequestSession | kSecsMultiSession)) != 0 ? header.devid
                                                                    : kHSMSNoSession;
}

void sendEventLine(ControlBlock* acb, const SecsHeader& header, int32_t n, int32_t level,
                   int32_t line) {
  store(acb->trcsd, load(acb->ncb.socket));
  HSMSEventLine(acb, kZRSEventSend, &header, n, level, "SX", kSource, line);
}

// Removes the open transaction of a control request whose write failed: the
// answer it awaited has the next SType and the same system bytes.
void dropControlTransaction(ControlBlock* acb, const SecsHeader& request) {
  SecsHeader answer = request;
  answer.stype = static_cast<uint8_t>(request.stype + 1);
  SearchDel(acb, &answer, kTranxOnReceipt, nullptr, 0);
}

// Writes a control message (no body, no test options) and its event line.
int32_t writeControl(ControlBlock* acb, const SecsHeader& header, int32_t level, int32_t line) {
  const int32_t rc = TCPWrite(acb, &header, nullptr, 0, nullptr, kSource, line);
  sendEventLine(acb, header, rc, level, line);
  return rc;
}

void errorLine(ControlBlock* acb, int32_t line, const char* what, int32_t rc) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "[ERROR] SendHSMS: %s", what);
  ContErrorLine(acb, kSource, line, 1, "SX", text, rc);
}

uint32_t systemBytes(const SecsHeader& h) { return (static_cast<uint32_t>(h.srcid) << 16) | h.xid; }

// Puts the head of request with result into queue c; with laterWake a
// reader asleep on queue c is left asleep (see ResultWakes).
int32_t echoResult(ControlBlock* acb, const QueueMessage& request, int32_t result,
                   bool laterWake = false) {
  QueueMessage reply;
  ZRSQueueMsgMakeResult(reply, request, result);
  uint8_t head[kQueueMsgHeadSize];
  const int32_t rc = ZRSQueueMsgPutHead(reply, head, sizeof head);
  if (rc < 0) return rc;
  if (acb->pqc == nullptr) return E_BADF;
  const auto flags = static_cast<int32_t>(load(acb->quemode) & kQueSendFlags) |
                     (laterWake ? kZRQSendLaterWake : 0);
  const int sent = ZRQSendRecord(acb->pqc, flags, head, sizeof head);
  return sent < 0 ? sent : 0;
}

// The send loop's results in queue c, while more requests wait in queue s:
// a reader asleep on queue c (the send-result thread, a waiting sender) is
// woken once for a run of them, when queue s is empty or after
// kResultsPerWake, rather than once per frame written. A reader that is
// awake sees each result at once; one asleep looks again within 10 ms in any
// case, which bounds the hold when a write blocks.
class ResultWakes {
 public:
  explicit ResultWakes(ControlBlock* acb) : acb_(acb) {}
  ~ResultWakes() { Flush(); }
  ResultWakes(const ResultWakes&) = delete;
  ResultWakes& operator=(const ResultWakes&) = delete;

  // Whether the next result may leave its reader asleep.
  bool Later() const { return held_ + 1 < kResultsPerWake && !ZRQueueLooksEmpty(acb_->pqs); }
  void Put(bool later) { held_ = later ? held_ + 1 : 0; }
  // Wakes the reader for the results held back.
  void Flush() {
    if (held_ == 0) return;
    held_ = 0;
    if (acb_->pqc != nullptr) ZRQueueSignalWritten(acb_->pqc);
  }

 private:
  static constexpr int32_t kResultsPerWake = 16;
  ControlBlock* acb_;
  int32_t held_ = 0;
};

// Application requests whose result waits for the peer's answer (see
// HSMSReleaseResult), of every block: a few at most, each until its answer.
struct ParkedResult {
  ControlBlock* acb;
  QueueMessage head;  // the request as written (its header that of the frame)
};
std::mutex gParkedLock;
std::vector<ParkedResult> gParked;

// Parks the result of an application's Select or Deselect request that asks
// for it, before its frame is written (the answer may come at once): the
// echo bit is taken off, so that the send loop does not echo it now.
bool parkResult(ControlBlock* acb, QueueMessage* request) {
  if ((request->mode & kQueueModeEchoResult) == 0) return false;
  if (request->code != kQueueReqSelect && request->code != kQueueReqDeselect) return false;
  QueueMessage head;
  ZRSQueueMsgMakeResult(head, *request, 0);
  try {
    const std::lock_guard<std::mutex> guard(gParkedLock);
    gParked.push_back(ParkedResult{acb, std::move(head)});
  } catch (const std::bad_alloc&) {
    return false;  // echoed at once, as the send loop does by itself
  }
  request->mode = static_cast<uint8_t>(request->mode & ~kQueueModeEchoResult);
  return true;
}

// A parked request whose frame could not be written: its result goes out
// now, with the write's failure.
void unparkResult(ControlBlock* acb, QueueMessage* request, bool parked) {
  if (!parked) return;
  bool found = false;
  {
    const std::lock_guard<std::mutex> guard(gParkedLock);
    for (auto it = gParked.begin(); it != gParked.end(); ++it) {
      if (it->acb == acb && systemBytes(it->head.header) == systemBytes(request->header)) {
        gParked.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) request->mode = static_cast<uint8_t>(request->mode | kQueueModeEchoResult);
}

// A data primary whose requester does not hear of its result (a send that
// does not wait, without a send-result callback) is never refused for a
// full transaction table: it waits until a reply or a time-out makes room
// (at most about T3), or the connection or the controller ends, or the
// application's block closes. Its requester was told of a full table when it
// was known (the count in its block).
void waitForRoom(ControlBlock* acb, const SecsHeader& header) {
  if (TXHasRoom(acb, &header)) return;
  const uint32_t connection = load(acb->xconn);
  const ControlBlock* user = acb->acbu != acb ? acb->acbu : nullptr;
  const auto closing = [&] { return user != nullptr && load(user->fexit) != 0; };
  const int32_t pause = std::clamp(load(acb->inter0), 1, kRoomPollMaxMs);
  // Results held back for a wake-up together wait no longer than this.
  if (acb->pqc != nullptr) ZRQueueSignalWritten(acb->pqc);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelSend, "SX",
                "SendHSMSData 3.10 sf=0x%04x xid=0x%08x Waits for room in the transaction table",
                (header.stream << 8) | header.function, systemBytes(header));
  while (!TXHasRoom(acb, &header) && load(acb->fexit) == 0 && !closing() &&
         load(acb->xstat) != kZRSStateNotConnected && load(acb->xconn) == connection) {
    ZRWSleepMs(pause);
  }
}

int32_t dispatch(ControlBlock* acb, QueueMessage* request) {
  switch (request->code) {
    case kQueueReqData:
      return SendHSMSData(acb, request);
    case kQueueReqSelectReq:
    case kQueueReqSelect:
      return SendHSMSSelectReq(acb, request);
    case kQueueReqSelectRsp:
      return SendHSMSSelectRes(acb, request);
    case kQueueReqDeselectReq:
    case kQueueReqDeselect:
      return SendHSMSDeselectReq(acb, request);
    case kQueueReqDeselectRsp:
      return SendHSMSDeselectRes(acb, request);
    case kQueueReqLinktestReq:
      return SendHSMSLinkTestReq(acb, request);
    case kQueueReqLinktestRsp:
      return SendHSMSLinkTestRes(acb, request);
    case kQueueReqRejectReq:
    case kQueueReqReject:
      return SendHSMSRejectReq(acb, request);
    case kQueueReqSeparateReq:
    case kQueueReqSeparate:
      return SendHSMSSeparateReq(acb, request);
    case kQueueReqConnect:
      return SendHSMSConnect(acb, request);
    case kQueueReqComment:
      return SendUserComment(acb, request);
    default:
      return E_INVAL;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the routines

int SendHSMSCheckXStat(ControlBlock* acb, QueueMessage* request, int session, int lowest,
                       int highest) {
  if (acb == nullptr) return E_INVAL;
  if (request != nullptr && (request->mode & kQueueModeSkipStateCheck) != 0) return 0;
  int32_t state = load(acb->xstat);
  if (multiSession(acb)) {
    if (session < 0) return E_NODEV;
    state = sessionState(acb, session);
  }
  return state >= lowest && state <= highest ? 0 : E_ILSEQ;
}

void SetupHSMSHeader(ControlBlock* acb, SecsHeader* out, uint16_t session, uint8_t byte2,
                     uint8_t byte3, uint8_t stype, uint16_t sysHigh, uint16_t sysLow) {
  if (acb == nullptr || out == nullptr) return;
  const uint32_t secsmode = load(acb->secsmode);
  *out = SecsHeader{};
  uint16_t id = session;
  if ((secsmode & kSecsHsms) == 0 || ((secsmode & kSecsShortId) != 0 && id != kHSMSNoSession)) {
    id &= 0x7FFF;
    if ((secsmode & kSecsEquipment) != 0) id |= 0x8000;
  }
  out->devid = id;
  out->stream = static_cast<uint8_t>(byte2 | TCPControlByte2(stype, secsmode));
  out->function = byte3;
  out->ptype = kHSMSPTypeSecs2;
  out->stype = stype;
  if (stype == kHSMSSTypeSelectReq || stype == kHSMSSTypeDeselectReq ||
      stype == kHSMSSTypeLinktestReq || stype == kHSMSSTypeSeparateReq) {
    NewSystemBytes(acb, out, load(acb->srcid1));
  } else {
    out->srcid = sysHigh;
    out->xid = sysLow;
  }
}

int SendHSMSSetupFCode(ControlBlock* acb, int session, int expected, int whenLower,
                       int whenHigher, int whenEqual) {
  if (acb == nullptr) return E_INVAL;
  int32_t state = load(acb->xstat);
  if (multiSession(acb)) {
    if (session < 0) return kHSMSSelectUnknownSession;
    state = sessionState(acb, session);
  }
  if (state < expected) return whenLower;
  if (state > expected) return whenHigher;
  return whenEqual;
}

namespace {

// The status of a Select.rsp or Deselect.rsp about to be written and, when
// it is 0, the move of the session to next, in one step under the state
// lock.
int32_t answerAndMove(ControlBlock* acb, int32_t index, int32_t expected, int32_t whenLower,
                      int32_t whenHigher, int32_t whenEqual, int32_t next) {
  const HSMSStateLock lock(acb);
  const int32_t status =
      SendHSMSSetupFCode(acb, index, expected, whenLower, whenHigher, whenEqual);
  if (status == 0) SendHSMSSetupXStat(acb, index, 0, next, expected);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routines

int SendHSMSData(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsData);
  SecsHeader& header = request->header;
  const int32_t index = ZRSLibDevIndex(acb, header.devid);
  const int32_t check =
      SendHSMSCheckXStat(acb, request, index, kZRSStateSelected, kZRSStateSelected);
  if (check < 0) return check;
  const int32_t srcid1 = load(acb->srcid1);
  if (load(acb->srcid0) == srcid1 && (header.function & 1) != 0) {
    NewSystemBytes(acb, &header, srcid1);
  }
  if ((request->mode & kQueueModeEchoResult) == 0) waitForRoom(acb, header);
  const int32_t added = TXAdd(acb, &header);
  if (added == E_NOSPC) return added;
  const auto length = static_cast<int32_t>(request->body.size());
  const int32_t rc = TCPWrite(acb, &header, length > 0 ? request->body.data() : nullptr, length,
                              &request->xmod, kSource, __LINE__);
  sendEventLine(acb, header, rc < 0 ? rc : length, kLevelSend, __LINE__);
  if ((header.stream & 0x80) != 0 && (header.function & 1) != 0) {
    // The primary's reply timer starts now; a primary not written is no
    // longer awaited.
    SecsHeader reply = header;
    reply.function = static_cast<uint8_t>(header.function + 1);
    SearchDel(acb, &reply, rc >= 0 ? kTranxWriteEnded : kTranxOnReceipt, nullptr, 0);
  }
  ContS9Written(acb, *request, rc);
  return rc < 0 ? rc : 0;
}

int SendHSMSSelectReq(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsSelectReq);
  const int32_t index = sessionIndex(acb, request->header);
  const int32_t check =
      SendHSMSCheckXStat(acb, request, index, kZRSStateConnected, kZRSStateConnected);
  if (check < 0) return check;
  SecsHeader& header = request->header;
  SetupHSMSHeader(acb, &header, requestSession(acb, header), 0, 0, kHSMSSTypeSelectReq, 0, 0);
  TXAdd(acb, &header);
  SendHSMSSetupXStat(acb, index, 0, kZRSStateSelecting, kZRSStateConnected);
  const bool parked = parkResult(acb, request);
  const int32_t rc = writeControl(acb, header, kLevelSend, __LINE__);
  if (rc < 0) {
    unparkResult(acb, request, parked);
    SendHSMSSetupXStat(acb, index, rc, kZRSStateSelecting, kZRSStateConnected);
    dropControlTransaction(acb, header);
    return rc;
  }
  return 0;
}

int SendHSMSSelectRes(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsSelectRsp);
  SecsHeader& header = request->header;
  const int32_t index = sessionIndex(acb, header);
  // Only an accepted select selects; a refusal leaves the session as it is.
  // The session is selected before the response goes out: a peer may send
  // data the moment it reads status 0, and that data must find it selected.
  const int32_t status = answerAndMove(acb, index, kZRSStateSelecting, kHSMSSelectNotReady,
                                       kHSMSSelectActive, request->result, kZRSStateSelected);
  SetupHSMSHeader(acb, &header, header.devid, 0, static_cast<uint8_t>(status),
                  kHSMSSTypeSelectRsp, header.srcid, header.xid);
  const int32_t rc = writeControl(acb, header, kLevelSend, __LINE__);
  if (rc < 0) {
    if (status == 0) RecvHSMSSetupXStat(acb, index, kZRSStateSelected, kZRSStateSelecting);
    return rc;
  }
  return status == 0 ? 0 : E_ILSEQ;
}

int SendHSMSDeselectReq(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsDeselectReq);
  const int32_t index = sessionIndex(acb, request->header);
  const int32_t check =
      SendHSMSCheckXStat(acb, request, index, kZRSStateSelected, kZRSStateSelected);
  if (check < 0) return check;
  SecsHeader& header = request->header;
  SetupHSMSHeader(acb, &header, requestSession(acb, header), 0, 0, kHSMSSTypeDeselectReq, 0, 0);
  TXAdd(acb, &header);
  SendHSMSSetupXStat(acb, index, 0, kZRSStateDeselecting, kZRSStateSelected);
  const bool parked = parkResult(acb, request);
  const int32_t rc = writeControl(acb, header, kLevelSend, __LINE__);
  if (rc < 0) {
    unparkResult(acb, request, parked);
    SendHSMSSetupXStat(acb, index, rc, kZRSStateDeselecting, kZRSStateSelected);
    dropControlTransaction(acb, header);
    return rc;
  }
  return 0;
}

int SendHSMSDeselectRes(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsDeselectRsp);
  SecsHeader& header = request->header;
  const int32_t index = sessionIndex(acb, header);
  // As with Select.rsp: the session is no longer selected before the peer
  // can read the response (a Select.req it sends at once is accepted).
  const int32_t status =
      answerAndMove(acb, index, kZRSStateDeselecting, kHSMSDeselectNotEstablished,
                    kHSMSDeselectBusy, request->result, kZRSStateConnected);
  SetupHSMSHeader(acb, &header, header.devid, 0, static_cast<uint8_t>(status),
                  kHSMSSTypeDeselectRsp, header.srcid, header.xid);
  const int32_t rc = writeControl(acb, header, kLevelSend, __LINE__);
  if (rc < 0) {
    if (status == 0) RecvHSMSSetupXStat(acb, index, kZRSStateConnected, kZRSStateDeselecting);
    return rc;
  }
  if (status != 0) return E_ILSEQ;
  if ((load(acb->secsmode) & kSecsEndWhenIdle) != 0) return HSMSCheckTerminate(acb);
  return 0;
}

int SendHSMSLinkTestReq(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsLinktestReq);
  SecsHeader& header = request->header;
  SetupHSMSHeader(acb, &header, kHSMSNoSession, 0, 0, kHSMSSTypeLinktestReq, 0, 0);
  TXAdd(acb, &header);
  const int32_t rc = writeControl(acb, header, kLevelLinkTest, __LINE__);
  if (rc < 0) {
    dropControlTransaction(acb, header);
    return rc;
  }
  store(acb->xlt, ZRSContTranxSeconds());
  return 0;
}

int SendHSMSLinkTestRes(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsLinktestRsp);
  SecsHeader& header = request->header;
  SetupHSMSHeader(acb, &header, header.devid, 0, 0, kHSMSSTypeLinktestRsp, header.srcid,
                  header.xid);
  const int32_t rc = writeControl(acb, header, kLevelLinkTest, __LINE__);
  return rc < 0 ? rc : 0;
}

int SendHSMSRejectReq(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsRejectReq);
  SecsHeader& header = request->header;
  const auto reason = static_cast<uint8_t>(request->result);
  SetupHSMSHeader(acb, &header, header.devid, TCPRejectByte2(reason, header), reason,
                  kHSMSSTypeRejectReq, header.srcid, header.xid);
  const int32_t rc = writeControl(acb, header, kLevelSend, __LINE__);
  return rc < 0 ? rc : 0;
}

int SendHSMSSeparateReq(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  store(acb->xeps2, kEpsSeparateReq);
  const uint32_t secsmode = load(acb->secsmode);
  const bool multi = multiSession(acb);
  const bool separateAll = multi && (secsmode & kSecsSeparateAll) != 0;
  // Request 9 is the controller's own, after an unanswered link test or
  // deselect: the link has failed, and the whole connection ends whatever
  // session its (all-zero) header names.
  const bool linkFailure = request->code == kQueueReqSeparateReq;
  SecsHeader& header = request->header;
  const int32_t index = sessionIndex(acb, header);
  if (multi && !separateAll && !linkFailure) {
    const int32_t check =
        SendHSMSCheckXStat(acb, request, index, kZRSStateConnected, kZRSStateDeselecting);
    if (check < 0) return check;
  } else if ((request->mode & kQueueModeSkipStateCheck) == 0 &&
             load(acb->xstat) < kZRSStateConnected) {
    return E_ILSEQ;
  }
  const bool ownSession = (secsmode & kSecsRequestSession) != 0 && !separateAll &&
                          !(multi && linkFailure);
  SetupHSMSHeader(acb, &header, ownSession ? header.devid : kHSMSNoSession, 0, 0,
                  kHSMSSTypeSeparateReq, 0, 0);
  if (!multi || separateAll || linkFailure) {
    // The connection ends with this Separate.req: a peer that closes the
    // moment it reads it does what was asked, and the receive side must not
    // take that close for a failure.
    const HSMSStateLock lock(acb);
    if (load(acb->fshut) == 0) store(acb->fshut, kHSMSShutSeparating);
  }
  writeControl(acb, header, kLevelSend, __LINE__);
  int32_t rtn = 1;
  if (multi && !linkFailure) {
    SendHSMSSetupXStat(acb, index, 0, kZRSStateConnected, kZRSStateSelected);
    if (!separateAll) {
      if (index < 0) return E_NODEV;
      rtn = (secsmode & kSecsEndWhenIdle) != 0 ? HSMSCheckTerminate(acb) : 0;
    }
    HSMSPutNotice(acb, kQueueNoticeSeparated, rtn, &header);
  }
  return rtn;
}

int SendUserComment(ControlBlock* acb, QueueMessage* request) {
  if (acb == nullptr || request == nullptr) return E_INVAL;
  std::string file;
  std::string text;
  int32_t line = 0;
  if (ZRSQueueMsgGetComment(*request, &file, &line, &text) >= 0) {
    ZRSTracePrint(file.c_str(), line, nullptr, acb, 0, 1, kZRSEventControl, "UU", text.c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Parked results

bool HSMSReleaseResult(ControlBlock* acb, const SecsHeader& answer, int32_t result) {
  if (acb == nullptr) return false;
  QueueMessage head;
  {
    const std::lock_guard<std::mutex> guard(gParkedLock);
    auto it = std::find_if(gParked.begin(), gParked.end(), [&](const ParkedResult& p) {
      return p.acb == acb && systemBytes(p.head.header) == systemBytes(answer);
    });
    if (it == gParked.end()) return false;
    head = std::move(it->head);
    gParked.erase(it);
  }
  const int32_t put = echoResult(acb, head, result);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "SX",
                "SendHSMSProc 3.45 sf=0x%04x xid=0x%08x  Send reply (%3d) xstat=%d req=%3d (%d)",
                (head.header.stream << 8) | head.header.function, systemBytes(head.header), result,
                load(acb->xstat), head.code, put);
  return true;
}

void HSMSReleaseAllResults(ControlBlock* acb, int32_t result) {
  if (acb == nullptr) return;
  for (;;) {
    SecsHeader header{};
    {
      const std::lock_guard<std::mutex> guard(gParkedLock);
      auto it = std::find_if(gParked.begin(), gParked.end(),
                             [&](const ParkedResult& p) { return p.acb == acb; });
      if (it == gParked.end()) return;
      header = it->head.header;
    }
    HSMSReleaseResult(acb, header, result);
  }
}

// ---------------------------------------------------------------------------
// The send loop

int SendHSMSProc(ControlBlock* acb) {
  if (acb == nullptr) return 1;
  store(acb->xeps2, kEpsLoop);
  const int32_t capacity = std::max(load(acb->xmsgsize), 0) + kRequestExtra;
  std::vector<uint8_t> buffer;
  int32_t result = 0;
  try {
    buffer.resize(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    store(acb->xeps2, kEpsMemory);
    errorLine(acb, __LINE__, "Memory allocate", E_NOMEM);
    result = 1;
  }

  int32_t servedState = load(acb->xstat);
  // Every request is decoded over the last one (head and body alike), so
  // its body keeps the room it has grown to.
  QueueMessage request;
  ResultWakes wakes(acb);
  while (result == 0) {
    if (load(acb->fexit) != 0) {
      result = 1;
      break;
    }
    if (load(acb->xstat) == kZRSStateNotConnected && servedState != 0) break;
    store(acb->xeps2, kEpsQueue);
    ZRQSlotHeader slot{};
    const int32_t flags = static_cast<int32_t>(load(acb->quemode) & kZRQRecvSkipOlder) |
                          kZRQRecvKeepBuffer;
    const int got = ZRQRecvRecord(acb->pqs, flags, buffer.data(), capacity, &slot);
    if (got == kZRQErrEmpty) {
      wakes.Flush();
      // A write into queue s ends the wait at once.
      ZRQRecvWait(acb->pqs, std::max(load(acb->inter0), 1));
      continue;
    }
    if (got < 0) {
      errorLine(acb, __LINE__, "Internal send queue get", got);
      result = got;
      break;
    }

    int32_t rtn = 0;
    const int32_t decoded = ZRSQueueMsgDecode(request, buffer.data(), got);
    if (decoded < 0) {
      // An entry longer than the buffer (or malformed): answered, not sent.
      if (ZRSQueueMsgGetHead(request, buffer.data(), got) < 0) continue;
      rtn = decoded;
    }
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "SX",
                  "SendHSMSProc 3.00 sf=0x%04x xid=0x%08x Send request (%3d,%d)  xstat=%d  "
                  "Q.rec=%d .tm=%d .len=%d",
                  (request.header.stream << 8) | request.header.function,
                  systemBytes(request.header), request.code, request.mode, load(acb->xstat),
                  slot.slotNumber, slot.time, slot.length);
    // A request of the controller's own is written only on the connection
    // it was made for: the write is announced (xwconn) before that
    // connection is looked at, and a new connection is installed only once
    // no such write is under way.
    const bool own = decoded >= 0 && (request.mode & kQueueModeOwnConnection) != 0;
    std::atomic_ref<uint32_t> writing(acb->xwconn);
    if (own) {
      writing.store(std::atomic_ref<uint32_t>(acb->xconn).load(std::memory_order_seq_cst),
                    std::memory_order_seq_cst);
    }
    if (own && !HSMSOwnRequestCurrent(acb, request)) {
      writing.store(0, std::memory_order_seq_cst);
      // An answer or request made for a connection that has ended.
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelSend, "SX",
                    "SendHSMSProc 3.10 sf=0x%04x xid=0x%08x Dropped (%3d): its connection has "
                    "ended",
                    (request.header.stream << 8) | request.header.function,
                    systemBytes(request.header), request.code);
      continue;
    }
    if (request.code == kQueueReqTerminate) {
      store(acb->fexit, 1);
      result = 1;
      break;
    }
    store(acb->xeps2, kEpsDispatch);
    const uint32_t connection = load(acb->xconn);
    if (decoded >= 0) {
      HSMSBindThread(connection);
      rtn = dispatch(acb, &request);
      HSMSBindThread(0);
    }
    if (own) writing.store(0, std::memory_order_seq_cst);
    if (load(acb->fexit) != 0) continue;
    // A request that ends the connection (a Separate.req) is answered once
    // it has ended: its caller then finds the states it announces.
    if (rtn == 1) HSMSEndConnection(acb, connection, 1, nullptr, 0);
    const int32_t state = load(acb->xstat);
    if (state > 0) servedState = state;
    if ((request.mode & kQueueModeEchoResult) != 0) {
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "SX",
                    "SendHSMSProc 3.40 sf=0x%04x xid=0x%08x  Send reply (%3d) xstat=%d req=%3d",
                    (request.header.stream << 8) | request.header.function,
                    systemBytes(request.header), rtn, load(acb->xstat), request.code);
      const bool later = wakes.Later();
      const int32_t put = echoResult(acb, request, rtn, later);
      wakes.Put(later);
      if (put < 0) {
        errorLine(acb, __LINE__, "Internal reply queue put", put);
        result = put;
        break;
      }
    }
    // The connection has ended here (closed, then notice 99, once whoever
    // ends it).
    if (rtn == 1) break;
  }
  // A Select or Deselect still awaiting its answer has none coming.
  HSMSReleaseAllResults(acb, E_ILSEQ);
  if (result != 0 || load(acb->fexit) != 0) {
    TCPShutdown(acb, 0, 0);
    TCPShutdown(acb, 1, 0);
  }
  return result;
}

int SendHSMS(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  std::atomic_ref<uint32_t>(acb->sexec).fetch_or(kExecSend);
  while (SendHSMSProc(acb) == 0 && load(acb->fexit) == 0) {
  }
  store(acb->fexit, 1);
  std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~kExecSend);
  return 0;
}
