// The communication trace (module ZRSTrace): one event line per message or
// protocol event, optionally the message's definition name, its items as
// indented text and a hex dump of header and body. Lines go to the block's
// 't' trace (errors also to 'e'), and, when configured, to the trace port (a
// TCP client sending one text line per trace line to a viewer) and to the
// trace callback registered at open.
//
// Every function takes the controller's control block; the trace port and
// the lines of one message are used under the block's trace lock (lktrace),
// which is recursive.
#pragma once

#include <array>
#include <cstdint>

#include "ZRSLib.h"
#include "ZRSMssg.h"
#include "ZRWTrace.h"

// One communication-trace line as the trace callback receives it (and as the
// trace port formats it). text is valid during the call only.
struct TraceLineRecord {
  uint32_t kind;     // event kind; name and item lines kind + 50, dump lines kind + 52
  int32_t date;      // local date YYYYMMDD
  int32_t time;      // local time HHMMSS
  int32_t ms;        // milliseconds 0-999
  const char* text;  // the line's text
};

// ---------------------------------------------------------------------------
// Event kinds (bits 0-5 of an event word) and the bits beside them.

constexpr uint32_t kZRSEventControl = 0;
constexpr uint32_t kZRSEventReceive = 1;
constexpr uint32_t kZRSEventSend = 2;
constexpr uint32_t kZRSEventInitialize = 4;
constexpr uint32_t kZRSEventAccept = 5;
constexpr uint32_t kZRSEventConnect = 6;      // TCP connection made
constexpr uint32_t kZRSEventShutdown = 8;
constexpr uint32_t kZRSEventTerminate = 9;
constexpr uint32_t kZRSEventConnected = 11;   // connected status
constexpr uint32_t kZRSEventSelect = 12;
constexpr uint32_t kZRSEventSecs1Recv = 13;   // SECS-I receiver's character lines
constexpr uint32_t kZRSEventSecs1Send = 14;   // SECS-I sender's character lines
constexpr uint32_t kZRSEventSeparate = 16;
constexpr uint32_t kZRSEventReject = 17;
constexpr uint32_t kZRSEventDeselect = 18;
constexpr uint32_t kZRSEventNotConnect = 19;
constexpr uint32_t kZRSEventIllBlock = 20;
constexpr uint32_t kZRSEventT1Timeout = 21;   // T1 .. T8: 21 .. 28
constexpr uint32_t kZRSEventT2Timeout = 22;
constexpr uint32_t kZRSEventT3Timeout = 23;
constexpr uint32_t kZRSEventT4Timeout = 24;
constexpr uint32_t kZRSEventT5Timeout = 25;
constexpr uint32_t kZRSEventT6Timeout = 26;
constexpr uint32_t kZRSEventT7Timeout = 27;
constexpr uint32_t kZRSEventT8Timeout = 28;
constexpr uint32_t kZRSEventRetryOver = 29;
constexpr uint32_t kZRSEventNoMssgTo = 30;
constexpr uint32_t kZRSEventIllDevice = 31;
constexpr uint32_t kZRSEventMssgTooBig = 32;
constexpr uint32_t kZRSEventUnexpMssg = 33;
constexpr uint32_t kZRSEventCheckSum = 34;
constexpr uint32_t kZRSEventProtocol = 35;
constexpr uint32_t kZRSEventSendS9F1 = 36;    // 36-39 are traced as SEND
constexpr uint32_t kZRSEventSendS9F7 = 37;
constexpr uint32_t kZRSEventSendS9F11 = 38;
constexpr uint32_t kZRSEventSendS9F9 = 39;
constexpr uint32_t kZRSEventConnErr = 40;
constexpr uint32_t kZRSEventForceEnd = 63;

constexpr uint32_t kZRSEventKindMask = 0x3f;
constexpr uint32_t kZRSEventBlankLines = 0x8000;  // blank lines after SHUTDOWN and TERMINATE
constexpr uint32_t kZRSEventNameGiven = 0x10000;  // the buffer holds the message's name on entry

// Kind offsets of the lines that follow an event line.
constexpr uint32_t kZRSTraceNameKind = 50;  // name and item lines: kind + 50
constexpr uint32_t kZRSTraceDumpKind = 52;  // dump lines: kind + 52

// The event-name table; a kind without a name has an empty one.
inline constexpr std::array<const char*, 64> ZRSTraceEventNames = [] {
  std::array<const char*, 64> t{};
  for (auto& n : t) n = "";
  t[0] = "CONTROL";
  t[1] = "RECEIVE";
  t[2] = "SEND";
  t[4] = "INITIALIZE";
  t[5] = "ACCEPT";
  t[6] = "CONNECT";
  t[8] = "SHUTDOWN";
  t[9] = "TERMINATE";
  t[11] = "CONNECT";
  t[12] = "SELECT";
  t[16] = "SEPARATE";
  t[17] = "REJECT";
  t[18] = "DESELECT";
  t[19] = "NOTCONNECT";
  t[20] = "ILL_BLOCK";
  t[21] = "T1TIMEOUT";
  t[22] = "T2TIMEOUT";
  t[23] = "T3TIMEOUT";
  t[24] = "T4TIMEOUT";
  t[25] = "T5TIMEOUT";
  t[26] = "T6TIMEOUT";
  t[27] = "T7TIMEOUT";
  t[28] = "T8TIMEOUT";
  t[29] = "RETRY_OVER";
  t[30] = "NOMSSG_TO";
  t[31] = "ILL_DEVICE";
  t[32] = "MSSGTOOBIG";
  t[33] = "UNEXP_MSSG";
  t[34] = "CHECK_SUM";
  t[35] = "PROTOCOL";
  t[36] = "SEND_S9F1";
  t[37] = "SEND_S9F7";
  t[38] = "SEND_S9F11";
  t[39] = "SEND_S9F9";
  t[40] = "CONN_ERR";
  t[63] = "FORCEEND";
  return t;
}();

// The name of a kind (its low six bits).
const char* ZRSTraceEventName(uint32_t kind);
// The kind as traced: the low six bits, 36-39 becoming SEND (2).
uint32_t ZRSTraceKind(uint32_t event);
// The two-letter tag of a kind: "RX" for 1, "SX" for 2 (and 36-39), "CT" else.
const char* ZRSTraceKindTag(uint32_t kind);
// HSMS control-message name by SType 0-9 ("" for 0, 8 and others).
const char* ZRSTraceControlName(uint32_t stype);

// TRCTTYPE bits as the communication trace reads them.
constexpr uint32_t kZRSTrcItems = 0x1;         // item lines of the body
constexpr uint32_t kZRSTrcHexDump = 0x2;       // hex dump of header and body
constexpr uint32_t kZRSTrcContinue = 0x4;      // long item values go on over lines
constexpr uint32_t kZRSTrcWideDump = 0x8;      // 20 bytes a dump line
constexpr uint32_t kZRSTrcNotation = 0x70;     // notation of the item lines
constexpr uint32_t kZRSTrcNames = 0x80;        // names from the definition table
constexpr uint32_t kZRSTrcNoIndent = 0x400;    // no indent; labels "Head  " and "Data  "
constexpr uint32_t kZRSTrcNameLine = 0x800;    // a name line after the event line
constexpr uint32_t kZRSTrcConvertText = 0x4000;  // two-byte texts converted in item lines

// ---------------------------------------------------------------------------
// Lines

// Holds the wake-up of the 't' trace's writer for the lines this thread
// hands over in its scope (ZRWTraceHoldWake): the writer starts once, at the
// end, after the urgent step the scope covers (a frame sent, a received
// message passed on).
class ZRSTraceWakeHold {
 public:
  explicit ZRSTraceWakeHold(ControlBlock* acb)
      : trace_(acb != nullptr ? &acb->trct : nullptr),
        held_(trace_ != nullptr && ZRWTraceHoldWake(trace_, kZRWTraceHoldTake) == 0) {}
  ~ZRSTraceWakeHold() { Release(); }
  // Ends the hold early (before a step that may wait).
  void Release() { End(kZRWTraceHoldEnd); }
  // Ends the hold once the urgent step is done, writing the held lines on
  // this thread where that costs less than waking the writer.
  void ReleaseAndWrite() { End(kZRWTraceHoldEndHere); }
  bool Held() const { return held_; }
  ZRSTraceWakeHold(const ZRSTraceWakeHold&) = delete;
  ZRSTraceWakeHold& operator=(const ZRSTraceWakeHold&) = delete;

 private:
  void End(int how) {
    if (held_) ZRWTraceHoldWake(trace_, how);
    held_ = false;
  }

  TraceHandle* trace_;
  bool held_;
};

// The trace of one frame's urgent step on the calling thread (a frame to
// send, a received frame to pass on). Within the scope the thread holds the
// 't' trace's writer's wake-up (ZRSTraceWakeHold), and the lines of the
// message frames (SEND or RECEIVE) of the block are composed off the path:
// ZRSTraceMssg takes their place in the trace with a copy of the frame, and
// the trace's writer thread composes them when it comes to the place, with
// the time of the place. The file keeps the order it would have had. Lines
// are left to the writer only where nothing else wants them at once (no
// trace port, no callback). Scopes nest; only the innermost one takes lines.
class ZRSTraceLater {
 public:
  explicit ZRSTraceLater(ControlBlock* acb);
  ~ZRSTraceLater();  // Done()
  // The urgent step is done: writes the held lines on this thread where
  // that costs less than waking the writer, else wakes it.
  void Done();
  // Before a step that may wait: wakes the writer for the held lines.
  void Release();
  // Whether lines are still held back for the step (the trace is open and
  // neither Done nor Release has run).
  bool Holding() const { return hold_.Held(); }
  ZRSTraceLater(const ZRSTraceLater&) = delete;
  ZRSTraceLater& operator=(const ZRSTraceLater&) = delete;

 private:
  friend int32_t ZRSTraceMssg(ControlBlock* acb, uint32_t event, const SecsHeader* header,
                              const void* data, int32_t length, int32_t level, const char* source,
                              int32_t line);
  // Takes the place of the frame's lines and hands the writer a copy of
  // the frame to compose them from. false when they must be composed now.
  bool Defer(ControlBlock* acb, uint32_t event, const SecsHeader& header, const void* data,
             int32_t length, int32_t level, const char* source, int32_t line);

  ZRSTraceWakeHold hold_;
  ControlBlock* acb_;
  ZRSTraceLater* outer_;
};

// Traces one message or protocol event: event word (kind in bits 0-5),
// header in host order or null, body or null, body length (or a negative
// result for an error event), level, and the caller's source file and line.
// Returns 0.
int32_t ZRSTraceMssg(ControlBlock* acb, uint32_t event, const SecsHeader* header,
                     const void* data, int32_t length, int32_t level, const char* source,
                     int32_t line);

// Formats one event line into buffer (size bytes, always terminated). Event
// bit 0x8000 adds the blank lines after SHUTDOWN and TERMINATE; bit 0x10000
// says that buffer holds on entry the message's name (at most 63 characters)
// to append. n is the body length or a result. Returns the text's length.
int32_t ZRSTraceEventText(ControlBlock* acb, uint32_t event, const SecsHeader* header,
                          char* buffer, int32_t size, int32_t n);

// Writes one line to the 't' trace (print flags as ZRWTracePrint's line
// flags; 0x80 is always added) and, when its level is at most TRCTLEVEL,
// hands it to the trace port and the trace callback. Returns the trace
// file's result.
int32_t ZRSTracePrint(const char* source, int32_t line, const char* id, ControlBlock* acb,
                      int32_t flags, int32_t level, uint32_t kind, const char* tag,
                      const char* text);

// Hex dump of a buffer (dump flags as ZRWTraceDump's) into the 't' trace
// with TRCTXDUMP as its dump limit, and line by line to the port and the
// callback under the same gate as ZRSTracePrint.
int32_t ZRSTraceDump(const char* source, int32_t line, const char* id, ControlBlock* acb,
                     int32_t flags, int32_t level, uint32_t kind, const char* tag,
                     const char* label, const void* data, int32_t length);

// The items of a body as indented text lines (type flags: the TRCTTYPE
// bits). cursor: an open parse cursor on the body (closed here), or null to
// open one. Returns 0, or the item walker's failure (after the structure
// error line).
int32_t ZRSTraceMssgItems(ControlBlock* acb, uint32_t typeFlags, const SecsHeader* header,
                          const void* data, int32_t length, int32_t level, uint32_t kind,
                          const char* tag, MssgCursor* cursor, const char* source, int32_t line);
int32_t ZRSTraceMssgItemsPlain(ControlBlock* acb, uint32_t typeFlags, const SecsHeader* header,
                               const void* data, int32_t length, int32_t level, uint32_t kind,
                               const char* tag, const char* source, int32_t line);

// Formats a SECS-I character ((what >> 4) & 3 = 0), length byte (1) or
// whole block (2: length byte, 10 header bytes, data, 2 checksum bytes);
// what & 3 chooses the direction word. Returns the text's length.
constexpr uint32_t kZRSSecs1Char = 0x00;
constexpr uint32_t kZRSSecs1Length = 0x10;
constexpr uint32_t kZRSSecs1Block = 0x20;
constexpr uint32_t kZRSSecs1Receive = 0x1;
constexpr uint32_t kZRSSecs1Send = 0x2;
int32_t ZRSTraceSECS1Text(ControlBlock* acb, uint32_t what, const uint8_t* bytes, char* buffer,
                          int32_t size);

// ---------------------------------------------------------------------------
// Trace port and stamp

// Connects the trace port to TRCTHOST:TRCTPORT when both are set (time limit
// T5 seconds, at most 1 s). 0 connected (or already), 1 not configured (a
// link still open is then closed), or the connection's failure (the
// attempt's time is then recorded).
int32_t ZRSTracePortOpen(ControlBlock* acb);
// Sends one line "%06d.%06d.%03d:%2d:%2d:%s\n" (record's stamp, level, kind,
// text), connecting first when due. 0 sent, 1 not sent (not connected or not
// configured), or the send's failure (the link is then closed).
int32_t ZRSTracePortSend(ControlBlock* acb, const TraceLineRecord* record, int32_t level,
                         uint32_t kind, const char* text);
// Closes the trace port and forgets the last failed attempt. 0.
int32_t ZRSTracePortClose(ControlBlock* acb);
// Fills record with kind, text and the current local time from one clock
// reading, and sets the same time as the 't' trace's stamp for its next line.
int32_t ZRSTraceStamp(ControlBlock* acb, TraceLineRecord* record, uint32_t kind,
                      const char* text);
