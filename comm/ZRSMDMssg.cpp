#include "ZRSMDMssg.h"

#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRWFile.h"
#include "ZRWLib.h"
#include "ZRWSort.h"
#include "ZRWString.h"
#include "ZRWTrace.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// ---------------------------------------------------------------------------
// Table basics

MDTable g_defaultTable{};

MDTable* tableOrDefault(MDTable* table) { return table != nullptr ? table : &g_defaultTable; }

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
void noteLine(const MDTable* t, const char* source, int32_t lineNo, const char* why, const char* text) {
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
  if (t->lock.initialised != 0) {
    if ((flags & kMDCallerLock) == 0) {
      // Wait until no build, find or identification holds the table.
      ZRSLibLock(&t->lock, 0);
      ZRSLibUnlock(&t->lock, 0);
    }
    ZRSLibLockDelete(&t->lock, 0);
  }
  delete[] t->items;
  delete[] t->mssgs;
  delete[] t->mitems;
  delete[] t->pool;
  *t = MDTable{};
  return 0;
}

int32_t ZRSMDMssgClose(MDTable* table, uint32_t flags) { return ZRSMDMssgRelease(table, flags); }

int32_t ZRSMDMssgOpenSml(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
  int32_t r = ZRSMDMssgInit(t, flags, acb, file);
  if (r == 0) r = ZRSMDMssgReadSml(t);
  if (r < 0) {
    ZRSMDMssgRelease(t, kMDCallerLock);
    return ZRSCommNormError(r);
  }
  ZRSMDMssgSortItems(t);
  return 0;
}

int32_t ZRSMDMssgOpenCsv(MDTable* table, uint32_t flags, ControlBlock* acb, const char* file) {
  MDTable* t = tableOrDefault(table);
  int32_t r = ZRSMDMssgInit(t, flags, acb, file);
  if (r == 0) r = ZRSMDMssgReadCsv(t);
  if (r < 0) {
    ZRSMDMssgRelease(t, kMDCallerLock);
    return ZRSCommNormError(r);
  }
  ZRSMDMssgSortItems(t);
  return 0;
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
