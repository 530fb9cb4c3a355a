// The receive-callback and send-result threads of the interface.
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
// Callback threads

void ZRSCommCBRecvProc(void* text) { ZRSCommCBThreadMain(static_cast<const char*>(text), 0); }

// The second argument picks the loop: 1 runs the send-result loop, 0 the receive loop.
void ZRSCommCBSendProc(void* text) { ZRSCommCBThreadMain(static_cast<const char*>(text), 1); }

namespace {

// The receive result of the notice of an S9 message the controller sent by
// itself, given its sf (W-bit or not); 0 for any other message.
int32_t ownS9Number(int32_t sf) {
  // The mask drops the W-bit, so 0x8905 and 0x0905 both give stream 9 and function 5.
  if (((sf >> 8) & 0x7F) != 9) return 0;
  const int32_t notice = ZRSQueueMsgS9Notice(sf & 0xFF);
  // A negative answer means the function has no notice and gives 0. Otherwise the notice number is
  // moved up by kQueueNoticeResultBase, the form ZRSCommCBRecv subtracts again.
  return notice < 0 ? 0 : kQueueNoticeResultBase + notice;
}

}  // namespace

// Thread body shared by both callback threads. The control block arrives as its address in
// hexadecimal text; text that does not parse gives 0 and ends in E_BADF before the block is
// touched.
int32_t ZRSCommCBThreadMain(const char* text, int32_t which) {
  if (text == nullptr) return E_BADF;
  auto* acb = reinterpret_cast<ControlBlock*>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 16)));
  if (acb == nullptr) return E_BADF;
  const uint32_t bit = which == 0 ? kExecRecv : kExecSend;
  if (!isOpen(acb)) {
    // Neither loop is entered here, and they are what clears the running bit at its end, so it has
    // to be cleared on this path too.
    std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~bit);
    return E_BADF;
  }
  return which == 0 ? ZRSCommCBRecv(acb) : ZRSCommCBSend(acb);
}

// Delivers received records to cbrecv until fexit is set or a receive reports E_BADF. The
// kExecRecv bit in sexec is set for the whole run of the loop.
int32_t ZRSCommCBRecv(ControlBlock* acb) {
  if (acb == nullptr) return E_BADF;
  std::atomic_ref<uint32_t> running(acb->sexec);
  running.fetch_or(kExecRecv);
  ut(acb, 18, "DB", "CBRecv     0.00 start");
  // Read once: a later change of inter0 does not reach this loop, whereas ZRSCommCBSend loads it
  // again for each wait.
  const int32_t pause = load(acb->inter0);
  std::unique_ptr<uint8_t[]> body;
  int32_t end = 0;
  while (load(acb->fexit) == 0) {
    // A failed allocation is reported and tried again later: delivery
    // never stops for good.
    if (body == nullptr) {
      body.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(load(acb->xmsgsize)) + 8]);
      if (body == nullptr) {
        ut(acb, 1, "RX", "[ERROR] ZRSCommCBRecv: no memory for the body buffer (%d)", E_NOMEM);
        pauseUnlessExit(acb, pause);
        continue;
      }
    }
    CallbackRecord record{};
    // One buffer serves all records, so the body a callback sees is overwritten by the next
    // receive. A callback that needs it longer must copy it.
    record.body = body.get();
    const int32_t r = ZRSCommRecv(acb, kZRSRecvInternal, &record.devid, &record.sf,
                                  &record.sysbytes, body.get(), load(acb->xmsgsize),
                                  &record.header);
    if (r == E_NODATA) {
      waitRecord(acb, queueR(acb), pause);
      continue;
    }
    record.kind = 1;
    record.rtn = r;
    // A failure such as -(kQueueNoticeResultBase + n) turns into a positive number, from which n
    // is recovered below. With bit 0 of xopt0 set, the number comes from the stream and function
    // instead of the result.
    int32_t number = -r;
    if ((load(acb->xopt0) & 1) != 0) number = ownS9Number(record.sf);
    int32_t loopResult = r;
    const int32_t notice = number - kQueueNoticeResultBase;
    if (notice >= kQueueNoticeLow && notice <= kQueueNoticeHigh) {
      // A notice is an event, not a failure: req carries its number, rtn keeps the raw result, and
      // loopResult is cleared so that the tests after the callback cannot stop or delay the loop.
      record.req = notice;
      loopResult = 0;
    }
    ut(acb, 1, "RX",
       "[CBRecv] (%4d) req:%3d  rtn:%4d  len:%4d  did:0x%04x  sf:0x%04x  xid:0x%04x.%04x", r,
       record.req, record.rtn, load(acb->xlen), static_cast<uint32_t>(record.devid),
       static_cast<uint32_t>(record.sf), record.sysbytes >> 16, record.sysbytes & 0xFFFF);
    followNotice(acb, -number, sessionIndex(acb, record.devid), 0);
    if (acb->cbrecv != nullptr) acb->cbrecv(acb->cbrecvarg, &record);
    // Tested after the callback, so the application still gets the record that ends the loop.
    // Errors other than E_BADF and E_NOMEM are delivered and the loop goes straight on.
    if (loopResult == E_BADF) {
      end = loopResult;
      break;
    }
    if (loopResult == E_NOMEM) {
      // The record is still in the queue; try again after a pause.
      ut(acb, 1, "RX", "[ERROR] ZRSCommCBRecv: no memory for a record (%d)", E_NOMEM);
      pauseUnlessExit(acb, pause);
    }
  }
  ut(acb, 18, "DB", "CBRecv     9.99 end=%d fexit=%d", end, load(acb->fexit));
  body.reset();
  // Clearing the bit is this loop's last access to the block; work that needs the block belongs
  // before it.
  running.fetch_and(~kExecRecv);
  return 0;
}

// Takes send results from queue c and hands them to cbsend until fexit is set. Unlike the receive
// loop, a failed read does not end it: it is traced and tried again after a pause.
int32_t ZRSCommCBSend(ControlBlock* acb) {
  if (acb == nullptr) return E_BADF;
  std::atomic_ref<uint32_t> running(acb->sexec);
  running.fetch_or(kExecSend);
  ut(acb, 18, "DB", "CBSend     0.00 start");
  while (load(acb->fexit) == 0) {
    uint8_t raw[kQueueMsgResultReadSize];
    const int got = ZRQRecvRecord(queueC(acb), kZRQRecvKeepBuffer, raw, sizeof raw, nullptr);
    if (got == kZRQErrEmpty) {
      waitRecord(acb, queueC(acb), load(acb->inter0), kFlagPollMs);
      continue;
    }
    if (got < 0) {
      ut(acb, 1, "SX", "[ERROR] ZRSCommCBSend: queue c read failed (%d)", got);
      pauseUnlessExit(acb, load(acb->inter0));
      continue;
    }
    QueueMessage result;
    // A record whose head cannot be read is dropped without a callback.
    if (!readHead(result, raw, got)) continue;
    traceEvent(acb, 3, "SX", sendEventKind(result.code), &result.header, result.result);
    ut(acb, 1, "SX",
       "[CBSend] (%4d) req:%3d  rtn:%4d  len:%4u  did:0x%04x  sf:0x%02x%02x  xid:0x%04x.%04x",
       got, result.code, result.result, result.length, result.header.devid, result.header.stream,
       result.header.function, result.header.srcid, result.header.xid);
    CallbackRecord record{};
    record.kind = 2;
    record.req = result.code;
    int32_t local = 0;
    if (result.code == kQueueResultClose) {
      // The close result carries no message, so devid, sf and the system bytes of the record stay
      // zero.
      raiseExit(acb);
      record.rtn = kZRQErrEmpty;
      local = kZRQErrEmpty;
    } else {
      record.rtn = result.result;
      record.devid = result.header.devid;
      record.sf = sfOf(result.header);
      record.sysbytes = systemBytes(result.header);
      record.header = result.header;
      const int32_t number = ZRSQueueMsgRequestNumber(result.code);
      // The record is filled before this call, which gets a pointer to the result, while local is
      // worked out after it.
      CommHSMSCheckSendResult(acb, &result, number, got);
      if (result.result < 0) {
        local = result.result;
      } else if (result.code != kQueueReqData) {
        // A successful result of a request other than data gets its notice number, negated, so
        // that the delivery test below can tell it from a data send, which leaves local at 0.
        local = -(kQueueNoticeResultBase + result.code);
      }
    }
    // A failure while no connection exists reaches nobody, but for a failed
    // connect.
    if (load(acb->xstat) != kZRSStateNotConnected || local >= 0 || local == E_CONN_ERR) {
      // The application sees library codes; a number the normaliser does not know passes
      // unchanged.
      record.rtn = ZRSCommNormError(record.rtn);
      if (acb->cbsend != nullptr) acb->cbsend(acb->cbsendarg, &record);
    }
  }
  ut(acb, 18, "DB", "CBSend     9.99 fexit=%d", load(acb->fexit));
  running.fetch_and(~kExecSend);
  return 0;
}
