// Display lines, communication lines, log lines and the message dumps.
//
// Every line goes to the display callback registered at start, on the thread
// that writes it. Communication lines are written under the display lock;
// the deferred form lets a thread that must never wait for that lock (the
// user interface's) hand a line to a one-shot thread.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <new>
#include <string>

#include "ZRSAppSInternal.h"
#include "ZRWByte.h"
#include "ZRWLib.h"
#include "ZRWSleep.h"
#include "ZRWTrace.h"
#include "ZRWString.h"

namespace {

// Builds text lines for communication events and log messages and passes them through
// ZRSAppDisplayText, where the line end is added. ZRSAppLogComm picks a message, state or error
// form from the sign of its last argument; messageLine fills in the message part and may continue
// into the list and hex dumps, which take the display lock again, so that lock must be re-entrant.
// The deferred path copies its arguments on a new thread and then uses ZRSAppLogComm, while a
// running count lets others wait until such threads are done. ZRSAppLog is a separate path that
// slows down bursts and also passes its text to ZRSCommSendComment.
std::atomic<ZRSAppClockFn> g_clock{nullptr};

// Rate limiter of the log lines.
std::atomic<uint64_t> g_logTick{0};
std::atomic<int32_t> g_logCount{0};

constexpr std::size_t kFormatMax = 4095;  // a formatted display text
constexpr std::size_t kCopyMax = 4139;    // a copied display text
constexpr std::size_t kLineSize = 4096;

// Each label is 8 characters wide. The 24 blanks that ZRSAppLogComm puts before a second line
// count on this width.
constexpr const char* kLabels[4] = {"S-RESULT", "RECEIVE ", "SEND    ", "CONTROL "};
constexpr char kMarkers[4] = {'#', '>', '<', '@'};

// A kind outside 0 to 3 falls back to index 0, so the label and marker tables are never read out
// of range.
int32_t kindIndex(int32_t kind) { return kind >= 0 && kind <= 3 ? kind : 0; }

// Appends a formatted text at the end of line (size bytes), never past it.
void appendf(char* line, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* line, std::size_t size, const char* format, ...) {
  const std::size_t used = std::strlen(line);
  // line must already be terminated. When only the terminator still fits, nothing is added;
  // otherwise vsnprintf cuts the text to the room left, so several appends in a row need no checks
  // of their own.
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, size - used, format, args);
  va_end(args);
}

void startLine(char* line, std::size_t size, int32_t kind) {
  int32_t time = 0;
  int32_t ms = 0;
  ZRSAppClock(nullptr, &time, &ms);
  const int32_t k = kindIndex(kind);
  // The prefix is 24 columns for a six-digit time: marker and blank 2, time 6, point 1,
  // milliseconds 3, colon and blank 2, label 8, colon and blank 2.
  std::snprintf(line, size, "%c %06d.%03d: %s: ", kMarkers[k], time, ms, kLabels[k]);
}

// Returns either a literal or work, so the result may be used only as long as the caller's buffer
// lives.
const char* stateText(int32_t status, int32_t devid, int32_t sf, uint32_t sysbytes, char* work,
                      std::size_t size) {
  switch (status) {
    case E_NODATA: return "No data";
    case E_CONN_ERR: return "Connect error";
    case E_ILLBLOCK: return "Illegal block#";
    case E_RETRYOVER: return "Retry over";
    case E_NOMSSGTO: return "No message time out";
    case E_CONNECT: return "Connected";
    case E_SELECT:
      std::snprintf(work, size, "Selected   (0x%04x)", static_cast<uint32_t>(devid));
      return work;
    case E_SEPARATE:
      std::snprintf(work, size, "Separated  (0x%04x)", static_cast<uint32_t>(devid));
      return work;
    case E_REJECT:
      std::snprintf(work, size, "Rejected (%d) XId=0x%04x.%04x", sf & 0xFF, sysbytes >> 16,
                    sysbytes & 0xFFFF);
      return work;
    case E_DESELECT:
      std::snprintf(work, size, "Deselected (0x%04x)", static_cast<uint32_t>(devid));
      return work;
    case E_NOTCONNECT:
      // Bit 16 of devid tells a separation from a plain missing connection, and the low 16 bits
      // then carry the ID. For example 0x10005 gives "Separated  (0x0005)", while 0x1FFFF gives
      // "Separated" without an ID.
      if ((devid & 0x10000) == 0) return "Not connected";
      if ((devid & 0xFFFF) == 0xFFFF) return "Separated";
      std::snprintf(work, size, "Separated  (0x%04x)", static_cast<uint32_t>(devid & 0xFFFF));
      return work;
    default:
      break;
  }
  if (status >= E_T8TIMEDOUT && status <= E_T1TIMEDOUT) {
    // The timer number is the distance of the status below E_ILLBLOCK: a status of E_ILLBLOCK - 3
    // prints T3. The timeout codes must therefore stay consecutive and in this order.
    std::snprintf(work, size, "T%d Timeout occur", E_ILLBLOCK - status);
    return work;
  }
  return "Other error";
}

const char* errorReason(int32_t status) {
  switch (status) {
    case E_NOMEM: return " : Memmory allocation";
    case E_NOSPC: return " : No space on queue";
    case E_NOEXEC: return " : SECS-1 illegal check sum";
    case E_PROTO: return " : Illegal protocol sequence";
    case E_NODEV: return " : No such device ID";
    case E_2BIG: return " : Data size too large";
    case E_FAULT: return " : Unexpected message receive";
    case E_TIMEDOUT: return " : Sending time out";
    default: return "";
  }
}

// These errors get a second line that describes the message concerned. ZRSAppLogCommDeferred asks
// the same question to decide whether an error needs body bytes copied, so both callers must go on
// sharing this list.
bool hasSecondLine(int32_t status) {
  return status == E_NOEXEC || status == E_PROTO || status == E_NODEV || status == E_2BIG ||
         status == E_FAULT || status == E_TIMEDOUT;
}

// The mask keeps bits 2 and 4 to 7. Bits 0 and 1 stay clear because messageLine puts the line's
// kind there, and bit 3 is read separately by ZRSAppDumpHex for its line width.
uint32_t traceFlags() { return zrs_field::load(g_zrsApp.acb.trcttype) & 0xF4; }

// One parser per thread: a cursor carries a 64 KiB value buffer.
MssgCursor& cursor(int which) {
  // Slot 0 serves the name lookup in messageLine and slot 1 the list dump. Each is created at its
  // first use on a thread and freed when that thread ends.
  thread_local std::unique_ptr<MssgCursor> cursors[2];
  if (!cursors[which]) cursors[which] = std::make_unique<MssgCursor>();
  return *cursors[which];
}

uint32_t directionFlags(int32_t direction) {
  if (direction == 1) return 0x3000;
  if (direction == 2) return 0x2000;
  return 0;
}

// The message part of a communication line and its dumps (kinds 1 and 2).
void messageLine(char* line, int32_t kind, int32_t devid, int32_t sf, uint32_t sysbytes,
                 const SecsHeader* header, const void* body, int32_t length) {
  char sfText[24];
  // sf holds the function in its low byte, the stream in bits 8 to 14 and the W bit in bit 15. For
  // example 0x8101 prints as S1F1 with a W in the column before it.
  std::snprintf(sfText, sizeof sfText, "S%dF%d", (sf >> 8) & 0x7F, sf & 0xFF);
  // Both forms of the length field take 8 columns, "LEN:" with 4 digits or "L:" with 6, so the
  // fields after it stay aligned up to a length of 999999.
  if (length <= 9999) {
    appendf(line, kLineSize, "LEN:%4d DEV:0x%04x %c %-8s XID:0x%04x.%04x : ", length,
            static_cast<uint32_t>(devid), (sf & 0x8000) != 0 ? 'W' : ' ', sfText, sysbytes >> 16,
            sysbytes & 0xFFFF);
  } else {
    appendf(line, kLineSize, "L:%6d DEV:0x%04x %c %-8s XID:0x%04x.%04x : ", length,
            static_cast<uint32_t>(devid), (sf & 0x8000) != 0 ? 'W' : ' ', sfText, sysbytes >> 16,
            sysbytes & 0xFFFF);
  }
  // Other kinds end after the IDs: no name is looked up and no dump follows.
  if (kind != kZRSAppLineRecv && kind != kZRSAppLineSend) {
    ZRSAppDisplayText(line);
    return;
  }
  // A null body with length 0 is a valid empty message. A null body with a positive length still
  // gets its line, with SxFy in place of a name, but is neither parsed nor dumped.
  const bool haveBody = body != nullptr || length == 0;
  char name[kZRSAppNameSize] = {};
  if (haveBody) {
    MssgCursor& mc = cursor(0);
    const uint32_t flags = directionFlags(kind) | kMssgIdentify | traceFlags();
    if (ZRSCommMssgParseOpen(&mc, flags, body, length, &g_zrsApp.acb, header, name) >= 0) {
      // The parse is opened only to have name filled in, so it is closed at once, and only when
      // opening succeeded.
      ZRSCommMssgParseClose(&mc, 0, body);
    }
  }
  appendf(line, kLineSize, "%s", name[0] != '\0' ? name : sfText);
  ZRSAppDisplayText(line);
  if (!haveBody) return;
  if (g_zrsApp.listDump.load() != 0) {
    // Bit 0x400 keeps the list dump from printing the message name again, since the line above
    // already ends with it.
    ZRSAppDumpList(static_cast<uint32_t>(kind) | traceFlags() | 0x400, body, length, header);
  }
  if (g_zrsApp.hexDump.load() != 0) ZRSAppDumpHex(header, body, length);
}

// Argument record of a deferred communication line.
struct DeferredLine {
  int32_t kind;
  int32_t devid;
  int32_t sf;
  uint32_t sysbytes;
  // header and body still belong to the caller of ZRSAppLogCommDeferred and may be read only until
  // taken is fulfilled.
  const SecsHeader* header;
  const void* body;
  int32_t length;
  // Number of body bytes to copy. It is kept apart from length because length may be a negative
  // status.
  int32_t copyLength;
  std::promise<void> taken;
};

}  // namespace

namespace {
// Guards both counters below. The running count covers a deferred line from before its thread
// starts until the line has been written or dropped.
std::mutex g_deferredMutex;
std::condition_variable g_deferredIdle;
int32_t g_deferredRunning = 0;
int32_t g_deferredWaiters = 0;
}  // namespace

void ZRSAppDeferredBegin() {
  std::lock_guard<std::mutex> hold(g_deferredMutex);
  ++g_deferredRunning;
}

void ZRSAppDeferredEnd() {
  std::lock_guard<std::mutex> hold(g_deferredMutex);
  if (--g_deferredRunning == 0) g_deferredIdle.notify_all();
}

void ZRSAppDeferredWaitIdle() {
  std::unique_lock<std::mutex> hold(g_deferredMutex);
  // A caller that finds nothing running returns without being counted as a waiter.
  if (g_deferredRunning == 0) return;
  ++g_deferredWaiters;
  // The wait gives up the mutex, so threads can still finish, and new lines can still begin,
  // meanwhile. It ends once the count is seen at zero.
  g_deferredIdle.wait(hold, [] { return g_deferredRunning == 0; });
  --g_deferredWaiters;
}

int32_t ZRSAppDeferredWaiters() {
  std::lock_guard<std::mutex> hold(g_deferredMutex);
  return g_deferredWaiters;
}

// Setting a null clock goes back to the trace's clock.
void ZRSAppSetClock(ZRSAppClockFn clock) { g_clock.store(clock); }

// Callers here pass null for the date, so an installed clock has to accept a null date pointer.
int64_t ZRSAppClock(int32_t* date, int32_t* time, int32_t* ms) {
  const ZRSAppClockFn clock = g_clock.load();
  // The trace's clock keeps the zone offset for a second: a stamp per
  // message must not re-read the zone file each time.
  return clock != nullptr ? clock(date, time, ms) : ZRWTraceReadClock(date, time, ms);
}

void ZRSAppDisplayText(const char* text) {
  // The callback is loaded once, so the pointer that was tested is the one called even if the
  // registration changes in between. No lock is taken here; callers that need their lines kept
  // together hold the display lock themselves.
  const ZRSAppDisplayCB display = g_zrsApp.display.load();
  if (display == nullptr) return;
  char line[kCopyMax + 3];
  ZRWStringCopyN(line, text != nullptr ? text : "", kCopyMax + 1);
  const std::size_t n = std::strlen(line);
  // A text that already ends in a line feed is left alone. Otherwise CR, LF and the terminator are
  // added: with the longest copy of 4139 characters they fill the last 3 of the buffer's 4142
  // bytes.
  if (n == 0 || line[n - 1] != '\n') std::memcpy(line + n, "\r\n", 3);
  display(0, line);
}

int32_t ZRSAppDisplay(uint32_t flags, const char* text, ...) {
  if (g_zrsApp.display.load() == nullptr) return 0;
  if (text == nullptr) text = "";
  // Without bit 0 the text is shown as it stands, so percent signs in it are not taken as
  // conversions. With the bit set it is a printf format and the result is cut at 4095 characters.
  if ((flags & 1) == 0) {
    ZRSAppDisplayText(text);
    return 0;
  }
  char line[kFormatMax + 1];
  va_list args;
  va_start(args, text);
  std::vsnprintf(line, sizeof line, text, args);
  va_end(args);
  ZRSAppDisplayText(line);
  return 0;
}

int32_t ZRSAppLogComm(int32_t kind, int32_t devid, int32_t sf, uint32_t sysbytes,
                      const SecsHeader* header, const void* body, int32_t lengthOrStatus) {
  // Held until return, so a line, its second line and its dumps are not mixed with those of
  // another thread that takes this lock.
  ZRSAppDisplayLockGuard hold;
  char line[kLineSize];
  startLine(line, sizeof line, kind);
  const int32_t status = lengthOrStatus;
  // Zero or more is a message length; a negative value is a status.
  if (status >= 0) {
    messageLine(line, kind, devid, sf, sysbytes, header, body, status);
    return 0;
  }
  if ((status >= E_NOTCONNECT && status <= E_CONN_ERR) || status == E_NODATA) {
    char work[96];
    const char* text = stateText(status, devid, sf, sysbytes, work, sizeof work);
    if (status == E_NODATA) {
      appendf(line, sizeof line, "STATUS:%4d : %s", -status, text);
    } else {
      // Connection states are shown as control lines whatever kind was passed, so the prefix is
      // written again from the start of the buffer. E_NODATA keeps the prefix of its own kind.
      startLine(line, sizeof line, kZRSAppLineControl);
      appendf(line, sizeof line, "%s", text);
    }
    ZRSAppDisplayText(line);
    return 0;
  }
  int32_t error = 0;
  int32_t step = 0;
  ZRSCommGetErrorStep(&g_zrsApp.acb, &error, &step);
  appendf(line, sizeof line, "ERROR  [%d.%d.%d]%s", status, error, step, errorReason(status));
  ZRSAppDisplayText(line);
  if (!hasSecondLine(status)) return 0;
  int32_t length = zrs_field::load(g_zrsApp.acb.xlen);
  if (length < 0) length = 0;
  // The second line replaces the prefix with blanks of the same 24 columns, which puts the message
  // fields under the error text.
  std::memset(line, ' ', 24);
  line[24] = '\0';
  messageLine(line, kind, devid, sf, sysbytes, header, body, length);
  return 0;
}

void ZRSAppLogCommProc(void* argument) {
  auto* arg = static_cast<DeferredLine*>(argument);
  const int32_t kind = arg->kind;
  const int32_t devid = arg->devid;
  const int32_t sf = arg->sf;
  const uint32_t sysbytes = arg->sysbytes;
  const int32_t length = arg->length;
  const int32_t copyLength = arg->copyLength;
  SecsHeader header{};
  // The header is copied by value and a null one becomes all zeros, so the line never refers to
  // the caller's header.
  if (arg->header != nullptr) header = *arg->header;
  std::unique_ptr<uint8_t[]> body;
  bool copied = true;
  if (arg->body != nullptr && copyLength > 0) {
    body.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(copyLength)]);
    if (body) {
      std::memcpy(body.get(), arg->body, static_cast<std::size_t>(copyLength));
    } else {
      copied = false;
    }
  }
  // The record lies on the waiting caller's stack. The promise is moved out first because
  // fulfilling it lets that caller return, which would destroy the promise while set_value is
  // still using it.
  std::promise<void> taken = std::move(arg->taken);
  taken.set_value();  // the caller may go on: arg is gone from here on
  if (copied) {
    ZRSAppLogComm(kind, devid, sf, sysbytes, &header, body.get(), length);
  }
  // Reached also when the body could not be copied and the line was dropped; without it
  // ZRSAppDeferredWaitIdle would never return. Coming after the line, it also means that an idle
  // count leaves no deferred line half written.
  ZRSAppDeferredEnd();
}

int32_t ZRSAppLogCommDeferred(int32_t kind, int32_t devid, int32_t sf, uint32_t sysbytes,
                              const SecsHeader* header, const void* body,
                              int32_t lengthOrStatus) {
  // The bytes the line will read: the message, or for an error line with a
  // second line the block's last data length.
  int32_t copyLength = lengthOrStatus > 0 ? lengthOrStatus : 0;
  if (lengthOrStatus < 0 && hasSecondLine(lengthOrStatus)) {
    copyLength = zrs_field::load(g_zrsApp.acb.xlen);
    const int32_t most = zrs_field::load(g_zrsApp.acb.xmsgsize);
    if (copyLength < 0) copyLength = 0;
    if (most > 0 && copyLength > most) copyLength = most;
  }
  DeferredLine arg{kind, devid, sf, sysbytes, header, body, lengthOrStatus, copyLength, {}};
  std::future<void> copiedFuture = arg.taken.get_future();
  // Counted before the thread starts, so a ZRSAppDeferredWaitIdle that runs before the thread's
  // first step already sees it.
  ZRSAppDeferredBegin();
  if (ZRWThreadStart(nullptr, 0, zrs_field::load(g_zrsApp.acb.thstackusr), &ZRSAppLogCommProc,
                     &arg) != 0) {
    // No thread will lower the count, so it is taken back here before the line is written on the
    // calling thread.
    ZRSAppDeferredEnd();
    return ZRSAppLogComm(kind, devid, sf, sysbytes, header, body, lengthOrStatus);
  }
  // Waits for the copying only, not for the line to be shown. arg, header and body must stay valid
  // up to this point; afterwards the caller may reuse them.
  copiedFuture.wait();
  return 0;
}

int32_t ZRSAppLog(uint32_t flags, const char* text) {
  // A line dropped here changes neither the rate counters nor the display lock, whatever its lock
  // flags say.
  if (g_zrsApp.scriptTrace.load() == 0 && (flags & kZRSAppLogAlways) == 0) return 0;
  // Rate limit: the lines also travel through the send queue to the trace.
  const int32_t inter0 = zrs_field::load(g_zrsApp.acb.inter0);
  const int32_t slots = zrs_field::load(g_zrsApp.acb.querec);
  const uint64_t tick = ZRWSleepTickCount();
  // A gap longer than inter0 since the last line halves the burst count, so a burst is forgotten
  // step by step rather than at once.
  if (tick - g_logTick.load() > static_cast<uint64_t>(inter0 > 0 ? inter0 : 0)) {
    g_logCount.store(g_logCount.load() / 2);
  }
  g_logTick.store(tick);
  // The added 1 counts the present line. With querec at 64 the count may reach 32, and the 33rd
  // line of a burst sleeps for inter0 and starts again from zero. A querec of zero or less turns
  // the pause off.
  if (g_logCount.fetch_add(1) + 1 > slots / 2 && slots > 0) {
    ZRWSleepMs(inter0);
    g_logCount.store(0);
  }

  const uint32_t m = flags & kZRSAppLogMarkerMask;
  const char marker = m == 1 ? '!' : (m == 3 ? ' ' : '#');
  int32_t time = 0;
  int32_t ms = 0;
  ZRSAppClock(nullptr, &time, &ms);
  char line[kLineSize];
  std::snprintf(line, sizeof line, "%c %06d.%03d: ", marker, time, ms);
  ZRWStringCatN(line, text != nullptr ? text : "", sizeof line);
  for (char* p = line; *p != '\0'; ++p) {
    const int trail = ZRWLibMbTrail(p);
    if (trail > 0) {
      // Trail bytes of a multibyte character are stepped over, so one that happens to equal 0x01
      // is not turned into a blank.
      p += trail;
      continue;
    }
    if (*p == '\x01') *p = ' ';
  }
  std::size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';

  // Taking and releasing are separate flags, so a caller can take the lock with its first line and
  // release it with its last to keep a group together. After a call with only the take flag the
  // lock is still held.
  const uint32_t lock = flags & (kZRSAppLogLockTake | kZRSAppLogLockRelease);
  if ((lock & kZRSAppLogLockTake) != 0) ZRSLibLock(&g_zrsApp.displayLock, 0);
  ZRSAppDisplayText(line);
  if ((lock & kZRSAppLogLockRelease) != 0) ZRSLibUnlock(&g_zrsApp.displayLock, 0);

  // The trace copy begins with the marker; the time stamp is the trace's own.
  constexpr std::size_t kStamp = 14;  // "%c %06d.%03d: "
  std::string comment(1, marker);
  comment += ' ';
  // The stamp's 14 columns are left out. An empty text has lost the stamp's last blank to the
  // trimming above, so n is 13 and nothing is appended.
  if (n > kStamp) comment.append(line + kStamp);
  return ZRSCommSendComment(&g_zrsApp.acb, 0, comment.c_str(), ".\\ZRSAppS", 2191);
}

int32_t ZRSAppDumpList(uint32_t flags, const void* body, int32_t length, const SecsHeader* header) {
  ZRSAppDisplayLockGuard hold;
  MssgCursor& mc = cursor(1);
  // The low two bits of flags give the direction and the bits in 0xF4 go to the parser unchanged.
  // Bits 0x200, 0x400 and 0x8000 are used only here, to leave out the items, the title and the
  // closing brackets.
  const uint32_t open = directionFlags(static_cast<int32_t>(flags & 3)) | kMssgIdentify | (flags & 0xF4);
  char name[kZRSAppNameSize] = {};
  const int32_t r = ZRSCommMssgParseOpen(&mc, open, body, length, &g_zrsApp.acb, header, name);
  if (r < 0) {
    ZRSAppDisplay(1, "SECS Message format error (%d)", r);
    return r;
  }
  if ((flags & 0x400) == 0) {
    if (name[0] != '\0') {
      ZRSAppDisplay(1, "  %s", name);
    } else {
      const int32_t stream = header != nullptr ? header->stream & 0x7F : 0;
      const int32_t function = header != nullptr ? header->function : 0;
      ZRSAppDisplay(1, "  S%dF%d", stream, function);
    }
  }
  int32_t result = 0;
  if ((flags & 0x200) == 0) {
    const uint32_t notation = (flags >> 4) & 7;
    // Only notations 2 and 4 get closing brackets; for example flags of 0x20 select notation 2.
    const bool closing = (notation == 2 || notation == 4) && (flags & 0x8000) == 0;
    auto close = [](int32_t from, int32_t to) {
      for (int32_t level = from; level >= to; --level) {
        // An empty string padded to twice the level gives the indent, so level 3 puts the bracket
        // after 6 blanks.
        ZRSAppDisplay(1, "%*s>", 2 * level, "");
      }
    };
    int32_t previous = 0;
    char text[1024];
    for (;;) {
      uint32_t form = 0;
      int32_t count = 0;
      text[0] = '\0';
      const int32_t depth =
          ZRSCommMssgGetItemText(&mc, open | 0x4000, body, &form, &count, text, sizeof text);
      if (depth < 0) {
        // E_NODATA is the normal end of the message. Any other negative depth is reported and
        // becomes the result, but the parser is still closed below.
        if (depth != E_NODATA) {
          const char* reason = "Any message structure error";
          if (depth == E_INVAL) reason = "Illegal format code appeared";
          if (depth == E_ILSEQ) reason = "Length byte size = 0";
          if (depth == E_2BIG) reason = "Item size exceed total message size";
          if (depth == E_NOSPC) reason = "Data access buffer allocate error";
          ZRSAppDisplay(1, "  MESSAGE STRUCTURE ERROR (%d) [%s]  form=%03o #item=%d", depth, reason,
                        form & 0xFF, count);
          result = depth;
        }
        break;
      }
      // A drop in depth ends every list in between: going from depth 3 to 1 closes levels 3 and 2.
      if (closing && depth < previous) close(previous, depth + 1);
      ZRSAppDisplay(1, "  %s", text);
      // An empty list has no items below it, so no later drop in depth would close it; its bracket
      // is printed at once.
      if (closing && (form & 0xFF) == 0 && count == 0) {
        ZRSAppDisplay(1, "%*s>", 2 * depth + 2, "");
      }
      previous = depth;
    }
    if (closing) close(previous, 1);
  }
  ZRSCommMssgParseClose(&mc, 0, body);
  return result;
}

int32_t ZRSAppDumpHex(const SecsHeader* header, const void* body, int32_t length) {
  ZRSAppDisplayLockGuard hold;
  const bool wide = (zrs_field::load(g_zrsApp.acb.trcttype) & 0x08) != 0;
  const int32_t perLine = wide ? 20 : 16;
  // The column follows from the line width: 8 for the offset, 3 for each byte and 3 gaps between
  // the four groups. That is 8 + 48 + 3 = 59 for 16 bytes and 8 + 60 + 3 = 71 for 20.
  const std::size_t colon = wide ? 71 : 59;

  // Bytes of one line from column 8, in groups of a quarter line.
  auto putBytes = [perLine](std::string& out, const uint8_t* bytes, int32_t n) {
    char hex[4];
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0 && i % (perLine / 4) == 0) out += ' ';
      std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
      out += hex;
    }
  };
  auto trimOut = [](std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    ZRSAppDisplayText(out.c_str());
  };

  SecsHeader wire{};
  if (header != nullptr) wire = *header;
  // The two-byte fields are swapped in a local copy where the host's byte order calls for it, so
  // the caller's header stays unchanged.
  if (ZRWByteNeedSwap() != 0) {
    wire.devid = ZRWByteSwapU16(wire.devid);
    wire.srcid = ZRWByteSwapU16(wire.srcid);
    wire.xid = ZRWByteSwapU16(wire.xid);
  }
  uint8_t head[sizeof(SecsHeader)];
  std::memcpy(head, &wire, sizeof head);
  std::string out = "  Head: ";
  putBytes(out, head, static_cast<int32_t>(sizeof head));
  trimOut(out);

  const auto* bytes = static_cast<const uint8_t*>(body);
  // Without a body the dump consists of the header line alone.
  if (bytes == nullptr) return 0;
  for (int32_t offset = 0; offset < length; offset += perLine) {
    const int32_t n = std::min(perLine, length - offset);
    char lead[16];
    std::snprintf(lead, sizeof lead, "%6d: ", offset);
    out = lead;
    putBytes(out, bytes + offset, n);
    // Pads a short last line so that its text column starts where it does on full lines.
    out.resize(colon, ' ');
    out += ':';
    for (int32_t i = 0; i < n; ++i) {
      if (i == perLine / 2) out += ' ';
      const uint8_t c = bytes[offset + i];
      out += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    }
    trimOut(out);
  }
  return 0;
}
