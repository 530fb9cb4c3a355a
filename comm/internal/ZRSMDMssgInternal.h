// Shared inside the definition-table module (ZRSMDMssg*.cpp): the default
// table, the file-reading helpers, the work-area helpers and the table lock.
// Not part of the library's public headers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ZRSCommError.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRWFile.h"
#include "ZRWLib.h"
#include "ZRWSort.h"

namespace zrs_md {

extern MDTable g_defaultTable;
MDTable* tableOrDefault(MDTable* table);
// A number of the calling thread, unique in the process and never 0.
uint64_t threadTag();

// Longest line of a definition file, without its line end.
constexpr int32_t kMaxLine = 1023;
// Line buffer: the line, CR, LF and the NUL.
constexpr int32_t kLineBufSize = kMaxLine + 3;

// Elements of one numeric value and the size of each element text.
constexpr int32_t kMaxElements = 64;
constexpr int32_t kElementSize = 128;

// Cells of a CSV row that are copied out, and the first value cell (0-based).
constexpr int32_t kCsvCells = 23;
constexpr int32_t kCsvFirstItemCell = 3;

constexpr uint32_t kFormCode = 0xFF;

constexpr const char* kSmlSource = "ZRSMDMssgReadSml";
constexpr const char* kCsvSource = "ZRSMDMssgReadCsv";
int charLen(const char* p);
// Type index of a keyword of the format table, -22 when none.
int32_t keywordIndex(const char* keyword);
bool isBlank(char c);
bool isDigit(char c);
// First occurrence of the single-byte character c in s, never inside a
// multibyte character; null when none.
const char* findChar(const char* s, char c);
char* findChar(char* s, char c);
bool startsWithNoCase(const char* s, const char* prefix);
// Reads a run of decimal digits at *p (advancing it); values beyond 32 bits
// stick at 0x7FFFFFFF. False when there is no digit.
bool readCount(const char*& p, int32_t* value);
// Reads an optionally signed decimal number (leading blanks skipped); a
// missing number gives 0. Values stick at the 32-bit limits.
int32_t readSignedOrZero(const char*& p);
// Reads "min..max" (or "min|max" when choice is allowed and '|' follows min)
// at p, which must then end at the byte end: a missing max equals min. False
// when min is missing or something else follows. *choice tells whether '|'
// was used.
bool readRange(const char* p, bool allowChoice, char end, int32_t* min, int32_t* max, bool* choice);

// ---------------------------------------------------------------------------
// Trace of skipped lines

// Level of the trace lines about lines of a definition file that were not
// loaded: a warning, shown at the communication trace's usual levels.
constexpr int32_t kSkipTraceLevel = 2;
// Tells the user about a line of a definition file that was not loaded: the
// file, the line number and why, in the communication trace of the table's
// control block, tagged "MD".
void noteLine(MDTable* t, const char* source, int32_t lineNo, const char* why, const char* text);

// ---------------------------------------------------------------------------
// Whole lines of a file

// Reads a definition file line by line in whole lines. A line longer than
// kMaxLine bytes is read to its end and reported as too long, so that its
// rest never becomes a line of its own. A UTF-8 byte-order mark at the start
// of the file is skipped.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}

  bool ok() const { return buf_ != nullptr; }
  // Whether reading failed (a directory, an I/O error): the file could not
  // be read.
  bool failed() const { return failed_; }
  int32_t number() const { return number_; }

  // 1 with the next line in line (line end removed); -1 for a line that was
  // too long (line holds its start); 0 at the end of the file.
  int next(char* line) {
    int32_t w = 0;
    bool any = false;
    bool tooLong = false;
    for (;;) {
      if (pos_ == len_) {
        if (!fill()) break;
      }
      any = true;
      const char* start = buf_.get() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      const std::size_t room = static_cast<std::size_t>(kLineBufSize - 1 - w);
      const std::size_t take = std::min(n, room);
      std::memcpy(line + w, start, take);
      w += static_cast<int32_t>(take);
      if (take < n) tooLong = true;
      pos_ += n;
      if (nl != nullptr) {
        ++pos_;
        break;
      }
    }
    line[w] = '\0';
    if (!any) return 0;
    ++number_;
    if (number_ == 1 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
      std::memmove(line, line + 3, static_cast<std::size_t>(w) - 2);
      w -= 3;
    }
    while (w > 0 && (line[w - 1] == '\r' || line[w - 1] == '\n')) line[--w] = '\0';
    // Embedded NUL bytes end the text of the line.
    w = static_cast<int32_t>(std::strlen(line));
    if (tooLong || w > kMaxLine) return -1;
    return 1;
  }

 private:
  static constexpr std::size_t kBufSize = 64 * 1024;

  bool fill() {
    if (eof_) return false;
    len_ = std::fread(buf_.get(), 1, kBufSize, file_);
    pos_ = 0;
    if (len_ < kBufSize) {
      eof_ = true;
      failed_ = std::ferror(file_) != 0;
    }
    return len_ > 0;
  }

  std::FILE* file_;
  std::unique_ptr<char[]> buf_{new (std::nothrow) char[kBufSize]};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  int32_t number_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { ZRWFileClose(f); }
};

using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
UniqueFile openForReading(const char* path);
// ---------------------------------------------------------------------------
// Loading helpers
// Empties the loaded entries and creates item definitions 0 (the anonymous
// list) and 1 (an unnamed B of one byte). -941 when there is no room for them.
int32_t startLoad(MDTable* t);
bool sameItemDef(const MDItemDef& a, const MDItemDef& b);
// Index of an identical item definition, or of a new one; -941 when full.
int32_t shareItemDef(MDTable* t, const MDItemDef& def);
// Index of a new item definition; -941 when full.
int32_t addItemDef(MDTable* t, const MDItemDef& def);
MDItemDef makeItemDef(const char* name, uint32_t flags, uint32_t form, int32_t sz, int32_t min, int32_t max);
// An item definition of a data type as ZRSMDMssgSmlType and ZRSMDMssgCsvType
// give it (type index, character set in bits 16 and up).
MDItemDef typedItemDef(const char* name, int32_t type, int32_t min, int32_t max);
// Takes bytes of the pool for a value; -944 when they do not fit.
int32_t takePool(MDTable* t, int64_t bytes, uint8_t** at);
// Splits a line into tokens: blanks and commas outside double quotes separate
// tokens, quotes group and are dropped, a backslash makes the next character
// literal. At most kMDMaxFields tokens of up to kMDFieldSize - 1 bytes.
int32_t splitFields(const char* line, MDFields* fields);
// Whether text holds the ASCII letter c as a character of its own.
bool hasLetter(const char* text, char c);
uint32_t atFlags(const char* text);
// Stream and function of a header token "S<stream>F<function>"; false when
// either is missing or out of range (stream 1-127, function 0-255).
bool headerStreamFunction(const char* token, int32_t* sf);
// ---------------------------------------------------------------------------
// Values
uint64_t readUnsigned(const char* text, bool* negative);
uint64_t readWrapped(const char* text);
// A file item: its values are file names whose contents are sent.
bool isFileItem(const MDItemDef& def);
// A decimal floating-point number, read the same way whatever the process's
// locale (a window toolkit may set one whose decimal point is a comma); 0
// when the text holds none.
double readDouble(const char* text);
bool isTextForm(uint32_t code);
// Stores one element text at dst as the element of format code (size bytes).
void storeElement(uint8_t* dst, uint32_t code, int32_t size, const char* text);
void trimBlanks(char* s);
// Number of comma-separated elements of a value, at most kMaxElements.
int32_t countElements(const char* token);
// Copies the element at p (up to the next comma) into out, cut to
// kElementSize - 1 bytes and trimmed; returns the start of the next element.
const char* takeElement(const char* p, char* out);
// Stores a file name (with its NUL) as the value of a slot.
int32_t storeFileName(MDTable* t, const char* name, MDMssgItem* mi, int32_t slot);
// ---------------------------------------------------------------------------
// Sorting
ZRWSortKey sortKey(int32_t type, int32_t offset, int32_t length);
// ---------------------------------------------------------------------------
// CSV
// Copies the first kCsvCells cells of a split row, trimmed and upper-cased,
// into cells; returns the number of cells up to the last non-empty one.
int32_t csvCells(const char* row, MDFields* cells);
// Stream and function of a CSV cell "S<stream>F<function>"; a missing number
// counts as 0. False when the cell has no such form or is out of range.
bool csvStreamFunction(const char* cell, int32_t* sf);
// Index of the first item definition (from 2 on) named name; -1 when none.
int32_t findItemByName(const MDTable* t, const char* name);
// ---------------------------------------------------------------------------
// Dump
void dumpValue(std::FILE* out, const MDItemDef& def, const MDMssgItem& mi, int32_t slot);
const char* rangeSeparator(const MDItemDef& def);
void dumpMessage(std::FILE* out, const MDTable* t, int32_t index, const MDMssgDef& m);

constexpr int32_t kScratchSize = 65536;  // work buffer of a build (XMSGSIZE when larger)
constexpr int32_t kMaxDepth = 255;       // list nesting followed in the work areas
constexpr int32_t kTraceLevel = 18;
constexpr int32_t kNoMoreItems = -120;
constexpr uint8_t kWBit = 0x80;
using namespace zrs_bits;
constexpr int32_t kS9BodyLength = 12;      // B[10]: format byte, length byte, header
// ---------------------------------------------------------------------------
// Threads and the table lock
uint64_t lockOwner(MDTable* t);
void setLockOwner(MDTable* t, uint64_t owner);
bool isOpen(MDTable* t);
// Takes the table lock for an operation of a kind (kMDLock*) unless the
// caller takes care of it or the table has none. A thread that holds the
// lock already for an operation of its own hands it on to the new one, which
// replaces that operation's work anyway. 0, or -9 when the table was closed
// while this thread waited.
int32_t acquire(MDTable* t, uint32_t flags, int32_t kind);
// Whether the calling thread may end an operation of a kind: it holds the
// lock for it, or the lock is not the table's business in this call.
bool ownsOperation(MDTable* t, uint32_t flags, int32_t kind);
// Releases the lock held by this thread for an operation of a kind; a lock
// held by another thread or for another operation is left alone.
void release(MDTable* t, uint32_t flags, int32_t kind);
extern std::atomic<int32_t> g_autoResTrace;
extern std::atomic<int32_t> g_findTrace;
inline bool markSet(int32_t& mark) { return std::atomic_ref<int32_t>(mark).load(std::memory_order_relaxed) != 0; }

// Sets a running mark of the table for the length of a call.
class RunningMark {
 public:
  explicit RunningMark(int32_t& mark) : mark_(mark) { std::atomic_ref<int32_t>(mark_).store(1, std::memory_order_relaxed); }
  ~RunningMark() { std::atomic_ref<int32_t>(mark_).store(0, std::memory_order_relaxed); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  int32_t& mark_;
};

// Whether the definition layer's own trace lines are wanted now: looked at
// for every item of every candidate, so it stays inline.
inline bool traceOn(MDTable* t) {
  if (t->acb == nullptr) return false;
  return (g_autoResTrace.load(std::memory_order_relaxed) != 0 && markSet(t->artrc)) ||
         (g_findTrace.load(std::memory_order_relaxed) != 0 && markSet(t->fdtrc));
}

// ---------------------------------------------------------------------------
// Names and item kinds

constexpr std::size_t kUpperSize = 64;
void upperCopy(const char* name, char (&out)[kUpperSize]);
// Whether a stored name equals a name already upper-cased (ASCII letters of
// the stored name are folded).
bool nameEquals(const char* stored, const char* upper);
// The item kinds and look-ups below run for every item of every candidate
// of a search: they stay inline.
inline bool isList(const MDItemDef& d) { return (d.form & kFormCode) == kSecsFormatList && d.sz == 0; }
// A named list of variable count: every list but the anonymous one (item
// definition 0) has a count range.
inline bool isVariableList(const MDItemDef& d) { return isList(d) && d.index != 0; }
inline bool isChoice(const MDItemDef& d) { return (d.flags & kMDItemChoice) != 0; }
// The loaded item definition a work copy came from (the definition itself
// for a loaded one).
inline const MDItemDef& loadedDef(const MDTable* t, const MDItemDef& d) {
  return d.index >= 0 && d.index < t->citem ? t->items[d.index] : d;
}
// Names an element copy "%s:%d" after the loaded name, cut to 31 bytes.
void renameElement(const MDTable* t, MDItemDef& d, int32_t element);
void clearWork(MDTable* t);
// A message item's item definition, or null when its index is out of range.
inline MDItemDef* defOf(MDTable* t, const MDMssgItem& mi) {
  return mi.mno >= 0 && mi.mno < t->xitem ? &t->items[mi.mno] : nullptr;
}

// ---------------------------------------------------------------------------
// Expansion

// The list whose count a (re-)expansion changes: a source position, or every
// list of variable count with a name (upper-cased).
struct ExpandTarget {
  int32_t position = -1;
  const char* upperName = nullptr;
  int32_t count = 0;
};

// Copies message items with their item definitions to the end of the build
// area. Sources are either a loaded message, whose lists of variable count
// hold one element (the template of every element), or the message being
// built, whose lists hold their elements, recognised by depth.
class Expander {
 public:
  Expander(MDTable* t, int32_t sourceEnd, ExpandTarget target) : t_(t), end_(sourceEnd), target_(target) {}

  // Copies the item at src (with its elements) at depth; element above 0
  // renames the copy; fresh clears the exclusion marks of the copies. *next
  // receives the source position after the item.
  int32_t item(int32_t src, int32_t element, int32_t depth, bool fresh, int32_t* next) {
    MDTable* t = t_;
    if (depth > kMaxDepth || src < 0 || src >= end_) return E_INVAL;
    if (t->mmitem >= t->xmitem) return kZRSErrMDMItemsFull;
    if (t->mitem >= t->xitem) return kZRSErrMDItemsFull;
    const MDMssgItem source = t->mitems[src];
    const MDItemDef* sourceDef = defOf(t, source);
    if (sourceDef == nullptr) return E_INVAL;
    const bool loaded = src < t->cmitem;

    const int32_t at = t->mmitem++;
    const int32_t defAt = t->mitem++;
    ++t->bmsg.noi;
    MDMssgItem& mi = t->mitems[at];
    mi = source;
    mi.dp = depth;
    mi.mno = defAt;
    if (fresh) mi.e = 0;
    MDItemDef& def = t->items[defAt];
    def = *sourceDef;
    if (element > 0 && (!isList(def) || isVariableList(def))) renameElement(t, def, element);

    if (!isList(def)) {
      if (def.min == def.max) mi.nop = def.min;
      else mi.nop = mi.val[0] != nullptr && def.sz > 0 ? mi.nol[0] / def.sz : def.min;
      *next = src + 1;
      return 0;
    }

    const bool variable = isVariableList(def);
    const bool target = variable && (src == target_.position ||
                                      (target_.upperName != nullptr && nameEquals(def.name, target_.upperName)));
    int32_t count = std::max(source.nop, 0);
    int32_t produce = count;
    if (target) {
      mi.nol[0] = 1;  // the count is set
      count = std::clamp(target_.count, def.min, def.max);
      count = isChoice(def) ? def.max : std::max(count, 1);
      produce = std::max(count, 1);
    } else if (variable && source.nol[0] != 1) {
      count = isChoice(def) ? def.max : std::max(def.min, 1);
      produce = count;
    }
    mi.nop = count;

    int32_t pos = src + 1;
    int32_t r = 0;
    if (loaded) {
      if (variable) {
        // Every element is a copy of the template that follows the list.
        int32_t after = pos;
        for (int32_t k = 0; k < produce && pos < end_ && r == 0; ++k) {
          r = item(pos, target ? k + 1 : 0, depth + 1, fresh || target, &after);
        }
        pos = std::max(pos, after);
        if (pos == src + 1 && pos < end_ && r == 0) r = skip(pos, depth + 1, &pos);
      } else {
        for (int32_t k = 0; k < count && pos < end_ && r == 0; ++k) r = item(pos, 0, depth + 1, fresh, &pos);
      }
    } else if (target) {
      const int32_t first = pos;
      const bool hasFirst = first < end_ && t->mitems[first].dp > source.dp;
      int32_t after = first;
      for (int32_t k = 0; hasFirst && k < produce && r == 0; ++k) r = item(first, k + 1, depth + 1, true, &after);
      while (pos < end_ && t->mitems[pos].dp > source.dp) ++pos;
    } else {
      while (pos < end_ && t->mitems[pos].dp > source.dp && r == 0) r = item(pos, 0, depth + 1, fresh, &pos);
    }
    *next = pos;
    return r;
  }

 private:
  // Steps over a loaded item without copying it (a template not used).
  int32_t skip(int32_t src, int32_t depth, int32_t* next) {
    if (depth > kMaxDepth || src >= end_) return E_INVAL;
    const MDItemDef* def = defOf(t_, t_->mitems[src]);
    if (def == nullptr) return E_INVAL;
    int32_t pos = src + 1;
    if (isList(*def)) {
      const int32_t elements = isVariableList(*def) ? 1 : std::max(t_->mitems[src].nop, 0);
      for (int32_t k = 0; k < elements && pos < end_; ++k) {
        const int32_t r = skip(pos, depth + 1, &pos);
        if (r < 0) return r;
      }
    }
    *next = pos;
    return 0;
  }

  MDTable* t_;
  int32_t end_;
  ExpandTarget target_;
};

// Marks the elements of the list at position from element keep on (below
// count), with everything inside them, as left out. Returns the items marked.
int32_t excludeElements(MDTable* t, int32_t position, int32_t end, int32_t count, int32_t keep);
// Starts a new build area with a copy of definition index, behind the loaded
// entries or (mode bit 0) behind the received area.
int32_t expandNew(MDTable* t, uint32_t mode, int32_t index);
// Expands the message being built again with the count given to the list of
// variable count at position (in the build area): a new copy is made behind
// the current one and moved down in its place. The list stays at position.
// On failure the current copy is kept.
int32_t reexpandAt(MDTable* t, int32_t position, int32_t count);
// ---------------------------------------------------------------------------
// Building
// Bytes a file item may read and a message may hold: XMSGSIZE, or 65,536
// when the table has none.
int32_t messageLimit(const MDTable* t);
// Reads a file item's file into buf (bufSize bytes). fromOutside: the name
// came through SetItem, and must then stay inside the definition file's
// directory (-13 otherwise). Returns the element count, 0 when the file
// cannot be opened.
int32_t readItemFile(MDTable* t, const MDItemDef& def, uint8_t* buf, int32_t bufSize, const char* name, bool fromOutside);
// Writes n decimal digits of v at p.
void putDigits(uint8_t* p, int32_t v, int n);
// Length of the character at v[i] within length bytes.
int32_t valueCharLen(const uint8_t* v, int32_t i, int32_t length);
// Adds one data item of the build area to the body.
int32_t addDataItem(MDTable* t, MssgCursor* mc, void* out, const MDMssgItem& mi, const MDItemDef& def, uint8_t* scratch, int32_t scratchSize);
// Encodes the build area into out: the message's first top-level item. A
// list's count is the number of its elements that are sent.
int32_t encodeBuild(MDTable* t, void* out);
int32_t createAt(MDTable* t, uint32_t flags, int32_t size, int32_t index, const char* name);

__attribute__((format(printf, 3, 4))) void mdTrace(MDTable* t, const char* source, const char* format, ...);

// Codec work space of the calling thread: a cursor, a scratch buffer and a
// count array, kept from call to call so that building and decoding
// allocate nothing once a thread has done it before. One operation leases it
// for its length; a lease taken while the thread's space is leased already
// (an operation inside another) gets space of its own, freed at its end.
class CodecWork {
 public:
  CodecWork();
  ~CodecWork();
  CodecWork(const CodecWork&) = delete;
  CodecWork& operator=(const CodecWork&) = delete;

  struct Space;
  // The cursor; null without memory.
  MssgCursor* cursor();
  // At least size bytes (contents undefined); null without memory.
  uint8_t* scratch(std::size_t size);
  // At least n zeroed counts; null without memory.
  int32_t* counts(std::size_t n);

 private:
  Space* space_;
  bool own_;
};

// The match behind ZRSMDMssgFind and ZRSMDMssgIdentify (ZRSMDMssgFind.cpp).
int32_t findImpl(MDTable* t, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name, int32_t kind,
                 int32_t* index);

}  // namespace zrs_md
