#include "ZRSMDMssg.h"

#include "ZRSMDMssgInternal.h"
#include "ZRSCommError.h"
#include "ZRSLib.h"
#include "ZRWFile.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWSort.h"
#include "ZRWString.h"
#include "ZRWTextOut.h"
#include "ZRWTime.h"
#include "ZRWTrace.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

namespace zrs_md {

// ---------------------------------------------------------------------------
// Table basics

MDTable g_defaultTable{};

MDTable* tableOrDefault(MDTable* table) { return table != nullptr ? table : &g_defaultTable; }

// A number of the calling thread, unique in the process and never 0.
uint64_t threadTag() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t tag = next.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

int charLen(const char* p) { return 1 + ZRWLibMbTrail(p); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// First occurrence of the single-byte character c in s, never inside a
// multibyte character; null when none.
const char* findChar(const char* s, char c) {
  for (const char* p = s; *p != '\0'; p += charLen(p)) {
    if (*p == c) return p;
  }
  return nullptr;
}
char* findChar(char* s, char c) {
  return const_cast<char*>(findChar(static_cast<const char*>(s), c));
}

bool startsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix != '\0'; ++s, ++prefix) {
    auto a = static_cast<unsigned char>(*s);
    auto b = static_cast<unsigned char>(*prefix);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Reads a run of decimal digits at *p (advancing it); values beyond 32 bits
// stick at 0x7FFFFFFF. False when there is no digit.
bool readCount(const char*& p, int32_t* value) {
  if (!isDigit(*p)) return false;
  int64_t v = 0;
  while (isDigit(*p)) {
    if (v <= kMDAnyCount) v = v * 10 + (*p - '0');
    ++p;
  }
  *value = static_cast<int32_t>(std::min<int64_t>(v, kMDAnyCount));
  return true;
}

// Reads an optionally signed decimal number (leading blanks skipped); a
// missing number gives 0. Values stick at the 32-bit limits.
int32_t readSignedOrZero(const char*& p) {
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  while (isDigit(*p)) {
    if (v <= kMDAnyCount) v = v * 10 + (*p - '0');
    ++p;
  }
  v = std::min<int64_t>(v, int64_t{kMDAnyCount} + 1);
  return static_cast<int32_t>(negative ? -v : std::min<int64_t>(v, kMDAnyCount));
}

// Reads "min..max" (or "min|max" when choice is allowed and '|' follows min)
// at p, which must then end at the byte end: a missing max equals min. False
// when min is missing or something else follows. *choice tells whether '|'
// was used.
bool readRange(const char* p, bool allowChoice, char end, int32_t* min, int32_t* max, bool* choice) {
  if (!readCount(p, min)) return false;
  *max = *min;
  *choice = false;
  if (p[0] == '.' && p[1] == '.') {
    p += 2;
    if (*p != end) {
      if (!readCount(p, max)) return false;
    }
  } else if (allowChoice && *p == '|') {
    ++p;
    *choice = true;
    if (*p != end) {
      if (!readCount(p, max)) return false;
    }
  }
  return *p == end;
}

// Tells the user about a line of a definition file that was not loaded: the
// file, the line number and why, in the communication trace of the table's
// control block, tagged "MD".
void noteLine(MDTable* t, const char* source, int32_t lineNo, const char* why, const char* text) {
  ++t->cskip;
  if (t->acb == nullptr) return;
  ZRWTracePrint(source, 0, nullptr, &t->acb->trct, 0, kSkipTraceLevel, "MD", "%s(%d): line skipped: %s%s%s",
                t->file, lineNo, why, text != nullptr ? ": " : "", text != nullptr ? text : "");
}

UniqueFile openForReading(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return UniqueFile(ZRWFileOpen(path, "rb"));
}

// ---------------------------------------------------------------------------
// Loading helpers

// Empties the loaded entries and creates item definitions 0 (the anonymous
// list) and 1 (an unnamed B of one byte). -941 when there is no room for them.
int32_t startLoad(MDTable* t) {
  if (t->items != nullptr) std::fill_n(t->items, t->xitem, MDItemDef{});
  if (t->mssgs != nullptr) std::memset(t->mssgs, 0, sizeof(MDMssgDef) * static_cast<std::size_t>(t->xmssg));
  if (t->mitems != nullptr) std::memset(t->mitems, 0, sizeof(MDMssgItem) * static_cast<std::size_t>(t->xmitem));
  if (t->pool != nullptr) std::memset(t->pool, 0, static_cast<std::size_t>(t->xpool));
  t->citem = t->cmssg = t->cmitem = t->cpool = 0;
  if (t->xitem < 2) return kZRSErrMDItemsFull;
  t->items[0] = MDItemDef{};
  t->items[1] = MDItemDef{};
  t->items[1].index = 1;
  t->items[1].form = kSecsFormatBinary;
  t->items[1].sz = 1;
  t->citem = 2;
  return 0;
}

bool sameItemDef(const MDItemDef& a, const MDItemDef& b) {
  return std::memcmp(a.name, b.name, sizeof a.name) == 0 && a.flags == b.flags && a.form == b.form &&
         a.sz == b.sz && a.min == b.min && a.max == b.max;
}

// Index of an identical item definition, or of a new one; -941 when full.
int32_t shareItemDef(MDTable* t, const MDItemDef& def) {
  for (int32_t i = 2; i < t->citem; ++i) {
    if (sameItemDef(t->items[i], def)) return i;
  }
  if (t->citem >= t->xitem) return kZRSErrMDItemsFull;
  const int32_t index = t->citem++;
  t->items[index] = def;
  t->items[index].index = index;
  return index;
}

// Index of a new item definition; -941 when full.
int32_t addItemDef(MDTable* t, const MDItemDef& def) {
  if (t->citem >= t->xitem) return kZRSErrMDItemsFull;
  const int32_t index = t->citem++;
  t->items[index] = def;
  t->items[index].index = index;
  return index;
}

MDItemDef makeItemDef(const char* name, uint32_t flags, uint32_t form, int32_t sz, int32_t min,
                      int32_t max) {
  MDItemDef def{};
  ZRWStringCopyN(def.name, name, sizeof def.name);
  def.flags = flags;
  def.form = form;
  def.sz = sz;
  def.min = min;
  def.max = max;
  return def;
}

MDItemDef typedItemDef(const char* name, int32_t type, int32_t min, int32_t max) {
  const SecsFormat& format = SecsFormatTable[static_cast<std::size_t>(type & 0xFFFF)];
  const uint32_t form = ZRSMssgForm(format.code, static_cast<uint32_t>(type) >> 16);
  return makeItemDef(name, 0, form, format.size, min, max);
}

// Takes bytes of the pool for a value; -944 when they do not fit.
int32_t takePool(MDTable* t, int64_t bytes, uint8_t** at) {
  if (bytes < 0 || bytes > static_cast<int64_t>(t->xpool) - t->cpool) return kZRSErrMDPoolFull;
  *at = t->pool + t->cpool;
  t->cpool += static_cast<int32_t>(bytes);
  return 0;
}

// Splits a line into tokens: blanks and commas outside double quotes separate
// tokens, quotes group and are dropped, a backslash makes the next character
// literal. At most kMDMaxFields tokens of up to kMDFieldSize - 1 bytes.
int32_t splitFields(const char* line, MDFields* fields) {
  char work[kLineBufSize];
  ZRWStringCopyN(work, line, sizeof work);
  ZRWStringSplitTokens(kZRWFieldSep, work);
  fields->count = ZRWStringSplitFixed(kZRWFieldSep, work, &fields->field[0][0], kMDMaxFields, kMDFieldSize);
  return fields->count;
}

// Whether text holds the ASCII letter c as a character of its own.
bool hasLetter(const char* text, char c) { return findChar(text, c) != nullptr; }

uint32_t atFlags(const char* text) {
  uint32_t at = 0;
  if (hasLetter(text, 'H')) at |= kMDAtHost;
  if (hasLetter(text, 'E')) at |= kMDAtEquip;
  if (hasLetter(text, 'D')) at |= kMDAtDefault;
  if (hasLetter(text, 'W')) at |= kMDAtWait;
  return at;
}

// Stream and function of a header token "S<stream>F<function>"; false when
// either is missing or out of range (stream 1-127, function 0-255).
bool headerStreamFunction(const char* token, int32_t* sf) {
  const char* f = findChar(token, 'F');
  if (f == nullptr || token[0] == '\0') return false;
  const char* p = token + charLen(token);
  int32_t stream = 0;
  int32_t function = 0;
  if (!readCount(p, &stream)) return false;
  p = f + 1;
  if (!readCount(p, &function)) return false;
  if (stream < 1 || stream > 127 || function > 255) return false;
  *sf = (stream << 8) | function;
  return true;
}

// ---------------------------------------------------------------------------
// Values

uint64_t readUnsigned(const char* text, bool* negative) {
  const char* p = text;
  while (isBlank(*p) || *p == '\n' || *p == '\r') ++p;
  *negative = false;
  if (*p == '+' || *p == '-') *negative = *p++ == '-';
  uint64_t v = 0;
  if (*p == 'x' || *p == 'X' || (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
    p += *p == '0' ? 2 : 1;
    for (;; ++p) {
      int d;
      if (isDigit(*p)) d = *p - '0';
      else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
      else break;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
  } else {
    for (; isDigit(*p); ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  return v;
}

uint64_t readWrapped(const char* text) {
  if (text == nullptr) return 0;
  bool negative = false;
  const uint64_t v = readUnsigned(text, &negative);
  return negative ? ~v + 1 : v;
}

// A file item: its values are file names whose contents are sent.
bool isFileItem(const MDItemDef& def) {
  return (def.flags & kMDItemFile) != 0 || startsWithNoCase(def.name, "@FILE");
}

// A decimal floating-point number, read the same way whatever the process's
// locale (a window toolkit may set one whose decimal point is a comma); 0
// when the text holds none.
double readDouble(const char* text) {
  const char* p = text;
  while (isBlank(*p)) ++p;
  if (*p == '+') ++p;
  double d = 0;
  const auto result = std::from_chars(p, p + std::strlen(p), d);
  return result.ec == std::errc() ? d : 0.0;
}

bool isTextForm(uint32_t code) {
  return code == kSecsFormatAscii || code == kSecsFormatJis8 || code == kSecsFormatText2;
}

// Stores one element text at dst as the element of format code (size bytes).
void storeElement(uint8_t* dst, uint32_t code, int32_t size, const char* text) {
  switch (code) {
    case kSecsFormatBoolean: {
      dst[0] = text[0] == 'T' ? 1 : 0;
      return;
    }
    case kSecsFormatF8: {
      const double d = readDouble(text);
      std::memcpy(dst, &d, sizeof d);
      return;
    }
    case kSecsFormatF4: {
      const auto f = static_cast<float>(readDouble(text));
      std::memcpy(dst, &f, sizeof f);
      return;
    }
    case kSecsFormatI8: {
      const int64_t v = ZRSMDMssgTextToInt64(text);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case kSecsFormatU8: {
      const uint64_t v = ZRSMDMssgTextToUInt64(text);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case kSecsFormatI1:
    case kSecsFormatI2:
    case kSecsFormatI4: {
      const int32_t v = ZRSMDMssgTextToInt(text);
      if (size == 1) {
        const auto b = static_cast<int8_t>(v);
        std::memcpy(dst, &b, 1);
      } else if (size == 2) {
        const auto h = static_cast<int16_t>(v);
        std::memcpy(dst, &h, 2);
      } else {
        std::memcpy(dst, &v, 4);
      }
      return;
    }
    default: {  // B, U1, U2, U4
      const uint32_t v = ZRSMDMssgTextToUInt(text);
      if (size == 1) {
        const auto b = static_cast<uint8_t>(v);
        std::memcpy(dst, &b, 1);
      } else if (size == 2) {
        const auto h = static_cast<uint16_t>(v);
        std::memcpy(dst, &h, 2);
      } else {
        std::memcpy(dst, &v, 4);
      }
      return;
    }
  }
}

void trimBlanks(char* s) {
  ZRWStringTrimRight(s);
  ZRWStringTrimLeft(s);
}

// Number of comma-separated elements of a value, at most kMaxElements.
int32_t countElements(const char* token) {
  int32_t n = 1;
  for (const char* p = token; *p != '\0' && n < kMaxElements; p += charLen(p)) {
    if (*p == ',') ++n;
  }
  return n;
}

// Copies the element at p (up to the next comma) into out, cut to
// kElementSize - 1 bytes and trimmed; returns the start of the next element.
const char* takeElement(const char* p, char* out) {
  std::size_t w = 0;
  while (*p != '\0' && *p != ',') {
    const auto n = static_cast<std::size_t>(charLen(p));
    if (w + n < static_cast<std::size_t>(kElementSize)) {
      std::memcpy(out + w, p, n);
      w += n;
    }
    p += n;
  }
  out[w] = '\0';
  trimBlanks(out);
  return *p == ',' ? p + 1 : p;
}

// Stores a file name (with its NUL) as the value of a slot.
int32_t storeFileName(MDTable* t, const char* name, MDMssgItem* mi, int32_t slot) {
  const auto n = static_cast<int64_t>(std::strlen(name)) + 1;
  uint8_t* at = nullptr;
  const int32_t r = takePool(t, n, &at);
  if (r < 0) return r;
  std::memcpy(at, name, static_cast<std::size_t>(n));
  mi->nol[slot] = static_cast<int32_t>(n);
  mi->val[slot] = at;
  return 0;
}

// ---------------------------------------------------------------------------
// Sorting

ZRWSortKey sortKey(int32_t type, int32_t offset, int32_t length) {
  return ZRWSortKey{type, 1, offset, length};
}

// ---------------------------------------------------------------------------
// CSV

// Copies the first kCsvCells cells of a split row, trimmed and upper-cased,
// into cells; returns the number of cells up to the last non-empty one.
int32_t csvCells(const char* row, MDFields* cells) {
  ZRWStringSplitFixed(kZRWFieldSep, row, &cells->field[0][0], kCsvCells, kMDFieldSize);
  int32_t count = 0;
  for (int32_t i = 0; i < kCsvCells; ++i) {
    trimBlanks(cells->field[i]);
    ZRWStringUpper(cells->field[i]);
    if (cells->field[i][0] != '\0') count = i + 1;
  }
  cells->count = count;
  return count;
}

// Stream and function of a CSV cell "S<stream>F<function>"; a missing number
// counts as 0. False when the cell has no such form or is out of range.
bool csvStreamFunction(const char* cell, int32_t* sf) {
  const char* p = cell;
  while (isBlank(*p)) ++p;
  if (*p != 'S') return false;
  ++p;
  const int32_t stream = readSignedOrZero(p);
  if (*p != 'F') return false;
  ++p;
  const int32_t function = readSignedOrZero(p);
  if (stream < 1 || stream > 127 || function < 0 || function > 255) return false;
  *sf = (stream << 8) | function;
  return true;
}

// Index of the first item definition (from 2 on) named name; -1 when none.
int32_t findItemByName(const MDTable* t, const char* name) {
  for (int32_t i = 2; i < t->citem; ++i) {
    if (std::strncmp(t->items[i].name, name, kMDNameSize) == 0) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Dump

void dumpValue(std::FILE* out, const MDItemDef& def, const MDMssgItem& mi, int32_t slot) {
  std::fputs(" >", out);
  const uint8_t* v = mi.val[slot];
  const int32_t len = mi.nol[slot];
  if (v == nullptr || len <= 0) {
    if (isTextForm(def.form & kFormCode) || isFileItem(def)) std::fputc('.', out);
    return;
  }
  const uint32_t code = def.form & kFormCode;
  if (isFileItem(def) || isTextForm(code)) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(v, 0, static_cast<std::size_t>(len)));
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - v) : static_cast<std::size_t>(len);
    std::fwrite(v, 1, n, out);
    std::fputc('.', out);
    return;
  }
  const int32_t size = def.sz;
  if (size <= 0) return;
  for (int32_t i = 0; i + size <= len; i += size) {
    if (i > 0) std::fputc(',', out);
    char text[64];
    ZRSMssgElementText(text, sizeof text, code, v + i, kSecsElementDump);
    std::fputs(text, out);
  }
}

const char* rangeSeparator(const MDItemDef& def) {
  return (def.flags & kMDItemChoice) != 0 ? "| " : "..";
}

void dumpMessage(std::FILE* out, const MDTable* t, int32_t index, const MDMssgDef& m) {
  std::fprintf(out, "%4d:%-18.31s ( mno) e dp sf  :0x%04x  at:0x%02x   noi:%6d ino:%4d\n", index, m.name,
               static_cast<uint32_t>(m.sf), m.at, m.noi, m.ino);
  if (m.ino < 0 || m.noi <= 0) return;
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->xmitem));
  for (int32_t k = m.ino; k < end; ++k) {
    const MDMssgItem& mi = t->mitems[k];
    static const MDItemDef kNone{};
    const MDItemDef& def = mi.mno >= 0 && mi.mno < t->xitem ? t->items[mi.mno] : kNone;
    const uint32_t code = def.form & kFormCode;
    char label[96];
    const bool isList = code == kSecsFormatList && def.sz == 0;
    if (isList) {
      if (mi.mno == 0) {
        std::snprintf(label, sizeof label, "L,%d", mi.nop);
      } else if (def.min == 0 && def.max == kMDAnyCount) {
        std::snprintf(label, sizeof label, "L,N");
      } else {
        std::snprintf(label, sizeof label, "L,%d%s%d", def.min, (def.flags & kMDItemChoice) != 0 ? "|" : "..",
                      def.max);
      }
      if (mi.mno != 0 && def.name[0] != '\0') {
        ZRWStringCatN(label, ",", sizeof label);
        ZRWStringCatN(label, def.name, sizeof label);
      }
    } else {
      ZRWStringCopyN(label, def.name, sizeof label);
    }
    for (int32_t slot = 0; slot < kMDValueSlots; ++slot) {
      if (slot > 0 && mi.val[slot] == nullptr) continue;
      if (slot == 0) {
        std::fprintf(out, "  %4d:%-16s (%4d) %s %2d form:%2d.%03o  sz:%2d  nop:%2d:%2d%s%2d nol:%4d", k - m.ino,
                     label, mi.mno, mi.e != 0 ? "X" : " ", mi.dp, def.form >> 16, code, def.sz, mi.nop, def.min,
                     rangeSeparator(def), def.max, mi.nol[0]);
      } else {
        std::fprintf(out, "%-76s", "");
      }
      if (!isList) dumpValue(out, def, mi, slot);
      std::fputc('\n', out);
    }
  }
}

}  // namespace zrs_md

using namespace zrs_md;

// ---------------------------------------------------------------------------
// Small public pieces

int32_t ZRSMDMssgCheckTag(const MDTable* table) {
  const MDTable* t = table != nullptr ? table : &g_defaultTable;
  return t->op == kZRSWTag ? 0 : E_BADF;
}

int32_t ZRSMDMssgFormatIndex(uint32_t code) { return ZRSMssgFormatIndex(code & kFormCode); }

int32_t ZRSMDMssgTextToInt(const char* text) { return static_cast<int32_t>(static_cast<uint32_t>(readWrapped(text))); }

uint32_t ZRSMDMssgTextToUInt(const char* text) { return static_cast<uint32_t>(readWrapped(text)); }

int64_t ZRSMDMssgTextToInt64(const char* text) { return static_cast<int64_t>(readWrapped(text)); }

uint64_t ZRSMDMssgTextToUInt64(const char* text) { return readWrapped(text); }

int32_t ZRSMDMssgStripComment(char* line, char* rest, int32_t state) {
  if (rest != nullptr) rest[0] = '\0';
  if (line == nullptr) return state;
  if (state < 0 || state > 2) state = 0;
  std::size_t r = 0;
  std::size_t w = 0;
  bool quoted = false;
  while (line[r] != '\0') {
    const auto n = static_cast<std::size_t>(charLen(line + r));
    const char c = line[r];
    if (state == 0) {
      if (quoted) {
        if (n == 1 && c == '\\' && line[r + 1] != '\0') {
          const auto m = static_cast<std::size_t>(charLen(line + r + 1));
          std::memmove(line + w, line + r, 1 + m);
          w += 1 + m;
          r += 1 + m;
          continue;
        }
        if (n == 1 && c == '"') quoted = false;
      } else if (n == 1 && c == '"') {
        quoted = true;
      } else if (n == 1 && c == '/' && line[r + 1] == '/') {
        if (rest != nullptr) {
          std::memmove(rest, line + r + 2, std::strlen(line + r + 2) + 1);
          trimBlanks(rest);
        }
        break;
      } else if (n == 1 && c == '/' && line[r + 1] == '*') {
        state = 1;
        r += 2;
        continue;
      }
      std::memmove(line + w, line + r, n);
      w += n;
      r += n;
      continue;
    }
    if (state == 1) {
      if (n == 1 && c == '*') state = 2;
    } else {  // state 2: after a '*' inside a comment
      if (n == 1 && c == '/') state = 0;
      else if (!(n == 1 && c == '*')) state = 1;
    }
    r += n;
  }
  line[w] = '\0';
  return state == 2 ? 1 : state;
}

int32_t ZRSMDMssgPackItemLine(char* line) {
  if (line == nullptr) return 0;
  const char* open = findChar(line, '[');
  const char* close = open != nullptr ? findChar(open, ']') : nullptr;
  if (close == nullptr) return static_cast<int32_t>(std::strlen(line));
  std::size_t end = static_cast<std::size_t>(close - line) + 1;
  while (isBlank(line[end])) ++end;
  std::size_t w = 0;
  for (std::size_t r = 0; r < end;) {
    const auto n = static_cast<std::size_t>(charLen(line + r));
    if (n == 1 && isBlank(line[r])) {
      ++r;
      continue;
    }
    std::memmove(line + w, line + r, n);
    w += n;
    r += n;
  }
  std::memmove(line + w, line + end, std::strlen(line + end) + 1);
  return static_cast<int32_t>(std::strlen(line));
}

namespace {

// Type index of the data keyword at the start of text in the notation of a
// definition file (0 SML, 4 CSV), with the character-set digits after a
// keyword of format 022 in bits 16 and up. The list has no data keyword.
int32_t definitionType(int notation, const char* text, int32_t* keyLength) {
  if (keyLength != nullptr) *keyLength = 0;
  if (text == nullptr) return E_INVAL;
  for (int index = kSecsIndexList + 1; index < static_cast<int>(SecsFormatTable.size()); ++index) {
    const char* key = ZRSMssgFormatKeyword(notation, index);
    const std::size_t n = std::strlen(key);
    if (std::strncmp(text, key, n) != 0) continue;
    int32_t charset = 0;
    const char* p = text + n;
    if (SecsFormatTable[static_cast<std::size_t>(index)].code == kSecsFormatText2) {
      int64_t v = 0;
      while (isDigit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > 0xFFFF) return E_INVAL;
        ++p;
      }
      charset = static_cast<int32_t>(v);
    }
    if (keyLength != nullptr) *keyLength = static_cast<int32_t>(p - text);
    return index | (charset << 16);
  }
  return E_INVAL;
}

}  // namespace

int32_t ZRSMDMssgSmlType(const char* text, int32_t* keyLength) { return definitionType(0, text, keyLength); }

int32_t ZRSMDMssgCsvType(const char* text, int32_t* keyLength) { return definitionType(4, text, keyLength); }

// ---------------------------------------------------------------------------
// Values of a message item

int32_t ZRSMDMssgParseValues(MDTable* table, int32_t mode, const MDFields* values, int32_t first,
                             MDMssgItem* mitem, MDItemDef* def) {
  MDTable* t = tableOrDefault(table);
  if (values == nullptr || mitem == nullptr || def == nullptr) return E_INVAL;
  int32_t slot = 0;
  for (int32_t i = std::max(first, 0); i < values->count && slot < kMDValueSlots; ++i, ++slot) {
    const char* token = values->field[i];
    if (token[0] == '\0' || std::strcmp(token, "\"") == 0) continue;

    if (startsWithNoCase(token, "@FILENAME")) {
      const char* eq = findChar(token, '=');
      if (eq == nullptr) continue;
      def->flags |= kMDItemFile;
      char name[kMDFieldSize];
      ZRWStringCopyN(name, eq + 1, sizeof name);
      trimBlanks(name);
      std::size_t n = std::strlen(name);
      if (n > 0 && name[n - 1] == '"') name[--n] = '\0';
      const char* start = name[0] == '"' ? name + 1 : name;
      const int32_t r = storeFileName(t, start, mitem, slot);
      if (r < 0) return r;
      continue;
    }
    if (isFileItem(*def)) {
      const int32_t r = storeFileName(t, token, mitem, slot);
      if (r < 0) return r;
      continue;
    }

    const uint32_t code = def->form & kFormCode;
    const bool fixed = def->min == def->max;
    if (isTextForm(code)) {
      const auto given = static_cast<int64_t>(std::strlen(token));
      const int64_t len = fixed ? def->min : std::max<int64_t>(given, def->min);
      uint8_t* at = nullptr;
      const int32_t r = takePool(t, len, &at);
      if (r < 0) return r;
      const int64_t copied = std::min(given, len);
      std::memcpy(at, token, static_cast<std::size_t>(copied));
      std::memset(at + copied, ' ', static_cast<std::size_t>(len - copied));
      mitem->nol[slot] = static_cast<int32_t>(len);
      mitem->val[slot] = at;
      if (slot == 0) mitem->nop = static_cast<int32_t>(len);
      continue;
    }
    if (def->sz <= 0) continue;  // a list takes no values

    // Numbers, B and T: the elements are separated by commas.
    const int32_t given = countElements(token);
    const bool pairs = mode == 1 && (code == kSecsFormatI8 || code == kSecsFormatU8);
    const int32_t numbers = pairs ? (given + 1) / 2 : given;
    const int64_t count = fixed ? def->min : numbers;
    uint8_t* at = nullptr;
    const int32_t r = takePool(t, count * def->sz, &at);
    if (r < 0) return r;
    std::memset(at, 0, static_cast<std::size_t>(count * def->sz));
    const int64_t stored = std::min<int64_t>(count, numbers);
    const char* next = token;
    char element[kElementSize];
    for (int64_t k = 0; k < stored; ++k) {
      uint8_t* dst = at + k * def->sz;
      next = takeElement(next, element);
      if (pairs) {
        const uint64_t high = ZRSMDMssgTextToUInt(element);
        uint64_t low = 0;
        if (2 * k + 1 < given) {
          next = takeElement(next, element);
          low = ZRSMDMssgTextToUInt(element);
        }
        const uint64_t v = (high << 32) | low;
        std::memcpy(dst, &v, sizeof v);
      } else {
        storeElement(dst, code, def->sz, element);
      }
    }
    mitem->nol[slot] = static_cast<int32_t>(count * def->sz);
    mitem->val[slot] = at;
    if (slot == 0) mitem->nop = static_cast<int32_t>(count);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dump

int32_t ZRSMDMssgDump(MDTable* table, uint32_t mode, std::FILE* file) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return ZRSCommNormError(E_BADF);
  std::FILE* out = file != nullptr ? file : stdout;
  mode &= 0x3;
  std::fputs("\n[TABLE SIZE]\n", out);
  std::fprintf(out, "#of item         :%8d ..%8d,%8d\n", t->citem, t->mitem, t->aitem);
  std::fprintf(out, "#of messgae      :%8d\n", t->cmssg);
  std::fprintf(out, "#of message item :%8d ..%8d,%8d\n", t->cmitem, t->mmitem, t->amitem);
  std::fprintf(out, "#of pool bytes   :%8d ..%8d,%8d\n", t->cpool, t->mpool, t->apool);
  if (mode == kMDDumpAll) {
    std::fputs("\n[ITEM]\n", out);
    for (int32_t i = 0; i < t->citem; ++i) {
      const MDItemDef& d = t->items[i];
      std::fprintf(out, "%4d:%-30.31s form:%2d.%03o   sz:%d  nop:%5d%s%2d\n", i, d.name, d.form >> 16,
                   d.form & kFormCode, d.sz, d.min, rangeSeparator(d), d.max == kMDAnyCount ? 0 : d.max);
    }
  }
  std::fprintf(out, "\n[MSSG(%d)]\n", static_cast<int>(mode));
  if (mode == kMDDumpAll) {
    for (int32_t i = 0; i < t->cmssg; ++i) {
      if (i > 0) std::fputc('\n', out);
      dumpMessage(out, t, i, t->mssgs[i]);
    }
  } else if (mode == kMDDumpBuilt) {
    dumpMessage(out, t, t->ment, t->bmsg);
  } else {
    dumpMessage(out, t, 0, t->rmsg);
  }
  std::fflush(out);
  return 0;
}

// ---------------------------------------------------------------------------
// Lifetime

int32_t ZRSMDMssgInit(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
  if (acb == nullptr) return E_INVAL;
  *t = MDTable{};
  t->op = kZRSWTag;
  t->acb = acb;
  t->secsmode = acb->secsmode;
  t->devmode = acb->devmode;
  t->xmsgsize = acb->xmsgsize;
  t->xitem = std::max(acb->mdmxitem, 0);
  t->xmssg = std::max(acb->mdmxmssg, 0);
  t->xmitem = std::max(acb->mdmxmitem, 0);
  t->xpool = std::max(acb->mdmxpool, 0);
  ZRWStringCopyN(t->file, file != nullptr && file[0] != '\0' ? file : acb->mdmssg, sizeof t->file);
  t->items = new (std::nothrow) MDItemDef[static_cast<std::size_t>(t->xitem)]();
  t->mssgs = new (std::nothrow) MDMssgDef[static_cast<std::size_t>(t->xmssg)]();
  t->mitems = new (std::nothrow) MDMssgItem[static_cast<std::size_t>(t->xmitem)]();
  t->pool = new (std::nothrow) uint8_t[static_cast<std::size_t>(t->xpool)]();
  if (t->items == nullptr || t->mssgs == nullptr || t->mitems == nullptr || t->pool == nullptr) return E_NOMEM;
  if ((flags & kMDCallerLock) != 0) ZRSLibLockInit(&t->lock, 0);
  return 0;
}

int32_t ZRSMDMssgRelease(MDTable* table, uint32_t flags) {
  MDTable* t = tableOrDefault(table);
  if (t->op != kZRSWTag) return 0;
  const bool locked = t->lock.initialised != 0 && (flags & kMDCallerLock) == 0;
  // The arrays are freed under the lock, so that no build, find or
  // identification is still using them; one that waited for the lock finds
  // the table closed.
  int32_t levels = 0;
  if (locked && ZRSLibLock(&t->lock, 0) == 0) ++levels;
  if (levels > 0 && std::atomic_ref<uint64_t>(t->xlkowner).load(std::memory_order_acquire) == threadTag()) {
    ++levels;  // this thread's own operation still held it
  }
  std::atomic_ref<uint32_t>(t->op).store(0, std::memory_order_release);
  delete[] t->items;
  delete[] t->mssgs;
  delete[] t->mitems;
  delete[] t->pool;
  t->items = nullptr;
  t->mssgs = nullptr;
  t->mitems = nullptr;
  t->pool = nullptr;
  t->xlkf = kMDLockNone;
  std::atomic_ref<uint64_t>(t->xlkowner).store(0, std::memory_order_release);
  for (; levels > 0; --levels) ZRSLibUnlock(&t->lock, 0);
  if (t->lock.initialised != 0) ZRSLibLockDelete(&t->lock, 0);
  *t = MDTable{};
  return 0;
}

int32_t ZRSMDMssgClose(MDTable* table, uint32_t flags) { return ZRSMDMssgRelease(table, flags); }

namespace {

// The end of a load: a failure closes the table again; skipped lines are
// counted in one line of the error trace, whatever the level of the lines
// that name them one by one.
int32_t finishLoad(MDTable* t, int32_t r, const char* source) {
  const int32_t skipped = ZRSMDMssgCheckTag(t) == 0 ? t->cskip : 0;
  char line[kZRSPathSize + 96] = {};
  if (skipped > 0 && t->acb != nullptr) {
    std::snprintf(line, sizeof line, "SECS Message define file (%s): lines skipped: %d", t->file, skipped);
  }
  ControlBlock* acb = t->acb;
  if (r < 0) {
    ZRSMDMssgRelease(t, kMDCallerLock);
  } else {
    ZRSMDMssgSortItems(t);
  }
  if (line[0] != '\0') ZRSLibErrorLine(acb, source, 0, "MD", line);
  return r < 0 ? ZRSCommNormError(r) : 0;
}

}  // namespace

int32_t ZRSMDMssgOpenSml(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
  ZRSMDMssgInstallHooks();
  int32_t r = ZRSMDMssgInit(t, flags, acb, file);
  if (r < 0) return finishLoad(t, r, kSmlSource);
  return finishLoad(t, ZRSMDMssgReadSml(t), kSmlSource);
}

int32_t ZRSMDMssgOpenCsv(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
  ZRSMDMssgInstallHooks();
  int32_t r = ZRSMDMssgInit(t, flags, acb, file);
  if (r < 0) return finishLoad(t, r, kCsvSource);
  return finishLoad(t, ZRSMDMssgReadCsv(t), kCsvSource);
}

int32_t ZRSMDMssgOpen(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  const bool named = file != nullptr && file[0] != '\0';
  if (acb != nullptr && !named) {
    flags = (flags & ~kMDFormatMask) | ((acb->trcttype >> 8) & kMDFormatMask);
  }
  const char* path = named ? file : (acb != nullptr ? acb->mdmssg : nullptr);
  uint32_t format = flags & kMDFormatMask;
  if (path != nullptr) {
    const char* ext = ZRWStringExtension(path);
    if (std::strlen(ext) <= 6) {
      if (startsWithNoCase(ext, "sml") && ext[3] == '\0') format = 0;
      else if (startsWithNoCase(ext, "csv") && ext[3] == '\0') format = kMDFormatCsv;
    }
  }
  flags &= ~kMDFormatMask;
  return format == kMDFormatCsv ? ZRSMDMssgOpenCsv(table, flags, acb, file)
                                : ZRSMDMssgOpenSml(table, flags, acb, file);
}

// ===========================================================================
// Work areas: building, matching, the automatic reply and the handles

namespace zrs_md {

// ---------------------------------------------------------------------------
// Threads and the table lock

uint64_t lockOwner(MDTable* t) { return std::atomic_ref<uint64_t>(t->xlkowner).load(std::memory_order_acquire); }

void setLockOwner(MDTable* t, uint64_t owner) {
  std::atomic_ref<uint64_t>(t->xlkowner).store(owner, std::memory_order_release);
}

bool isOpen(MDTable* t) { return std::atomic_ref<uint32_t>(t->op).load(std::memory_order_acquire) == kZRSWTag; }

// Takes the table lock for an operation of a kind (kMDLock*) unless the
// caller takes care of it or the table has none. A thread that holds the
// lock already for an operation of its own hands it on to the new one, which
// replaces that operation's work anyway. 0, or -9 when the table was closed
// while this thread waited.
int32_t acquire(MDTable* t, uint32_t flags, int32_t kind) {
  if ((flags & kMDCallerLock) != 0 || t->lock.initialised == 0) return 0;
  const uint64_t me = threadTag();
  if (lockOwner(t) == me) {
    t->xlkf = kind;
    return 0;
  }
  if (ZRSLibLock(&t->lock, 0) != 0) return E_BADF;
  if (!isOpen(t)) {
    ZRSLibUnlock(&t->lock, 0);
    return E_BADF;
  }
  setLockOwner(t, me);
  t->xlkf = kind;
  return 0;
}

// Whether the calling thread may end an operation of a kind: it holds the
// lock for it, or the lock is not the table's business in this call.
bool ownsOperation(MDTable* t, uint32_t flags, int32_t kind) {
  if ((flags & kMDCallerLock) != 0 || t->lock.initialised == 0) return true;
  return lockOwner(t) == threadTag() && t->xlkf == kind;
}

// Releases the lock held by this thread for an operation of a kind; a lock
// held by another thread or for another operation is left alone.
void release(MDTable* t, uint32_t flags, int32_t kind) {
  if ((flags & kMDCallerLock) != 0 || t->lock.initialised == 0) return;
  if (lockOwner(t) != threadTag() || t->xlkf != kind) return;
  t->xlkf = kMDLockNone;
  setLockOwner(t, 0);
  ZRSLibUnlock(&t->lock, 0);
}

// ---------------------------------------------------------------------------
// Trace lines of the definition layer

std::atomic<int32_t> g_autoResTrace{0};
std::atomic<int32_t> g_findTrace{0};

__attribute__((format(printf, 3, 4))) void mdTrace(MDTable* t, const char* source, const char* format, ...) {
  if (!traceOn(t)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZRWTracePrint(source, 0, nullptr, &t->acb->trct, 0, kTraceLevel, "MD", "%s", text);
}

void upperCopy(const char* name, char (&out)[kUpperSize]) {
  ZRWStringCopyN(out, name != nullptr ? name : "", sizeof out);
  ZRWStringUpper(out);
}

// Whether a stored name equals a name already upper-cased (ASCII letters of
// the stored name are folded).
bool nameEquals(const char* stored, const char* upper) {
  char s[kUpperSize];
  upperCopy(stored, s);
  return std::strcmp(s, upper) == 0;
}

// Names an element copy "%s:%d" after the loaded name, cut to 31 bytes.
void renameElement(const MDTable* t, MDItemDef& d, int32_t element) {
  // Every element of every candidate is named on each search: no printf.
  char text[kUpperSize];
  ZRWTextOut(text, sizeof text).Str(loadedDef(t, d).name).Char(':').Dec(element);
  ZRWStringCopyN(d.name, text, sizeof d.name);
}

void clearWork(MDTable* t) {
  t->ment = 0;
  t->mitem = t->mmitem = t->mpool = 0;
  t->aitem = t->amitem = t->apool = 0;
  t->bmsg = MDMssgDef{};
  t->rmsg = MDMssgDef{};
  t->pip = 0;
}

// Marks the elements of the list at position from element keep on (below
// count), with everything inside them, as left out. Returns the items marked.
int32_t excludeElements(MDTable* t, int32_t position, int32_t end, int32_t count, int32_t keep) {
  const int32_t depth = t->mitems[position].dp;
  int32_t element = -1;
  int32_t marked = 0;
  for (int32_t p = position + 1; p < end && t->mitems[p].dp > depth; ++p) {
    if (t->mitems[p].dp == depth + 1) ++element;
    if (element >= keep && element < count) {
      t->mitems[p].e = 1;
      ++marked;
    }
  }
  return marked;
}

// Starts a new build area with a copy of definition index, behind the loaded
// entries or (mode bit 0) behind the received area.
int32_t expandNew(MDTable* t, uint32_t mode, int32_t index) {
  if (index < 0 || index >= t->cmssg) return E_NOENT;
  const MDMssgDef& m = t->mssgs[index];
  t->ment = index;
  t->bmsg = m;
  if ((mode & kMDExpandBehindReceived) != 0) {
    t->mitem = std::max(t->aitem, t->citem);
    t->mmitem = std::max(t->amitem, t->cmitem);
    t->mpool = std::max(t->apool, t->cpool);
  } else {
    t->mitem = t->citem;
    t->mmitem = t->cmitem;
    t->mpool = t->cpool;
  }
  t->bmsg.ino = t->mmitem;
  t->bmsg.noi = 0;
  if (m.noi <= 0 || m.ino < 0 || m.ino >= t->cmitem) return 0;
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->cmitem));
  Expander x(t, end, ExpandTarget{});
  int32_t next = 0;
  return x.item(m.ino, 0, 0, false, &next);
}

// Expands the message being built again with the count given to the list of
// variable count at position (in the build area): a new copy is made behind
// the current one and moved down in its place. The list stays at position.
// On failure the current copy is kept.
int32_t reexpandAt(MDTable* t, int32_t position, int32_t count) {
  const int32_t start = t->bmsg.ino;
  const int32_t noi = t->bmsg.noi;
  const int32_t end = start + noi;
  if (start < t->cmitem || noi <= 0 || position < start || position >= end) return E_INVAL;
  const MDItemDef* listDef = defOf(t, t->mitems[position]);
  if (listDef == nullptr || !isVariableList(*listDef)) return E_INVAL;
  const int32_t defStart = t->mitem - noi;
  const int32_t newStart = t->mmitem;
  const int32_t newDefStart = t->mitem;

  t->bmsg.ino = newStart;
  t->bmsg.noi = 0;
  Expander x(t, end, ExpandTarget{position, nullptr, count});
  int32_t next = 0;
  const int32_t r = x.item(start, 0, 0, false, &next);
  if (r < 0) {
    t->bmsg.ino = start;
    t->bmsg.noi = noi;
    t->mmitem = end;
    t->mitem = defStart + noi;
    return r;
  }

  const int32_t newEnd = t->mmitem;
  const int32_t target = newStart + (position - start);
  MDMssgItem& list = t->mitems[target];
  const MDItemDef& def = t->items[list.mno];
  const int32_t kept = std::max(count, 0);
  if (isChoice(def)) {
    if (count < loadedDef(t, def).max) {
      excludeElements(t, target, newEnd, kMDAnyCount, kept);
      list.nop = kept;
    }
  } else if (count <= 0) {
    excludeElements(t, target, newEnd, kMDAnyCount, 0);
    list.nop = 0;
  }

  const int32_t n = t->bmsg.noi;
  std::copy(t->mitems + newStart, t->mitems + newStart + n, t->mitems + start);
  std::copy(t->items + newDefStart, t->items + newDefStart + n, t->items + defStart);
  const int32_t shift = newDefStart - defStart;
  for (int32_t k = start; k < start + n; ++k) t->mitems[k].mno -= shift;
  t->bmsg.ino = start;
  t->mmitem = start + n;
  t->mitem = defStart + n;
  return 0;
}

// ---------------------------------------------------------------------------
// Building

// Bytes a file item may read and a message may hold: XMSGSIZE, or 65,536
// when the table has none.
int32_t messageLimit(const MDTable* t) { return t->xmsgsize > 0 ? t->xmsgsize : kScratchSize; }

// Reads a file item's file into buf (bufSize bytes). fromOutside: the name
// came through SetItem, and must then stay inside the definition file's
// directory (-13 otherwise). Returns the element count, 0 when the file
// cannot be opened.
int32_t readItemFile(MDTable* t, const MDItemDef& def, uint8_t* buf, int32_t bufSize, const char* name,
                     bool fromOutside) {
  if (def.sz <= 0 || buf == nullptr) return 0;
  const uint32_t code = def.form & kFormCode;
  const int64_t limit =
      std::min<int64_t>({int64_t{def.sz} * std::max(def.max, 0), messageLimit(t), int64_t{bufSize}});
  std::memset(buf, isTextForm(code) ? ' ' : 0, static_cast<std::size_t>(std::max<int64_t>(limit, 0)));
  if (name == nullptr || name[0] == '\0') return 0;

  // Definition files may use backslashes in the paths they name.
  char file[260];
  ZRWStringCopyN(file, name, sizeof file);
  ZRWStringToSlash(file);
  char dir[260];
  ZRWStringCopyN(dir, ZRWStringDirName(t->file), sizeof dir);
  ZRWStringToSlash(dir);
  ZRWStringPathNormalize(dir);
  char path[260];
  ZRSLibMakePath(path, sizeof path, dir, file);
  if (fromOutside && !ZRWStringPathInside(dir, path)) return E_ACCES;

  UniqueFile in = openForReading(path);
  if (in == nullptr) return 0;
  const std::size_t got = std::fread(buf, 1, static_cast<std::size_t>(std::max<int64_t>(limit, 0)), in.get());
  if (std::ferror(in.get()) != 0) return 0;  // a directory, or a read that failed
  int32_t count = static_cast<int32_t>(got / static_cast<std::size_t>(def.sz));
  if (count < def.min && int64_t{def.min} * def.sz <= messageLimit(t)) count = def.min;
  return count;
}

// Writes n decimal digits of v at p.
void putDigits(uint8_t* p, int32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
}

// Length of the character at v[i] within length bytes.
int32_t valueCharLen(const uint8_t* v, int32_t i, int32_t length) {
  char probe[8] = {};
  const int32_t n = std::min(length - i, 7);
  std::memcpy(probe, v + i, static_cast<std::size_t>(n));
  return std::min(1 + ZRWLibMbTrail(probe), n);
}

// Adds one data item of the build area to the body.
int32_t addDataItem(MDTable* t, MssgCursor* mc, void* out, const MDMssgItem& mi, const MDItemDef& def,
                    uint8_t* scratch, int32_t scratchSize) {
  if (def.sz <= 0) return E_INVAL;
  if (isFileItem(def)) {
    const char* name = nullptr;
    char nameCopy[260] = "";
    if (mi.val[0] != nullptr && mi.nol[0] > 0) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(mi.nol[0]), sizeof nameCopy - 1);
      std::memcpy(nameCopy, mi.val[0], n);
      nameCopy[n] = '\0';
      name = nameCopy;
    }
    // A value behind the loaded pool was set by SetItem, from outside text.
    const bool fromOutside = mi.val[0] != nullptr && mi.val[0] >= t->pool + t->cpool;
    const int32_t count = readItemFile(t, def, scratch, scratchSize, name, fromOutside);
    if (count < 0) return count;
    return ZRSMssgAddItem(mc, kMssgConvertText, out, def.form, count, scratch);
  }
  const uint32_t code = def.form & kFormCode;
  const int64_t bytes = int64_t{std::max(mi.nop, 0)} * def.sz;
  if (bytes + 1 > scratchSize) return E_NOSPC;
  const int64_t copied = mi.val[0] != nullptr ? std::min<int64_t>(bytes, std::max(mi.nol[0], 0)) : 0;
  if (copied > 0) std::memcpy(scratch, mi.val[0], static_cast<std::size_t>(copied));
  std::memset(scratch + copied, 0, static_cast<std::size_t>(bytes - copied + 1));
  if (mi.val[0] != nullptr) ZRSMDMssgFillTime(t, &def, scratch, static_cast<int32_t>(bytes));
  int32_t count = std::max(mi.nop, 0);
  if (code == kSecsFormatText2 && def.min != def.max) {
    int32_t cut = count;
    if (def.max > 0) cut = std::min(cut, def.max - 1);
    scratch[cut] = 0;
    count = 0;
  }
  return ZRSMssgAddItem(mc, kMssgConvertText, out, def.form, count, scratch);
}

// ---------------------------------------------------------------------------
// Codec work space

struct CodecWork::Space {
  std::unique_ptr<MssgCursor> cursor;
  std::unique_ptr<uint8_t[]> scratch;
  std::size_t scratchSize = 0;
  std::unique_ptr<int32_t[]> counts;
  std::size_t countsSize = 0;
  bool leased = false;
};

namespace {
thread_local CodecWork::Space t_codecWork;
}  // namespace

CodecWork::CodecWork() : space_(&t_codecWork), own_(t_codecWork.leased) {
  if (own_) {
    space_ = new (std::nothrow) Space;
  } else {
    t_codecWork.leased = true;
  }
}

CodecWork::~CodecWork() {
  if (own_) {
    delete space_;
  } else {
    t_codecWork.leased = false;
  }
}

MssgCursor* CodecWork::cursor() {
  if (space_ == nullptr) return nullptr;
  if (space_->cursor == nullptr) space_->cursor.reset(new (std::nothrow) MssgCursor);
  return space_->cursor.get();
}

uint8_t* CodecWork::scratch(std::size_t size) {
  if (space_ == nullptr) return nullptr;
  if (space_->scratchSize < size) {
    space_->scratch.reset();
    space_->scratchSize = 0;
    space_->scratch.reset(new (std::nothrow) uint8_t[size]);
    if (space_->scratch == nullptr) return nullptr;
    space_->scratchSize = size;
  }
  return space_->scratch.get();
}

int32_t* CodecWork::counts(std::size_t n) {
  if (space_ == nullptr) return nullptr;
  if (space_->countsSize < n) {
    space_->counts.reset();
    space_->countsSize = 0;
    space_->counts.reset(new (std::nothrow) int32_t[n]);
    if (space_->counts == nullptr) return nullptr;
    space_->countsSize = n;
  }
  std::fill_n(space_->counts.get(), n, 0);
  return space_->counts.get();
}

// Encodes the build area into out: the message's first top-level item. A
// list's count is the number of its elements that are sent.
int32_t encodeBuild(MDTable* t, void* out) {
  CodecWork work;
  const int32_t scratchSize = std::max(kScratchSize, t->xmsgsize);
  uint8_t* scratch = work.scratch(static_cast<std::size_t>(scratchSize));
  if (scratch == nullptr) return E_NOMEM;

  // Lists of variable count that nobody set are sent with their min.
  for (int32_t p = t->bmsg.ino; p < t->bmsg.ino + t->bmsg.noi; ++p) {
    const MDMssgItem& mi = t->mitems[p];
    const MDItemDef* def = defOf(t, mi);
    if (def != nullptr && isVariableList(*def) && mi.e == 0 && mi.nol[0] != 1) {
      const int32_t r = reexpandAt(t, p, def->min);
      if (r < 0) return r;
    }
  }

  const int32_t start = t->bmsg.ino;
  const int32_t noi = t->bmsg.noi;
  int32_t* counts = work.counts(static_cast<std::size_t>(std::max(noi, 0)) + 1);
  MssgCursor* mc = work.cursor();
  if (counts == nullptr || mc == nullptr) return E_NOMEM;

  // Walks the items that are sent: not left out, nor inside an item left out,
  // and within the first top-level item.
  auto walk = [&](auto&& visit) -> int32_t {
    int32_t hiddenBelow = kMDAnyCount;
    for (int32_t k = 0; k < noi; ++k) {
      const MDMssgItem& mi = t->mitems[start + k];
      if (k > 0 && mi.dp <= 0) break;
      if (mi.dp > hiddenBelow) continue;
      hiddenBelow = kMDAnyCount;
      if (mi.e != 0) {
        hiddenBelow = mi.dp;
        continue;
      }
      const int32_t r = visit(k, mi);
      if (r < 0) return r;
    }
    return 0;
  };

  int32_t open[kMaxDepth + 2];
  std::fill(std::begin(open), std::end(open), -1);
  walk([&](int32_t k, const MDMssgItem& mi) {
    const int32_t d = std::clamp(mi.dp, 0, kMaxDepth);
    if (d > 0 && open[d - 1] >= 0) ++counts[static_cast<std::size_t>(open[d - 1])];
    const MDItemDef* def = defOf(t, mi);
    if (def != nullptr && isList(*def)) open[d] = k;
    return 0;
  });

  int32_t r = ZRSMssgBuildOpen(mc, kMssgSizeGiven, out, t->xlen, int32_t{t->xmsgsize});
  if (r < 0) return r;
  r = walk([&](int32_t k, const MDMssgItem& mi) {
    const MDItemDef* def = defOf(t, mi);
    if (def == nullptr) return E_INVAL;
    if (isList(*def)) {
      return ZRSMssgAddItem(mc, 0, out, ZRSMssgForm(kSecsFormatList), counts[static_cast<std::size_t>(k)],
                            nullptr);
    }
    return addDataItem(t, mc, out, mi, *def, scratch, scratchSize);
  });
  if (r < 0) return r;
  return ZRSMssgBuildClose(mc, 0, out);
}

int32_t createAt(MDTable* t, uint32_t flags, int32_t size, int32_t index, const char* name) {
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  int32_t r = acquire(t, flags, kMDLockBuild);
  if (r < 0) return r;
  clearWork(t);
  if (index < 0) index = ZRSMDMssgFindDef(t, name);
  if (index < 0) {
    release(t, flags, kMDLockBuild);
    return E_NOENT;
  }
  r = expandNew(t, 0, index);
  if (r < 0) {
    release(t, flags, kMDLockBuild);
    return r;
  }
  t->xlen = size;
  return 0;
}

}  // namespace zrs_md

