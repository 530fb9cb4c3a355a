// The simulator engine's own declarations, shared by the engine's files and
// its console front-end (front-ends otherwise call ZRSAppS.h): the process-
// wide engine and script state, the stop, close and automatic connection
// threads, the display and log lines, the receive callback, the script file,
// interpreter and statements, the composer's building steps, the console's
// input and signals, and the test seams.
//
// The module is split over several files that share this header:
//   ZRSAppS.cpp        state, start, stop, automatic connection, accessors,
//                      name lists and reloads
//   ZRSAppSLog.cpp     display lines, communication lines, log lines, dumps
//   ZRSAppSRecv.cpp    the receive callback and the automatic reply
//   ZRSAppSSend.cpp    connection requests, sending by definition name,
//                      Reject, SxF0 and S9 answers, console line input
//   ZRSAppSSignal.cpp  console runs: SIGINT and SIGTERM, the wait for input
//   ZRSAppSScript.cpp  the script file: loader and line reader
//   ZRSAppSVar.cpp     script variables, system values, expansion, item values
//   ZRSAppSRun.cpp     script dispatcher, run interface, SET and conditions
//   ZRSAppSFlow.cpp    control flow: IF, WHILE, GOTO, CALL
//   ZRSAppSMssg.cpp    message statements and the script's inbox
//   ZRSAppSOutput.cpp  SLEEP, EXEC, DISPLAY, PRINT, PAUSE
//   ZRSAppSItems.cpp   composer item tables
// The console front-end (ZRSAppSConsole.cpp, ZRSAppSConsole.h) is a library
// of its own above the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ZRSAppS.h"
#include "ZRWThread.h"

// Automatic connection state.
constexpr int32_t kZRSAppAutoIdle = 0;      // not running or ended
constexpr int32_t kZRSAppAutoRunning = 1;
constexpr int32_t kZRSAppAutoStopAsked = 2;

// ---------------------------------------------------------------------------
// Script state (one per process).

constexpr int32_t kZRSAppStackSize = 64;
constexpr int32_t kZRSAppReserveSize = 64;

// The message that the receive callback hands to the script. The callback
// writes every field and then pendingSf; the script clears pendingSf to
// release it. pendingSf is read and written through zrs_field.
struct ScriptInbox {
  int32_t devid;
  int32_t sf;         // stream << 8 | function, W-bit removed
  int32_t pendingSf;  // not 0 while a posted message waits to be released
  int32_t takenSf;    // the pending SxFy that the last WAIT took
  int32_t sysbytes;   // source ID << 16 | transaction ID
  SecsHeader header;
  uint8_t* body;      // XMSGSIZE bytes, allocated by the load
  int32_t length;
  int32_t bodySize;   // bytes of body
};

struct ReserveTable {
  int32_t count;
  int32_t sf[kZRSAppReserveSize];  // stream << 8 | function
};

// The script's current message (taken by the last WAIT).
struct ScriptMessage {
  int32_t devid;
  int32_t sf;
  int32_t sysbytes;
  SecsHeader header;
};

// Plain data, zeroed as a whole. Integers that other threads read (running,
// request, step mode, the inbox's pending SxFy) go through zrs_field.
struct ScriptState {
  char path[kZRSAppPathSize];  // empty: no script
  int32_t statementSleep;      // !TS, ms
  int32_t receiveWait;         // seconds; 0 means 10
  int32_t running;
  int32_t request;             // 0 none, 1 pause, 2 stop
  int32_t stepMode;            // 0 run on, 1 pause after this statement, 2 single step
  SimInfo* info;
  char programName[kZRSAppNameSize];
  char text[kZRSAppScriptTextSize];         // each line: its text, "\n", NUL
  int32_t lineOffsets[kZRSAppScriptMaxLines];
  int32_t lineCount;
  int32_t programLine;  // 1-based PROG line of the chosen program, 0 none
  int32_t currentLine;  // 1-based first physical line of the statement read last
  int32_t nextLine;     // 0-based index of the next physical line
  char strings[kZRSAppVariableCount][kZRSAppStringSize];
  int64_t integers[kZRSAppVariableCount];
  double reals[kZRSAppVariableCount];
  char stringOperands[2][kZRSAppStringSize];
  int64_t integerOperands[2];
  double realOperands[2];
  int32_t ifDepth;
  int32_t ifStack[kZRSAppStackSize];
  int32_t whileDepth;
  int32_t callDepth;
  int32_t whileLines[kZRSAppStackSize];
  int32_t callReturnLines[kZRSAppStackSize];
  int32_t callFunctionLines[kZRSAppStackSize];
  int32_t lastError;  // !ER
  ReserveTable reserve;
  char messageName[kZRSAppNameSize];  // !MN
  int32_t sendDevice;                 // !DX
  ScriptInbox inbox;
  ScriptMessage current;
};

// ---------------------------------------------------------------------------
// Engine state (one per process). Zeroed by ZRSAppInit.

// The last received data message.
struct LastReceived {
  std::atomic<int32_t> devid{0};
  std::atomic<int32_t> sf{0};  // W-bit cleared; 0 once a primary has been answered
  std::atomic<uint32_t> sysbytes{0};
  SecsHeader header;           // written and read on the callback thread
};

struct EngineState {
  ControlBlock acb;          // the engine's one connection
  MDTable mdt;               // the engine's message definitions
  ZRWLockRecord displayLock;  // serialises display output
  char iniPath[kZRSAppPathSize];
  char sectionArg[kZRSAppNameSize];  // as passed (empty when none)
  char section[kZRSAppNameSize];     // in use: as passed, else HOST or EQUIP
  int32_t maxMessageSize;            // XMSGSIZE
  std::atomic<int32_t> scriptTrace{0};
  std::atomic<int32_t> equip{0};
  std::atomic<int32_t> host{0};
  std::atomic<int32_t> autoConnect{0};
  std::atomic<int32_t> autoResponse{0};
  std::atomic<int32_t> csvDefault{0};
  std::atomic<int32_t> listDump{0};
  std::atomic<int32_t> hexDump{0};
  std::atomic<int32_t> directionCheckOff{0};
  std::atomic<int32_t> commTest{0};
  std::atomic<int32_t> weAreHost{0};
  std::atomic<int32_t> passive{0};
  std::atomic<int32_t> console{0};
  std::atomic<int32_t> stopState{0};
  std::atomic<int32_t> autoConnectState{0};
  std::atomic<int32_t> primaryDevice{0};
  LastReceived last;
  std::atomic<ZRSAppDisplayCB> display{nullptr};
  std::atomic<ZRSAppReplyCB> reply{nullptr};
};

// The process-wide engine and script state. Only the engine's modules touch
// them directly; the user interface reaches them through the functions below.
extern EngineState g_zrsApp;
extern ScriptState g_zrsScript;

// Users of the engine's definition table hold it shared for their call; a
// reload of the definitions holds it alone, so no thread ever sees the table
// closed or half loaded.
extern std::shared_mutex g_zrsAppTableLock;

// Console front-end: its program title ("zrss" suppresses the start and stop
// banners). Empty unless the console sets it.
extern char g_zrsAppConsoleTitle[64];

// ---------------------------------------------------------------------------
// Stop, close and automatic connection threads; the engine's own accessors

void ZRSAppStopProc(void* argument);
void ZRSAppCloseProc(void* argument);
void ZRSAppAutoConnectProc(void* argument);
int32_t ZRSAppGetContext(ControlBlock** acb, ScriptState** script);
int32_t ZRSAppInfoSections(int32_t reserved, SimInfo* info);
int32_t ZRSAppInfoPrograms(int32_t reserved, SimInfo* info);
int32_t ZRSAppInfoMessages(int32_t reserved, SimInfo* info);

// Test seam: the clock of the display and log lines (date YYYYMMDD, time
// HHMMSS, milliseconds, as ZRWSleepClock). Null restores ZRWSleepClock.
using ZRSAppClockFn = int64_t (*)(int32_t* date, int32_t* time, int32_t* ms);
void ZRSAppSetClock(ZRSAppClockFn clock);
int64_t ZRSAppClock(int32_t* date, int32_t* time, int32_t* ms);

// Test seam: what the script's EXEC starts its command with, called as
// ZRWSystemRunArgv (flags, the argument vector ended by a null pointer, the
// stop question asked while it waits) and giving its results. Null restores
// ZRWSystemRunArgv.
using ZRSAppExecFn = int (*)(int32_t flags, const char* const* argv, bool (*stop)());
void ZRSAppSetExecRunner(ZRSAppExecFn run);

// ---------------------------------------------------------------------------
// Display and log lines

// Communication line kinds.
constexpr int32_t kZRSAppLineResult = 0;   // '#' "S-RESULT"
constexpr int32_t kZRSAppLineRecv = 1;     // '>' "RECEIVE "
constexpr int32_t kZRSAppLineSend = 2;     // '<' "SEND    "
constexpr int32_t kZRSAppLineControl = 3;  // '@' "CONTROL "

// Log flags.
constexpr uint32_t kZRSAppLogMarkerMask = 0x3;  // 1 '!', 3 blank, else '#'
constexpr uint32_t kZRSAppLogLockTake = 0x10;
constexpr uint32_t kZRSAppLogLockRelease = 0x20;
constexpr uint32_t kZRSAppLogAlways = 0x80;

int32_t ZRSAppLogComm(int32_t kind, int32_t devid, int32_t sf, uint32_t sysbytes,
                      const SecsHeader* header, const void* body, int32_t lengthOrStatus);
// The same line, written by a one-shot thread; returns once that thread has
// copied the arguments.
int32_t ZRSAppLogCommDeferred(int32_t kind, int32_t devid, int32_t sf, uint32_t sysbytes,
                              const SecsHeader* header, const void* body,
                              int32_t lengthOrStatus);
void ZRSAppLogCommProc(void* argument);
int32_t ZRSAppLog(uint32_t flags, const char* text);
int32_t ZRSAppDumpList(uint32_t flags, const void* body, int32_t length, const SecsHeader* header);
int32_t ZRSAppDumpHex(const SecsHeader* header, const void* body, int32_t length);

// ---------------------------------------------------------------------------
// Receive callback

int32_t ZRSAppCBRecv(intptr_t argument, CallbackRecord* record);

// ---------------------------------------------------------------------------
// Requests, message sending and replies: the engine's own parts
// (ZRSAppSSend.cpp, ZRSAppSRecv.cpp; item values in ZRSAppSVar.cpp)

// List dump of the message being built in the engine's definition table,
// from private copies of the table, so the build under way is left as it is.
int32_t ZRSAppDumpDefinedMessage(int32_t reserved, uint8_t* body, int32_t sf);

// Writes the last received message as one piece under its short lock.
void ZRSAppSetLastReceived(int32_t devid, int32_t sf, uint32_t sysbytes, const SecsHeader& header);

// Console input: one line from the standard input without its line end and
// trailing blanks and tabs, at most size - 2 characters (the rest of a longer
// line is dropped). Its length, or -1 at the end of the input.
int32_t ZRSAppConsoleReadLine(char* buffer, int32_t size);
// The same for a line of any length, read whole into line.
int32_t ZRSAppConsoleReadText(std::string& line);

// The value buffer of an item assignment.
constexpr int32_t kZRSAppItemValueSize = 65536;
// Reads the value of an item assignment ("NAME" or "NAME;offset" = value)
// into buffer (kZRSAppItemValueSize bytes). With records, the item's format
// comes from records[index]; else from the message being built in the
// engine's table. A null value is asked for on the console. The number of
// the last element filled + 1 (never beyond the elements the buffer holds);
// -1 no such item; -2 no value; -7 an offset outside the buffer.
int32_t ZRSAppScriptParseItemValue(uint32_t flags, const char* item, const char* value, uint8_t* buffer,
                                   const ItemRecord* records, int32_t index);

// Console runs (ZRSAppSSignal.cpp). While a script runs, SIGINT asks it to
// pause and SIGTERM ends the console: the script stops, the simulation is
// stopped and closed, and the console's main returns 128 + SIGTERM. Off
// restores the handlers that were in place before On.
void ZRSAppConsoleSignalOn();
void ZRSAppConsoleOnSignal(int signal);
void ZRSAppConsoleSignalOff();
int32_t ZRSAppConsoleSignalFlag();
// True once SIGTERM has asked the console to end.
bool ZRSAppConsoleEnding();
// Waits until the standard input has something to read; false when the
// console is ending instead (a wait blocked on the input ends with it).
bool ZRSAppConsoleWaitInput();
// What the console's main resets before a run: a signal came, SIGTERM asked
// the console to end, and the standard input is unbuffered (so a wait on
// its descriptor sees every byte that a read would get).
namespace zrs_console {
extern std::atomic<int> g_signalFlag;
extern std::atomic<bool> g_ending;
extern std::atomic<bool> g_inputWaits;
}  // namespace zrs_console

// ---------------------------------------------------------------------------
// Script file

// 0 loaded, -1 no script path, -12 no inbox buffer, -2 the file cannot be opened.
int32_t ZRSAppScriptLoad();
void ZRSAppScriptClear();
void ZRSAppScriptClearVariables();
// The next logical line into buffer; 0, or -1 when no line is left.
int32_t ZRSAppScriptReadLine(char* buffer, int32_t size);
int32_t ZRSAppScriptNextLine(int32_t reserved, char* buffer, int32_t size);
int32_t ZRSAppScriptRewind(uint32_t flags);
int32_t ZRSAppScriptTop(uint32_t flags);
// Trims the line and joins its tokens with 0x01; with a keyword buffer (32
// bytes) the first token moves there, upper-cased, without trailing ';'.
int32_t ZRSAppScriptPrepLine(char* line, char* keyword);
// Classes: 1 blank, 2 tab, 4 ';', 0x80 the byte 0x01. Returns the new length.
int32_t ZRSAppScriptTrimRight(uint32_t classes, char* text);

// ===========================================================================
// Script variables, expansion, dispatcher, run interface, SET and conditions
// (ZRSAppSVar.cpp, ZRSAppSRun.cpp) -- begin

// The variables are written by the scenario worker and by ZRSAppSetVariable
// and copied by ZRSAppGetVariables from other threads: every read and write
// of a variable takes this lock for that one access (or copy) only.
extern std::mutex g_zrsScriptVarLock;

// Variable index named by a token ("$5", "%05", "&[7]", "$[%03]"), or -1.
int32_t ZRSAppScriptVarIndex(const char* token);
int64_t ZRSAppScriptParseInteger(const char* text);
double ZRSAppScriptParseReal(const char* text);
// Numeric value of a system value token ("!TM" in any case), or -1.
int32_t ZRSAppScriptSystemValue(const char* token);
int64_t ZRSAppScriptGetInteger(const char* token);
double ZRSAppScriptGetReal(const char* token);
// Expands variables and system values of text into out (size bytes, always
// terminated).
void ZRSAppScriptExpand(const char* text, char* out, std::size_t size);
// Index of the RESERVE entry a message SxFy matches, or -1.
int32_t ZRSAppScriptMatchReserve(int32_t sf);

// One variable, read or written under g_zrsScriptVarLock (index 0 to 99;
// others read as unset and store nothing).
int64_t ZRSAppScriptLoadInteger(int32_t index);
double ZRSAppScriptLoadReal(int32_t index);
void ZRSAppScriptLoadString(int32_t index, char* out, std::size_t size);
void ZRSAppScriptStoreInteger(int32_t index, int64_t value);
void ZRSAppScriptStoreReal(int32_t index, double value);
void ZRSAppScriptStoreString(int32_t index, const char* value);

int32_t ZRSAppScriptSeekProg(uint32_t flags, const char* name);
void ZRSAppScriptEndRun();
// One prepared line (tokens joined by 0x01): -1 end the run, 0 executed,
// 1 no statement. flags bit 0: the structure words are not recognised.
int32_t ZRSAppScriptDispatch(uint32_t flags, char* line);
// The statement prologue: -1 no program running, or an empty argument.
int32_t ZRSAppScriptCheck(const char* argument);

// Statement handlers: the argument is the line's tokens after the keyword,
// joined by 0x01. Negative ends the run.
int32_t ZRSAppScriptProg(char* argument);
int32_t ZRSAppScriptFunc(char* argument);
int32_t ZRSAppScriptEnd(char* argument);
int32_t ZRSAppScriptExit(char* argument);
int32_t ZRSAppScriptSet(char* argument);
// Control-flow and message statements (ZRSAppScriptIf ... ZRSAppScriptPause).
int32_t ZRSAppScriptIf(char* argument);
int32_t ZRSAppScriptElseIf(char* argument);
int32_t ZRSAppScriptElse(char* argument);
int32_t ZRSAppScriptEndIf(char* argument);
int32_t ZRSAppScriptWhile(char* argument);
int32_t ZRSAppScriptEndWhile(char* argument);
int32_t ZRSAppScriptBreak(char* argument);
int32_t ZRSAppScriptContinue(char* argument);
int32_t ZRSAppScriptGoto(char* argument);
int32_t ZRSAppScriptCall(char* argument);
int32_t ZRSAppScriptReturn(char* argument);
// Searches forward from the read position: to the end of the current IF
// branch (1 at its ENDIF, 2 at an ELSE, 3 at an ELSEIF to run; flags 0x80:
// ELSE and ELSEIF never stop it) and to the matching ENDWHILE (0); -1 when
// the run ends.
int32_t ZRSAppScriptSkipIf(uint32_t flags);
int32_t ZRSAppScriptSkipWhile(uint32_t flags);
// Indexes the loaded text's statements (keywords, labels, functions) for
// GOTO and CALL; the loader calls it.
void ZRSAppScriptIndexLines();
int32_t ZRSAppScriptExec(char* argument);
// A script keyword (upper case) that the dispatcher runs as a statement.
bool ZRSAppScriptIsKeyword(const char* keyword);

// Message statements and the inbox (ZRSAppSMssg.cpp). !ER: 0 success,
// 1 RECEIVE found another message, 2 SEND failed, 3 WAIT timed out.
// RESERVE table: 1 an equal entry exists, -1 full (or an index outside it).
int32_t ZRSAppScriptAddReserve(int32_t sf);
int32_t ZRSAppScriptRemoveReserve(int32_t index);
// Stores element ";n" of a received item (values: count elements as
// ZRSMDMssgGetItem gave them) in a variable: 0 (an element the item does
// not have leaves the variable unchanged), 1 the item is not in the
// identified message, -2 no variable. Runs inside a find of the engine's
// table.
int32_t ZRSAppScriptItemToVariable(const char* itemSpec, const char* variable, const void* values,
                                   int32_t count);
// The item assignments of a SEND: the statement's tokens not read yet and
// the @FILE file being read.
struct ScriptAssignSource {
  std::string rest;
  std::FILE* file = nullptr;
  ScriptAssignSource() = default;
  ScriptAssignSource(const ScriptAssignSource&) = delete;
  ScriptAssignSource& operator=(const ScriptAssignSource&) = delete;
  ~ScriptAssignSource() {
    if (file != nullptr) std::fclose(file);
  }
};
// The next assignment: 0 one (item upper-cased, value text), 1 nothing this
// time (call again), -1 none left.
int32_t ZRSAppScriptNextAssign(ScriptAssignSource* source, char* item, std::size_t itemSize, std::string* value);
// A private copy of info's tables with the values of one message copied
// (0, or -12; what was allocated is freed by ZRSAppScriptFreeItems).
int32_t ZRSAppScriptCopyItems(SimInfo* copy, const SimInfo* info, int32_t messageIndex);
void ZRSAppScriptFreeItems(SimInfo* copy);
// The receive callback's hand-off: posts a message that the RESERVE table
// wants into the inbox and waits for the script to release it. true when
// released in time (the script answers it); false when the message is to
// be answered as usual.
bool ZRSAppScriptHandOff(const CallbackRecord& record);
// Wakes a WAIT or hand-off that looks at the inbox or the run state.
void ZRSAppScriptInboxNotify();
int32_t ZRSAppScriptReserve(char* argument);
int32_t ZRSAppScriptCancel(char* argument);
int32_t ZRSAppScriptWait(char* argument);
int32_t ZRSAppScriptReceive(char* argument);
int32_t ZRSAppScriptRelease(char* argument);
int32_t ZRSAppScriptSend(char* argument);
int32_t ZRSAppScriptSleep(char* argument);
int32_t ZRSAppScriptDisplay(char* argument);
int32_t ZRSAppScriptPrint(char* argument);
int32_t ZRSAppScriptPause(char* argument);

// SET targets besides the variables 0 to 99.
constexpr int32_t kZRSAppSlotLeft = -1;
constexpr int32_t kZRSAppSlotRight = -2;
constexpr int32_t kZRSAppTargetSleep = -8;   // !TS
constexpr int32_t kZRSAppTargetWait = -9;    // !TW
constexpr int32_t kZRSAppTargetDevice = -10;  // !DX
void ZRSAppScriptSetString(const char* value, int32_t target);
void ZRSAppScriptSetInteger(const char* value, int32_t target);
void ZRSAppScriptSetReal(const char* value, int32_t target);
// 1 true, 0 false.
int32_t ZRSAppScriptCondition(const char* text);

// Script variables ... SET and conditions -- end

// ===========================================================================
// Composer item tables: the engine's own steps (ZRSAppSItems.cpp) -- begin
//
// The runs and indexes are described in ZRSAppS.h. The start, the stop and
// the reload of the definitions call BuildAll and FreeAll without holding
// g_zrsAppTableLock.

constexpr int32_t kZRSAppItemsNoMessage = -2;  // ZRSAppItemsFind: no message of that name
constexpr int32_t kZRSAppItemsNoItem = -3;     // ... no item of that name in its run
constexpr uint32_t kZRSAppItemsDumpRecords = 0x1;  // ZRSAppItemsDump: runs and records

// message index out (may be null); with an item name, record index out (may
// be null): the absolute index of the first record of the run of that name.
int32_t ZRSAppItemsFind(int32_t reserved, const SimInfo* info, const char* message, const char* item,
                        int32_t* messageIndex, int32_t* recordIndex);
int32_t ZRSAppItemsBuildAll(int32_t reserved, SimInfo* info);
int32_t ZRSAppItemsFreeAll(int32_t reserved, SimInfo* info);
// Replaces the run of a message by the count records just built behind the
// records in use.
int32_t ZRSAppItemsReplaceRun(int32_t reserved, SimInfo* info, int32_t messageIndex, int32_t count);
// A list: ZRSAppItemsSetCount with the first int32_t of values (count when
// values is null); any other item: ZRSAppItemsSetValue.
int32_t ZRSAppItemsSetItem(int32_t reserved, SimInfo* info, const char* message, const char* item,
                           int32_t messageIndex, int32_t recordIndex, int32_t count, const void* values);

// The steps below work on a caller's array of records.
// Expands the named definition into records (capacity of them); returns the
// record count.
int32_t ZRSAppItemsExpand(int32_t reserved, ItemRecord* records, int32_t capacity, const char* name);
// Reads the message being built in the engine's table back into records
// (freeing the values of the inUse records first). Only inside a build that
// the calling thread holds (ZRSAppItemsExpand, ZRSAppItemsSetCount).
int32_t ZRSAppItemsFromDefinition(int32_t reserved, ItemRecord* records, int32_t inUse, int32_t capacity);
int32_t ZRSAppItemsFreeValues(int32_t reserved, ItemRecord* records, int32_t count);
// Apply a record's list count, or its count and values, to the message being
// built, then read it back. Only inside a build that the calling thread holds.
int32_t ZRSAppItemsApplyCount(int32_t reserved, ItemRecord* records, int32_t inUse, int32_t capacity,
                              const ItemRecord* record, int32_t count);
int32_t ZRSAppItemsApplyValue(int32_t reserved, ItemRecord* records, int32_t inUse, int32_t capacity,
                              const ItemRecord* record, int32_t count, const void* values);
// Encodes count records into body (the maximum message size); returns the
// length.
int32_t ZRSAppItemsEncode(int32_t reserved, const ItemRecord* records, int32_t count, uint8_t* body);
// Writes the item tables to the standard output; flags: kZRSAppItemsDumpRecords.
int32_t ZRSAppItemsDump(uint32_t flags, const SimInfo* info, const char* message, int32_t messageIndex);

// Composer item tables -- end
// ===========================================================================

// ---------------------------------------------------------------------------
// Shared by the engine's own files only.

// Holds the display lock for a scope (a lock not initialised is passed over).
class ZRSAppDisplayLockGuard {
 public:
  ZRSAppDisplayLockGuard() : held_(ZRSLibLock(&g_zrsApp.displayLock, 0) == 0) {}
  ~ZRSAppDisplayLockGuard() {
    if (held_) ZRSLibUnlock(&g_zrsApp.displayLock, 0);
  }
  ZRSAppDisplayLockGuard(const ZRSAppDisplayLockGuard&) = delete;
  ZRSAppDisplayLockGuard& operator=(const ZRSAppDisplayLockGuard&) = delete;

 private:
  bool held_;
};

// Script statements share these: a stop request is pending; a sleep of ms
// milliseconds that ends early on a stop request; a trace line "%4d: " and
// the formatted text, for the given script line, written with ZRSAppLog
// flags.
bool ZRSAppScriptStopRequested();
// Script warnings come once per script line and subject (an item name, a
// keyword) in a program run, so a loop does not repeat them: true the first
// time. A load and the positioning at a program forget them.
bool ZRSAppScriptWarnOnce(int32_t line, const char* subject);
void ZRSAppScriptForgetWarnings();
void ZRSAppScriptSleepMs(int32_t ms);
void ZRSAppScriptTrace(uint32_t flags, int32_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Passes one finished line (ending with CR LF or not) to the display callback.
void ZRSAppDisplayText(const char* text);

// Deferred-line threads under way: the display lock is deleted only when
// none runs, and a received message's line waits for the lines handed over
// before it arrived.
void ZRSAppDeferredBegin();
void ZRSAppDeferredEnd();
void ZRSAppDeferredWaitIdle();
// Threads waiting in ZRSAppDeferredWaitIdle (a test hook).
int32_t ZRSAppDeferredWaiters();
