// Message-definition tables (module ZRSMDMssg): the table of every message
// the simulator knows by name, its lifetime and lock, and the loaders of the
// SML-style (.sml) and CSV (.csv) definition files, and the table dump.
//
// A table is a plain record with four arrays allocated once at open with the
// capacities of the control block: item definitions, message definitions,
// message items and a value pool. Loaded entries occupy the front of each
// array; building and matching use the room behind them as work areas, so
// nothing is allocated after the open.
//
// A null table pointer given to any operation means the module's own default
// table. Flag 0x4000 on a table call means the caller takes care of the table
// lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ZRSMssg.h"
#include "ZRWThread.h"

// The control block is defined by the condition-file reader, which embeds two
// tables; this module only keeps a pointer to it.
struct ControlBlock;

// Number of value slots of a message item: slot 0 the value sent, slots 1 to
// 5 the patterns a received item may match.
constexpr int32_t kMDValueSlots = 6;

// Direction and reply flags of a message definition (`at`).
constexpr uint32_t kMDAtHost = 0x1;     // sent by the host
constexpr uint32_t kMDAtEquip = 0x2;    // sent by the equipment
constexpr uint32_t kMDAtDefault = 0x4;  // default reply
constexpr uint32_t kMDAtWait = 0x8;     // reply expected

// Item-definition flags (MDItemDef::flags).
constexpr uint32_t kMDItemFile = 0x1;    // values are file names whose contents are sent
constexpr uint32_t kMDItemChoice = 0x80; // list whose count is one of two (min|max)

// MDItemDef::max of a list of any count.
constexpr int32_t kMDAnyCount = 0x7FFFFFFF;

// Call flags.
constexpr uint32_t kMDFormatMask = 0x3;     // open: 2 = CSV, anything else SML
constexpr uint32_t kMDFormatCsv = 0x2;
constexpr uint32_t kMDCallerLock = 0x4000;  // open: give the table a lock; others: skip it

// Holder of the table lock (MDTable::xlkf).
constexpr int32_t kMDLockNone = 0;
constexpr int32_t kMDLockBuild = 1;
constexpr int32_t kMDLockFind = 2;
constexpr int32_t kMDLockIdentify = 3;

// Default capacities (the condition file's MDMX* keys).
constexpr int32_t kMDDefaultItems = 1024;
constexpr int32_t kMDDefaultMssgs = 512;
constexpr int32_t kMDDefaultMItems = 10240;
constexpr int32_t kMDDefaultPool = 65536;

// Length of a definition or item name, with its NUL.
constexpr int32_t kMDNameSize = 32;

// One message definition.
struct MDMssgDef {
  char name[kMDNameSize];  // message name, upper case in SML tables
  int32_t sf;              // stream << 8 | function
  uint32_t at;             // kMDAt* flags
  int32_t noi;             // number of message items
  int32_t ino;             // index of the first message item
};

// One item of one message, in body order; a list item is followed by its
// elements.
struct MDMssgItem {
  int32_t mno;                    // item definition; 0 for a list of fixed count
  int32_t e;                      // 1 = left out of the body being built
  int32_t dp;                     // nesting depth (work areas only)
  int32_t nop;                    // element count of value 0, or of a fixed list
  int32_t nol[kMDValueSlots];     // length in bytes of each value
  uint8_t* val[kMDValueSlots];    // each value in the pool, null when absent
};

// A message-definition table. Plain data: a zero-filled record is a closed
// table. The arrays belong to the table from its open to its close.
struct MDTable {
  uint32_t op;             // kZRSWTag while open
  ControlBlock* acb;       // control block whose settings were taken
  char file[260];          // path of the definition file
  uint32_t secsmode;       // the block's SECSMODE
  uint32_t devmode;        // the block's DEVMODE
  int32_t xmsgsize;        // the block's XMSGSIZE
  int32_t xitem, citem;    // capacity and count of item definitions
  int32_t xmssg, cmssg;    // capacity and count of message definitions
  int32_t xmitem, cmitem;  // capacity and count of loaded message items
  int32_t xpool, cpool;    // capacity and bytes used of the value pool
  int32_t xlen;            // size of the output buffer of the message being built
  int32_t ment;            // index of the definition being built
  int32_t mitem, mmitem, mpool;  // ends of the build area
  int32_t aitem, amitem, apool;  // ends of the received area
  int32_t pip;             // next received item of the item-definition walk
  int32_t xlkf;            // holder of the table lock: kMDLock*
  int32_t artrc;           // automatic-reply trace lines active for this call
  int32_t fdtrc;           // find trace lines active for this call
  ZRWLockRecord lock;      // initialised only when opened with kMDCallerLock
  MDItemDef* items;        // xitem item definitions
  MDMssgDef* mssgs;        // xmssg message definitions
  MDMssgDef bmsg;          // the message being built
  MDMssgDef rmsg;          // the message being matched
  MDMssgItem* mitems;      // xmitem message items
  uint8_t* pool;           // xpool bytes
};

// ---------------------------------------------------------------------------
// Lifetime

// Opens a definition file into the table. The format comes from the file's
// extension (.sml or .csv, any case); without one from flags bits 0-1 (2 =
// CSV), which, when a control block and no file name are given, are first
// taken from the block's TRCTTYPE bits 8-9. Flag 0x4000: the table gets its
// lock. Returns 0 or a library error code; a failed open leaves the table
// closed.
int32_t ZRSMDMssgOpen(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file);
// Init, ReadSml, SortItems; a failure closes the table again.
int32_t ZRSMDMssgOpenSml(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file);
// Init, ReadCsv, SortItems; a failure closes the table again.
int32_t ZRSMDMssgOpenCsv(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file);
// Needs a control block (-22 without). Zeroes the table, takes the block's
// settings and capacities, the file name (or the block's MDMSSG), allocates
// the arrays (-12) and, with 0x4000, initialises the lock.
int32_t ZRSMDMssgInit(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file);
// Closes the table: waits for its lock unless given 0x4000, deletes it, frees
// the arrays and zeroes the table. Nothing happens without the tag. 0.
int32_t ZRSMDMssgClose(MDTable* table, uint32_t flags);
int32_t ZRSMDMssgRelease(MDTable* table, uint32_t flags);
// 0 when the table (null = default) is open, else -9.
int32_t ZRSMDMssgCheckTag(const MDTable* table);

// ---------------------------------------------------------------------------
// Loading

// Read the file named in the table. 0, -2 (cannot be opened), -941 to -944.
int32_t ZRSMDMssgReadSml(MDTable* table);
int32_t ZRSMDMssgReadCsv(MDTable* table);
// Sorts the item definitions from index 2 on by name, form, min and max and
// renumbers every message item. 0.
int32_t ZRSMDMssgSortItems(MDTable* table);

// Type index in SecsFormatTable of a format code, -22 when none.
int32_t ZRSMDMssgFormatIndex(uint32_t code);

// Removes comments from one line in place and returns the state to pass with
// the next line (0 outside, 1 inside /* */, 2 inside after a '*'). rest, when
// given, receives the text of a // comment, trimmed; it must hold as many
// bytes as the line.
int32_t ZRSMDMssgStripComment(char* line, char* rest, int32_t state);

// Tokens of one header or item line, or cells of a CSV row: at most 23 of up
// to 127 bytes each.
constexpr int32_t kMDMaxFields = 23;
constexpr int32_t kMDFieldSize = 128;
struct MDFields {
  int32_t count;
  char field[kMDMaxFields][kMDFieldSize];
};

// Removes the blanks of an item line up to the first non-blank character
// after the first ']' that follows a '['. Returns the new length.
int32_t ZRSMDMssgPackItemLine(char* line);
// Reads one item line (beginning with '<') into the current message. 1 when an
// item was added, 0 when the line was skipped as malformed, or -941, -943,
// -944.
int32_t ZRSMDMssgParseSmlItem(MDTable* table, MDFields* fields, char* line);
// Fills the current message item from a list item whose tokens are in
// fields. 1 when filled, 0 when malformed (no count, max below min), or -941.
int32_t ZRSMDMssgParseSmlList(MDTable* table, MDFields* fields);
// Type of an SML data keyword at the start of text: the type index in
// SecsFormatTable, with the character-set code after K or M in bits 16 and
// up; keyword length (with the digits of that code) in *keyLength. -22 when
// none.
int32_t ZRSMDMssgSmlType(const char* text, int32_t* keyLength);
// Reads the values of a message item into slots 0 to 5 from
// values->field[first] on. mode 1 is the CSV form (I8 and U8 elements as
// pairs of 32-bit halves, high half first). 0 or -944.
int32_t ZRSMDMssgParseValues(MDTable* table, int32_t mode, const MDFields* values, int32_t first,
                             MDMssgItem* mitem, MDItemDef* def);

// Numbers of the definition files: a leading x, X, 0x or 0X means
// hexadecimal, otherwise decimal; a text that is no number gives 0.
int32_t ZRSMDMssgTextToInt(const char* text);
uint32_t ZRSMDMssgTextToUInt(const char* text);
int64_t ZRSMDMssgTextToInt64(const char* text);
uint64_t ZRSMDMssgTextToUInt64(const char* text);

// CSV type keyword (B T A J W I8 I1 I2 I4 F8 F4 U8 U1 U2 U4; W is format 22
// with an optional character-set code): the type index, with the code in
// bits 16 and up; -22 when none.
int32_t ZRSMDMssgCsvType(const char* text, int32_t* keyLength);
// Reads the value cells of a split CSV row (cells joined by kZRWFieldSep,
// cells 24 on) into the current message item. 0 or -944.
int32_t ZRSMDMssgParseCsvValues(MDTable* table, const char* row);
// Fills the current message item from a list cell ("L,N", "L,n",
// "L,min..max"); next is the cell after it (the list's name). 1 when filled,
// 0 for a cell without a valid count, or -941.
int32_t ZRSMDMssgParseCsvList(MDTable* table, const char* cell, const char* next);

// ---------------------------------------------------------------------------
// Dump

// Dump modes (bits 0-1).
constexpr uint32_t kMDDumpAll = 0;
constexpr uint32_t kMDDumpBuilt = 1;
constexpr uint32_t kMDDumpMatched = 2;

// Writes the table as text to file (standard output when null). 0 or -9.
int32_t ZRSMDMssgDump(MDTable* table, uint32_t mode, std::FILE* file);
