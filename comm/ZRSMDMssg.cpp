#include "ZRSMDMssg.h"

#include "ZRSComm.h"  // the control-block handles
#include "ZRSCommError.h"
#include "ZRSLib.h"
#include "ZRWFile.h"
#include "ZRWHandleTable.h"
#include "ZRWLib.h"
#include "ZRWSort.h"
#include "ZRWString.h"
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

namespace {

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

int charLen(const char* p) { return 1 + ZRWLibMbTrail(p); }

// Type index of a keyword of the format table, -22 when none.
int32_t keywordIndex(const char* keyword) {
  for (std::size_t i = 0; i < SecsFormatTable.size(); ++i) {
    if (std::strcmp(SecsFormatTable[i].keyword, keyword) == 0) return static_cast<int32_t>(i);
  }
  return E_INVAL;
}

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

// ---------------------------------------------------------------------------
// Trace of skipped lines

// Level of the trace lines about lines of a definition file that were not
// loaded: a warning, shown at the communication trace's usual levels.
constexpr int32_t kSkipTraceLevel = 2;

// Tells the user about a line of a definition file that was not loaded: the
// file, the line number and why, in the communication trace of the table's
// control block, tagged "MD".
void noteLine(MDTable* t, const char* source, int32_t lineNo, const char* why, const char* text) {
  ++t->cskip;
  if (t->acb == nullptr) return;
  ZRWTracePrint(source, 0, nullptr, &t->acb->trct, 0, kSkipTraceLevel, "MD", "%s(%d): line skipped: %s%s%s",
                t->file, lineNo, why, text != nullptr ? ": " : "", text != nullptr ? text : "");
}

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
    const uint8_t* e = v + i;
    switch (code) {
      case kSecsFormatBinary:
        std::fprintf(out, "0x%02x", e[0]);
        break;
      case kSecsFormatBoolean:
        std::fputs(e[0] != 0 ? "T " : "F ", out);
        break;
      case kSecsFormatI1:
        std::fprintf(out, "%d", static_cast<int8_t>(e[0]));
        break;
      case kSecsFormatU1:
        std::fprintf(out, "%d", e[0]);
        break;
      case kSecsFormatI2: {
        int16_t x;
        std::memcpy(&x, e, 2);
        std::fprintf(out, "%hd", x);
        break;
      }
      case kSecsFormatU2: {
        uint16_t x;
        std::memcpy(&x, e, 2);
        std::fprintf(out, "%hu", x);
        break;
      }
      case kSecsFormatI4: {
        int32_t x;
        std::memcpy(&x, e, 4);
        std::fprintf(out, "%d", x);
        break;
      }
      case kSecsFormatU4: {
        uint32_t x;
        std::memcpy(&x, e, 4);
        std::fprintf(out, "%u", x);
        break;
      }
      case kSecsFormatI8: {
        long long x;
        std::memcpy(&x, e, 8);
        std::fprintf(out, "%lld", x);
        break;
      }
      case kSecsFormatU8: {
        unsigned long long x;
        std::memcpy(&x, e, 8);
        std::fprintf(out, "%llu", x);
        break;
      }
      case kSecsFormatF8: {
        double x;
        std::memcpy(&x, e, 8);
        std::fprintf(out, "%21.14le", x);
        break;
      }
      case kSecsFormatF4: {
        float x;
        std::memcpy(&x, e, 4);
        std::fprintf(out, "%13.6e", static_cast<double>(x));
        break;
      }
      default:
        break;
    }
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

}  // namespace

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

int32_t ZRSMDMssgSmlType(const char* text, int32_t* keyLength) {
  static constexpr const char* kKeys[] = {"B",  "T",  "A",  "J",  "K",  "M",  "I8", "I1",
                                          "I2", "I4", "F8", "F4", "U8", "U1", "U2", "U4"};
  if (keyLength != nullptr) *keyLength = 0;
  if (text == nullptr) return E_INVAL;
  for (const char* key : kKeys) {
    const std::size_t n = std::strlen(key);
    if (std::strncmp(text, key, n) != 0) continue;
    const int32_t index = keywordIndex(key);
    if (index < 0) return E_INVAL;
    int32_t charset = 0;
    const char* p = text + n;
    if (key[0] == 'K' || key[0] == 'M') {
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

int32_t ZRSMDMssgCsvType(const char* text, int32_t* keyLength) {
  static constexpr const char* kKeys[] = {"B",  "T",  "A",  "J",  "W",  "I8", "I1", "I2",
                                          "I4", "F8", "F4", "U8", "U1", "U2", "U4"};
  if (keyLength != nullptr) *keyLength = 0;
  if (text == nullptr) return E_INVAL;
  for (const char* key : kKeys) {
    const std::size_t n = std::strlen(key);
    if (std::strncmp(text, key, n) != 0) continue;
    const int32_t index = keywordIndex(key[0] == 'W' ? "K" : key);
    if (index < 0) return E_INVAL;
    int32_t charset = 0;
    const char* p = text + n;
    if (key[0] == 'W') {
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
// SML items

int32_t ZRSMDMssgParseSmlList(MDTable* table, MDFields* fields) {
  MDTable* t = tableOrDefault(table);
  if (fields == nullptr || fields->count < 1 || t->cmitem >= t->xmitem) return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  const char* token = fields->field[0];
  const char* open = findChar(token, '[');
  if (open == nullptr) return 0;  // a list needs its count
  const char* close = findChar(open, ']');
  const char* name = close != nullptr ? close + 1 : "";
  int32_t min = 0;
  int32_t max = 0;
  bool choice = false;
  if (open[1] == 'N') {
    max = kMDAnyCount;
  } else {
    const char* bar = findChar(open, '|');
    const bool barInside = bar != nullptr && (close == nullptr || bar < close);
    if (close == nullptr || !readRange(open + 1, barInside, ']', &min, &max, &choice)) return 0;
    if (max < min) return 0;
    if (min == max) {
      mi->mno = 0;
      mi->nop = min;
      return 1;
    }
  }
  const int32_t index = shareItemDef(t, makeItemDef(name, choice ? kMDItemChoice : 0, 0, 0, min, max));
  if (index < 0) return index;
  mi->mno = index;
  mi->nop = 0;
  return 1;
}

int32_t ZRSMDMssgParseSmlItem(MDTable* table, MDFields* fields, char* line) {
  MDTable* t = tableOrDefault(table);
  if (fields == nullptr || line == nullptr) return 0;
  if (t->cmitem >= t->xmitem) return kZRSErrMDMItemsFull;
  if (t->cmssg < 1) return 0;
  ZRSMDMssgPackItemLine(line);
  splitFields(line[0] == '<' ? line + 1 : line, fields);
  if (fields->count < 1) return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  *mi = MDMssgItem{};
  int32_t r = 0;
  const char* token = fields->field[0];
  if (token[0] == 'L') {
    r = ZRSMDMssgParseSmlList(t, fields);
  } else {
    const int32_t type = ZRSMDMssgSmlType(token, nullptr);
    const char* open = findChar(token, '[');
    const char* close = open != nullptr ? findChar(open, ']') : nullptr;
    int32_t min = 0;
    int32_t max = 0;
    bool choice = false;
    if (type >= 0 && close != nullptr && readRange(open + 1, false, ']', &min, &max, &choice) && max >= min) {
      const SecsFormat& format = SecsFormatTable[static_cast<std::size_t>(type & 0xFFFF)];
      const uint32_t form = ZRSMssgForm(format.code, static_cast<uint32_t>(type) >> 16);
      const int32_t index = shareItemDef(t, makeItemDef(close + 1, 0, form, format.size, min, max));
      if (index < 0) return index;
      mi->mno = index;
      r = ZRSMDMssgParseValues(t, 0, fields, 1, mi, &t->items[index]);
      if (r == 0) r = 1;
    }
  }
  if (r <= 0) {
    *mi = MDMssgItem{};
    return r;
  }
  ++t->mssgs[t->cmssg - 1].noi;
  ++t->cmitem;
  return 1;
}

// ---------------------------------------------------------------------------
// SML file

int32_t ZRSMDMssgReadSml(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  UniqueFile file = openForReading(t->file);
  if (file == nullptr) return E_NOENT;
  LineReader reader(file.get());
  if (!reader.ok()) return E_NOMEM;
  int32_t r = startLoad(t);
  if (r < 0) return r;

  char line[kLineBufSize];
  std::unique_ptr<MDFields> fields(new (std::nothrow) MDFields);
  if (fields == nullptr) return E_NOMEM;
  int32_t state = 0;
  bool inMessage = false;  // a valid header has been read
  bool skipping = false;   // the last header was not valid: its items are not loaded
  for (;;) {
    const int got = reader.next(line);
    if (got == 0) break;
    if (got < 0) {
      noteLine(t, kSmlSource, reader.number(), "longer than 1023 bytes", nullptr);
      continue;
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    state = ZRSMDMssgStripComment(line, nullptr, state);
    for (char* p = line; *p != '\0'; p += charLen(p)) {
      if (*p == '\t') *p = ' ';
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '>') {
      line[--n] = '\0';
      ZRWStringTrimRight(line);
    }
    if (line[0] == '\0') continue;
    if (line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');

    if (line[0] == 'S' || (line[0] == '"' && line[1] == 'S')) {
      char header[kLineBufSize];
      ZRWStringCopyN(header, line, sizeof header);
      ZRWStringUpper(header);
      MDFields& f = *fields;
      splitFields(header, &f);
      if (f.count >= 2 && f.field[1][0] == 'F') {
        ZRWStringCatN(f.field[0], f.field[1], kMDFieldSize);
        for (int32_t i = 2; i < f.count; ++i) std::memcpy(f.field[i - 1], f.field[i], kMDFieldSize);
        --f.count;
      }
      int32_t sf = 0;
      if (f.count < 1 || !headerStreamFunction(f.field[0], &sf)) {
        noteLine(t, kSmlSource, reader.number(), "not a valid message header; its items are skipped", line);
        skipping = true;
        continue;
      }
      if (t->cmssg >= t->xmssg) return kZRSErrMDMssgsFull;
      MDMssgDef& m = t->mssgs[t->cmssg];
      m = MDMssgDef{};
      ZRWStringCopyN(m.name, f.field[0], sizeof m.name);
      m.sf = sf;
      for (int32_t i = 1; i < f.count; ++i) m.at |= atFlags(f.field[i]);
      if ((m.at & (kMDAtHost | kMDAtEquip)) == 0) m.at |= kMDAtHost | kMDAtEquip;
      m.noi = 0;
      m.ino = t->cmitem;
      ++t->cmssg;
      inMessage = true;
      skipping = false;
      continue;
    }
    if (line[0] == '<') {
      if (skipping) continue;
      if (!inMessage) {
        noteLine(t, kSmlSource, reader.number(), "item line before any message header", line);
        continue;
      }
      char copy[kLineBufSize];
      ZRWStringCopyN(copy, line, sizeof copy);
      r = ZRSMDMssgParseSmlItem(t, fields.get(), line);
      if (r < 0) return r;
      if (r == 0) noteLine(t, kSmlSource, reader.number(), "item line does not follow the grammar", copy);
      continue;
    }
    noteLine(t, kSmlSource, reader.number(), "neither a message header nor an item line", line);
  }
  return reader.failed() ? E_NOENT : 0;
}

int32_t ZRSMDMssgSortItems(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  const int32_t count = t->citem - 2;
  if (count < 2) return 0;
  std::unique_ptr<int32_t[]> map(new (std::nothrow) int32_t[static_cast<std::size_t>(t->citem)]);
  if (map == nullptr) return 0;  // stays unsorted
  const ZRWSortKey keys[] = {
      sortKey(kZRWSortBytes, offsetof(MDItemDef, name), kMDNameSize),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, form), 4),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, min), 4),
      sortKey(-kZRWSortInt32, offsetof(MDItemDef, max), 4),
  };
  if (ZRWSortComb(t->items, sizeof(MDItemDef), keys, static_cast<int32_t>(std::size(keys)), 2, count) != 0) return 0;
  map[0] = 0;
  map[1] = 1;
  for (int32_t i = 2; i < t->citem; ++i) {
    const int32_t old = t->items[i].index;
    if (old >= 0 && old < t->citem) map[old] = i;
    t->items[i].index = i;
  }
  for (int32_t k = 0; k < t->cmitem; ++k) {
    const int32_t mno = t->mitems[k].mno;
    if (mno >= 0 && mno < t->citem) t->mitems[k].mno = map[mno];
  }
  return 0;
}

// ---------------------------------------------------------------------------
// CSV file

int32_t ZRSMDMssgParseCsvValues(MDTable* table, const char* row) {
  MDTable* t = tableOrDefault(table);
  if (row == nullptr || t->cmitem >= t->xmitem) return 0;
  const char* p = row;
  for (int32_t skipped = 0; skipped < kCsvCells; ++skipped) {
    while (*p != '\0' && *p != kZRWFieldSep) p += charLen(p);
    if (*p == '\0') return 0;  // no value cells
    ++p;
  }
  MDFields values;
  values.count = ZRWStringSplitFixed(kZRWFieldSep, p, &values.field[0][0], kMDValueSlots, kMDFieldSize);
  MDMssgItem* mi = &t->mitems[t->cmitem];
  if (mi->mno < 0 || mi->mno >= t->citem) return 0;
  return ZRSMDMssgParseValues(t, 1, &values, 0, mi, &t->items[mi->mno]);
}

int32_t ZRSMDMssgParseCsvList(MDTable* table, const char* cell, const char* next) {
  MDTable* t = tableOrDefault(table);
  if (cell == nullptr || t->cmitem >= t->xmitem) return 0;
  if (cell[0] != 'L' || cell[1] != ',') return 0;
  MDMssgItem* mi = &t->mitems[t->cmitem];
  const char* p = cell + 2;
  while (isBlank(*p)) ++p;
  int32_t min = 0;
  int32_t max = 0;
  bool choice = false;
  if (*p == 'N') {
    max = kMDAnyCount;
  } else {
    if (!readRange(p, false, '\0', &min, &max, &choice) || max < min) return 0;
    if (min == max) {
      mi->mno = 0;
      mi->nop = min;
      return 1;
    }
  }
  const int32_t index = addItemDef(t, makeItemDef(next != nullptr ? next : "", 0, 0, 0, min, max));
  if (index < 0) return index;
  mi->mno = index;
  mi->nop = 0;
  return 1;
}

int32_t ZRSMDMssgReadCsv(MDTable* table) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  UniqueFile file = openForReading(t->file);
  if (file == nullptr) return E_NOENT;
  LineReader reader(file.get());
  if (!reader.ok()) return E_NOMEM;
  int32_t r = startLoad(t);
  if (r < 0) return r;

  enum class Section { kNone, kItems, kMessages };
  Section section = Section::kNone;
  char line[kLineBufSize];
  std::unique_ptr<MDFields> cellsOwner(new (std::nothrow) MDFields);
  if (cellsOwner == nullptr) return E_NOMEM;
  MDFields& cells = *cellsOwner;
  int32_t state = 0;
  bool inMessage = false;  // a message has been started and was valid
  for (;;) {
    const int got = reader.next(line);
    if (got == 0) break;
    if (got < 0) {
      noteLine(t, kCsvSource, reader.number(), "longer than 1023 bytes", nullptr);
      continue;
    }
    ZRWStringTrimRight(line);
    ZRWStringTrimLeft(line);
    state = ZRSMDMssgStripComment(line, nullptr, state);
    ZRWStringTrimRight(line);  // the blanks before a comment
    ZRWStringSplitCSV(kZRWFieldSep, line);
    const int32_t n = csvCells(line, &cells);
    if (n == 0) continue;
    const char* first = cells.field[0];

    if (section == Section::kNone) {
      if (std::strcmp(first, "ITEMDEFINESTART") == 0) section = Section::kItems;
      else if (std::strcmp(first, "MESSAGEDEFINESTART") == 0) section = Section::kMessages;
      continue;
    }

    if (section == Section::kItems) {
      if (std::strcmp(first, "ITEMDEFINEEND") == 0) {
        section = Section::kNone;
        continue;
      }
      const int32_t type = ZRSMDMssgCsvType(cells.field[1], nullptr);
      if (type < 0) {
        noteLine(t, kCsvSource, reader.number(), "item row without a valid type", nullptr);
        continue;
      }
      if (t->citem >= t->xitem) return kZRSErrMDItemsFull;
      int32_t min = 0;
      int32_t max = 0;
      bool choice = false;
      if (!readRange(cells.field[2], false, '\0', &min, &max, &choice) || max < min) {
        noteLine(t, kCsvSource, reader.number(), "item row without a valid count", nullptr);
        continue;
      }
      const SecsFormat& format = SecsFormatTable[static_cast<std::size_t>(type & 0xFFFF)];
      const uint32_t form = ZRSMssgForm(format.code, static_cast<uint32_t>(type) >> 16);
      r = addItemDef(t, makeItemDef(first, 0, form, format.size, min, max));
      if (r < 0) return r;
      continue;
    }

    // Message section.
    const bool ends = std::strcmp(first, "MESSAGEDEFINEEND") == 0;
    if (!ends && first[0] != '\0') {
      if (t->cmssg >= t->xmssg) return kZRSErrMDMssgsFull;
      int32_t sf = 0;
      if (!csvStreamFunction(cells.field[2], &sf)) {
        noteLine(t, kCsvSource, reader.number(), "message row without a valid stream and function; its items are skipped",
                 nullptr);
        inMessage = false;
        continue;
      }
      MDMssgDef& m = t->mssgs[t->cmssg];
      m = MDMssgDef{};
      ZRWStringCopyN(m.name, first, sizeof m.name);
      m.at = atFlags(cells.field[1]);
      if ((m.at & (kMDAtHost | kMDAtEquip)) == 0) m.at |= kMDAtHost;
      m.sf = sf;
      m.noi = 0;
      m.ino = t->cmitem;
      ++t->cmssg;
      inMessage = true;
    }
    if (n >= 4 && inMessage) {
      for (int32_t c = kCsvFirstItemCell; c < kCsvCells; ++c) {
        if (t->cmitem >= t->xmitem) return kZRSErrMDMItemsFull;
        const char* cell = cells.field[c];
        if (cell[0] == '\0') continue;
        MDMssgItem* mi = &t->mitems[t->cmitem];
        *mi = MDMssgItem{};
        if (cell[0] == 'L' && cell[1] == ',') {
          r = ZRSMDMssgParseCsvList(t, cell, c + 1 < kCsvCells ? cells.field[c + 1] : "");
          if (r < 0) return r;
          if (r == 0) {
            *mi = MDMssgItem{};
            noteLine(t, kCsvSource, reader.number(), "list cell without a valid count", nullptr);
            break;
          }
        } else {
          const int32_t index = findItemByName(t, cell);
          if (index < 0) {
            mi->mno = 1;  // unknown item: an empty B in its place
          } else {
            mi->mno = index;
            r = ZRSMDMssgParseCsvValues(t, line);
            if (r < 0) return r;
          }
        }
        ++t->mssgs[t->cmssg - 1].noi;
        ++t->cmitem;
        break;
      }
    }
    if (ends) section = Section::kNone;
  }
  return reader.failed() ? E_NOENT : 0;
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
  ZRSMDMssgInstallHooks();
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
  int32_t r = ZRSMDMssgInit(t, flags, acb, file);
  if (r < 0) return finishLoad(t, r, kSmlSource);
  return finishLoad(t, ZRSMDMssgReadSml(t), kSmlSource);
}

int32_t ZRSMDMssgOpenCsv(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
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

namespace {

constexpr int32_t kScratchSize = 65536;  // work buffer of a build (XMSGSIZE when larger)
constexpr int32_t kMaxDepth = 255;       // list nesting followed in the work areas
constexpr int32_t kTraceLevel = 18;
constexpr int32_t kNoMoreItems = -120;
constexpr uint8_t kWBit = 0x80;
using namespace zrs_bits;
constexpr int32_t kS9BodyLength = 12;      // B[10]: format byte, length byte, header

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

bool markSet(int32_t& mark) { return std::atomic_ref<int32_t>(mark).load(std::memory_order_relaxed) != 0; }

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

bool traceOn(MDTable* t) {
  if (t->acb == nullptr) return false;
  return (g_autoResTrace.load(std::memory_order_relaxed) != 0 && markSet(t->artrc)) ||
         (g_findTrace.load(std::memory_order_relaxed) != 0 && markSet(t->fdtrc));
}

__attribute__((format(printf, 3, 4))) void mdTrace(MDTable* t, const char* source, const char* format, ...) {
  if (!traceOn(t)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZRWTracePrint(source, 0, nullptr, &t->acb->trct, 0, kTraceLevel, "MD", "%s", text);
}

// ---------------------------------------------------------------------------
// Names and item kinds

constexpr std::size_t kUpperSize = 64;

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

bool isList(const MDItemDef& d) { return (d.form & kFormCode) == kSecsFormatList && d.sz == 0; }

// A named list of variable count: every list but the anonymous one (item
// definition 0) has a count range.
bool isVariableList(const MDItemDef& d) { return isList(d) && d.index != 0; }

bool isChoice(const MDItemDef& d) { return (d.flags & kMDItemChoice) != 0; }

// The loaded item definition a work copy came from (the definition itself
// for a loaded one).
const MDItemDef& loadedDef(const MDTable* t, const MDItemDef& d) {
  return d.index >= 0 && d.index < t->citem ? t->items[d.index] : d;
}

// Names an element copy "%s:%d" after the loaded name, cut to 31 bytes.
void renameElement(const MDTable* t, MDItemDef& d, int32_t element) {
  char text[kUpperSize];
  std::snprintf(text, sizeof text, "%s:%d", loadedDef(t, d).name, static_cast<int>(element));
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

// A message item's item definition, or null when its index is out of range.
MDItemDef* defOf(MDTable* t, const MDMssgItem& mi) {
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

// Whether a normalised path lies inside a normalised directory ("" is the
// current directory).
bool insideDirectory(const char* dir, const char* path) {
  const std::size_t n = std::strlen(dir);
  if (n == 0) {
    return path[0] != '/' && !(path[0] == '.' && path[1] == '.' && (path[2] == '/' || path[2] == '\0'));
  }
  if (std::strncmp(path, dir, n) != 0) return false;
  if (dir[n - 1] == '/') return path[n] != '\0';
  return path[n] == '/' && path[n + 1] != '\0';
}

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
  if (fromOutside && !insideDirectory(dir, path)) return E_ACCES;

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

// Encodes the build area into out: the message's first top-level item. A
// list's count is the number of its elements that are sent.
int32_t encodeBuild(MDTable* t, void* out) {
  const int32_t scratchSize = std::max(kScratchSize, t->xmsgsize);
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<std::size_t>(scratchSize)]);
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
  std::unique_ptr<int32_t[]> counts(new (std::nothrow) int32_t[static_cast<std::size_t>(noi) + 1]());
  std::unique_ptr<MssgCursor> mc(new (std::nothrow) MssgCursor);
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

  int32_t r = ZRSMssgBuildOpen(mc.get(), kMssgSizeGiven, out, t->xlen, int32_t{t->xmsgsize});
  if (r < 0) return r;
  r = walk([&](int32_t k, const MDMssgItem& mi) {
    const MDItemDef* def = defOf(t, mi);
    if (def == nullptr) return E_INVAL;
    if (isList(*def)) {
      return ZRSMssgAddItem(mc.get(), 0, out, ZRSMssgForm(kSecsFormatList), counts[static_cast<std::size_t>(k)],
                            nullptr);
    }
    return addDataItem(t, mc.get(), out, mi, *def, scratch.get(), scratchSize);
  });
  if (r < 0) return r;
  return ZRSMssgBuildClose(mc.get(), 0, out);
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

}  // namespace

// ---------------------------------------------------------------------------
// Building: public operations

int32_t ZRSMDMssgFindDef(MDTable* table, const char* name) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || name == nullptr) return E_NOENT;
  char upper[kUpperSize];
  upperCopy(name, upper);
  for (int32_t i = 0; i < t->cmssg; ++i) {
    if (std::strncmp(upper, t->mssgs[i].name, sizeof t->mssgs[i].name) == 0) return i;
  }
  return E_NOENT;
}

int32_t ZRSMDMssgFindItem(MDTable* table, const char* name, int32_t where, MDItemDef* def) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || name == nullptr || name[0] == '\0') return E_NOENT;
  const MDMssgDef* m = nullptr;
  if (where == kMDWhereReceived) m = &t->rmsg;
  else if (where == kMDWhereBuilt) m = &t->bmsg;
  else if (where >= 0 && where < t->cmssg) m = &t->mssgs[where];
  if (m == nullptr || m->ino < 0 || m->noi <= 0) return E_NOENT;
  char upper[kUpperSize];
  upperCopy(name, upper);
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m->ino} + m->noi, t->xmitem));
  for (int32_t k = m->ino; k < end; ++k) {
    const MDItemDef* d = defOf(t, t->mitems[k]);
    if (d == nullptr || !nameEquals(d->name, upper)) continue;
    if (def != nullptr) *def = *d;
    return k;
  }
  return E_NOENT;
}

int32_t ZRSMDMssgExpand(MDTable* table, uint32_t mode, int32_t definition, const char* name, int32_t count) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (name == nullptr || name[0] == '\0') return expandNew(t, mode, definition);
  char upper[kUpperSize];
  upperCopy(name, upper);
  for (int32_t p = t->bmsg.ino; t->bmsg.ino >= t->cmitem && p < t->bmsg.ino + t->bmsg.noi; ++p) {
    const MDItemDef* d = defOf(t, t->mitems[p]);
    if (d != nullptr && isVariableList(*d) && nameEquals(d->name, upper)) return reexpandAt(t, p, count);
  }
  return E_NOENT;
}

int32_t ZRSMDMssgExpandItem(MDTable* table, int32_t source, int32_t element, const char* name, int32_t count,
                            int32_t depth) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->mmitem < t->cmitem || t->mitem < t->citem) return E_INVAL;  // no build area
  int32_t end = -1;
  if (source >= t->bmsg.ino && source < t->bmsg.ino + t->bmsg.noi && t->bmsg.ino >= t->cmitem) {
    end = t->bmsg.ino + t->bmsg.noi;
  } else if (source >= 0 && source < t->cmitem) {
    for (int32_t i = 0; i < t->cmssg && end < 0; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      if (source >= m.ino && source < m.ino + m.noi) end = std::min(m.ino + m.noi, t->cmitem);
    }
  }
  if (end < 0) return E_INVAL;
  char upper[kUpperSize];
  upperCopy(name, upper);
  Expander x(t, end, ExpandTarget{-1, name != nullptr && name[0] != '\0' ? upper : nullptr, count});
  int32_t next = 0;
  const int32_t r = x.item(source, element, depth, false, &next);
  return r < 0 ? r : next - 1;
}

int32_t ZRSMDMssgExcludeItems(MDTable* table, int32_t position, const MDMssgDef* message, int32_t count,
                              int32_t keep) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  const MDMssgDef& m = message != nullptr ? *message : t->bmsg;
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->xmitem));
  if (position < std::max(m.ino, 0) || position >= end) return E_INVAL;
  return excludeElements(t, position, end, count, keep);
}

int32_t ZRSMDMssgFindDefItem(MDTable* table, const char* message, const char* item) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0 || message == nullptr || item == nullptr) return -1;
  char wanted[kMDNameSize];
  ZRWStringCopyN(wanted, item, sizeof wanted);
  if (char* colon = findChar(wanted, ':')) *colon = '\0';
  for (int32_t i = 0; i < t->cmssg; ++i) {
    const MDMssgDef& m = t->mssgs[i];
    if (std::strncmp(m.name, message, sizeof m.name) != 0) continue;
    const int32_t end = std::min(m.ino + m.noi, t->cmitem);
    for (int32_t k = std::max(m.ino, 0); k < end; ++k) {
      const int32_t mno = t->mitems[k].mno;
      if (mno >= 0 && mno < t->citem && std::strncmp(t->items[mno].name, wanted, kMDNameSize) == 0) return mno;
    }
    return -1;
  }
  return -1;
}

int32_t ZRSMDMssgChoiceListMax(MDTable* table, const char* message, const char* item) {
  MDTable* t = tableOrDefault(table);
  const int32_t index = ZRSMDMssgFindDefItem(t, message, item);
  if (index < 0 || !isChoice(t->items[index])) return -1;
  return t->items[index].max;
}

int32_t ZRSMDMssgFillTime(MDTable*, const MDItemDef* def, uint8_t* value, int32_t length) {
  if (def == nullptr || value == nullptr || !startsWithNoCase(def->name, "@TIME")) return 0;
  int32_t f[kZRWTimeFieldCount] = {};
  ZRWTimeSplit(0, f);  // one clock reading for every field
  struct Field {
    const char* key;
    int32_t value;
  };
  const Field fields[] = {{"YYYY", f[kZRWTimeYear]},  {"YY", f[kZRWTimeYear] % 100}, {"MM", f[kZRWTimeMonth]},
                          {"DD", f[kZRWTimeDay]},     {"hh", f[kZRWTimeHour]},      {"mm", f[kZRWTimeMinute]},
                          {"ss", f[kZRWTimeSecond]}};
  for (int32_t i = 0; i < length;) {
    bool replaced = false;
    for (const Field& field : fields) {
      const auto n = static_cast<int32_t>(std::strlen(field.key));
      if (length - i >= n && std::memcmp(value + i, field.key, static_cast<std::size_t>(n)) == 0) {
        putDigits(value + i, field.value, n);
        i += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) i += valueCharLen(value, i, length);
  }
  return 1;
}

int32_t ZRSMDMssgReadFile(MDTable* table, const MDItemDef* def, uint8_t* buffer, const char* file) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (def == nullptr) return E_INVAL;
  return readItemFile(t, *def, buffer, messageLimit(t), file, false);
}

int32_t ZRSMDMssgCreate(MDTable* table, uint32_t flags, void*, int32_t size, const char* name) {
  return ZRSCommNormError(createAt(tableOrDefault(table), flags, size, -1, name));
}

int32_t ZRSMDMssgSetItem(MDTable* table, uint32_t, void*, const char* name, int32_t count, const void* value) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const int32_t pos = ZRSMDMssgFindItem(t, name, kMDWhereBuilt, nullptr);
  if (pos < 0) return E_NOENT;
  MDMssgItem& mi = t->mitems[pos];
  const MDItemDef* defp = defOf(t, mi);
  if (defp == nullptr) return E_INVAL;
  const MDItemDef def = *defp;

  if (isList(def)) {
    int32_t newCount = count;
    if (value != nullptr) std::memcpy(&newCount, value, sizeof newCount);
    if (!isVariableList(def)) return E_INVAL;
    return ZRSCommNormError(reexpandAt(t, pos, newCount));
  }

  auto take = [t](int64_t bytes, uint8_t** at) {
    if (bytes < 0 || bytes > int64_t{t->xpool} - t->mpool) return kZRSErrMDPoolFull;
    *at = t->pool + t->mpool;
    t->mpool += static_cast<int32_t>(bytes);
    return 0;
  };
  uint8_t* at = nullptr;
  if (isFileItem(def)) {
    const char* file = value != nullptr ? static_cast<const char*>(value) : "";
    const auto n = static_cast<int64_t>(strnlen(file, 259)) + 1;
    if (take(n, &at) != 0) return kZRSErrMDPoolFull;
    std::memcpy(at, file, static_cast<std::size_t>(n - 1));
    at[n - 1] = 0;
    mi.val[0] = at;
    mi.nol[0] = static_cast<int32_t>(n);
    return 0;
  }
  const uint32_t code = def.form & kFormCode;
  const bool fixed = def.min == def.max;
  if (isTextForm(code)) {
    const char* text = static_cast<const char*>(value);
    const int64_t given = count > 0 ? count : (text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0);
    const int64_t stored = fixed ? def.min : std::max<int64_t>(given, def.min);
    if (take(stored, &at) != 0) return kZRSErrMDPoolFull;
    const int64_t copied =
        text != nullptr ? static_cast<int64_t>(strnlen(text, static_cast<std::size_t>(std::min(given, stored)))) : 0;
    if (copied > 0) std::memcpy(at, text, static_cast<std::size_t>(copied));
    std::memset(at + copied, ' ', static_cast<std::size_t>(stored - copied));
    mi.val[0] = at;
    mi.nol[0] = static_cast<int32_t>(stored);
    mi.nop = static_cast<int32_t>(stored);
    return 0;
  }
  if (def.sz <= 0) return E_INVAL;
  const int32_t wanted = count == 0 ? def.min : count;
  const int64_t stored = fixed ? def.min : std::clamp(wanted, def.min, def.max);
  const int64_t copied = value != nullptr ? std::min<int64_t>({std::max(count, 0), stored, def.max}) : 0;
  if (take(stored * def.sz, &at) != 0) return kZRSErrMDPoolFull;
  if (copied > 0) std::memcpy(at, value, static_cast<std::size_t>(copied * def.sz));
  std::memset(at + copied * def.sz, 0, static_cast<std::size_t>((stored - copied) * def.sz));
  mi.val[0] = at;
  mi.nol[0] = static_cast<int32_t>(stored * def.sz);
  mi.nop = static_cast<int32_t>(stored);
  return 0;
}

int32_t ZRSMDMssgBuild(MDTable* table, uint32_t flags, void* buffer) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  int32_t r = E_BADF;
  if (buffer != nullptr) r = t->cmssg <= 0 ? E_NOENT : encodeBuild(t, buffer);
  release(t, flags, kMDLockBuild);
  return ZRSCommNormError(r);
}

// ---------------------------------------------------------------------------
// Matching received messages

namespace {

constexpr const char* kFindSource = "ZRSMDMssgFind";
constexpr const char* kParseSource = "ParseActualMssg";
constexpr const char* kSearchSource = "SearchActualMssg";
constexpr const char* kItemSource = "SearchActualMssgItem";
constexpr const char* kRecvSource = "SearchRecvMssg";
constexpr const char* kAutoResSource = "ZRSMDMssgAutoRes";

// Clears what an earlier candidate left on the received items.
void resetReceived(MDTable* t) {
  const int32_t end = t->rmsg.ino + t->rmsg.noi;
  for (int32_t k = t->rmsg.ino; k < end; ++k) {
    MDMssgItem& mi = t->mitems[k];
    mi.dp = 0;
    if (MDItemDef* d = defOf(t, mi)) d->name[0] = '\0';
  }
}

// Whether a loaded message holds a list of variable count.
bool hasVariableList(const MDTable* t, const MDMssgDef& m) {
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{m.ino} + m.noi, t->cmitem));
  for (int32_t k = std::max(m.ino, 0); k < end; ++k) {
    const int32_t mno = t->mitems[k].mno;
    if (mno > 0 && mno < t->citem && isVariableList(t->items[mno])) return true;
  }
  return false;
}

bool hasPatterns(const MDMssgItem& mi) {
  for (int32_t slot = 1; slot < kMDValueSlots; ++slot) {
    if (mi.val[slot] != nullptr && mi.nol[slot] > 0) return true;
  }
  return false;
}

// Whether a received value begins with one of the item's patterns.
bool matchesPattern(const MDMssgItem& candidate, const MDMssgItem& received) {
  for (int32_t slot = 1; slot < kMDValueSlots; ++slot) {
    const int32_t n = candidate.nol[slot];
    if (candidate.val[slot] == nullptr || n <= 0) continue;
    if (received.nol[0] >= n && received.val[0] != nullptr &&
        std::memcmp(received.val[0], candidate.val[slot], static_cast<std::size_t>(n)) == 0) {
      return true;
    }
  }
  return false;
}

// Compares the candidate item at *cp (build area) with the received item at
// *rp; on a match both have stepped past it. 1 match, 0 none, or a failure
// (a re-expansion that does not fit).
int32_t matchItem(MDTable* t, uint32_t mode, int32_t* cp, int32_t* rp, int32_t rEnd, int32_t level) {
  if (level > kMaxDepth) return 0;
  const auto cEnd = [t] { return t->bmsg.ino + t->bmsg.noi; };
  while (*cp < cEnd() && t->mitems[*cp].e != 0) ++*cp;  // left out: matches without consuming
  if (*cp >= cEnd() || *rp >= rEnd) return 0;
  const int32_t c = *cp;
  const int32_t r = *rp;
  MDItemDef* cd = defOf(t, t->mitems[c]);
  MDItemDef* rd = defOf(t, t->mitems[r]);
  if (cd == nullptr || rd == nullptr) return 0;
  t->mitems[r].dp = t->mitems[c].dp;
  const int32_t received = t->mitems[r].nop;
  const bool list = isList(*cd);
  int32_t low = cd->min;
  int32_t high = cd->max;
  if (list && !isVariableList(*cd)) low = high = t->mitems[c].nop;
  if (traceOn(t)) {  // checked here first: this runs for every item of every candidate
    mdTrace(t, kItemSource, "MDSearchActItem 2.0 mssg=%-14s item=%-8s form=%03o,%03o nno=%d nop=%d non=%d nox=%d",
            t->bmsg.name, cd->name, cd->form & kFormCode, rd->form & kFormCode, r - t->rmsg.ino, t->mitems[c].nop,
            received, c - t->bmsg.ino);
  }
  if (received < low || received > high || (cd->form & kFormCode) != (rd->form & kFormCode)) return 0;

  if (list) {
    if (isVariableList(*cd)) {
      if ((mode & kMDVariableLists) == 0) return 0;
      cd->min = cd->max = received;
      const int32_t e = reexpandAt(t, c, received);
      if (e < 0) return e;
    }
    ++*cp;
    ++*rp;
    for (int32_t k = 0; k < received; ++k) {
      const int32_t m = matchItem(t, mode, cp, rp, rEnd, level + 1);
      if (m <= 0) return m;
    }
  } else {
    const MDMssgItem& candidate = t->mitems[c];
    if (!isFileItem(*cd) && hasPatterns(candidate)) {
      if ((cd->form & kFormCode) == kSecsFormatText2) return 0;
      if (!matchesPattern(candidate, t->mitems[r])) return 0;
    }
    ++*cp;
    ++*rp;
  }
  cd = defOf(t, t->mitems[c]);
  if (cd != nullptr && cd->name[0] != '\0') std::memcpy(rd->name, cd->name, sizeof rd->name);
  return 1;
}

// The decoding cursor of a find, with the codec's value buffer.
struct CursorCloser {
  void operator()(MssgCursor* mc) const {
    ZRSMssgParseClose(mc, 0, nullptr);
    delete mc;
  }
};

// Steps of find and identify after the tag check; index receives the
// matched definition. Returns find's result (the sf with 0x8000 for W).
int32_t findImpl(MDTable* t, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name, int32_t kind,
                 int32_t* index) {
  *index = -1;
  if (t->cmssg <= 0) return E_NOENT;
  int32_t r = acquire(t, mode, kind);
  if (r < 0) return r;
  clearWork(t);
  r = ParseActualMssg(t, body, length, sf);
  if (r < 0) {
    release(t, mode, kind);
    return r;
  }
  mdTrace(t, kFindSource, "MDMssgFind      3.0 sfc =0x%04x len =%d", static_cast<unsigned>(sf), length);
  r = SearchActualMssg(t, mode & ~kMDVariableLists, name, sf, index);
  mdTrace(t, kFindSource, "MDMssgFind      3.1 sfc =0x%04x rtn =%d", static_cast<unsigned>(sf), r);
  if (r > 0) {
    mdTrace(t, kFindSource, "MDMssgFind      3.2 ment=%d mname=%s", t->ment, t->rmsg.name);
  } else if (r == E_NOENT) {
    r = SearchActualMssg(t, mode | kMDVariableLists, name, sf, index);
    mdTrace(t, kFindSource, "MDMssgFind      3.3 ment=%d mname=%s", t->ment, t->rmsg.name);
  }
  if (r <= 0) release(t, mode, kind);
  return r;
}

int32_t endImpl(MDTable* t, uint32_t flags, int32_t kind) {
  if (ZRSMDMssgCheckTag(t) != 0) return 0;
  if (!ownsOperation(t, flags, kind)) return 0;
  clearWork(t);
  release(t, flags, kind);
  return 0;
}

}  // namespace

int32_t ParseActualMssg(MDTable* table, const void* body, int32_t length, int32_t sf) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kParseSource, "MDParseActual   0.0 len =%d sf=0x%04x", length, static_cast<unsigned>(sf));
  t->rmsg = MDMssgDef{};
  t->rmsg.sf = sf;
  t->rmsg.ino = t->cmitem;
  t->aitem = t->citem;
  t->amitem = t->cmitem;
  t->apool = t->cpool;
  if (length < 0 || (body == nullptr && length > 0)) return E_INVAL;

  std::unique_ptr<MssgCursor, CursorCloser> mc(new (std::nothrow) MssgCursor);
  if (mc == nullptr) return E_NOMEM;
  int32_t r = ZRSMssgParseOpen(mc.get(), kMssgSizeGiven, body, length, int32_t{0}, nullptr, nullptr);
  for (; r == 0;) {
    if (t->aitem >= t->xitem) return kZRSErrMDItemsFull;
    if (t->amitem >= t->xmitem) return kZRSErrMDMItemsFull;
    // The codec zero-fills the room it is given: it gets no more than the
    // item's length field says (the codec itself checks that field).
    int32_t room = std::min(t->xpool - t->apool, length - mc->mpp);
    if (mc->mpp < length) {
      const auto* p = static_cast<const uint8_t*>(body) + mc->mpp;
      const int32_t lengthBytes = p[0] & 3;
      if (lengthBytes > 0 && mc->mpp + 1 + lengthBytes <= length) {
        int32_t itemLength = 0;
        for (int32_t i = 1; i <= lengthBytes; ++i) itemLength = (itemLength << 8) | p[i];
        room = std::min(room, itemLength);
      }
    }
    uint8_t* at = t->pool + t->apool;
    uint32_t form = 0;
    int32_t size = 0;
    int32_t count = 0;
    r = ZRSMssgGetItem(mc.get(), 0, body, &form, &size, &count, at, std::max(room, 0));
    if (r == E_NODATA) {
      r = 0;
      break;
    }
    if (r == E_NOSPC) r = kZRSErrMDPoolFull;
    if (r < 0) break;
    const int32_t bytes = (form & kFormCode) == kSecsFormatList ? 0 : count * size;
    MDItemDef& def = t->items[t->aitem];
    def = MDItemDef{};
    def.index = t->aitem;
    def.form = form;
    def.sz = size;
    def.min = def.max = count;
    MDMssgItem& mi = t->mitems[t->amitem];
    mi = MDMssgItem{};
    mi.mno = t->aitem;
    mi.nop = count;
    mi.nol[0] = bytes;
    mi.val[0] = at;
    t->apool += bytes;
    ++t->aitem;
    ++t->amitem;
    ++t->rmsg.noi;
  }
  mdTrace(t, kParseSource, "MDParseActual   2.0 len =%d", length);
  mdTrace(t, kParseSource, "MDParseActual   9.9 rtn =%d", r);
  return r;
}

int32_t SearchActualMssgItem(MDTable* table, uint32_t mode, int32_t, int32_t, int32_t receivedEnd, int32_t* candidate,
                             int32_t* received, int32_t) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (candidate == nullptr || received == nullptr) return E_INVAL;
  const int32_t end = std::min(receivedEnd, t->rmsg.ino + t->rmsg.noi);
  mdTrace(t, kItemSource, "MDSearchActItem 0.0 mode=0x%04x ment=%d nox=%d,%d no=%d,%d rno=%d", mode, t->ment,
          t->bmsg.ino + t->bmsg.noi, end, *candidate, *received, t->rmsg.noi);
  const int32_t r = matchItem(t, mode, candidate, received, end, 0);
  mdTrace(t, kItemSource, "MDSearchActItem 9.9 rtn =%6d pos=%d ment=%d nox=%d,%d no=%d,%d rno=%d", r, *candidate,
          t->ment, t->bmsg.ino + t->bmsg.noi, end, *candidate, *received, t->rmsg.noi);
  return r;
}

int32_t SearchActualMssg(MDTable* table, uint32_t mode, char* name, int32_t sf, int32_t* index) {
  MDTable* t = tableOrDefault(table);
  if (index != nullptr) *index = -1;
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kSearchSource, "MDSearchActual  0.0 mode=0x%04x sf=0x%04x", mode, static_cast<unsigned>(sf));
  const uint32_t md = (mode & kMDDirectionMask) >> kMDDirectionShift;
  const uint32_t thisSide = (t->secsmode & kSecsEquipment) != 0 ? kMDAtEquip : kMDAtHost;
  const uint32_t peer = thisSide == kMDAtHost ? kMDAtEquip : kMDAtHost;
  mdTrace(t, kSearchSource, "MDSearchActual  1.4 md  =0x%04x nr=%d he=%d", md, t->rmsg.noi, static_cast<int>(thisSide));
  const int passes = md != 0 ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t i = 0; i < t->cmssg; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      if (sf != 0 && m.sf != sf) continue;
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      if (md != 0) {
        const bool single = he == kMDAtHost || he == kMDAtEquip;
        if (pass == 0) {
          if (!single) continue;
          if (md == 2 && he != thisSide) continue;
          if (md == 3 && he != peer) continue;
        } else if (he != (kMDAtHost | kMDAtEquip)) {
          continue;
        }
      }
      // Bit 0x8000 changes nothing for a definition without a list of
      // variable count: the search without it has tried that one already.
      if ((mode & kMDVariableLists) != 0 && !hasVariableList(t, m)) continue;
      resetReceived(t);
      int32_t r = expandNew(t, kMDExpandBehindReceived, i);
      if (r < 0) return r;
      bool matched = false;
      if (t->bmsg.noi == 0 || t->rmsg.noi == 0) {
        matched = t->bmsg.noi == 0 && t->rmsg.noi == 0;
      } else {
        int32_t cp = t->bmsg.ino;
        int32_t rp = t->rmsg.ino;
        r = matchItem(t, mode, &cp, &rp, t->rmsg.ino + t->rmsg.noi, 0);
        if (r < 0) return r;
        matched = r > 0;
      }
      if (traceOn(t)) {
        mdTrace(t, kSearchSource, "MDSearchActual  6.0 n=%d i=%d ino=%d jno=%d inox=%d jnox=%d noi=%d,%d", pass, i,
                t->bmsg.ino, t->rmsg.ino, t->bmsg.ino + t->bmsg.noi, t->rmsg.ino + t->rmsg.noi, t->bmsg.noi,
                t->rmsg.noi);
      }
      if (!matched) continue;
      ZRWStringCopyN(t->rmsg.name, m.name, sizeof t->rmsg.name);
      if (name != nullptr) ZRWStringCopyN(name, m.name, kMDNameSize);
      t->rmsg.sf = m.sf;
      t->rmsg.at = m.at;
      if (index != nullptr) *index = i;
      mdTrace(t, kSearchSource, "MDSearchActual  6.5 ent =%d mssg=%s sf=0x%04x at=0x%04x", i, m.name,
              static_cast<unsigned>(m.sf), m.at);
      const int32_t result = m.sf | ((m.at & kMDAtWait) != 0 ? 0x8000 : 0);
      mdTrace(t, kSearchSource, "MDSearchActual  9.9 rtn =%d ent=%d mname=%s", result, i, m.name);
      return result;
    }
  }
  mdTrace(t, kSearchSource, "MDSearchActual  9.9 rtn =%d ent=%d mname=%s", E_NOENT, -1, "");
  return E_NOENT;
}

int32_t ZRSMDMssgFind(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name) {
  MDTable* t = tableOrDefault(table);
  RunningMark mark(t->fdtrc);
  sf &= 0x7FFF;
  mdTrace(t, kFindSource, "MDMssgFind      0.0 mode=0x%04x len =%d sf=0x%04x", mode, length, static_cast<unsigned>(sf));
  if (name != nullptr) name[0] = '\0';
  int32_t r = E_BADF;
  if (ZRSMDMssgCheckTag(t) == 0) {
    int32_t index = -1;
    r = findImpl(t, mode, body, length, sf, name, kMDLockFind, &index);
  }
  const int32_t normal = ZRSCommNormError(r);
  mdTrace(t, kFindSource, "MDMssgFind      9.9 rtn =%d rtz=%d", r, normal);
  return normal;
}

int32_t ZRSMDMssgFindEnd(MDTable* table, uint32_t flags, void*) {
  return endImpl(tableOrDefault(table), flags, kMDLockFind);
}

int32_t ZRSMDMssgIdentify(MDTable* table, uint32_t mode, const void* body, int32_t length, int32_t sf, char* name) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  int32_t index = -1;
  const int32_t r = findImpl(t, mode, body, length, sf & 0x7FFF, name, kMDLockIdentify, &index);
  return ZRSCommNormError(r > 0 ? index : r);
}

int32_t ZRSMDMssgIdentifyEnd(MDTable* table, uint32_t flags) {
  return endImpl(tableOrDefault(table), flags, kMDLockIdentify);
}

int32_t ZRSMDMssgConvCharSet(int32_t mode, uint32_t code, uint32_t charset, int32_t length, char* text, int32_t size) {
  if (text == nullptr || size <= 0) return 0;
  length = std::clamp(length, 0, size);
  const uint32_t local = ZRSMssgLocalCharset();
  const bool converted = charset == kSecsCharsetUtf8 || charset == kSecsCharsetShiftJis || charset == kSecsCharsetEuc;
  if ((code & kFormCode) != kSecsFormatText2 || !converted || charset == local) return length;
  std::unique_ptr<char[]> source(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
  std::unique_ptr<char[]> result(new (std::nothrow) char[static_cast<std::size_t>(size) + 4]);
  if (source == nullptr || result == nullptr) return length;
  std::memcpy(source.get(), text, static_cast<std::size_t>(length));
  source[static_cast<std::size_t>(length)] = '\0';
  const int32_t r = ZRSMssgConvertCharset(charset, local, source.get(), result.get(), size + 4);
  if (r == E_INVAL) return length;  // left as it is
  auto n = static_cast<int32_t>(std::strlen(result.get()));
  while (n > 0 && (result[static_cast<std::size_t>(n) - 1] == ' ' || result[static_cast<std::size_t>(n) - 1] == '\t')) --n;
  std::memset(text, 0, static_cast<std::size_t>(size));
  if (mode == 1) {
    const int32_t placed = std::min(n, size);
    std::memset(text, ' ', static_cast<std::size_t>(std::min(length, size)));
    std::memcpy(text, result.get(), static_cast<std::size_t>(placed));
    return std::max(placed, std::min(length, size));
  }
  const int32_t placed = std::min(n, size - 1);
  std::memcpy(text, result.get(), static_cast<std::size_t>(placed));
  return placed;
}

int32_t ZRSMDMssgGetItemEx(MDTable* table, uint32_t flags, void*, const char* name, int32_t count, void* value,
                           int32_t valueSize, uint32_t* form, int32_t* elementSize) {
  MDTable* t = tableOrDefault(table);
  if (form != nullptr) *form = 0;
  if (elementSize != nullptr) *elementSize = 0;
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const int32_t pos = ZRSMDMssgFindItem(t, name, kMDWhereReceived, nullptr);
  if (pos < 0) return E_NOENT;
  const MDMssgItem& mi = t->mitems[pos];
  const MDItemDef* def = defOf(t, mi);
  if (def == nullptr) return E_NOENT;
  if (form != nullptr) *form = def->form & ~0xFF00u;
  if (elementSize != nullptr) *elementSize = def->sz;
  if (value == nullptr) valueSize = 0;
  auto* out = static_cast<uint8_t*>(value);
  if (isList(*def)) {
    if (valueSize < static_cast<int32_t>(sizeof(int32_t))) return E_NOSPC;
    std::memcpy(out, &mi.nop, sizeof(int32_t));
    return 1;
  }
  const uint32_t code = def->form & kFormCode;
  const bool text = isTextForm(code);
  if (def->sz <= 0) return E_INVAL;
  int32_t n = count <= 0 ? mi.nop : std::min(count, mi.nop);
  if (mi.val[0] == nullptr) n = 0;
  const int32_t fits = text ? valueSize - 1 : valueSize / def->sz;
  if (fits < 0 || (n > 0 && fits == 0)) return E_NOSPC;
  n = std::min(n, fits);
  if (n > 0) std::memcpy(out, mi.val[0], static_cast<std::size_t>(n) * static_cast<std::size_t>(def->sz));
  if (text) {
    out[n] = 0;
    if ((flags & kMDGetConvert) != 0 && code == kSecsFormatText2) {
      n = ZRSMDMssgConvCharSet(1, code, def->form >> 16, n, reinterpret_cast<char*>(out), valueSize - 1);
      out[std::min(n, valueSize - 1)] = 0;
    }
  }
  return n;
}

int32_t ZRSMDMssgGetItem(MDTable* table, uint32_t flags, void* buffer, const char* name, int32_t count, void* value,
                         int32_t valueSize) {
  return ZRSMDMssgGetItemEx(table, flags, buffer, name, count, value, valueSize, nullptr, nullptr);
}

int32_t ZRSMDMssgItemText(MDTable* table, uint32_t flags, void*, uint32_t* form, int32_t* count, char* line,
                          int32_t lineSize) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (line == nullptr || lineSize <= 0) return E_NOSPC;
  line[0] = '\0';
  while (t->pip < t->rmsg.noi && t->mitems[t->rmsg.ino + t->pip].e != 0) ++t->pip;
  if (t->pip >= t->rmsg.noi) return ZRSCommNormError(kNoMoreItems);
  const MDMssgItem& mi = t->mitems[t->rmsg.ino + t->pip];
  ++t->pip;
  const MDItemDef* def = defOf(t, mi);
  if (def == nullptr) return E_INVAL;
  const int notation = t->acb != nullptr ? static_cast<int>((t->acb->trcttype >> 4) & 7) : 2;
  const int32_t depth = std::max(mi.dp, 0);
  const int32_t blanks = std::min(2 * depth, lineSize - 1);
  std::memset(line, ' ', static_cast<std::size_t>(blanks));
  line[blanks] = '\0';
  int32_t len = ZRSMssgItemHeadText(def, flags, notation, mi.nop, line, lineSize);
  if (!isList(*def)) {
    len = ZRSMssgItemValueText(def, flags, notation, mi.nop, line, lineSize, len, mi.val[0], nullptr);
    if ((def->form & kFormCode) == kSecsFormatText2) {
      ZRSMDMssgConvCharSet(0, def->form, def->form >> 16, len, line, lineSize);
    }
  }
  if (form != nullptr) *form = def->form;
  if (count != nullptr) *count = mi.nop;
  return depth;
}

int32_t ZRSMDMssgNextItemDef(MDTable* table, uint32_t, int32_t, int32_t, MDItemDef* def) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->pip >= t->rmsg.noi) return kNoMoreItems;
  const MDMssgItem& mi = t->mitems[t->rmsg.ino + t->pip];
  ++t->pip;
  const MDItemDef* d = defOf(t, mi);
  if (d == nullptr) return E_INVAL;
  if (def != nullptr) *def = *d;
  return mi.mno;
}

// ---------------------------------------------------------------------------
// Automatic reply

namespace {

// The S9 body B[10]: the received header, in the wire order of the line
// unless the caller keeps host order.
int32_t s9Body(const MDTable* t, uint32_t mode, const SecsHeader* header, void* buffer, int32_t bufferSize) {
  uint8_t bytes[sizeof(SecsHeader)];
  std::memcpy(bytes, header, sizeof bytes);
  if ((mode & kMDAutoResHostOrder) == 0) {
    ZRSMssgHSMSHeaderOrder(bytes);
    if ((t->secsmode & kSecsHsms) == 0) std::swap(bytes[4], bytes[5]);  // SECS-I: the block-number word too
  }
  std::unique_ptr<MssgCursor> mc(new (std::nothrow) MssgCursor);
  if (mc == nullptr) return E_NOMEM;
  int32_t r = ZRSMssgBuildOpen(mc.get(), kMssgSizeGiven, buffer, bufferSize, int32_t{0});
  if (r == 0) r = ZRSMssgAddItem(mc.get(), 0, buffer, ZRSMssgForm(kSecsFormatBinary), sizeof bytes, bytes);
  if (r == 0) r = ZRSMssgBuildClose(mc.get(), 0, buffer);
  return r;
}

// The body failed to decode: the peer gets S9F7 like any illegal data.
bool isDecodeFailure(int32_t r) { return r == E_2BIG || r == E_INVAL || r == E_ILSEQ; }

void copyName(char* out, const char* name) {
  if (out != nullptr) ZRWStringCopyN(out, name, kMDNameSize);
}

int32_t strippedComment(char* line, char* rest, int32_t state) { return ZRSMDMssgStripComment(line, rest, state); }

// The forwarder through which the public comment cutter reaches the loader's.
constexpr auto ZRSMDMssgStripCommentFwd = strippedComment;

}  // namespace

int32_t SearchRecvMssg(MDTable* table, uint32_t mode, const void* body, int32_t length, char* name, int32_t sf) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  mdTrace(t, kRecvSource, "MDSearchRecv    1.0 len =%d sf=0x%04x", length, static_cast<unsigned>(sf));
  int32_t index = -1;
  int32_t r = E_NOENT;
  {
    RunningMark mark(t->fdtrc);
    r = findImpl(t, mode, body, length, sf & 0x7FFF, name, kMDLockFind, &index);
  }
  // The received area goes before the reply is built.
  ZRSMDMssgFindEnd(t, mode & kMDCallerLock, nullptr);
  if (r > 0) {
    mdTrace(t, kRecvSource, "MDSearchRecv    1.2 rtn =%d mname=%s", index, name != nullptr ? name : "");
    return index;
  }
  mdTrace(t, kRecvSource, "MDSearchRecv    2.4 rtn =%d", r);
  if (r != E_NOENT) return r;

  const uint32_t peer = (t->secsmode & kSecsEquipment) != 0 ? kMDAtHost : kMDAtEquip;
  int32_t result = -3;
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < t->cmssg; ++i) {
      const MDMssgDef& m = t->mssgs[i];
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      if (pass == 0 ? he != peer : he != (kMDAtHost | kMDAtEquip)) continue;
      if ((m.sf >> 8) != ((sf & 0x7FFF) >> 8)) continue;
      result = -5;
      if (m.sf == (sf & 0x7FFF)) {
        mdTrace(t, kRecvSource, "MDSearchRecv    3.9 rtn =%d ok=%d", -7, i);
        return -7;
      }
    }
  }
  mdTrace(t, kRecvSource, "MDSearchRecv    3.9 rtn =%d ok=%d", result, -1);
  return result;
}

int32_t ZRSMDMssgFindReply(MDTable* table, uint32_t mode, int32_t start, char* name) {
  MDTable* t = tableOrDefault(table);
  if (name != nullptr) name[0] = '\0';
  if (ZRSMDMssgCheckTag(t) != 0) return E_BADF;
  if (t->cmssg <= 0) return E_NOENT;
  const bool unknown = (mode & kMDUnknownReply) != 0;
  int32_t wanted = 0;
  int32_t begin = 0;
  if (unknown) {
    wanted = (start & 0x7FFF) + 1;
  } else {
    if (start < 0 || start >= t->cmssg) return E_NOENT;
    wanted = t->mssgs[start].sf + 1;
    begin = start;
  }
  const uint32_t thisSide = (t->secsmode & kSecsEquipment) != 0 ? kMDAtEquip : kMDAtHost;
  const bool anyDirection = (mode & kMDDirectionMask) == 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t k = 0; k < t->cmssg; ++k) {
      const int32_t i = (begin + k) % t->cmssg;
      const MDMssgDef& m = t->mssgs[i];
      if (m.sf != wanted || (unknown && (m.at & kMDAtDefault) == 0)) continue;
      const uint32_t he = m.at & (kMDAtHost | kMDAtEquip);
      const bool takes = pass == 0 ? (he & thisSide) != 0 : anyDirection || he == (kMDAtHost | kMDAtEquip);
      if (!takes) continue;
      copyName(name, m.name);
      return i;
    }
  }
  return E_NOENT;
}

int32_t ZRSMDMssgAutoRes(MDTable* table, uint32_t mode, const SecsHeader* header, void* buffer, int32_t length,
                         int32_t bufferSize, char* receivedName, char* replyName, int32_t* replySf) {
  MDTable* t = tableOrDefault(table);
  if (ZRSMDMssgCheckTag(t) != 0) return ZRSCommNormError(E_BADF);
  RunningMark mark(t->artrc);
  mdTrace(t, kAutoResSource, "MDMssgAutoRes   0.0 mode=0x%04x rlen=%d sf=0x%02x%02x", mode, length,
          header != nullptr ? header->stream : 0u, header != nullptr ? header->function : 0u);
  if (t->cmssg <= 0) return E_NOENT;
  copyName(receivedName, "");
  copyName(replyName, "");
  if (replySf != nullptr) *replySf = 0;
  if (header == nullptr) return E_INVAL;
  if ((header->stream & kWBit) == 0) return kMDErrNoWait;
  if ((header->function & 1) == 0) return kMDErrNotPrimary;

  const uint32_t searchMode = (mode & kMDCallerLock) | ((mode & kMDAutoResAnyDirection) != 0 ? 0 : kMDDirectionMask);
  const int32_t stream = header->stream & 0x7F;
  const int32_t sf = (stream << 8) | header->function;
  char sname[kMDNameSize] = "";
  char rname[kMDNameSize] = "";
  int32_t rsf = 0;
  int32_t result = 0;
  int32_t found = SearchRecvMssg(t, searchMode, buffer, length, sname, sf);
  if (isDecodeFailure(found)) found = -7;
  int32_t reply = E_NOENT;
  bool known = false;
  if (found >= 0) {
    known = true;
    reply = ZRSMDMssgFindReply(t, searchMode, found, rname);
  } else if (found == -3 || found == -5 || found == -7) {
    std::snprintf(sname, sizeof sname, "S%dF%d", static_cast<int>(stream), static_cast<int>(header->function));
    reply = ZRSMDMssgFindReply(t, searchMode | kMDUnknownReply, sf, rname);
  } else {
    result = found;
  }
  if (found >= 0 || found == -3 || found == -5 || found == -7) {
    if (reply >= 0) {
      // The reply is built from the very definition chosen, even where
      // several share its name.
      rsf = t->mssgs[reply].sf;
      result = createAt(t, mode & kMDCallerLock, bufferSize, reply, nullptr);
      if (result == 0) result = ZRSMDMssgBuild(t, mode & kMDCallerLock, buffer);
    } else if (known) {
      rsf = sf & 0xFF00;  // SxF0
      result = 0;
    } else {
      rsf = 0x900 - found;
      result = s9Body(t, mode, header, buffer, bufferSize);
    }
  }
  copyName(receivedName, sname);
  copyName(replyName, rname);
  if (replySf != nullptr) *replySf = rsf;
  result = ZRSCommNormError(result);
  mdTrace(t, kAutoResSource, "MDMssgAutoRes   9.9 rtn =%d sf=0x%04x rname=%s sname=%s", result,
          static_cast<unsigned>(rsf), rname, sname);
  return result;
}

int32_t ZRSMDMssgSetAutoResTrace(int32_t on) {
  g_autoResTrace.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int32_t ZRSMDMssgSetMssgFindTrace(int32_t on) {
  g_findTrace.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int32_t ZRSMDMssgCutComment(char* line, char* rest, int32_t state) {
  return ZRSMDMssgStripCommentFwd(line, rest, state);
}

// ---------------------------------------------------------------------------
// Hooks of the codec

void ZRSMDMssgInstallHooks() {
  static const MssgDefinitionHooks record{ZRSMDMssgIdentify, ZRSMDMssgIdentifyEnd, ZRSMDMssgNextItemDef,
                                         ZRSLibBlockMsgSize, ZRSLibBlockTable};
  static std::once_flag once;
  std::call_once(once, [] { ZRSMssgSetDefinitionHooks(&record); });
}

// ---------------------------------------------------------------------------
// Definition handles

namespace {

constinit ZRWHandleTable<MDTable, kMDHandleTableSize> g_handles;

using OpenProc = int32_t (*)(MDTable*, uint32_t, ControlBlock*, const char*);

// The control block of a communication handle, or null.
ControlBlock* blockOfCommHandle(int32_t commHandle) {
  return static_cast<ControlBlock*>(ZRSCommHandleBlock(kZRSHandleControl, commHandle));
}

int32_t handleOpen(OpenProc open, uint32_t flags, int32_t commHandle, const char* file) {
  ControlBlock* acb = blockOfCommHandle(commHandle);
  if (acb == nullptr) return E_BADF;
  return g_handles.Open([&](MDTable& t) { return open(&t, flags, acb, file); });
}

}  // namespace

int32_t ZRSMDMssgHandleOpen(uint32_t flags, int32_t commHandle, const char* file) {
  // The format: the extension of the file (or of the block's MDMSSG), else
  // flags bits 0-1.
  const ControlBlock* acb = blockOfCommHandle(commHandle);
  const char* path = file != nullptr && file[0] != '\0' ? file : (acb != nullptr ? acb->mdmssg : "");
  const char* ext = ZRWStringExtension(path);
  bool csv = (flags & kMDFormatMask) == kMDFormatCsv;
  if (startsWithNoCase(ext, "sml") && ext[3] == '\0') csv = false;
  if (startsWithNoCase(ext, "csv") && ext[3] == '\0') csv = true;
  return handleOpen(csv ? ZRSMDMssgOpenCsv : ZRSMDMssgOpenSml, flags & ~kMDFormatMask, commHandle, file);
}

int32_t ZRSMDMssgHandleOpenSml(uint32_t flags, int32_t commHandle, const char* file) {
  return handleOpen(ZRSMDMssgOpenSml, flags, commHandle, file);
}

int32_t ZRSMDMssgHandleOpenCsv(uint32_t flags, int32_t commHandle, const char* file) {
  return handleOpen(ZRSMDMssgOpenCsv, flags, commHandle, file);
}

int32_t ZRSMDMssgHandleAlloc() { return g_handles.Allocate(); }

int32_t ZRSMDMssgHandleClose(int32_t handle, uint32_t flags) {
  return g_handles.Close(handle, [&](MDTable& t) {
    ZRSMDMssgClose(&t, flags);
    return handle;
  });
}

int32_t ZRSMDMssgHandleCheck(int32_t handle) { return g_handles.Check(handle); }

int32_t ZRSMDMssgHandleTable(int32_t handle, uint32_t, MDTable** table) {
  MDTable* t = g_handles.Find(handle);
  if (table != nullptr) *table = t;
  return t != nullptr ? 0 : E_BADF;
}

int32_t ZRSMDMssgHandleDump(int32_t handle, uint32_t mode, std::FILE* file) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgDump(&t, mode, file); });
}

int32_t ZRSMDMssgHandleCreate(int32_t handle, uint32_t flags, void* buffer, int32_t size, const char* name) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgCreate(&t, flags, buffer, size, name); });
}

int32_t ZRSMDMssgHandleSetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               const void* value) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgSetItem(&t, flags, buffer, name, count, value); });
}

int32_t ZRSMDMssgHandleBuild(int32_t handle, uint32_t flags, void* buffer) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgBuild(&t, flags, buffer); });
}

int32_t ZRSMDMssgHandleFind(int32_t handle, uint32_t mode, const void* body, int32_t length, int32_t sf,
                            char* name) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgFind(&t, mode, body, length, sf, name); });
}

int32_t ZRSMDMssgHandleFindEnd(int32_t handle, uint32_t flags, void* buffer) {
  return g_handles.Call(handle, [&](MDTable& t) { return ZRSMDMssgFindEnd(&t, flags, buffer); });
}

int32_t ZRSMDMssgHandleGetItem(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                               void* value, int32_t valueSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgGetItem(&t, flags, buffer, name, count, value, valueSize);
  });
}

int32_t ZRSMDMssgHandleGetItemEx(int32_t handle, uint32_t flags, void* buffer, const char* name, int32_t count,
                                 void* value, int32_t valueSize, uint32_t* form, int32_t* elementSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgGetItemEx(&t, flags, buffer, name, count, value, valueSize, form, elementSize);
  });
}

int32_t ZRSMDMssgHandleItemText(int32_t handle, uint32_t flags, void* buffer, uint32_t* form, int32_t* count,
                                char* line, int32_t lineSize) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgItemText(&t, flags, buffer, form, count, line, lineSize);
  });
}

int32_t ZRSMDMssgHandleAutoRes(int32_t handle, uint32_t mode, const SecsHeader* header, void* buffer,
                               int32_t length, int32_t bufferSize, char* receivedName, char* replyName,
                               int32_t* replySf) {
  return g_handles.Call(handle, [&](MDTable& t) {
    return ZRSMDMssgAutoRes(&t, mode, header, buffer, length, bufferSize, receivedName, replyName, replySf);
  });
}

int32_t ZRSMDMssgHandleQuery(int32_t handle, uint32_t, int32_t code, void* buffer, int32_t bufferSize,
                             int32_t index) {
  return g_handles.Call(handle, [&](MDTable& t) -> int32_t {
    if (buffer != nullptr && bufferSize > 0) std::memset(buffer, 0, static_cast<std::size_t>(bufferSize));
    switch (code) {
      case 10:
        return t.ment;
      case 105:
        return t.bmsg.noi;
      case 106:
        return t.bmsg.ino;
      case 300:
      case 303:
      case 304: {
        if (index < 0 || index >= t.xitem || t.items == nullptr) return E_INVAL;
        const MDItemDef& d = t.items[index];
        if (code == 303) return static_cast<int32_t>(d.form);
        if (code == 304) return d.sz;
        if (buffer != nullptr && bufferSize > 0) ZRWStringCopyN(static_cast<char*>(buffer), d.name, bufferSize);
        return 0;
      }
      case 501:
        if (index < 0 || index >= t.xmitem || t.mitems == nullptr) return E_INVAL;
        return t.mitems[index].mno;
      default:
        return 0;
    }
  });
}
