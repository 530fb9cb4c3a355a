// SECS-I line layer: see ZRS232C.h.
#include "ZRS232C.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ZRNLib.h"
#include "ZRNTCPClient.h"
#include "ZRNTCPIo.h"
#include "ZRNTCPServer.h"
#include "ZRSCommError.h"
#include "ZRSTrace.h"
#include "ZRW232C.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWTrace.h"
#include "ZRWWake.h"

namespace {

// ---------------------------------------------------------------------------
// Shared fields: the two threads of a line and the reloader touch them, so
// every access goes through std::atomic_ref.

using zrs_field::load;
using zrs_field::store;

constexpr int32_t kDefaultRestoreMs = 10000;
constexpr int32_t kOpenDrainChunk = 128;    // bytes per read when the serial line opens
constexpr int32_t kOpenDrainMs = 100;       // silence that ends that discarding
constexpr int32_t kRefuseDrainChunk = 265;  // bytes per read before a NAK
constexpr int32_t kDefaultT1Ms = 100;       // drain silence when T1 is below 1
constexpr int32_t kListenBacklog = 4;
constexpr int32_t kWaitStepMs = 50;  // longest sleep between looks at fexit
constexpr int32_t kStepLevel = 15;   // numbered step lines and character lines
constexpr int32_t kPollLevel = 25;   // step lines of every idle poll
constexpr int32_t kCharLevel = 6;    // character lines in the communication trace
constexpr int32_t kEventLevel = 1;

std::atomic<int32_t> g_restoreMs{kDefaultRestoreMs};

// The end of the last connection attempt of each TCP client line (tick ms).
std::mutex g_attemptMutex;
std::unordered_map<const ControlBlock*, uint64_t> g_lastAttempt;

void noteAttempt(const ControlBlock* acb) {
  std::lock_guard lock(g_attemptMutex);
  g_lastAttempt[acb] = ZRWSleepTickCount();
}

uint64_t lastAttempt(const ControlBlock* acb) {
  std::lock_guard lock(g_attemptMutex);
  const auto it = g_lastAttempt.find(acb);
  return it == g_lastAttempt.end() ? 0 : it->second;
}

void forgetAttempt(const ControlBlock* acb) {
  std::lock_guard lock(g_attemptMutex);
  g_lastAttempt.erase(acb);
}

// The wake-ups of an open line. Its receiving thread waits, without the
// port lock, for input on the line or for the receiver signal (the sender
// handing the line over, the line closing); the sending thread, as slave,
// waits for the sender signal once it has handed the line over. Made by the
// open, dropped by the close; a thread that waits keeps its own reference.
struct LineWake {
  ZRWWake receiver;
  ZRWWake sender;
  std::atomic<int> serialFd{-1};  // the serial device's descriptor; -1 on a TCP line
};

std::mutex g_wakeMutex;
std::unordered_map<const ControlBlock*, std::shared_ptr<LineWake>> g_wakes;

std::shared_ptr<LineWake> makeWake(const ControlBlock* acb) {
  auto wake = std::make_shared<LineWake>();
  std::lock_guard lock(g_wakeMutex);
  g_wakes[acb] = wake;
  return wake;
}

std::shared_ptr<LineWake> lineWake(const ControlBlock* acb) {
  std::lock_guard lock(g_wakeMutex);
  const auto it = g_wakes.find(acb);
  return it == g_wakes.end() ? nullptr : it->second;
}

// Wakes both threads of the line and forgets its wake-ups.
void dropWake(const ControlBlock* acb) {
  std::shared_ptr<LineWake> wake;
  {
    std::lock_guard lock(g_wakeMutex);
    const auto it = g_wakes.find(acb);
    if (it == g_wakes.end()) return;
    wake = std::move(it->second);
    g_wakes.erase(it);
  }
  wake->receiver.Signal();
  wake->sender.Signal();
}

uint64_t now() { return ZRWSleepTickCount(); }

// The connection's socket, 0 when there is none (another thread may be
// closing it).
int32_t connSocket(const ControlBlock* acb) {
  const int r = ZRNTCPIoGetSocket(&acb->ncb, nullptr, nullptr, nullptr);
  return r > 0 ? r : 0;
}

bool isTcp(const ControlBlock* acb) { return (load(acb->secsmode) & kSecs1ModeTcp) != 0; }
bool exiting(const ControlBlock* acb) { return load(acb->fexit) != 0; }
bool shut(const ControlBlock* acb) { return load(acb->fshut) != 0; }

int32_t pollPause(int32_t ms) { return std::max(ms, 1); }

// Sleeps ms in steps, ending early once the controller ends or the line closes.
void sleepWatching(const ControlBlock* acb, int64_t ms) {
  const uint64_t end = now() + static_cast<uint64_t>(std::max<int64_t>(ms, 0));
  while (!exiting(acb) && !shut(acb)) {
    const uint64_t t = now();
    if (t >= end) break;
    ZRWSleepMs(static_cast<int32_t>(std::min<uint64_t>(end - t, kWaitStepMs)));
  }
}

// Waits up to ms for the peer of a TCP server line, in steps, so that the
// controller's end or the line's close is seen at once instead of after the
// whole period. -> as ZRNTCPServerAccept (1 when no peer came).
int acceptWatching(ControlBlock* acb, int32_t ms, char* peer) {
  const uint64_t end = now() + static_cast<uint64_t>(std::max(ms, 1));
  for (;;) {
    const uint64_t t = now();
    const int32_t step = t >= end ? 1 : static_cast<int32_t>(std::min<uint64_t>(end - t, kWaitStepMs));
    const int r = ZRNTCPServerAccept(&acb->ccb, 0, step, &acb->ncb, peer, nullptr);
    if (r != 1 || exiting(acb) || shut(acb) || now() >= end) return r;
  }
}

// ---------------------------------------------------------------------------
// Traces

void stepLine(ControlBlock* acb, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void stepLine(ControlBlock* acb, int32_t level, const char* format, ...) {
  if (acb->trcp.owner == 0) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZRWTracePrint(__FILE__, __LINE__, nullptr, &acb->trcp, 0, level, "DB", "%s", text);
}

// The end of a server line's wait for its peer (r as acceptWatching gives
// it): a peer that came, or an accept that failed, is an ACCEPT event; a
// peer that has not come yet is no error, only a step line, and the line
// goes on waiting.
void traceAccept(ControlBlock* acb, int r, const char* source, int32_t line) {
  if (r == 1) {
    stepLine(acb, kStepLevel, "232CAccept 1.00 no peer yet port=%d", load(acb->port));
    return;
  }
  ZRSTraceMssg(acb, kZRSEventAccept, nullptr, nullptr, r, kEventLevel, source, line);
}

// The trace of an active TCP line's connect: a peer that is not there (the
// connection refused, or no answer within the attempt) is what a peer that
// restarts looks like, and the next attempt follows; only the step line
// tells of it. A connection made, or any other failure, is an event.
void traceConnect(ControlBlock* acb, int r, const char* source, int32_t line) {
  if (r == -zrw_wsa::kECONNREFUSED || r == -zrw_wsa::kETIMEDOUT || r == kZRNErrTimeout) {
    stepLine(acb, kStepLevel, "232CConnect 1.00 no peer yet %s:%d rtn=%d", acb->ahost,
             load(acb->port), r);
    return;
  }
  ZRSTraceMssg(acb, kZRSEventConnect, nullptr, nullptr, r, kEventLevel, source, line);
}

// Which thread's view a character line belongs to.
enum class Side { Receiver, Sender };

// One character, length byte or block: communication trace (kind 13 "RT" for
// the receiver, 14 "ST" for the sender) and process trace.
void traceLine(ControlBlock* acb, Side side, uint32_t what, const uint8_t* bytes) {
  char text[256];
  ZRSTraceSECS1Text(acb, what, bytes, text, sizeof text);
  const bool receiver = side == Side::Receiver;
  const uint32_t kind = receiver ? kZRSEventSecs1Recv : kZRSEventSecs1Send;
  const char* tag = receiver ? "RT" : "ST";
  ZRSTracePrint(__FILE__, __LINE__, nullptr, acb, 0, kCharLevel, kind, tag, text);
  if (acb->trcp.owner != 0) {
    ZRWTracePrint(__FILE__, __LINE__, nullptr, &acb->trcp, 0, kStepLevel, tag, "%s", text);
  }
}

void traceRead(ControlBlock* acb, Side side, uint8_t c) {
  traceLine(acb, side, kZRSSecs1Char | kZRSSecs1Receive, &c);
}
void traceWritten(ControlBlock* acb, Side side, uint8_t c) {
  traceLine(acb, side, kZRSSecs1Char | kZRSSecs1Send, &c);
}

// ---------------------------------------------------------------------------
// Characters on the line

// How a read that brought nothing ended.
enum class Miss { None, TimedOut, Failed };

int32_t timeoutMs(int32_t timeout) {
  if (timeout < 0) return timeout == INT32_MIN ? INT32_MAX : -timeout;
  return timeout > INT32_MAX / 1000 ? INT32_MAX : timeout * 1000;
}

// Closes the TCP connection and makes it again: the server waits for its
// peer, the client connects to ahost, at least the restore period after its
// previous attempt. 0 when a connection stands afterwards, else -5.
int32_t restoreTcp(ControlBlock* acb) {
  if (shut(acb) || exiting(acb)) return E_IO;
  const int32_t period = g_restoreMs.load();
  ZRNTCPIoClose(&acb->ncb, 0);
  const bool active = (load(acb->secsmode) & kSecs1ModeActive) != 0;
  int32_t r = 0;
  if (!active) {
    if (load(acb->ccb.socket) <= 0) return E_IO;
    char peer[kZRNHostSize] = {};
    r = acceptWatching(acb, period, peer);
    if (r == 0) zrs_field::storeText(acb->ahost, sizeof acb->ahost, peer);
    store(acb->trcsd, connSocket(acb));
    traceAccept(acb, r, __FILE__, __LINE__);
    if (r == 1) r = kSecs1ErrTimeout;
  } else {
    const uint64_t previous = lastAttempt(acb);
    if (previous != 0) {
      const uint64_t since = now() - previous;
      if (since < static_cast<uint64_t>(period)) {
        sleepWatching(acb, static_cast<int64_t>(period) - static_cast<int64_t>(since));
      }
      if (shut(acb) || exiting(acb)) return E_IO;
    }
    r = ZRNTCPClientSocket(&acb->ncb, kZRNFamilyAny, acb->ahost);
    if (r == 0) r = ZRNTCPClientConnect(&acb->ncb, 0, acb->ahost, load(acb->port), period);
    noteAttempt(acb);
    store(acb->trcsd, connSocket(acb));
    traceConnect(acb, r, __FILE__, __LINE__);
  }
  stepLine(acb, kStepLevel, "232CReadChars 5.00 restore rtn=%d sd=%d", r, connSocket(acb));
  return r == 0 ? 0 : E_IO;
}

int32_t tcpReadChars(ControlBlock* acb, uint8_t* buffer, int32_t count, int32_t timeout,
                     int32_t stop, Miss* miss) {
  const int32_t ms = timeoutMs(timeout);
  int32_t n = 0;
  bool restored = false;
  while (n < count) {
    store(acb->trcsd, connSocket(acb));
    // Whatever has arrived of the count is taken in one read (a block that
    // came whole costs one call); each read still waits at most the time
    // given between two characters. With a stop character nothing past it
    // may be taken, so that read goes character by character.
    const int32_t want = stop > 0 ? 1 : count - n;
    const int r = ZRNTCPIoRecv(&acb->ncb, 0, buffer + n, want, ms);
    if (r >= 1) {
      n += r;
      restored = false;
      if (stop > 0 && buffer[n - 1] == stop) break;
      continue;
    }
    if (restored) {  // the first receive after a restore brought nothing
      *miss = r == kZRNErrTimeout ? Miss::TimedOut : Miss::Failed;
      return E_IO;
    }
    if (r == kZRNErrTimeout) {
      *miss = Miss::TimedOut;
      return kSecs1ErrTimeout;
    }
    stepLine(acb, kStepLevel, "232CReadChars 4.00 recv rtn=%d (line lost)", r);
    if (restoreTcp(acb) != 0) {
      *miss = Miss::Failed;
      return E_IO;
    }
    restored = true;
  }
  return n;
}

int32_t serialReadChars(ControlBlock* acb, uint8_t* buffer, int32_t count, int32_t timeout,
                        int32_t stop, Miss* miss) {
  const int32_t sd = load(acb->sd);
  store(acb->trcsd, sd);
  const int32_t r = ZRW232CRead(sd, reinterpret_cast<char*>(buffer), count, timeout, stop);
  if (r >= 1) return r;
  *miss = r == 0 ? Miss::TimedOut : Miss::Failed;
  return E_IO;
}

// Reads characters; a read that brings nothing says in the process trace
// whether the time ran out or the line failed (serial reads give -5 for both).
int32_t readChars(ControlBlock* acb, void* buffer, int32_t count, int32_t timeout, int32_t stop) {
  if (buffer == nullptr || count < 1) return E_INVAL;
  auto* bytes = static_cast<uint8_t*>(buffer);
  Miss miss = Miss::None;
  const int32_t r = isTcp(acb) ? tcpReadChars(acb, bytes, count, timeout, stop, &miss)
                               : serialReadChars(acb, bytes, count, timeout, stop, &miss);
  if (miss == Miss::TimedOut) {
    stepLine(acb, kPollLevel, "232CReadChars 2.10 rtn=%d time-out (%d)", r, timeout);
  } else if (miss == Miss::Failed) {
    stepLine(acb, kStepLevel, "232CReadChars 2.20 rtn=%d line failure (errno=%d)", r,
             ZRWPlatformLastErrno());
  }
  return r;
}

int32_t writeChars(ControlBlock* acb, const void* buffer, int32_t count) {
  if (buffer == nullptr || count < 0) return E_INVAL;
  if (!isTcp(acb)) {
    const int32_t sd = load(acb->sd);
    store(acb->trcsd, sd);
    if (sd <= 0) return E_BADF;
    const int32_t r = ZRW232CWrite(sd, static_cast<const char*>(buffer), count);
    if (r == E_BADF) return r;
    return r < 0 ? E_IO : r;
  }
  store(acb->trcsd, connSocket(acb));
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int32_t sent = 0;
  while (sent < count) {
    const int r = ZRNTCPIoSend(&acb->ncb, 0, bytes + sent, count - sent);
    if (r < 0) return r;
    if (r == 0) return kSecs1ErrProtocol;
    sent += r;
  }
  return sent;
}

// One control character; false when it was not written.
bool writeControl(ControlBlock* acb, Side side, uint8_t c) {
  const int32_t r = writeChars(acb, &c, 1);
  traceWritten(acb, side, c);
  if (r != 1) stepLine(acb, kStepLevel, "232CWriteChars 1.90 char=0x%02x rtn=%d", c, r);
  return r == 1;
}

// Reads and drops what arrives until the line has been silent for silenceMs
// milliseconds. A peer that never stops sending cannot hold the caller
// longer than about T2 (at least a second).
void drainLine(ControlBlock* acb, int32_t chunk, int32_t silenceMs) {
  uint8_t scratch[kRefuseDrainChunk];
  const int64_t budget = std::max<int64_t>(int64_t{load(acb->t2)} * 1000, 1000);
  const uint64_t end = now() + static_cast<uint64_t>(budget);
  while (now() < end) {
    const int32_t r = readChars(acb, scratch, std::min(chunk, kRefuseDrainChunk), -silenceMs, 0);
    if (r < 1) break;
    stepLine(acb, kStepLevel, "232CDrain  1.00 dropped=%d", r);
  }
}

// ---------------------------------------------------------------------------
// The port lock: taken when not held, released fully; never stacked.

class PortLock {
 public:
  explicit PortLock(ControlBlock* acb) : acb_(acb) {}
  ~PortLock() { release(); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  void take() {
    if (held_) return;
    ZRSLibLock(&acb_->lkwres, 0);
    held_ = true;
  }
  void release() {
    if (!held_) return;
    ZRSLibUnlock(&acb_->lkwres, 0);
    held_ = false;
  }
  bool held() const { return held_; }

 private:
  ControlBlock* acb_;
  bool held_ = false;
};

// The line is usable: opened and not closed since.
bool lineOpen(const ControlBlock* acb) { return !shut(acb) && acb->ssdt != nullptr; }

bool sameHeader(const SecsHeader& a, const SecsHeader& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool emptyHeader(const SecsHeader& h) { return sameHeader(h, SecsHeader{}); }

// ---------------------------------------------------------------------------
// The receiver

class Receiver {
 public:
  Receiver(ControlBlock* acb, const char* source, int32_t line)
      : acb_(acb), source_(source), line_(line), lock_(acb), wake_(lineWake(acb)) {}

  int32_t receive(SecsHeader* out, uint8_t* data, int32_t size);

 private:
  // How a refused block is answered.
  enum class Answer { DrainNak, Nak, Nothing };

  bool waitEnq(int32_t* result);
  int lineFd() const;
  bool lineQuiet() const {
    const int fd = lineFd();
    return fd >= 0 && ZRWWakeInputReady(fd) == ZRWWakeResult::TimedOut;
  }
  // Where the message stands after a step: more blocks to come, complete,
  // or failed (result_ and answer_ say how).
  enum class Progress { More, Complete, Failed };

  void idle(bool quiet);
  int32_t readBlock(uint8_t* block);
  Progress nextBlock(uint8_t* block);
  Progress acceptBlock(const uint8_t* block);
  Progress dropRepeat(uint16_t word, int32_t sblk);
  std::optional<Progress> refuseFurther(int32_t number, int32_t length, int32_t sblk);
  int32_t deliver(SecsHeader* out, uint8_t* data, int32_t size);
  int32_t abandon();
  void refuse(Answer answer);
  void armT4() { t4Deadline_ = now() + static_cast<uint64_t>(std::max(load(acb_->t4), 0)) * 1000; }
  Progress fail(int32_t result, Answer answer) {
    result_ = result;
    answer_ = answer;
    return Progress::Failed;
  }

  ControlBlock* acb_;
  const char* source_;
  int32_t line_;
  PortLock lock_;
  std::shared_ptr<LineWake> wake_;
  bool t4Set_ = false;
  uint64_t t4Deadline_ = 0;
  uint32_t mode_ = 0;  // SECSMODE, read as the receive starts
  SecsHeader first_{};  // the message's first block
  int32_t result_ = 0;
  Answer answer_ = Answer::Nothing;
};

// The descriptor the receiver watches while the line is idle: the socket of
// a TCP line, the serial device; -1 when there is none (a TCP line without
// its peer, whose next read restores it).
int Receiver::lineFd() const {
  if (isTcp(acb_)) {
    const int32_t socket = connSocket(acb_);
    return socket > 0 ? socket : -1;
  }
  return wake_ != nullptr ? wake_->serialFd.load() : -1;
}

// The pause between two looks at an idle line, without the port lock, so the
// sending thread takes the line at once. quiet: the line has no input, and
// the pause ends at once when a byte comes. Otherwise the line reports
// input that a read did not bring (a line that hung up) and only the
// receiver signal ends the pause early. Either way INTER0 is the longest;
// the controller's end and the line's close are seen within a wait step.
void Receiver::idle(bool quiet) {
  ControlBlock* acb = acb_;
  const uint64_t end = now() + static_cast<uint64_t>(pollPause(load(acb->inter0)));
  while (!exiting(acb) && !shut(acb)) {
    const uint64_t t = now();
    if (t >= end) return;
    const auto step = static_cast<int32_t>(std::min<uint64_t>(end - t, kWaitStepMs));
    if (wake_ == nullptr) {
      ZRWSleepMs(step);
      continue;
    }
    if (wake_->receiver.Wait(quiet ? lineFd() : -1, step) != ZRWWakeResult::TimedOut) return;
  }
}

// Waits for the peer's ENQ (or for the sending thread's hand-over).
// false with the result when the wait ends otherwise.
//
// The line is read only under the port lock. While it is idle the lock is
// free and the thread waits in idle() for the line's first byte (or the
// sending thread's signal), then takes the lock and reads it with the
// INTER2 limit. Between the blocks of a message, with the lock still held,
// the next ENQ is due at once and is read under the lock straight away.
bool Receiver::waitEnq(int32_t* result) {
  ControlBlock* acb = acb_;
  bool readNow = lock_.held();
  for (;;) {
    lock_.take();
    if (exiting(acb)) {
      *result = E_INTR;
      return false;
    }
    if (!lineOpen(acb)) {
      *result = E_IO;
      return false;
    }
    if (load(acb->ssh1) != 0) {
      // The sending thread, as slave, read the peer's ENQ and gave way.
      store(acb->ssh1, 0);
      store(acb->ssh2, 1);
      if (wake_ != nullptr) wake_->sender.Signal();
      stepLine(acb, kStepLevel, "232CRead  2.10 line handed over by the sender");
      return true;
    }
    // Without a descriptor to look at (a TCP line without its peer) the
    // read itself waits, and restores the line.
    bool quiet = !readNow && lineQuiet();
    readNow = false;
    if (!quiet) {
      uint8_t c = 0;
      const int32_t n = readChars(acb, &c, 1, -pollPause(load(acb->inter2)), 0);
      if (exiting(acb)) {
        *result = E_INTR;
        return false;
      }
      if (n == 1) {
        traceRead(acb, Side::Receiver, c);
        if (c == kSecs1Enq) return true;
        stepLine(acb, kStepLevel, "232CRead  2.20 ignored 0x%02x", c);
        continue;
      }
      // Nothing within INTER2: a line that is quiet now is watched for its
      // next byte; one that still reports input (hung up) is not.
      quiet = lineQuiet();
    }
    if (t4Set_ && now() > t4Deadline_) {
      *result = E_T4TIMEDOUT;
      return false;
    }
    lock_.release();
    stepLine(acb, kPollLevel, "232CRead  2.30 line idle (%s)", quiet ? "waits for input" : "pause");
    idle(quiet);
  }
}

// Reads one block: length byte, header, data and checksum into block. 0, or
// a refusal result (-982, -134, -7, -8).
int32_t Receiver::readBlock(uint8_t* block) {
  ControlBlock* acb = acb_;
  const int32_t t2 = load(acb->t2);
  if (readChars(acb, block, 1, t2, 0) != 1) return E_T2TIMEDOUT;
  traceLine(acb, Side::Receiver, kZRSSecs1Length | kZRSSecs1Receive, block);
  const int32_t n = block[0];
  stepLine(acb, kStepLevel, "232CRead  3.20 buf[0]=0x%02x=%d", n, n);
  if (n < kSecs1MinLength) return kSecs1ErrProtocol;
  if (n > kSecs1MaxLength) return E_2BIG;
  const int32_t want = n + 2;
  const int32_t got = readChars(acb, block + 1, want, t2, 0);
  if (got < 1) return E_T2TIMEDOUT;
  if (got < want) {
    // Only a serial read comes back short: the block cannot pass its sum.
    stepLine(acb, kStepLevel, "232CRead  3.40 block cut short: %d of %d", got, want);
    return isTcp(acb) ? E_T2TIMEDOUT : E_NOEXEC;
  }
  traceLine(acb, Side::Receiver, kZRSSecs1Block | kZRSSecs1Receive, block);
  uint16_t computed = 0;
  uint16_t received = 0;
  if (ZRS232CCheckSumVerify(block, &computed, &received) != 0) {
    stepLine(acb, kStepLevel, "232CRead  3.50 checksum 0x%04x, received 0x%04x", computed,
             received);
    return E_NOEXEC;
  }
  return 0;
}

// Refuses the message with NAK. After a bad or unwanted block the peer may
// still be sending, so the line is first left to fall silent for T1
// (DrainNak): a NAK in the middle of its block would be lost or taken as
// data.
void Receiver::refuse(Answer answer) {
  ControlBlock* acb = acb_;
  if (answer == Answer::Nothing) return;
  if (answer == Answer::DrainNak) {
    const int32_t t1 = load(acb->t1);
    drainLine(acb, kRefuseDrainChunk, t1 < 1 ? kDefaultT1Ms : t1);
  }
  writeControl(acb, Side::Receiver, kSecs1Nak);
}

int32_t Receiver::receive(SecsHeader* out, uint8_t* data, int32_t size) {
  ControlBlock* acb = acb_;
  mode_ = load(acb->secsmode);
  uint8_t block[kSecs1BlockSize] = {};
  Progress progress = Progress::More;
  while (progress == Progress::More) progress = nextBlock(block);
  const int32_t result = progress == Progress::Complete ? deliver(out, data, size) : abandon();
  stepLine(acb, kStepLevel, "232CRead  9.99 rtn=%d slen=%d sblk=%d", result, acb->slen, acb->sblk);
  acb->sblk = -1;
  acb->slen = 0;
  lock_.release();
  return result;
}

// One block: the peer's ENQ, EOT, the block read and checked, then taken.
Receiver::Progress Receiver::nextBlock(uint8_t* block) {
  int32_t result = 0;
  if (!waitEnq(&result)) {
    return fail(result, result == E_T4TIMEDOUT ? Answer::DrainNak : Answer::Nothing);
  }
  // T4 runs from the first ENQ of the message.
  if (!t4Set_) {
    t4Set_ = true;
    armT4();
  }
  if (!writeControl(acb_, Side::Receiver, kSecs1Eot)) {
    return fail(kSecs1ErrProtocol, Answer::Nothing);
  }
  result = readBlock(block);
  if (result != 0) return fail(result, result == E_T2TIMEDOUT ? Answer::Nak : Answer::DrainNak);
  return acceptBlock(block);
}

// A block that was read whole: a repeat is acknowledged and dropped, a
// block that fits the message is added to it and acknowledged.
Receiver::Progress Receiver::acceptBlock(const uint8_t* block) {
  ControlBlock* acb = acb_;
  SecsHeader h{};
  std::memcpy(&h, block + 1, sizeof h);
  ZRS232CHeaderOrder(&h);
  const uint16_t word = ZRSMssgHeaderBlock(h);
  const bool last = (word & kSecs1EBit) != 0;
  const int32_t number = word & kSecs1BlockMask;
  const int32_t length = block[0] - kSecs1HeaderSize;
  const uint8_t* body = block + 1 + kSecs1HeaderSize;
  const int32_t sblk = acb->sblk;

  if (!emptyHeader(acb->sshd) && sameHeader(h, acb->sshd)) return dropRepeat(word, sblk);
  if (sblk < 0) {
    // The first block of a message.
    const bool numberOk = last ? (number == 0 || number == 1)
                               : (number == 1 || (mode_ & kSecs1ModeAnyFirstBlock) != 0);
    if (!numberOk) {
      stepLine(acb, kStepLevel, "232CRead  6.90 first block 0x%04x refused", word);
      return fail(E_ILLBLOCK, Answer::DrainNak);
    }
    acb->sblk = number;
    first_ = h;
    acb->slen = 0;
    std::memcpy(acb->ssdt, body, static_cast<std::size_t>(length));
  } else {
    if (const auto refused = refuseFurther(number, length, sblk)) return *refused;
    acb->sblk = number;
    std::memcpy(acb->ssdt + acb->slen, body, static_cast<std::size_t>(length));
  }
  // The block is accepted; T4 now runs until the next one.
  acb->slen += length;
  acb->sshd = h;
  armT4();
  if (!writeControl(acb, Side::Receiver, kSecs1Ack)) {
    return fail(kSecs1ErrProtocol, Answer::Nothing);
  }
  if ((mode_ & kSecs1ModeReleaseBlocks) != 0) lock_.release();
  return last ? Progress::Complete : Progress::More;
}

// A block equal to the last one accepted, in this message or as the end of
// the previous one, is the peer repeating it after a lost ACK.
Receiver::Progress Receiver::dropRepeat(uint16_t word, int32_t sblk) {
  stepLine(acb_, kStepLevel, "232CRead  7.10 repeated block 0x%04x acknowledged and dropped",
           word);
  if (!writeControl(acb_, Side::Receiver, kSecs1Ack)) {
    return fail(kSecs1ErrProtocol, Answer::Nothing);
  }
  if (sblk < 0) t4Set_ = false;  // nothing in progress: no T4 to watch
  return Progress::More;
}

// A further block of the message in progress that cannot be added: too
// late, too long, or out of order (answered with NAK and waited for again
// when the mode asks for that). Empty when the block fits.
std::optional<Receiver::Progress> Receiver::refuseFurther(int32_t number, int32_t length,
                                                          int32_t sblk) {
  ControlBlock* acb = acb_;
  if (now() > t4Deadline_) return fail(E_T4TIMEDOUT, Answer::DrainNak);
  if (acb->slen + length > acb->sxln) return fail(E_2BIG, Answer::DrainNak);
  if (number == sblk + 1) return std::nullopt;
  stepLine(acb, kStepLevel, "232CRead  7.90 block %d after %d", number, sblk);
  if ((mode_ & kSecs1ModeNakOutOfOrder) == 0) return fail(E_ILLBLOCK, Answer::DrainNak);
  if (!writeControl(acb, Side::Receiver, kSecs1Nak)) {
    return fail(kSecs1ErrProtocol, Answer::Nothing);
  }
  return Progress::More;
}

// The whole message into the caller's buffer: its length, or -7 (E_2BIG)
// when it does not fit (the buffer then holds what fits).
int32_t Receiver::deliver(SecsHeader* out, uint8_t* data, int32_t size) {
  ControlBlock* acb = acb_;
  const int32_t slen = acb->slen;
  const int32_t copied = std::min(slen, size);
  if (copied > 0) std::memcpy(data, acb->ssdt, static_cast<std::size_t>(copied));
  *out = first_;
  ZRSMssgSetHeaderBlock(*out, ZRSMssgHeaderBlock(acb->sshd));
  ZRSTraceMssg(acb, kZRSEventReceive, out, acb->ssdt, slen, kEventLevel, source_, line_);
  return slen > size ? E_2BIG : slen;
}

// The message failed: the peer hears of it as the failure asks, the blocks
// taken are dropped. The failure's result.
int32_t Receiver::abandon() {
  ControlBlock* acb = acb_;
  refuse(answer_);
  // The blocks taken so far are dropped with the message: when the peer
  // sends it again, its first block is new, not a repeat.
  if (acb->sblk >= 0) acb->sshd = SecsHeader{};
  // A line closed meanwhile, or a controller that is ending (its close was
  // asked for), is no failure of the line.
  if (!shut(acb) && !exiting(acb)) {
    ZRSTraceMssg(acb, kZRSEventReceive, nullptr, nullptr, result_, kEventLevel, source_, line_);
  }
  return result_;
}

// ---------------------------------------------------------------------------
// The sender

class Sender {
 public:
  explicit Sender(ControlBlock* acb) : acb_(acb), lock_(acb), wake_(lineWake(acb)) {}
  int32_t sendBlock(const uint8_t* block);
  void releaseLine() { lock_.release(); }

 private:
  int32_t requestLine();
  int32_t retries() const { return std::max(load(acb_->xretry), 0); }

  ControlBlock* acb_;
  PortLock lock_;
  std::shared_ptr<LineWake> wake_;
};

// Asks for the line: ENQ until the peer answers EOT. 0, or -4, -5, -134, -989.
int32_t Sender::requestLine() {
  ControlBlock* acb = acb_;
  const bool master = (load(acb->secsmode) & kSecs1ModeMaster) != 0;
  for (int32_t j = 0;; ++j) {
    if (exiting(acb)) return E_INTR;
    if (j > retries()) return E_RETRYOVER;
    lock_.take();
    if (!lineOpen(acb)) return E_IO;
    stepLine(acb, kStepLevel, "232CWrite 4.10 j  =%2d", j);
    if (!writeControl(acb, Side::Sender, kSecs1Enq)) return kSecs1ErrProtocol;
    bool ignoredEnq = false;
    bool handedOver = false;
    for (;;) {
      uint8_t c = 0;
      const int32_t n = readChars(acb, &c, 1, load(acb->t2), 0);
      if (n != 1) break;
      traceRead(acb, Side::Sender, c);
      if (c == kSecs1Eot) return 0;
      if (c != kSecs1Enq) break;
      if (master) {
        // Both ends asked: the master keeps the line once and waits for EOT.
        if (ignoredEnq) break;
        ignoredEnq = true;
        stepLine(acb, kStepLevel, "232CWrite 4.12 contention: master waits for EOT");
        continue;
      }
      // The slave gives way: its receiving thread answers the peer's ENQ and
      // takes the message; this request starts again afterwards.
      stepLine(acb, kStepLevel, "232CWrite 4.14 contention: slave gives way");
      store(acb->ssh2, 0);
      store(acb->ssh1, 1);
      lock_.release();
      // The receiving thread may be waiting on the idle line, whose ENQ
      // this thread has just read: it is woken, and it signals back once it
      // has the line.
      if (wake_ != nullptr) wake_->receiver.Signal();
      while (load(acb->ssh2) == 0 && !exiting(acb) && !shut(acb)) {
        const int32_t pause = std::min(pollPause(load(acb->inter0)), kWaitStepMs);
        if (wake_ != nullptr) {
          wake_->sender.Wait(-1, pause);
        } else {
          ZRWSleepMs(pause);
        }
      }
      store(acb->ssh2, 0);
      handedOver = true;
      break;
    }
    if (handedOver) {
      j = -1;
      continue;
    }
    lock_.release();
  }
}

// Sends one block, repeated after a NAK or a missing answer. 0 or negative.
int32_t Sender::sendBlock(const uint8_t* block) {
  ControlBlock* acb = acb_;
  const int32_t size = block[0] + 3;
  for (int32_t i = 0;; ++i) {
    if (exiting(acb)) return E_INTR;
    if (i > retries()) return E_RETRYOVER;
    stepLine(acb, kStepLevel, "232CWrite 4.20 i  =%2d", i);
    const int32_t r = requestLine();
    if (r != 0) return r;
    const int32_t w = writeChars(acb, block, size);
    traceLine(acb, Side::Sender, kZRSSecs1Block | kZRSSecs1Send, block);
    if (w != size) {
      stepLine(acb, kStepLevel, "232CWrite 4.30 block written %d of %d", w, size);
      return kSecs1ErrProtocol;
    }
    uint8_t c = 0;
    if (readChars(acb, &c, 1, load(acb->t2), 0) == 1) {
      traceRead(acb, Side::Sender, c);
      if (c == kSecs1Ack) return 0;
    }
    stepLine(acb, kStepLevel, "232CWrite 4.40 block not acknowledged");
    // The port lock stays held for the next request.
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Block helpers

void ZRS232CHeaderOrder(void* header) {
  if (header == nullptr) return;
  if constexpr (std::endian::native == std::endian::little) {
    auto* b = static_cast<uint8_t*>(header);
    for (int i : {0, 4, 6, 8}) std::swap(b[i], b[i + 1]);
  }
}

uint16_t ZRS232CCheckSum(const uint8_t* block) {
  if (block == nullptr) return 0;
  uint32_t sum = 0;
  for (int32_t i = 1; i <= block[0]; ++i) sum += block[i];
  return static_cast<uint16_t>(sum);
}

int32_t ZRS232CCheckSumVerify(const uint8_t* block, uint16_t* computed, uint16_t* received) {
  if (block == nullptr) return -1;
  const int32_t n = block[0];
  const uint16_t c = ZRS232CCheckSum(block);
  const uint16_t r = static_cast<uint16_t>(block[n + 1] << 8 | block[n + 2]);
  if (computed != nullptr) *computed = c;
  if (received != nullptr) *received = r;
  return c == r ? 0 : -1;
}

void ZRS232CCheckSumSet(uint8_t* block) {
  if (block == nullptr) return;
  const int32_t n = block[0];
  const uint16_t c = ZRS232CCheckSum(block);
  block[n + 1] = static_cast<uint8_t>(c >> 8);
  block[n + 2] = static_cast<uint8_t>(c);
}

int32_t ZRS232CSetRestorePeriod(int32_t ms) {
  return g_restoreMs.exchange(ms < 1 ? kDefaultRestoreMs : ms);
}

// ---------------------------------------------------------------------------
// The line

int32_t ZRS232COpen(ControlBlock* acb) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  if (acb->ssdt != nullptr) ZRS232CClose(acb);  // opened again: the old line goes first
  store(acb->fshut, 0);
  const std::shared_ptr<LineWake> wake = makeWake(acb);
  const uint32_t mode = load(acb->secsmode);
  stepLine(acb, kStepLevel, "232COpen  1.00 secsmode=0x%08x", mode);
  int32_t result = 0;
  if ((mode & kSecs1ModeTcp) == 0) {
    const int32_t h = ZRW232COpen(acb->sdevice, acb->sspeed, acb->scsize, acb->sparity, acb->sstop,
                                  kZRW232CFlagSoftFlow);
    stepLine(acb, kStepLevel, "232COpen  2.00 device=%s rtn=%d", acb->sdevice, h);
    if (h > 0) {
      store(acb->sd, h);
      store(acb->trcsd, h);
      const int32_t fd = ZRW232CDescriptor(h);
      wake->serialFd.store(fd >= 0 ? fd : -1);
      // Whatever waits on the line belongs to nobody.
      char scratch[kOpenDrainChunk];
      const uint64_t end =
          now() + static_cast<uint64_t>(std::max<int64_t>(int64_t{load(acb->t2)} * 1000, 1000));
      while (now() < end && ZRW232CRead(h, scratch, kOpenDrainChunk, -kOpenDrainMs, 0) > 0) {
      }
    } else {
      result = h < 0 ? h : E_IO;
    }
  } else {
    const uint32_t family = (mode & kSecs1ModeIPv6) != 0 ? kZRNFamilyIPv6 : kZRNFamilyIPv4;
    const int32_t period = g_restoreMs.load();
    if ((mode & kSecs1ModeActive) == 0) {
      ZRNLibSetFlags(kZRNLibNumericHost,
                     (mode & kSecs1ModeHostNames) != 0 ? 0 : kZRNLibNumericHost);
      result =
          ZRNTCPServerListenOne(&acb->ccb, family, nullptr, acb->port, nullptr, kListenBacklog);
      stepLine(acb, kStepLevel, "232COpen  3.00 listen port=%d rtn=%d", acb->port, result);
      if (result == 0) {
        char peer[kZRNHostSize] = {};
        const int32_t r = acceptWatching(acb, period, peer);
        if (r == 0) zrs_field::storeText(acb->ahost, sizeof acb->ahost, peer);
        store(acb->trcsd, connSocket(acb));
        traceAccept(acb, r, __FILE__, __LINE__);
      }
    } else {
      zrs_field::storeText(acb->ahost, sizeof acb->ahost, acb->host);
      int32_t r = ZRNTCPClientSocket(&acb->ncb, family, acb->host);
      if (r == 0) r = ZRNTCPClientConnect(&acb->ncb, 0, acb->host, acb->port, 0);
      noteAttempt(acb);
      store(acb->trcsd, connSocket(acb));
      stepLine(acb, kStepLevel, "232COpen  4.00 connect %s:%d rtn=%d", acb->host, acb->port, r);
      traceConnect(acb, r, __FILE__, __LINE__);
    }
  }
  if (result == 0) {
    acb->ssdt = static_cast<uint8_t*>(std::malloc(kSecs1MaxMessage));
    if (acb->ssdt == nullptr) result = E_NOMEM;
  }
  if (result != 0) {
    ZRS232CClose(acb);
    return result;
  }
  acb->sxln = std::clamp(load(acb->xmsgsize), 0, kSecs1MaxMessage);
  acb->slen = 0;
  acb->sblk = -1;
  acb->sshd = SecsHeader{};
  store(acb->ssh1, 0);
  store(acb->ssh2, 0);
  return 0;
}

int32_t ZRS232CClose(ControlBlock* acb) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  store(acb->fshut, 1);
  // Wake a thread that waits on the line so that it lets the lock go.
  if (load(acb->ccb.socket) > 0) ZRNTCPServerClose(&acb->ccb);
  ZRNTCPIoShutdown(&acb->ncb, 0);
  dropWake(acb);
  PortLock lock(acb);
  lock.take();
  std::free(acb->ssdt);
  acb->ssdt = nullptr;
  acb->sxln = 0;
  acb->slen = 0;
  acb->sblk = -1;
  acb->sshd = SecsHeader{};
  store(acb->ssh1, 0);
  store(acb->ssh2, 0);
  const int32_t sd = load(acb->sd);
  if (sd > 0) ZRW232CClose(sd);
  store(acb->sd, 0);
  ZRNTCPIoClose(&acb->ncb, 0);
  if (load(acb->ccb.socket) > 0) ZRNTCPServerClose(&acb->ccb);
  forgetAttempt(acb);
  return 0;
}

int32_t ZRS232CReadChars(ControlBlock* acb, void* buffer, int32_t count, int32_t timeout,
                         int32_t stop) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  return readChars(acb, buffer, count, timeout, stop);
}

int32_t ZRS232CWriteChars(ControlBlock* acb, const void* buffer, int32_t count) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  return writeChars(acb, buffer, count);
}

int32_t ZRS232CRead(ControlBlock* acb, SecsHeader* header, void* data, int32_t size,
                    const char* source, int32_t line) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  if (header == nullptr || size < 0 || (data == nullptr && size > 0)) return E_INVAL;
  store(acb->xerr1, 0);
  Receiver receiver(acb, source, line);
  return receiver.receive(header, static_cast<uint8_t*>(data), size);
}

int32_t ZRS232CWrite(ControlBlock* acb, SecsHeader* header, const void* data, int32_t length,
                     const XmodBlock* options, const char* source, int32_t line) {
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  if (header == nullptr || length < 0 || (data == nullptr && length > 0)) return E_INVAL;
  // Data per block: the caller's options may ask for shorter blocks.
  int32_t perBlock = kSecs1MaxData;
  if (options != nullptr && (options->enable & kXmodEnable) != 0 &&
      (options->modify & kXmodCutFrame) != 0) {
    const int32_t d = int32_t{options->chunk} - kSecs1HeaderSize - 2;
    perBlock = d >= 1 ? std::min(d, kSecs1MaxData) : kSecs1MaxData;
  }
  store(acb->trcsd, isTcp(acb) ? connSocket(acb) : load(acb->sd));
  SecsHeader traced = *header;
  ZRSMssgSetHeaderBlock(traced, 0);
  if (int64_t{length} > int64_t{perBlock} * kSecs1MaxBlocks) {
    ZRSTraceMssg(acb, kZRSEventSend, &traced, nullptr, E_2BIG, kEventLevel, source, line);
    return E_2BIG;
  }
  // The message is traced once, before its first block.
  ZRSTraceMssg(acb, kZRSEventSend, &traced, data, length, kEventLevel, source, line);

  const bool blockOne = (load(acb->devmode) & kSecs1DevSingleBlockOne) != 0;
  const bool release = (load(acb->secsmode) & kSecs1ModeReleaseBlocks) != 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  Sender sender(acb);
  int32_t result = length;
  int32_t offset = 0;
  uint16_t word = 0;
  uint8_t block[kSecs1BlockSize] = {};
  for (int32_t number = 1;; ++number) {
    // The next block; the last one carries the E bit.
    const int32_t remaining = length - offset;
    const bool last = remaining <= perBlock;
    const int32_t chunk = last ? remaining : perBlock;
    word = static_cast<uint16_t>(number);
    if (last)
      word = static_cast<uint16_t>(kSecs1EBit | (number == 1 ? (blockOne ? 1 : 0) : number));
    SecsHeader h = *header;
    ZRSMssgSetHeaderBlock(h, word);
    ZRS232CHeaderOrder(&h);
    block[0] = static_cast<uint8_t>(kSecs1HeaderSize + chunk);
    std::memcpy(block + 1, &h, sizeof h);
    if (chunk > 0)
      std::memcpy(block + 1 + kSecs1HeaderSize, bytes + offset, static_cast<std::size_t>(chunk));
    ZRS232CCheckSumSet(block);
    const int32_t r = sender.sendBlock(block);
    if (r != 0) {
      result = r;
      break;
    }
    offset += chunk;
    if (last) break;
    if (release) sender.releaseLine();
  }
  // A failed message is traced again with its result; a send cut short by
  // the controller's end (its close was asked for) is no failure of the line.
  if (result < 0 && !exiting(acb)) {
    ZRSTraceMssg(acb, kZRSEventSend, nullptr, nullptr, result, kEventLevel, source, line);
  }
  stepLine(acb, kStepLevel, "232CWrite 9.99 rtn=%d word=0x%04x", result, word);
  ZRSMssgSetHeaderBlock(*header, word);
  sender.releaseLine();
  return result;
}
