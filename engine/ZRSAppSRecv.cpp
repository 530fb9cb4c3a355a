// The receive callback of the engine's connection: the library's callback
// receive thread calls it for every record of the receive queue. It writes
// the record's line, remembers a received data message and answers a
// primary that expects a reply: the automatic reply built from the
// definitions, or what the reply callback makes of it.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "ZRSAppSInternal.h"
#include "ZRWString.h"

namespace {

// Guards the last received message as a whole.
std::mutex g_lastLock;

bool scriptRuns() { return zrs_field::load(g_zrsScript.running) != 0; }

// Builds the automatic reply into body (size bytes): its length, 0 for
// SxF0, 12 for an S9 body, or negative.
int32_t buildReply(const SecsHeader& header, uint8_t* body, int32_t length, int32_t size, char* receivedName,
                   char* replyName, int32_t* replySf) {
  const uint32_t mode = g_zrsApp.directionCheckOff.load() != 0 ? kMDAutoResAnyDirection : 0;
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  return ZRSMDMssgAutoRes(&g_zrsApp.mdt, mode, &header, body, length, size, receivedName, replyName, replySf);
}

// Answers the received primary in record.
void reply(const CallbackRecord& record) {
  const bool script = scriptRuns();
  const int32_t receivedSf = record.sf & 0x7FFF;
  const int32_t receivedStream = receivedSf >> 8;
  uint8_t* body = record.body;
  int32_t size = g_zrsApp.maxMessageSize;
  const int32_t blockSize = zrs_field::load(g_zrsApp.acb.xmsgsize);
  if (blockSize > 0 && blockSize < size) size = blockSize;
  if (body == nullptr || size <= 0) return;

  char receivedName[kZRSAppNameSize] = {};
  char replyName[kZRSAppNameSize] = {};
  int32_t replySf = 0;
  int32_t r = buildReply(record.header, body, record.rtn, size, receivedName, replyName, &replySf);
  if (r >= 0) {
    if ((replySf & 0xFF) == 0) {
      r = REPLY_ABORT;
    } else if (((replySf >> 8) & 0x7F) == 9) {
      r = REPLY_S9 - (replySf & 0xFF);
    }
  }

  // The header of the reply: the received one with the reply's stream (no
  // W-bit) and function.
  SecsHeader replyHeader = record.header;
  replyHeader.stream = static_cast<uint8_t>((replySf >> 8) & 0x7F);
  replyHeader.function = static_cast<uint8_t>(replySf & 0xFF);
  XmodBlock xmod{};
  uint32_t sendMode = 0;

  const ZRSAppReplyCB callback = g_zrsApp.reply.load();
  const bool answerable = r >= 0 || (r <= REPLY_ABORT && r >= REPLY_S9 - REPLY_S9_LAST);
  if (answerable && g_zrsApp.console.load() == 0 && callback != nullptr &&
      (!script || replyName[0] != '\0')) {
    ReplyRequest request{};
    request.receivedSf = receivedSf;
    ZRWStringCopyN(request.receivedName, receivedName, sizeof request.receivedName);
    if (replyName[0] != '\0') {
      ZRWStringCopyN(request.suggestedReply, replyName, sizeof request.suggestedReply);
    } else if (r == REPLY_ABORT) {
      std::snprintf(request.suggestedReply, sizeof request.suggestedReply, "S%dF0", (replySf >> 8) & 0x7F);
    } else if (r < 0) {
      std::snprintf(request.suggestedReply, sizeof request.suggestedReply, "S9F%d", REPLY_S9 - r);
    }
    request.replyHeader = replyHeader;
    request.replyBuffer = body;
    if (script || g_zrsApp.autoResponse.load() != 0) {
      std::memcpy(request.chosenReply, request.suggestedReply, sizeof request.chosenReply);
    }
    r = callback(0, &request);
    replyHeader = request.replyHeader;
    xmod = request.xmod;
    if ((xmod.enable & kXmodEnable) != 0) sendMode = kZRSSendPrepared;
  }

  const LastReceivedSnapshot last = ZRSAppLastReceived();
  if (r == REPLY_CANCEL) return;
  if (r == REPLY_REJECT) {
    ZRSAppReject(0);
    ZRSAppLogComm(kZRSAppLineSend, last.devid, 0, last.sysbytes, &replyHeader, body, E_REJECT);
    return;
  }
  if (r == REPLY_ABORT) {
    ZRSAppSendAbort(0, receivedSf & 0x7F00, &replyHeader);
    if (!script) ZRSAppClearLastReceivedSf();
    return;
  }
  if (r >= REPLY_S9 - REPLY_S9_LAST && r < REPLY_ABORT) {
    ZRSAppSendS9(0, 0x900 + (REPLY_S9 - r), &replyHeader);
    return;
  }
  if (r < 0) {
    ZRSAppDisplay(1, "Auto reply message creation error (%d)", r);
    return;
  }

  // A reply never carries the W-bit: the received SxFy without it, plus 1.
  const bool prepared = sendMode == kZRSSendPrepared;
  const int32_t sf = prepared ? (int32_t{replyHeader.stream} << 8) | replyHeader.function : receivedSf + 1;
  const int32_t result = ZRSCommSendEx(&g_zrsApp.acb, sendMode, record.devid, sf, record.sysbytes, body, r,
                                       &replyHeader, &xmod);
  int32_t devid = record.devid;
  uint32_t sysbytes = record.sysbytes;
  if (prepared) {
    devid = replyHeader.devid;
    sysbytes = (static_cast<uint32_t>(replyHeader.srcid) << 16) | replyHeader.xid;
  }
  if (result < 0) {
    ZRSAppDisplay(1, "Auto reply message sending error (%d)", result);
    ZRSAppLogComm(kZRSAppLineSend, devid, sf, sysbytes, &replyHeader, body, result);
    return;
  }
  ZRSAppLogComm(kZRSAppLineSend, devid, sf, sysbytes, &replyHeader, body, r);
  if (!script && (sf >> 8) == receivedStream) ZRSAppClearLastReceivedSf();
}

}  // namespace

LastReceivedSnapshot ZRSAppLastReceived() {
  std::lock_guard<std::mutex> hold(g_lastLock);
  const LastReceived& last = g_zrsApp.last;
  return {last.devid.load(), last.sf.load(), last.sysbytes.load(), last.header};
}

void ZRSAppSetLastReceived(int32_t devid, int32_t sf, uint32_t sysbytes, const SecsHeader& header) {
  std::lock_guard<std::mutex> hold(g_lastLock);
  LastReceived& last = g_zrsApp.last;
  last.header = header;
  last.sysbytes.store(sysbytes);
  last.devid.store(devid);
  last.sf.store(sf);
}

void ZRSAppClearLastReceivedSf() {
  std::lock_guard<std::mutex> hold(g_lastLock);
  g_zrsApp.last.sf.store(0);
}

int32_t ZRSAppCBRecv(intptr_t, CallbackRecord* record) {
  if (record == nullptr) return 0;
  // The user interface hands its SEND line to a one-shot writer before the
  // message goes out; the peer's answer may arrive before that writer has
  // the display lock. Its line waits, so the trace reads request, then reply.
  ZRSAppDeferredWaitIdle();
  const int32_t result = record->rtn;
  int32_t kind = kZRSAppLineRecv;
  if (result >= E_DESELECT && result <= E_CONNECT) {
    kind = kZRSAppLineControl;
  } else if (ZRSQueueMsgIsOwnS9(record->req)) {
    kind = kZRSAppLineSend;  // an S9 message the controller sent by itself
  }

  int32_t devid = record->devid;
  if (result == E_NOTCONNECT) {
    const uint32_t mode = zrs_field::load(g_zrsApp.acb.secsmode);
    if ((mode & 0x8001) == 0x8001) {
      ZRSAppLogComm(kind, devid | 0x10000, record->sf, record->sysbytes, &record->header,
                    record->body, result);
    } else {
      devid = 0xFFFF;
    }
  }
  ZRSAppLogComm(kind, devid, record->sf, record->sysbytes, &record->header, record->body, result);
  if (result < 0 || kind != kZRSAppLineRecv) return 0;

  ZRSAppSetLastReceived(record->devid, record->sf & 0x7FFF, record->sysbytes, record->header);

  // A message the running script has reserved goes to the script; once it
  // is released in time the script has answered it (or chosen not to).
  if (ZRSAppScriptHandOff(*record)) return 0;

  // Only a primary that expects a reply is answered; the console answers
  // by itself only with the automatic reply switch on (or for a script).
  if ((record->header.stream & 0x80) == 0 || (record->header.function & 1) == 0) return 0;
  if (g_zrsApp.console.load() != 0 && !scriptRuns() && g_zrsApp.autoResponse.load() == 0) return 0;
  reply(*record);
  return 0;
}
