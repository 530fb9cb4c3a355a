// Opening and closing a connection of the communication library.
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
                ZRSLibAddress(acb), ZRSLibAddress(queueR(acb)), ZRSLibAddress(queueS(acb)),
                ZRSLibAddress(queueC(acb)), ZRSLibFunctionAddress(cbtrace),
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

// Puts a request of the close for the controller in queue s. Sends that do
// not wait may have filled the queue just before the close began; the
// controller empties it quickly once it sees the exit flag, so a full queue
// is tried again until the deadline: a terminate request that was lost would
// leave the close waiting its whole time for a reply that never comes.
int putCloseRequest(ControlBlock* acb, ControllerRun& run, uint8_t code, int64_t deadline) {
  QueueMessage request;
  request.code = code;
  uint8_t head[kQueueMsgHeadSize];
  ZRSQueueMsgPutHead(request, head, sizeof head);
  const int32_t flags = static_cast<int32_t>(load(acb->quemode) & 1);
  for (;;) {
    const int put = ZRQSendRecord(queueS(acb), flags, head, sizeof head);
    if (put != kZRQErrFull || nowMs() >= deadline || (run.thread && runEnded(run))) {
      if (put < 0) {
        ut(acb, 1, "CT", "[ERROR] ZRSCommClose: request %d not queued for the controller (%d)",
           code, put);
      }
      return put;
    }
    ZRWSleepMs(kCloseRequestRetryMs);
  }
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

// The condition file's keys and the definition file. A definition file
// that is given but does not load fails the open: the caller learns of it
// now, not from messages that go unnamed.
int32_t readParameters(ControlBlock* acb, uint32_t mode, const char* path, const char* section) {
  step0(acb, 111);
  const int32_t rc = ZRSLibReadParam(acb, path, section);
  if (rc < 0) return rc;
  step0(acb, 111);
  ZRSCommSetStatus(acb, kZRSStateNotConnected);
  store(acb->omode, mode);
  store(acb->op, kZRSBlockParams);
  return ZRSCommLoadMDTable(acb, 0);
}

// The control model, the device IDs and the kind of queues must fit
// together.
int32_t checkModel(ControlBlock* acb, uint32_t model) {
  const uint32_t queues = load(acb->quemode) & kQueKindMask;
  if (model == 0) {
    step0(acb, 112);
    return E_INVAL;
  }
  if (load(acb->ndev) == 0 && (load(acb->devmode) & kDevNoIdCheck) == 0) {
    step0(acb, 114);
    return E_INVAL;
  }
  if (queues == 0x80 && model != kZRSOpenThread) {
    step0(acb, 115);
    return E_INVAL;
  }
  if (queues == 0xC0 && model == kZRSOpenThread) {
    step0(acb, 116);
    return E_INVAL;
  }
  return 0;
}

void openUserTrace(ControlBlock* acb, const Texts& t) {
  if ((acb->trcuout & 3) == 0) return;
  char trace[kZRSPathSize];
  ZRSLibTraceName(kZRSTraceUser, sideOf(acb), firstId(acb), acb->trcdir, trace, sizeof trace);
  ZRWTraceSetDefaults(acb->trcdir, static_cast<int32_t>(acb->trcuout),
                      static_cast<int32_t>(acb->trcuattr), 0, acb->trcusize);
  if (ZRWTraceOpen(&acb->trcp, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, trace, t.header,
                   acb->trcusize) == 0) {
    ZRWTraceSetAttr(&acb->trcp, static_cast<int32_t>(acb->trcuout),
                    static_cast<int32_t>(acb->trcuattr), acb->trculevel, acb->trcusize);
    acb->idlp = ZRSLibMakeIdLines(1, t.banner);
    if (acb->idlp != nullptr) ZRWTraceSetIdLines(&acb->trcp, acb->idlp);
  }
}

int32_t initLocks(ControlBlock* acb) {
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
    const int32_t rc = ZRSLibLockInit(l.lock, 0);
    if (rc < 0) return rc;
    ut(acb, 1, "CT", "  Resource for %s:0x%016llx", l.label, ZRSLibAddress(l.lock));
  }
  ut(acb, 1, "CT", "  Queue open mode      :0x%08x", acb->quemode);
  return 0;
}

// Queues r, s and c; nothing left in them from an earlier run reaches the
// caller.
int32_t openQueues(ControlBlock* acb) {
  step0(acb, 123);
  int32_t rc = openQueue(acb, &acb->qr, kZRSQueueRecv, false, acb->quesize);
  if (rc < 0) return rc;
  acb->pqr = &acb->qr;
  step0(acb, 124);
  rc = openQueue(acb, &acb->qs, kZRSQueueSend, true, acb->quesize);
  if (rc < 0) return rc;
  acb->pqs = &acb->qs;
  step0(acb, 125);
  rc = openQueue(acb, &acb->qc, kZRSQueueResult, false, kResultSlotSize);
  if (rc < 0) return rc;
  acb->pqc = &acb->qc;
  ut(acb, 1, "CT", "  Resource for queue.r :0x%016llx", ZRSLibAddress(queueLockAddress(&acb->qr)));
  ut(acb, 1, "CT", "  Resource for queue.s :0x%016llx", ZRSLibAddress(queueLockAddress(&acb->qs)));
  ut(acb, 1, "CT", "  Resource for queue.c :0x%016llx", ZRSLibAddress(queueLockAddress(&acb->qc)));
  ut(acb, 1, "CT", "  Resource for queue.d :0x%016llx", ZRSLibAddress(queueLockAddress(&acb->qd)));
  drain(&acb->qr);
  drain(&acb->qc);
  return 0;
}

// The interface's threads: one per callback given.
int32_t startCallbackThreads(ControlBlock* acb, ZRSRecvCallback cbrecv, intptr_t argrecv,
                             ZRSSendCallback cbsend, intptr_t argsend) {
  std::snprintf(acb->thrarg[0], sizeof acb->thrarg[0], "%016llx", ZRSLibAddress(acb));
  if (cbrecv != nullptr) {
    acb->cbrecv = cbrecv;
    acb->cbrecvarg = argrecv;
    step0(acb, 126);
    ZRWThreadHandle handle = kZRWThreadNoHandle;
    const int32_t rc = startCallbackThread(acb, kExecRecv, ZRSCommCBRecvProc, &handle);
    ut(acb, 1, "CT", "  For receive     callback [ZRSCommCBRecvProc(%s)] .. (%d.%ld)",
       acb->thrarg[0], rc, static_cast<long>(handle));
    if (rc != 0) return rc;
  }
  if (cbsend != nullptr) {
    acb->cbsend = cbsend;
    acb->cbsendarg = argsend;
    step0(acb, 127);
    ZRWThreadHandle handle = kZRWThreadNoHandle;
    const int32_t rc = startCallbackThread(acb, kExecSend, ZRSCommCBSendProc, &handle);
    ut(acb, 1, "CT", "  For send result callback [ZRSCommCBSendProc(%s)] .. (%d.%ld)",
       acb->thrarg[0], rc, static_cast<long>(handle));
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int32_t ZRSCommOpen(ControlBlock* acb, uint32_t mode, const char* path, const char* section,
                    ZRSRecvCallback cbrecv, intptr_t argrecv, ZRSSendCallback cbsend,
                    intptr_t argsend, ZRSTraceCallback cbtrace, intptr_t argtrace) {
  if (acb == nullptr) return E_INVAL;
  // The codec learns of the definition layer and the block before any
  // message of this block is parsed or built.
  ZRSMDMssgInstallHooks();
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

  int32_t rc = readParameters(acb, mode, path, section);
  if (rc < 0) return openFinish(acb, rc);
  if ((mode & kZRSOpenParamsOnly) != 0) return openFinish(acb, 0);
  const uint32_t model = mode & kZRSOpenModelMask;
  rc = checkModel(acb, model);
  if (rc < 0) return openFinish(acb, rc);

  store(acb->op, kZRSWTag);
  store(acb->xapp, (mode >> kZRSOpenAppShift) & 3);
  store(acb->xmode, model);
  ZRWTraceSetLockWait(100);
  openUserTrace(acb, t);
  ut(acb, 1, "CT", "%s", blankLines(acb));
  ut(acb, 1, "CT", "ZR-Project SECS/HSMS Communication library [ZRS:%s(%dbit) DATE:%s by %s] Start",
     t.version.version, t.bits, t.version.build, t.version.environment);
  ut(acb, 1, "CT", "  File:%s.  Sect:%s.  Mode:0x%04x", acb->xini, acb->xsect, mode);
  ut(acb, 18, "DB", "CommOpen   3.00 (%lld,0x%08x,%s,%s,%lld,%lld,%lld,%lld,%lld,%lld)",
     static_cast<long long>(ZRSLibAddress(acb)), mode, acb->xini, acb->xsect,
     static_cast<long long>(ZRSLibFunctionAddress(cbrecv)), static_cast<long long>(argrecv),
     static_cast<long long>(ZRSLibFunctionAddress(cbsend)), static_cast<long long>(argsend),
     static_cast<long long>(ZRSLibFunctionAddress(cbtrace)), static_cast<long long>(argtrace));

  rc = initLocks(acb);
  if (rc < 0) return openFinish(acb, rc);
  rc = openQueues(acb);
  if (rc < 0) return openFinish(acb, rc);
  rc = startCallbackThreads(acb, cbrecv, argrecv, cbsend, argsend);
  if (rc != 0) return openFinish(acb, rc);

  // A SECS-I line counts as open from now on; set before the controller
  // starts, so that a failure it reports is never overwritten.
  if (!isHsms(acb)) ZRSCommSetStatus(acb, kZRSStateSelected);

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
  // exit flag (a waiting send is woken for it) and leave before anything of
  // the block is freed or cleared.
  ClosingScope closing(acb);
  raiseExit(acb);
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
    // The interface's threads end first; a send waiting for its result is
    // woken for the exit flag and lets go of the W-result lock.
    raiseExit(acb);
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
      if (isHsms(acb)) {
        ut(acb, 18, "DB", "CommClose  2.20 Send shutdown request.");
        putCloseRequest(acb, *run, kQueueReqSeparate, deadline);
      }
      ut(acb, 18, "DB", "CommClose  2.30 Send terminate request.");
      putCloseRequest(acb, *run, kQueueReqTerminate, deadline);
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
          // The exit flag is up: a plain wait, as waitRecord would return at
          // once; it looks again within kFlagPollMs, as any reader of queue c.
          ZRQRecvWait(results, static_cast<int32_t>(std::min<int64_t>({left, load(acb->inter0), kFlagPollMs})));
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
  ZRSCommSetStatus(acb, kZRSStateNotConnected);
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
  ZRSLibFreeIdLines(acb->idlp);
  acb->idlp = nullptr;
  step0(acb, 198);
  ZRSLibClearBlock(acb);
  return rc;
}
