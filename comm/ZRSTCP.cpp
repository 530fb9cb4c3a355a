#include "ZRSTCP.h"

#include "ZRNTCPIo.h"
#include "ZRSCommError.h"
#include "ZRSTrace.h"
#include "ZRWPlatform.h"
#include "ZRWTrace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr const char* kSource = "ZRSTCP.cpp";
constexpr const char* kTagRead = "RT";
constexpr const char* kTagWrite = "ST";
constexpr int32_t kStepLevel = 15;   // the steps of a frame
constexpr int32_t kEdgeLevel = 20;   // entry and exit of a read, an idle poll
constexpr int32_t kEventLevel = 1;   // RECEIVE and SEND events

constexpr int32_t kSocketTimeout = -138;          // the socket layer's time-out
constexpr int32_t kSocketAddrInUse = -zrw_wsa::kEADDRINUSE;
constexpr int32_t kSocketReset = -zrw_wsa::kECONNRESET;
static_assert(kTCPReadBadLength == -zrw_errno::kEPROTO);
static_assert(kTCPReadIdle == E_NOMSSGTO && kTCPReadT8 == E_T8TIMEDOUT);

constexpr int kShutBoth = 0;  // ZRNTCPIoShutdown: anything but 1 and 2
constexpr int32_t kNoProgress = -1;
// A frame up to this size goes out in one send call.
constexpr int32_t kOneSendMax = 65536;

using zrs_field::load;
using zrs_field::store;

int32_t clampMs(int64_t ms) {
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// The wait for the first byte of a frame: seconds when positive,
// milliseconds when negative; 0 waits without limit.
int32_t headWaitMs(int32_t timeout) {
  return timeout >= 0 ? clampMs(int64_t{timeout} * 1000) : clampMs(-int64_t{timeout});
}

// The wait between the bytes of a frame: T8 seconds (re-read for each frame,
// it may be reloaded); 0 waits without limit.
int32_t t8WaitMs(const ControlBlock& acb) {
  return clampMs(int64_t{std::max(load(acb.t8), 0)} * 1000);
}

int32_t socketOf(const ControlBlock& acb) {
  return ZRNTCPIoGetSocket(&acb.ncb, nullptr, nullptr, nullptr);
}

// The socket's results that the receive side knows by their own numbers.
int32_t mapSocketResult(int32_t result) {
  if (result == kSocketAddrInUse) return kTCPReadAddrInUse;
  if (result == kSocketReset) return kTCPReadReset;
  return result;
}

// The communication trace's RECEIVE or SEND event: a message with its
// header and body, or a failure (no header, the result as the length).
void traceFrame(ControlBlock* acb, uint32_t event, const SecsHeader* header, const void* data,
                int32_t length, const char* source, int32_t line) {
  ZRSTraceMssg(acb, event, header, data, length, kEventLevel, source, line);
}

// ---------------------------------------------------------------------------
// Reading

// Where a read failed: waiting for a frame to begin, or inside a frame.
enum class ReadPhase { Head, Frame };

// Ends a read that failed with the socket's result (or a protocol result):
// maps it, writes the step lines and, unless the connection is being shut
// down or nothing arrived, the RECEIVE error event.
int32_t readFailed(ControlBlock* acb, int32_t socketResult, ReadPhase phase, const char* source,
                   int32_t line) {
  int32_t rtn = mapSocketResult(socketResult);
  if (socketResult == kSocketTimeout) rtn = phase == ReadPhase::Head ? kTCPReadIdle : kTCPReadT8;
  const bool idle = rtn == kTCPReadIdle;
  const int32_t level = idle ? kEdgeLevel : kStepLevel;
  if (phase == ReadPhase::Head) {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, level, kTagRead,
                  "TCPRead  8.20 nrtn=%4d ECODE=%d,%d,%d xstat=%d", socketResult, kSocketTimeout,
                  kTCPReadBadLength, kTCPReadIdle, load(acb->xstat));
  } else {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, level, kTagRead,
                  "TCPRead  8.00 nrtn=%4d ECODE=%d,%d,%d", socketResult, kSocketTimeout,
                  kTCPReadBadLength, kTCPReadT8);
  }
  const int32_t fshut = load(acb->fshut);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, level, kTagRead,
                "TCPRead  8.80 nrtn=%4d rtn=%d fshut=%d xstat=%d", socketResult, rtn, fshut,
                load(acb->xstat));
  if (fshut == 0 && !idle) {
    traceFrame(acb, kZRSEventReceive, nullptr, nullptr, rtn, source, line);
  }
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kEdgeLevel, kTagRead,
                "TCPRead  9.99 rtn=%d nrtn=%d", rtn, socketResult);
  return rtn;
}

// Reads as much as is there, at least one byte within ms, into the room
// behind the bytes ahead holds (moved to its front first). The count read,
// or the socket's negative result.
int32_t fillAhead(ControlBlock* acb, TCPReadAhead& ahead, int32_t ms) {
  const int32_t left = ahead.Buffered();
  if (left == 0) {
    ahead.Clear();
  } else if (ahead.begin > 0) {
    std::memmove(ahead.bytes.get(), ahead.bytes.get() + ahead.begin,
                 static_cast<std::size_t>(left));
    ahead.begin = 0;
    ahead.end = left;
  }
  const int32_t n = ZRNTCPIoRecv(&acb->ncb, 0, ahead.bytes.get() + ahead.end,
                                 ahead.size - ahead.end, ms);
  if (n > 0) ahead.end += n;
  return n;
}

// Takes up to count bytes that ahead holds into out (dropped when out is
// null). The count taken.
int32_t takeAhead(TCPReadAhead& ahead, uint8_t* out, int64_t count) {
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, ahead.Buffered()));
  if (out != nullptr && n > 0) {
    std::memcpy(out, ahead.bytes.get() + ahead.begin, static_cast<std::size_t>(n));
  }
  ahead.begin += n;
  return n;
}

// Takes count bytes of a frame that has begun, each wait bounded by waitMs:
// from ahead first, then from the socket. A rest that fills a whole read-ahead
// goes straight from the socket into out; a smaller one is read through ahead
// (and whatever follows the frame in that read stays there). Bytes dropped
// (out null) are traced as the excess of a body. 0, or the failing read's
// result.
int32_t takeFrameBytes(ControlBlock* acb, TCPReadAhead& ahead, uint8_t* out, int64_t count,
                       int32_t waitMs) {
  int64_t done = takeAhead(ahead, out, count);
  while (done < count) {
    const int64_t rest = count - done;
    if (out != nullptr && rest >= ahead.size) {
      const int32_t n = ZRNTCPIoRecvFull(&acb->ncb, 0, out + done, static_cast<int32_t>(rest), waitMs);
      if (n < 0) return n;
      done += n;
      continue;
    }
    if (out == nullptr) {
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                    "TCPRead  1.20 dlen=%4lld rlen=%4d", static_cast<long long>(rest),
                    static_cast<int32_t>(std::min<int64_t>(rest, ahead.size)));
    }
    const int32_t n = fillAhead(acb, ahead, waitMs);
    if (n < 0) return n;
    const int32_t taken = takeAhead(ahead, out != nullptr ? out + done : nullptr, rest);
    if (out == nullptr) {
      ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                    "TCPRead  1.22 wlen=%4d rlen=%4d", n, taken);
    }
    done += taken;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing

// Sends one piece whole, however many send calls it takes. Adds what went
// out to sent. 0, the send's negative result, or -1 when a send made no
// progress.
// While the frame's trace holds its lines back, the first call does not wait
// for room and then lets them go, so that lines are never held while a send
// waits.
int32_t sendWhole(ControlBlock* acb, const uint8_t* data, int32_t length, int64_t& sent,
                  ZRSTraceLater* trace) {
  int32_t done = 0;
  while (done < length) {
    int32_t n = 0;
    if (trace != nullptr && trace->Holding()) {
      n = ZRNTCPIoSendNoWait(&acb->ncb, data + done, length - done);
      trace->Done();
      if (n < 0) return n;
    } else {
      n = ZRNTCPIoSend(&acb->ncb, 0, data + done, length - done);
      if (n < 0) return n;
      if (n == 0) return kNoProgress;
    }
    done += n;
    sent += n;
  }
  return 0;
}

// Sends a part of the frame (head or body) in pieces of piece bytes (0: in
// one piece), each piece whole. step names the part in the step lines.
int32_t sendPart(ControlBlock* acb, const uint8_t* data, int32_t length, int32_t piece,
                 const char* step, int64_t& sent, ZRSTraceLater* trace = nullptr) {
  int32_t done = 0;
  while (done < length) {
    const int32_t size = piece > 0 ? std::min(piece, length - done) : length - done;
    const int64_t before = sent;
    const int32_t rc = sendWhole(acb, data + done, size, sent, trace);
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                  "TCPWrite %s len=%4d dlen=%4d slen=%4d wlen=%4d alen=%4d xlen=%4d", step,
                  length, length - done, size, static_cast<int32_t>(sent - before),
                  done + static_cast<int32_t>(sent - before), piece);
    if (rc < 0) return rc;
    done += size;
  }
  return 0;
}

}  // namespace

TCPReadAhead::TCPReadAhead(int32_t capacity)
    : size(std::max(capacity, kHSMSHeadSize)) {
  bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(size));
}

int32_t TCPRead(ControlBlock* acb, TCPReadAhead* ahead, SecsHeader* header, void* body,
                int32_t capacity, int32_t timeout, const char* source, int32_t line) {
  if (acb == nullptr || ahead == nullptr) return E_INVAL;
  store(acb->xerr1, 0);
  const int32_t headMs = headWaitMs(timeout);
  const int32_t frameMs = t8WaitMs(*acb);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kEdgeLevel, kTagRead,
                "TCPRead  0.20 sd  =%4d dln =%4d to=%d", socketOf(*acb), kHSMSHeadSize, headMs);

  // The head: the first bytes within the caller's timeout, the rest of it
  // under T8. A head is never given up half-read, or the next read would
  // start inside a frame.
  std::array<uint8_t, kHSMSHeadSize> head{};
  // Bytes left from an earlier read are a frame that has begun.
  if (ahead->Buffered() == 0) {
    // Everything that had come has been taken, so the next frame is mostly
    // still on its way: wait for it first rather than try a read that finds
    // nothing (a frame that is there passes the wait at once).
    int32_t n = headMs > 0 ? ZRNLibSelect(&acb->ncb, kZRNSelectContexts, headMs) : 0;
    if (n >= 0) n = fillAhead(acb, *ahead, headMs);
    if (n < 0) return readFailed(acb, n, ReadPhase::Head, source, line);
  }
  while (ahead->Buffered() < kHSMSHeadSize) {
    const int32_t n = fillAhead(acb, *ahead, frameMs);
    if (n < 0) return readFailed(acb, n, ReadPhase::Frame, source, line);
  }
  const int32_t got = takeAhead(*ahead, head.data(), kHSMSHeadSize);

  ZRSMssgHSMSLengthOrder(head.data());
  uint32_t field = 0;
  std::memcpy(&field, head.data(), sizeof field);
  SecsHeader h;
  std::memcpy(&h, head.data() + kHSMSLengthSize, sizeof h);
  ZRSMssgHSMSHeaderOrder(&h);
  if (header != nullptr) *header = h;
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                "TCPRead  0.40 alen=%4d nln =%4u", got, field);

  // The field is a signed 32-bit number here: anything below 10 (the header
  // alone), negative readings included, is one protocol error.
  const int64_t bodyLength = int64_t{static_cast<int32_t>(field)} - kHSMSHeaderSize;
  if (bodyLength < 0) return readFailed(acb, kTCPReadBadLength, ReadPhase::Frame, source, line);

  const int64_t room = body != nullptr ? std::max(capacity, 0) : 0;
  const int64_t limit = std::max(load(acb->xmsgsize), 0);
  const auto stored = static_cast<int32_t>(std::min({bodyLength, room, limit}));
  const int64_t excess = bodyLength - stored;
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                "TCPRead  1.02 dlen=%4lld rlen=%4d", static_cast<long long>(bodyLength), stored);
  if (stored > 0) {
    const int32_t n = takeFrameBytes(acb, *ahead, static_cast<uint8_t*>(body), stored, frameMs);
    if (n < 0) return readFailed(acb, n, ReadPhase::Frame, source, line);
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                  "TCPRead  1.04 alen=%4d rlen=%4d", stored, stored);
  }
  if (excess > 0) {
    // The receive side answers a cut body with S9F11; the stream stays in
    // step because the rest is read all the same.
    store(acb->xerr1, kTCPReadCut);
    const int32_t rc = takeFrameBytes(acb, *ahead, nullptr, excess, frameMs);
    if (rc < 0) return readFailed(acb, rc, ReadPhase::Frame, source, line);
  }
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagRead,
                "TCPRead  2.22 alen=%4d dlen=%4lld", stored, static_cast<long long>(bodyLength));

  traceFrame(acb, kZRSEventReceive, &h, stored > 0 ? body : nullptr, stored, source, line);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kEdgeLevel, kTagRead,
                "TCPRead  9.99 rtn=%d nrtn=%d", stored, 0);
  return stored;
}

int32_t TCPWrite(ControlBlock* acb, const SecsHeader* header, const void* body, int32_t length,
                 const XmodBlock* xmod, const char* source, int32_t line) {
  if (acb == nullptr || header == nullptr || length < 0 || (body == nullptr && length > 0)) {
    return E_INVAL;
  }
  if (length > std::numeric_limits<int32_t>::max() - kHSMSHeaderSize) return E_2BIG;

  // The wire copy of the header takes the test options; the caller's header
  // is what the trace shows.
  SecsHeader wire = *header;
  int32_t piece = 0;
  if (xmod != nullptr) {
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                  "TCPWrite 1.10 xmod=0x%02x,%02x xpr0=%d,%d xpr1=%d,%d", xmod->enable,
                  xmod->modify, xmod->ptype, xmod->stype, xmod->chunk, xmod->spare);
    if ((xmod->enable & kXmodEnable) != 0) {
      if ((xmod->modify & kXmodReplacePType) != 0) wire.ptype = xmod->ptype;
      if ((xmod->modify & kXmodReplaceSType) != 0) wire.stype = xmod->stype;
      if ((xmod->modify & kXmodCutFrame) != 0) piece = xmod->chunk;
    }
  }

  const auto field = static_cast<uint32_t>(length) + kHSMSHeaderSize;
  std::array<uint8_t, kHSMSHeadSize> head{};
  std::memcpy(head.data(), &field, sizeof field);
  std::memcpy(head.data() + kHSMSLengthSize, &wire, sizeof wire);
  ZRSMssgHSMSLengthOrder(head.data());
  ZRSMssgHSMSHeaderOrder(head.data() + kHSMSLengthSize);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                "TCPWrite 2.10 sd=%d dlen=%4d xlen=%4d nln =%4u", socketOf(*acb), kHSMSHeadSize,
                piece, field);

  // The frame's lines are composed, and the trace's writer started, after
  // the frame is on its way.
  ZRSTraceLater trace(acb);
  traceFrame(acb, kZRSEventSend, header, body, length, source, line);

  const auto* data = static_cast<const uint8_t*>(body);
  int64_t sent = 0;
  int32_t rc = 0;
  if (piece == 0 && length <= kOneSendMax - kHSMSHeadSize) {
    // The whole frame in one send call where it is small enough to copy,
    // through a buffer the writing thread keeps from frame to frame.
    thread_local std::vector<uint8_t> frame;
    const auto frameSize = static_cast<std::size_t>(kHSMSHeadSize + length);
    if (frame.size() < frameSize) frame.resize(static_cast<std::size_t>(kOneSendMax));
    std::memcpy(frame.data(), head.data(), head.size());
    if (length > 0) {
      std::memcpy(frame.data() + kHSMSHeadSize, data, static_cast<std::size_t>(length));
    }
    rc = sendPart(acb, frame.data(), static_cast<int32_t>(frameSize), 0, "3.20", sent, &trace);
  } else {
    rc = sendPart(acb, head.data(), kHSMSHeadSize, piece, "3.20", sent, &trace);
    if (rc == 0 && length > 0) rc = sendPart(acb, data, length, piece, "4.20", sent);
  }
  trace.Done();

  if (rc < 0) {
    // Part of a frame on the wire leaves the peer's reader out of step:
    // nothing sent after it could be understood, so the connection ends.
    if (sent > 0) ZRNTCPIoShutdown(&acb->ncb, kShutBoth);
    traceFrame(acb, kZRSEventSend, nullptr, nullptr, rc, source, line);
    ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                  "TCPWrite 9.99 rtn=%d", rc);
    return rc;
  }
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                "TCPWrite 5.02 len=%4d alen=%4lld dlen=%4d", length,
                static_cast<long long>(sent), kHSMSHeadSize);
  ZRWTracePrint(kSource, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, kTagWrite,
                "TCPWrite 9.99 rtn=%d", length);
  return length;
}
