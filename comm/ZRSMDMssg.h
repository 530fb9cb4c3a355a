// Message-definition tables (module ZRSMDMssg): the table of every message
// the simulator knows by name, its lifetime and lock, the loaders of the
// SML-style (.sml) and CSV (.csv) definition files and the table dump;
// building messages from the definitions, identifying received messages and
// reading their items, the automatic reply, and tables behind handles.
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

#include "ZRSMDTable.h"
#include "ZRSMssg.h"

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

// ---------------------------------------------------------------------------
// Hooks of the codec

// Registers the definition layer and the control block with the codec (one
// record: identification, its end, the item walk, XMSGSIZE and the block's
// tables), so that a parse opened with 0x8000 identifies its message. The
// entries that bring the codec and a block or table together call it before
// anything else: ZRSCommOpen, and the loads of a table (ZRSMDMssgOpen,
// ZRSMDMssgOpenSml, ZRSMDMssgOpenCsv). Registering the same record again
// changes nothing, so every call may do it.
void ZRSMDMssgInstallHooks();

// ---------------------------------------------------------------------------
// Building messages
//
// Create copies (expands) a definition into the build area, SetItem changes
// one item of that copy, Build encodes it. Create holds the table lock (when
// the table has one and flag 0x4000 is not given) until Build.

// Expansion mode bit 0: the build area starts behind the received area, which
// stays intact.
constexpr uint32_t kMDExpandBehindReceived = 0x1;

// Starts building the named message; size is the size of the buffer Build
// will write. The buffer is not used. 0, -9, -2 (nothing loaded or no such
// message), -941, -943; a failure leaves the lock free.
int32_t ZRSMDMssgCreate(MDTable* table, uint32_t flags, void* buffer, int32_t size, const char* name);
// Changes one item of the message being built. Data items take count
// elements (text: count bytes, 0 = up to the NUL) from value; at most as many
// as the item stores are read. A list takes the first 32-bit integer of value
// as its new count, or count when value is null. A file item takes value as a
// file name. 0, -9, -2 (no such item), -22 (a list of fixed count), -941,
// -943, -944.
int32_t ZRSMDMssgSetItem(MDTable* table, uint32_t flags, void* buffer, const char* name, int32_t count,
                         const void* value);
// Encodes the message being built into buffer and ends the build. The body
// length, or -9 (also without a buffer, which only ends the build), -2, -12,
// -28 (an item larger than the work buffer, or the body larger than the
// size given to Create), -22, -13 (a file item set by SetItem that names a
// file outside the definition file's directory).
int32_t ZRSMDMssgBuild(MDTable* table, uint32_t flags, void* buffer);

// Index of the first definition whose name equals name upper-cased; -2 when
// none.
int32_t ZRSMDMssgFindDef(MDTable* table, const char* name);
// Where a message item is looked for.
constexpr int32_t kMDWhereReceived = -2;
constexpr int32_t kMDWhereBuilt = -1;
// Index of the first message item whose item definition is named name (case
// of ASCII letters ignored): in the received area, the build area, or the
// loaded message of that index. def (may be null) receives a copy of its
// item definition. -2 when none (an empty name is never found).
int32_t ZRSMDMssgFindItem(MDTable* table, const char* name, int32_t where, MDItemDef* def);
// Without a name: expands definition into a new build area (mode: bit 0 see
// above). With a name: expands the message being built again, giving the
// first list of variable count of that name the count (its elements become
// copies of its first element, named "%s:%d"). 0 or -2, -9, -22, -941, -943.
int32_t ZRSMDMssgExpand(MDTable* table, uint32_t mode, int32_t definition, const char* name, int32_t count);
// Copies message item source (with its elements) to the end of the build
// area at depth; element above 0 renames the copy "%s:%d". A list of
// variable count named name takes count. Returns the index of the last
// source item used, or -941, -943, -22.
int32_t ZRSMDMssgExpandItem(MDTable* table, int32_t source, int32_t element, const char* name, int32_t count,
                            int32_t depth);
// Marks every element of the list at position (an index into message's
// items; null message: the built one) from element keep on, with everything
// inside it, as left out; count bounds the elements looked at. Returns the
// number of message items marked.
int32_t ZRSMDMssgExcludeItems(MDTable* table, int32_t position, const MDMssgDef* message, int32_t count,
                              int32_t keep);
// The max of item of the loaded message when that item is a min|max list,
// else -1.
int32_t ZRSMDMssgChoiceListMax(MDTable* table, const char* message, const char* item);
// Index of the item definition of the first item of the loaded message
// (name compared exactly) whose name equals item up to its first ':'; -1
// when none.
int32_t ZRSMDMssgFindDefItem(MDTable* table, const char* message, const char* item);
// Fills the date and time into a value whose item name begins with "@TIME"
// (any case): YYYY, YY, MM, DD, hh, mm and ss, scanned from the left. 1 when
// filled, 0 for any other item.
int32_t ZRSMDMssgFillTime(MDTable* table, const MDItemDef* def, uint8_t* value, int32_t length);
// Reads the file of a file item into buffer, which must hold element size x
// max bytes or XMSGSIZE (65,536 when not set), whichever is less. A relative
// name is taken from the definition file's directory. Returns the element
// count; 0 when the file cannot be opened.
int32_t ZRSMDMssgReadFile(MDTable* table, const MDItemDef* def, uint8_t* buffer, const char* file);

// ---------------------------------------------------------------------------
// Matching received messages

// Mode bits of find and identify.
constexpr uint32_t kMDDirectionMask = 0x3000;   // 0 none, 1 two passes, 2 sent by this side, 3 by the peer
constexpr uint32_t kMDDirectionShift = 12;
constexpr uint32_t kMDVariableLists = 0x8000;   // internal: lists of variable count may match

// Identifies a received body (sf: stream << 8 | function, the W-bit dropped)
// among the definitions. Returns the matched definition's sf, plus 0x8000
// when it has the W flag; -2 when none matches; -9, -12, -941, -943, -944,
// or the codec's -7, -22, -42 for a malformed body. name (32 bytes, may be
// null) receives the definition's name. On success the table stays locked
// until FindEnd.
int32_t ZRSMDMssgFind(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name);
// Ends a find of this thread: clears the work areas and releases the lock.
// A find that failed, or one of another thread, is left alone. 0.
int32_t ZRSMDMssgFindEnd(MDTable* table, uint32_t flags, void* buffer);
// As find, without trace lines; returns the definition's index. Ended by
// IdentifyEnd.
int32_t ZRSMDMssgIdentify(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf,
                          char* name);
int32_t ZRSMDMssgIdentifyEnd(MDTable* table, uint32_t flags);

// The steps of a find: decoding the body into the received area; the search
// over the definitions (index out: the matched definition); the comparison
// of the candidate item at *candidate with the received item at *received
// (1 match, 0 none, or a failure).
int32_t ParseActualMssg(MDTable* table, const void* body, int32_t length, int32_t sf);
int32_t SearchActualMssg(MDTable* table, uint32_t mode, char* name, int32_t sf, int32_t* index);
int32_t SearchActualMssgItem(MDTable* table, uint32_t mode, int32_t definition, int32_t candidateEnd,
                             int32_t receivedEnd, int32_t* candidate, int32_t* received, int32_t element);

// GetItem flag: convert format-22 text into the local code set.
constexpr uint32_t kMDGetConvert = 0x4000;

// Copies the value of a named item of the matched message into value, a
// buffer of valueSize bytes that is never written past. A list gives its
// count as a 32-bit integer (1 is returned); a data item gives at most count
// elements (0 = all), text NUL-terminated; with flag 0x4000 format-22 text is
// converted into the local code set. Returns the elements copied, -2 when no
// such item, -28 when not even one element fits.
int32_t ZRSMDMssgGetItem(MDTable* table, uint32_t flags, void* buffer, const char* name, int32_t count,
                         void* value, int32_t valueSize);
// The same; form out (bits 8-15 cleared) and element size out may be null.
int32_t ZRSMDMssgGetItemEx(MDTable* table, uint32_t flags, void* buffer, const char* name, int32_t count,
                           void* value, int32_t valueSize, uint32_t* form, int32_t* elementSize);
// Converts format-22 text in place (a buffer of size bytes, length bytes of
// text) from its character set into the local one. mode 1: blank-filled over
// length and cut at size; mode 0: NUL-terminated within size. Returns the
// text's length.
int32_t ZRSMDMssgConvCharSet(int32_t mode, uint32_t code, uint32_t charset, int32_t length, char* text,
                             int32_t size);
// The next received item as one text line (2 blanks per depth, head and
// values). Returns its depth, -951 after the last.
int32_t ZRSMDMssgItemText(MDTable* table, uint32_t flags, void* buffer, uint32_t* form, int32_t* count,
                          char* line, int32_t lineSize);
// Copies the next received item's definition (with its matched name) into
// def; returns its index, -120 after the last.
int32_t ZRSMDMssgNextItemDef(MDTable* table, uint32_t mode, int32_t count, int32_t depth, MDItemDef* def);

// ---------------------------------------------------------------------------
// Automatic reply

constexpr uint32_t kMDAutoResAnyDirection = 0x1000;  // no direction filter
constexpr uint32_t kMDAutoResHostOrder = 0x2000;     // S9 body: header left in host order
constexpr uint32_t kMDUnknownReply = 0x80000000;     // FindReply: the primary is not defined

constexpr int32_t kMDErrNoWait = -930;     // the primary has no W-bit
constexpr int32_t kMDErrNotPrimary = -931; // the function is even

// Builds into buffer (which holds the received body of length bytes) the
// reply to a received primary. Returns the reply's length, 0 when the caller
// is to send SxF0, 12 for an S9 body (B[10], the received header), or -930,
// -931, -2, -9 or a failure of finding or building. receivedName and
// replyName (32 bytes each, may be null) receive the names; replySf (may be
// null) the reply's stream << 8 | function.
int32_t ZRSMDMssgAutoRes(MDTable* table, uint32_t mode, const SecsHeader* header, void* buffer, int32_t length,
                         int32_t bufferSize, char* receivedName, char* replyName, int32_t* replySf);
// Identifies a primary: the matched definition's index, or -3 (stream not
// defined), -5 (function not defined), -7 (defined, but the body fits no
// definition), or a failure.
int32_t SearchRecvMssg(MDTable* table, uint32_t mode, const void* body, int32_t length, char* name, int32_t sf);
// Index of the reply definition of definition start (with kMDUnknownReply:
// of the received sf start, among default replies); -2 when none.
int32_t ZRSMDMssgFindReply(MDTable* table, uint32_t mode, int32_t start, char* name);

// Trace lines of the automatic reply and of finds (any non-zero value is on).
int32_t ZRSMDMssgSetAutoResTrace(int32_t on);
int32_t ZRSMDMssgSetMssgFindTrace(int32_t on);

// Public form of ZRSMDMssgStripComment.
int32_t ZRSMDMssgCutComment(char* line, char* rest, int32_t state);

// ---------------------------------------------------------------------------
// Definition handles 1 to 64 (-9 for a handle not in use)

constexpr int32_t kMDHandleTableSize = 64;

// Opens a definition file for the control block of a communication handle;
// returns the new handle, -28 (no free handle), -12, -9 (no such block) or
// the open's failure.
int32_t ZRSMDMssgHandleOpen(uint32_t flags, int32_t commHandle, const char* file);
int32_t ZRSMDMssgHandleOpenSml(uint32_t flags, int32_t commHandle, const char* file);
int32_t ZRSMDMssgHandleOpenCsv(uint32_t flags, int32_t commHandle, const char* file);
// A free handle with a zeroed (closed) table; -28, -12.
int32_t ZRSMDMssgHandleAlloc();
// Closes the table and frees the handle; returns the handle.
int32_t ZRSMDMssgHandleClose(int32_t handle, uint32_t flags);
int32_t ZRSMDMssgHandleCheck(int32_t handle);
int32_t ZRSMDMssgHandleTable(int32_t handle, uint32_t flags, MDTable** table);
int32_t ZRSMDMssgHandleDump(int32_t handle, uint32_t mode, std::FILE* file);
int32_t ZRSMDMssgHandleCreate(int32_t handle, uint32_t flags, void* buffer, int32_t size, const char* name);
int32_t ZRSMDMssgHandleSetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               const void* value);
int32_t ZRSMDMssgHandleBuild(int32_t handle, uint32_t flags, void* buffer);
int32_t ZRSMDMssgHandleFind(int32_t handle, uint32_t mode, const void* body, int32_t length, int32_t sf,
                            char* name);
int32_t ZRSMDMssgHandleFindEnd(int32_t handle, uint32_t flags, void* buffer);
int32_t ZRSMDMssgHandleGetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               void* value, int32_t valueSize);
int32_t ZRSMDMssgHandleGetItemEx(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                                 void* value, int32_t valueSize, uint32_t* form, int32_t* elementSize);
int32_t ZRSMDMssgHandleItemText(int32_t handle, uint32_t flags, void* buffer, uint32_t* form, int32_t* count,
                                char* line, int32_t lineSize);
int32_t ZRSMDMssgHandleAutoRes(int32_t handle, uint32_t mode, const SecsHeader* header, void* buffer,
                               int32_t length, int32_t bufferSize, char* receivedName, char* replyName,
                               int32_t* replySf);
// Query codes: 10 the definition being built; 105 the number of built
// message items; 106 the first of them; 300 copies the name of item
// definition index into buffer (0); 303 its form; 304 its element size; 501
// the mno of message item index. Other codes 0; -22 for an index out of
// range. The buffer (when given) is zeroed first.
int32_t ZRSMDMssgHandleQuery(int32_t handle, uint32_t flags, int32_t code, void* buffer, int32_t bufferSize,
                             int32_t index);
