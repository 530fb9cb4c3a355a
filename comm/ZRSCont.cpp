// The protocol controller's frame: the control thread, the opening and
// closing of the controller's own block, the receive and send threads, the
// timer loop and the housekeeping of old files.
#include "ZRSCont.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSCommError.h"
#include "ZRSContTranx.h"
#include "ZRSMDMssg.h"
#include "ZRSTrace.h"
#include "ZRNLib.h"
#include "ZRWDate.h"
#include "ZRWDir.h"
#include "ZRWLib.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWThread.h"
#include "ZRWTime.h"
#include "ZRWPlatform.h"
#include "ZRWTrace.h"

namespace {

constexpr const char* kSource = "ZRSCont.cpp";
// Longest pause of the wait for the threads to end: the close reply follows
// their end at once, whatever INTER0 is.
constexpr int32_t kExitPollMs = 10;

using namespace zrs_bits;
constexpr uint32_t kDumpFlags = kZRSDumpOnlyIfTrace | kZRSDumpToCommTrace;

constexpr int32_t kTraceOpenFlags = kZRWTraceOpenLocked | kZRWTraceOpenLockRecord;
constexpr int32_t kTraceLockWaitMs = 100;
// Longest wait at the close for the trace's writer to compose what it holds,
// well inside the interface close's wait for this thread.
constexpr int32_t kTableFlushMs = 2000;
constexpr int32_t kIdLineCount = 127;  // texts in the 't' ID-line list
constexpr int32_t kResultSlotSize = 64;
constexpr int32_t kDrainReadSize = 60;


// Levels of the lines written here.
constexpr int32_t kLevelEvent = 1;
constexpr int32_t kLevelRemove = 2;
constexpr int32_t kLevelResult = 18;
constexpr int32_t kLevelLoop = 20;
constexpr int32_t kLevelTime = 23;

// Progress markers of the control thread.
constexpr int32_t kStepOpen = 410;
constexpr int32_t kStepReadParam = 411;
constexpr int32_t kStepParamRead = 414;
constexpr int32_t kStepTranx = 418;
constexpr int32_t kStepLockProcess = 420;
constexpr int32_t kStepLockPort = 421;
constexpr int32_t kStepLockShutdown = 422;
constexpr int32_t kStepLockTrace = 423;
constexpr int32_t kStepSharedR = 424;
constexpr int32_t kStepQueueR = 427;
constexpr int32_t kStepQueueS = 428;
constexpr int32_t kStepQueueC = 429;
constexpr int32_t kStepQueuesOwn = 430;
constexpr int32_t kStepStartRecv = 454;
constexpr int32_t kStepStartSend = 456;
constexpr int32_t kStepLinkTest = 461;
constexpr int32_t kStepReplyTimers = 462;
constexpr int32_t kStepHousekeeping = 463;
constexpr int32_t kStepDefinitions = 464;
constexpr int32_t kStepClose = 490;

// MDMssgTable operations.
constexpr int kTableLoad = 0;
constexpr int kTableRetry = 1;
constexpr int kTableUnload = 9;

using zrs_field::load;
using zrs_field::store;


// The control threads of this process wait here between cycles; a receive
// or send thread that ends wakes them, so that a terminate request is seen at
// once and not only after INTER1 milliseconds.
std::mutex gWakeLock;
std::condition_variable gWake;

void wakeControlThreads() {
  { const std::lock_guard guard(gWakeLock); }
  gWake.notify_all();
}

// Sleeps up to ms milliseconds; returns early once fexit is set.
void sleepUnlessExit(ControlBlock* acb, int32_t ms) {
  std::unique_lock lock(gWakeLock);
  gWake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                 [acb] { return load(acb->fexit) != 0; });
}

// Lines: 'p' trace unless named otherwise.
void plog(ControlBlock* acb, int32_t line, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void plog(ControlBlock* acb, int32_t line, int32_t level, const char* tag, const char* format, ...) {
  if (ZRWTraceWants(&acb->trcp, level) == 0) return;
  char text[kZRWTraceLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZRWTracePrint(kSource, line, nullptr, &acb->trcp, 0, level, tag, "%s", text);
}

// The same text to the communication trace (with its port and callback), and
// to the error and process traces as asked.
struct Targets {
  bool comm = false;
  bool error = false;
  bool process = false;
};

void tlog(ControlBlock* acb, int32_t line, Targets to, int32_t level, const char* text) {
  if (to.error) ZRWTracePrint(kSource, line, nullptr, &acb->trce, 0, level, "CT", "%s", text);
  if (to.comm) ZRSTracePrint(kSource, line, nullptr, acb, 0, level, kZRSEventControl, "CT", text);
  if (to.process) ZRWTracePrint(kSource, line, nullptr, &acb->trcp, 0, level, "CT", "%s", text);
}

const char* blankLines(uint32_t printFlags) {
  return (printFlags & kTraceCrLf) != 0 ? "\r\n\r\n" : "\n\n";
}

// The side letter's bit and the first device ID, which name the files.
int32_t fileSide(const ControlBlock* acb) {
  return (load(acb->secsmode) & kSecsEquipment) != 0 ? 1 : 0;
}

int32_t firstDevId(const ControlBlock* acb) {
  return acb->devid != nullptr && load(acb->ndev) > 0 ? acb->devid[0] : 0;
}

int32_t traceFileName(const ControlBlock* acb, int32_t kind, char* out, std::size_t size) {
  return ZRSLibTraceName(kind, fileSide(acb), firstDevId(acb), acb->trcdir, out, size);
}

int32_t queueFileName(const ControlBlock* acb, int32_t kind, char* out, std::size_t size) {
  return ZRSLibQueueName(kind, fileSide(acb), firstDevId(acb), acb->quedir, out, size);
}

// The library's version record and the texts built from it.
struct Banner {
  ZRSLibVersionRecord version{};
  int32_t bits = 0;
  char header[128] = {};
  char banner[kZRSIdLineSize] = {};

  Banner() {
    bits = ZRSLibVersion(&version);
    std::snprintf(header, sizeof header, "VER:%s(%dbit) ZRSCont DATE:%s", version.version, bits,
                  version.build);
    std::snprintf(banner, sizeof banner, "ZR-Project [ZRS:%s(%dbit) DATE:%s by %s] .. [%s %s]",
                  version.version, bits, version.build, version.environment, __DATE__, __TIME__);
  }

  void startStop(char* out, std::size_t size, const char* what) const {
    std::snprintf(out, size,
                  "ZR-Project SECS/HSMS Communication library [ZRS:%s(%dbit) DATE:%s by %s] %s",
                  version.version, bits, version.build, version.environment, what);
  }
};

// ID-line lists: count texts of kZRSIdLineSize bytes and a null end, the
// first holding the banner.

// The trace defaults are library-wide: setting them and opening a trace with
// them is one step, so that two controllers opening at once cannot give each
// other's settings to their files.
std::mutex gTraceOpenLock;

int32_t openTrace(ControlBlock* acb, TraceHandle* trace, int32_t kind, uint32_t attribute,
                  uint32_t printFlags, int32_t level, int32_t size, const char* header) {
  char path[kZRSPathSize];
  traceFileName(acb, kind, path, sizeof path);
  const std::lock_guard guard(gTraceOpenLock);
  ZRWTraceSetDefaults(acb->trcdir, static_cast<int32_t>(attribute), static_cast<int32_t>(printFlags), 0,
                      size);
  const int rc = ZRWTraceOpen(trace, kTraceOpenFlags, path, header, size);
  if (rc < 0) return rc;
  ZRWTraceSetAttr(trace, static_cast<int32_t>(attribute), static_cast<int32_t>(printFlags), level, size);
  return 0;
}

// Sets the three traces to the keys as they stand now.
void applyTraceSettings(ControlBlock* acb) {
  const auto attr = [](uint32_t v) { return static_cast<int32_t>(v); };
  ZRWTraceSetAttr(&acb->trct, attr(load(acb->trctout)), attr(load(acb->trctattr)), load(acb->trctlevel),
                  load(acb->trctsize));
  ZRWTraceSetAttr(&acb->trce, attr(load(acb->trctout)), attr(load(acb->trctattr)), load(acb->trctlevel),
                  load(acb->trctsize));
  ZRWTraceSetAttr(&acb->trcp, attr(load(acb->trcpout)), attr(load(acb->trcpattr)), load(acb->trcplevel),
                  load(acb->trcpsize));
}

bool queuesShared(const ControlBlock* acb) {
  return (load(acb->quemode) & kQueKindMask) == kQueShared;
}

// Takes and discards what an earlier run left in queue s; any failure, not
// only "empty", ends the draining.
void drainQueue(ZRQueueContext* queue) {
  uint8_t buffer[kDrainReadSize];
  while (ZRQRecvRecord(queue, kZRQRecvKeepBuffer, buffer, sizeof buffer, nullptr) >= 0) {
  }
}

int32_t openQueues(ControlBlock* acb, ZRQueueContext* r, ZRQueueContext* s, ZRQueueContext* c) {
  const uint32_t quemode = load(acb->quemode);
  if ((quemode & kQueKindMask) == kQueShared) {
    store(acb->xeps0, kStepSharedR);
    if (r == nullptr || s == nullptr || c == nullptr) return E_FAULT;
    // The API side's own contexts: one queue, one lock, one wake-up.
    acb->pqr = r;
    acb->pqs = s;
    acb->pqc = c;
    acb->pqd = s;
    acb->pqown = s;
    plog(acb, __LINE__, kLevelEvent, "CT", "  Copy queue acces cotrol blocks");
  } else {
    const int32_t flags = static_cast<int32_t>(quemode & kQueOpenFlags);
    const int32_t size = load(acb->quesize);
    const int32_t count = load(acb->querec);
    char name[kZRSPathSize];

    store(acb->xeps0, kStepQueueR);
    queueFileName(acb, kZRSQueueRecv, name, sizeof name);
    int rc = ZRQSendOpen(&acb->qr, flags, name, size, count);
    if (rc < 0) return rc;
    acb->pqr = &acb->qr;
    plog(acb, __LINE__, kLevelEvent, "CT", "  Queue for receive    :%s.  size:%4d  rec:%4d", name, size,
         count);

    store(acb->xeps0, kStepQueueS);
    queueFileName(acb, kZRSQueueSend, name, sizeof name);
    rc = ZRQRecvOpen(&acb->qs, flags, name, size, count);
    if (rc < 0) return rc;
    acb->pqs = &acb->qs;
    plog(acb, __LINE__, kLevelEvent, "CT", "  Queue for send       :%s.  size:%4d  rec:%4d", name, size,
         count);

    store(acb->xeps0, kStepQueueC);
    queueFileName(acb, kZRSQueueResult, name, sizeof name);
    rc = ZRQSendOpen(&acb->qc, flags, name, kResultSlotSize, count);
    if (rc < 0) return rc;
    acb->pqc = &acb->qc;
    plog(acb, __LINE__, kLevelEvent, "CT", "  Queue for send result:%s.  size:%4d  rec:%4d", name,
         kResultSlotSize, count);

    store(acb->xeps0, kStepQueuesOwn);
    acb->pqd = acb->pqs;
    acb->pqown = acb->pqs;
  }
  plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for queue.r  :0x%016llx", ZRSLibAddress(acb->pqr));
  plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for queue.s  :0x%016llx", ZRSLibAddress(acb->pqs));
  plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for queue.c  :0x%016llx", ZRSLibAddress(acb->pqc));
  plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for queue.d  :0x%016llx", ZRSLibAddress(acb->pqd));
  if ((quemode & kQueKindMask) != kQueShared) drainQueue(acb->pqs);
  return 0;
}

// Frees what the block owns (lists, tables, ID lines) and closes its
// traces and locks; safe on whatever an open reached.
void releaseBlock(ControlBlock* acb) {
  ZRWTraceClose(&acb->trcp);
  ZRWTraceClose(&acb->trce);
  ZRWTraceClose(&acb->trct);
  ZRSTracePortClose(acb);
  ZRSLibLockDelete(&acb->lktrace, 0);
  ZRSLibLockDelete(&acb->lkwres, 0);
  ZRSLibLockDelete(&acb->lkshut, 0);
  ZRSLibLockDelete(&acb->lkproc, 0);
  ZRSContTranxCloseTable(acb);
  ContFree(acb->devid);
  ContFree(acb->devst);
  ContFree(acb->devss);
  acb->devid = nullptr;
  acb->devst = nullptr;
  acb->devss = nullptr;
  store(acb->ndev, 0);
  ZRSLibFreeIdLines(acb->idlt);
  ZRSLibFreeIdLines(acb->idle);
  ZRSLibFreeIdLines(acb->idlp);
}

// Reads the block address of a thread argument ("%016llx").
template <typename T>
T* addressFromText(const char* text) {
  if (text == nullptr) return nullptr;
  uintptr_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value, 16);
  if (error != std::errc{} || at == text) return nullptr;
  return reinterpret_cast<T*>(value);
}

// ---------------------------------------------------------------------------
// Housekeeping: removal of old files

// Trace patterns by naming mode; the daily-subdirectory modes list their
// subdirectories and then the inner pattern.
struct TracePattern {
  const char* outer;
  const char* inner;
};

constexpr TracePattern kTracePatterns[8] = {
    {"t??????.trc", nullptr},
    {"??????", "t??????.trc"},
    {"??????.t??????.trc", nullptr},
    {"t??????.??????.trc", nullptr},
    {"t??????.????*.trc", nullptr},
    {"??????", "t??????.????*.trc"},
    {"??????.t??????.????*.trc", nullptr},
    {"t??????.??????.????*.trc", nullptr},
};

constexpr const char* kOverflowPattern = "q??????.zrq.??????";

// Calls visit(name, path, status) for each entry of directory matching
// pattern; the status is that of the entry itself (links not followed).
template <typename Visit>
void listEntries(const char* directory, const char* pattern, Visit visit) {
  ZRWDirList list{};
  if (ZRWDirOpen(&list, directory, pattern) != 0) return;
  char name[kZRWDirNameSize];
  for (;;) {
    const int rc = ZRWDirRead(&list, name, sizeof name);
    if (rc == 1 || rc == -9 || rc == -22) break;
    if (rc != 0) continue;  // a name too long to hold: passed over
    char path[kZRSPathSize];
    ZRSLibMakePath(path, sizeof path, directory, name);
    struct stat status {};
    if (ZRWDirLStat(path, &status) != 0) continue;
    visit(name, path, status);
  }
  ZRWDirClose(&list);
}

// Removes the regular files of directory matching pattern that were last
// modified before the given time, except those a trace still has open.
void removeOldFiles(ControlBlock* acb, const char* directory, const char* pattern, int64_t before,
                    const char* shownDirectory) {
  listEntries(directory, pattern, [&](const char* name, const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_mtime) >= before) return;
    if (ZRWTraceRemoveFile(path, before) != 0) return;
    if (shownDirectory != nullptr) {
      plog(acb, __LINE__, kLevelRemove, "CT", "  Remove [%s/%s]", shownDirectory, name);
    } else {
      plog(acb, __LINE__, kLevelRemove, "CT", "  Remove [%s]", path);
    }
  });
}

void removalPass(ControlBlock* acb, int32_t limit) {
  // Modified on a local date before limit = before local midnight of limit.
  const int64_t before = ZRWTimeFromDateTime(limit, 0);
  if (before <= 0) return;
  const TracePattern& pattern = kTracePatterns[(load(acb->trctout) >> 4) & 7];
  char trcdir[kZRSPathSize];
  char quedir[kZRSPathSize];
  ZRWStringCopyN(trcdir, acb->trcdir, sizeof trcdir);
  ZRWStringCopyN(quedir, acb->quedir, sizeof quedir);

  if (pattern.inner != nullptr) {
    listEntries(trcdir, pattern.outer, [&](const char*, const char* path, const struct stat& st) {
      if (!S_ISDIR(st.st_mode)) return;
      removeOldFiles(acb, path, pattern.inner, before, path);
      ZRWDirRemove(path);  // only an emptied subdirectory goes
    });
  } else {
    removeOldFiles(acb, trcdir, pattern.outer, before, nullptr);
  }
  removeOldFiles(acb, quedir, kOverflowPattern, before, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Control thread

void ZRSCCBProc(void* text) { ParseCCBArgs(static_cast<const char*>(text)); }

int ParseCCBArgs(const char* text) {
  const auto* given = addressFromText<const ContStartArgs>(text);
  if (given == nullptr) return E_INVAL;
  ContStartArgs args{};
  std::memcpy(&args, given, sizeof args);
  args.ini[sizeof args.ini - 1] = '\0';
  args.sect[sizeof args.sect - 1] = '\0';

  int rc = E_NOMEM;
  // The controller's block lives as long as this call; it is too large for
  // a thread's stack.
  auto* acb = static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)));
  if (acb != nullptr) {
    rc = ContMain(acb, 0, args.ini, args.sect, args.api, args.qr, args.qs, args.qc, args.fnctrc,
                  args.fnctrcarg);
    std::free(acb);
  }
  // The last touch of anything the API side owns.
  if (args.running != nullptr) {
    std::atomic_ref<int32_t>(*args.running).store(0, std::memory_order_release);
  }
  return rc;
}

int ContMain(ControlBlock* acb, uint32_t mode, const char* ini, const char* sect, ControlBlock* api,
             ZRQueueContext* qr, ZRQueueContext* qs, ZRQueueContext* qc, ZRSTraceCallback fnctrc,
             intptr_t fnctrcarg) {
  if (acb == nullptr) return E_INVAL;
  int rc = ContOpen(acb, mode, ini, sect, qr, qs, qc);
  // A failed open has closed the block itself; a busy block is left alone.
  if (rc < 0) return rc;

  if (api != nullptr) {
    acb->acbu = api;
    store(acb->omode, load(api->omode));
    store(acb->xapp, load(api->xapp));
  }
  acb->fnctrc = fnctrc;
  acb->fnctrcarg = fnctrcarg;
  MDMssgTable(kTableLoad, acb);

  std::snprintf(acb->thrarg[0], sizeof acb->thrarg[0], "%016llx", ZRSLibAddress(acb));
  std::snprintf(acb->thrarg[1], sizeof acb->thrarg[1], "%016llx", ZRSLibAddress(acb));
  plog(acb, __LINE__, kLevelEvent, "CT", "Wakeup processing thread acb=0x%016llx acbu=0x%016llx",
       ZRSLibAddress(acb), ZRSLibAddress(api));

  bool recvStarted = false;
  bool sendStarted = false;
  const int32_t stack = load(acb->thstacksys);
  store(acb->xeps0, kStepStartRecv);
  rc = ZRWThreadStart(&acb->pid0, 0, stack, ZRSCThreadRecv, acb->thrarg[0]);
  plog(acb, __LINE__, kLevelEvent, "CT", "  For receive  [ZRSCThreadRecv(%s)] .. (%d.%ld)", acb->thrarg[0],
       rc, static_cast<long>(acb->pid0));
  if (rc >= 0) {
    recvStarted = true;
    store(acb->xeps0, kStepStartSend);
    rc = ZRWThreadStart(&acb->pid1, 0, stack, ZRSCThreadSend, acb->thrarg[1]);
    plog(acb, __LINE__, kLevelEvent, "CT", "  For send     [ZRSCThreadSend(%s)] .. (%d.%ld)",
         acb->thrarg[1], rc, static_cast<long>(acb->pid1));
    sendStarted = rc >= 0;
  }

  if (rc < 0) {
    plog(acb, __LINE__, kLevelResult, "DB", "ContMain 8.00 rtn=%d", rc);
  } else {
    rc = 0;
    if ((load(acb->secsmode) & kSecsHostNames) == 0) {
      ZRNLibSetFlags(kZRNLibNumericHost, kZRNLibNumericHost);
    }
    if (load(acb->xfa) == 0) store(acb->xfa, -static_cast<int64_t>(load(acb->inter3)));

    for (;;) {
      const int32_t xstat = load(acb->xstat);
      plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.01 fexit=%d xstat=%d", load(acb->fexit), xstat);
      if (load(acb->fexit) != 0) break;
      if (xstat == kZRSStateSelected) {
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.10 xstat=%d", xstat);
        store(acb->xeps0, kStepLinkTest);
        ContLinkTest(acb);
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.12");
      }
      if (xstat == kZRSStateSelected || xstat == kZRSStateDeselecting) {
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.20 xstat=%d", xstat);
        store(acb->xeps0, kStepReplyTimers);
        ContT3TO(acb, &SendHSMSSetupXStat);
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.22");
      }
      const int64_t now = ZRWSleepSecondsClock();
      const int32_t inter3 = load(acb->inter3);
      plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 4.30 inter3=%d  xfa=%lld,%lld", inter3,
           static_cast<long long>(load(acb->xfa)), static_cast<long long>(now));
      if (load(acb->xfa) + inter3 < now) {
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 5.01");
        store(acb->xeps0, kStepHousekeeping);
        ContTimeProceeding(acb);
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 5.10");
        store(acb->xeps0, kStepDefinitions);
        MDMssgTable(kTableRetry, acb);
        store(acb->xfa, now);
        plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 5.60 xfa=%lld", static_cast<long long>(now));
      }
      const int32_t inter1 = load(acb->inter1);
      plog(acb, __LINE__, kLevelLoop, "DB", "ContMain 5.90 inter1=%d", inter1);
      sleepUnlessExit(acb, inter1);
    }
  }

  // Both sides see fexit and end; each clears its sexec bit as it goes, and
  // the join waits for the thread itself, its last trace line included.
  store(acb->fexit, 1);
  if (recvStarted) ZRWThreadJoin(&acb->pid0, 0, 0);
  if (sendStarted) ZRWThreadJoin(&acb->pid1, 0, 0);
  // Threads that the sides started on the block (the HSMS session receive
  // thread) hold bits of their own until they are done with it.
  while (load(acb->sexec) != 0) ZRWSleepMs(std::clamp(load(acb->inter0), 1, kExitPollMs));
  if (rc < 0) store(acb->xerr, rc);
  plog(acb, __LINE__, kLevelResult, "DB", "ContMain 9.00 rtn=%d sexec=0x%x", rc, load(acb->sexec));
  ContClose(acb);
  return rc;
}

int ContOpen(ControlBlock* acb, uint32_t mode, const char* ini, const char* sect, ZRQueueContext* qr,
             ZRQueueContext* qs, ZRQueueContext* qc) {
  if (acb == nullptr) return E_INVAL;
  const Banner texts;
  // A block that is open belongs to a running controller: nothing of it is touched.
  if (load(acb->op) == kZRSWTag) return E_BUSY;

  ZRSLibClearBlock(acb);
  store(acb->xeps0, kStepOpen);
  if (ini == nullptr) ini = "";
  if (sect == nullptr) sect = "";
  ZRWLibMultiThread(1);

  store(acb->xeps0, kStepReadParam);
  int rc = ZRSLibReadParam(acb, ini, sect);
  store(acb->xeps0, kStepParamRead);
  if (rc < 0) {
    store(acb->xerr, rc);
    return rc;
  }

  store(acb->xeps0, kStepTranx);
  if ((load(acb->devmode) & kDevNoTranx) != kDevNoTranx) {
    rc = ZRSContTranxOpenTable(acb);
    if (rc < 0) {
      releaseBlock(acb);
      store(acb->xerr, rc);
      return rc;
    }
  }
  store(acb->op, kZRSWTag);
  store(acb->xmode, mode);

  ZRWTraceSetLockWait(kTraceLockWaitMs);
  const uint32_t trctout = load(acb->trctout);
  if ((trctout & kTraceOutput) != 0) {
    openTrace(acb, &acb->trct, kZRSTraceComm, trctout, load(acb->trctattr), load(acb->trctlevel),
              load(acb->trctsize), texts.header);
    acb->idlt = ZRSLibMakeIdLines(kIdLineCount, texts.banner);
    ZRWTraceSetIdLines(&acb->trct, acb->idlt);
    openTrace(acb, &acb->trce, kZRSTraceError, trctout, load(acb->trctattr), load(acb->trctlevel),
              load(acb->trctsize), texts.header);
    acb->idle = ZRSLibMakeIdLines(1, texts.banner);
    ZRWTraceSetIdLines(&acb->trce, acb->idle);
  }
  const uint32_t trcpout = load(acb->trcpout);
  if ((trcpout & kTraceOutput) != 0) {
    openTrace(acb, &acb->trcp, kZRSTraceProcess, trcpout, load(acb->trcpattr), load(acb->trcplevel),
              load(acb->trcpsize), texts.header);
    acb->idlp = ZRSLibMakeIdLines(1, texts.banner);
    ZRWTraceSetIdLines(&acb->trcp, acb->idlp);
  }
  if (acb->trcthost[0] != '\0' && load(acb->trctport) != 0) ZRSTracePortOpen(acb);

  if (load(acb->trcdelday) >= 0) {
    int32_t today = 0;
    int32_t hms = 0;
    ZRWSleepClock(&today, &hms, nullptr);
    store(acb->xfd, load(acb->trcdeltime) < hms ? today : today - 1);
  }

  {
    char line[kZRSIdLineSize + 64];
    const char* blank = blankLines(load(acb->trcpattr));
    tlog(acb, __LINE__, {.comm = true, .process = true}, kLevelEvent, blank);
    texts.startStop(line, sizeof line, "Start");
    tlog(acb, __LINE__, {.comm = true, .process = true}, kLevelEvent, line);
    plog(acb, __LINE__, kLevelEvent, "CT", "  File:%s.  Sect:%s.", acb->xini, acb->xsect);
  }

  store(acb->xeps0, kStepLockProcess);
  rc = ZRSLibLockInit(&acb->lkproc, 0);
  bool processLocked = false;
  if (rc >= 0) {
    const int32_t taken = ZRSLibLock(&acb->lkproc, 0);
    processLocked = taken == 0;
    plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for process  :0x%016llx.%d", ZRSLibAddress(&acb->lkproc),
         taken);
    if ((load(acb->secsmode) & kSecsHsms) != 0) {
      store(acb->xeps0, kStepLockShutdown);
      rc = ZRSLibLockInit(&acb->lkshut, 0);
      plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for shutdown :0x%016llx", ZRSLibAddress(&acb->lkshut));
    } else {
      store(acb->xeps0, kStepLockPort);
      rc = ZRSLibLockInit(&acb->lkwres, 0);
      plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for port     :0x%016llx", ZRSLibAddress(&acb->lkwres));
    }
  }
  if (rc >= 0) {
    store(acb->xeps0, kStepLockTrace);
    rc = ZRSLibLockInit(&acb->lktrace, 0);
    plog(acb, __LINE__, kLevelEvent, "CT", "  Resource for trace    :0x%016llx", ZRSLibAddress(&acb->lktrace));
    plog(acb, __LINE__, kLevelEvent, "CT", "  Queue open mode       :0x%08x", load(acb->quemode));
  }
  if (rc >= 0) rc = openQueues(acb, qr, qs, qc);
  if (processLocked) ZRSLibUnlock(&acb->lkproc, 0);

  if (rc < 0) {
    store(acb->xerr, rc);
    ContClose(acb);
  } else {
    rc = 0;
  }
  plog(acb, __LINE__, kLevelResult, "DB", "ContOpen 9.99 rtn=%d", rc);
  return rc;
}

int ContClose(ControlBlock* acb) {
  if (acb == nullptr || load(acb->op) != kZRSWTag) return E_BADF;
  const Banner texts;
  store(acb->xeps0, kStepClose);

  plog(acb, __LINE__, kLevelEvent, "CT", "ContClose Send terminate reply");
  {
    QueueMessage reply;
    ZRSQueueMsgMakeCloseReply(reply);
    uint8_t head[kQueueMsgHeadSize];
    ZRSQueueMsgPutHead(reply, head, sizeof head);
    const int rc = acb->pqc != nullptr
                       ? ZRQSendRecord(acb->pqc, static_cast<int32_t>(load(acb->quemode) & kQueSendFlags), head,
                                       sizeof head)
                       : E_BADF;
    plog(acb, __LINE__, kLevelResult, "DB", "ContClose 3.00 QSend CONT (Close ) req=%d rtn=%d len=%u",
         reply.code, rc, reply.length);
  }

  store(acb->xeps0, kStepClose + 1);
  MDMssgTable(kTableUnload, acb);

  store(acb->xeps0, kStepClose + 2);
  if (!queuesShared(acb)) {
    if (acb->pqr == &acb->qr) ZRQSendClose(&acb->qr, 0);
    if (acb->pqs == &acb->qs) ZRQRecvClose(&acb->qs, 0);
    if (acb->pqc == &acb->qc) ZRQSendClose(&acb->qc, 0);
  }
  acb->pqr = acb->pqs = acb->pqc = acb->pqd = acb->pqown = nullptr;

  store(acb->xeps0, kStepClose + 3);
  {
    char line[kZRSIdLineSize + 64];
    texts.startStop(line, sizeof line, "Stop");
    std::strncat(line, blankLines(load(acb->trcpattr)), sizeof line - std::strlen(line) - 1);
    tlog(acb, __LINE__, {.comm = true, .process = true}, kLevelEvent, line);
    plog(acb, __LINE__, kLevelResult, "DB", "ContClose 8.00 Last closing process");
  }

  store(acb->xeps0, kStepClose + 4);
  releaseBlock(acb);
  store(acb->xeps0, kStepClose + 7);
  store(acb->op, kZRSBlockFree);
  return 0;
}

int MDMssgTable(int op, ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  MDTable* table = &acb->mdt[1];
  const bool open = ZRSMDMssgCheckTag(table) == 0;
  plog(acb, __LINE__, kLevelLoop, "DB", "MDMssgTable 0.00 req=%d op=%d", op, open ? 1 : 0);

  if (op == kTableUnload) {
    if (open) {
      // The trace's writer may still have to compose frames handed over
      // (with their names from this table): they are written first.
      ZRWTraceFlush(&acb->trct, kTableFlushMs);
      // The communication trace names messages from this table under the trace lock.
      ZRSLibLock(&acb->lktrace, 0);
      ZRSMDMssgClose(table, 0);
      ZRSLibUnlock(&acb->lktrace, 0);
    }
    return 0;
  }
  if (op != kTableLoad && op != kTableRetry) return E_INVAL;
  if (open || (load(acb->trcttype) & kZRSTrcNames) == 0) return 0;

  const uint32_t format = (load(acb->trcttype) >> 8) & 3;
  const bool locked = ZRSLibLock(&acb->lktrace, 0) == 0;
  const int32_t rc = ZRSMDMssgOpen(table, format, acb, nullptr);
  const int32_t count = ZRSMDMssgCheckTag(table) == 0 ? table->cmssg : 0;
  if (locked) ZRSLibUnlock(&acb->lktrace, 0);
  plog(acb, __LINE__, kLevelResult, "DB", "MDMssgTable 0.10 rtn=%d op=%d cmssg=%d", rc, op, count);

  char line[kZRSPathSize + 96];
  if (rc >= 0) {
    std::snprintf(line, sizeof line, "SECS Message define file initialized (%s)", acb->mdmssg);
    tlog(acb, __LINE__, {.comm = true, .process = true}, kLevelEvent, line);
  } else if (rc != acb->tmoperr || std::strncmp(acb->mdmssg, acb->tmopmsg, sizeof acb->tmopmsg) != 0) {
    acb->tmoperr = rc;
    ZRWStringCopyN(acb->tmopmsg, acb->mdmssg, sizeof acb->tmopmsg);
    std::snprintf(line, sizeof line, "[ERROR] SECS Message define file initialize error (%s .. %d)",
                  acb->mdmssg, rc);
    tlog(acb, __LINE__, {.comm = true, .error = true, .process = true}, kLevelEvent, line);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Receive and send threads

namespace {

void threadBody(void* text, int direction) {
  const char* param = static_cast<const char*>(text);
  const char* name = direction == 0 ? "ThreadRecv" : "ThreadSend";
  auto* acb = addressFromText<ControlBlock>(param);
  const bool open = ZRSLibCheckTag(acb) == 0;
  if (open) plog(acb, __LINE__, kLevelEvent, "RX", "%s 0.00 START param=%s", name, param);
  const int rc = ContThreadMain(param, direction);
  if (open) plog(acb, __LINE__, kLevelEvent, "RX", "%s 9.99 STOP  rtn=%d", name, rc);
  wakeControlThreads();
}

}  // namespace

void ZRSCThreadRecv(void* text) { threadBody(text, 0); }

void ZRSCThreadSend(void* text) { threadBody(text, 1); }

int ContThreadMain(const char* text, int direction) {
  auto* acb = addressFromText<ControlBlock>(text);
  if (ZRSLibCheckTag(acb) != 0) return E_BADF;
  const bool hsms = (load(acb->secsmode) & kSecsHsms) != 0;
  if (direction == 0) return hsms ? RecvHSMS(acb) : RecvSECS(acb);
  return hsms ? SendHSMS(acb) : SendSECS(acb);
}

// ---------------------------------------------------------------------------
// Housekeeping

int ContTimeProceeding(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const int64_t now = ZRWTimeNow();
  struct stat status {};
  const bool known = ContStat(acb->xini, &status) == 0;
  plog(acb, __LINE__, kLevelTime, "DB", "Time proceeding  now:%d  xfa:%lld  mtime:%d,%ld",
       static_cast<int32_t>(now), static_cast<long long>(load(acb->xfa)), acb->xmtime,
       known ? static_cast<long>(status.st_mtime) : 0L);

  // A file that cannot be read now keeps the running settings.
  if (known && static_cast<int32_t>(status.st_mtime) != acb->xmtime) {
    plog(acb, __LINE__, kLevelEvent, "CT", "Get parameters from %s [%s].", acb->xini, acb->xsect);
    ZRSLibReloadParam(acb);
    acb->xmtime = static_cast<int32_t>(status.st_mtime);
    applyTraceSettings(acb);
    ZRSLibDumpParam(acb, kDumpFlags);
  }

  const int32_t deltime = std::abs(load(acb->trcdeltime));
  const int32_t days = std::abs(load(acb->trcdelday));
  const int32_t today = ZRWTimeYYYYMMDD(now);
  const int32_t hms = ZRWTimeHHMMSS(now);
  const int32_t xfd = load(acb->xfd);
  if (days > 0 && today > 0 && (xfd == 0 || (today > xfd && hms > deltime))) {
    const int32_t limit = ZRWDateDaysToYYYYMMDD(ZRWDateYYYYMMDDToDays(today) - days);
    plog(acb, __LINE__, kLevelEvent, "CT", "Remove old file before %08d on %s and %s.", limit, acb->trcdir,
         acb->quedir);
    store(acb->xfd, today);
    if (limit > 0) removalPass(acb, limit);
  }
  return 0;
}

int ContStat(const char* path, struct stat* out) {
  if (path == nullptr || out == nullptr) return -1;
  return ZRWDirStat(path, out);
}

void ContFree(void* pointer) {
  if (pointer != nullptr) std::free(pointer);
}

void ContErrorLine(ControlBlock* acb, const char* source, int32_t line, int32_t level,
                   const char* tag, const char* what, int32_t rc, char separator) {
  char text[256];
  std::snprintf(text, sizeof text, "%s (%d%c%d) on %d,%d,%d", what, rc, separator,
                ZRWPlatformLastErrno(), load(acb->xeps0), load(acb->xeps1), load(acb->xeps2));
  ZRWTracePrint(source, line, nullptr, &acb->trce, 0, level, tag, "%s", text);
  ZRWTracePrint(source, line, nullptr, &acb->trcp, 0, level, tag, "%s", text);
}
