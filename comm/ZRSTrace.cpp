// The communication trace: event lines, names, item lines and hex dumps of
// every message, and the trace port and callback that receive each line.

#include "ZRSTrace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ZRNOptions.h"
#include "ZRNTCPClient.h"
#include "ZRNTCPIo.h"
#include "ZRSCommError.h"
#include "ZRSMDMssg.h"
#include "ZRWLib.h"
#include "ZRWSleep.h"
#include "ZRWTextOut.h"
#include "ZRWTrace.h"

namespace {

constexpr int32_t kEventLineSize = 256;
constexpr int32_t kNameMax = 63;           // characters of a name appended to an event line
constexpr int32_t kItemLineMax = 2008;     // indent and item text of one item line
constexpr int32_t kPortLineMax = 2047;     // bytes of one trace-port line, newline included
constexpr int32_t kPortSendLimitMs = 200;  // a viewer that does not read costs at most this
constexpr int32_t kPortConnectMaxMs = 1000;
constexpr int32_t kLinkTestDeeper = 5;
constexpr int32_t kNameLineIndent = 2;

// Print flags of the lines (line flags of the trace file).
constexpr int32_t kFlagsEventLine = 0x90;  // text as is, '+' after the time
constexpr int32_t kFlagsOtherLine = 0x80;
constexpr int32_t kFlagsFollowLine = 0xa0;  // text as is, '-' after the time

constexpr int32_t kDumpLineFlags = kZRWDumpModeMask | kZRWDumpMbChars | kZRWDumpWide;

using zrs_field::load;

// The socket number of the frame whose lines the trace's writer composes
// (-1: the block's current one).
thread_local int32_t tFrameSd = -1;
// ---------------------------------------------------------------------------
// Bounded text building

class Text {
 public:
  Text(char* buffer, std::size_t size) : buf_(buffer), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (size_ == 0 || len_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf_ + len_, size_ - len_, format, args);
    va_end(args);
    if (n > 0) len_ = std::min(len_ + static_cast<std::size_t>(n), size_ - 1);
  }
  // Appends through a ZRWTextOut (no trip through printf), cut as add cuts.
  template <typename Compose>
  void compose(Compose&& f) {
    if (size_ == 0) return;
    ZRWTextOut out(buf_, size_, len_);
    f(out);
    len_ = out.Length();
  }
  std::size_t len() const { return len_; }

 private:
  char* buf_;
  std::size_t size_;
  std::size_t len_ = 0;
};

// Copies a text field that another thread may rewrite (a reload, the peer of
// a new connection) into a local, terminated copy.
template <std::size_t N>
void copyField(char (&out)[N], const char* field, std::size_t fieldSize) {
  zrs_field::loadText(out, N, field, fieldSize);
}

// "S%dF%d" of a header (the W-bit left out).
void sfText(char* out, std::size_t size, const SecsHeader& header) {
  ZRWTextOut(out, size).Char('S').Dec(header.stream & 0x7f).Char('F').Dec(header.function);
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Replaces control characters in text[0..length) so that a host name, a
// comment or an item value can never start a line of its own.
void replaceControls(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (isControl(static_cast<unsigned char>(text[i]))) text[i] = '.';
  }
}

// Whether any of the eight bytes of word is below 0x20 (a tab too) or 0x7f.
bool mayHoldControl(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;
  const uint64_t del = word ^ (kOnes * 0x7f);
  return (below | ((del - kOnes) & ~del & kHighs)) != 0;
}

// Length of the text without its trailing run of line ends.
std::size_t bodyLength(const char* text, std::size_t length) {
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return length;
}

// ---------------------------------------------------------------------------
// Block settings

bool sinkOpen(const ControlBlock* acb) {
  if (load(acb->fnctrc) != nullptr) return true;
  if (load(acb->tcb.socket) > 0) return true;
  return load(acb->trcthost[0]) != '\0' && load(acb->trctport) != 0;
}

// The gate of the port and the callback.
bool gateOpen(const ControlBlock* acb, int32_t level) {
  return level <= load(acb->trctlevel) && sinkOpen(acb);
}

// Whether a line of the level reaches anything at all.
bool wanted(ControlBlock* acb, int32_t level) {
  return gateOpen(acb, level) || ZRWTraceWants(&acb->trct, level) != 0;
}

enum class Link { Serial, Secs1Tcp, Hsms };

Link linkOf(const ControlBlock* acb) {
  switch (load(acb->secsmode) & 3) {
    case 0:
      return Link::Serial;
    case 2:
      return Link::Secs1Tcp;
    default:
      return Link::Hsms;
  }
}

// The trace lock, held for a scope when it can be had. A block whose lock is
// not made yet (during the controller's open) has one thread only.
class TraceLock {
 public:
  explicit TraceLock(ControlBlock* acb) : lock_(&acb->lktrace) {
    held_ = ZRSLibLock(lock_, 0) == 0;
  }
  ~TraceLock() {
    if (held_) ZRSLibUnlock(lock_, 0);
  }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
  bool held() const { return held_; }

 private:
  ZRWLockRecord* lock_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Trace port: the seconds-clock time of the last failed attempt lives in the
// context's spare bytes (0 = none).

int64_t lastAttempt(const ControlBlock* acb) {
  int64_t t = 0;
  static_assert(sizeof acb->tcb.reserved >= sizeof t);
  std::memcpy(&t, acb->tcb.reserved, sizeof t);
  return t;
}

void setLastAttempt(ControlBlock* acb, int64_t t) {
  std::memcpy(acb->tcb.reserved, &t, sizeof t);
}

void markFailedAttempt(ControlBlock* acb) {
  // 0 means "none", so an attempt in the very first second counts as 1.
  setLastAttempt(acb, std::max<int64_t>(ZRWSleepSecondsClock(), 1));
}

bool portConfigured(const ControlBlock* acb) {
  return load(acb->trcthost[0]) != '\0' && load(acb->trctport) != 0;
}

void closePort(ControlBlock* acb) {
  if (load(acb->tcb.socket) > 0) ZRNTCPIoClose(&acb->tcb, 0);
}

// ---------------------------------------------------------------------------
// Definition names

// Names a message by the first definition of its stream and function in the
// controller's table. Identification by the body, when the definition layer
// offers it through the codec's hooks, runs first (in ZRSMssgParseOpen) and
// its name wins; this look-up only serves when that gave none.
bool definitionNameBySf(ControlBlock* acb, const SecsHeader& header, char* name,
                        std::size_t size) {
  const MDTable& table = acb->mdt[1];
  if (ZRSMDMssgCheckTag(&table) != 0 || table.mssgs == nullptr) return false;
  const int32_t sf = ((header.stream & 0x7f) << 8) | header.function;
  const int32_t count = std::min(table.cmssg, table.xmssg);
  for (int32_t i = 0; i < count; ++i) {
    const MDMssgDef& def = table.mssgs[i];
    if (def.sf == sf && def.name[0] != '\0') {
      std::snprintf(name, size, "%.*s", static_cast<int>(sizeof def.name), def.name);
      return true;
    }
  }
  return false;
}

// The header in the wire order of the link: HSMS swaps the words at bytes 0,
// 6 and 8; SECS-I also carries the block word big-endian at bytes 4-5.
void wireHeader(const ControlBlock* acb, const SecsHeader& header, uint8_t out[10]) {
  const auto put16 = [&](int at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v & 0xff);
  };
  put16(0, header.devid);
  out[2] = header.stream;
  out[3] = header.function;
  if (linkOf(acb) == Link::Hsms) {
    out[4] = header.ptype;
    out[5] = header.stype;
  } else {
    put16(4, ZRSMssgHeaderBlock(header));
  }
  put16(6, header.srcid);
  put16(8, header.xid);
}

// The line that closes a list: width blanks and '>' (size: kItemLineMax + 8
// bytes at least).
void closeText(char* text, std::size_t size, int32_t width) {
  const auto blanks = static_cast<std::size_t>(std::clamp(width, 0, kItemLineMax));
  ZRWTextOut(text, size).Fill(' ', blanks).Char('>');
}

const char* structureErrorText(int32_t result) {
  switch (result) {
    case -22:
      return "Illegal format code appeared";
    case -42:
      return "Length byte size = 0";
    case -7:
      return "Data size exceed total message size";
    case -28:
      return "Data access buffer allocate error";
    default:
      return "Any message structure error";
  }
}

// The item lines of a message that go to the trace file alone (neither the
// trace port nor the callback takes lines of their level): gathered, and
// handed to the file a run at a time, composed together. Each line is the
// one ZRSTracePrint would write.
class FileLines {
 public:
  FileLines(ControlBlock* acb, int32_t level, const char* tag, const char* source, int32_t line)
      : acb_(acb), level_(level), tag_(tag), source_(source), line_(line) {
    // The thread's own run buffer, kept from message to message (a run
    // started while the thread's buffer is in use takes a buffer of its own).
    thread_local std::unique_ptr<char[]> kept;
    thread_local bool busy = false;
    if (!busy) {
      if (!kept) kept.reset(new (std::nothrow) char[kBufferBytes]);
      if (kept) {
        busy = true;
        busy_ = &busy;
        texts_ = kept.get();
        return;
      }
    }
    own_.reset(new (std::nothrow) char[kBufferBytes]);
    texts_ = own_.get();
  }
  ~FileLines() {
    Flush();
    if (busy_ != nullptr) *busy_ = false;
  }
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;

  // false without memory for the run (the lines are then printed one by one).
  bool ok() const { return texts_ != nullptr; }

  // Where the next line's text may be composed in place: room for
  // kTextMax bytes and the NUL.
  char* Slot() { return texts_ + used_; }
  static constexpr std::size_t kTextMax = kItemLineMax + 8;

  // Adds one line's text (at most kTextMax bytes are kept).
  void Add(const char* text) {
    const std::size_t total = ::strnlen(text, kTextMax);
    std::memcpy(Slot(), text, total);
    Slot()[total] = '\0';
    Commit();
  }

  // Takes the text composed in Slot() as the next line, its control
  // characters replaced as ZRSTracePrint replaces them.
  void Commit() {
    char* out = Slot();
    const std::size_t total = ::strnlen(out, kTextMax);
    out[total] = '\0';
    const std::size_t body = bodyLength(out, total);
    // Eight bytes at a time: only a word that may hold one is looked at
    // byte by byte.
    std::size_t i = 0;
    for (; i + 8 <= body; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, out + i, sizeof word);
      if (mayHoldControl(word)) replaceControls(out + i, 8);
    }
    replaceControls(out + i, body - i);
    used_ += total + 1;
    if (used_ >= kRunBytes) Flush();
  }
  // Hands the lines gathered so far to the file.
  void Flush() {
    if (used_ == 0) return;
    // Under the trace's lock, as each line of ZRSTracePrint is.
    const int locked = ZRWTraceLock(&acb_->trct);
    ZRWTracePrintLines(source_, line_, nullptr, &acb_->trct, kFlagsFollowLine, level_, tag_, texts_, used_);
    if (locked != -9) ZRWTraceUnlock(&acb_->trct);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kRunBytes = 64 * 1024;
  static constexpr std::size_t kBufferBytes = kRunBytes + kTextMax + 1;
  ControlBlock* acb_;
  int32_t level_;
  const char* tag_;
  const char* source_;
  int32_t line_;
  char* texts_ = nullptr;
  std::size_t used_ = 0;
  bool* busy_ = nullptr;
  std::unique_ptr<char[]> own_;
};

// A parse cursor for the trace of one message: the thread's own, kept from
// message to message (a cursor holds a 64 KiB value buffer), or a fresh one
// while the thread's is in use (a trace written from inside another trace's
// parse, through the trace callback). get() is null without memory.
class TraceCursor {
 public:
  TraceCursor() {
    thread_local std::unique_ptr<MssgCursor> kept;
    thread_local bool busy = false;
    if (!busy) {
      if (!kept) kept.reset(new (std::nothrow) MssgCursor);
      if (kept) {
        busy = true;
        busy_ = &busy;
        mc_ = kept.get();
        return;
      }
    }
    own_.reset(new (std::nothrow) MssgCursor);
    mc_ = own_.get();
  }
  ~TraceCursor() {
    if (busy_ != nullptr) *busy_ = false;
  }
  TraceCursor(const TraceCursor&) = delete;
  TraceCursor& operator=(const TraceCursor&) = delete;
  MssgCursor* get() const { return mc_; }

 private:
  MssgCursor* mc_ = nullptr;
  bool* busy_ = nullptr;
  std::unique_ptr<MssgCursor> own_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Tables

const char* ZRSTraceEventName(uint32_t kind) { return ZRSTraceEventNames[kind & kZRSEventKindMask]; }

uint32_t ZRSTraceKind(uint32_t event) {
  const uint32_t kind = event & kZRSEventKindMask;
  return kind >= kZRSEventSendS9F1 && kind <= kZRSEventSendS9F9 ? kZRSEventSend : kind;
}

const char* ZRSTraceKindTag(uint32_t kind) {
  switch (ZRSTraceKind(kind)) {
    case kZRSEventReceive:
      return "RX";
    case kZRSEventSend:
      return "SX";
    default:
      return "CT";
  }
}

const char* ZRSTraceControlName(uint32_t stype) {
  static constexpr const char* kNames[10] = {
      "",
      "Select   Request ",
      "Select   Response",
      "Deselect Request ",
      "Deselect Response",
      "LinkTest Request ",
      "LinkTest Response",
      "Reject   Request ",
      "",
      "Separate Request ",
  };
  return stype < 10 ? kNames[stype] : "";
}

// ---------------------------------------------------------------------------
// Event text: the steps of one event's line

namespace {

// What an event line shows: the event (kind), the name after the colon
// (suffix; the kind's own when they are equal), the "[ERROR] " prefix, and the
// length or result n.
struct EventWords {
  uint32_t kind;
  uint32_t suffix;
  const char* prefix;
  int32_t n;
};

// Results that name an event of their own become that event, shown as an
// error with the length 0; so are the error events themselves.
EventWords classifyEvent(uint32_t event, int32_t n) {
  EventWords words{ZRSTraceKind(event), ZRSTraceKind(event), "", n};
  bool remapped = true;
  switch (n) {
    case E_NODEV:
      words.kind = words.suffix = kZRSEventIllDevice;
      break;
    case E_2BIG:
      words.kind = words.suffix = kZRSEventMssgTooBig;
      break;
    case E_FAULT:
      words.kind = words.suffix = kZRSEventUnexpMssg;
      break;
    default:
      remapped = n <= E_ILLBLOCK && n >= E_RETRYOVER;
      if (remapped) words.suffix = static_cast<uint32_t>(-n - 960);
      break;
  }
  if (remapped) {
    words.prefix = "[ERROR] ";
    words.n = 0;
  }
  if ((words.kind >= kZRSEventIllBlock && words.kind <= kZRSEventRetryOver) ||
      (words.kind >= kZRSEventIllDevice && words.kind <= kZRSEventProtocol)) {
    words.prefix = "[ERROR] ";
  }
  return words;
}

// The link's fields a line shows, read once.
struct LinkFields {
  Link link;
  char sdevice[kZRSNameSize];
  char ahost[kZRSNameSize];
  int32_t port;
  int32_t sd;  // the frame's socket while one is traced, else the trace's
};

LinkFields linkFields(const ControlBlock* acb) {
  LinkFields fields{};
  fields.link = linkOf(acb);
  copyField(fields.sdevice, acb->sdevice, sizeof acb->sdevice);
  copyField(fields.ahost, acb->ahost, sizeof acb->ahost);
  fields.port = load(acb->port);
  fields.sd = tFrameSd >= 0 ? tFrameSd : load(acb->trcsd);
  return fields;
}

// A failed step: the normalised code, the result and the system's error, and
// the error positions.
void addErrorLine(Text& out, const ControlBlock* acb, const LinkFields& f, const char* eventName,
                  int32_t n) {
  const int32_t code = ZRSCommNormError(n);
  const int32_t osError = -ZRSLibLastError();
  const int32_t eps0 = load(acb->xeps0);
  const int32_t eps1 = load(acb->xeps1);
  const int32_t eps2 = load(acb->xeps2);
  if (f.link == Link::Serial) {
    out.add("%s%-10s [%-22s:%5d] (%d.%d.%d) .. on %d,%d,%d", "[ERROR] ", eventName, f.sdevice, f.sd,
            code, n, osError, eps0, eps1, eps2);
  } else {
    out.add("%s%-10s [%-15s:%6d:%5d] (%d.%d.%d) .. on %d,%d,%d", "[ERROR] ", eventName,
            f.link == Link::Secs1Tcp ? f.sdevice : f.ahost, f.port, f.sd, code, n, osError, eps0,
            eps1, eps2);
  }
}

// A message's line up to its suffix: "LEN:" or "L:" with the length, the
// device, the type (HSMS) or block (SECS-I) and the system bytes. Composed
// without printf: it is written for every message sent and received while
// the trace is on.
void addMessageLine(Text& out, const ControlBlock* acb, const LinkFields& f, const EventWords& words,
                    const char* eventName, const SecsHeader& header) {
  const char w = (header.stream & 0x80) != 0 ? 'W' : ' ';
  char sf[16];
  sfText(sf, sizeof sf, header);
  // The pieces both links' lines share: " DEV:0x%04hx %c %-8s" and
  // " SBT:0x%04x.%04x :%5d".
  const auto device = [&](ZRWTextOut& o) {
    o.Put(" DEV:0x").Hex(header.devid, 4).Char(' ').Char(w).Char(' ').Str(sf, 8, true);
  };
  const auto systemBytes = [&](ZRWTextOut& o) {
    o.Put(" SBT:0x").Hex(header.srcid, 4).Char('.').Hex(header.xid, 4).Put(" :").Dec(f.sd, 5);
  };
  const int32_t n = words.n;
  char length[16];
  if (n >= 10000) {
    ZRWTextOut(length, sizeof length).Put("L:").Dec(n, 6);
  } else {
    ZRWTextOut(length, sizeof length).Put("LEN:").Dec(n, 4);
  }
  if (f.link == Link::Hsms) {
    char peer[kZRSNameSize + 24] = "";
    if (words.kind == kZRSEventConnected || words.kind == kZRSEventNotConnect) {
      std::snprintf(peer, sizeof peer, "[%-15s:%d]", f.ahost, f.port);
    }
    // "%s%-10s %s %s DEV:0x%04hx %c %-8s P:%d S:%d SBT:0x%04x.%04x :%5d"
    out.compose([&](ZRWTextOut& o) {
      o.Put(words.prefix).Str(eventName, 10, true).Char(' ').Put(peer).Char(' ').Put(length);
      device(o);
      o.Put(" P:").Dec(header.ptype).Put(" S:").Dec(header.stype);
      systemBytes(o);
    });
    return;
  }
  uint16_t block = ZRSMssgHeaderBlock(header);
  if (words.kind == kZRSEventSend && block == 0) {
    int32_t blocks = n <= 0 ? 1 : (n - 1) / 244 + 1;
    if (blocks == 1 && (load(acb->devmode) & zrs_bits::kDevBlockOneNumbered) == 0) blocks = 0;
    block = static_cast<uint16_t>(0x8000 | (blocks & 0x7fff));
  }
  const char e = (block & 0x8000) != 0 ? 'E' : ' ';
  // "%s%-10s  %s DEV:0x%04hx %c %-8s %c BLK:%5d SBT:0x%04x.%04x :%5d"
  out.compose([&](ZRWTextOut& o) {
    o.Put(words.prefix).Str(eventName, 10, true).Put("  ").Put(length);
    device(o);
    o.Char(' ').Char(e).Put(" BLK:").Dec(block & 0x7fff, 5);
    systemBytes(o);
  });
}

// What follows a message's line: the event a result named, an HSMS control
// message's name and status, or the message's name.
void addMessageSuffix(Text& out, const LinkFields& f, const EventWords& words,
                      const SecsHeader& header, const char* name) {
  if (words.suffix != words.kind) {
    out.add(": %s", ZRSTraceEventName(words.suffix));
  } else if (f.link == Link::Hsms && header.ptype == 0 && header.stype >= 1 && header.stype <= 9) {
    out.add(": %s (0x%04x)", ZRSTraceControlName(header.stype), header.devid);
    if (header.stype == 2 || header.stype == 4 || header.stype == 7) {
      out.add(" Stat=%d", header.function);
    }
  } else if (words.kind <= kZRSEventSend && name[0] != '\0') {
    out.compose([&](ZRWTextOut& o) { o.Put(": ").Str(name); });
  }
}

// A state event: the link, then "OK." or the event a result named.
void addStateLine(Text& out, const LinkFields& f, const EventWords& words, const char* eventName) {
  if (f.link == Link::Serial) {
    out.add("%s%-10s [%-22s:%5d]", words.prefix, eventName, f.sdevice, f.sd);
  } else {
    out.add("%s%-10s [%-15s:%6d:%5d]", words.prefix, eventName,
            f.link == Link::Secs1Tcp ? f.sdevice : f.ahost, f.port, f.sd);
  }
  if (words.suffix == words.kind) {
    out.add("  OK.");
  } else {
    out.add(": %s", ZRSTraceEventName(words.suffix));
  }
}

}  // namespace

int32_t ZRSTraceEventText(ControlBlock* acb, uint32_t event, const SecsHeader* header,
                          char* buffer, int32_t size, int32_t n) {
  if (acb == nullptr || buffer == nullptr || size <= 0) return E_INVAL;

  // The name is read before the buffer is written over.
  char name[kNameMax + 1] = {};
  if ((event & kZRSEventNameGiven) != 0) {
    ZRWTextOut(name, sizeof name).Str(buffer, 0, false, kNameMax);  // "%.*s"
  }
  const EventWords words = classifyEvent(event, n);
  const LinkFields fields = linkFields(acb);
  const char* eventName = ZRSTraceEventName(words.kind);

  Text out(buffer, static_cast<std::size_t>(size));
  bool blankLines = false;
  if (words.n < 0) {
    addErrorLine(out, acb, fields, eventName, words.n);
  } else if (header != nullptr && (words.kind <= kZRSEventSend ||
                                   (words.kind >= 10 && words.kind <= kZRSEventSendS9F9))) {
    addMessageLine(out, acb, fields, words, eventName, *header);
    addMessageSuffix(out, fields, words, *header, name);
  } else {
    addStateLine(out, fields, words, eventName);
    blankLines = (words.kind == kZRSEventShutdown || words.kind == kZRSEventTerminate) &&
                 (event & kZRSEventBlankLines) != 0;
  }
  // Host names, device names and definition names never break the line.
  replaceControls(buffer, out.len());
  if (blankLines) out.add("%s", (load(acb->trctattr) & 0x8000) != 0 ? "\r\n\r\n\r\n" : "\n\n\n");
  return static_cast<int32_t>(out.len());
}

// ---------------------------------------------------------------------------
// SECS-I characters and blocks

int32_t ZRSTraceSECS1Text(ControlBlock* /*acb*/, uint32_t what, const uint8_t* bytes,
                          char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return E_INVAL;
  buffer[0] = '\0';
  if (bytes == nullptr) return 0;
  static constexpr const char* kDirections[4] = {"Control", "Receive", "Send", "Control"};
  const uint32_t direction = what & 3;
  const char* d = kDirections[direction];
  Text out(buffer, static_cast<std::size_t>(size));
  switch ((what >> 4) & 3) {
    case 0: {
      out.add("%-8s:%02x", d, bytes[0]);
      const char* mark = nullptr;
      switch (bytes[0]) {
        case 0x01: mark = ":SOH"; break;
        case 0x02: mark = ":STX"; break;
        case 0x03: mark = ":ETX"; break;
        case 0x04: mark = ":EOT"; break;
        case 0x05: mark = ":ENQ"; break;
        case 0x06: mark = ":ACK"; break;
        case 0x15: mark = ":NAK"; break;
        case 0x16: mark = ":SYN"; break;
        case 0x1b: mark = ":ESC"; break;
        default: break;
      }
      if (mark != nullptr) out.add("%s", mark);
      break;
    }
    case 1:
      out.add("%-8s:%02x:LEN=%4d", d, bytes[0], bytes[0]);
      break;
    case 2: {
      const bool receive = direction == 1;
      const int32_t length = bytes[0];
      const uint8_t* h = bytes + 1;
      const uint8_t* sum = bytes + 1 + length;
      out.add("%-8s%c%02x:LEN=%4d%c    0x%02x%02x   0x%02x%02x   0x%02x%02x          "
              "0x%02x%02x.%02x%02x:0x%02x%02x",
              d, receive ? '(' : ':', bytes[0], length, receive ? ')' : ':', h[0], h[1], h[2], h[3],
              h[4], h[5], h[6], h[7], h[8], h[9], sum[0], sum[1]);
      break;
    }
    default:
      break;
  }
  return static_cast<int32_t>(out.len());
}

// ---------------------------------------------------------------------------
// Stamp, port and lines

int32_t ZRSTraceStamp(ControlBlock* acb, TraceLineRecord* record, uint32_t kind,
                      const char* text) {
  if (record == nullptr) return E_INVAL;
  int32_t date = 0;
  int32_t time = 0;
  int32_t ms = 0;
  // One reading gives every field, so no part of the stamp can belong to
  // the next second or day.
  const int64_t reading = ZRWTraceReadClock(&date, &time, &ms);
  *record = TraceLineRecord{kind, date, time, ms % 1000, text};
  if (acb != nullptr) ZRWTraceSetStamp(&acb->trct, reading / 1000, ms);
  return 0;
}

int32_t ZRSTracePortOpen(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const TraceLock lock(acb);
  if (!portConfigured(acb)) {
    // A link left from before a reload that took the viewer away goes too.
    closePort(acb);
    return 1;
  }
  if (load(acb->tcb.socket) > 0) return 0;

  char host[kZRSNameSize];
  copyField(host, acb->trcthost, sizeof acb->trcthost);
  const int32_t port = load(acb->trctport);
  const uint32_t family = (load(acb->secsmode) & zrs_bits::kSecsIPv6) != 0 ? kZRNFamilyIPv6 : kZRNFamilyIPv4;
  int rc = ZRNTCPClientSocket(&acb->tcb, family, host);
  if (rc >= 0) {
    const int64_t t5 = load(acb->t5);
    const int32_t ms = t5 > 0 ? static_cast<int32_t>(std::min<int64_t>(t5 * 1000, kPortConnectMaxMs))
                              : kPortConnectMaxMs;
    rc = ZRNTCPClientConnect(&acb->tcb, 0, nullptr, port, ms);
  }
  if (rc < 0) {
    closePort(acb);
    // A host that does not resolve waits as long as one that refuses, so
    // that no traced line pays for a name look-up.
    markFailedAttempt(acb);
    return rc;
  }
  // A viewer that stops reading must not hold up the thread that traces.
  ZRNOptionsSendTimeout(&acb->tcb, kPortSendLimitMs);
  setLastAttempt(acb, 0);
  return 0;
}

int32_t ZRSTracePortClose(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const TraceLock lock(acb);
  closePort(acb);
  setLastAttempt(acb, 0);
  return 0;
}

int32_t ZRSTracePortSend(ControlBlock* acb, const TraceLineRecord* record, int32_t level,
                         uint32_t kind, const char* text) {
  if (acb == nullptr || record == nullptr) return E_INVAL;
  const TraceLock lock(acb);
  if (load(acb->tcb.socket) <= 0) {
    if (!portConfigured(acb)) return 1;
    const int64_t last = lastAttempt(acb);
    if (last != 0 && ZRWSleepSecondsClock() - last <= load(acb->inter3)) return 1;
    if (ZRSTracePortOpen(acb) != 0) return 1;
  } else if (!portConfigured(acb)) {
    // A reload took the viewer away.
    ZRSTracePortClose(acb);
    return 1;
  }

  char line[kPortLineMax + 1];
  const int prefix = std::snprintf(line, sizeof line, "%06d.%06d.%03d:%2d:%2d:",
                                   record->date % 1000000, record->time, record->ms, level,
                                   static_cast<int>(kind));
  const int room = std::max(0, kPortLineMax - 1 - prefix);
  const int n = std::snprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix),
                              "%.*s\n", room, text != nullptr ? text : "");
  const int32_t length = prefix + n;
  const int sent = ZRNTCPIoSend(&acb->tcb, 0, line, length);
  if (sent != length) {
    // A half line would glue itself to the next one: the link goes, and the
    // next attempt waits INTER3 like any other.
    closePort(acb);
    markFailedAttempt(acb);
    return sent < 0 ? sent : kZRNErrFailed;
  }
  return 0;
}

int32_t ZRSTracePrint(const char* source, int32_t line, const char* id, ControlBlock* acb,
                      int32_t flags, int32_t level, uint32_t kind, const char* tag,
                      const char* text) {
  if (acb == nullptr) return E_INVAL;
  if (text == nullptr) text = "";
  const bool gate = gateOpen(acb, level);
  const bool toFile = ZRWTraceWants(&acb->trct, level) != 0;
  if (!gate && !toFile) return 0;

  // Control characters inside a text (a comment, an item value) are
  // replaced; only the line ends that close a text are kept.
  std::string clean;
  const std::size_t total = std::strlen(text);
  const std::size_t body = bodyLength(text, total);
  if (std::any_of(text, text + body, [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    clean.assign(text, total);
    replaceControls(clean.data(), body);
    text = clean.c_str();
  }

  TraceLineRecord record{};
  // The trace's own lock keeps the stamp for this line: no other line can
  // take it, and an unused stamp is cleared before anyone else writes.
  const int locked = ZRWTraceLock(&acb->trct);
  if (gate) ZRSTraceStamp(acb, &record, kind, text);
  const int32_t rc = toFile ? ZRWTracePrint(source, line, id, &acb->trct, flags & ~kZRWTraceLiteral,
                                            level, tag, "%s", text)
                            : 0;
  if (gate) ZRWTraceSetStamp(&acb->trct, 0, 0);
  if (locked != -9) ZRWTraceUnlock(&acb->trct);

  if (gate) {
    ZRSTracePortSend(acb, &record, level, kind, text);
    const ZRSTraceCallback callback = load(acb->fnctrc);
    if (callback != nullptr) callback(load(acb->fnctrcarg), &record);
  }
  return rc;
}

int32_t ZRSTraceDump(const char* source, int32_t line, const char* id, ControlBlock* acb,
                     int32_t flags, int32_t level, uint32_t kind, const char* tag,
                     const char* label, const void* data, int32_t length) {
  if (acb == nullptr) return E_INVAL;
  if (data == nullptr || length <= 0) return 0;
  const bool gate = gateOpen(acb, level);
  const bool toFile = ZRWTraceWants(&acb->trct, level) != 0;
  if (!gate && !toFile) return 0;

  const int32_t limit = std::max<int32_t>(load(acb->trctxdump), 0);
  TraceLineRecord record{};
  const int locked = ZRWTraceLock(&acb->trct);
  ZRWTraceSetDumpLimit(&acb->trct, limit);
  // One stamp for every line of the dump, taken before the file lines.
  if (gate) ZRSTraceStamp(acb, &record, kind, nullptr);
  const int32_t rc =
      toFile ? ZRWTraceDump(source, line, id, &acb->trct, flags, level, tag, label, data, length) : 0;
  if (gate) ZRWTraceSetStamp(&acb->trct, 0, 0);
  if (locked != -9) ZRWTraceUnlock(&acb->trct);
  if (!gate) return rc;

  const ZRSTraceCallback callback = load(acb->fnctrc);
  int32_t position = 0;
  int32_t carry = 0;
  char text[kZRWDumpLineSize];
  for (bool first = true; position < length; first = false) {
    const int32_t start = position;
    const int nonZero = ZRWLibDumpLine(flags & kDumpLineFlags, label, data, length, &position, &carry,
                                       text, sizeof text);
    if (position <= start) break;  // no progress: never spin
    const bool last = position >= length;
    if (!first && !last && !(nonZero != 0 && (limit == 0 || start < limit))) continue;
    record.text = text;
    ZRSTracePortSend(acb, &record, level, kind, text);
    if (callback != nullptr) callback(load(acb->fnctrcarg), &record);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Item lines

int32_t ZRSTraceMssgItems(ControlBlock* acb, uint32_t typeFlags, const SecsHeader* header,
                          const void* data, int32_t length, int32_t level, uint32_t kind,
                          const char* tag, MssgCursor* cursor, const char* source, int32_t line) {
  if (acb == nullptr) return E_INVAL;
  const uint32_t trcttype = load(acb->trcttype);
  if (!wanted(acb, level) || data == nullptr || length <= 0) {
    if (cursor != nullptr) ZRSMssgParseClose(cursor, 0, data);
    return 0;
  }
  const int32_t indent = (trcttype & kZRSTrcNoIndent) != 0 ? 0 : 2;
  const int notation = static_cast<int>((typeFlags >> 4) & 7);

  uint32_t parseFlags = kMssgSecondTable;
  if ((typeFlags & kZRSTrcNames) != 0) {
    parseFlags = kind == kZRSEventReceive + kZRSTraceNameKind ? 0xb000u
                 : kind == kZRSEventSend + kZRSTraceNameKind  ? 0xa000u
                                                              : kMssgIdentify;
  }
  if ((trcttype & kZRSTrcContinue) != 0) parseFlags |= kMssgTextContinue;

  std::optional<TraceCursor> own;
  MssgCursor* mc = cursor;
  if (mc == nullptr) {
    own.emplace();
    if (own->get() == nullptr) return E_NOMEM;
    const int32_t rc = ZRSMssgParseOpen(own->get(), parseFlags, data, length, acb, header, nullptr);
    if (rc < 0) return rc;
    mc = own->get();
  }
  uint32_t itemFlags = (typeFlags & 0xf0) | parseFlags;
  if ((trcttype & kZRSTrcConvertText) != 0) itemFlags |= kMssgTextCharset;

  // Lines nothing but the file takes are composed together.
  std::optional<FileLines> fileLines;
  if (!gateOpen(acb, level)) {
    fileLines.emplace(acb, level, tag, source, line);
    if (!fileLines->ok()) fileLines.reset();
  }
  // Their lines are composed straight into the run (an item line moves
  // aside only for the closing lines that come before it).
  char closing[kItemLineMax + 8];
  const auto closeLine = [&](int32_t width) {
    if (fileLines) {
      closeText(fileLines->Slot(), FileLines::kTextMax + 1, width);
      fileLines->Commit();
    } else {
      closeText(closing, sizeof closing, width);
      ZRSTracePrint(source, line, nullptr, acb, kFlagsFollowLine, level, kind, tag, closing);
    }
  };

  char text[kItemLineMax + 1];
  int32_t open = 0;  // lists open after the last line
  int32_t items = 0;
  int32_t result = 0;
  for (;;) {
    uint32_t form = 0;
    int32_t count = 0;
    char* itemLine = fileLines ? fileLines->Slot() : text;
    std::memset(itemLine, ' ', static_cast<std::size_t>(indent));
    const int32_t depth = ZRSMssgGetItemText(mc, itemFlags, data, &form, &count, itemLine + indent,
                                             kItemLineMax + 1 - indent);
    if (depth < 0) {
      if (depth != E_NODATA) {
        result = depth;
        char error[256];
        std::snprintf(error, sizeof error, "MESSAGE STRUCTURE ERROR (%d) [%s]  form=%03o #item=%d",
                      depth, structureErrorText(depth), form & 0xff, items + 1);
        if (fileLines) fileLines->Flush();  // the lines before it come first
        ZRSTracePrint(source, line, nullptr, acb, kFlagsFollowLine, std::max(level - 3, 1), kind,
                      tag, error);
      }
      break;
    }
    if (notation >= 2 && open > depth) {
      if (itemLine != text) {
        std::memcpy(text, itemLine, ::strnlen(itemLine, kItemLineMax) + 1);
        itemLine = text;
      }
      for (; open > depth; --open) {
        closeLine(indent + open * 2 - 2);
      }
    }
    if (!fileLines) {
      ZRSTracePrint(source, line, nullptr, acb, kFlagsFollowLine, level, kind, tag, itemLine);
    } else if (itemLine == text) {
      fileLines->Add(itemLine);
    } else {
      fileLines->Commit();
    }
    ++items;
    const bool list = (form & 0xff) == kSecsFormatList;
    if (notation >= 2 && list && count == 0) {
      closeLine(indent + depth * 2);
    }
    open = depth + (list && count > 0 ? 1 : 0);
  }
  if (notation >= 2) {
    for (; open > 0; --open) closeLine(indent + open * 2 - 2);
  }
  fileLines.reset();
  ZRSMssgParseClose(mc, 0, data);
  return result;
}

int32_t ZRSTraceMssgItemsPlain(ControlBlock* acb, uint32_t typeFlags, const SecsHeader* header,
                               const void* data, int32_t length, int32_t level, uint32_t kind,
                               const char* tag, const char* source, int32_t line) {
  return ZRSTraceMssgItems(acb, typeFlags, header, data, length, level, kind, tag, nullptr, source,
                           line);
}

// ---------------------------------------------------------------------------
// One message or event

namespace {
thread_local ZRSTraceLater* tLater = nullptr;
}  // namespace

ZRSTraceLater::ZRSTraceLater(ControlBlock* acb) : hold_(acb), acb_(acb), outer_(tLater) {
  tLater = this;
}

ZRSTraceLater::~ZRSTraceLater() {
  Done();
  tLater = outer_;
}

void ZRSTraceLater::Done() { hold_.ReleaseAndWrite(); }

void ZRSTraceLater::Release() { hold_.Release(); }

namespace {

// What the trace's writer composes a frame's lines from: this head, then the
// frame's body.
struct DeferredFrame {
  ControlBlock* acb;
  uint32_t event;
  SecsHeader header;
  int32_t length;
  int32_t level;
  const char* source;  // a source file's name: static text
  int32_t line;
  int32_t sd;          // the socket the lines name, as it was at the frame
  bool hasData;
};

// Composes a frame's lines on the trace's writer thread.
void composeDeferred(const void* job, std::size_t bytes) {
  DeferredFrame f{};
  if (bytes < sizeof f) return;
  std::memcpy(&f, job, sizeof f);
  const char* body = static_cast<const char*>(job) + sizeof f;
  if (static_cast<std::size_t>(std::max(f.length, 0)) > bytes - sizeof f) return;
  tFrameSd = f.sd;
  ZRSTraceMssg(f.acb, f.event, &f.header, f.hasData ? body : nullptr, f.length, f.level, f.source, f.line);
  tFrameSd = -1;
}

}  // namespace

bool ZRSTraceLater::Defer(ControlBlock* acb, uint32_t event, const SecsHeader& header,
                          const void* data, int32_t length, int32_t level, const char* source,
                          int32_t line) {
  if (acb != acb_ || acb == nullptr || length < 0) return false;
  const DeferredFrame f{acb,  event, header, length, level, source, line, load(acb->trcsd),
                        data != nullptr};
  const std::size_t bodyBytes = data != nullptr ? static_cast<std::size_t>(length) : 0;
  return ZRWTraceReserveComposed(&acb->trct, composeDeferred, &f, sizeof f, data, bodyBytes) != 0;
}

int32_t ZRSTraceMssg(ControlBlock* acb, uint32_t event, const SecsHeader* header,
                     const void* data, int32_t length, int32_t level, const char* source,
                     int32_t line) {
  if (acb == nullptr) return E_INVAL;
  const int32_t givenLevel = level;
  const uint32_t kind = ZRSTraceKind(event);
  const char* tag = ZRSTraceKindTag(kind);
  const uint32_t plainEvent = (event & ~kZRSEventNameGiven) | kZRSEventBlankLines;
  char text[kEventLineSize] = {};

  const bool messageEvent = kind == kZRSEventReceive || kind == kZRSEventSend ||
                            (kind >= 10 && kind <= kZRSEventProtocol);
  if (!messageEvent) {
    const bool errorCopy = length < 0 && ZRWTraceWants(&acb->trce, 1) != 0;
    if (!wanted(acb, level) && !errorCopy) return 0;
    ZRSTraceEventText(acb, plainEvent, header, text, sizeof text, length);
    ZRSTracePrint(source, line, nullptr, acb, kFlagsOtherLine, level, kind, tag, text);
    if (errorCopy) ZRWTracePrint(source, line, nullptr, &acb->trce, 0, 1, tag, "%s", text);
    return 0;
  }

  const bool hsms = linkOf(acb) == Link::Hsms;
  if (header != nullptr && hsms && (kind == kZRSEventReceive || kind == kZRSEventSend) &&
      (header->stype == 5 || header->stype == 6)) {
    level += kLinkTestDeeper;
  }
  // Nothing is formatted for a line that goes nowhere.
  const bool errorCopy =
      (length < 0 || (kind >= kZRSEventIllBlock && kind <= kZRSEventProtocol)) &&
      ZRWTraceWants(&acb->trce, 1) != 0;
  if (!wanted(acb, level) && !errorCopy) return 0;
  if (tLater != nullptr && header != nullptr && length >= 0 && !errorCopy &&
      (kind == kZRSEventReceive || kind == kZRSEventSend) && !gateOpen(acb, level) &&
      tLater->Defer(acb, event, *header, data, length, givenLevel, source, line)) {
    return 0;
  }

  const TraceLock lock(acb);
  // The writer is woken once for all the message's lines.
  const ZRSTraceWakeHold hold(acb);
  uint32_t typeFlags = load(acb->trcttype);
  uint32_t eventWord = plainEvent;
  std::optional<TraceCursor> cursor;
  bool opened = false;
  bool matched = false;
  char name[kMDNameSize] = {};
  if (lock.held() && (typeFlags & kZRSTrcNames) != 0 && header != nullptr &&
      (!hsms || header->stype == 0)) {
    eventWord |= kZRSEventNameGiven;
    // A message without a body comes without data and is named like any
    // other; only an error event (a negative length) has no message to name.
    if (data != nullptr || length == 0) {
      uint32_t parseFlags = kMssgSecondTable;
      if (kind == kZRSEventReceive) parseFlags = 0x1b000;
      if (kind == kZRSEventSend) parseFlags = 0x1a000;
      cursor.emplace();
      if (cursor->get() != nullptr) {
        opened = ZRSMssgParseOpen(cursor->get(), parseFlags, data, length, acb, header, name) == 0;
      }
      if ((kind == kZRSEventReceive || kind == kZRSEventSend) && name[0] == '\0') {
        definitionNameBySf(acb, *header, name, sizeof name);
      }
      matched = (kind == kZRSEventReceive || kind == kZRSEventSend) && name[0] != '\0';
      if (matched) {
        ZRWTextOut(text, sizeof text).Str(name, 0, false, kNameMax);  // "%.*s"
      } else {
        sfText(text, sizeof text, *header);
      }
    }
  }
  // Items take names only from the cursor opened here, under the lock.
  if (!opened) {
    typeFlags &= ~kZRSTrcNames;
    cursor.reset();  // the item lines then use the thread's cursor
  }

  ZRSTraceEventText(acb, eventWord, header, text, sizeof text, length);
  ZRSTracePrint(source, line, nullptr, acb, kFlagsEventLine, level, kind, tag, text);
  if (errorCopy) {
    ZRWTracePrint(source, line, nullptr, &acb->trce, kFlagsEventLine & ~kZRWTraceLiteral, 1, tag,
                  "%s", text);
  }

  const uint32_t trcttype = load(acb->trcttype);
  const uint32_t followKind = kind + kZRSTraceNameKind;
  if (matched && (trcttype & kZRSTrcNameLine) != 0 && wanted(acb, level + 3)) {
    char nameLine[kEventLineSize];
    std::snprintf(nameLine, sizeof nameLine, "%*s[%s]",
                  (trcttype & kZRSTrcNoIndent) != 0 ? 0 : kNameLineIndent, "", name);
    ZRSTracePrint(source, line, nullptr, acb, kFlagsFollowLine, level + 3, followKind, tag,
                  nameLine);
  }

  if (data != nullptr && (trcttype & kZRSTrcItems) != 0 && length > 0) {
    ZRSTraceMssgItems(acb, typeFlags, header, data, length, level + 3, followKind, tag,
                      opened ? cursor->get() : nullptr, source, line);
  } else if (opened) {
    ZRSMssgParseClose(cursor->get(), 0, data);
  }

  if ((trcttype & kZRSTrcHexDump) != 0 && length >= 0) {
    const int32_t dumpFlags = kZRWDumpHex8 | ((trcttype & kZRSTrcWideDump) != 0 ? kZRWDumpWide : 0);
    const bool labelsLeft = (trcttype & kZRSTrcNoIndent) != 0;
    const uint32_t dumpKind = kind + kZRSTraceDumpKind;
    if (header != nullptr && wanted(acb, level + 2)) {
      uint8_t wire[10];
      wireHeader(acb, *header, wire);
      ZRSTraceDump(source, line, nullptr, acb, dumpFlags, level + 2, dumpKind, tag,
                   labelsLeft ? "Head  " : "  Head", wire, sizeof wire);
    }
    if (data != nullptr && length > 0) {
      ZRSTraceDump(source, line, nullptr, acb, dumpFlags, level + 4, dumpKind, tag,
                   labelsLeft ? "Data  " : "  Data", data, length);
    }
  }
  return 0;
}
