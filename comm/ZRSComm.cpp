// The public interface of the communication library.
#include "ZRSComm.h"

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

// ===========================================================================
// Shared pieces

namespace {

constexpr const char* kSource = "ZRSComm.cpp";

constexpr int32_t kCloseWaitMs = 10000;     // the close's wait for the controller
constexpr int32_t kThreadGraceMs = 1000;    // ... and for its thread after the reply
constexpr int32_t kOpenSettleMs = 500;      // the open's pause for the controller to start
constexpr int32_t kResultSlotSize = 64;     // slot size of queue c
constexpr int32_t kCallBufferMax = 65536;   // records up to this size use the thread's buffer
constexpr int32_t kFlagPollMs = 10;         // longest pause while waiting for a flag
using namespace zrs_bits;
constexpr int32_t kStatusLineMax = 224;

using zrs_field::load;
using zrs_field::store;

bool isOpen(const ControlBlock* acb) { return acb != nullptr && load(acb->op) == kZRSWTag; }
bool isHsms(const ControlBlock* acb) { return (load(acb->secsmode) & kSecsHsms) != 0; }
bool severalSessions(const ControlBlock* acb) {
  return (load(acb->secsmode) & kSecsSeveralSessions) == kSecsSeveralSessions;
}
// The controller writes the states into the block itself (model 2 with the
// mirror bit, HSMS only): the interface's setters then leave them alone.
bool mirrored(const ControlBlock* acb) {
  return (load(acb->omode) & kOpenMirrorMask) == kOpenMirrored && isHsms(acb);
}
int32_t sideOf(const ControlBlock* acb) { return (load(acb->secsmode) & kSecsEquipment) != 0 ? 1 : 0; }
int32_t firstId(const ControlBlock* acb) {
  return acb->devid != nullptr && load(acb->ndev) > 0 ? acb->devid[0] : 0;
}
int32_t deviceCount(const ControlBlock* acb) {
  if (acb->devst == nullptr) return 0;
  return std::clamp(load(acb->ndev), 0, load(acb->xdev));
}

void step0(ControlBlock* acb, int32_t step) { store(acb->xeps0, step); }
void step1(ControlBlock* acb, int32_t step) {
  store(acb->xeps0, step);
  store(acb->xeps1, step);
}
void step2(ControlBlock* acb, int32_t step) {
  store(acb->xeps0, step);
  store(acb->xeps2, step);
}

ZRQueueContext* queueR(ControlBlock* acb) { return acb->pqr != nullptr ? acb->pqr : &acb->qr; }
ZRQueueContext* queueS(ControlBlock* acb) { return acb->pqs != nullptr ? acb->pqs : &acb->qs; }
ZRQueueContext* queueC(ControlBlock* acb) { return acb->pqc != nullptr ? acb->pqc : &acb->qc; }

int64_t nowMs() { return static_cast<int64_t>(ZRWSleepTickCount()); }

// The tick ms milliseconds from now. The tick counts whole milliseconds and a
// call starts somewhere inside one, so the deadline lies one tick further
// on: a wait until it never ends before ms have passed.
int64_t deadlineIn(int64_t ms) { return nowMs() + ms + 1; }

unsigned long long addressOf(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

template <typename Function>
unsigned long long functionAddress(Function function) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function));
}

// ---------------------------------------------------------------------------
// The user trace ('u', kept in trcp on this side).

bool traced(const ControlBlock* acb, int32_t level) {
  return load(acb->trcp.owner) != 0 && level <= load(acb->trcp.level);
}

void ut(ControlBlock* acb, int32_t level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ut(ControlBlock* acb, int32_t level, const char* tag, const char* format, ...) {
  if (acb == nullptr || !traced(acb, level)) return;
  char line[kZRWTraceLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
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

uint32_t sendEventKind(int32_t code) {
  if (code >= 80 && code <= 89) return static_cast<uint32_t>(code - 60);
  if (code >= 90 && code <= 98) return static_cast<uint32_t>(code - 80);
  if (code == 99) return 16;
  return 2;
}

// ---------------------------------------------------------------------------
// Versions and banners.

struct Texts {
  ZRSLibVersionRecord version{};
  int32_t bits = 0;
  char header[128] = {};
  char banner[kZRSIdLineSize] = {};
};

Texts texts() {
  Texts t;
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

// ---------------------------------------------------------------------------
// Buffers of a call: records up to 64 KiB use one buffer of the calling
// thread, longer ones an allocation of their own.

class CallBuffer {
 public:
  // Makes size bytes available; false when that is not possible.
  bool reserve(int64_t size) {
    if (size <= 0) size = 1;
    if (size <= kCallBufferMax + 64) {
      thread_local std::vector<uint8_t> own;
      try {
        if (own.size() < static_cast<std::size_t>(size)) own.resize(static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
        return false;
      }
      data_ = own.data();
      return true;
    }
    large_.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
    data_ = large_.get();
    return data_ != nullptr;
  }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> large_;
};

// ---------------------------------------------------------------------------
// Controllers started by an open.
//
// A controller thread of this process works on the block's queues and
// writes states into the block until it ends, so the close must see its end
// before it may free anything. Each started controller is noted here, by
// block, until a close has seen it end.

struct ControllerRun {
  bool thread = false;  // model 2: a thread of this process; model 3: a program
  bool told = false;    // the close has put the terminate request
  std::mutex lock;
  std::condition_variable endedSignal;
  bool ended = false;
  int32_t result = 0;
};

struct RunEntry {
  const ControlBlock* block;
  std::shared_ptr<ControllerRun> run;
};

std::mutex g_runsLock;
std::vector<RunEntry> g_runs;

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
  if (run->thread && !runEnded(*run)) return true;
  dropRun(acb);
  return false;
}

std::atomic<ZRSCommControllerEntry> g_controllerEntry{nullptr};

ZRSCommControllerEntry controllerEntry() {
  const ZRSCommControllerEntry entry = g_controllerEntry.load();
  return entry != nullptr ? entry : &ContMain;
}

// What the control thread needs, copied at the start: any path and section
// pass through whole, commas included.
struct ControllerStart {
  char ini[kZRSPathSize];
  char sect[kZRSNameSize];
  ControlBlock* api;
  ZRQueueContext* qr;
  ZRQueueContext* qs;
  ZRQueueContext* qc;
  ZRSTraceCallback fnctrc;
  intptr_t fnctrcarg;
  ZRSCommControllerEntry entry;
  std::shared_ptr<ControllerRun> run;
};

void controllerThread(void* argument) {
  const std::unique_ptr<ControllerStart> start(static_cast<ControllerStart*>(argument));
  int32_t result = E_NOMEM;
  // The controller's own block lives as long as the controller.
  if (auto* own = new (std::nothrow) ControlBlock()) {
    result = start->entry(own, 0, start->ini, start->sect, start->api, start->qr, start->qs,
                          start->qc, start->fnctrc, start->fnctrcarg);
    delete own;
  }
  ControllerRun& run = *start->run;
  {
    const std::lock_guard guard(run.lock);
    run.ended = true;
    run.result = result;
  }
  run.endedSignal.notify_all();
}

// The separate controller program of model 3.
struct ProgramName {
  std::mutex lock;
  char name[64] = "zrsc";
};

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

uint32_t systemBytes(const SecsHeader& header) {
  return (static_cast<uint32_t>(header.srcid) << 16) | header.xid;
}

void setSystemBytes(SecsHeader& header, uint32_t sysbytes) {
  header.srcid = static_cast<uint16_t>(sysbytes >> 16);
  header.xid = static_cast<uint16_t>(sysbytes & 0xFFFF);
}

int32_t sfOf(const SecsHeader& header) { return header.stream * 256 + header.function; }

// Tags carried by requests in the spare bytes of their transmit options and
// echoed in their results: a send accepts only the result of its own
// request. 0 is never a tag.
std::atomic<uint32_t> g_requestTag{0};

uint16_t nextTag() {
  for (;;) {
    const auto tag = static_cast<uint16_t>(g_requestTag.fetch_add(1) + 1);
    if (tag != 0) return tag;
  }
}

// Calls in progress on a block, counted outside the block, which the close
// zeroes. Once a close has begun, a call that starts returns at once
// without touching the block, and the close waits until the calls already
// under way have left before it frees or clears anything.
struct BlockCalls {
  int32_t active = 0;
  bool closing = false;
};

struct CallTable {
  std::mutex lock;
  std::condition_variable left;
  std::unordered_map<const ControlBlock*, BlockCalls> blocks;
};

CallTable& callTable() {
  static CallTable table;
  return table;
}

// One call of the interface on a block: admitted unless the block is being
// closed.
class CallScope {
 public:
  explicit CallScope(const ControlBlock* acb) : acb_(acb) {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    BlockCalls& calls = table.blocks[acb];
    admitted_ = !calls.closing;
    if (admitted_) ++calls.active;
  }
  ~CallScope() {
    if (!admitted_) return;
    CallTable& table = callTable();
    {
      const std::lock_guard guard(table.lock);
      const auto it = table.blocks.find(acb_);
      if (it == table.blocks.end()) return;
      if (--it->second.active == 0 && !it->second.closing) table.blocks.erase(it);
    }
    table.left.notify_all();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const ControlBlock* acb_;
  bool admitted_ = false;
};

// The close of a block: from its start no call is admitted; wait() returns
// once the calls under way have left.
class ClosingScope {
 public:
  explicit ClosingScope(const ControlBlock* acb) : acb_(acb) {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    table.blocks[acb].closing = true;
  }
  ~ClosingScope() {
    CallTable& table = callTable();
    const std::lock_guard guard(table.lock);
    table.blocks.erase(acb_);
  }
  ClosingScope(const ClosingScope&) = delete;
  ClosingScope& operator=(const ClosingScope&) = delete;
  void wait() {
    CallTable& table = callTable();
    std::unique_lock guard(table.lock);
    table.left.wait(guard, [&] { return table.blocks[acb_].active == 0; });
  }

 private:
  const ControlBlock* acb_;
};

// Waits at most ms for a record in queue, in steps short enough that the
// exit flag (set by the close) ends the wait within kFlagPollMs whatever
// INTER0 is. 0 when a record is there.
int waitRecord(const ControlBlock* acb, ZRQueueContext* queue, int64_t ms) {
  const int64_t until = nowMs() + std::max<int64_t>(ms, 0);
  for (;;) {
    const int64_t left = until - nowMs();
    const auto step = static_cast<int32_t>(std::clamp<int64_t>(left, 0, kFlagPollMs));
    const int rc = ZRQRecvWait(queue, step);
    if (rc != kZRQErrEmpty || left <= step || load(acb->fexit) != 0) return rc;
  }
}

// Sleeps at most ms, ending early once the exit flag is set.
void pauseUnlessExit(const ControlBlock* acb, int32_t ms) {
  const int64_t until = nowMs() + std::max(ms, 0);
  for (int64_t left = until - nowMs(); left > 0 && load(acb->fexit) == 0; left = until - nowMs()) {
    ZRWSleepMs(static_cast<int32_t>(std::min<int64_t>(left, kFlagPollMs)));
  }
}

// Waits, polling at most every 10 ms, until no interface thread runs.
void waitThreadsEnded(ControlBlock* acb) {
  const int32_t pause = std::clamp(load(acb->inter0), 1, kFlagPollMs);
  while (load(acb->sexec) != 0) ZRWSleepMs(pause);
}

// Takes and discards the records of a queue until it reports anything but a
// record (empty or a failure), at most one pass over its slots.
void drain(ZRQueueContext* queue) {
  if (!ZRQueueIsOpen(queue)) return;
  uint8_t scrap[kQueueMsgResultReadSize];
  for (int32_t i = 0; i <= queue->slotCount; ++i) {
    if (ZRQRecvRecord(queue, kZRQRecvKeepBuffer, scrap, sizeof scrap, nullptr) < 0) return;
  }
}

// The ID-line list of the 'u' trace: one copy of the banner.
char** makeIdLines(const char* banner) {
  auto** list = static_cast<char**>(std::calloc(2, sizeof(char*)));
  if (list == nullptr) return nullptr;
  list[0] = static_cast<char*>(std::calloc(kZRSIdLineSize, 1));
  if (list[0] == nullptr) {
    std::free(list);
    return nullptr;
  }
  ZRWStringCopyN(list[0], banner, kZRSIdLineSize);
  return list;
}

void freeIdLines(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) std::free(*p);
  std::free(list);
}

void freeDeviceLists(ControlBlock* acb) {
  std::free(acb->devid);
  std::free(acb->devst);
  std::free(acb->devss);
  acb->devid = nullptr;
  acb->devst = nullptr;
  acb->devss = nullptr;
  store(acb->ndev, 0);
}

const char* modelName(uint32_t model) {
  return model == kZRSOpenThread ? "thread" : model == kZRSOpenProgram ? "program" : "attach";
}

}  // namespace

// ===========================================================================
// Open and close

ZRSCommControllerEntry ZRSCommSetControllerEntry(ZRSCommControllerEntry entry) {
  const ZRSCommControllerEntry before = controllerEntry();
  g_controllerEntry.store(entry);
  return before;
}

void ZRSCommSetProgram(const char* name) {
  if (name == nullptr) return;
  ProgramName& program = programName();
  const std::lock_guard guard(program.lock);
  std::memset(program.name, 0, sizeof program.name);
  std::memcpy(program.name, name, std::min(std::strlen(name), sizeof program.name - 1));
}

char* ZRSCommGetProgram(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return out;
  ProgramName& program = programName();
  const std::lock_guard guard(program.lock);
  ZRWStringCopyN(out, program.name, size);
  return out;
}

namespace {

// Whether MDMSSG names a definition file: an empty key resolves to the
// condition file's directory itself.
bool definitionFileGiven(const ControlBlock* acb) {
  char none[kZRSPathSize];
  ZRSLibMakePath(none, sizeof none, acb->xdir, "");
  ZRWStringToSlash(none);
  ZRWStringPathNormalize(none);
  return acb->mdmssg[0] != '\0' && std::strncmp(acb->mdmssg, none, sizeof none) != 0;
}

}  // namespace

int32_t ZRSCommLoadMDTable(ControlBlock* acb, uint32_t flag) {
  if (acb == nullptr) return 0;
  MDTable* table = &acb->mdt[0];
  const uint32_t lockBit = load(acb->omode) & kZRSOpenTableLock;
  const bool loaded = table->op == kZRSWTag;
  if ((flag & 1) != 0) {
    if (loaded) ZRSMDMssgClose(table, lockBit);
    return 0;
  }
  if (loaded || !definitionFileGiven(acb)) return 0;
  const uint32_t format = (load(acb->trcttype) >> 8) & 3;
  int32_t rc = ZRSMDMssgOpen(table, format | lockBit, acb, nullptr);
  // A file that defines no message is as bad as one that cannot be read:
  // every message would go unnamed and unanswered.
  if (rc == 0 && table->cmssg == 0) {
    ZRSMDMssgClose(table, lockBit);
    rc = E_NOENT;
  }
  if (rc < 0) {
    char line[kZRSPathSize + 96];
    std::snprintf(line, sizeof line, "[ERROR] SECS Message define file initialize error (%s .. %d)",
                  acb->mdmssg, rc);
    ut(acb, 1, "CT", "%s", line);
    ZRSLibErrorLine(acb, kSource, __LINE__, "CT", line);
  }
  return ZRSCommNormError(rc);
}

namespace {

// Starts one of the interface's threads; its sexec bit is set before the
// start, so that a close right after the open waits for it, and cleared by
// the thread as its last touch of the block.
int32_t startCallbackThread(ControlBlock* acb, uint32_t bit, ZRWThreadProc procedure,
                            ZRWThreadHandle* handle) {
  std::atomic_ref<uint32_t>(acb->sexec).fetch_or(bit);
  const int rc = ZRWThreadStart(handle, 0, load(acb->thstackusr), procedure, acb->thrarg[0]);
  if (rc != 0) std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~bit);
  return rc;
}

int32_t startControllerThread(ControlBlock* acb, ZRSTraceCallback cbtrace, intptr_t argtrace);
int32_t startControllerProgram(ControlBlock* acb);

// The starts below note their controller in a list that may need memory.
int32_t startController(ControlBlock* acb, uint32_t model, ZRSTraceCallback cbtrace,
                        intptr_t argtrace) {
  try {
    if (model == kZRSOpenThread) return startControllerThread(acb, cbtrace, argtrace);
    if (model == kZRSOpenProgram) return startControllerProgram(acb);
    return 0;
  } catch (const std::bad_alloc&) {
    dropRun(acb);
    return E_NOMEM;
  }
}

int32_t startControllerThread(ControlBlock* acb, ZRSTraceCallback cbtrace, intptr_t argtrace) {
  // The argument as the trace shows it; the thread itself gets the record.
  std::snprintf(acb->thrarg[1], sizeof acb->thrarg[1],
                "%s,%s,%016llx,%016llx,%016llx,%016llx,%016llx,%016llx", acb->xini, acb->xsect,
                addressOf(acb), addressOf(queueR(acb)), addressOf(queueS(acb)),
                addressOf(queueC(acb)), functionAddress(cbtrace),
                static_cast<unsigned long long>(argtrace));
  auto run = std::make_shared<ControllerRun>();
  run->thread = true;
  auto* start = new (std::nothrow) ControllerStart{};
  if (start == nullptr) return E_NOMEM;
  ZRWStringCopyN(start->ini, acb->xini, sizeof start->ini);
  ZRWStringCopyN(start->sect, acb->xsect, sizeof start->sect);
  start->api = acb;
  start->qr = queueR(acb);
  start->qs = queueS(acb);
  start->qc = queueC(acb);
  start->fnctrc = cbtrace;
  start->fnctrcarg = argtrace;
  start->entry = controllerEntry();
  start->run = run;
  {
    const std::lock_guard guard(g_runsLock);
    g_runs.push_back(RunEntry{acb, run});
  }
  step0(acb, 131);
  ZRWThreadHandle handle = kZRWThreadNoHandle;
  const int rc = ZRWThreadStart(&handle, 0, load(acb->thstacksys), controllerThread, start);
  ut(acb, 1, "CT", "  For ZRS control thread   [ZRSCCBProc(%s)] .. (%d.%ld)", acb->thrarg[1], rc,
     static_cast<long>(handle));
  if (rc != 0) {
    delete start;
    dropRun(acb);
    return rc;
  }
  return 0;
}

int32_t startControllerProgram(ControlBlock* acb) {
  char name[64];
  ZRSCommGetProgram(name, sizeof name);
  if (name[0] == '\0') {
    ZRSCommSetProgram("zrsc");
    ZRSCommGetProgram(name, sizeof name);
  }
  // A name without a directory lies beside the running program; the
  // program is started by that absolute path, never searched for.
  char program[kZRSPathSize + 64];
  if (name[0] == '/') {
    ZRWStringCopyN(program, name, sizeof program);
  } else {
    char dir[kZRSPathSize];
    if (ZRWSystemProgramDir(dir, sizeof dir) != 0) {
      ut(acb, 1, "CT", "[ERROR] ZRSCommOpen: the directory of this program is unknown (%s)",
         name);
      return E_NOENT;
    }
    std::snprintf(program, sizeof program, "%s/%s", dir, name);
  }
  step0(acb, 141);
  ut(acb, 1, "CT", "  For ZRS control program [%s %s %s]", program, acb->xini, acb->xsect);
  const char* argv[4] = {program, acb->xini, nullptr, nullptr};
  if (acb->xsect[0] != '\0') argv[2] = acb->xsect;
  const int rc = ZRWSystemStartArgv(argv);
  if (rc != 0) {
    ut(acb, 1, "CT", "[ERROR] ZRSCommOpen: the control program %s cannot be started (%d)%s",
       program, rc, rc == E_NOENT ? ": no such file" : "");
    return rc;
  }
  auto run = std::make_shared<ControllerRun>();
  const std::lock_guard guard(g_runsLock);
  g_runs.push_back(RunEntry{acb, run});
  return 0;
}

int32_t openQueue(ControlBlock* acb, ZRQueueContext* queue, int32_t kind, bool sending,
                  int32_t slotSize) {
  char name[kZRSPathSize];
  ZRSLibQueueName(kind, sideOf(acb), firstId(acb), acb->quedir, name, sizeof name);
  const int32_t flags = static_cast<int32_t>(load(acb->quemode) & kQueOpenFlags);
  const int32_t slots = load(acb->querec);
  const int rc = sending ? ZRQSendOpen(queue, flags, name, slotSize, slots)
                         : ZRQRecvOpen(queue, flags, name, slotSize, slots);
  if (kind == kZRSQueueRecv) {
    ut(acb, 1, "CT", "  Queue for receive    :%s.  size:%4d  rec:%4d", name, slotSize, slots);
  } else if (kind == kZRSQueueSend) {
    ut(acb, 1, "CT", "  Queue for send       :%s.  size:%4d  rec:%4d", name, slotSize, slots);
  } else {
    ut(acb, 1, "CT", "  Queue for send result:%s.  size:%4d  rec:%4d", name, slotSize, slots);
  }
  return rc;
}

const void* queueLockAddress(const ZRQueueContext* queue) {
  if (queue->privateQueue != nullptr) return queue->privateQueue;
  return &queue->mutex;
}

int32_t openFinish(ControlBlock* acb, int32_t rc) {
  const int32_t n = ZRSCommNormError(rc);
  ut(acb, 18, "DB", "CommOpen   9.99 (%d,%d)", rc, n);
  if (n < 0) {
    ZRSCommClose(acb, 0);
    store(acb->xerr, n);
  }
  return n;
}

}  // namespace

int32_t ZRSCommOpen(ControlBlock* acb, uint32_t mode, const char* path, const char* section,
                    ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                    intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace) {
  if (acb == nullptr) return E_INVAL;
  const Texts t = texts();
  ZRWLibMultiThread(1);
  // An open block, or one whose earlier controller still runs, is left
  // exactly as it is.
  if (load(acb->op) == kZRSWTag || controllerRunning(acb)) return E_BUSY;
  // A block read for parameters gives back its lists and table first.
  if (load(acb->op) == kZRSBlockParams) ZRSCommClose(acb, 0);
  step0(acb, 110);
  if (path == nullptr) path = "";
  if (section == nullptr) section = "";

  step0(acb, 111);
  int32_t rc = ZRSLibReadParam(acb, path, section);
  if (rc < 0) return openFinish(acb, rc);
  step0(acb, 111);
  ZRSCommSetStatus(acb, 0);
  store(acb->omode, mode);
  store(acb->op, kZRSBlockParams);
  // A definition file that is given but does not load fails the open: the
  // caller learns of it now, not from messages that go unnamed.
  rc = ZRSCommLoadMDTable(acb, 0);
  if (rc < 0) return openFinish(acb, rc);
  if ((mode & kZRSOpenParamsOnly) != 0) return openFinish(acb, 0);

  const uint32_t model = mode & kZRSOpenModelMask;
  const uint32_t queues = load(acb->quemode) & kQueKindMask;
  if (model == 0) {
    step0(acb, 112);
    return openFinish(acb, E_INVAL);
  }
  if (load(acb->ndev) == 0 && (load(acb->devmode) & kDevNoIdCheck) == 0) {
    step0(acb, 114);
    return openFinish(acb, E_INVAL);
  }
  if (queues == 0x80 && model != kZRSOpenThread) {
    step0(acb, 115);
    return openFinish(acb, E_INVAL);
  }
  if (queues == 0xC0 && model == kZRSOpenThread) {
    step0(acb, 116);
    return openFinish(acb, E_INVAL);
  }

  store(acb->op, kZRSWTag);
  store(acb->xapp, (mode >> kZRSOpenAppShift) & 3);
  store(acb->xmode, model);
  ZRWTraceSetLockWait(100);

  // The user trace.
  if ((acb->trcuout & 3) != 0) {
    char trace[kZRSPathSize];
    ZRSLibTraceName(kZRSTraceUser, sideOf(acb), firstId(acb), acb->trcdir, trace, sizeof trace);
    ZRWTraceSetDefaults(acb->trcdir, static_cast<int32_t>(acb->trcuout),
                        static_cast<int32_t>(acb->trcuattr), 0, acb->trcusize);
    if (ZRWTraceOpen(&acb->trcp, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, trace, t.header,
                     acb->trcusize) == 0) {
      ZRWTraceSetAttr(&acb->trcp, static_cast<int32_t>(acb->trcuout),
                      static_cast<int32_t>(acb->trcuattr), acb->trculevel, acb->trcusize);
      acb->idlp = makeIdLines(t.banner);
      if (acb->idlp != nullptr) ZRWTraceSetIdLines(&acb->trcp, acb->idlp);
    }
  }
  ut(acb, 1, "CT", "%s", blankLines(acb));
  ut(acb, 1, "CT", "ZR-Project SECS/HSMS Communication library [ZRS:%s(%dbit) DATE:%s by %s] Start",
     t.version.version, t.bits, t.version.build, t.version.environment);
  ut(acb, 1, "CT", "  File:%s.  Sect:%s.  Mode:0x%04x", acb->xini, acb->xsect, mode);
  ut(acb, 18, "DB", "CommOpen   3.00 (%lld,0x%08x,%s,%s,%lld,%lld,%lld,%lld,%lld,%lld)",
     static_cast<long long>(addressOf(acb)), mode, acb->xini, acb->xsect,
     static_cast<long long>(functionAddress(cbrecv)), static_cast<long long>(argrecv),
     static_cast<long long>(functionAddress(cbsend)), static_cast<long long>(argsend),
     static_cast<long long>(functionAddress(cbtrace)), static_cast<long long>(argtrace));

  // Locks.
  struct LockStep {
    int32_t step;
    ZRWLockRecord* lock;
    const char* label;
  };
  const LockStep locks[] = {{120, &acb->lkproc, "process "},
                            {121, &acb->lkwres, "W-result"},
                            {122, &acb->lktrace, "trace   "}};
  for (const LockStep& l : locks) {
    step0(acb, l.step);
    rc = ZRSLibLockInit(l.lock, 0);
    if (rc < 0) return openFinish(acb, rc);
    ut(acb, 1, "CT", "  Resource for %s:0x%016llx", l.label, addressOf(l.lock));
  }
  ut(acb, 1, "CT", "  Queue open mode      :0x%08x", acb->quemode);

  // Queues.
  step0(acb, 123);
  rc = openQueue(acb, &acb->qr, kZRSQueueRecv, false, acb->quesize);
  if (rc < 0) return openFinish(acb, rc);
  acb->pqr = &acb->qr;
  step0(acb, 124);
  rc = openQueue(acb, &acb->qs, kZRSQueueSend, true, acb->quesize);
  if (rc < 0) return openFinish(acb, rc);
  acb->pqs = &acb->qs;
  step0(acb, 125);
  rc = openQueue(acb, &acb->qc, kZRSQueueResult, false, kResultSlotSize);
  if (rc < 0) return openFinish(acb, rc);
  acb->pqc = &acb->qc;
  ut(acb, 1, "CT", "  Resource for queue.r :0x%016llx", addressOf(queueLockAddress(&acb->qr)));
  ut(acb, 1, "CT", "  Resource for queue.s :0x%016llx", addressOf(queueLockAddress(&acb->qs)));
  ut(acb, 1, "CT", "  Resource for queue.c :0x%016llx", addressOf(queueLockAddress(&acb->qc)));
  ut(acb, 1, "CT", "  Resource for queue.d :0x%016llx", addressOf(queueLockAddress(&acb->qd)));
  // Nothing left from an earlier run reaches the caller.
  drain(&acb->qr);
  drain(&acb->qc);

  // The interface's threads.
  std::snprintf(acb->thrarg[0], sizeof acb->thrarg[0], "%016llx", addressOf(acb));
  if (cbrecv != nullptr) {
    acb->cbrecv = cbrecv;
    acb->cbrecvarg = argrecv;
    step0(acb, 126);
    ZRWThreadHandle handle = kZRWThreadNoHandle;
    rc = startCallbackThread(acb, kExecRecv, ZRSCommCBRecvProc, &handle);
    ut(acb, 1, "CT", "  For receive     callback [ZRSCommCBRecvProc(%s)] .. (%d.%ld)",
       acb->thrarg[0], rc, static_cast<long>(handle));
    if (rc != 0) return openFinish(acb, rc);
  }
  if (cbsend != nullptr) {
    acb->cbsend = cbsend;
    acb->cbsendarg = argsend;
    step0(acb, 127);
    ZRWThreadHandle handle = kZRWThreadNoHandle;
    rc = startCallbackThread(acb, kExecSend, ZRSCommCBSendProc, &handle);
    ut(acb, 1, "CT", "  For send result callback [ZRSCommCBSendProc(%s)] .. (%d.%ld)",
       acb->thrarg[0], rc, static_cast<long>(handle));
    if (rc != 0) return openFinish(acb, rc);
  }

  // A SECS-I line counts as open from now on; set before the controller
  // starts, so that a failure it reports is never overwritten.
  if (!isHsms(acb)) ZRSCommSetStatus(acb, 3);

  // The controller.
  rc = startController(acb, model, cbtrace, argtrace);
  if (rc < 0) return openFinish(acb, rc);
  ut(acb, 18, "DB", "CommOpen   8.00 model=%s", modelName(model));
  ZRWSleepMs(kOpenSettleMs);
  return openFinish(acb, 0);
}

int32_t ZRSCommClose(ControlBlock* acb, uint32_t mode) {
  if (acb == nullptr) return E_BADF;
  ut(acb, 18, "DB", "CommClose  0.00 mode=0x%04x", mode);
  step0(acb, 181);
  const uint32_t tag = load(acb->op);
  int32_t rc = 0;
  if (tag != kZRSWTag && tag != kZRSBlockParams) {
    store(acb->xerr, E_BADF);
    return E_BADF;
  }
  // Calls that start from now on return at once; those under way see the
  // exit flag (a waiting send within 10 ms) and leave before anything of
  // the block is freed or cleared.
  ClosingScope closing(acb);
  store(acb->fexit, 1);
  closing.wait();
  if (tag == kZRSBlockParams) {
    ZRSCommLoadMDTable(acb, 1);
    step0(acb, 182);
    freeDeviceLists(acb);
    store(acb->op, kZRSBlockFree);
    return 0;
  }

  const std::shared_ptr<ControllerRun> run = findRun(acb);
  const int64_t deadline = deadlineIn(kCloseWaitMs);
  if (run == nullptr || !run->told) {
    // The interface's threads end first; a send waiting for its result sees
    // the exit flag within one pause and lets go of the W-result lock.
    store(acb->fexit, 1);
    waitThreadsEnded(acb);
    if (acb->lkmssg.initialised != 0) {
      ZRSLibLock(&acb->lkmssg, 0);
      ZRSLibUnlock(&acb->lkmssg, 0);
    }
    if (ZRSLibLock(&acb->lkwres, 0) == 0) ZRSLibUnlock(&acb->lkwres, 0);
    // The definition table goes once no callback can be using it.
    ZRSCommLoadMDTable(acb, 1);
    step0(acb, 182);

    step0(acb, 183);
    if (run != nullptr) {
      ZRQueueContext* queue = queueS(acb);
      const int32_t flags = static_cast<int32_t>(load(acb->quemode) & 1);
      QueueMessage request;
      uint8_t head[kQueueMsgHeadSize];
      if (isHsms(acb)) {
        ut(acb, 18, "DB", "CommClose  2.20 Send shutdown request.");
        request.code = kQueueReqSeparate;
        ZRSQueueMsgPutHead(request, head, sizeof head);
        ZRQSendRecord(queue, flags, head, sizeof head);
      }
      ut(acb, 18, "DB", "CommClose  2.30 Send terminate request.");
      request.code = kQueueReqTerminate;
      ZRSQueueMsgPutHead(request, head, sizeof head);
      ZRQSendRecord(queue, flags, head, sizeof head);
      run->told = true;

      step0(acb, 184);
      ut(acb, 18, "DB", "CommClose  4.20 Wait for terminate reply.");
      ZRQueueContext* results = queueC(acb);
      const int32_t readFlags = static_cast<int32_t>(load(acb->quemode) & 2) | kZRQRecvKeepBuffer;
      int32_t lastCode = -1;
      int32_t lastRead = 0;
      uint8_t record[kQueueMsgResultReadSize];
      while (ZRQueueIsOpen(results)) {
        lastRead = ZRQRecvRecord(results, readFlags, record, sizeof record, nullptr);
        if (lastRead == kZRQErrEmpty) {
          const int64_t left = deadline - nowMs();
          // A controller thread that has ended sends nothing more.
          if (left <= 0 || (run->thread && runEnded(*run))) break;
          waitRecord(acb, results, std::min<int64_t>(left, load(acb->inter0)));
          continue;
        }
        if (lastRead < 0) break;
        lastCode = record[kQueueMsgOffCode];
        if (lastCode == kQueueResultClose) break;
      }
      ut(acb, 18, "DB", "CommClose  4.90 Concluded .. req:%d  rtn:%d", lastCode, lastRead);
    }
  }

  if (run != nullptr && run->thread) {
    // Nothing the controller thread may still use is freed before it ends.
    const int64_t until = std::max(deadline, deadlineIn(kThreadGraceMs));
    std::unique_lock guard(run->lock);
    const bool ended = run->endedSignal.wait_for(
        guard, std::chrono::milliseconds(std::max<int64_t>(until - nowMs(), 0)),
        [&] { return run->ended; });
    if (!ended) {
      guard.unlock();
      ut(acb, 1, "CT", "[ERROR] ZRSCommClose: the controller thread has not ended (%d)",
         E_TIMEDOUT);
      store(acb->xerr, E_TIMEDOUT);
      return E_TIMEDOUT;
    }
  }
  if (run != nullptr) dropRun(acb);

  step0(acb, 192);
  ZRSCommSetStatus(acb, 0);
  ZRQRecvClose(&acb->qr, 0);
  ZRQRecvClose(&acb->qc, 0);
  ZRQSendClose(&acb->qs, 0);

  step0(acb, 193);
  const Texts t = texts();
  ut(acb, 1, "CT", "ZR-Project SECS/HSMS Communication library [ZRS:%s(%dbit) DATE:%s by %s] Stop%s",
     t.version.version, t.bits, t.version.build, t.version.environment, blankLines(acb));
  ut(acb, 18, "DB", "CommClose 8.00 Last closing process");
  if (load(acb->trcp.owner) != 0) ZRWTraceClose(&acb->trcp);

  step0(acb, 195);
  ZRSLibLockDelete(&acb->lkproc, 0);
  ZRSLibLockDelete(&acb->lkwres, 0);
  ZRSLibLockDelete(&acb->lktrace, 0);
  ZRSLibLockDelete(&acb->lkmssg, 0);

  step0(acb, 196);
  waitThreadsEnded(acb);
  freeDeviceLists(acb);
  step0(acb, 197);
  freeIdLines(acb->idlp);
  acb->idlp = nullptr;
  step0(acb, 198);
  ZRSLibClearBlock(acb);
  return rc;
}

// ===========================================================================
// Send and receive

namespace {

// Whether a result record answers the request: its code (a separate is also
// answered by the notice code 96) and the tag of the request.
bool answers(const QueueMessage& result, uint8_t code, uint16_t tag) {
  const bool codeFits =
      result.code == code || (code == kQueueReqSeparate && result.code == kQueueNoticeSeparated);
  return codeFits && result.xmod.spare == tag;
}

// The condition-file check of the sending thread: at most every INTER3
// seconds, the changeable keys are read again when the file has changed.
void checkConditionFile(ControlBlock* acb) {
  const int64_t now = ZRWSleepSecondsClock();
  int64_t last = load(acb->xfa);
  if (now <= last + load(acb->inter3)) return;
  // One sender makes the check; the others go on.
  if (!std::atomic_ref<int64_t>(acb->xfa).compare_exchange_strong(last, now)) return;
  struct stat status {};
  if (ZRSCommStat(acb->xini, &status) != 0) return;
  const auto mtime = static_cast<int32_t>(status.st_mtime);
  if (mtime == load(acb->xmtime)) return;
  ut(acb, 1, "CT", "CommSend   Get parameters from %s [%s].", acb->xini, acb->xsect);
  ZRSLibReloadParam(acb);
  store(acb->xmtime, mtime);
  ZRWTraceSetAttr(&acb->trcp, static_cast<int32_t>(load(acb->trcuout)),
                  static_cast<int32_t>(load(acb->trcuattr)), load(acb->trculevel),
                  load(acb->trcusize));
  ZRSCommLoadMDTable(acb, 0);
}

// The index used for a session's state: the device ID's place in the list,
// looked up only with several sessions.
int32_t sessionIndex(const ControlBlock* acb, int32_t devid) {
  return severalSessions(acb) ? ZRSLibDevIndex(acb, devid) : -1;
}

// The interface's state follows a notice result.
void followNotice(ControlBlock* acb, int32_t result, int32_t index, int32_t recordResult) {
  switch (result) {
    case E_CONNECT:
      if (load(acb->xstat) == 0) ZRSCommSetStatus(acb, 1);
      break;
    case E_SELECT:
      ZRSCommSetDevStatus(acb, index, 3);
      break;
    case E_SEPARATE:
      if (severalSessions(acb) && recordResult != 1) {
        ZRSCommSeparateSession(acb, index);
      } else {
        ZRSCommSetStatus(acb, 0);
      }
      break;
    case E_DESELECT:
      ZRSCommSetDevStatus(acb, index, 1);
      break;
    case E_NOTCONNECT:
      ZRSCommSetStatus(acb, 0);
      break;
    default:
      break;
  }
}

uint32_t recvEventKind(int32_t code) {
  if ((code >= 60 && code <= 65) || (code >= 70 && code <= 79)) return static_cast<uint32_t>(code - 30);
  if (code >= 66 && code <= 69) return 2;
  if (code >= 80 && code <= 89) return static_cast<uint32_t>(code - 60);
  if (code >= 90 && code <= 99) return static_cast<uint32_t>(code - 80);
  if (code == kQueueNoticeEnd) return 63;
  return 1;
}

// The result of a send that succeeded: the system bytes without their top
// bit, so that a success never reads as a failure (the header argument
// carries all 32 bits).
int32_t sentResult(uint32_t sysbytes) { return static_cast<int32_t>(sysbytes & 0x7FFFFFFFu); }

struct SendState {
  uint32_t sysbytes = 0;
  SecsHeader request{};
  int32_t lastResult = 0;  // result field of the record accepted, 0 when none
};

}  // namespace

int32_t ZRSCommSendEx(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                      uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                      const XmodBlock* xmod) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;  // the block is being closed
  ut(acb, 1, "SX", "CommSend(acb,0x%06x,0x%04x,0x%08x,0x%04x,msg,%d)", mode, devid,
     static_cast<uint32_t>(sf), sysbytes, length);
  // The caller's header comes and goes in network order with 0x2000; inside
  // it is in host order.
  const bool netOrder = (mode & kZRSSendNetOrder) != 0 && header != nullptr;
  if (netOrder) ZRSCommSwapHeader(acb, 0, header);

  SendState state;
  state.sysbytes = sysbytes;
  bool locked = false;
  int32_t rc = 0;
  const auto finish = [&]() -> int32_t {
    if (locked) ZRSLibUnlock(&acb->lkwres, 0);
    if (load(acb->fexit) != 0) rc = E_ACCES;
    rc = ZRSCommNormError(rc);
    if (rc < 0) store(acb->xerr, rc);
    if (state.lastResult < 0) store(acb->xerr, ZRSCommNormError(state.lastResult));
    if (netOrder) ZRSCommSwapHeader(acb, 0, header);
    ut(acb, 1, "SX", "CommSend(Exit)  sf=0x%04x xid=0x%08x rtn=%d rtz=%d,0x%08x  XEps2=%d xstat=%d",
       static_cast<uint32_t>(sf), state.sysbytes, rc, state.lastResult, static_cast<uint32_t>(rc),
       load(acb->xeps2), load(acb->xstat));
    return rc;
  };

  step2(acb, 300);
  if (load(acb->fexit) != 0) return finish();
  store(acb->xlen, 0);
  step2(acb, 302);
  if (!isOpen(acb)) {
    rc = E_BADF;
    return finish();
  }
  checkConditionFile(acb);

  const int32_t number = static_cast<int32_t>((mode & kZRSSendRequestMask) >> 8);
  const bool prepared = (mode & kZRSSendPhaseMask) == kZRSSendPrepared;
  const uint32_t secsmode = load(acb->secsmode);
  const bool hsms = (secsmode & 1) != 0;

  if (!prepared) {
    step2(acb, 303);
    if (number != 0 && !hsms) return finish();  // SECS-I has no control requests
    const bool check = number == kQueueNumData || number == kQueueNumReject ||
                       ((number == kQueueNumSelect || number == kQueueNumDeselect ||
                         number == kQueueNumSeparate) &&
                        (secsmode & (0x400 | 0x8000)) != 0);
    if (check) {
      if (acb->devid != nullptr && load(acb->ndev) > 0 &&
          (devid < 0 || (devid == 0 && ZRSLibDevIndex(acb, 0) < 0))) {
        devid = acb->devid[0];
      }
      if ((load(acb->devmode) & kDevNoIdCheck) == 0) {
        step2(acb, 304);
        if (ZRSLibDevIndex(acb, devid) < 0) {
          rc = E_NODEV;
          return finish();
        }
      }
      if (number == kQueueNumData && acb->cbrecv != nullptr) {
        step2(acb, 305);
        if (load(acb->xstat) != 3) {
          rc = E_NOEXEC;
          return finish();
        }
        if (severalSessions(acb)) {
          const int32_t index = ZRSLibDevIndex(acb, devid);
          if (index < 0) {
            rc = E_NODEV;
            return finish();
          }
          if (load(acb->devst[index]) != 3) {
            rc = E_NOEXEC;
            return finish();
          }
        }
      }
    }
  }

  step2(acb, 306);
  if (length < 0) {
    rc = E_INVAL;
    return finish();
  }
  // A message longer than the connection takes is refused whole: a cut one
  // would go out as a corrupt message.
  if (length > load(acb->xmsgsize)) {
    rc = E_2BIG;
    return finish();
  }
  if (body == nullptr) length = 0;

  step2(acb, 307);
  CallBuffer buffer;
  const int64_t entry = int64_t{kQueueMsgHeadSize} + length + kQueueMsgRequestPad;
  if (!buffer.reserve(entry)) {
    rc = E_NOMEM;
    return finish();
  }
  step2(acb, 308);

  // New system bytes for a primary data message.
  if (!prepared && (mode & kZRSSendKeepSysBytes) == 0 && number == kQueueNumData &&
      (sf & 1) != 0) {
    int32_t previous = load(acb->xid);
    int32_t next = 0;
    do {
      next = ZRSLibNextXid(acb, previous);
    } while (!std::atomic_ref<int32_t>(acb->xid).compare_exchange_weak(previous, next));
    state.sysbytes = (static_cast<uint32_t>(load(acb->srcid0) & 0xFFFF) << 16) |
                     (static_cast<uint32_t>(next) & 0xFFFF);
  }

  const bool byCallback = acb->cbsend != nullptr;
  const bool noWait = (mode & kZRSSendNoWait) != 0;
  QueueMessage record;
  record.code = ZRSQueueMsgRequestCode(number);
  if (record.code == kQueueReqReject) record.result = static_cast<int16_t>(sf & 0xFF);
  // A result that neither this call nor a callback reads would only fill
  // queue c.
  record.mode = byCallback || !noWait ? kQueueModeEchoResult : 0;
  if (prepared && (number == kQueueNumSelect || number == kQueueNumDeselect ||
                   number == kQueueNumSeparate)) {
    record.mode |= kQueueModeSkipStateCheck;
  }
  record.length = static_cast<uint32_t>(length);
  store(acb->xlen, length);

  uint32_t id = static_cast<uint32_t>(devid) & 0xFFFF;
  if (!hsms || ((secsmode & 0x200) != 0 && id != 0xFFFF)) {
    id &= 0x7FFF;
    if ((secsmode & 0x10) != 0) id |= 0x8000;
  }
  SecsHeader& built = state.request;
  built.devid = static_cast<uint16_t>(id);
  built.stream = static_cast<uint8_t>((sf >> 8) & 0xFF);
  built.function = static_cast<uint8_t>(sf & 0xFF);
  setSystemBytes(built, state.sysbytes);
  if (header != nullptr) {
    if (prepared) {
      built = *header;
      state.sysbytes = systemBytes(built);
    } else {
      *header = built;
    }
  }
  if (xmod != nullptr) record.xmod = *xmod;
  const uint16_t tag = nextTag();
  record.xmod.spare = tag;
  record.header = built;

  rc = sentResult(state.sysbytes);
  if ((mode & kZRSSendPhaseMask) == kZRSSendHeaderOnly) return finish();

  uint8_t* data = buffer.data();
  ZRSQueueMsgPutHead(record, data, kQueueMsgHeadSize);
  if (length > 0) std::memcpy(data + kQueueMsgHeadSize, body, static_cast<std::size_t>(length));
  std::memset(data + kQueueMsgHeadSize + length, 0, kQueueMsgRequestPad);

  ut(acb, 1, "SX",
     "[Send  ] (    ) sf=0x%04x xid=0x%08x  req:%3d  mode:0x%02x  rtn:%4d  len:%4u  "
     "xmod:0x%02x.%02x  xpr0:0x%02x.%02x  xpr1:%4d.%4d  did:0x%04x  sf:0x%02x%02x  xid:0x%04x.%04x",
     static_cast<uint32_t>(sf), state.sysbytes, record.code, record.mode, record.result,
     record.length, record.xmod.enable, record.xmod.modify, record.xmod.ptype, record.xmod.stype,
     record.xmod.chunk, record.xmod.spare, built.devid, built.stream, built.function, built.srcid,
     built.xid);
  step2(acb, 324);

  if (!byCallback && !noWait) locked = ZRSLibLock(&acb->lkwres, 0) == 0;

  const int put = ZRQSendRecord(queueS(acb), static_cast<int32_t>(load(acb->quemode) & 1), data,
                                static_cast<int32_t>(entry));
  traceEvent(acb, 3, "SX", sendEventKind(record.code), &built, put < 0 ? put : length);
  if (put < 0) {
    rc = put;
    return finish();
  }
  rc = 0;
  if (byCallback || noWait) {
    rc = sentResult(state.sysbytes);
    return finish();
  }

  // The wait for this request's result.
  ZRQueueContext* results = queueC(acb);
  const int64_t deadline = deadlineIn(int64_t{load(acb->t3)} * 1000);
  uint8_t raw[kQueueMsgResultReadSize];
  for (;;) {
    const int got = ZRQRecvRecord(results, kZRQRecvKeepBuffer, raw, sizeof raw, nullptr);
    if (got == kZRQErrEmpty) {
      step2(acb, 326);
      rc = -zrw_errno::kETIMEDOUT;
      const int64_t left = deadline - nowMs();
      if (left <= 0) break;
      waitRecord(acb, results, std::min<int64_t>(left, load(acb->inter0)));
      if (load(acb->fexit) != 0 || load(acb->fbrk1) != 0) break;
      continue;
    }
    if (got < 0) {
      step2(acb, 325);
      rc = got;
      break;
    }
    QueueMessage result;
    if (!readHead(result, raw, got)) continue;  // not a record: dropped
    traceEvent(acb, 3, "SX", sendEventKind(result.code), &result.header, result.result);
    ut(acb, 1, "SX",
       "[Result] (%4d) sf=0x%04x xid=0x%08x  req:%3d  rtn:%4d  len:%4u  did:0x%04x  "
       "sf:0x%02x%02x  xid:0x%04x.%04x",
       got, static_cast<uint32_t>(sf), state.sysbytes, result.code, result.result, result.length,
       result.header.devid, result.header.stream, result.header.function, result.header.srcid,
       result.header.xid);
    if (result.code == kQueueResultClose) {
      store(acb->fexit, 1);
      break;
    }
    // Another request's result (one that came after its sender gave up, or
    // of a send that did not wait) is never taken as this one's.
    if (!answers(result, record.code, tag)) {
      if (nowMs() >= deadline) {
        rc = -zrw_errno::kETIMEDOUT;
        break;
      }
      continue;
    }
    step2(acb, 327);
    // The controller renumbers messages when SRCID0 equals SRCID1.
    if (load(acb->srcid0) == load(acb->srcid1)) {
      state.sysbytes = systemBytes(result.header);
      setSystemBytes(state.request, state.sysbytes);
      if (header != nullptr) setSystemBytes(*header, state.sysbytes);
    }
    if (!hsms) {
      state.request.ptype = result.header.ptype;
      state.request.stype = result.header.stype;
      if (header != nullptr) {
        header->ptype = result.header.ptype;
        header->stype = result.header.stype;
      }
    }
    if (record.code == kQueueReqData && (mode & kZRSSendExactHeader) != 0 &&
        std::memcmp(&result.header, &state.request, sizeof(SecsHeader)) != 0) {
      continue;
    }
    if (record.code != kQueueReqData) state.sysbytes = systemBytes(result.header);
    const int32_t n = result.code >= 91 && result.code <= 99 ? result.code - 90 : number;
    CommHSMSCheckSendResult(acb, &result, n, 0);
    state.lastResult = result.result;
    rc = result.result < 0 ? result.result : 0;
    break;
  }
  if (rc == 0) rc = sentResult(state.sysbytes);
  return finish();
}

int32_t ZRSCommSend(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                    uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header) {
  return ZRSCommSendEx(acb, mode, devid, sf, sysbytes, body, length, header, nullptr);
}

int32_t ZRSCommRecv(ControlBlock* acb, uint32_t mode, int32_t* devid, int32_t* sf,
                    uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header) {
  if (acb == nullptr) return E_BADF;
  // The callback thread's own reads are not counted: the close waits for
  // that thread itself.
  const bool callbackThread = (mode & kZRSRecvInternal) != 0;
  std::optional<CallScope> call;
  if (!callbackThread) {
    call.emplace(acb);
    if (!call->admitted()) return E_BADF;  // the block is being closed
  }
  ut(acb, 23, "DB", "CommRecv   0.00 mode=0x%08x size=%d", mode, size);
  if (devid != nullptr) *devid = 0;
  if (sf != nullptr) *sf = 0;
  if (sysbytes != nullptr) *sysbytes = 0;
  const bool netOrder = (mode & kZRSSendNetOrder) != 0 && header != nullptr;
  int32_t rc = 0;
  int32_t recordResult = 0;
  const auto finish = [&]() -> int32_t {
    rc = ZRSCommNormError(rc);
    if (rc < 0) store(acb->xerr, rc);
    if (recordResult < 0) store(acb->xerr, ZRSCommNormError(recordResult));
    if (netOrder) ZRSCommSwapHeader(acb, 0, header);
    return rc;
  };

  step1(acb, 200);
  step1(acb, 201);
  if (load(acb->fexit) != 0) {
    rc = E_BADF;
    return finish();
  }
  const bool internal = (mode & kZRSRecvInternal) != 0;
  store(acb->xlen, 0);
  step1(acb, 202);
  if (!isOpen(acb)) {
    rc = E_BADF;
    return finish();
  }
  step1(acb, 203);
  if (acb->cbrecv != nullptr && !internal) {
    rc = E_BUSY;
    return finish();
  }

  CallBuffer buffer;
  const int64_t wanted = int64_t{load(acb->xmsgsize)} + kQueueMsgHeadSize + kQueueMsgRequestPad;
  if (!buffer.reserve(wanted)) {
    rc = E_NOMEM;
    return finish();
  }
  uint8_t* raw = buffer.data();
  const int32_t flags = static_cast<int32_t>((mode & kZRSRecvSkipOlder) | kZRQRecvKeepBuffer);
  const int got = ZRQRecvRecord(queueR(acb), flags, raw, static_cast<int32_t>(wanted), nullptr);
  std::atomic_ref<uint32_t>(acb->xopt0).fetch_and(~1u);
  if (got == kZRQErrEmpty) {
    step1(acb, 221);
    rc = E_NODATA;
    return finish();
  }
  if (got < 0) {
    rc = got;
    return finish();
  }
  QueueMessage record;
  if (!readHead(record, raw, got)) {
    rc = E_2BIG;  // not even a head: a malformed record
    return finish();
  }
  const uint32_t kind = recvEventKind(record.code);
  if (record.code >= kQueueNoticeS9F1 && record.code <= kQueueNoticeS9F9) {
    std::atomic_ref<uint32_t>(acb->xopt0).fetch_or(1u);
  }
  // The body is what the length field says, what was read and what fits.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(
      {int64_t{record.length}, int64_t{got} - kQueueMsgHeadSize, int64_t{std::max(size, 0)}}));
  traceEvent(acb, 3, "RX", kind, &record.header,
             record.result < 0 ? record.result : static_cast<int32_t>(record.length));
  ut(acb, 1, "RX",
     "[Recv  ] (%4d) req:%3d  rtn:%4d  len:%4u  did:0x%04x  sf:0x%02x%02x  xid:0x%04x.%04x", got,
     record.code, record.result, record.length, record.header.devid, record.header.stream,
     record.header.function, record.header.srcid, record.header.xid);
  if (record.code == kQueueNoticeEnd) {
    store(acb->fexit, 1);
    rc = E_NODATA;
    return finish();
  }
  step1(acb, 222);
  if (header != nullptr) *header = record.header;
  const int32_t id = record.header.devid == 0xFFFF ? 0xFFFF : record.header.devid & 0x7FFF;
  if (devid != nullptr) *devid = id;
  if (sf != nullptr) *sf = sfOf(record.header);
  if (sysbytes != nullptr) *sysbytes = systemBytes(record.header);
  if (body != nullptr && n > 0) {
    std::memcpy(body, raw + kQueueMsgHeadSize, static_cast<std::size_t>(n));
  }
  rc = ZRSQueueMsgNoticeResult(record.code, record.result, n);
  recordResult = record.result;
  store(acb->xlen, n);
  followNotice(acb, rc, ZRSLibDevIndex(acb, id), record.result);
  return finish();
}

int32_t ZRSCommSendError(ControlBlock* acb, uint32_t mode, int32_t devid, int32_t sf,
                         const SecsHeader* received, SecsHeader* header, void* buffer) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;
  ut(acb, 1, "SX", "CommSendError(acb,0x%04x,0x%04x,0x%04x,rhd,0x%016llx,0x%016llx)", mode, devid,
     static_cast<uint32_t>(sf), addressOf(header), addressOf(buffer));
  SecsHeader copy{};
  if (received != nullptr) copy = *received;
  if ((mode & kZRSSendNetOrder) != 0) ZRSCommSwapHeader(acb, 0, &copy);
  // The body shows the header as it went over the line.
  ZRSCommSwapHeader(acb, 0, &copy);
  uint8_t own[kZRSSendErrorBufferSize];
  auto* body = buffer != nullptr ? static_cast<uint8_t*>(buffer) : own;
  const auto cursor = std::unique_ptr<MssgCursor>(new (std::nothrow) MssgCursor());
  if (cursor == nullptr) return E_NOMEM;
  int32_t rc = ZRSMssgBuildOpen(cursor.get(), kMssgSizeGiven, body, kZRSSendErrorBufferSize,
                                kZRSSendErrorBufferSize);
  if (rc >= 0) rc = ZRSMssgAddItem(cursor.get(), 0, body, kSecsFormatBinary, 10, &copy);
  if (rc >= 0) rc = ZRSMssgBuildClose(cursor.get(), 0, body);
  if (rc < 0) {
    rc = ZRSCommNormError(rc);
    store(acb->xerr, rc);
    return rc;
  }
  return ZRSCommSend(acb, mode, devid, sf, 0, body, rc, header);
}

int32_t ZRSCommSendComment(ControlBlock* acb, uint32_t mode, const char* text, const char* file,
                           int32_t line) {
  if (acb == nullptr) return E_BADF;
  const CallScope call(acb);
  if (!call.admitted()) return E_ACCES;
  ut(acb, 1, "CT", "CommSendComment(acb,0x%04x,,%s,%d) : %.100s.", mode,
     file != nullptr ? ZRWStringBaseName(file) : "", line, text != nullptr ? text : "");
  if (!isOpen(acb)) {
    store(acb->xerr, E_BADF);
    return E_BADF;
  }
  QueueMessage record;
  std::vector<uint8_t> entry;
  int32_t rc = 0;
  try {
    ZRSQueueMsgMakeComment(record, text, file, line);
    rc = ZRSQueueMsgEncode(record, kQueueMsgRequestEntry, entry);
  } catch (const std::bad_alloc&) {
    rc = E_NOMEM;
  }
  if (rc >= 0) {
    rc = ZRQSendRecord(queueS(acb), static_cast<int32_t>(load(acb->quemode) & 1), entry.data(),
                       static_cast<int32_t>(entry.size()));
  }
  rc = ZRSCommNormError(rc);
  if (rc < 0) store(acb->xerr, rc);
  return rc;
}

// ===========================================================================
// Callback threads

void ZRSCommCBRecvProc(void* text) { ZRSCommCBThreadMain(static_cast<const char*>(text), 0); }

void ZRSCommCBSendProc(void* text) { ZRSCommCBThreadMain(static_cast<const char*>(text), 1); }

int32_t ZRSCommCBThreadMain(const char* text, int32_t which) {
  if (text == nullptr) return E_BADF;
  auto* acb = reinterpret_cast<ControlBlock*>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 16)));
  if (acb == nullptr) return E_BADF;
  const uint32_t bit = which == 0 ? kExecRecv : kExecSend;
  if (!isOpen(acb)) {
    std::atomic_ref<uint32_t>(acb->sexec).fetch_and(~bit);
    return E_BADF;
  }
  return which == 0 ? ZRSCommCBRecv(acb) : ZRSCommCBSend(acb);
}

int32_t ZRSCommCBRecv(ControlBlock* acb) {
  if (acb == nullptr) return E_BADF;
  std::atomic_ref<uint32_t> running(acb->sexec);
  running.fetch_or(kExecRecv);
  ut(acb, 18, "DB", "CBRecv     0.00 start");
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
    int32_t number = -r;
    if ((load(acb->xopt0) & 1) != 0) {
      switch (record.sf & 0x7FFF) {
        case 0x0901: number = 966; break;
        case 0x0907: number = 967; break;
        case 0x090B: number = 968; break;
        case 0x0909: number = 969; break;
        default: number = 0; break;
      }
    }
    int32_t loopResult = r;
    if (number >= 960 && number <= 999) {
      record.req = number - 900;
      loopResult = 0;
    }
    ut(acb, 1, "RX",
       "[CBRecv] (%4d) req:%3d  rtn:%4d  len:%4d  did:0x%04x  sf:0x%04x  xid:0x%04x.%04x", r,
       record.req, record.rtn, load(acb->xlen), static_cast<uint32_t>(record.devid),
       static_cast<uint32_t>(record.sf), record.sysbytes >> 16, record.sysbytes & 0xFFFF);
    followNotice(acb, -number, sessionIndex(acb, record.devid), 0);
    if (acb->cbrecv != nullptr) acb->cbrecv(acb->cbrecvarg, &record);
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
  running.fetch_and(~kExecRecv);
  return 0;
}

int32_t ZRSCommCBSend(ControlBlock* acb) {
  if (acb == nullptr) return E_BADF;
  std::atomic_ref<uint32_t> running(acb->sexec);
  running.fetch_or(kExecSend);
  ut(acb, 18, "DB", "CBSend     0.00 start");
  while (load(acb->fexit) == 0) {
    uint8_t raw[kQueueMsgResultReadSize];
    const int got = ZRQRecvRecord(queueC(acb), kZRQRecvKeepBuffer, raw, sizeof raw, nullptr);
    if (got == kZRQErrEmpty) {
      waitRecord(acb, queueC(acb), load(acb->inter0));
      continue;
    }
    if (got < 0) {
      ut(acb, 1, "SX", "[ERROR] ZRSCommCBSend: queue c read failed (%d)", got);
      pauseUnlessExit(acb, load(acb->inter0));
      continue;
    }
    QueueMessage result;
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
      store(acb->fexit, 1);
      record.rtn = kZRQErrEmpty;
      local = kZRQErrEmpty;
    } else {
      record.rtn = result.result;
      record.devid = result.header.devid;
      record.sf = sfOf(result.header);
      record.sysbytes = systemBytes(result.header);
      record.header = result.header;
      const int32_t number = ZRSQueueMsgRequestNumber(result.code);
      CommHSMSCheckSendResult(acb, &result, number, got);
      if (result.result < 0) {
        local = result.result;
      } else if (result.code != kQueueReqData) {
        local = -(900 + result.code);
      }
    }
    // A failure while no connection exists reaches nobody, but for a failed
    // connect.
    if (load(acb->xstat) != 0 || local >= 0 || local == E_CONN_ERR) {
      record.rtn = ZRSCommNormError(record.rtn);
      if (acb->cbsend != nullptr) acb->cbsend(acb->cbsendarg, &record);
    }
  }
  ut(acb, 18, "DB", "CBSend     9.99 fexit=%d", load(acb->fexit));
  running.fetch_and(~kExecSend);
  return 0;
}

// ===========================================================================
// State bookkeeping

int32_t ZRSCommSetStatus(ControlBlock* acb, int32_t state) {
  if (acb == nullptr) return E_BADF;
  if (!mirrored(acb)) {
    const int32_t count = deviceCount(acb);
    for (int32_t i = 0; i < count; ++i) store(acb->devst[i], static_cast<uint8_t>(state));
    store(acb->xstat, state);
  }
  CommHSMSPrintDStat(acb);
  store(acb->us, state);
  if (state == 0 && acb->devud != nullptr) {
    const int32_t count = std::clamp(load(acb->ndev), 0, load(acb->xdev));
    for (int32_t i = 0; i < count; ++i) store(acb->devud[i], uint8_t{0});
  }
  return 0;
}

int32_t ZRSCommSetDevStatus(ControlBlock* acb, int32_t index, int32_t state) {
  if (acb == nullptr) return E_BADF;
  if ((load(acb->secsmode) & kSecsMultiSession) == 0) return ZRSCommSetStatus(acb, state);
  if (!mirrored(acb)) {
    const int32_t count = deviceCount(acb);
    if (index >= 0 && index < count) store(acb->devst[index], static_cast<uint8_t>(state));
    bool any3 = false;
    bool any2 = false;
    bool allIdle = count > 0;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t s = load(acb->devst[i]);
      any3 = any3 || s == 3;
      any2 = any2 || s == 2;
      allIdle = allIdle && (s == 1 || s == 4);
    }
    if (any3) {
      store(acb->xstat, 3);
    } else if (any2) {
      store(acb->xstat, 2);
    } else if (allIdle) {
      store(acb->xstat, 1);
    } else if (state > 0) {
      store(acb->xstat, state);
    }
  }
  CommHSMSPrintDStat(acb);
  return 0;
}

int32_t ZRSCommSeparateSession(ControlBlock* acb, int32_t index) {
  if (acb == nullptr) return E_BADF;
  if (severalSessions(acb) && (load(acb->secsmode) & kSecsSeparateAll) == 0) {
    ZRSCommSetDevStatus(acb, index, 1);
    if (ZRSCommNoneSelected(acb) != 0) ZRSCommSetStatus(acb, 0);
    return 0;
  }
  return ZRSCommSetStatus(acb, 0);
}

int32_t ZRSCommNoneSelected(ControlBlock* acb) {
  if (acb == nullptr) return 1;
  const int32_t count = deviceCount(acb);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t s = load(acb->devst[i]);
    if (s == 2 || s == 3) return 0;
  }
  return 1;
}

void CommHSMSPrintDStat(ControlBlock* acb) {
  if (acb == nullptr) return;
  const int32_t xstat = load(acb->xstat);
  const int32_t before = load(acb->ss);
  const bool several = severalSessions(acb) && acb->devss != nullptr;
  const int32_t count = deviceCount(acb);
  int32_t changes = 0;
  if (xstat != before) {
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
        const unsigned id = static_cast<unsigned>(acb->devid[i]) & 0xFFFF;
        const std::size_t room = sizeof line - static_cast<std::size_t>(len);
        len += now != old ? std::snprintf(line + len, room, "%s0x%04x:%d->%d", i > 0 ? ", " : "",
                                          id, old, now)
                          : std::snprintf(line + len, room, "%s0x%04x:%d", i > 0 ? ", " : "", id,
                                          now);
        len = std::min(len, static_cast<int>(sizeof line) - 1);
      }
    }
    ut(acb, 2, "CT", "%s", line);
  }
  store(acb->ss, xstat);
  if (acb->devss != nullptr) {
    for (int32_t i = 0; i < count; ++i) store(acb->devss[i], load(acb->devst[i]));
  }
}

void CommHSMSCheckSendResult(ControlBlock* acb, const QueueMessage* record, int32_t number,
                             int32_t readResult) {
  if (acb == nullptr || record == nullptr) return;
  if (!isHsms(acb) || readResult < 0 || number < 1 || number > 9) return;
  const int32_t index = ZRSLibDevIndex(acb, record->header.devid);
  const bool several = severalSessions(acb);
  int32_t current = load(acb->xstat);
  if (several) current = index >= 0 && index < deviceCount(acb) ? load(acb->devst[index]) : -1;
  const int32_t expected = number == kQueueNumSelect ? 3 : number == kQueueNumDeselect ? 1 : -1;
  const int32_t before = load(acb->xstat);
  if (expected < 0 || expected != current) {
    switch (number) {
      case kQueueNumConnect:
        ZRSCommSetStatus(acb, record->result >= 0 ? 1 : 0);
        break;
      case kQueueNumSelect:
        ZRSCommSetDevStatus(acb, index, 2);
        break;
      case kQueueNumDeselect:
        ZRSCommSetDevStatus(acb, index, 4);
        break;
      case 6:
        if (several && record->result != 1) {
          ZRSCommSeparateSession(acb, index);
        } else {
          ZRSCommSetStatus(acb, 0);
        }
        break;
      case kQueueNumSeparate:
        ZRSCommSetStatus(acb, 0);
        break;
      default:
        break;
    }
  }
  ut(acb, 18, "DB",
     "SendResult X.20 rmode=%d rtn=%d,%d did=0x%04x cst=%d dst=%d xstat=%d ok0=%d pos=%d", number,
     record->result, readResult, record->header.devid, before, current, load(acb->xstat),
     expected == current ? 1 : 0, index);
}

int32_t ZRSCommStat(const char* path, struct stat* status) {
  if (path == nullptr || status == nullptr) return -1;
  return ZRWDirStat(path, status);
}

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
  if (tag != kZRSWTag && tag != kZRSBlockParams) return 0;
  const int32_t index = ZRSLibDevIndex(acb, devid);
  if (index < 0) return E_NODEV;
  return index < deviceCount(acb) ? load(acb->devst[index]) : 0;
}

int32_t ZRSCommGetError(const ControlBlock* acb) { return acb != nullptr ? load(acb->xerr) : 0; }

int32_t ZRSCommGetStep(const ControlBlock* acb) { return acb != nullptr ? load(acb->xeps0) : 0; }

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
  if (header == nullptr || ZRWByteNeedSwap() == 0) return 0;
  auto* bytes = reinterpret_cast<uint8_t*>(header);
  ZRWByteReverse(bytes, 2);
  ZRWByteReverse(bytes + 6, 2);
  ZRWByteReverse(bytes + 8, 2);
  const bool secsI = acb != nullptr && (load(acb->secsmode) & kSecsHsms) == 0;
  if (secsI) std::swap(bytes[4], bytes[5]);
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

constexpr int32_t kCallAddItem = 710;
constexpr int32_t kCallAddItemText = 730;
constexpr int32_t kCallBuildClose = 790;
constexpr int32_t kCallGetItem = 810;
constexpr int32_t kCallGetItemText = 830;
constexpr int32_t kCallParseClose = 890;
constexpr uint32_t kNoMessageLock = 0x4000;

int32_t mssgResult(MssgCursor* mc, int32_t rc) {
  rc = ZRSCommNormError(rc);
  if (rc < 0 && mc != nullptr) mc->xerr = rc;
  return rc;
}

// The message lock of the block the message block names, when that lock
// exists and the caller has not taken care of it.
void takeMessageLock(MssgCursor* mc, uint32_t flags, int32_t holder) {
  ControlBlock* acb = mc->acb;
  if (acb == nullptr || (flags & kNoMessageLock) != 0 || acb->lkmssg.initialised == 0) return;
  if (ZRSLibLock(&acb->lkmssg, 0) == 0) store(acb->alkf, holder);
}

void releaseMessageLock(MssgCursor* mc, int32_t holder) {
  ControlBlock* acb = mc->acb;
  if (acb == nullptr || acb->lkmssg.initialised == 0 || load(acb->alkf) != holder) return;
  store(acb->alkf, 0);
  ZRSLibUnlock(&acb->lkmssg, 0);
}

// Records the call and checks the tag; E_BADF (recorded) when not open.
bool enter(MssgCursor* mc, int32_t call) {
  if (mc == nullptr) return false;
  mc->xeps = call;
  if (ZRSLibCheckMssgTag(mc) != 0) {
    mc->xerr = E_BADF;
    return false;
  }
  return true;
}

}  // namespace

int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             ControlBlock* acb) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgBuildOpen(mc, flags, buf, size, acb);
  if (rc < 0) {
    ZRSMssgBuildClose(mc, 0, buf);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 1);
  return mssgResult(mc, rc);
}

int32_t ZRSCommMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t size,
                             int32_t maxSize) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgBuildOpen(mc, flags, buf, size, maxSize);
  if (rc < 0) {
    ZRSMssgBuildClose(mc, 0, buf);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 1);
  return mssgResult(mc, rc);
}

int32_t ZRSCommMssgAddItem(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                           int32_t count, const void* values) {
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
  releaseMessageLock(mc, 1);
  return mssgResult(mc, rc);
}

int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             ControlBlock* acb, const SecsHeader* header, char* name) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgParseOpen(mc, flags, body, length, acb, header, name);
  if (rc < 0) {
    ZRSMssgParseClose(mc, 0, body);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 2);
  return mssgResult(mc, rc);
}

int32_t ZRSCommMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                             int32_t maxSize, const SecsHeader* header, char* name) {
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSMssgParseOpen(mc, flags, body, length, maxSize, header, name);
  if (rc < 0) {
    ZRSMssgParseClose(mc, 0, body);
    return mssgResult(mc, rc);
  }
  takeMessageLock(mc, flags, 2);
  return mssgResult(mc, rc);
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
  releaseMessageLock(mc, 2);
  return mssgResult(mc, rc);
}

// ===========================================================================
// Handles

namespace {

constinit ZRWHandleTable<ControlBlock, kZRSCommHandleCount> g_blocks;
constinit ZRWHandleTable<MssgCursor, kZRSCommHandleCount> g_mssgs;

ControlBlock* blockOf(int32_t handle) { return g_blocks.Find(handle); }
MssgCursor* mssgOf(int32_t handle) { return g_mssgs.Find(handle); }

// Copies a text into buffer, cut so that it ends with a zero within size.
int32_t copyText(void* buffer, int32_t size, const char* text) {
  if (buffer != nullptr && size > 0) {
    ZRWStringCopyN(static_cast<char*>(buffer), text, static_cast<std::size_t>(size));
  }
  return 0;
}

// The address of a field, pointer-sized (a 32-bit word cannot hold it here).
int32_t copyAddress(void* buffer, int32_t size, const void* field) {
  if (buffer == nullptr || size < static_cast<int32_t>(sizeof(uintptr_t))) return E_INVAL;
  const auto address = reinterpret_cast<uintptr_t>(field);
  std::memcpy(buffer, &address, sizeof address);
  return 0;
}

}  // namespace

void* ZRSCommHandleBlock(int32_t kind, int32_t handle) {
  if (kind == kZRSHandleMssg) return mssgOf(handle);
  return blockOf(handle);
}

int32_t ZRSCommHandleCheck(int32_t kind, int32_t handle) {
  return ZRSCommHandleBlock(kind, handle) != nullptr ? 0 : E_BADF;
}

int32_t ZRSCommHandleAlloc(int32_t kind) {
  return kind == kZRSHandleMssg ? g_mssgs.Allocate() : g_blocks.Allocate();
}

int32_t ZRSCommHOpen(uint32_t mode, const char* path, const char* section,
                     ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                     intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace) {
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleControl);
  if (handle < 0) return handle;
  const int32_t rc = ZRSCommOpen(blockOf(handle), mode, path, section, cbrecv, argrecv, cbsend,
                                 argsend, cbtrace, argtrace);
  if (rc < 0) {
    g_blocks.Free(handle);
    return rc;
  }
  return handle;
}

int32_t ZRSCommHClose(int32_t handle, uint32_t mode) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  const int32_t rc = ZRSCommClose(acb, mode);
  // A controller that has not ended still uses the block: it stays.
  if (rc == E_TIMEDOUT && isOpen(acb)) return rc;
  g_blocks.Free(handle);
  return rc;
}

int32_t ZRSCommHAlloc(int32_t /*reserved*/, ControlBlock** block) {
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleControl);
  if (block != nullptr) *block = handle > 0 ? blockOf(handle) : nullptr;
  return handle;
}

int32_t ZRSCommHFree(int32_t handle, int32_t /*reserved*/) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  // Threads and a controller may use an open block: it must be closed first.
  if (isOpen(acb) || controllerRunning(acb)) return E_BUSY;
  if (load(acb->op) == kZRSBlockParams) ZRSCommClose(acb, 0);
  return g_blocks.Free(handle);
}

int32_t ZRSCommHGetBlock(int32_t handle, int32_t /*reserved*/, ControlBlock** block) {
  ControlBlock* acb = blockOf(handle);
  if (block != nullptr) *block = acb;
  return acb != nullptr ? 0 : E_BADF;
}

int32_t ZRSCommHGetMssgBlock(int32_t handle, int32_t /*reserved*/, MssgCursor** block) {
  MssgCursor* mc = mssgOf(handle);
  if (block != nullptr) *block = mc;
  return mc != nullptr ? 0 : E_BADF;
}

int32_t ZRSCommHRecv(int32_t handle, uint32_t mode, int32_t* devid, int32_t* sf,
                     uint32_t* sysbytes, void* body, int32_t size, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommRecv(acb, mode, devid, sf, sysbytes, body, size, header) : E_BADF;
}

int32_t ZRSCommHSend(int32_t handle, uint32_t mode, int32_t devid, int32_t sf, uint32_t sysbytes,
                     const void* body, int32_t length, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSend(acb, mode, devid, sf, sysbytes, body, length, header)
                        : E_BADF;
}

int32_t ZRSCommHSendEx(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                       uint32_t sysbytes, const void* body, int32_t length, SecsHeader* header,
                       const XmodBlock* xmod) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr
             ? ZRSCommSendEx(acb, mode, devid, sf, sysbytes, body, length, header, xmod)
             : E_BADF;
}

int32_t ZRSCommHSendError(int32_t handle, uint32_t mode, int32_t devid, int32_t sf,
                          const SecsHeader* received, SecsHeader* header, void* buffer) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSendError(acb, mode, devid, sf, received, header, buffer)
                        : E_BADF;
}

int32_t ZRSCommHSendComment(int32_t handle, uint32_t mode, const char* text, const char* file,
                            int32_t line) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSendComment(acb, mode, text, file, line) : E_BADF;
}

int32_t ZRSCommHGetStatus(int32_t handle, int32_t reserved) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetStatus(acb, reserved) : E_BADF;
}

int32_t ZRSCommHGetDevStatus(int32_t handle, int32_t reserved, int32_t devid) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetDevStatus(acb, reserved, devid) : E_BADF;
}

int32_t ZRSCommHSwapHeader(int32_t handle, uint32_t flags, SecsHeader* header) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommSwapHeader(acb, flags, header) : E_BADF;
}

int32_t ZRSCommHDumpText(int32_t handle, uint32_t flags, const char* text) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommDumpText(acb, flags, text) : E_BADF;
}

int32_t ZRSCommHGetError(int32_t handle) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetError(acb) : E_BADF;
}

int32_t ZRSCommHGetStep(int32_t handle) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetStep(acb) : E_BADF;
}

int32_t ZRSCommHGetErrorStep(int32_t handle, int32_t* error, int32_t* step) {
  ControlBlock* acb = blockOf(handle);
  return acb != nullptr ? ZRSCommGetErrorStep(acb, error, step) : E_BADF;
}

int32_t ZRSCommHDump(int32_t handle, uint32_t flags, const char* text) {
  switch (flags & kZRSDumpKindMask) {
    case kZRSDumpBlock: {
      ControlBlock* acb = blockOf(handle);
      return acb != nullptr ? ZRSLibDumpState(acb, flags, text) : E_BADF;
    }
    case kZRSDumpMssg: {
      MssgCursor* mc = mssgOf(handle);
      return mc != nullptr ? ZRSLibDumpMssg(mc, flags, text) : E_BADF;
    }
    case kZRSDumpTable: {
      MDTable* table = nullptr;
      const int32_t rc = ZRSMDMssgHandleTable(handle, 0, &table);
      return rc < 0 || table == nullptr ? E_BADF : ZRSLibDumpMDTable(table, flags, text);
    }
    default:
      return 0;
  }
}

int32_t ZRSCommHMssgBuildOpen(uint32_t flags, void* buf, int32_t size, int32_t controlOrSize) {
  const bool sizeGiven = (flags & kMssgSizeGiven) != 0;
  ControlBlock* acb = nullptr;
  if (!sizeGiven) {
    acb = blockOf(controlOrSize);
    if (acb == nullptr) return E_BADF;
  }
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleMssg);
  if (handle < 0) return handle;
  MssgCursor* mc = mssgOf(handle);
  const int32_t rc = sizeGiven ? ZRSCommMssgBuildOpen(mc, flags, buf, size, controlOrSize)
                               : ZRSCommMssgBuildOpen(mc, flags, buf, size, acb);
  if (rc < 0) {
    g_mssgs.Free(handle);
    return rc;
  }
  return handle;
}

int32_t ZRSCommHMssgParseOpen(uint32_t flags, const void* body, int32_t length,
                              int32_t controlOrSize, const SecsHeader* header, char* name) {
  const bool sizeGiven = (flags & kMssgSizeGiven) != 0;
  ControlBlock* acb = nullptr;
  if (!sizeGiven) {
    acb = blockOf(controlOrSize);
    if (acb == nullptr) return E_BADF;
  }
  const int32_t handle = ZRSCommHandleAlloc(kZRSHandleMssg);
  if (handle < 0) return handle;
  MssgCursor* mc = mssgOf(handle);
  const int32_t rc =
      sizeGiven ? ZRSCommMssgParseOpen(mc, flags, body, length, controlOrSize, header, name)
                : ZRSCommMssgParseOpen(mc, flags, body, length, acb, header, name);
  if (rc < 0) {
    g_mssgs.Free(handle);
    return rc;
  }
  return handle;
}

int32_t ZRSCommHMssgBuildClose(int32_t handle, uint32_t reserved, void* buf) {
  MssgCursor* mc = mssgOf(handle);
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSCommMssgBuildClose(mc, reserved, buf);
  g_mssgs.Free(handle);
  return rc;
}

int32_t ZRSCommHMssgParseClose(int32_t handle, uint32_t reserved, const void* body) {
  MssgCursor* mc = mssgOf(handle);
  if (mc == nullptr) return E_BADF;
  const int32_t rc = ZRSCommMssgParseClose(mc, reserved, body);
  g_mssgs.Free(handle);
  return rc;
}

int32_t ZRSCommHMssgAddItem(int32_t handle, uint32_t flags, void* buf, uint32_t form,
                            int32_t count, const void* values) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgAddItem(mc, flags, buf, form, count, values) : E_BADF;
}

int32_t ZRSCommHMssgAddItemText(int32_t handle, uint32_t flags, void* buf, const char* line) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgAddItemText(mc, flags, buf, line) : E_BADF;
}

int32_t ZRSCommHMssgGetItem(int32_t handle, uint32_t flags, const void* body, uint32_t* form,
                            int32_t* size, int32_t* count, void* buf, int32_t bufSize) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetItem(mc, flags, body, form, size, count, buf, bufSize)
                       : E_BADF;
}

int32_t ZRSCommHMssgGetItemText(int32_t handle, uint32_t flags, const void* body,
                                uint32_t* form, int32_t* count, char* line, int32_t lineSize) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetItemText(mc, flags, body, form, count, line, lineSize)
                       : E_BADF;
}

int32_t ZRSCommHMssgGetError(int32_t handle) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetError(mc) : E_BADF;
}

int32_t ZRSCommHMssgGetStep(int32_t handle) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetStep(mc) : E_BADF;
}

int32_t ZRSCommHMssgGetErrorStep(int32_t handle, int32_t* error, int32_t* step) {
  MssgCursor* mc = mssgOf(handle);
  return mc != nullptr ? ZRSCommMssgGetErrorStep(mc, error, step) : E_BADF;
}

int32_t ZRSCommHGetParam(int32_t handle, int32_t /*reserved*/, int32_t code, void* buffer,
                         int32_t size) {
  ControlBlock* acb = blockOf(handle);
  if (acb == nullptr) return E_BADF;
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<std::size_t>(size));
  const ControlBlock& b = *acb;
  switch (code) {
    case 2: return static_cast<int32_t>(load(b.secsmode));
    case 3: return static_cast<int32_t>(load(b.devmode));
    case 4: return load(b.ndev);
    case 5: return load(b.xdev);
    case 6: return load(b.xmsgsize);
    case 7: return load(b.xtranx);
    case 19: {
      if (buffer == nullptr || size <= 0 || b.devid == nullptr) return 0;
      const int32_t count = std::min<int32_t>(std::clamp(load(b.ndev), 0, load(b.xdev)),
                                              size / static_cast<int32_t>(sizeof(int32_t)));
      std::memcpy(buffer, b.devid, static_cast<std::size_t>(count) * sizeof(int32_t));
      return count;
    }
    case 20: return copyText(buffer, size, b.sdevice);
    case 21: return copyText(buffer, size, b.host);
    case 22: return copyText(buffer, size, b.ahost);
    case 23: return load(b.port);
    case 24: return load(b.linkint);
    case 25: return load(b.xretry);
    case 31: return load(b.t1);
    case 32: return load(b.t2);
    case 33: return load(b.t3);
    case 34: return load(b.t4);
    case 35: return load(b.t5);
    case 36: return load(b.t6);
    case 37: return load(b.t7);
    case 38: return load(b.t8);
    case 40: return load(b.thstackusr);
    case 41: return load(b.thstacksys);
    case 47: case 58: return copyText(buffer, size, b.trcthost);
    case 48: case 59: return load(b.trctport);
    case 50: return copyText(buffer, size, b.trcdir);
    case 51: return static_cast<int32_t>(load(b.trcttype));
    case 52: return static_cast<int32_t>(load(b.trctout));
    case 53: return load(b.trctlevel);
    case 54: return static_cast<int32_t>(load(b.trctattr));
    case 55: return load(b.trctsize);
    case 70: return copyText(buffer, size, b.mdmssg);
    case 71: return load(b.mdmxitem);
    case 72: return load(b.mdmxmssg);
    case 73: return load(b.mdmxmitem);
    case 74: return load(b.mdmxpool);
    case 110: return load(b.xlen);
    case 115: return load(b.xerr);
    case 116: return load(b.xerr1);
    case 120: return load(b.xeps0);
    case 121: return load(b.xeps1);
    case 122: return load(b.xeps2);
    case 431: return load(b.sd);
    case 432: return copyAddress(buffer, size, &acb->ccb);
    case 433: return copyAddress(buffer, size, &acb->ncb);
    case 434: return copyAddress(buffer, size, &acb->trcsd);
    case 435: return load(b.trcsd);
    default: return 0;
  }
}
