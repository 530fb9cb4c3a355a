// HSMS session states and the receive side of a connection (part of the
// controller ZRSCont).
//
// One receive loop runs per connection. It reads frames, keeps the
// not-selected (T7) and no-message (TORECV) deadlines, closes the
// transactions that replies answer, and hands each frame to the handler of
// its SType. Handlers answer control messages by queuing the answer for the
// send thread, move the session state and tell the application through
// notices in queue r.
//
// Every state change runs under the block's "shutdown" lock, which also
// orders it against the end of a connection: the setters never move a
// session of a connection that is down, and a thread bound to one connection
// (HSMSBindThread) never moves the states of the next one.
#include "ZRSCont.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "ZRNOptions.h"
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

constexpr const char* kSource = "ZRSContRecv.cpp";

using namespace zrs_bits;


// Open mode of the application's block that asks for the states.

// The wait for the first byte of a frame: one second (negative: ms).
constexpr int32_t kPollTimeout = -1000;

// Progress markers of the receive side.
constexpr int32_t kEpsMemory = 505;
constexpr int32_t kEpsBeforeRead = 506;
constexpr int32_t kEpsAfterRead = 507;
constexpr int32_t kEpsData = 510;
constexpr int32_t kEpsSelectReq = 511;
constexpr int32_t kEpsSelectRsp = 512;
constexpr int32_t kEpsDeselect = 513;
constexpr int32_t kEpsLinktestReq = 515;
constexpr int32_t kEpsLinktestRsp = 516;
constexpr int32_t kEpsRejectReq = 517;
constexpr int32_t kEpsSeparateReq = 518;

// Trace levels.
constexpr int32_t kLevelFrame = 4;
constexpr int32_t kLevelLinkTestFrame = 9;
constexpr int32_t kLevelEvent = 2;
constexpr int32_t kLevelStep = 18;
constexpr int32_t kLevelStatus = 2;

constexpr std::size_t kLineSize = 512;
// The status-change line takes session entries while it is this long.
constexpr std::size_t kStatusLineMax = 224;

thread_local uint32_t tBoundConnection = 0;
// Set on a connection's receive thread: a put into a full queue r (or into
// the queue of its own answers) waits for room instead of losing what was
// read. The socket is not read meanwhile, so TCP slows the peer down.
thread_local bool tWaitForRoom = false;

// The trace of one pass of the receive thread's loop (its frame's lines are
// composed once the frame has been passed on); a wait for room in a queue,
// or a pass without a frame to pass on, releases it first.
thread_local ZRSTraceLater* tPassTrace = nullptr;

struct PassTrace {
  explicit PassTrace(ControlBlock* acb) : trace(acb) { tPassTrace = &trace; }
  ~PassTrace() { tPassTrace = nullptr; }
  PassTrace(const PassTrace&) = delete;
  PassTrace& operator=(const PassTrace&) = delete;
  ZRSTraceLater trace;
};

constexpr int32_t kRoomPollMs = 1;

bool multiSession(const ControlBlock* acb) {
  return (load(acb->secsmode) & kSecsMultiSession) != 0;
}

bool wants(ControlBlock* acb, int32_t level) { return ZRWTraceWants(&acb->trcp, level) != 0; }

// Number of session states in use.
int32_t sessionCount(const ControlBlock* acb) {
  if (acb->devst == nullptr) return 0;
  return std::clamp(load(acb->ndev), 0, std::max(load(acb->xdev), 0));
}

int32_t sessionState(const ControlBlock* acb, int32_t index) {
  if (index < 0 || index >= sessionCount(acb)) return 0;
  return load(acb->devst[index]);
}

// The session a control message names: -1 for 0xFFFF, else the DEVID index
// of its session ID (negative when the ID is not in the list).
int32_t sessionIndex(const ControlBlock* acb, const SecsHeader& header) {
  if (header.devid == kHSMSNoSession) return -1;
  return ZRSLibDevIndex(acb, header.devid);
}

// Whether the setters may move a session now (the lock is held): the
// connection is up and, for a bound thread, still the one it serves.
bool movable(const ControlBlock* acb) {
  if (load(acb->xstat) == kZRSStateNotConnected) return false;
  return tBoundConnection == 0 || tBoundConnection == load(acb->xconn);
}

// xstat from the session states: 3 when any is selected, else 2 when any is
// selecting, else 1 when every one is 1 or 4 (also with none), else named
// when above 0, else the current value.
int32_t deriveState(const ControlBlock* acb, int32_t named) {
  bool anySelected = false;
  bool anySelecting = false;
  bool allConnected = true;
  const int32_t count = sessionCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t s = load(acb->devst[i]);
    anySelected = anySelected || s == kZRSStateSelected;
    anySelecting = anySelecting || s == kZRSStateSelecting;
    allConnected = allConnected && (s == kZRSStateConnected || s == kZRSStateDeselecting);
  }
  if (anySelected) return kZRSStateSelected;
  if (anySelecting) return kZRSStateSelecting;
  if (allConnected) return kZRSStateConnected;
  return named > 0 ? named : load(acb->xstat);
}

// Writes xstat and counts a change (the lock is held).
void writeXStat(ControlBlock* acb, int32_t state) {
  if (load(acb->xstat) != state) {
    store(acb->xstat, state);
    store(acb->xschg, load(acb->xschg) + 1);
  }
}

void writeSession(ControlBlock* acb, int32_t index, int32_t state) {
  if (index >= 0 && index < sessionCount(acb)) {
    store(acb->devst[index], static_cast<uint8_t>(state));
  }
}

// Every session and xstat (the lock is held).
void writeAll(ControlBlock* acb, int32_t state) {
  const int32_t count = sessionCount(acb);
  for (int32_t i = 0; i < count; ++i) writeSession(acb, i, state);
  writeXStat(acb, state);
}

// After a change: the application's copy and the status-change line.
void publish(ControlBlock* acb, const char* step) {
  CopyStatusToUser(acb);
  if (wants(acb, kLevelStep)) {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelStep, "DB", "%s 6.20 xstat=%d",
                  step, load(acb->xstat));
  }
  TraceStatusChange(acb);
}

// The single-session move of every state (a session move, not a
// connection's start or end).
int32_t moveAll(ControlBlock* acb, int32_t state) {
  const HSMSStateLock lock(acb);
  if (!movable(acb)) return E_ILSEQ;
  writeAll(acb, state);
  publish(acb, "RecvHSMSSetupDStat");
  return 0;
}

// One error line of a handler into the 'e' and 'p' traces.
void handlerErrorLine(ControlBlock* acb, int32_t rtn, int32_t stype) {
  const char* what = "Internal receive queue put";
  switch (rtn) {
    case E_INVAL:
      what = "Invalid S-Type code       ";
      break;
    case E_ILSEQ:
      what = "Illegal receive sequence  ";
      break;
    case E_NODEV:
      what = "Undefined device id       ";
      break;
    case E_2BIG:
      what = "Received message too large";
      break;
    default:
      break;
  }
  char text[kLineSize];
  std::snprintf(text, sizeof text, "%s: %s (%d,%d) on %d,%d,%d.  req=%d", "[ERROR] RecvHSMS", what,
                rtn, -ZRSLibLastError(), load(acb->xeps0), load(acb->xeps1),
                load(acb->xeps2), stype);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trce, 0, 1, "RX", "%s", text);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "RX", "%s", text);
}

// Puts a request of the controller's own (no body) into its send queue.
int32_t putOwnRequest(ControlBlock* acb, uint8_t code, int32_t rtn, const SecsHeader& header) {
  QueueMessage msg;
  msg.code = code;
  msg.result = static_cast<int16_t>(rtn);
  msg.header = header;
  return HSMSPutRecord(acb, acb->pqown, msg, nullptr, 0, true);
}

// A message (notice 0) with its body into queue r, its check result in rtn.
int32_t putMessage(ControlBlock* acb, const SecsHeader& header, const uint8_t* body,
                   int32_t length, int32_t rtn) {
  QueueMessage msg;
  msg.code = kQueueNoticeMessage;
  msg.result = static_cast<int16_t>(rtn);
  msg.header = header;
  return HSMSPutRecord(acb, acb->pqr, msg, body, length, false);
}

// After an answer to a Select.req or Deselect.req of the application (or a
// Reject.req of one) has been handled: its result, now that the session has
// moved. 0 when the session is where the request wanted it, else -42.
void releaseAnswered(ControlBlock* acb, const SecsHeader& header) {
  int32_t wanted = 0;
  if (header.stype == kHSMSSTypeSelectRsp) {
    wanted = kZRSStateSelected;
  } else if (header.stype == kHSMSSTypeDeselectRsp) {
    wanted = kZRSStateConnected;
  } else if (header.stype != kHSMSSTypeRejectReq) {
    return;
  }
  const int32_t state =
      multiSession(acb) ? sessionState(acb, sessionIndex(acb, header)) : load(acb->xstat);
  HSMSReleaseResult(acb, header, wanted != 0 && state == wanted ? 0 : E_ILSEQ);
}

// The body bytes of a record: length bytes when the record holds them.
const uint8_t* recordBody(const QueueMessage* record, int32_t length) {
  if (length <= 0 || record->body.size() < static_cast<std::size_t>(length)) return nullptr;
  return record->body.data();
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces shared by the HSMS source files

int32_t HSMSPutRecord(ControlBlock* acb, ZRQueueContext* queue, const QueueMessage& head,
                      const void* body, int32_t length, bool request) {
  if (acb == nullptr || queue == nullptr) return E_BADF;
  if (length < 0 || (length > 0 && body == nullptr)) return E_INVAL;
  QueueMessage h = head;
  h.body.clear();
  h.length = static_cast<uint32_t>(length);
  if (request && queue == acb->pqown) HSMSMarkOwnRequest(acb, h);
  const std::size_t size = static_cast<std::size_t>(kQueueMsgHeadSize) +
                           static_cast<std::size_t>(length) +
                           (request ? static_cast<std::size_t>(kQueueMsgRequestPad) : 0);
  // One entry buffer per thread, kept from record to record: the head and
  // body overwrite it, and only the request pad is cleared.
  thread_local std::vector<uint8_t> entry;
  try {
    if (entry.size() < size) entry.resize(size);
  } catch (const std::bad_alloc&) {
    return E_NOMEM;
  }
  const int32_t rc = ZRSQueueMsgPutHead(h, entry.data(), kQueueMsgHeadSize);
  if (rc < 0) return rc;
  if (length > 0) std::memcpy(entry.data() + kQueueMsgHeadSize, body, static_cast<std::size_t>(length));
  const std::size_t filled = static_cast<std::size_t>(kQueueMsgHeadSize) + static_cast<std::size_t>(length);
  std::memset(entry.data() + filled, 0, size - filled);
  const auto flags = static_cast<int32_t>(load(acb->quemode) & kQueSendFlags);
  int sent = ZRQSendRecord(queue, flags, entry.data(), static_cast<int32_t>(size));
  if (tWaitForRoom && (queue == acb->pqr || queue == acb->pqown)) {
    // Until the reader makes room, or the controller or the connection
    // ends (then the record goes nowhere anyway).
    while (sent == kZRQErrFull && load(acb->fexit) == 0 && load(acb->fshut) != kHSMSShutDone &&
           (tBoundConnection == 0 || tBoundConnection == load(acb->xconn))) {
      if (tPassTrace != nullptr) tPassTrace->Release();
      ZRWSleepMs(kRoomPollMs);
      sent = ZRQSendRecord(queue, flags, entry.data(), static_cast<int32_t>(size));
    }
  }
  return sent < 0 ? sent : 0;
}

int32_t HSMSPutNotice(ControlBlock* acb, uint8_t code, int32_t rtn, const SecsHeader* header) {
  if (acb == nullptr) return E_INVAL;
  QueueMessage msg;
  msg.code = code;
  msg.result = static_cast<int16_t>(std::clamp<int32_t>(rtn, INT16_MIN, INT16_MAX));
  if (header != nullptr) msg.header = *header;
  return HSMSPutRecord(acb, acb->pqr, msg, nullptr, 0, false);
}

void HSMSEventLine(ControlBlock* acb, uint32_t event, const SecsHeader* header, int32_t n,
                   int32_t level, const char* tag, const char* source, int32_t line) {
  if (acb == nullptr || !wants(acb, level)) return;
  char text[kLineSize];
  ZRSTraceEventText(acb, event, header, text, sizeof text, n);
  ZRWTracePrint(source, line, nullptr, &acb->trcp, 0, level, tag, "%s", text);
}

void HSMSTraceEvent(ControlBlock* acb, uint32_t event, const SecsHeader* header, int32_t n,
                    int32_t level, const char* tag, const char* source, int32_t line) {
  if (acb == nullptr) return;
  ZRSTraceMssg(acb, event, header, nullptr, n, 1, source, line);
  HSMSEventLine(acb, event, header, n, level, tag, source, line);
}

void HSMSBindThread(uint32_t connection) { tBoundConnection = connection; }

void HSMSMarkOwnRequest(const ControlBlock* acb, QueueMessage& request) {
  if (acb == nullptr || (load(acb->secsmode) & kSecsHsms) == 0) return;
  const uint32_t connection = tBoundConnection != 0 ? tBoundConnection : load(acb->xconn);
  request.mode |= kQueueModeOwnConnection;
  request.xmod.spare = static_cast<uint16_t>(connection & 0xFFFF);
}

bool HSMSOwnRequestCurrent(const ControlBlock* acb, const QueueMessage& request) {
  if ((request.mode & kQueueModeOwnConnection) == 0) return true;
  const uint32_t connection = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(acb->xconn))
                                 .load(std::memory_order_seq_cst);
  return load(acb->xstat) != kZRSStateNotConnected && load(acb->fshut) == 0 &&
         static_cast<uint16_t>(connection & 0xFFFF) == request.xmod.spare;
}

// ---------------------------------------------------------------------------
// State setters

int RecvHSMSCheckXStat(ControlBlock* acb, int session, int expected, int whenLower,
                       int whenHigher) {
  if (acb == nullptr) return E_INVAL;
  int32_t state = load(acb->xstat);
  if (multiSession(acb)) {
    if (session < 0) return kHSMSSelectUnknownSession;
    state = sessionState(acb, session);
  }
  if (state == expected) return 0;
  return state < expected ? whenLower : whenHigher;
}

int RecvHSMSSetupXStat(ControlBlock* acb, int session, int expectedOld, int newState) {
  if (acb == nullptr) return E_INVAL;
  const HSMSStateLock lock(acb);
  if (multiSession(acb)) {
    if (expectedOld > 0) {
      if (session < 0) return E_NODEV;
      if (sessionState(acb, session) != expectedOld) return E_ILSEQ;
    }
    if (!movable(acb)) return E_ILSEQ;
    writeSession(acb, session, newState);
    writeXStat(acb, deriveState(acb, newState));
    publish(acb, "RecvHSMSSetupXStat");
    return 0;
  }
  if (expectedOld > 0 && load(acb->xstat) != expectedOld) return E_ILSEQ;
  if (!movable(acb)) return E_ILSEQ;
  writeAll(acb, newState);
  publish(acb, "RecvHSMSSetupDStat");
  return 0;
}

int SendHSMSSetupXStat(ControlBlock* acb, int session, int writeResult, int onSuccess,
                       int onFailure) {
  if (acb == nullptr) return E_INVAL;
  const int32_t state = writeResult < 0 ? onFailure : onSuccess;
  const HSMSStateLock lock(acb);
  if (!movable(acb)) return E_ILSEQ;
  if (multiSession(acb)) {
    writeSession(acb, session, state);
    writeXStat(acb, deriveState(acb, onSuccess));
    publish(acb, "SendHSMSSetupXStat");
  } else {
    writeAll(acb, state);
    publish(acb, "RecvHSMSSetupDStat");
  }
  return 0;
}

int ContHSMSSetupDStat(ControlBlock* acb, int state) {
  if (acb == nullptr) return E_INVAL;
  const HSMSStateLock lock(acb);
  writeAll(acb, state);
  publish(acb, "RecvHSMSSetupDStat");
  return 0;
}

int HSMSCheckTerminate(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const int32_t count = sessionCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t s = load(acb->devst[i]);
    if (s == kZRSStateSelecting || s == kZRSStateSelected) return 0;
  }
  return 1;
}

void TraceStatusChange(ControlBlock* acb) {
  if (acb == nullptr) return;
  const HSMSStateLock lock(acb);
  const bool multi = multiSession(acb);
  const int32_t xstat = load(acb->xstat);
  const int32_t before = load(acb->ss);
  const int32_t count = sessionCount(acb);
  int32_t changes = 0;
  if (xstat != before) {
    changes = -1;
  } else if (multi && acb->devss != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      if (load(acb->devst[i]) != load(acb->devss[i])) ++changes;
    }
  }
  if (changes != 0 && wants(acb, kLevelStatus)) {
    char text[kLineSize];
    int len = changes == -1
                  ? std::snprintf(text, sizeof text, "Status change [%3d] xstat=%d->%d", changes,
                                  before, xstat)
                  : std::snprintf(text, sizeof text, "Status change [%3d] xstat=%d   ", changes,
                                  xstat);
    if (multi && acb->devss != nullptr && acb->devid != nullptr) {
      len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "  devst=");
      for (int32_t i = 0; i < count && static_cast<std::size_t>(len) <= kStatusLineMax; ++i) {
        const int32_t now = load(acb->devst[i]);
        const int32_t old = load(acb->devss[i]);
        const char* sep = i > 0 ? ", " : "";
        const int added =
            now == old ? std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len),
                                       "%s0x%04x:%d", sep, acb->devid[i], now)
                       : std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len),
                                       "%s0x%04x:%d->%d", sep, acb->devid[i], old, now);
        len = std::min<int>(len + std::max(added, 0), static_cast<int>(sizeof text) - 1);
      }
    }
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelStatus, "CT", "%s", text);
  }
  store(acb->ss, xstat);
  if (acb->devss != nullptr && acb->devst != nullptr) {
    const int32_t size = std::max(load(acb->xdev), 0);
    for (int32_t i = 0; i < size; ++i) store(acb->devss[i], load(acb->devst[i]));
  }
}

void CopyStatusToUser(ControlBlock* acb) {
  if (acb == nullptr) return;
  ControlBlock* user = acb->acbu;
  if (user == nullptr || user == acb) return;
  if ((load(acb->omode) & kOpenMirrorMask) == kOpenMirrored) {
    const int32_t count = user->devst == nullptr
                              ? 0
                              : std::min(sessionCount(acb), std::max(load(user->xdev), 0));
    for (int32_t i = 0; i < count; ++i) store(user->devst[i], load(acb->devst[i]));
    store(user->xstat, load(acb->xstat));
  }
  store(user->sd, load(acb->sd));
  store(user->ccb.socket, load(acb->ccb.socket));
  store(user->ncb.socket, load(acb->ncb.socket));
  store(user->tcb.socket, load(acb->tcb.socket));
  store(user->trcsd, load(acb->trcsd));
}

// ---------------------------------------------------------------------------
// Handlers

int SendRejectMessage(ControlBlock* acb, const SecsHeader* rejected, int reason) {
  if (acb == nullptr || rejected == nullptr) return E_INVAL;
  return putOwnRequest(acb, kQueueReqRejectReq, reason, *rejected);
}

int RecvHSMSData(ControlBlock* acb, QueueMessage* record, int32_t length) {
  if (acb == nullptr || record == nullptr || length < 0) return E_INVAL;
  store(acb->xeps1, kEpsData);
  const SecsHeader& header = record->header;
  const int32_t state = multiSession(acb) ? sessionState(acb, ZRSLibDevIndex(acb, header.devid))
                                          : load(acb->xstat);
  if (state != kZRSStateSelected) {
    if ((load(acb->devmode) & kDevNoOwnReject) == 0) {
      SendRejectMessage(acb, &header, kHSMSRejectNotSelected);
    }
    return E_ILSEQ;
  }
  const uint8_t* body = recordBody(record, length);
  const int32_t stored = body != nullptr ? length : 0;
  const int32_t check = CheckReceivedData(acb, record, stored);
  record->code = kQueueNoticeMessage;
  record->result = static_cast<int16_t>(check);
  record->length = static_cast<uint32_t>(stored);
  const int32_t rc = putMessage(acb, header, body, stored, check);
  return rc < 0 ? rc : check;
}

namespace {

// The answer to a Select.req or Deselect.req: its status and, when the
// status is 0, the move of the session, in one step under the state lock.
// The state moves before the answer is queued: the send thread works the
// status out again when it writes the answer and must find the session
// already moved, or it would send a status that contradicts the notice. A
// refused request (status not 0) leaves the state alone.
int answerRequest(ControlBlock* acb, QueueMessage* record, uint8_t answerCode, int32_t from,
                  int32_t to, int32_t whenLower, int32_t whenHigher, uint8_t notice) {
  const SecsHeader header = record->header;
  const int32_t index = sessionIndex(acb, header);
  int32_t status = 0;
  int32_t moved = E_ILSEQ;
  {
    const HSMSStateLock lock(acb);
    status = RecvHSMSCheckXStat(acb, index, from, whenLower, whenHigher);
    if (status == 0) {
      moved = RecvHSMSSetupXStat(acb, index, from, to);
      // Only a connection that went down under the answer fails here.
      if (moved < 0) status = whenLower;
    }
  }
  record->code = answerCode;
  record->mode = 0;
  record->result = static_cast<int16_t>(status);
  record->length = 0;
  const int32_t rc = putOwnRequest(acb, answerCode, status, header);
  if (rc < 0) {
    if (moved == 0) RecvHSMSSetupXStat(acb, index, to, from);
    return rc;
  }
  if (moved < 0) return multiSession(acb) && index < 0 ? E_NODEV : E_ILSEQ;
  return HSMSPutNotice(acb, notice, 0, &header);
}

}  // namespace

int RecvHSMSSelectReq(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsSelectReq);
  return answerRequest(acb, record, kQueueReqSelectRsp, kZRSStateConnected, kZRSStateSelecting,
                       kHSMSSelectNotReady, kHSMSSelectActive, kQueueNoticeSelected);
}

int RecvHSMSSelectRes(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsSelectRsp);
  const bool multi = multiSession(acb);
  if (!multi && load(acb->xstat) != kZRSStateSelecting) return E_ILSEQ;
  if (!multi && (load(acb->secsmode) & kSecsActive) == 0) return 0;
  const SecsHeader& header = record->header;
  const int32_t index = sessionIndex(acb, header);
  const uint8_t status = header.function;
  const bool selected = TCPSelectStatusSelected(status, multi);
  // The session is selected before the application hears of it: a send it
  // makes on the notice must find the session selected.
  const auto move = [&](int32_t state) {
    if (multi) {
      RecvHSMSSetupXStat(acb, index, 0, state);
    } else {
      moveAll(acb, state);
    }
  };
  move(selected ? kZRSStateSelected : kZRSStateConnected);
  if (selected) {
    const int32_t rc = HSMSPutNotice(acb, kQueueNoticeSelected, status, &header);
    if (rc < 0) {
      move(kZRSStateSelecting);
      return rc;
    }
  }
  return 0;
}

int RecvHSMSDeselectReq(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsDeselect);
  return answerRequest(acb, record, kQueueReqDeselectRsp, kZRSStateSelected, kZRSStateDeselecting,
                       kHSMSDeselectNotEstablished, kHSMSDeselectBusy, kQueueNoticeDeselected);
}

int RecvHSMSDeselectRes(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsDeselect);
  const bool multi = multiSession(acb);
  if (!multi && load(acb->xstat) != kZRSStateDeselecting) return E_ILSEQ;
  const SecsHeader& header = record->header;
  const int32_t index = sessionIndex(acb, header);
  if (header.function != kHSMSDeselectEnded) {
    // A refused deselect leaves the session selected.
    if (multi) {
      RecvHSMSSetupXStat(acb, index, kZRSStateDeselecting, kZRSStateSelected);
    } else {
      moveAll(acb, kZRSStateSelected);
    }
    return 0;
  }
  // As with Select.rsp: the state moves before the notice.
  const auto move = [&](int32_t state) {
    if (multi) {
      RecvHSMSSetupXStat(acb, index, 0, state);
    } else {
      moveAll(acb, state);
    }
  };
  move(kZRSStateConnected);
  const int32_t rc = HSMSPutNotice(acb, kQueueNoticeDeselected, 0, &header);
  if (rc < 0) {
    move(kZRSStateDeselecting);
    return rc;
  }
  if ((load(acb->secsmode) & kSecsEndWhenIdle) != 0) return HSMSCheckTerminate(acb);
  return 0;
}

int RecvHSMSLinkTestReq(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsLinktestReq);
  record->code = kQueueReqLinktestRsp;
  record->mode = 0;
  record->result = 0;
  record->length = 0;
  return putOwnRequest(acb, kQueueReqLinktestRsp, 0, record->header);
}

int RecvHSMSLinkTestRes(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsLinktestRsp);
  return 0;
}

int RecvHSMSRejectReq(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsRejectReq);
  record->code = kQueueNoticeRejected;
  record->result = 0;
  record->length = 0;
  return HSMSPutNotice(acb, kQueueNoticeRejected, 0, &record->header);
}

int RecvHSMSSeparateReq(ControlBlock* acb, QueueMessage* record, int32_t /*length*/) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  store(acb->xeps1, kEpsSeparateReq);
  if (load(acb->xstat) == kZRSStateNotConnected) return E_ILSEQ;
  int32_t rtn = 1;
  if (multiSession(acb)) {
    const SecsHeader& header = record->header;
    const int32_t index = sessionIndex(acb, header);
    RecvHSMSSetupXStat(acb, index, 0, kZRSStateConnected);
    if ((load(acb->secsmode) & kSecsSeparateAll) == 0) {
      if (index < 0) return E_NODEV;
      rtn = HSMSCheckTerminate(acb);
    }
    HSMSPutNotice(acb, kQueueNoticeSeparated, rtn, &header);
  }
  return rtn;
}

// ---------------------------------------------------------------------------
// The receive loop

namespace {

using FrameHandler = int (*)(ControlBlock*, QueueMessage*, int32_t);

// The handler of a control or data frame's SType; null for one unknown.
FrameHandler handlerOf(uint8_t stype) {
  switch (stype) {
    case kHSMSSTypeData: return RecvHSMSData;
    case kHSMSSTypeSelectReq: return RecvHSMSSelectReq;
    case kHSMSSTypeSelectRsp: return RecvHSMSSelectRes;
    case kHSMSSTypeDeselectReq: return RecvHSMSDeselectReq;
    case kHSMSSTypeDeselectRsp: return RecvHSMSDeselectRes;
    case kHSMSSTypeLinktestReq: return RecvHSMSLinkTestReq;
    case kHSMSSTypeLinktestRsp: return RecvHSMSLinkTestRes;
    case kHSMSSTypeRejectReq: return RecvHSMSRejectReq;
    case kHSMSSTypeSeparateReq: return RecvHSMSSeparateReq;
    default: return nullptr;
  }
}

void memoryErrorLine(ControlBlock* acb) {
  char text[kLineSize];
  std::snprintf(text, sizeof text, "[ERROR] RecvHSMS: Memory allocate (%d.%d) on %d,%d,%d",
                E_NOMEM, -ZRSLibLastError(), load(acb->xeps0), load(acb->xeps1),
                load(acb->xeps2));
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trce, 0, 1, "RX", "%s", text);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "RX", "%s", text);
}

// The receive loop of one connection: one pass reads a frame (or finds
// none within the poll time) and passes it on. A pass's result is empty
// while the loop goes on, else what the loop returns.
class ReceiveLoop {
 public:
  ReceiveLoop(ControlBlock* acb, QueueMessage& record, TCPReadAhead& ahead, int32_t capacity,
              uint32_t connection, bool active)
      : acb_(acb),
        record_(record),
        ahead_(ahead),
        capacity_(capacity),
        connection_(connection),
        active_(active),
        seenChanges_(load(acb->xschg) - 1) {}  // arms at the first pass

  std::optional<int> pass();

 private:
  void followStateChange();
  void armNoMessageDeadline(int32_t torecv);
  void traceRead(int32_t n, const SecsHeader& header, int32_t state);
  int endOnTimeout(uint32_t event, const SecsHeader* header, int32_t n, uint8_t notice,
                   int32_t result);
  std::optional<int> checkDeadlines(int32_t state, int32_t torecv);
  std::optional<int> endOnFailure(int32_t n);
  std::optional<int> passFrame(int32_t n, const SecsHeader& header, PassTrace& passTrace);
  void passUnexpected(int32_t n, const SecsHeader& header, uint32_t devmode, int32_t search);

  // The connection has gone under the loop (ended by another thread, or
  // replaced): leave quietly, whoever ended it told the application.
  bool gone() const {
    return load(acb_->fshut) == kHSMSShutDone || load(acb_->xconn) != connection_;
  }

  ControlBlock* const acb_;
  QueueMessage& record_;
  TCPReadAhead& ahead_;
  const int32_t capacity_;
  const uint32_t connection_;
  const bool active_;
  int32_t seenState_ = kZRSStateNotConnected;
  uint32_t seenChanges_;
  int64_t notSelectedDeadline_ = 0;
};

std::optional<int> ReceiveLoop::pass() {
  followStateChange();
  const int32_t torecv = load(acb_->torecv);
  armNoMessageDeadline(torecv);

  store(acb_->xeps1, kEpsBeforeRead);
  // Bytes read ahead never outlive the connection they came from.
  if (load(acb_->xconn) != connection_) ahead_.Clear();
  record_.code = 0;
  record_.mode = 0;
  record_.result = 0;
  record_.length = 0;
  record_.xmod = XmodBlock{};
  record_.header = SecsHeader{};
  // The trace lines of a frame read wake the trace's writer after the
  // frame has been passed on (the end of this pass, or before a wait for
  // room in a queue).
  PassTrace passTrace(acb_);
  const int32_t n = TCPRead(acb_, &ahead_, &record_.header, record_.body.data(), capacity_,
                            kPollTimeout, kSource, __LINE__);
  store(acb_->xeps1, kEpsAfterRead);
  if (load(acb_->fexit) != 0) return 1;
  const SecsHeader header = record_.header;
  const int32_t state = load(acb_->xstat);
  traceRead(n, header, state);
  if (n >= 0) return passFrame(n, header, passTrace);

  // Without a frame to pass on, nothing is urgent (an ending connection
  // may wait).
  passTrace.trace.Release();
  if (n == kTCPReadT8) {
    return endOnTimeout(kZRSEventT8Timeout, &header, 0, kQueueNoticeT8, kTCPReadT8);
  }
  if (n == kTCPReadIdle) return checkDeadlines(state, torecv);
  return endOnFailure(n);
}

// A change of state (re)starts the not-selected deadline, or stops it.
void ReceiveLoop::followStateChange() {
  const int32_t state = load(acb_->xstat);
  const uint32_t changes = load(acb_->xschg);
  if (state == seenState_ && changes == seenChanges_) return;
  seenState_ = state;
  seenChanges_ = changes;
  const int32_t t7 = load(acb_->t7);
  notSelectedDeadline_ = ZRSStateNotSelected(state) && t7 > 0 ? ZRSContTranxSeconds() + t7 : 0;
}

// The no-message deadline starts after each frame.
void ReceiveLoop::armNoMessageDeadline(int32_t torecv) {
  if (torecv > 0 && load(acb_->tsrcv) == 0) {
    store(acb_->tsrcv, ZRSContTranxSeconds() + torecv);
  }
}

// The frame read, or a failed read where a connection was to be up.
void ReceiveLoop::traceRead(int32_t n, const SecsHeader& header, int32_t state) {
  const bool traced =
      n >= 0 || (n != kTCPReadIdle &&
                 (active_ || state == kZRSStateSelecting || state == kZRSStateSelected));
  if (!traced) return;
  const bool linkTest = n >= 0 && (header.stype == kHSMSSTypeLinktestReq ||
                                   header.stype == kHSMSSTypeLinktestRsp);
  HSMSEventLine(acb_, kZRSEventReceive, n >= 0 ? &header : nullptr, n,
                linkTest ? kLevelLinkTestFrame : kLevelFrame, "RX", kSource, __LINE__);
}

// A time-out ends the connection (a frame that stopped arriving for T8, no
// selection within T7, nothing received for TORECV): its event is traced,
// the application gets its notice, and the loop returns result.
int ReceiveLoop::endOnTimeout(uint32_t event, const SecsHeader* header, int32_t n, uint8_t notice,
                              int32_t result) {
  store(acb_->trcsd, load(acb_->ncb.socket));
  HSMSTraceEvent(acb_, event, header, n, kLevelEvent, "CT", kSource, __LINE__);
  HSMSPutNotice(acb_, notice, 0, header);
  HSMSEndConnection(acb_, connection_, result, header, 0);
  return result;
}

// No frame began within the poll time: the connection ends when it has
// stayed unselected for T7, or silent for TORECV seconds.
std::optional<int> ReceiveLoop::checkDeadlines(int32_t state, int32_t torecv) {
  if (gone()) return 0;
  const int64_t now = ZRSContTranxSeconds();
  if (ZRSStateNotSelected(state) && notSelectedDeadline_ != 0 && now >= notSelectedDeadline_) {
    return endOnTimeout(kZRSEventT7Timeout, nullptr, E_T7TIMEDOUT, kQueueNoticeT7, E_T7TIMEDOUT);
  }
  const int64_t deadline = load(acb_->tsrcv);
  if ((state == kZRSStateNotConnected || state == kZRSStateSelected) && torecv != 0 &&
      deadline != 0 && now >= deadline) {
    return endOnTimeout(kZRSEventNoMssgTo, nullptr, E_NOMSSGTO, kQueueNoticeNoMessage,
                        E_NOMSSGTO);
  }
  return std::nullopt;
}

// The read failed: the connection has ended.
std::optional<int> ReceiveLoop::endOnFailure(int32_t n) {
  // A read that fails because this controller is ending the connection is
  // no news: the one ending it posts the notice.
  if (gone()) return 0;
  if (load(acb_->fshut) == kHSMSShutSeparating) {
    // The peer closed after the Separate.req this side sent: the end that
    // was asked for.
    HSMSEndConnection(acb_, connection_, 1, nullptr, 0);
    return 0;
  }
  HSMSEndConnection(acb_, connection_, n, nullptr, 0);
  return n;
}

// A frame: a reply closes its transaction, then the frame goes to the
// handler of its SType; a frame that cannot be taken is rejected.
std::optional<int> ReceiveLoop::passFrame(int32_t n, const SecsHeader& header,
                                          PassTrace& passTrace) {
  store(acb_->tsrcv, int64_t{0});
  const uint32_t devmode = load(acb_->devmode);
  int32_t reason = header.ptype != kHSMSPTypeSecs2 ? kHSMSRejectPType : 0;
  if (reason == 0) {
    const int32_t search = SearchDel(acb_, &header, kTranxOnReceipt, record_.body.data(), n);
    if (search == E_NOENT) {
      passUnexpected(n, header, devmode, search);
      if ((devmode & kDevRejectUnexpected) == 0) return std::nullopt;
      reason = kHSMSRejectNoTransaction;
    }
  }
  if (reason == 0) {
    const FrameHandler handler = handlerOf(header.stype);
    int32_t rc = E_INVAL;
    if (handler != nullptr) {
      rc = handler(acb_, &record_, n);
    } else {
      reason = kHSMSRejectSType;
    }
    if (header.stype == kHSMSSTypeData && rc == 0 && load(acb_->linkint) > 0 &&
        (devmode & kDevDataRestartsLinkTest) != 0) {
      store(acb_->xlt, ZRSContTranxSeconds());
    }
    if (rc < 0) handlerErrorLine(acb_, rc, header.stype);
    releaseAnswered(acb_, header);
    if (rc == 1) {
      passTrace.trace.Release();
      HSMSEndConnection(acb_, connection_, 1, nullptr, 0);
      return 0;
    }
  }
  if (reason != 0 && (devmode & kDevNoOwnReject) == 0) {
    SendRejectMessage(acb_, &header, reason);
  }
  return std::nullopt;
}

// A reply no open transaction awaits: traced, answered with S9F7 unless it
// is to be rejected, and passed to the application marked as unexpected.
void ReceiveLoop::passUnexpected(int32_t n, const SecsHeader& header, uint32_t devmode,
                                 int32_t search) {
  store(acb_->trcsd, load(acb_->ncb.socket));
  ZRSTraceMssg(acb_, kZRSEventUnexpMssg, &header, record_.body.data(), n, 1, kSource, __LINE__);
  HSMSEventLine(acb_, kZRSEventUnexpMssg, &header, n, kLevelEvent, "CT", kSource, __LINE__);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb_->trcp, 0, 1, "RX",
                "RecvHSMSProc 6.21 sf=0x%04x xid=0x%08x Unexpected message receive (%d)",
                (header.stream << 8) | header.function,
                (static_cast<uint32_t>(header.srcid) << 16) | header.xid, search);
  if ((devmode & kDevRejectUnexpected) == 0) {
    SendErrorMessage(acb_, &header, 9, 7);
  }
  putMessage(acb_, header, record_.body.data(), n, E_FAULT);
}

}  // namespace

int RecvHSMSProc(ControlBlock* acb) {
  if (acb == nullptr) return 1;
  const int32_t capacity = std::max(load(acb->xmsgsize), 0);
  QueueMessage record;
  // Bytes read past the frame in hand belong to this connection only: the
  // loop ends with it.
  std::unique_ptr<TCPReadAhead> ahead;
  try {
    record.body.resize(static_cast<std::size_t>(capacity) + 10);
    ahead = std::make_unique<TCPReadAhead>();
  } catch (const std::bad_alloc&) {
    store(acb->xeps1, kEpsMemory);
    memoryErrorLine(acb);
    return 1;
  }

  const uint32_t secsmode = load(acb->secsmode);
  if ((secsmode & kSecsKeepAliveSet) != 0) {
    ZRNOptionsKeepAlive(&acb->ncb, (secsmode & kSecsKeepAliveOn) != 0 ? 1 : 0);
  }
  // The loop serves the connection in ncb now and ends once it has gone.
  const uint32_t connection = load(acb->xconn);
  HSMSBindThread(connection);
  tWaitForRoom = true;
  struct Unbind {
    ~Unbind() {
      HSMSBindThread(0);
      tWaitForRoom = false;
    }
  } unbind;
  store(acb->tsrcv, int64_t{0});

  ReceiveLoop loop(acb, record, *ahead, capacity, connection, (secsmode & kSecsActive) != 0);
  for (;;) {
    if (load(acb->fexit) != 0) return 1;
    if (const auto end = loop.pass()) return *end;
  }
}
