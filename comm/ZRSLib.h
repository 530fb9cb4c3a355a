// The communication-condition file and the per-connection control block
// (module ZRSLib): the block itself, the reader and re-reader of the
// condition file, the dumps of the configuration and of a block's state, and
// the small helpers every module of the communication library uses.
//
// A ControlBlock is plain data owned by its caller. It is zero when free and
// is zeroed as a whole by the reader, so it holds no constructors, no
// std::atomic members and nothing that owns memory. Integers that one thread
// writes and another polls (fexit, fshut, fbrk1, sexec, xstat, ss, us, the
// state bytes, xerr, the xeps markers, the reloadable keys ...) are accessed
// through std::atomic_ref by whoever shares them across threads.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ZRSLibBits.h"
#include "ZRSMDTable.h"  // the two tables a block embeds
#include "ZRSMssg.h"
#include "ZRNLib.h"
#include "ZRQueue.h"
#include "ZRWThread.h"
#include "ZRWTrace.h"

// Sizes of the block's text fields (each holds one byte less of text).
constexpr std::size_t kZRSNameSize = 64;    // SDEVICE, HOST, ahost, TRCTHOST, xsect
constexpr std::size_t kZRSPathSize = 260;   // QUEDIR, TRCDIR, MDMSSG, xdir, xini, tmopmsg
constexpr std::size_t kZRSThreadArgSize = 512;
constexpr std::size_t kZRSIdLineSize = 256;  // one text of an ID-line list

// The least stack that a configured THSTACKUSR or THSTACKSYS gets (0 keeps
// the system's default): the library's threads were seen to need about
// 26 KiB, 40 KiB in a sanitizer build, with every trace at its finest level;
// the floor leaves room for paths and callbacks a measurement does not reach.
constexpr int32_t kZRSMinThreadStack = 128 * 1024;

// Open tag values: free, read for parameters only, open ("ZRSW", kZRSWTag).
constexpr uint32_t kZRSBlockFree = 0;
constexpr uint32_t kZRSBlockParams = 1;

// Records of later modules that the block only points to.
struct TransactionEntry;
struct CallbackRecord;
struct TraceLineRecord;

// Callbacks registered at open. The arguments are pointer-sized so that a
// caller may hand an address through them.
using ZRSRecvCallback = int32_t (*)(intptr_t argument, CallbackRecord* record);
using ZRSSendCallback = void (*)(intptr_t argument, CallbackRecord* record);
using ZRSTraceCallback = void (*)(intptr_t argument, TraceLineRecord* record);

// The per-connection control block ("acb" in traces). Configuration fields
// carry their key's name in lower case; the rest is runtime state.
struct ControlBlock {
  uint32_t op;  // open tag: 0 free, 1 parameters read, kZRSWTag open

  // --- configuration (keys of the condition file) ---
  uint32_t secsmode;
  uint32_t devmode;
  int32_t ndev;    // entries in devid
  int32_t* devid;  // device-ID list, xdev entries
  int32_t xdev;
  int32_t xmsgsize;
  int32_t xtranx;
  int32_t srcid0;
  int32_t srcid1;
  int32_t xidmin;
  int32_t xidmax;
  int32_t inter0;  // ms
  int32_t inter1;  // ms
  int32_t inter2;  // ms
  int32_t inter3;  // s
  char sdevice[kZRSNameSize];
  int32_t sspeed;
  int32_t scsize;
  int32_t sparity;
  int32_t sstop;
  char host[kZRSNameSize];
  char ahost[kZRSNameSize];  // runtime: the peer of the current connection
  int32_t port;
  int32_t linkint;
  int32_t xretry;
  int32_t t1;
  int32_t t2;
  int32_t t3;
  int32_t t4;
  int32_t t5;
  int32_t t6;
  int32_t t7;
  int32_t t8;
  int32_t torecv;
  int64_t tsrcv;  // runtime: deadline of the TORECV supervision, seconds
  char quedir[kZRSPathSize];
  int32_t quesize;
  int32_t querec;
  uint32_t quemode;
  int32_t thstackusr;
  int32_t thstacksys;
  char trcdir[kZRSPathSize];
  char trcthost[kZRSNameSize];
  int32_t trctport;
  uint32_t trcttype;
  uint32_t trctout;
  int32_t trctlevel;
  uint32_t trctattr;
  int32_t trctsize;
  int32_t trctxdump;
  uint32_t trcpout;
  int32_t trcplevel;
  uint32_t trcpattr;
  int32_t trcpsize;
  int32_t trcpprint;
  uint32_t trcuout;
  int32_t trculevel;
  uint32_t trcuattr;
  int32_t trcusize;
  int32_t trcuprint;
  int32_t trcdeltime;
  int32_t trcdelday;
  char mdmssg[kZRSPathSize];
  int32_t mdmxitem;
  int32_t mdmxmssg;
  int32_t mdmxmitem;
  int32_t mdmxpool;

  // --- runtime ---
  int32_t fshut;   // set while the controller closes the connection
  int32_t fexit;   // set: every thread working on the block ends
  int32_t fbrk1;   // API side: ends a pending result wait
  uint32_t sexec;  // bits of the threads running on the block
  int32_t xlen;    // length of the last body sent or received by the interface
  int32_t xerr;    // last library error
  int32_t xerr1;   // second error value of the controller's receive side
  int32_t xeps0;   // progress markers: overall, receive side, send side
  int32_t xeps1;
  int32_t xeps2;
  int32_t alkf;    // message lock holder: 0 none, 1 build, 2 parse
  ZRWLockRecord lkmssg;   // message lock
  ZRWLockRecord lkproc;   // "process"
  ZRWLockRecord lkwres;   // "W-result" (API side) / "port" (controller)
  ZRWLockRecord lkshut;   // "shutdown"
  ZRWLockRecord lktrace;  // "trace"
  ControlBlock* acbu;     // controller: the API-side block it mirrors states into
  uint32_t omode;         // open mode
  uint32_t xapp;          // application kind
  uint32_t xmode;         // control model / controller's open mode
  int32_t xstat;          // connection state
  int32_t ss;             // state last traced
  int32_t us;             // state last set by the interface
  uint8_t* devst;         // per device ID: session state (xdev bytes)
  uint8_t* devss;         // per device ID: state last traced (xdev bytes)
  uint8_t* devud;         // engine's automatic connection: one byte per device ID
  int64_t* devtm;         // ... one time per device ID
  int64_t udnctm;         // ... one deadline
  int32_t pid;            // process ID
  ZRWThreadHandle pid0;   // controller: receive thread
  ZRWThreadHandle pid1;   // controller: send thread
  ZRSRecvCallback cbrecv;
  intptr_t cbrecvarg;
  ZRSSendCallback cbsend;
  intptr_t cbsendarg;
  ZRSTraceCallback fnctrc;
  intptr_t fnctrcarg;
  int32_t sd;             // serial port handle of a SECS-I line
  ZRNListener ccb;        // passive side: listening socket
  ZRNContext ncb;         // the connection's socket
  ZRNContext tcb;         // the trace port's socket
  int32_t trcsd;          // socket or handle shown in trace lines
  int32_t cnerr;          // active side: the last connect attempt's failure (a negated
                          // socket or general error number), 0 once connected
  uint32_t cnseq;         // ... counts the changes of cnerr, so a reader sees each once
  int32_t ssh1;           // SECS-I contention flags
  int32_t ssh2;
  SecsHeader sshd;        // header of the previous SECS-I block
  uint8_t* ssdt;          // SECS-I assembly buffer
  int32_t sblk;           // expected block number
  int32_t slen;           // assembled length
  int32_t sxln;           // buffer size
  char xdir[kZRSPathSize];   // directory of the condition file, '/' separators
  char xini[kZRSPathSize];   // condition file as passed, '\' turned into '/'
  char xsect[kZRSNameSize];  // section as passed
  int32_t xsectfound;        // 1 when xini has the section xsect (read by ZRSLibReadParam)
  int64_t xfa;            // seconds of the last file check / housekeeping pass
  int64_t xlt;            // seconds of the last link activity
  int32_t xmtime;         // modification time of the file when last read
  int32_t xfd;            // date of the last removal pass
  uint32_t xopt0;         // bit 0: last record read is a notice of an S9 the controller sent
  int32_t tmoperr;        // result of the last failed definition load
  char tmopmsg[kZRSPathSize];  // ... and its file
  int32_t xid;            // last transaction ID given out on this block
  int32_t xtx;            // entries in the transaction table
  TransactionEntry* xtt;  // transaction table, xtranx + 1 entries
  MDTable mdt[2];         // API side's and controller's definition tables
  TraceHandle trct;       // 't' communication trace
  TraceHandle trce;       // 'e' error trace
  TraceHandle trcp;       // 'p' process (controller) or 'u' user (API side) trace
  ZRQueueContext qr;      // queue contexts: receive, send, send result, spare
  ZRQueueContext qs;
  ZRQueueContext qc;
  ZRQueueContext qd;
  ZRQueueContext* pqr;    // the contexts in use (own or shared)
  ZRQueueContext* pqs;
  ZRQueueContext* pqc;
  ZRQueueContext* pqd;
  ZRQueueContext* pqown;  // controller: queue for its own requests
  char thrarg[2][kZRSThreadArgSize];  // arguments of the threads started on the block
  char** idlt;            // ID-line lists (null-ended, kZRSIdLineSize-byte texts)
  char** idle;            //   of the 't', 'e' and 'p'/'u' traces
  char** idlp;
  uint32_t umask;
  int32_t uexit;
  // HSMS controller: serial number of the connection in ncb, a new one with
  // every connection made or accepted (a late shutdown then closes only the
  // connection it was made for), and the number of changes of xstat (the
  // receive loop re-arms T7 at each, however quickly they follow).
  uint32_t xconn;
  uint32_t xschg;
  // HSMS controller: the connection (xconn) for which the send thread is
  // writing a request of the controller's own right now, 0 when none; a new
  // connection is put into ncb only once no such write of an older one is
  // under way.
  uint32_t xwconn;
};

// Zeroes a block as a whole (the free state).
void ZRSLibClearBlock(ControlBlock* acb);

// Reads the condition file at path (null or empty: "zrs.ini") for section
// (null or empty: "ZRS") into acb, which is zeroed first: sections DEFAULT,
// SECSCOMMON and the named one in turn, DEVID merged from all three. 0, -2
// when the file cannot be opened, -12 without memory for the lists. The open
// tag stays 0. devid, devst and devss are allocated with std::calloc (xdev
// entries each) and are released with std::free by whoever closes the block.
// Relative QUEDIR, TRCDIR and MDMSSG values (empty ones too) are resolved
// against xdir. Values that would make a loop spin or an allocation overflow
// are clamped, each with a warning line in the block's 'p'/'u' trace or, when
// that is not open (always so during the read), in the console trace file
// beside the condition file.
int32_t ZRSLibReadParam(ControlBlock* acb, const char* path, const char* section);

// Re-reads the keys that change under a running connection from xini at
// DEFAULT, SECSCOMMON and xsect, without restoring defaults. 0, or the
// ini reader's failure (values already stored stay).
int32_t ZRSLibReloadParam(ControlBlock* acb);

// Flag bits of the dumps.
constexpr uint32_t kZRSDumpToCommTrace = 0x80;        // target the 't' trace
constexpr uint32_t kZRSDumpOnlyIfTrace = 0x80000000;  // nothing without a target trace
constexpr uint32_t kZRSDumpNoParams = 0x1;            // state dump: skip the configuration
constexpr uint32_t kZRSDumpNoRuntime = 0x2;           // state dump: skip the runtime fields

// Dumps the configuration: "<xini> [<xsect>]" and one line per key, level 1,
// tag "IN"; the lines (and a dash line) are also kept in the 't' ID-line list
// from entry 1 on. Returns the index after the dash line.
int32_t ZRSLibDumpParam(ControlBlock* acb, uint32_t flags);
// Debug dumps (level 1, tag "DB"), into the same trace as the configuration
// dump (a cursor's or table's block's traces); without it, the console trace.
int32_t ZRSLibDumpText(ControlBlock* acb, uint32_t flags, const char* text);
int32_t ZRSLibDumpState(ControlBlock* acb, uint32_t flags, const char* text);
int32_t ZRSLibDumpMssg(MssgCursor* mc, uint32_t flags, const char* text);
int32_t ZRSLibDumpMDTable(MDTable* table, uint32_t flags, const char* text);

// The library version record: three 32-byte texts.
struct ZRSLibVersionRecord {
  char version[32];
  char build[32];
  char environment[32];
};
static_assert(sizeof(ZRSLibVersionRecord) == 96);
// Zeroes and fills the record; returns this build's pointer width in bits
// (64 on a 64-bit build), which the banners print.
int32_t ZRSLibVersion(ZRSLibVersionRecord* record);

// The transaction ID after previous, within XIDMIN..XIDMAX.
int32_t ZRSLibNextXid(const ControlBlock* acb, int32_t previous);
// 0 when the first word holds "ZRSW", else -9.
int32_t ZRSLibCheckTag(const ControlBlock* acb);
int32_t ZRSLibCheckMssgTag(const MssgCursor* mc);
// Index of the device ID in the list, or -19.
int32_t ZRSLibDevIndex(const ControlBlock* acb, int32_t devid);
// The last system error as a negative library number; -1 when none.
int32_t ZRSLibLastError();
// Joins directory and name (an absolute name alone) into out, normalised.
char* ZRSLibMakePath(char* out, std::size_t size, const char* directory, const char* name);

// The lock calls of the communication library on a ZRWLockRecord.
int32_t ZRSLibLockInit(ZRWLockRecord* lock, int32_t flags);
int32_t ZRSLibLockDelete(ZRWLockRecord* lock, int32_t flags);
int32_t ZRSLibLock(ZRWLockRecord* lock, int32_t flags);  // bit 0: try only
int32_t ZRSLibUnlock(ZRWLockRecord* lock, int32_t flags);

// The codec's entries into the block (see MssgDefinitionHooks): XMSGSIZE and
// the first (0) or second (1) definition table.
int32_t ZRSLibBlockMsgSize(const ControlBlock* acb);
MDTable* ZRSLibBlockTable(ControlBlock* acb, int which);

// ---------------------------------------------------------------------------
// File names of a connection.

// Queue kinds (the letter after the ID): 0 "r" receive, 1 "s" send, 2 "c"
// send result, 3 "s", 4 "u", 5 "w", 6 and 7 a blank.
constexpr int32_t kZRSQueueRecv = 0;
constexpr int32_t kZRSQueueSend = 1;
constexpr int32_t kZRSQueueResult = 2;
// Trace kinds: 0 "t" communication, 1 "e" error, 2 "p" process, 3 "u" user.
constexpr int32_t kZRSTraceComm = 0;
constexpr int32_t kZRSTraceError = 1;
constexpr int32_t kZRSTraceProcess = 2;
constexpr int32_t kZRSTraceUser = 3;
// side bit 0: clear the host ("h"), set the equipment ("e"); callers pass
// SECSMODE bit 0x10 as bit 0. id: the first device ID (4 hex digits).
// ZRSLibQueueName builds "q%s%04x%s.zrq", ZRSLibTraceName "t%s%04x%s.trc",
// each joined to directory with '/' into out (size bytes, cut and
// terminated). Both return 0.
int32_t ZRSLibQueueName(int32_t kind, int32_t side, int32_t id, const char* directory, char* out,
                        std::size_t size);
int32_t ZRSLibTraceName(int32_t kind, int32_t side, int32_t id, const char* directory, char* out,
                        std::size_t size);

// ---------------------------------------------------------------------------
// The console trace: the library's trace of last resort.

constexpr uint32_t kZRSPrintStdout = 0x1;  // write the line to standard output
constexpr uint32_t kZRSPrintFile = 0x2;    // append it to the console trace file
constexpr uint32_t kZRSPrintFormat = 0x10;  // the text is a format with arguments
constexpr std::size_t kZRSPrintTextMax = 4139;

// Writes one stamped line (see ZRSLibPrintStamp) to standard output and/or
// the console trace file. The file is "ZRSTraceH.trc" ("ZRSTraceE.trc" on the
// equipment side) in the block's xdir, or "ZRSTrace.trc" in the current
// directory without a block or xdir; its path is chosen by the first write
// of the process that succeeds, which also empties the file, and is kept for
// the process. A file that cannot be opened is passed over. 0.
int32_t ZRSLibPrint(const ControlBlock* acb, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes "%06d.%06d.%03d:%s" (YYMMDD, HHMMSS, milliseconds, text) with flags
// bit 0, else "%06d.%03d:%s", ending the line unless the text ends it.
// Returns the count printed.
int32_t ZRSLibPrintStamp(std::FILE* stream, uint32_t flags, const char* text);
// Writes one line of level 1 with the tag to the block's error ('e') trace.
// When that trace is not open (the interface's block), the block's error
// trace file (ZRSLibTraceName kind 1 under TRCDIR, with the settings of
// TRCTOUT, TRCTATTR, TRCTLEVEL and TRCTSIZE) is opened for this one line;
// nothing is written when TRCTOUT asks for no output.
void ZRSLibErrorLine(ControlBlock* acb, const char* source, int32_t line, const char* tag,
                     const char* text);

// Test hook: forgets the console trace file chosen, so that the next write
// chooses (and empties) one again.
void ZRSLibPrintReset();

// Atomic access to the block's integer fields that several threads poll or
// write (the block itself stays plain data, zeroed as a whole).
namespace zrs_field {
template <typename T>
T load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
void store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
// A text field that one thread rewrites while others copy it (the peer of
// the connection, which every trace line copies): one atomic access per
// byte, so a copy taken during a change may mix the old and the new text but
// reads nothing else; the field and the copy always end within their size.
inline void storeText(char* field, std::size_t size, const char* text) {
  bool ended = false;
  for (std::size_t i = 0; i < size; ++i) {
    ended = ended || text[i] == '\0' || i + 1 == size;
    std::atomic_ref<char>(field[i]).store(ended ? '\0' : text[i], std::memory_order_relaxed);
  }
}
inline void loadText(char* out, std::size_t size, const char* field, std::size_t fieldSize) {
  if (size == 0) return;
  const std::size_t n = size < fieldSize ? size : fieldSize;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::atomic_ref<char>(const_cast<char&>(field[i])).load(std::memory_order_relaxed);
  }
  out[n - 1] = '\0';
}
}  // namespace zrs_field

// An address as the traces print it ("%llx"): of data, and of a function.
inline unsigned long long ZRSLibAddress(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}
template <typename Function>
unsigned long long ZRSLibFunctionAddress(Function function) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function));
}

// A list of ID-line texts (a block's idlp, idlt, idle): count texts of
// kZRSIdLineSize bytes and a null end, the first holding the banner. A text
// that cannot be allocated ends the list there; null when not even the first
// can be. The free takes a null list and leaves the list null.
char** ZRSLibMakeIdLines(int32_t count, const char* banner);
void ZRSLibFreeIdLines(char**& list);
