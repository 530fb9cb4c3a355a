// Open transactions, reply timers and the S9 messages of the controller.
#include "ZRSContTranx.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "ZRQSend.h"
#include "ZRSCont.h"
#include "ZRSCommError.h"
#include "ZRSQueueMsg.h"
#include "ZRSTCP.h"
#include "ZRSTrace.h"
#include "ZRWByte.h"
#include "ZRWSleep.h"
#include "ZRWTime.h"
#include "ZRWTrace.h"

// OpenTable gets the entries from calloc, CloseTable frees them and TXDelete shifts them with
// std::copy, with no constructor or destructor run on the table's slots. A member that needs
// either would break this.
static_assert(std::is_trivially_copyable_v<TransactionEntry>);
static_assert(std::is_standard_layout_v<TransactionEntry>);

namespace {

constexpr const char* kSource = "ZRSContTranx.cpp";

using namespace zrs_bits;


// The time-out event of a class is 20 + class (T3TIMEOUT 23, T6TIMEOUT 26,
// T7TIMEOUT 27), its notice 80 + class.
constexpr uint32_t kEventTimeoutBase = kZRSEventT3Timeout - kTranxClassT3;
constexpr int32_t kNoticeTimeoutBase = kQueueNoticeT3 - kTranxClassT3;

constexpr uint8_t kS9Stream = 9;
constexpr uint8_t kS9IllegalDevice = 1;
constexpr uint8_t kS9TransactionTimeout = 9;
constexpr uint8_t kS9DataTooLong = 11;
constexpr int32_t kS9NoticeMaxFunction = 13;

// The item head of an S9 body: format B with one length byte, 10 bytes.
constexpr uint8_t kS9ItemHead0 = 0x21;
constexpr uint8_t kS9ItemHead1 = 0x0A;

// The longest ordinary name, "S127F255", takes 8 characters plus the terminator; snprintf cuts
// whatever would not fit.
constexpr std::size_t kSFNameSize = 16;
constexpr std::size_t kEventLineSize = 256;

// Trace levels of the lines written here.
constexpr int32_t kLevelTableLine = 5;
constexpr int32_t kLevelLinkTestLine = 10;
constexpr int32_t kLevelSearchList = 6;
constexpr int32_t kLevelTableList = 7;
constexpr int32_t kLevelDebug = 18;
constexpr int32_t kLevelEventLine = 2;
constexpr int32_t kLevelSendLinkTest = 6;

// Null selects ZRWSleepSecondsClock. The pointer is atomic because it can be replaced while other
// threads read the time.
std::atomic<ZRSContTranxClockProc> gClock{nullptr};

using zrs_field::load;
using zrs_field::store;

// Holds the block's "process" lock for a scope; a lock that cannot be taken
// lets the work go on and is not released.
class ProcessLock {
 public:
  // Guards nest: SearchDel and TXCheckTimeout call TXDelete while they hold the lock, so one
  // thread asks for it twice. Each guard releases only what it took itself, so an inner guard that
  // failed does not end the outer hold.
  explicit ProcessLock(ControlBlock* acb)
      : lock_(&acb->lkproc), held_(ZRSLibLock(lock_, 0) == 0) {}
  ~ProcessLock() {
    if (held_) ZRSLibUnlock(lock_, 0);
  }
  // A copy would release the same lock a second time.
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  // Must stay declared before held_: members are initialised in declaration order, and the
  // initialiser of held_ reads lock_.
  ZRWLockRecord* lock_;
  bool held_;
};

bool isHsms(const ControlBlock* acb) { return (load(acb->secsmode) & kSecsHsms) != 0; }

// The SType that classifies a header: HSMS only; SECS-I uses those bytes for
// the block number.
int32_t stypeOf(const ControlBlock* acb, const SecsHeader& header) {
  return isHsms(acb) ? header.stype : 0;
}

// On a SECS-I link stypeOf gives 0, so every entry there runs on T3. With HSMS, control entries
// other than Select.req fall under T6, link tests included.
int32_t timerClass(const ControlBlock* acb, const SecsHeader& header) {
  switch (stypeOf(acb, header)) {
    case 0:
      return kTranxClassT3;
    case kHSMSSTypeSelectReq:
      return kTranxClassT7;
    default:
      return kTranxClassT6;
  }
}

// The limits are compared with a difference of ZRSContTranxSeconds values, so they count in
// seconds.
int64_t classLimit(const ControlBlock* acb, int32_t timerClass) {
  switch (timerClass) {
    case kTranxClassT3:
      return load(acb->t3);
    case kTranxClassT7:
      return load(acb->t7);
    default:
      return load(acb->t6);
  }
}

// Wall time serves the trace lines only. Time-outs are measured from entry.start, which comes from
// ZRSContTranxSeconds, so setting the system clock does not change the wall time's part in them:
// it has none.
int32_t wallClock() { return static_cast<int32_t>(ZRWTimeNow()); }

// Whether a line of this level would reach the process trace at all:
// checked before a line is formatted, so that a quiet trace costs nothing
// per table entry.
bool wants(ControlBlock* acb, int32_t level) { return ZRWTraceWants(&acb->trcp, level) != 0; }

// The entry count, never outside the table.
int32_t entryCount(const ControlBlock* acb) {
  // Both numbers come from the control block, so they are bounded before they index the table: a
  // count of 12 with room for 10 gives 10, and a negative count or size gives 0.
  if (acb->xtt == nullptr) return 0;
  return std::clamp(load(acb->xtx), 0, std::max(load(acb->xtranx), 0));
}

// The number of open transactions, also in the application's block: its
// sends that do not wait learn there that the table is full (the process
// lock is held).
void publishCount(ControlBlock* acb, int32_t count) {
  store(acb->xtx, count);
  ControlBlock* user = acb->acbu;
  if (user != nullptr && user != acb) store(user->xtx, count);
}

// One listing line per entry after a change (Add or Delete).
void listTable(ControlBlock* acb, bool added) {
  // Callers hold the process lock and have already published the new count. The first Add
  // therefore lists entry 0 of 1, and deleting the last entry lists nothing.
  if (!wants(acb, kLevelTableList)) return;
  const int32_t count = entryCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const SecsHeader& h = acb->xtt[i].header;
    char sf[kSFNameSize];
    FormatSFName(sf, sizeof sf, h.stream, h.function);
    if (added) {
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelTableList, "SX",
                    "  Add    table(%4d/%4d) %7s %-18s SBT:%04x.%04x", i, count, "", sf, h.srcid,
                    h.xid);
    } else {
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelTableList, "CT",
                    "  Delete table(%4d/%4d) %7s %-18s SBT:%04x.%04x", i, count, "", sf, h.srcid,
                    h.xid);
    }
  }
}

// The socket or serial handle that event lines show.
void setTraceHandle(ControlBlock* acb) {
  const bool network = (load(acb->secsmode) & kSecsLinkMask) != 0;
  store(acb->trcsd, network ? load(acb->ncb.socket) : load(acb->sd));
}

// An event of the communication trace, and its line in the process trace.
void traceEvent(ControlBlock* acb, uint32_t kind, const SecsHeader& header, int32_t length,
                int32_t line) {
  ZRSTraceMssg(acb, kind, &header, nullptr, length, 1, kSource, line);
  // The communication trace has its record by now; the level only decides whether the text for the
  // process trace is formatted.
  if (!wants(acb, kLevelEventLine)) return;
  char text[kEventLineSize];
  ZRSTraceEventText(acb, kind, &header, text, sizeof text, length);
  ZRWTracePrint(kSource, line, nullptr, &acb->trcp, 0, kLevelEventLine, "CT", "%s", text);
}

// Puts one record into a queue with the block's queue send flags.
int32_t putRecord(ControlBlock* acb, ZRQueueContext* queue, const QueueMessage& msg,
                  uint32_t encodeFlags) {
  if (queue == nullptr) return E_BADF;
  // One entry buffer per thread, kept from record to record.
  thread_local std::vector<uint8_t> entry;
  int32_t size = 0;
  // HSMSMarkOwnRequest works on a copy, so the caller's message stays as it was. Records for other
  // queues are encoded without that copy.
  if (queue == acb->pqown) {
    QueueMessage own = msg;
    HSMSMarkOwnRequest(acb, own);
    size = ZRSQueueMsgEncode(own, encodeFlags, entry);
  } else {
    size = ZRSQueueMsgEncode(msg, encodeFlags, entry);
  }
  // A negative size is the encoder's error code and goes back to the caller; nothing is sent then.
  if (size < 0) return size;
  const int rc = ZRQSendRecord(queue, static_cast<int32_t>(load(acb->quemode) & kQueSendFlags),
                               entry.data(), size);
  // Positive results of the send are folded to 0, so callers see either 0 or a negative code.
  return rc < 0 ? rc : 0;
}

// A notice for the application: queue r.
int32_t putNotice(ControlBlock* acb, uint8_t code, const SecsHeader& header) {
  QueueMessage msg;
  msg.code = code;
  msg.header = header;
  return putRecord(acb, acb->pqr, msg, 0);
}

// A request of the controller's own, with an all-zero header and no body:
// the queue it reads its requests from.
int32_t putOwnRequest(ControlBlock* acb, uint8_t code) {
  QueueMessage msg;
  msg.code = code;
  return putRecord(acb, acb->pqown, msg, kQueueMsgRequestEntry);
}

// The header named by an S9 body: at least 12 bytes beginning with the item
// head 0x21 0x0A; null otherwise.
const uint8_t* namedHeader(const uint8_t* body, int32_t length) {
  if (body == nullptr || length < kTranxS9BodySize) return nullptr;
  if (body[0] != kS9ItemHead0 || body[1] != kS9ItemHead1) return nullptr;
  return body + 2;
}

// A 10-byte header in the wire order of the link.
void toWireOrder(const ControlBlock* acb, const SecsHeader& header, uint8_t out[10]) {
  // The output must hold sizeof(SecsHeader) bytes. The conversion is done on this copy, so the
  // caller's header keeps its host order.
  std::memcpy(out, &header, sizeof header);
  ZRSMssgHSMSHeaderOrder(out);
  // SECS-I also carries the E-bit and block number as one 16-bit word.
  if (!isHsms(acb) && ZRWByteNeedSwap() != 0) std::swap(out[4], out[5]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock and hooks

void ZRSContTranxSetClock(ZRSContTranxClockProc clock) { gClock.store(clock); }

int64_t ZRSContTranxSeconds() {
  // The pointer is read once, so the null test and the call use the same value even if the clock
  // is replaced in between.
  const ZRSContTranxClockProc clock = gClock.load();
  return clock != nullptr ? clock() : ZRWSleepSecondsClock();
}

// ---------------------------------------------------------------------------
// The table

int32_t ZRSContTranxOpenTable(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  // Opening again first frees the former table and sets the count to 0, so a repeated open neither
  // leaks nor keeps old transactions.
  ZRSContTranxCloseTable(acb);
  // With both kinds of transaction switched off no table is needed: xtt stays null and entryCount
  // answers 0.
  if ((load(acb->devmode) & (kDevNoDataTranx | kDevNoControlTranx)) ==
      (kDevNoDataTranx | kDevNoControlTranx)) {
    return 0;
  }
  // The extra entry keeps the request above zero: for a size of 0, calloc may return null, which
  // would look like lack of memory. TXAdd still stops at xtranx entries.
  const std::size_t entries = static_cast<std::size_t>(std::max(load(acb->xtranx), 0)) + 1;
  void* table = std::calloc(entries, sizeof(TransactionEntry));
  if (table == nullptr) return E_NOMEM;
  acb->xtt = static_cast<TransactionEntry*>(table);
  return 0;
}

// Takes no process lock, so no other thread may be using the table when it is closed or reopened.
// A second call is harmless, since free accepts null.
void ZRSContTranxCloseTable(ControlBlock* acb) {
  if (acb == nullptr) return;
  std::free(acb->xtt);
  acb->xtt = nullptr;
  publishCount(acb, 0);
}

// Enters a sent message that expects an answer. Data counts only with the W-bit and an odd
// function: S1F1 with stream byte 0x81 is entered, S1F2 or a primary without the W-bit returns 0
// and leaves the table alone. Any non-zero SType is accepted, so the caller decides which control
// messages open a transaction.
int32_t TXAdd(ControlBlock* acb, const SecsHeader* header) {
  if (acb == nullptr || header == nullptr) return E_INVAL;
  const uint32_t devmode = load(acb->devmode);
  const int32_t stp = stypeOf(acb, *header);
  if (stp != 0) {
    if ((devmode & kDevNoControlTranx) != 0) return 0;
  } else if ((devmode & kDevNoDataTranx) != 0 || (header->stream & 0x80) == 0 ||
             (header->function & 1) == 0) {
    return 0;
  }

  int32_t rtn = 0;
  {
    const ProcessLock lock(acb);
    const int32_t count = entryCount(acb);
    if (acb->xtt != nullptr && count < load(acb->xtranx)) {
      // A data entry is started in the future so that T3 cannot run while the message still waits
      // to be written: right after the add, now - start is minus the park time. SearchDel with
      // kTranxWriteEnded then sets the real start. Control entries are timed from the add itself.
      const int64_t park = stp == 0 ? kTranxWriteParkSeconds : 0;
      TransactionEntry& entry = acb->xtt[count];
      entry.start = ZRSContTranxSeconds() + park;
      entry.time = static_cast<int32_t>(wallClock() + park);
      entry.header = *header;
      TXTraceLine(acb, kTranxAdded, count, entry.time, header);
      publishCount(acb, count + 1);
      listTable(acb, true);
    } else {
      // A missing table ends here as well as a full one. The message has no entry then, so no
      // reply timer runs for it.
      rtn = E_NOSPC;
      char sf[kSFNameSize];
      FormatSFName(sf, sizeof sf, header->stream, header->function);
      char text[kEventLineSize];
      std::snprintf(text, sizeof text,
                    "[ERROR] Transaction table overflow       [%-16s SBT:0x%04x.%04x]", sf,
                    header->srcid, header->xid);
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trce, 0, 1, "CT", "%s", text);
      ZRSTracePrint(kSource, __LINE__, nullptr, acb, 0, 1, kZRSEventControl, "CT", text);
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, 1, "CT", "%s", text);
    }
  }
  if (wants(acb, kLevelDebug)) {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelDebug, "DB",
                  "  TXAdd     rtn=%2d stp=%d S%dF%d SBT=0x%04x.%04x", rtn, stp,
                  header->stream & 0x7F, header->function, header->srcid, header->xid);
  }
  return rtn;
}

// Answers true for whatever TXAdd would not enter as data, and for control messages without
// looking at the table. The lock is released on return, so the answer may be outdated at once;
// TXAdd makes its own test.
bool TXHasRoom(ControlBlock* acb, const SecsHeader* header) {
  if (acb == nullptr || header == nullptr) return true;
  const uint32_t devmode = load(acb->devmode);
  if (stypeOf(acb, *header) != 0 || (devmode & kDevNoDataTranx) != 0 ||
      (header->stream & 0x80) == 0 || (header->function & 1) == 0) {
    return true;
  }
  const ProcessLock lock(acb);
  return acb->xtt == nullptr || entryCount(acb) < load(acb->xtranx);
}

// Drops all entries at once without Delete lines or time-out notices. The memory stays allocated,
// and TXAdd overwrites the old entries as the count grows again.
void TXClearTable(ControlBlock* acb) {
  if (acb == nullptr) return;
  const ProcessLock lock(acb);
  publishCount(acb, 0);
}

int32_t SearchDel(ControlBlock* acb, const SecsHeader* header, int32_t mode, const uint8_t* body,
                  int32_t length) {
  // Finds the first entry the message refers to and, by mode, deletes it or restarts its timer;
  // any other mode only searches. E_NOENT is reported for unmatched data alone, while an unmatched
  // control message returns 0.
  if (acb == nullptr || header == nullptr) return E_INVAL;
  const uint32_t devmode = load(acb->devmode);
  int32_t stp = stypeOf(acb, *header);
  if ((stp == 0 && (devmode & kDevNoDataTranx) != 0) ||
      (stp != 0 && (devmode & kDevNoControlTranx) != 0)) {
    return 0;
  }
  const int32_t ownStream = header->stream & 0x7F;

  // The key: a reply or control message names its request by its own
  // system bytes; a received S9 primary by the header in its body.
  int32_t keyStream = ownStream;
  // A reply S1F2 looks for S1F1. Function 0 gives -1, which matches every function of the stream
  // with the same system bytes. Both modes build the key this way, so restarting the timer of S1F1
  // also takes a header with function 2.
  int32_t keyFunction = header->function - 1;
  uint16_t keySrcid = header->srcid;
  uint16_t keyXid = header->xid;
  if (stp == 0 && (header->function & 1) != 0) {
    const uint8_t* named = namedHeader(body, length);
    // An odd function is a primary and answers nothing, so it is refused here, except for an S9
    // whose body names the message it complains about.
    if ((devmode & kDevNoS9Match) != 0 || ownStream != kS9Stream || named == nullptr) {
      return E_INVAL;
    }
    keyStream = named[2] & 0x7F;
    // The body names the primary itself, so nothing is subtracted: an S9F9 naming S1F1 looks for
    // function 1.
    keyFunction = named[3];
    // Bytes in the body are in wire order, high byte first, and are put together by shifts: 0x12
    // 0x34 gives 0x1234 on any host.
    keySrcid = static_cast<uint16_t>((named[6] << 8) | named[7]);
    keyXid = static_cast<uint16_t>((named[8] << 8) | named[9]);
    // From here on the SType of the named message decides how entries are compared. SECS-I has
    // block number bits in that byte, so there the data comparison stays.
    if (isHsms(acb)) stp = named[5];
  }

  bool matched = false;
  {
    const ProcessLock lock(acb);
    const int32_t count = entryCount(acb);
    const bool listing = wants(acb, kLevelSearchList);
    for (int32_t i = 0; i < count; ++i) {
      TransactionEntry& entry = acb->xtt[i];
      const SecsHeader& h = entry.header;
      if (listing) {
        char entrySf[kSFNameSize];
        char keySf[kSFNameSize];
        FormatSFName(entrySf, sizeof entrySf, h.stream, h.function);
        std::snprintf(keySf, sizeof keySf, "S%dF%d", keyStream, keyFunction);
        ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelSearchList, "RX",
                      "  Search table(%4d/%4d) %7s %-9s:%-8s SBT:%04x.%04x:%04x.%04x", i, count,
                      "", entrySf, keySf, h.srcid, h.xid, keySrcid, keyXid);
      }
      // System bytes must agree in every case; the tests below only settle whether the kind of
      // message fits too.
      if (h.srcid != keySrcid || h.xid != keyXid) continue;
      bool hit = false;
      if (stp != 0) {
        // A response closes the request it answers; a request answers
        // nothing (a peer's Select.req must not close a data primary that
        // happens to carry the same system bytes).
        const bool response = stp == kHSMSSTypeSelectRsp || stp == kHSMSSTypeDeselectRsp ||
                              stp == kHSMSSTypeLinktestRsp;
        // A response's SType is its request's plus one: Select.rsp 2 closes Select.req 1,
        // Linktest.rsp 6 closes Linktest.req 5. A Reject.req closes whatever entry has its system
        // bytes, unless kDevRejectKeeps is set.
        hit = (response && h.stype == stp - 1) ||
              (stp == kHSMSSTypeRejectReq && (devmode & kDevRejectKeeps) == 0);
      } else {
        hit = (h.stream & 0x7F) == keyStream && (keyFunction < 0 || keyFunction == h.function);
      }
      if (!hit) continue;
      matched = true;
      if (mode == kTranxOnReceipt) {
        // Deleting moves the later entries down, so entry and h now refer to a different
        // transaction or an emptied slot. Neither may be used after this, and the loop has to end.
        TXDelete(acb, kTranxReplied, i);
      } else if (mode == kTranxWriteEnded) {
        // Replaces the parked start of TXAdd, so that T3 counts from the end of the write.
        entry.start = ZRSContTranxSeconds();
        entry.time = wallClock();
      }
      break;
    }
  }

  int32_t rtn = 0;
  // Stream 9 messages are exempt: an S9 may name a transaction that is already closed, which does
  // not make it an unexpected reply.
  if (!matched && stp == 0 && (devmode & kDevUnexpectedOk) == 0 && ownStream != kS9Stream) {
    rtn = E_NOENT;
  }
  if (wants(acb, kLevelDebug)) {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelDebug, "DB",
                  "  SearchDel rtn=%2d stp=%d S%dF%d SBT=0x%04x.%04x type=%d", rtn, stp, ownStream,
                  header->function, keySrcid, keyXid, mode);
  }
  return rtn;
}

// Removes and reports one expired entry per call, the first in table order, and returns its timer
// class. The header is filled only in that case; E_NOENT means nothing has expired, so callers
// repeat the call until then.
int32_t TXCheckTimeout(ControlBlock* acb, SecsHeader* header, int64_t now) {
  if (acb == nullptr || header == nullptr) return E_INVAL;
  // A quick look without the lock spares the usual empty case. The count is read again under the
  // lock, because it may have changed.
  if (entryCount(acb) == 0) return E_NOENT;
  const ProcessLock lock(acb);
  const int32_t count = entryCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const TransactionEntry& entry = acb->xtt[i];
    const int32_t cls = timerClass(acb, entry.header);
    // The limit itself is still in time: with a limit of 45 and a start of 100, second 145 passes
    // and 146 expires. With whole seconds a timer thus never ends early.
    if (now - entry.start > classLimit(acb, cls)) {
      *header = entry.header;
      // The header had to be copied out first, since the deletion overwrites this slot.
      TXDelete(acb, kTranxTimedOut, i);
      return cls;
    }
  }
  return E_NOENT;
}

int32_t TXDelete(ControlBlock* acb, int32_t kind, int32_t index) {
  if (acb == nullptr) return E_INVAL;
  const ProcessLock lock(acb);
  const int32_t count = entryCount(acb);
  if (index < 0 || index >= count) return E_NOENT;
  // A copy, because the trace line below needs the entry after its slot has been overwritten.
  const TransactionEntry removed = acb->xtt[index];
  // Keeps the table dense and in order of adding: deleting index 1 of 4 moves entries 2 and 3 to 1
  // and 2, clears slot 3 and leaves a count of 3. The ranges overlap, which std::copy allows when
  // the target begins before the source.
  std::copy(acb->xtt + index + 1, acb->xtt + count, acb->xtt + index);
  acb->xtt[count - 1] = TransactionEntry{};
  TXTraceLine(acb, kind, index, removed.time, &removed.header);
  publishCount(acb, count - 1);
  listTable(acb, false);
  return 0;
}

void TXTraceLine(ControlBlock* acb, int32_t kind, int32_t index, int32_t time,
                 const SecsHeader* header) {
  if (acb == nullptr || header == nullptr) return;
  const bool hsms = isHsms(acb);
  // Link tests recur for as long as the link is up, so their lines need a higher trace level than
  // those of other transactions.
  const bool linkTest =
      hsms && (header->stype == kHSMSSTypeLinktestReq || header->stype == kHSMSSTypeLinktestRsp);
  const int32_t level = linkTest ? kLevelLinkTestLine : kLevelTableLine;
  if (!wants(acb, level)) return;

  const char* label = kind == kTranxAdded ? "Add   " : "Delete";
  const char* tag = kind == kTranxAdded ? "SX" : kind == kTranxReplied ? "RX" : "CT";
  char sf[kSFNameSize];
  FormatSFName(sf, sizeof sf, header->stream, header->function);
  // Seven blanks, as wide as "P:0 S:0", keep the columns aligned on SECS-I links.
  char types[24] = "       ";
  if (hsms) std::snprintf(types, sizeof types, "P:%d S:%d", header->ptype, header->stype);
  int32_t fields[kZRWTimeFieldCount] = {};
  // For a data entry just added this is the parked time, so its Add line shows a moment that lies
  // ahead.
  ZRWTimeSplit(time, fields);
  // The remainder drops the century: 5 March 2024 gives 20240305 and prints as 240305.
  const int32_t date = (fields[kZRWTimeYear] * 10000 + fields[kZRWTimeMonth] * 100 +
                        fields[kZRWTimeDay]) % 1000000;
  const int32_t hms = fields[kZRWTimeHour] * 10000 + fields[kZRWTimeMinute] * 100 +
                      fields[kZRWTimeSecond];
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, level, tag,
                "  %s mess.[%4d] DEV:0x%04x %c %-8s %s SBT:0x%04x.%04x: %06d.%06d", label, index,
                header->devid, (header->stream & 0x80) != 0 ? 'W' : ' ', sf, types, header->srcid,
                header->xid, date, hms);
}

// ---------------------------------------------------------------------------
// Timers

void ContT3TO(ControlBlock* acb, ZRSContTranxStateProc setState) {
  // Handles the time-outs of all three classes, not only T3. Each one is traced and reported to
  // the application; what follows depends on the class and the SType.
  if (acb == nullptr) return;
  const uint32_t devmode = load(acb->devmode);
  if ((devmode & (kDevNoDataTranx | kDevNoControlTranx)) ==
      (kDevNoDataTranx | kDevNoControlTranx)) {
    return;
  }
  // The time is read once, so all entries of this run are judged by the same moment.
  const int64_t now = ZRSContTranxSeconds();
  SecsHeader header{};
  // Each round has already deleted the entry it reports, so the loop comes to an end, and the work
  // below runs without the process lock that TXCheckTimeout held.
  for (int32_t cls = TXCheckTimeout(acb, &header, now); cls > 0;
       cls = TXCheckTimeout(acb, &header, now)) {
    setTraceHandle(acb);
    traceEvent(acb, kEventTimeoutBase + cls, header, 0, __LINE__);
    putNotice(acb, static_cast<uint8_t>(kNoticeTimeoutBase + cls), header);
    const bool unansweredSelect = cls == kTranxClassT7 && header.stype == kHSMSSTypeSelectReq;
    const bool unansweredDeselect = cls == kTranxClassT6 && header.stype == kHSMSSTypeDeselectReq;
    // T6 also covers link tests, so the SType is checked as well: only an unanswered Select.req or
    // Deselect.req changes the state and hands out a result.
    if (isHsms(acb) && (unansweredSelect || unansweredDeselect)) {
      if (setState != nullptr) setState(acb, ZRSLibDevIndex(acb, header.devid), 0, 1, 1);
      HSMSReleaseResult(acb, header, unansweredSelect ? E_T7TIMEDOUT : E_T6TIMEDOUT);
    }
    if (cls == kTranxClassT3 && (devmode & kDevNoS9F9) == 0) {
      SendErrorMessage(acb, &header, kS9Stream, kS9TransactionTimeout);
    }
    // HSMS treats an expired T6 as a communication failure, so the controller queues a separate
    // request to itself.
    if (cls == kTranxClassT6 && (devmode & kDevNoSeparateT6) == 0) {
      putOwnRequest(acb, kQueueReqSeparateReq);
    }
  }
}

void ContLinkTest(ControlBlock* acb) {
  if (acb == nullptr || !isHsms(acb)) return;
  const int64_t interval = load(acb->linkint);
  if (interval <= 0) return;
  const int64_t now = ZRSContTranxSeconds();
  const int64_t last = load(acb->xlt);
  // Zero means that no interval has begun. The first call only notes the time, so the first link
  // test follows a full interval later.
  if (last == 0) {
    store(acb->xlt, now);
    return;
  }
  // With an interval of 60 and a last time of 100, second 160 is still quiet and 161 sends.
  if (now <= last + interval) return;
  // Noted before the request is queued, so a failed put is also tried again only after a further
  // interval.
  store(acb->xlt, now);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kLevelSendLinkTest, "CT",
                "Send LinkTest");
  putOwnRequest(acb, kQueueReqLinktestReq);
}

// ---------------------------------------------------------------------------
// S9 messages and system bytes

int32_t SendErrorMessage(ControlBlock* acb, const SecsHeader* offending, int32_t stream,
                         int32_t function) {
  if (acb == nullptr || offending == nullptr) return E_INVAL;
  uint8_t named[sizeof(SecsHeader)];
  // The body carries the offending header as it stood on the link, which is the byte order
  // SearchDel expects when it reads such a body.
  toWireOrder(acb, *offending, named);

  QueueMessage msg;
  msg.body.resize(kTranxS9BodySize);
  {
    // The thread's cursor, kept from message to message (it holds a 64 KiB
    // value buffer); the build calls nothing that could come back here.
    thread_local const auto cursor = std::make_unique<MssgCursor>();
    int32_t rc = ZRSMssgBuildOpen(cursor.get(), kMssgSizeGiven, msg.body.data(),
                                  kTranxS9BodySize, kTranxS9BodySize);
    if (rc == 0) {
      rc = ZRSMssgAddItem(cursor.get(), 0, msg.body.data(), ZRSMssgForm(kSecsFormatBinary),
                          static_cast<int32_t>(sizeof named), named);
    }
    if (rc < 0) return rc;
    rc = ZRSMssgBuildClose(cursor.get(), 0, msg.body.data());
    // The finished body must be exactly 12 bytes, the two-byte item head and the 10-byte header.
    // Any other length is refused before something is queued.
    if (rc != kTranxS9BodySize) return rc < 0 ? rc : E_2BIG;
  }
  msg.length = kTranxS9BodySize;
  SetupErrorHeader(acb, &msg.header, offending, stream, function);
  msg.code = kQueueReqData;
  // The application hears of the message once it has been written (see
  // ContS9Written): the request carries the code of its notice, which a data
  // request of the application never does.
  const uint32_t app = load(acb->xapp);
  if ((app == 1 || app == 2) && stream == kS9Stream && function <= kS9NoticeMaxFunction) {
    const int32_t notice = ZRSQueueMsgS9Notice(function);
    if (notice > 0) msg.result = static_cast<int16_t>(notice);
  }
  // The message is not written here but queued as a data request to the controller itself, so 0
  // means queued, not sent.
  return putRecord(acb, acb->pqown, msg, kQueueMsgRequestEntry);
}

void ContS9Written(ControlBlock* acb, const QueueMessage& request, int32_t written) {
  if (acb == nullptr || written < 0 || request.code != kQueueReqData) return;
  if ((request.header.stream & 0x7F) != kS9Stream) return;
  // The notice is worked out again from the function and must equal the code in the request; a
  // request without that mark produces no notice.
  const int32_t notice = ZRSQueueMsgS9Notice(request.header.function);
  if (notice <= 0 || request.result != notice) return;
  QueueMessage msg;
  msg.code = static_cast<uint8_t>(notice);
  msg.header = request.header;
  // The stated length is limited to the bytes present: 20 with a 12-byte body gives 12, so the
  // copy below stays inside the body.
  msg.length = static_cast<uint32_t>(std::min<std::size_t>(request.length, request.body.size()));
  msg.body.assign(request.body.begin(), request.body.begin() + msg.length);
  putRecord(acb, acb->pqr, msg, 0);
}

void SetupErrorHeader(ControlBlock* acb, SecsHeader* header, const SecsHeader* offending,
                      int32_t stream, int32_t function) {
  if (acb == nullptr || header == nullptr || offending == nullptr) return;
  const uint32_t secsmode = load(acb->secsmode);
  uint32_t id = offending->devid;
  // SECS-I and short-id HSMS keep 15 bits of device id and use the top bit for direction: 5
  // becomes 0x8005 when equipment sends, and 0x8005 becomes 5 when the host does. Full HSMS ids,
  // and 0xFFFF in short-id mode, pass unchanged.
  if ((secsmode & kSecsHsms) == 0 || ((secsmode & kSecsShortId) != 0 && id != 0xFFFF)) {
    id &= 0x7FFF;
    if ((secsmode & kSecsEquipment) != 0) id |= 0x8000;
  }
  *header = SecsHeader{};
  header->devid = static_cast<uint16_t>(id);
  // The W-bit is left clear, so TXAdd opens no transaction for the error message.
  header->stream = static_cast<uint8_t>(stream & 0x7F);
  header->function = static_cast<uint8_t>(function);
  // The message gets system bytes of its own; those of the offending message appear in the body
  // only.
  NewSystemBytes(acb, header, load(acb->srcid1));
}

uint32_t NewSystemBytes(ControlBlock* acb, SecsHeader* header, int32_t sourceId) {
  if (acb == nullptr || header == nullptr) return 0;
  int32_t next = 0;
  {
    const ProcessLock lock(acb);
    // Reading, advancing and storing the counter happen under one lock, so two threads do not get
    // the same number.
    next = ZRSLibNextXid(acb, load(acb->xid));
    store(acb->xid, next);
  }
  header->srcid = static_cast<uint16_t>(sourceId);
  header->xid = static_cast<uint16_t>(next);
  // Source id 0x0001 and number 0x0002 give 0x00010002.
  return (static_cast<uint32_t>(header->srcid) << 16) | header->xid;
}

char* FormatSFName(char* buffer, std::size_t size, int32_t stream, int32_t function) {
  if (buffer == nullptr || size == 0) return buffer;
  std::snprintf(buffer, size, "S%dF%d", stream & 0x7F, function);
  return buffer;
}

// Both checks run, so one message can cause two S9 messages; if both fail, E_2BIG replaces E_NODEV
// as the result. Received S9 messages are never answered with another S9, or two sides could go on
// complaining to each other.
int32_t CheckReceivedData(ControlBlock* acb, const QueueMessage* record, int32_t length) {
  if (acb == nullptr || record == nullptr || length < 0) return E_INVAL;
  const SecsHeader& header = record->header;
  const uint32_t devmode = load(acb->devmode);
  const bool stream9 = (header.stream & 0x7F) == kS9Stream;
  int32_t rtn = 0;

  if ((devmode & kDevNoIdCheck) == 0) {
    const uint32_t secsmode = load(acb->secsmode);
    const bool fullId = (secsmode & kSecsHsms) != 0 && (secsmode & kSecsShortId) == 0;
    // Except with full HSMS ids the direction bit is removed before the search, so 0x8005 is
    // looked up as 5.
    const int32_t id = fullId ? header.devid : (header.devid & 0x7FFF);
    const int32_t count = acb->devid == nullptr ? 0 : std::min(load(acb->ndev), load(acb->xdev));
    // Without an id table, or with a count of 0 or less, the range is empty and every device is
    // unknown.
    const bool known = std::find(acb->devid, acb->devid + std::max(count, 0), id) !=
                       acb->devid + std::max(count, 0);
    if (!known) {
      setTraceHandle(acb);
      traceEvent(acb, kZRSEventIllDevice, header, length, __LINE__);
      if (!stream9 && (devmode & kDevNoS9F1) == 0) {
        SendErrorMessage(acb, &header, kS9Stream, kS9IllegalDevice);
      }
      rtn = E_NODEV;
    }
  }
  if (load(acb->xerr1) == kTCPReadCut) {
    setTraceHandle(acb);
    traceEvent(acb, kZRSEventMssgTooBig, header, length, __LINE__);
    if (!stream9 && (devmode & kDevNoS9F11) == 0) {
      SendErrorMessage(acb, &header, kS9Stream, kS9DataTooLong);
    }
    rtn = E_2BIG;
  }
  return rtn;
}
