// Engine state, start and stop, automatic connection, accessors, name lists
// and reloads.
//
// Order of a stop: the automatic connection thread ends first, then the
// library is closed (its callback threads end inside the close), and only
// then are the tables, the script and the definition table freed, so no
// engine or library thread ever uses what has been freed. The stop state
// becomes 2 only once the library is closed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ZRSAppSInternal.h"
#include "ZRWFile.h"
#include "ZRWIni.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"

// Runs one simulation at a time on process-wide state. A start clears that state, opens the
// communication library and then loads the definitions, the script and the caller's information
// tables, in an order that lets later steps read what the open put into the block. Once the
// library is open, a failing step is undone by the ordinary stop, not by code of its own. A
// polling thread can keep the connection up by comparing the state it sees with the state of the
// round before. Stop, close and polling threads follow each other through atomic states and one
// shared condition variable, while the definition table has a lock of its own.
EngineState g_zrsApp;
ScriptState g_zrsScript;
std::shared_mutex g_zrsAppTableLock;
char g_zrsAppConsoleTitle[64];

namespace {

using namespace std::chrono_literals;

// Open modes of the library: controller thread in this process, states
// written into the engine's block, application kind 2 (1 for the console),
// which also reports the S9 messages the controller sends by itself.
constexpr uint32_t kOpenMode = 0x20002 | 0x1000;
constexpr uint32_t kOpenModeConsole = 0x10002 | 0x1000;

// Bits of the block's secsmode word. The values 0x01, 0x10 and 0x40 coincide with SIMINFO_HSMS,
// SIMINFO_EQUIP and SIMINFO_ACTIVE, which lets allocInfo copy them with a mask.
constexpr uint32_t kModeHsms = 0x01;
constexpr uint32_t kModeEquip = 0x10;
constexpr uint32_t kModeActive = 0x40;
constexpr uint32_t kModeSessions = 0x8000;
constexpr uint32_t kModeT5Pacing = 0x10000;

constexpr auto kAutoPeriod = 500ms;
// This limit and kCloseWait bound the waits of the stop thread alone. The close thread waits
// without a limit, so running past either of them frees nothing early.
constexpr auto kAutoEndWait = 10s;
constexpr auto kCloseWait = 20s;

// Wakes the engine's waits on a change of the stop or connection state.
// Never destroyed: a detached stop or close thread may still notify while
// the process exits.
std::mutex& g_eventMutex = *new std::mutex;
std::condition_variable& g_event = *new std::condition_variable;

// Change the state first, then call this. The mutex is taken although the conditions read atomics:
// without it the change could fall between a waiter's test and its sleep, and the wake-up would be
// lost. Waits for different conditions share the variable, hence notify_all.
void notifyEvent() {
  std::lock_guard<std::mutex> hold(g_eventMutex);
  g_event.notify_all();
}

// The library is open (from a successful open at start to the close).
std::atomic<bool> g_open{false};

// A stop ends when both its threads are done: the close thread (library
// closed, everything freed) and the stop thread (its last line written).
// The last one sets the stop state 2, so a new start never meets a thread
// of the old run.
std::atomic<bool> g_closed{false};
// Set to 2 before the stop thread is started, since that thread may finish at once.
std::atomic<int32_t> g_stopThreads{0};

// fetch_sub gives the value before the subtraction: the first caller gets 2 and does nothing more,
// the second gets 1 and publishes the closed state.
void stopThreadDone() {
  if (g_stopThreads.fetch_sub(1) == 1) {
    g_zrsApp.stopState.store(kZRSAppStopClosed);
    notifyEvent();
  }
}

// Waits until done() holds or timeout passes; true when it holds.
template <typename Predicate>
bool waitEvent(Predicate done, std::chrono::milliseconds timeout) {
  // The condition is tested before the first sleep, so one that already holds returns at once. It
  // runs with the mutex held and must not call notifyEvent.
  std::unique_lock<std::mutex> hold(g_eventMutex);
  return g_event.wait_for(hold, timeout, done);
}

// For waits where going on early would free memory that another thread still uses.
template <typename Predicate>
void waitEventForever(Predicate done) {
  std::unique_lock<std::mutex> hold(g_eventMutex);
  g_event.wait(hold, done);
}

// False for an idle thread as well as for one that was asked to end.
bool autoRunning() { return g_zrsApp.autoConnectState.load() == kZRSAppAutoRunning; }

// Sleeps one period of the automatic connection thread; false when a stop
// asked the thread to end meanwhile.
bool autoPause() {
  // The result of the wait is not needed, because the state is read again below.
  waitEvent([] { return !autoRunning(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kAutoPeriod));
  return autoRunning();
}

// The match is exact and case-sensitive. When it holds, neither the started nor the stopped line
// is logged.
bool isZrssConsole() {
  return g_zrsApp.console.load() != 0 && std::strcmp(g_zrsAppConsoleTitle, "zrss") == 0;
}

uint32_t secsMode() { return zrs_field::load(g_zrsApp.acb.secsmode); }

// Needs an engine on which nothing runs, as the plain memory sets are not protected against other
// threads. The zero in stopState equals kZRSAppStopNone, which is what allows the next ZRSAppStop
// to begin. The script state is cleared separately by ZRSAppInit.
void resetEngineState() {
  EngineState& e = g_zrsApp;
  ZRSLibClearBlock(&e.acb);
  std::memset(static_cast<void*>(&e.mdt), 0, sizeof e.mdt);
  std::memset(static_cast<void*>(&e.displayLock), 0, sizeof e.displayLock);
  std::memset(e.iniPath, 0, sizeof e.iniPath);
  std::memset(e.sectionArg, 0, sizeof e.sectionArg);
  std::memset(e.section, 0, sizeof e.section);
  e.maxMessageSize = 0;
  for (std::atomic<int32_t>* a :
       {&e.scriptTrace, &e.equip, &e.host, &e.autoConnect, &e.autoResponse, &e.csvDefault,
        &e.listDump, &e.hexDump, &e.directionCheckOff, &e.commTest, &e.weAreHost, &e.passive,
        &e.console, &e.stopState, &e.autoConnectState, &e.primaryDevice}) {
    a->store(0);
  }
  e.last.devid.store(0);
  e.last.sf.store(0);
  e.last.sysbytes.store(0);
  e.last.header = SecsHeader{};
  e.display.store(nullptr);
  e.reply.store(nullptr);
}

// Serves the start and, through ZRSAppSetModes, a running simulation. A bit left out switches its
// mode off, so callers pass the complete set. The switches are separate atomics: another thread
// may briefly see a new value in one and an old value in the next. The host, automatic connection
// and console bits are not looked at here.
void applyModes(uint32_t flags) {
  EngineState& e = g_zrsApp;
  // Stored inverted: flags of 0 give directionCheckOff the value 1.
  e.directionCheckOff.store((flags & SETUP_DIRECTION_CHECK) == 0 ? 1 : 0);
  e.commTest.store((flags & SETUP_COMM_TEST) != 0 ? 1 : 0);
  e.listDump.store((flags & SETUP_LIST_TRACE) != 0 ? 1 : 0);
  e.hexDump.store((flags & SETUP_HEX_TRACE) != 0 ? 1 : 0);
  e.scriptTrace.store((flags & SETUP_SCRIPT_TRACE) != 0 ? 1 : 0);
  e.autoResponse.store((flags & SETUP_AUTO_RESPONSE) != 0 ? 1 : 0);
}

// A path given to the engine, taken against the condition file's directory
// (an absolute path unchanged); empty when none is given.
void joinPath(char* out, std::size_t size, const char* path) {
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return;
  ZRWStringPathJoin(out, size, ZRWStringDirName(g_zrsApp.iniPath), path);
}

// Shared by the start and ZRSAppReloadMessages, so a reloaded file is opened with the same default
// format as the first one.
uint32_t tableOpenFlags() { return g_zrsApp.csvDefault.load() != 0 ? 0x4002 : 0x4000; }

// Also copes with a record that allocInfo filled only in part: the start zeroes the record first,
// and freeing a null pointer does nothing. The items go first, while the table that holds their
// value pointers still exists.
void freeInfo(SimInfo* info) {
  if (info == nullptr) return;
  ZRSAppItemsFreeAll(0, info);
  std::free(info->sections);
  std::free(info->programs);
  std::free(info->messageNames);
  std::free(info->messageFlags);
  std::free(info->messageSf);
  std::free(info->firstItem);
  std::free(info->itemRecordCount);
  std::free(info->items);
  std::free(info->messageBuffer);
  // Kept across the clearing, so the owner of the record can still read how the simulation was
  // stopped.
  const uint32_t stopFlags = info->stopFlags;
  std::memset(static_cast<void*>(info), 0, sizeof *info);
  info->stopFlags = stopFlags;
}

// Fills the flags, texts, capacities and pointers of SimInfo and allocates
// its tables. 0 or -12.
int32_t allocInfo(SimInfo* info) {
  const ControlBlock& acb = g_zrsApp.acb;
  const uint32_t mode = secsMode();
  // Bits 8-9 of trcttype move down to bits 2-3, the place of SIMINFO_DEF_FORMAT. For example, mode
  // 0x8041 with trcttype 0x200 gives 0x41 | 0x08 = 0x49, and the step below adds SIMINFO_GS for
  // the sessions bit: 0x4B, shown as "HOST:HSMS-GS".
  uint32_t flags = (mode & 0x73) | ((zrs_field::load(acb.trcttype) & 0x300) >> 6);
  if ((mode & kModeHsms) != 0) {
    // With HSMS the GS bit follows the sessions bit 0x8000. Bit 0x02 of the mode itself counts for
    // SECS-I alone, so it is masked out first.
    flags = (flags & ~SIMINFO_GS) | ((mode & kModeSessions) != 0 ? SIMINFO_GS : 0);
  }
  info->flags = flags;
  std::snprintf(info->sideText, sizeof info->sideText, "%s%s",
                (flags & SIMINFO_EQUIP) != 0 ? "EQUIP" : "HOST",
                (flags & SIMINFO_HSMS) == 0 ? ":SECS-1"
                                            : ((flags & SIMINFO_GS) != 0 ? ":HSMS-GS" : ":HSMS-SS"));
  if ((flags & SIMINFO_HSMS) != 0) {
    std::snprintf(info->linkText, sizeof info->linkText, "%s:%d",
                  (flags & SIMINFO_ACTIVE) != 0 ? acb.host : "Passive", acb.port);
  } else {
    std::snprintf(info->linkText, sizeof info->linkText, "%s:%s", acb.sdevice,
                  (flags & SIMINFO_MASTER) != 0 ? "Master" : "Slave");
  }
  info->sectionCapacity = kZRSAppSectionCapacity;
  info->programCapacity = kZRSAppProgramCapacity;
  // A negative size in the block counts as 0, which the fill loops and memory sets can use as it
  // stands.
  info->messageCapacity = acb.mdmxmssg > 0 ? acb.mdmxmssg : 0;
  info->itemCapacity = acb.mdmxmitem > 0 ? acb.mdmxmitem : 0;
  info->messageBufferSize = acb.xmsgsize > 0 ? acb.xmsgsize : 0;
  // These point into the engine's script state and are not copies: they follow a script reload
  // without being set again, and freeInfo must not free them.
  info->scriptText = g_zrsScript.text;
  info->lineOffsets = g_zrsScript.lineOffsets;
  info->lineCount = &g_zrsScript.lineCount;
  info->programLine = &g_zrsScript.programLine;
  info->currentLine = &g_zrsScript.currentLine;
  info->nextLine = &g_zrsScript.nextLine;

  // At least one element is asked for, because calloc may return null for a size of 0 and that
  // would look like a lack of memory. The capacities in the record stay 0.
  const auto count = [](int32_t n) { return static_cast<std::size_t>(n > 0 ? n : 1); };
  const std::size_t messages = count(info->messageCapacity);
  // The chain stops at the first failure and leaves the earlier tables in the record. ZRSAppInit
  // then passes the record to ZRSAppStop, whose close thread frees them.
  if ((info->sections = static_cast<char(*)[kZRSAppNameSize]>(
           std::calloc(kZRSAppSectionCapacity, kZRSAppNameSize))) == nullptr ||
      (info->programs = static_cast<char(*)[kZRSAppNameSize]>(
           std::calloc(kZRSAppProgramCapacity, kZRSAppNameSize))) == nullptr ||
      (info->messageNames =
           static_cast<char(*)[kZRSAppNameSize]>(std::calloc(messages, kZRSAppNameSize))) == nullptr ||
      (info->messageFlags = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)))) == nullptr ||
      (info->messageSf = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)))) == nullptr ||
      (info->firstItem = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)))) == nullptr ||
      (info->itemRecordCount = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)))) == nullptr ||
      (info->items = static_cast<ItemRecord*>(std::calloc(count(info->itemCapacity), sizeof(ItemRecord)))) ==
          nullptr ||
      (info->messageBuffer = static_cast<uint8_t*>(std::calloc(count(info->messageBufferSize), 1))) == nullptr) {
    return E_NOMEM;
  }
  return 0;
}

// Made by ZRSAppStop, read by both the stop and the close thread, and deleted by ZRSAppCloseProc.
struct StopArgument {
  uint32_t flags;
  SimInfo* info;
};

// Takes the block's process lock, watching the stop request while it waits:
// false (lock not held) once the thread is asked to end.
bool lockProcess() {
  for (;;) {
    // A blocking wait would not do here: ZRSAppStopProc holds this same lock while it waits for
    // the automatic connection thread to end, so each would wait for the other. Only -1 is tried
    // again, after 10 ms or as soon as a stop is asked. A lock obtained counts even if a stop was
    // asked meanwhile, and the caller must release it.
    const int32_t r = ZRSLibLock(&g_zrsApp.acb.lkproc, 1);
    if (r == 0) return true;
    if (!autoRunning()) return false;
    if (r != -1) return true;  // no lock on this block: go on without it
    waitEvent([] { return !autoRunning(); }, 10ms);
  }
}

void unlockProcess() { ZRSLibUnlock(&g_zrsApp.acb.lkproc, 0); }

// Sends a bare control request, with neither header nor body. The automatic connection ignores the
// result, because its next round reads the connection state anyway.
int32_t request(uint32_t mode, int32_t devid) {
  return ZRSCommSend(&g_zrsApp.acb, mode, devid, 0, 0, nullptr, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Failure texts

// The words behind the last failed start; written by the start only.
std::string g_startFailure;

// The connect failure count last shown (see ZRSAppShowConnectError).
std::atomic<uint32_t> g_connectShown{0};

// Why a file cannot be read, in the system's words; empty when it can.
std::string fileReason(const char* path) {
  std::FILE* file = ZRWFileOpen(path, "rb");
  if (file != nullptr) {
    ZRWFileClose(file);
    return {};
  }
  // Read directly after the failed open, before another call can change it.
  const int number = ZRWPlatformLastErrno();
  // A failed open that left no error number is described as 2, "no such file".
  return ZRWPlatformErrorText(number != 0 ? number : 2);
}

// "section X not found in F" when the section the start named is not in the
// condition file: whatever failed after it failed for that reason.
std::string missingSection() {
  const ControlBlock& acb = g_zrsApp.acb;
  if (acb.xsectfound != 0) return {};
  return std::string("section ") + acb.xsect + " not found in " + acb.xini;
}

// Reads the block, the engine state and the script path as the failing step left them, so it has
// to run before the stop clears them. Files are opened once more to tell one that cannot be read
// from one whose contents were refused. Details without a case, such as lack of memory, give an
// empty text.
std::string describeStartFailure(int32_t detail, int32_t result, const char* mdPath) {
  const EngineState& e = g_zrsApp;
  switch (detail) {
    case kZRSAppDetailNoIni: {
      const std::string reason = fileReason(e.iniPath);
      return std::string("condition file ") + e.iniPath + ": " +
             (reason.empty() ? ZRWPlatformErrorText(result) : reason);
    }
    case kZRSAppDetailComm: return std::string("condition file ") + e.iniPath + ": " + ZRWPlatformErrorText(result);
    case kZRSAppDetailSide: {
      std::string section = missingSection();
      if (!section.empty()) return section;
      const uint32_t mode = secsMode();
      // Room enough: "0x", at most 8 digits and the NUL take 11 bytes.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", mode);
      return std::string("SECSMODE=") + hex + " in section " + e.acb.xsect + " of " + e.acb.xini + " plays the " +
             ((mode & kModeEquip) != 0 ? "equipment" : "host") + ", the simulator was started as the " +
             (e.equip.load() != 0 ? "equipment" : "host");
    }
    case kZRSAppDetailDefinitions: {
      std::string section = missingSection();
      if (!section.empty()) return section;
      // The caller's path goes before the block's own entry, so the message names the file that
      // the start tried.
      const char* path = mdPath != nullptr && mdPath[0] != '\0' ? mdPath : e.acb.mdmssg;
      if (path[0] == '\0') {
        return std::string("no message definition file: none given (+m) and no MDMSSG in section ") + e.acb.xsect +
               " of " + e.acb.xini;
      }
      const std::string reason = fileReason(path);
      if (!reason.empty()) return std::string("message definition file ") + path + ": " + reason;
      return std::string("message definition file ") + path + ": not loaded (" + ZRWPlatformErrorText(result) +
             "; the error trace has the line)";
    }
    case kZRSAppDetailScript: {
      const std::string reason = fileReason(g_zrsScript.path);
      return std::string("script file ") + g_zrsScript.path + ": " +
             (reason.empty() ? ZRWPlatformErrorText(result) : reason);
    }
    default: return {};
  }
}

// One pass over the sessions of an HSMS connection with several sessions.
// false when the thread is asked to end.
bool autoSessions() {
  ControlBlock& acb = g_zrsApp.acb;
  // devud and devtm were allocated with xdev entries, so a larger ndev must not be followed.
  const int32_t n = std::min(acb.ndev, acb.xdev);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t devid = acb.devid[i];
    // devud remembers the state from the last round, which is how a change is noticed.
    const int32_t old = acb.devud[i];
    const int32_t now = ZRSCommGetDevStatus(&acb, 0, devid);
    // A failed status query is stored as 0, since the field is an unsigned byte. The comparisons
    // below still see the negative value.
    acb.devud[i] = static_cast<uint8_t>(now < 0 ? 0 : now);
    if (!lockProcess()) return false;
    // Select goes out when a session has just become connected, not in each round in which it
    // stays so. Repeats are left to the deadline below.
    if (now == kZRSStateNotConnected) {
      request(kZRSSendConnect, devid);
    } else if (now == kZRSStateConnected &&
               (old == kZRSStateNotConnected || old == kZRSStateSelected ||
                old == kZRSStateDeselecting)) {
      request(kZRSSendSelect, devid);
    }
    // Released before the pause, so other users of the lock are not held up for 500 ms. With one
    // pause or more per session, a round over 4 sessions takes at least 2 s.
    unlockProcess();
    if (!autoRunning() || !autoPause()) return false;
    // A session found connected or selecting twice running has made no progress, so it gets a
    // deadline of twice T5; 0 means none is set. With T5 at 10 and the clock at 1000 the deadline
    // is 1020, and select is repeated from 1021 on.
    if ((now == kZRSStateConnected || now == kZRSStateSelecting) && now == old) {
      const int64_t seconds = ZRWSleepSecondsClock();
      if (acb.devtm[i] == 0) {
        acb.devtm[i] = seconds + 2 * int64_t{zrs_field::load(acb.t5)};
      } else if (seconds > acb.devtm[i]) {
        if (!lockProcess()) return false;
        // Cleared before the request, so a session that still does not move gets a fresh deadline
        // in a later round.
        acb.devtm[i] = 0;
        request(kZRSSendSelect | kZRSSendExactHeader, devid);
        unlockProcess();
        if (!autoPause()) return false;
      }
    } else {
      // Any change of state drops the deadline, so an old one cannot trigger an early repeat.
      acb.devtm[i] = 0;
    }
  }
  return true;
}

}  // namespace

// ===========================================================================
// Start

int32_t ZRSAppInit(uint32_t flags, int32_t* detail, const char* iniPath, const char* mdPath,
                   const char* scriptPath, const char* section, int32_t receiveWait,
                   SimInfo* info, ZRSAppDisplayCB display, ZRSAppReplyCB reply) {
  int32_t scratch = 0;
  int32_t& code = detail != nullptr ? *detail : scratch;
  EngineState& e = g_zrsApp;

  // The detail code is set ahead of the step it names, here and below, so an early return or a
  // break leaves the matching code behind.
  code = kZRSAppDetailNotStopped;
  g_startFailure.clear();
  // A stop under way gives -1 and a simulation still running gives E_BUSY. After a finished stop
  // the state is 2, which passes both tests.
  if (e.stopState.load() == kZRSAppStopping) return -1;
  // A simulation that runs (or a close that has not finished) keeps its state.
  if (g_open.load() || e.autoConnectState.load() != kZRSAppAutoIdle) return E_BUSY;

  resetEngineState();
  std::memset(static_cast<void*>(&g_zrsScript), 0, sizeof g_zrsScript);
  // Pointers still in the record are overwritten, not freed, so tables from an earlier run must
  // have been released by its stop.
  if (info != nullptr) std::memset(static_cast<void*>(info), 0, sizeof *info);

  e.host.store((flags & SETUP_HOST) != 0 ? 1 : 0);
  e.equip.store((flags & SETUP_HOST) != 0 ? 0 : 1);
  e.autoConnect.store((flags & SETUP_AUTO_CONNECT) != 0 ? 1 : 0);
  e.console.store((flags & SETUP_CONSOLE) != 0 ? 1 : 0);
  applyModes(flags);
  g_zrsScript.receiveWait = receiveWait;
  e.display.store(display);
  e.reply.store(reply);

  // Must come before the two joins, which take relative paths against the directory of iniPath.
  ZRWStringCopyN(e.iniPath, iniPath != nullptr ? iniPath : "", sizeof e.iniPath);
  char mdJoined[kZRSAppPathSize];
  joinPath(mdJoined, sizeof mdJoined, mdPath);
  joinPath(g_zrsScript.path, sizeof g_zrsScript.path, scriptPath);

  // sectionArg holds what the caller named and stays empty otherwise, while section also takes the
  // default for the side.
  if (section != nullptr && section[0] != '\0') {
    ZRWStringCopyN(e.sectionArg, section, sizeof e.sectionArg);
    ZRWStringCopyN(e.section, section, sizeof e.section);
  } else {
    ZRWStringCopyN(e.section, (flags & SETUP_HOST) != 0 ? "HOST" : "EQUIP", sizeof e.section);
  }

  // The lock, the callbacks and the device are set up before the open, because the open receives
  // ZRSAppCBRecv and records may arrive from then on.
  ZRSLibLockInit(&e.displayLock, 0);
  e.stopState.store(kZRSAppStopNone);
  e.primaryDevice.store(-1);

  code = kZRSAppDetailComm;
  int32_t result = ZRSCommOpen(&e.acb, (flags & SETUP_CONSOLE) != 0 ? kOpenModeConsole : kOpenMode,
                               e.iniPath, e.section, &ZRSAppCBRecv, 0, nullptr, 0, nullptr, 0);
  // Nothing is open yet, so this failure is undone on the spot and the stop state stays 0: the
  // next start can follow directly.
  if (result < 0) {
    code = result == E_NOENT ? kZRSAppDetailNoIni
                             : (result == E_NOSPC ? kZRSAppDetailMemory : kZRSAppDetailComm);
    g_startFailure = describeStartFailure(code, result, mdJoined);
    ZRSLibLockDelete(&e.displayLock, 0);  // no thread can hold it: nothing runs
    return result;
  }
  g_open.store(true);
  g_connectShown.store(0);

  // Runs once; a break leaves with code and result set, and a negative result leads to the stop
  // below.
  do {
    code = kZRSAppDetailSide;
    result = -1;
    const uint32_t mode = secsMode();
    // The side in the condition file must agree with the side the caller asked for. A mode of 0x51
    // has the equipment bit, so a start with SETUP_HOST ends here with -1.
    if ((mode & kModeEquip) != 0 ? e.equip.load() == 0 : e.host.load() == 0) break;

    code = kZRSAppDetailDefinitions;
    // Comes before the table is opened, because tableOpenFlags reads csvDefault.
    if (((zrs_field::load(e.acb.trcttype) >> 8) & 3) == 2) e.csvDefault.store(1);
    {
      std::unique_lock<std::shared_mutex> table(g_zrsAppTableLock);
      result = ZRSMDMssgOpen(&e.mdt, tableOpenFlags(), &e.acb, mdJoined[0] != '\0' ? mdJoined : nullptr);
    }
    if (result < 0) {
      // Results below -940 are reported as lack of memory: -941 is one, -940 is not.
      // ZRSAppReloadMessages draws the same line.
      if (result < -940) code = kZRSAppDetailMemory;
      break;
    }

    e.weAreHost.store((mode & kModeEquip) == 0 ? 1 : 0);
    e.passive.store((mode & kModeActive) == 0 ? 1 : 0);
    e.maxMessageSize = zrs_field::load(e.acb.xmsgsize);

    code = kZRSAppDetailScript;
    result = ZRSAppScriptLoad();
    // A result of -1 from the load does not fail the start: the simulation goes on without a
    // script.
    if (result == -1) {
      result = 0;
    } else if (result < 0) {
      if (result == E_NOMEM) code = kZRSAppDetailMemory;
      break;
    }

    // Without a record the tables are skipped. The messages are filled before the items, whose
    // runs are kept per message.
    if (info != nullptr) {
      code = kZRSAppDetailInfoTable;
      result = allocInfo(info);
      if (result < 0) break;
      code = kZRSAppDetailSectionTable;
      if ((result = ZRSAppInfoSections(0, info)) < 0) break;
      code = kZRSAppDetailProgramTable;
      if ((result = ZRSAppInfoPrograms(0, info)) < 0) break;
      code = kZRSAppDetailMessageTable;
      if ((result = ZRSAppInfoMessages(0, info)) < 0) break;
      code = kZRSAppDetailItemTable;
      if ((result = ZRSAppItemsBuildAll(0, info)) < 0) break;
      std::memset(info->messageBuffer, 0, static_cast<std::size_t>(info->messageBufferSize));
    }

    if (!isZrssConsole()) ZRSAppLog(kZRSAppLogAlways, "Halvern Pelmora Started");
    code = kZRSAppDetailStarted;
    result = 0;
    if (e.autoConnect.load() != 0 && (mode & (kModeHsms | kModeActive)) == (kModeHsms | kModeActive)) {
      // Preset for the allocations below, and set back to success once they are past.
      code = kZRSAppDetailMemory;
      result = E_NOMEM;
      const auto n = static_cast<std::size_t>(e.acb.xdev > 0 ? e.acb.xdev : 1);
      auto* devud = static_cast<uint8_t*>(std::calloc(n, 1));
      auto* devtm = static_cast<int64_t*>(std::calloc(n, sizeof(int64_t)));
      if (devud == nullptr || devtm == nullptr) {
        // One of the two may have succeeded; freeing the null one does nothing.
        std::free(devud);
        std::free(devtm);
        break;
      }
      // From here on the arrays belong to the block and ZRSAppCloseProc frees them. They must be
      // in place before the thread that uses them starts.
      e.acb.devud = devud;
      e.acb.devtm = devtm;
      // The state is 1 before the thread runs, so that a stop right after
      // this start waits for the thread.
      e.autoConnectState.store(kZRSAppAutoRunning);
      if (ZRWThreadStart(nullptr, 0, zrs_field::load(e.acb.thstackusr), &ZRSAppAutoConnectProc,
                         nullptr) != 0) {
        // The start still succeeds when the thread cannot be made. The state returns to idle, or
        // the close would wait for a thread that does not exist.
        e.autoConnectState.store(kZRSAppAutoIdle);
      }
      code = kZRSAppDetailStarted;
      result = 0;
    }
  } while (false);

  if (result < 0) {
    // The text is built before the stop is begun, because the stop frees the script and the
    // tables. The stop usually runs on its own thread, so a new start may get -1 until it has
    // finished.
    g_startFailure = describeStartFailure(code, result, mdJoined);
    ZRSAppStop(kZRSAppStopQuiet, info);
  }
  return result;
}

// The pointer stays valid until the next ZRSAppInit, which clears and may rewrite the string.
const char* ZRSAppStartFailureText() { return g_startFailure.c_str(); }

bool ZRSAppShowConnectError() {
  const ControlBlock& acb = g_zrsApp.acb;
  const uint32_t seq = zrs_field::load(acb.cnseq);
  const int32_t error = zrs_field::load(acb.cnerr);
  // Only the thread that moves the count on shows the change.
  uint32_t shown = g_connectShown.load();
  // A failed exchange reloads shown and the test runs again, so when two threads meet the same
  // change, the loser finds the count already moved and leaves.
  do {
    if (shown == seq) return false;
  } while (!g_connectShown.compare_exchange_weak(shown, seq));
  // A change to "no error" uses up the count as well but writes nothing.
  if (error == 0) return false;
  // The error may be a negated Winsock or a negated errno number, so both values are compared.
  const bool refused = error == -zrw_wsa::kECONNREFUSED || error == -zrw_errno::kECONNREFUSED;
  ZRSAppDisplay(1, "Connect error: %s:%d%s (%s)", acb.host, zrs_field::load(acb.port), refused ? " refused" : "",
                ZRWPlatformErrorText(error).c_str());
  return true;
}

// ===========================================================================
// Automatic connection

void ZRSAppAutoConnectProc(void*) {
  ControlBlock& acb = g_zrsApp.acb;
  if (autoPause()) {
    // A time of 1 has long passed, so the first attempt is not delayed. With T5 at 10, the next
    // round that is still unconnected, say at 1000, finds 0 and sets 1010; the following rounds
    // are skipped until then, and after the attempt the time is 0 again.
    zrs_field::store(acb.udnctm, int64_t{1});
    int32_t previous = -1;
    int32_t current = -1;
    while (autoRunning()) {
      if (!autoPause()) break;
      previous = current;
      // Read even while automatic connection is switched off, so connect errors are still shown
      // and the previous state stays up to date.
      current = ZRSAppGetStatus();
      ZRSAppShowConnectError();
      if (g_zrsApp.autoConnect.load() == 0) continue;
      const uint32_t mode = secsMode();
      if (current == kZRSStateNotConnected && (mode & kModeT5Pacing) != 0) {
        const int64_t now = ZRWSleepSecondsClock();
        if (zrs_field::load(acb.udnctm) == 0) {
          zrs_field::store(acb.udnctm, now + zrs_field::load(acb.t5));
        }
        if (now < zrs_field::load(acb.udnctm)) continue;
      }
      zrs_field::store(acb.udnctm, int64_t{0});
      if ((mode & kModeSessions) == 0) {
        if (!lockProcess()) break;
        if (current == kZRSStateNotConnected) {
          request(kZRSSendConnect, 0);
        } else if (current == kZRSStateConnected &&
                   (previous == kZRSStateNotConnected || previous == kZRSStateSelected ||
                    previous == kZRSStateDeselecting)) {
          request(kZRSSendSelect, 0);
        }
        unlockProcess();
        if (!autoPause()) break;
      } else if (acb.devst != nullptr && acb.devud != nullptr && acb.devtm != nullptr) {
        if (!autoSessions()) break;
      }
    }
  }
  // The last step on shared state: once idle is visible, the close thread may close the block and
  // free its arrays, so nothing after this may touch them.
  g_zrsApp.autoConnectState.store(kZRSAppAutoIdle);
  notifyEvent();
}

// ===========================================================================
// Stop

int32_t ZRSAppStop(uint32_t flags, SimInfo* info) {
  int32_t expected = kZRSAppStopNone;
  // The exchange lets one caller through. Others get E_BUSY both during the stop and after it,
  // until a new start resets the state.
  if (!g_zrsApp.stopState.compare_exchange_strong(expected, kZRSAppStopping)) return E_BUSY;
  if (info != nullptr) info->stopFlags = flags;
  g_closed.store(false);
  g_stopThreads.store(2);
  auto* argument = new StopArgument{flags, info};
  if (ZRWThreadStart(nullptr, 0, zrs_field::load(g_zrsApp.acb.thstackusr), &ZRSAppStopProc,
                     argument) != 0) {
    // Without a thread the stop runs on the caller's own, and this call returns only after its
    // waits.
    ZRSAppStopProc(argument);
  }
  return 0;
}

void ZRSAppStopProc(void* argument) {
  auto* stop = static_cast<StopArgument*>(argument);
  // Copied now, because the close thread deletes the argument and this thread still needs the flag
  // afterwards.
  const bool quiet = (stop->flags & kZRSAppStopQuiet) != 0;
  EngineState& e = g_zrsApp;

  int32_t running = kZRSAppAutoRunning;
  // Succeeds only if the automatic connection runs; otherwise there is no thread to wait for and
  // the whole step is skipped.
  if (e.autoConnectState.compare_exchange_strong(running, kZRSAppAutoStopAsked)) {
    notifyEvent();
    zrs_field::store(e.acb.fbrk1, 2);  // a request under way returns at once
    // Holding the lock keeps the automatic connection from beginning another request, while
    // lockProcess sees the changed state and gives up.
    const bool locked = ZRSLibLock(&e.acb.lkproc, 0) == 0;
    waitEvent([] { return g_zrsApp.autoConnectState.load() == kZRSAppAutoIdle; },
              std::chrono::duration_cast<std::chrono::milliseconds>(kAutoEndWait));
    if (locked) ZRSLibUnlock(&e.acb.lkproc, 0);
    // Lifted again, since ZRSAppCloseProc may still send a separate request on the same block.
    zrs_field::store(e.acb.fbrk1, 0);
  }

  if (ZRWThreadStart(nullptr, 0, zrs_field::load(e.acb.thstackusr), &ZRSAppCloseProc, stop) != 0) {
    ZRSAppCloseProc(stop);
  } else {
    // Puts the stopped line after the close in the normal case. If the close takes longer than the
    // limit, the line is written anyway, but the stop state stays 1 until the close is done.
    waitEvent([] { return g_closed.load(); },
              std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
  }
  if (!quiet && !isZrssConsole()) ZRSAppLog(kZRSAppLogAlways, "Halvern Pelmora Stopped");
  stopThreadDone();
}

void ZRSAppCloseProc(void* argument) {
  auto* stop = static_cast<StopArgument*>(argument);
  EngineState& e = g_zrsApp;
  // The automatic connection thread uses the block and its arrays.
  waitEventForever([] { return g_zrsApp.autoConnectState.load() == kZRSAppAutoIdle; });

  if (g_open.load()) {
    // A selected HSMS session is ended with a separate request before the connection is closed
    // under it.
    if ((secsMode() & kModeHsms) != 0 && ZRSAppGetStatus() == kZRSStateSelected) {
      request(kZRSSendSeparate, 0);
    }
    for (;;) {
      // Taken before the close, so the arrays can be freed whatever the close leaves in the block.
      uint8_t* devud = e.acb.devud;
      int64_t* devtm = e.acb.devtm;
      const int32_t r = ZRSCommClose(&e.acb, 0);
      if (r == E_TIMEDOUT) continue;  // the controller still runs: the block stays in use
      std::free(devud);
      std::free(devtm);
      break;
    }
    // From here on ZRSAppReloadMessages refuses with E_BADF.
    g_open.store(false);
  }

  // Nothing runs on the block any more: free what the start made.
  freeInfo(stop->info);
  ZRSAppScriptClear();
  {
    // Threads of the front-end may still be reading the table, for instance in ZRSAppInfoMessages.
    std::unique_lock<std::shared_mutex> table(g_zrsAppTableLock);
    ZRSMDMssgClose(&e.mdt, 0x4000);
  }
  // Waited for before the display lock is deleted, so no deferred work can still be using that
  // lock.
  ZRSAppDeferredWaitIdle();
  // A stop without an earlier start finds the lock unmade.
  if (e.displayLock.initialised != 0) ZRSLibLockDelete(&e.displayLock, 0);
  delete stop;
  // Lets the stop thread write its last line. If this procedure was called directly by the stop
  // thread, both counts are taken on that one thread and the second still sets state 2.
  g_closed.store(true);
  notifyEvent();
  stopThreadDone();
}

// ===========================================================================
// Accessors

int32_t ZRSAppGetStopState(int32_t) { return g_zrsApp.stopState.load(); }

// Hands out the engine's own records, not copies; the next start clears them in place.
int32_t ZRSAppGetContext(ControlBlock** acb, ScriptState** script) {
  if (acb != nullptr) *acb = &g_zrsApp.acb;
  if (script != nullptr) *script = &g_zrsScript;
  return 0;
}

int32_t ZRSAppSetModes(uint32_t flags) {
  applyModes(flags);
  return 0;
}

// A start sets the device back to -1, so call this after ZRSAppInit.
int32_t ZRSAppSetDeviceId(int32_t devid) {
  g_zrsApp.primaryDevice.store(devid);
  return 0;
}

int32_t ZRSAppGetStatus() { return ZRSCommGetStatus(&g_zrsApp.acb, 0); }

int32_t ZRSAppGetDevStatus(int32_t devid) { return ZRSCommGetDevStatus(&g_zrsApp.acb, 0, devid); }

int32_t ZRSAppSetAutoResTrace(int32_t on) { return ZRSMDMssgSetAutoResTrace(on); }

int32_t ZRSAppSetMssgFindTrace(int32_t on) { return ZRSMDMssgSetMssgFindTrace(on); }

// ===========================================================================
// Name lists

int32_t ZRSAppListIniSections(int32_t, int32_t maxCount, char (*names)[kZRSAppNameSize]) {
  if (names == nullptr || maxCount <= 0) return 0;
  // Entries beyond the returned count are left as empty strings.
  std::memset(names, 0, static_cast<std::size_t>(maxCount) * kZRSAppNameSize);
  ZRWIniReader reader{};
  const int r = ZRWIniOpen(&reader, g_zrsApp.iniPath, "");
  if (r < 0) return r;
  ZRWIniSetFlags(&reader, 0);  // DEFAULT and COMMON are no sections to choose
  int32_t count = 0;
  char section[kZRWIniNameSize];
  while (count < maxCount &&
         ZRWIniNextEntry(&reader, section, sizeof section, nullptr, 0, nullptr, 0) == 0) {
    char name[kZRSAppNameSize];
    ZRWStringCopyN(name, section, sizeof name);
    // Several entries of one section come in a row and give one name. Only the last name kept is
    // compared: A, A, B gives A, B, but A, B, A gives all three.
    if (count > 0 && std::strcmp(names[count - 1], name) == 0) continue;
    std::memcpy(names[count++], name, sizeof name);
  }
  ZRWIniClose(&reader);
  return count;
}

int32_t ZRSAppListPrograms(int32_t, int32_t maxCount, char (*names)[kZRSAppNameSize]) {
  if (names == nullptr || maxCount <= 0) return 0;
  std::memset(names, 0, static_cast<std::size_t>(maxCount) * kZRSAppNameSize);
  ScriptState& s = g_zrsScript;
  if (s.path[0] == '\0') return 0;
  // The walk below moves the script's own position, which is saved here and put back at the end.
  // No lock covers this, so it must not run beside a script running on another thread.
  const int32_t programLine = s.programLine;
  const int32_t currentLine = s.currentLine;
  const int32_t nextLine = s.nextLine;
  ZRSAppScriptTop(0);
  int32_t count = 0;
  // Comes to 8192 bytes with the present text size, twice kZRSAppScriptLineSize.
  char line[kZRSAppScriptTextSize > 8192 ? 8192 : kZRSAppScriptTextSize];
  while (count < maxCount && ZRSAppScriptNextLine(0, line, sizeof line) == 0) {
    ZRSAppScriptPrepLine(line, nullptr);
    char fields[2][kZRSAppNameSize];
    ZRWStringSplitFixed(kZRWFieldSep, line, &fields[0][0], 2, kZRSAppNameSize);
    // Only the keyword is folded, so "prog" and "PROG" both count; this step leaves the name as
    // written.
    ZRWStringUpper(fields[0]);
    if (std::strcmp(fields[0], "PROG") == 0 || std::strcmp(fields[0], "PROGRAM") == 0) {
      std::memcpy(names[count++], fields[1], kZRSAppNameSize);
    }
  }
  s.programLine = programLine;
  s.currentLine = currentLine;
  s.nextLine = nextLine;
  return count;
}

int32_t ZRSAppInfoSections(int32_t, SimInfo* info) {
  if (info == nullptr || info->sections == nullptr) return E_INVAL;
  const int32_t n = ZRSAppListIniSections(0, info->sectionCapacity, info->sections);
  // On failure the old count stays, although the names may already have been cleared.
  if (n < 0) return n;
  info->sectionCount = n;
  return 0;
}

int32_t ZRSAppInfoPrograms(int32_t, SimInfo* info) {
  if (info == nullptr || info->programs == nullptr) return E_INVAL;
  const int32_t n = ZRSAppListPrograms(0, info->programCapacity, info->programs);
  if (n < 0) return n;
  info->programCount = n;
  return 0;
}

int32_t ZRSAppInfoMessages(int32_t, SimInfo* info) {
  // A record without tables counts as nothing to do, where the section and program fills return
  // E_INVAL.
  if (info == nullptr || info->messageNames == nullptr) return 0;
  const auto capacity = static_cast<std::size_t>(info->messageCapacity);
  std::memset(info->messageNames, 0, capacity * kZRSAppNameSize);
  std::memset(info->messageFlags, 0, capacity * sizeof(int32_t));
  std::memset(info->messageSf, 0, capacity * sizeof(int32_t));
  // Callers must not hold the table lock, as a shared_mutex may not be locked twice by one thread.
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  const MDTable& mdt = g_zrsApp.mdt;
  int32_t n = 0;
  // A table that is not open gives a count of 0, and definitions beyond the capacity are left out.
  if (mdt.op == kZRSWTag && mdt.mssgs != nullptr) {
    for (; n < mdt.cmssg && n < info->messageCapacity; ++n) {
      const MDMssgDef& def = mdt.mssgs[n];
      std::memcpy(info->messageNames[n], def.name, kZRSAppNameSize);
      info->messageNames[n][kZRSAppNameSize - 1] = '\0';
      info->messageFlags[n] = static_cast<int32_t>(def.at);
      // Bit 15 is taken from the attributes alone. S1F13 is 1 x 256 + 13 = 0x010D, and 0x810D when
      // a reply is expected.
      info->messageSf[n] = (def.sf & 0x7FFF) | ((def.at & kMDAtWait) != 0 ? 0x8000 : 0);
    }
  }
  info->messageCount = n;
  return 0;
}

// ===========================================================================
// Reloads

int32_t ZRSAppReloadMessages(int32_t, SimInfo* info, const char* path) {
  if (!g_open.load()) return E_BADF;
  EngineState& e = g_zrsApp;
  {
    // The scope ends the lock before the tables are refilled, because ZRSAppInfoMessages takes it
    // itself.
    std::unique_lock<std::shared_mutex> table(g_zrsAppTableLock);
    char file[kZRSAppPathSize];
    if (path != nullptr && path[0] != '\0') {
      joinPath(file, sizeof file, path);
    } else {
      // Without a path the current file is read again. Its name is copied out first, since the
      // table that holds it is closed next.
      ZRWStringCopyN(file, e.mdt.file, sizeof file);
    }
    // The old table goes before the new one is tried, so a failed reload does not bring the old
    // definitions back.
    ZRSMDMssgClose(&e.mdt, 0x4000);
    const int32_t r = ZRSMDMssgOpen(&e.mdt, tableOpenFlags(), &e.acb, file[0] != '\0' ? file : nullptr);
    if (r < 0) return r < -940 ? E_NOMEM : E_NOENT;
  }
  if (info != nullptr) {
    if (ZRSAppInfoMessages(0, info) < 0) return -6;
    if (ZRSAppItemsBuildAll(0, info) < 0) return -7;
  }
  return 0;
}

int32_t ZRSAppReloadScript(int32_t, SimInfo* info, const char* path) {
  ScriptState& s = g_zrsScript;
  if (zrs_field::load(s.running) != 0) return E_BUSY;
  char file[kZRSAppPathSize] = {};
  int32_t wait = 0;
  // Path and wait are saved before ZRSAppScriptClear, and only if a script was loaded; otherwise
  // the wait becomes 0. A path given by the caller then replaces the saved one.
  if (s.lineCount > 0) {
    ZRWStringCopyN(file, s.path, sizeof file);
    wait = s.receiveWait;
  }
  if (path != nullptr && path[0] != '\0') joinPath(file, sizeof file, path);
  ZRSAppScriptClear();
  std::memcpy(s.path, file, sizeof s.path);
  s.receiveWait = wait;
  const int32_t r = ZRSAppScriptLoad();
  // Lack of memory and -1 are passed on as they are, and any other failure becomes -5. The
  // previous script is already gone by then.
  if (r < 0) return r == E_NOMEM || r == -1 ? r : -5;
  s.info = info;
  if (info != nullptr && ZRSAppInfoPrograms(0, info) < 0) return -8;
  return 0;
}
