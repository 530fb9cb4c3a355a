// The simulator engine (module ZRSAppS): one per process. It starts and
// stops a simulation on the communication library, writes the display and
// log lines, receives every record of the connection through its callback,
// keeps the tables of the simulator information record for the user
// interface and holds the scenario script.
//
// This header is what a front-end calls: the window and the console start
// and stop a simulation, switch its modes, send and answer messages, run the
// script and edit the composer's item tables through it. The engine's own
// state records, threads, log lines and script interpreter are declared in
// internal/ZRSAppSInternal.h, which the engine's files see and the window
// does not.
//
// The engine's functions are plain functions over process-wide state; none
// takes a context. An argument named "reserved" is passed as 0 and not used.
// Results are 0 or positive on success and negative on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSMssg.h"

// ---------------------------------------------------------------------------
// Setup flags: the first argument of ZRSAppInit (other bits are ignored).

constexpr uint32_t SETUP_HOST = 0x1;              // simulate the host, else the equipment
constexpr uint32_t SETUP_AUTO_CONNECT = 0x2;      // automatic connection (HSMS active only)
constexpr uint32_t SETUP_AUTO_RESPONSE = 0x4;     // automatic reply switch
constexpr uint32_t SETUP_HEX_TRACE = 0x100;       // hex dump of every message line
constexpr uint32_t SETUP_LIST_TRACE = 0x200;      // list dump of every message line
constexpr uint32_t SETUP_SCRIPT_TRACE = 0x800;    // the engine's log lines are written
constexpr uint32_t SETUP_COMM_TEST = 0x4000;      // communication test (console only)
constexpr uint32_t SETUP_DIRECTION_CHECK = 0x8000;  // clear: message direction not checked
constexpr uint32_t SETUP_CONSOLE = 0x10000;       // console front-end

// Flags of ZRSAppStop.
constexpr uint32_t kZRSAppStopQuiet = 0x10000;  // no "Stopped" line (after a failed start)

// Start detail codes (written by ZRSAppInit in every case).
constexpr int32_t kZRSAppDetailStarted = 0;
constexpr int32_t kZRSAppDetailComm = 1;
constexpr int32_t kZRSAppDetailDefinitions = 2;
constexpr int32_t kZRSAppDetailSide = 3;
constexpr int32_t kZRSAppDetailInfoTable = 4;
constexpr int32_t kZRSAppDetailScript = 5;
constexpr int32_t kZRSAppDetailMessageTable = 6;
constexpr int32_t kZRSAppDetailItemTable = 7;
constexpr int32_t kZRSAppDetailProgramTable = 8;
constexpr int32_t kZRSAppDetailSectionTable = 9;
constexpr int32_t kZRSAppDetailNotStopped = 11;
constexpr int32_t kZRSAppDetailMemory = 12;
constexpr int32_t kZRSAppDetailNoIni = 14;

// Stop state (ZRSAppGetStopState).
constexpr int32_t kZRSAppStopNone = 0;      // none, or running
constexpr int32_t kZRSAppStopping = 1;
constexpr int32_t kZRSAppStopClosed = 2;

// Sizes of the name, section and path fields.
constexpr std::size_t kZRSAppNameSize = 32;
constexpr std::size_t kZRSAppPathSize = 260;
constexpr int32_t kZRSAppSectionCapacity = 64;
constexpr int32_t kZRSAppProgramCapacity = 64;

// ---------------------------------------------------------------------------
// Callbacks registered by ZRSAppInit.

// One display line (always ending with CR LF); flags is always 0. Runs on
// the thread that writes the line.
using ZRSAppDisplayCB = void (*)(int32_t flags, const char* line);

// Reply codes of the reply callback.
constexpr int32_t REPLY_CANCEL = -1000;      // send nothing
constexpr int32_t REPLY_REJECT = -999;       // send an HSMS Reject
constexpr int32_t REPLY_ABORT = -900;        // send SxF0
constexpr int32_t REPLY_S9 = -900;           // -(900 + n): send S9Fn (n 1 to 19)
constexpr int32_t REPLY_S9_LAST = 19;        // the highest S9 function a reply code names
constexpr int32_t REPLY_NOT_FOUND = -905;    // the chosen reply has no definition: S9F5
constexpr int32_t REPLY_BUILD_ERROR = -907;  // the chosen reply cannot be built: S9F7

// The record handed to the reply callback; zeroed before it is filled.
struct ReplyRequest {
  int32_t receivedSf;                // stream x 256 + function, W-bit cleared
  int32_t replySf;                   // set by the callback
  char receivedName[kZRSAppNameSize];
  char suggestedReply[kZRSAppNameSize];
  char chosenReply[kZRSAppNameSize];
  SecsHeader replyHeader;            // the callback may edit it
  XmodBlock xmod;                    // transmit options; enable bit 0 of the first byte
  uint8_t* replyBuffer;              // body buffer (maximum message size)
};

// Returns a reply length (0 or more) or a reply code.
using ZRSAppReplyCB = int32_t (*)(int32_t zero, ReplyRequest* request);

// ---------------------------------------------------------------------------
// Simulator information record (owned by the caller, filled by the engine).

constexpr uint32_t SIMINFO_HSMS = 0x01;        // HSMS, else SECS-I
constexpr uint32_t SIMINFO_GS = 0x02;          // HSMS: several sessions; SECS-I: over TCP
constexpr uint32_t SIMINFO_DEF_FORMAT = 0x0C;  // default definition format (TRCTTYPE bits 8-9)
constexpr uint32_t SIMINFO_EQUIP = 0x10;       // the equipment side
constexpr uint32_t SIMINFO_MASTER = 0x20;      // SECS-I master
constexpr uint32_t SIMINFO_ACTIVE = 0x40;      // HSMS active mode

// One item of a defined message as the composer holds it.
struct ItemRecord {
  char name[kZRSAppNameSize];  // empty for an anonymous list
  int32_t depth;               // list nesting level, 0 at the top
  int32_t format;              // SECS-II format code, character-set code << 16
  int32_t attributes;          // bit 0 file item, bit 7 min|max list
  int32_t excluded;            // 1: left out when the message is encoded
  int32_t valueSet;            // 1: value or count set by the user or a script
  int32_t elementSize;         // 0 for a list
  int32_t count;               // elements, or items of a list
  int32_t minimumCount;
  int32_t maximumCount;        // 0x7FFFFFFF: any number
  uint8_t* value;              // count x element size + 1 bytes, or null
};

struct SimInfo {
  uint32_t flags;                      // SIMINFO_*
  uint32_t stopFlags;                  // flags of the last ZRSAppStop
  char sideText[64];                   // "HOST:HSMS-SS" ...
  char linkText[128];                  // "127.0.0.1:5000", "Passive:5000", "/dev/ttyS0:Master"
  int32_t sectionCapacity, sectionCount;
  int32_t programCapacity, programCount;
  int32_t messageCapacity, messageCount;
  int32_t itemCapacity, itemCount;
  int32_t messageBufferSize;
  char (*sections)[kZRSAppNameSize];      // ini section names
  char (*programs)[kZRSAppNameSize];      // PROG names of the script
  char (*messageNames)[kZRSAppNameSize];  // definition names, in table order
  int32_t* messageFlags;                  // 1 host, 2 equipment, 4 default reply, 8 reply expected
  int32_t* messageSf;                     // stream x 256 + function, 0x8000 with a reply expected
  int32_t* firstItem;                     // first item record of each message
  int32_t* itemRecordCount;               // item records of each message
  ItemRecord* items;                      // item capacity records
  uint8_t* messageBuffer;                 // XMSGSIZE bytes
  const char* scriptText;                 // into the script state
  const int32_t* lineOffsets;
  const int32_t* lineCount;
  const int32_t* programLine;
  const int32_t* currentLine;
  const int32_t* nextLine;
};

// ---------------------------------------------------------------------------
// Sizes of the script and its variables.

constexpr std::size_t kZRSAppScriptTextSize = 1048576;
constexpr int32_t kZRSAppScriptMaxLines = 10000;
constexpr int32_t kZRSAppScriptLineSize = 4096;  // a physical line: at most 4,095 bytes
constexpr int32_t kZRSAppVariableCount = 100;
constexpr std::size_t kZRSAppStringSize = 256;
constexpr int64_t kZRSAppIntegerUnset = INT64_MIN;
constexpr double kZRSAppRealUnset = -1e308;

// ---------------------------------------------------------------------------
// Start, stop and accessors

int32_t ZRSAppInit(uint32_t flags, int32_t* detail, const char* iniPath, const char* mdPath,
                   const char* scriptPath, const char* section, int32_t receiveWait,
                   SimInfo* info, ZRSAppDisplayCB display, ZRSAppReplyCB reply);
// Returns at once; the stop runs on a thread of its own. A stop while a stop
// is under way or after the close starts nothing. 0, or -16 in that case.
int32_t ZRSAppStop(uint32_t flags, SimInfo* info);

// What the last failed start could not use, in words, for the line after
// the start's failure line: the file and the system's reason, the missing
// section, the side a section sets ("" when there is nothing to add, also
// after a start that succeeded).
const char* ZRSAppStartFailureText();

// Shows, once per change, why the active side's connection attempts fail
// ("Connect error: 127.0.0.1:5000 refused (Connection refused)"): a line
// when the failures begin or their reason changes, none while they go on
// alike, none once connected. Called by the threads that meet the failure
// (the automatic connection, a failed send or connect request); true when a
// line was written.
bool ZRSAppShowConnectError();

int32_t ZRSAppGetStopState(int32_t reserved);
int32_t ZRSAppSetModes(uint32_t flags);
int32_t ZRSAppSetDeviceId(int32_t devid);
int32_t ZRSAppGetStatus();
int32_t ZRSAppGetDevStatus(int32_t devid);
int32_t ZRSAppSetAutoResTrace(int32_t on);
int32_t ZRSAppSetMssgFindTrace(int32_t on);

int32_t ZRSAppListIniSections(int32_t reserved, int32_t maxCount, char (*names)[kZRSAppNameSize]);
int32_t ZRSAppListPrograms(int32_t reserved, int32_t maxCount, char (*names)[kZRSAppNameSize]);

int32_t ZRSAppReloadMessages(int32_t reserved, SimInfo* info, const char* path);
int32_t ZRSAppReloadScript(int32_t reserved, SimInfo* info, const char* path);

// ---------------------------------------------------------------------------
// Display lines

// flags bit 0: text is a printf format. Appends CR LF unless the line ends
// with LF. Nothing happens without a display callback.
int32_t ZRSAppDisplay(uint32_t flags, const char* text, ...);

// ===========================================================================
// Requests, message sending and replies (ZRSAppSSend.cpp, ZRSAppSRecv.cpp)
// -- begin

// ZRSAppSendMessage flags.
constexpr uint32_t kZRSAppSendScriptMessage = 0x1;  // a secondary answers the script's current message
constexpr uint32_t kZRSAppSendDeferred = 0x8000;    // SEND lines through ZRSAppLogCommDeferred
constexpr uint32_t kZRSAppSendPhaseMask = 0x30000;  // 0 build and send, 2 header only, 3 prepared header
constexpr uint32_t kZRSAppSendHeaderOnly = 0x20000;
constexpr uint32_t kZRSAppSendPrepared = 0x30000;

// Connection requests on the engine's block; each returns the library's
// result. Connect goes to device ID 0, the others to the primary device ID.
int32_t ZRSAppConnect(int32_t reserved);
int32_t ZRSAppSelect(int32_t reserved);
int32_t ZRSAppDeselect(int32_t reserved);
// Writes its CONTROL line deferred first (it runs on the window's thread).
int32_t ZRSAppSeparate(int32_t reserved);

// Sends one data message. sf: stream << 8 | function; the W-bit comes from
// the first definition named name. header (may be null) receives the header
// built, or gives the header sent in phase 3; xmod (may be null) the
// transmit options. A negative length builds the body from the definition
// first, asking for item values on the console. Results: phase 2 the body
// length; phases 0 and 3 0 (the library's send result with deferred lines)
// or a negative send error; a failed build from the definition gives its
// error negated, a positive number.
int32_t ZRSAppSendMessage(uint32_t flags, int32_t sf, SecsHeader* header, const XmodBlock* xmod,
                          uint8_t* body, int32_t length, const char* name);

// Answers to the last received message, or with flags bit 0 to the script's
// current message. Reject: HSMS Reject.req with reason 0. Abort: SxF0 (a
// positive result becomes 0). S9: S9Fn with the received header as its body
// (a positive result becomes 12). Abort and S9 write their SEND line,
// deferred with flags 0x8000; header (may be null) receives the header sent.
int32_t ZRSAppReject(uint32_t flags);
int32_t ZRSAppSendAbort(uint32_t flags, int32_t sf, SecsHeader* header);
int32_t ZRSAppSendS9(uint32_t flags, int32_t sf, SecsHeader* header);

// The last received message, read as one piece under a short lock (the
// callback thread writes it, any thread reads it).
struct LastReceivedSnapshot {
  int32_t devid;
  int32_t sf;  // W-bit cleared; 0 once a primary has been answered
  uint32_t sysbytes;
  SecsHeader header;
};
LastReceivedSnapshot ZRSAppLastReceived();
// Clears the SxFy: the primary has been answered.
void ZRSAppClearLastReceivedSf();

// Requests, message sending and replies -- end
// ===========================================================================

// ===========================================================================
// Script variables and run interface (ZRSAppSVar.cpp, ZRSAppSRun.cpp) -- begin

// The system values shown beside the variables.
struct ScriptSysValues {
  int32_t dv;  // inbox device ID, low 15 bits
  int32_t sc;  // inbox stream
  int32_t fc;  // inbox function
  int32_t sf;  // inbox SxFy
  int32_t er;  // !ER
  int32_t sd;  // source ID
  int32_t xd;  // transaction ID
  int32_t sx;  // system bytes
  int32_t dx;  // !DX as stored (negative: the library's default device)
};

// Each pointer may be null. strings: 100 x 256 bytes; texts: 2 x 256 bytes
// (the inbox "SxFy" text, then !MN).
void ZRSAppGetVariables(char (*strings)[kZRSAppStringSize], int64_t* integers, double* reals, char* texts,
                        ScriptSysValues* sys);
// kind 0 string, 1 integer (int64_t), 2 real (double); index 0 to 99.
void ZRSAppSetVariable(int32_t kind, int32_t index, const void* value);

// Run interface. Start and Run return 1 to pause, 0 to go on, Run -1 once
// the program has ended.
int32_t ZRSAppScriptStart(uint32_t flags, SimInfo* info, const char* name);
int32_t ZRSAppScriptRun(uint32_t flags, SimInfo* info);
int32_t ZRSAppScriptStop(int32_t reserved, SimInfo* info);
int32_t ZRSAppScriptAbort(int32_t reserved, SimInfo* info);

// Script variables and run interface -- end
// ===========================================================================

// ===========================================================================
// Composer item tables (ZRSAppSItems.cpp) -- begin
//
// For message i of the engine's table, SimInfo holds a run of itemRecordCount[i]
// ItemRecords from firstItem[i]; the runs lie one after another from record 0,
// itemCount records are in use and the rest up to itemCapacity is free (all
// zero). Each record owns its value buffer.
//
// A message index of 0 or less (and a record index of 0 or less) means: look
// the message (and its item) up by name. Results: 0 or a count, or negative.
// The functions that expand a definition hold the engine's definition table
// (its lock) from the start of the build to the last record read back, so
// they may run on any thread, one call at a time per SimInfo.

constexpr int32_t kZRSAppItemFile = 0x1;     // ItemRecord::attributes: the value names a file
constexpr int32_t kZRSAppItemChoice = 0x80;  // ... list count is either the min or the max

int32_t ZRSAppItemsInitMessage(int32_t reserved, SimInfo* info, const char* message, int32_t messageIndex);
int32_t ZRSAppItemsSetCount(int32_t reserved, SimInfo* info, const char* message, const char* item,
                            int32_t messageIndex, int32_t recordIndex, int32_t count);
// values: count elements in host order, or the text (NUL-terminated) of a
// text or file item.
int32_t ZRSAppItemsSetValue(int32_t reserved, SimInfo* info, const char* message, const char* item,
                            int32_t messageIndex, int32_t recordIndex, int32_t count, const void* values);
// Encodes the run into SimInfo's message buffer; returns the body length.
int32_t ZRSAppItemsBuildMessage(int32_t reserved, SimInfo* info, const char* message, int32_t messageIndex);

// Composer item tables -- end
// ===========================================================================
