// The public interface of the communication library.
#include "ZRSComm.h"

#include "ZRSCommInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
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

// ===========================================================================
// Shared pieces

namespace zrs_comm {

// A null block counts as not open, so callers may test a pointer they have not checked. The other
// helpers here that take a block mostly read it straight away.
bool isOpen(const ControlBlock* acb) { return acb != nullptr && load(acb->op) == kZRSWTag; }
bool isHsms(const ControlBlock* acb) { return (load(acb->secsmode) & kSecsHsms) != 0; }
// Comparing with the whole mask demands every bit of kSecsSeveralSessions; a plain non-zero test
// would accept part of it.
bool severalSessions(const ControlBlock* acb) {
  return (load(acb->secsmode) & kSecsSeveralSessions) == kSecsSeveralSessions;
}
// The controller writes the states into the block itself (model 2 with the
// mirror bit, HSMS only): the interface's setters then leave them alone.
bool mirrored(const ControlBlock* acb) {
  return (load(acb->omode) & kOpenMirrorMask) == kOpenMirrored && isHsms(acb);
}
int32_t sideOf(const ControlBlock* acb) { return (load(acb->secsmode) & kSecsEquipment) != 0 ? 1 : 0; }
// Gives 0 both for an empty list and for a list whose first ID is 0, so the result alone does not
// tell whether a device is configured.
int32_t firstId(const ControlBlock* acb) {
  return acb->devid != nullptr && load(acb->ndev) > 0 ? acb->devid[0] : 0;
}
// The loops over devst and devss take their bound from here: ndev 5 with xdev 4 gives 4, and a
// block without devst gives 0, so those loops then do nothing.
int32_t deviceCount(const ControlBlock* acb) {
  if (acb->devst == nullptr) return 0;
  return std::clamp(load(acb->ndev), 0, load(acb->xdev));
}

// xeps0 holds the latest step whichever helper set it, and ZRSCommGetStep reports it. step1 and
// step2 also keep their step in a field of their own, which the other helpers do not overwrite.
void step0(ControlBlock* acb, int32_t step) { store(acb->xeps0, step); }
void step1(ControlBlock* acb, int32_t step) {
  store(acb->xeps0, step);
  store(acb->xeps1, step);
}
void step2(ControlBlock* acb, int32_t step) {
  store(acb->xeps0, step);
  store(acb->xeps2, step);
}

// A queue context supplied by pointer takes precedence over the one embedded in the block. Code
// that reached for acb->qr directly would miss a supplied queue; the same holds for queueS and
// queueC.
ZRQueueContext* queueR(ControlBlock* acb) { return acb->pqr != nullptr ? acb->pqr : &acb->qr; }
ZRQueueContext* queueS(ControlBlock* acb) { return acb->pqs != nullptr ? acb->pqs : &acb->qs; }
ZRQueueContext* queueC(ControlBlock* acb) { return acb->pqc != nullptr ? acb->pqc : &acb->qc; }

int64_t nowMs() { return static_cast<int64_t>(ZRWSleepTickCount()); }

// The tick ms milliseconds from now. The tick counts whole milliseconds and a
// call starts somewhere inside one, so the deadline lies one tick further
// on: a wait until it never ends before ms have passed.
int64_t deadlineIn(int64_t ms) { return nowMs() + ms + 1; }


// ---------------------------------------------------------------------------
// The user trace ('u', kept in trcp on this side).

bool traced(const ControlBlock* acb, int32_t level) {
  // The trace must have an owner and the line's level must not exceed the trace's own: with trace
  // level 2, a level 18 line is dropped.
  return load(acb->trcp.owner) != 0 && level <= load(acb->trcp.level);
}

// The level is checked before any formatting, so a switched-off line costs little. Text longer
// than kZRWTraceLineMax characters is cut by vsnprintf.
void ut(ControlBlock* acb, int32_t level, const char* tag, const char* format, ...) {
  if (acb == nullptr || !traced(acb, level)) return;
  char line[kZRWTraceLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished text goes through "%s", since a percent sign inside it would otherwise be taken
  // as a format directive.
  ZRWTracePrint(kSource, 0, nullptr, &acb->trcp, 0, level, tag, "%s", line);
}

// One event line in the form of the communication trace: the event, and the
// message it concerns or the failure.
void traceEvent(ControlBlock* acb, int32_t level, const char* tag, uint32_t kind,
                const SecsHeader* header, int32_t n) {
  if (!traced(acb, level)) return;
  char line[256];
  ZRSTraceEventText(acb, kind, header, line, sizeof line, n);
  ut(acb, level, tag, "%s", line);
}

// Maps a request code to a trace event kind by range: 80 to 89 become 20 to 29, 90 to 98 become 10
// to 18. Code 99 shares kind 16 with code 96, and whatever is left is kind 2.
uint32_t sendEventKind(int32_t code) {
  if (code >= 80 && code <= 89) return static_cast<uint32_t>(code - 60);
  if (code >= 90 && code <= 98) return static_cast<uint32_t>(code - 80);
  if (code == 99) return 16;
  return 2;
}

Texts texts() {
  Texts t;
  // Has to come first: it fills t.version, from which both texts below are built.
  t.bits = ZRSLibVersion(&t.version);
  std::snprintf(t.header, sizeof t.header, "VER:%s(%dbit) ZRSComm DATE:%s", t.version.version,
                t.bits, t.version.build);
  std::snprintf(t.banner, sizeof t.banner, "ZR-Project [ZRS:%s(%dbit) DATE:%s by %s] .. [%s %s]",
                t.version.version, t.bits, t.version.build, t.version.environment, __DATE__,
                __TIME__);
  return t;
}

const char* blankLines(const ControlBlock* acb) {
  return (load(acb->trcuattr) & kZRWTracePrintCrLf) != 0 ? "\r\n\r\n" : "\n\n";
}

std::mutex g_runsLock;
std::vector<RunEntry> g_runs;

// Returns a shared pointer copied under the lock, so the run stays alive for the caller even if
// another thread drops its entry meanwhile. Null means that no run is recorded for the block.
std::shared_ptr<ControllerRun> findRun(const ControlBlock* acb) {
  const std::lock_guard guard(g_runsLock);
  for (const RunEntry& e : g_runs) {
    if (e.block == acb) return e.run;
  }
  return nullptr;
}

void dropRun(const ControlBlock* acb) {
  const std::lock_guard guard(g_runsLock);
  std::erase_if(g_runs, [acb](const RunEntry& e) { return e.block == acb; });
}

bool runEnded(ControllerRun& run) {
  const std::lock_guard guard(run.lock);
  return run.ended;
}

// True while a controller thread started on this block has not ended; an
// entry whose thread has ended is forgotten.
bool controllerRunning(const ControlBlock* acb) {
  const std::shared_ptr<ControllerRun> run = findRun(acb);
  if (run == nullptr) return false;
  // The state is read through the local shared pointer without holding g_runsLock; dropRun takes
  // that mutex itself, and it is not recursive. An entry that has no thread is dropped like an
  // ended one.
  if (run->thread && !runEnded(*run)) return true;
  dropRun(acb);
  return false;
}

std::atomic<ZRSCommControllerEntry> g_controllerEntry{nullptr};

// The atomic is read once into a local, so the value tested is the value returned even if the
// entry is changed in between. ContMain is the default while none is set.
ZRSCommControllerEntry controllerEntry() {
  const ZRSCommControllerEntry entry = g_controllerEntry.load();
  return entry != nullptr ? entry : &ContMain;
}

void controllerThread(void* argument) {
  // The thread takes ownership of its argument, so the starter must not free it once the thread
  // runs.
  const std::unique_ptr<ControllerStart> start(static_cast<ControllerStart*>(argument));
  // This result stands when the controller's block cannot be allocated; the run is then still
  // marked as ended, so a waiter is not left hanging.
  int32_t result = E_NOMEM;
  // The controller's own block lives as long as the controller.
  if (auto* own = new (std::nothrow) ControlBlock()) {
    result = start->entry(own, 0, start->ini, start->sect, start->api, start->qr, start->qs,
                          start->qc, start->fnctrc, start->fnctrcarg);
    // The block is freed before the end is announced: whoever sees ended set knows that the
    // controller's own block is gone.
    delete own;
  }
  ControllerRun& run = *start->run;
  {
    // Both fields change under one lock, so a reader that sees ended also sees the matching
    // result.
    const std::lock_guard guard(run.lock);
    run.ended = true;
    run.result = result;
  }
  // Signalled after the lock is released, so that a woken waiter can take it at once.
  run.endedSignal.notify_all();
}

// The function-local static is built on first use, and the language makes that first construction
// thread-safe. callTable follows the same pattern.
ProgramName& programName() {
  static ProgramName program;
  return program;
}

// ---------------------------------------------------------------------------
// Queue records.

// Reads the head of a record of bytes bytes; false when it is too short.
bool readHead(QueueMessage& record, const uint8_t* data, int32_t bytes) {
  return ZRSQueueMsgGetHead(record, data, bytes) == kQueueMsgHeadSize;
}

// The source ID is the upper half: srcid 0x0001 and xid 0x0002 give 0x00010002. The cast to 32
// bits before the shift keeps a large srcid out of the sign bit of an int. setSystemBytes is the
// exact inverse.
uint32_t systemBytes(const SecsHeader& header) {
  return (static_cast<uint32_t>(header.srcid) << 16) | header.xid;
}

void setSystemBytes(SecsHeader& header, uint32_t sysbytes) {
  header.srcid = static_cast<uint16_t>(sysbytes >> 16);
  header.xid = static_cast<uint16_t>(sysbytes & 0xFFFF);
}

// The stream byte is taken as it stands, top bit included: stream 0x81 with function 1 gives 129 *
// 256 + 1 = 33025, while stream 1 gives 257.
int32_t sfOf(const SecsHeader& header) { return header.stream * 256 + header.function; }

// Tags carried by requests in the spare bytes of their transmit options and
// echoed in their results: a send accepts only the result of its own
// request. 0 is never a tag.
std::atomic<uint32_t> g_requestTag{0};

uint16_t nextTag() {
  for (;;) {
    // The 32-bit counter is cut to 16 bits. When it stands at 65535 the sum is 65536, which cuts
    // to 0; the loop then goes round once more and yields 1. Tags therefore repeat after 65535
    // requests.
    const auto tag = static_cast<uint16_t>(g_requestTag.fetch_add(1) + 1);
    if (tag != 0) return tag;
  }
}

CallTable& callTable() {
  static CallTable table;
  return table;
}

void raiseExit(ControlBlock* acb) {
  // Set before the signals below, so that a thread woken by them finds the flag already raised.
  store(acb->fexit, 1);
  // An idle interface thread sleeps in waitRecord until a record comes: the
  // flag alone would leave it asleep.
  for (ZRQueueContext* queue : {queueR(acb), queueC(acb)}) {
    if (ZRQueueIsOpen(queue)) ZRQueueSignalWritten(queue);
  }
}

// Waits in slices of lookMs, or in one piece when lookMs is 0 or less. With ms 250 and lookMs 100
// the slices are about 100, 100 and 50. Even ms 0 or below makes one look at the queue.
int waitRecord(const ControlBlock* acb, ZRQueueContext* queue, int64_t ms, int32_t lookMs) {
  const int64_t until = nowMs() + std::max<int64_t>(ms, 0);
  for (;;) {
    const int64_t left = std::max<int64_t>(until - nowMs(), 0);
    const int64_t step = lookMs > 0 ? std::min<int64_t>(left, lookMs) : left;
    const int rc = ZRQueueWaitWrittenUnless(queue, static_cast<int32_t>(std::min<int64_t>(step, INT32_MAX)),
                                            &acb->fexit);
    // Only an empty queue keeps the loop going: a record or a failure returns at once, as does the
    // slice that covered the remaining time. The exit flag also ends the wait with the empty code,
    // so the caller has to test the flag to tell the two apart.
    if (rc != kZRQErrEmpty || left <= step || load(acb->fexit) != 0) return rc;
  }
}

// Sleeps at most ms, ending early once the exit flag is set.
void pauseUnlessExit(const ControlBlock* acb, int32_t ms) {
  // Works against a fixed end time and recomputes the rest after every slice, so sleeps that run
  // over do not add up.
  const int64_t until = nowMs() + std::max(ms, 0);
  for (int64_t left = until - nowMs(); left > 0 && load(acb->fexit) == 0; left = until - nowMs()) {
    ZRWSleepMs(static_cast<int32_t>(std::min<int64_t>(left, kFlagPollMs)));
  }
}

// Waits, polling at most every 10 ms, until no interface thread runs.
void waitThreadsEnded(ControlBlock* acb) {
  // The lower bound of 1 keeps an inter0 of 0 from turning the wait into a busy loop. There is no
  // time limit, so the threads must already have been told to end.
  const int32_t pause = std::clamp(load(acb->inter0), 1, kFlagPollMs);
  while (load(acb->sexec) != 0) ZRWSleepMs(pause);
}

// Takes and discards the records of a queue until it reports anything but a
// record (empty or a failure), at most one pass over its slots.
void drain(ZRQueueContext* queue) {
  if (!ZRQueueIsOpen(queue)) return;
  uint8_t scrap[kQueueMsgResultReadSize];
  // Allows slotCount + 1 takes: enough to empty a full queue, yet bounded, so a writer that keeps
  // adding records cannot hold the caller here.
  for (int32_t i = 0; i <= queue->slotCount; ++i) {
    if (ZRQRecvRecord(queue, kZRQRecvKeepBuffer, scrap, sizeof scrap, nullptr) < 0) return;
  }
}

// The ID-line list of the 'u' trace: one copy of the banner.

void freeDeviceLists(ControlBlock* acb) {
  // The lists must come from the malloc family. Nothing here locks, so no other thread may still
  // be walking them. Clearing the pointers and ndev makes a second call harmless and lets
  // deviceCount return 0 from then on; devud is not touched.
  std::free(acb->devid);
  std::free(acb->devst);
  std::free(acb->devss);
  acb->devid = nullptr;
  acb->devst = nullptr;
  acb->devss = nullptr;
  store(acb->ndev, 0);
}

// Any model other than the two named ones is shown as "attach".
const char* modelName(uint32_t model) {
  return model == kZRSOpenThread ? "thread" : model == kZRSOpenProgram ? "program" : "attach";
}

}  // namespace zrs_comm

using namespace zrs_comm;

// ===========================================================================
// State bookkeeping

int32_t ZRSCommSetStatus(ControlBlock* acb, int32_t state) {
  // Moves the whole connection: every session and xstat get the same state. On a mirrored block
  // those fields belong to the controller, and only us, the trace and devud are handled here.
  if (acb == nullptr) return E_BADF;
  if (!mirrored(acb)) {
    const int32_t count = deviceCount(acb);
    for (int32_t i = 0; i < count; ++i) store(acb->devst[i], static_cast<uint8_t>(state));
    store(acb->xstat, state);
  }
  // Called even when nothing was stored above, because it compares the block with the last
  // recorded copy and so also reports changes the controller wrote itself.
  CommHSMSPrintDStat(acb);
  store(acb->us, state);
  // The count is worked out from ndev and xdev here, not by deviceCount, which would give 0 when
  // devst is missing although devud exists.
  if (state == kZRSStateNotConnected && acb->devud != nullptr) {
    const int32_t count = std::clamp(load(acb->ndev), 0, load(acb->xdev));
    for (int32_t i = 0; i < count; ++i) store(acb->devud[i], uint8_t{0});
  }
  return 0;
}

// Without the multi-session bit there are no separate states to keep, so the call falls back to
// the whole connection. Otherwise one session changes and xstat is derived anew from all of them;
// us is left alone on this path.
int32_t ZRSCommSetDevStatus(ControlBlock* acb, int32_t index, int32_t state) {
  if (acb == nullptr) return E_BADF;
  if ((load(acb->secsmode) & kSecsMultiSession) == 0) return ZRSCommSetStatus(acb, state);
  if (!mirrored(acb)) {
    const int32_t count = deviceCount(acb);
    // An index outside the list, such as a negative one for an unknown device, changes no session,
    // but xstat is still recomputed below.
    if (index >= 0 && index < count) store(acb->devst[index], static_cast<uint8_t>(state));
    bool any3 = false;
    bool any2 = false;
    // Starts false for an empty list, which would otherwise count as all idle; the given state
    // then decides.
    bool allIdle = count > 0;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t s = load(acb->devst[i]);
      any3 = any3 || s == kZRSStateSelected;
      any2 = any2 || s == kZRSStateSelecting;
      allIdle = allIdle && (s == kZRSStateConnected || s == kZRSStateDeselecting);
    }
    // The most advanced session wins. One selected and one connected session give selected; one
    // connected and one deselecting give connected. A mix that fits no case takes the given state
    // if it is positive, else xstat keeps its value.
    if (any3) {
      store(acb->xstat, kZRSStateSelected);
    } else if (any2) {
      store(acb->xstat, kZRSStateSelecting);
    } else if (allIdle) {
      store(acb->xstat, kZRSStateConnected);
    } else if (state > 0) {
      store(acb->xstat, state);
    }
  }
  CommHSMSPrintDStat(acb);
  return 0;
}

int32_t ZRSCommSeparateSession(ControlBlock* acb, int32_t index) {
  if (acb == nullptr) return E_BADF;
  // Only this session drops back to connected while another is still selected or selecting. With
  // two selected sessions, separating the first leaves xstat selected; separating the second finds
  // none left and sets the whole connection to not connected.
  if (severalSessions(acb) && (load(acb->secsmode) & kSecsSeparateAll) == 0) {
    ZRSCommSetDevStatus(acb, index, kZRSStateConnected);
    if (ZRSCommNoneSelected(acb) != 0) ZRSCommSetStatus(acb, kZRSStateNotConnected);
    return 0;
  }
  return ZRSCommSetStatus(acb, kZRSStateNotConnected);
}

// A null block or an empty device list counts as none selected.
int32_t ZRSCommNoneSelected(ControlBlock* acb) {
  if (acb == nullptr) return 1;
  const int32_t count = deviceCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t s = load(acb->devst[i]);
    if (s == kZRSStateSelecting || s == kZRSStateSelected) return 0;
  }
  return 1;
}

// Traces the difference between the current states and the copies in ss and devss, then refreshes
// the copies. It must therefore run after the new states are stored, and a second call without a
// change prints nothing.
void CommHSMSPrintDStat(ControlBlock* acb) {
  if (acb == nullptr) return;
  const int32_t xstat = load(acb->xstat);
  const int32_t before = load(acb->ss);
  const bool several = severalSessions(acb) && acb->devss != nullptr;
  const int32_t count = deviceCount(acb);
  int32_t changes = 0;
  if (xstat != before) {
    // -1 stands for a change of the overall state; otherwise changes counts the sessions that
    // differ, which are compared only when the block has several sessions and a devss list.
    changes = -1;
  } else if (several) {
    for (int32_t i = 0; i < count; ++i) {
      if (load(acb->devst[i]) != load(acb->devss[i])) ++changes;
    }
  }
  if (changes != 0 && traced(acb, 2)) {
    char line[512];
    int len = xstat != before
                  ? std::snprintf(line, sizeof line, "Status change [%3d] xstat=%d->%d", changes,
                                  before, xstat)
                  : std::snprintf(line, sizeof line, "Status change [%3d] xstat=%d   ", changes,
                                  xstat);
    if (several) {
      len += std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), "  devst=");
      for (int32_t i = 0; i < count && len <= kStatusLineMax; ++i) {
        const int32_t now = load(acb->devst[i]);
        const int32_t old = load(acb->devss[i]);
        // The mask limits the printed ID to four hex digits; a negative ID of -1 would otherwise
        // show as ffffffff.
        const unsigned id = static_cast<unsigned>(acb->devid[i]) & 0xFFFF;
        const std::size_t room = sizeof line - static_cast<std::size_t>(len);
        len += now != old ? std::snprintf(line + len, room, "%s0x%04x:%d->%d", i > 0 ? ", " : "",
                                          id, old, now)
                          : std::snprintf(line + len, room, "%s0x%04x:%d", i > 0 ? ", " : "", id,
                                          now);
        // snprintf returns the length it wanted, not what it wrote. Without this cap len could
        // pass 512 and the unsigned subtraction for room would wrap to a huge size; capped at 511,
        // room is at least 1.
        len = std::min(len, static_cast<int>(sizeof line) - 1);
      }
    }
    ut(acb, 2, "CT", "%s", line);
  }
  // The copies are refreshed even when the trace is off, so switching it on later does not report
  // old changes as new.
  store(acb->ss, xstat);
  if (acb->devss != nullptr) {
    for (int32_t i = 0; i < count; ++i) store(acb->devss[i], load(acb->devst[i]));
  }
}

void CommHSMSCheckSendResult(ControlBlock* acb, const QueueMessage* record, int32_t number,
                             int32_t readResult) {
  if (acb == nullptr || record == nullptr) return;
  // Acts only on HSMS, on a record that was read successfully, and on request numbers 1 to 9.
  if (!isHsms(acb) || readResult < 0 || number < 1 || number > 9) return;
  const int32_t index = ZRSLibDevIndex(acb, record->header.devid);
  const bool several = severalSessions(acb);
  int32_t current = load(acb->xstat);
  // With several sessions the device's own state is what counts; -1 marks a device that is not in
  // the list and matches no expected state for select or deselect.
  if (several) current = index >= 0 && index < deviceCount(acb) ? load(acb->devst[index]) : -1;
  const int32_t expected = number == kQueueNumSelect     ? kZRSStateSelected
                           : number == kQueueNumDeselect ? kZRSStateConnected
                                                         : -1;
  const int32_t before = load(acb->xstat);
  // A select or deselect whose session is already in the expected state is skipped. The other
  // numbers expect -1 and always enter the switch.
  if (expected < 0 || expected != current) {
    switch (number) {
      case kQueueNumConnect:
        ZRSCommSetStatus(acb, record->result >= 0 ? kZRSStateConnected : kZRSStateNotConnected);
        break;
      // The controller answers a select or deselect once the peer's answer
      // has moved the session: success means selected (not selected). A
      // failure leaves the state to the notices that follow it.
      case kQueueNumSelect:
        if (record->result >= 0) ZRSCommSetDevStatus(acb, index, kZRSStateSelected);
        break;
      case kQueueNumDeselect:
        if (record->result >= 0) ZRSCommSetDevStatus(acb, index, kZRSStateConnected);
        break;
      case 6:
        // A result of 1 ends the whole connection even with several sessions; any other result
        // touches only the named session, unless kSecsSeparateAll is set.
        if (several && record->result != 1) {
          ZRSCommSeparateSession(acb, index);
        } else {
          ZRSCommSetStatus(acb, kZRSStateNotConnected);
        }
        break;
      case kQueueNumSeparate:
        ZRSCommSetStatus(acb, kZRSStateNotConnected);
        break;
      default:
        break;
    }
  }
  // before and current still hold the values read ahead of the switch, while xstat is read again,
  // so the line shows both sides of the change.
  ut(acb, 18, "DB",
     "SendResult X.20 rmode=%d rtn=%d,%d did=0x%04x cst=%d dst=%d xstat=%d ok0=%d pos=%d", number,
     record->result, readResult, record->header.devid, before, current, load(acb->xstat),
     expected == current ? 1 : 0, index);
}

int32_t ZRSCommStat(const char* path, struct stat* status) {
  if (path == nullptr || status == nullptr) return -1;
  return ZRWDirStat(path, status);
}

// Only for memory from the malloc family; anything allocated with new must not be passed here.
void ZRSCommFree(void* pointer) {
  if (pointer != nullptr) std::free(pointer);
}

// ===========================================================================
// Accessors

int32_t ZRSCommGetStatus(const ControlBlock* acb, int32_t /*reserved*/) {
  return acb != nullptr ? load(acb->xstat) : 0;
}

int32_t ZRSCommGetDevStatus(const ControlBlock* acb, int32_t /*reserved*/, int32_t devid) {
  if (acb == nullptr) return 0;
  const uint32_t tag = load(acb->op);
  // A block whose parameters have been read but which is not open is accepted too. An unknown
  // device gives E_NODEV, while a known one without a state entry gives 0.
  if (tag != kZRSWTag && tag != kZRSBlockParams) return 0;
  const int32_t index = ZRSLibDevIndex(acb, devid);
  if (index < 0) return E_NODEV;
  return index < deviceCount(acb) ? load(acb->devst[index]) : 0;
}

int32_t ZRSCommGetError(const ControlBlock* acb) { return acb != nullptr ? load(acb->xerr) : 0; }

int32_t ZRSCommGetStep(const ControlBlock* acb) { return acb != nullptr ? load(acb->xeps0) : 0; }

// Always returns 0, even for a null block, for which both outputs become 0; either output pointer
// may be null.
int32_t ZRSCommGetErrorStep(const ControlBlock* acb, int32_t* error, int32_t* step) {
  if (error != nullptr) *error = ZRSCommGetError(acb);
  if (step != nullptr) *step = ZRSCommGetStep(acb);
  return 0;
}

int32_t ZRSCommMssgGetError(const MssgCursor* mc) { return mc != nullptr ? mc->xerr : 0; }

int32_t ZRSCommMssgGetStep(const MssgCursor* mc) { return mc != nullptr ? mc->xeps : 0; }

int32_t ZRSCommMssgGetErrorStep(const MssgCursor* mc, int32_t* error, int32_t* step) {
  if (error != nullptr) *error = ZRSCommMssgGetError(mc);
  if (step != nullptr) *step = ZRSCommMssgGetStep(mc);
  return 0;
}

int32_t ZRSCommSwapHeader(const ControlBlock* acb, uint32_t flags, SecsHeader* header) {
  // When the host needs no swap the header is left alone and the result is 0, even if
  // kZRSSwapSystemHalves was asked for.
  if (header == nullptr || ZRWByteNeedSwap() == 0) return 0;
  auto* bytes = reinterpret_cast<uint8_t*>(header);
  ZRWByteReverse(bytes, 2);
  ZRWByteReverse(bytes + 6, 2);
  ZRWByteReverse(bytes + 8, 2);
  const bool secsI = acb != nullptr && (load(acb->secsmode) & kSecsHsms) == 0;
  // A null block is treated like HSMS here, so bytes 4 and 5 stay in place.
  if (secsI) std::swap(bytes[4], bytes[5]);
  // Exchanges bytes 6-7 with bytes 8-9: 01 02 03 04 becomes 03 04 01 02. Together with the
  // reversals inside each half, applying the same call twice restores the header.
  if ((flags & kZRSSwapSystemHalves) != 0) {
    std::swap(bytes[6], bytes[8]);
    std::swap(bytes[7], bytes[9]);
    return 1;
  }
  return 0;
}

int32_t ZRSCommDumpText(ControlBlock* acb, uint32_t flags, const char* text) {
  return ZRSLibDumpText(acb, flags, text);
}

// The flags alone decide what record is cast to, so they must match the real type of the pointer;
// nothing checks it.
int32_t ZRSCommDump(void* record, uint32_t flags, const char* text) {
  switch (flags & kZRSDumpKindMask) {
    case kZRSDumpBlock:
      return ZRSLibDumpState(static_cast<ControlBlock*>(record), flags, text);
    case kZRSDumpMssg:
      return ZRSLibDumpMssg(static_cast<MssgCursor*>(record), flags, text);
    case kZRSDumpTable:
      return ZRSLibDumpMDTable(static_cast<MDTable*>(record), flags, text);
    default:
      return 0;
  }
}

// ===========================================================================
// Message blocks

namespace {

// These numbers are stored in xeps by enter and come back from ZRSCommMssgGetStep, so they tell
// which call a message block saw last.
constexpr int32_t kCallAddItem = 710;
constexpr int32_t kCallAddItemText = 730;
constexpr int32_t kCallBuildClose = 790;
constexpr int32_t kCallGetItem = 810;
constexpr int32_t kCallGetItemText = 830;
constexpr int32_t kCallParseClose = 890;
constexpr uint32_t kNoMessageLock = 0x4000;

int32_t mssgResult(MssgCursor* mc, int32_t rc) {
  rc = ZRSCommNormError(rc);
  // A success does not clear xerr: it keeps the last failure until another one replaces it, so it
  // says nothing about the latest call.
  if (rc < 0 && mc != nullptr) mc->xerr = rc;
  return rc;
}

// The message lock of the block the message block names, when that lock
// exists and the caller has not taken care of it.
void takeMessageLock(MssgCursor* mc, uint32_t flags, int32_t holder) {
  ControlBlock* acb = mc->acb;
  if (acb == nullptr || (flags & kNoMessageLock) != 0 || acb->lkmssg.initialised == 0) return;
  // alkf names the holder, 1 for a build and 2 for a parse, and is written only once the lock is
  // held. The matching close recognises its own lock by that number.
  if (ZRSLibLock(&acb->lkmssg, 0) == 0) store(acb->alkf, holder);
}

void releaseMessageLock(MssgCursor* mc, int32_t holder) {
  ControlBlock* acb = mc->acb;
  if (acb == nullptr || acb->lkmssg.initialised == 0 || load(acb->alkf) != holder) return;
  // Cleared while the lock is still held. After the unlock another thread may already have written
  // its own number, which a late store would wipe out.
  store(acb->alkf, 0);
  ZRSLibUnlock(&acb->lkmssg, 0);
}

// Records the call and checks the tag; E_BADF (recorded) when not open.
bool enter(MssgCursor* mc, int32_t call) {
  if (mc == nullptr) return false;
  // Recorded before the tag check, so a call refused on a closed message block still shows up as
  // the last step.
  mc->xeps = call;
  if (ZRSLibCheckMssgTag(mc) != 0) {
    mc->xerr = E_BADF;
    return false;
  }
  return true;
}

// Opens a message build (the size limit from a control block or given) and
// takes the message lock; a failed open is closed again.
template <typename Limit>
int32_t buildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size, Limit limit) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgBuildOpen(mc, flags, buf, size, limit);
  if (rc < 0) {
    // The result of this clean-up close is dropped on purpose: the caller gets the code of the
    // failed open. The lock is taken only after a successful open, so there is none to release
    // here.
    ZRSMssgBuildClose(mc, 0, buf);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 1);
  return mssgResult(mc, rc);
}

// Opens a message parse (the size limit from a control block or given) and
// takes the message lock; a failed open is closed again.
template <typename Limit>
int32_t parseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length, Limit limit,
                  const SecsHeader* header, char* name) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgParseOpen(mc, flags, body, length, limit, header, name);
  if (rc < 0) {
    ZRSMssgParseClose(mc, 0, body);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 2);
  return mssgResult(mc, rc);
}

}  // namespace

int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             ControlBlock* acb) {
  return buildOpen(mc, flags, buf, size, acb);
}

int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             int32_t maxSize) {
  return buildOpen(mc, flags, buf, size, maxSize);
}

int32_t ZRSCommMssgAddItem(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                           int32_t count, const void* values) {
  // The item calls take no lock of their own; they rely on the one held since the open.
  if (!enter(mc, kCallAddItem)) return E_BADF;
  return mssgResult(mc, ZRSMssgAddItem(mc, flags, buf, form, count, values));
}

int32_t ZRSCommMssgAddItemText(MssgCursor* mc, uint32_t flags, void* buf, const char* line) {
  if (!enter(mc, kCallAddItemText)) return E_BADF;
  return mssgResult(mc, ZRSMssgAddItemText(mc, flags, buf, line));
}

int32_t ZRSCommMssgBuildClose(MssgCursor* mc, uint32_t reserved, void* buf) {
  if (!enter(mc, kCallBuildClose)) return E_BADF;
  const int32_t rc = ZRSMssgBuildClose(mc, reserved, buf);
  // Released whatever the close returned, so a failed close does not keep the lock. It comes after
  // the close, which thus still runs under the lock.
  releaseMessageLock(mc, 1);
  return mssgResult(mc, rc);
}

int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             ControlBlock* acb, const SecsHeader* header, char* name) {
  return parseOpen(mc, flags, body, length, acb, header, name);
}

int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             int32_t maxSize, const SecsHeader* header, char* name) {
  return parseOpen(mc, flags, body, length, maxSize, header, name);
}

int32_t ZRSCommMssgGetItem(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                           int32_t* size, int32_t* count, void* buf, int32_t bufSize) {
  if (!enter(mc, kCallGetItem)) return E_BADF;
  return mssgResult(mc, ZRSMssgGetItem(mc, flags, body, form, size, count, buf, bufSize));
}

int32_t ZRSCommMssgGetItemText(MssgCursor* mc, uint32_t flags, const void* body,
                               uint32_t* form, int32_t* count, char* line, int32_t lineSize) {
  if (!enter(mc, kCallGetItemText)) return E_BADF;
  return mssgResult(mc, ZRSMssgGetItemText(mc, flags, body, form, count, line, lineSize));
}

int32_t ZRSCommMssgParseClose(MssgCursor* mc, uint32_t reserved, const void* body) {
  if (!enter(mc, kCallParseClose)) return E_BADF;
  const int32_t rc = ZRSMssgParseClose(mc, reserved, body);
  // Passes 2, the number parseOpen stored; a lock taken by a build would not match and would stay
  // held.
  releaseMessageLock(mc, 2);
  return mssgResult(mc, rc);
}
