// Script variables and system values: reading values from tokens, the
// expansion of variables and system values inside a text, the RESERVE
// lookup, item values for SEND and the variables pane's read and write.
//
// Variables are shared with the window's thread (the variables pane copies
// them and the user edits single cells), so every access to one takes
// g_zrsScriptVarLock for that access only; the worker never waits longer
// than one copy of the table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZRSAppSInternal.h"
#include "ZRWLib.h"
#include "ZRWString.h"
#include "ZRWTime.h"

// Turns script tokens into values, and values back into text. The first character of a token picks
// its source: '$', '%' and '&' name cells of the string, integer and real tables, '!' names a
// system value, and other text is parsed as a number. Expansion, item values and the variables
// pane reach single cells through the Load and Store functions, which hold this mutex for one copy
// each. It is not recursive, so code that holds it must not call them, and a load followed by a
// store is not one atomic step.
std::mutex g_zrsScriptVarLock;

namespace {

// Limit, terminator included, for text expanded into an item value buffer; that buffer must be at
// least this long.
constexpr int32_t kTextSize = 4096;

bool isSigil(char c) { return c == '$' || c == '%' || c == '&'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only, so the result does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The 21 system values, in their table order.
enum SysId { kTM, kYY, kMD, kDD, kHH, kMI, kSS, kT3, kTS, kTW, kER, kDX, kDV, kSC, kFC, kSF, kCD, kMN, kSD, kXD, kSX };
// The position in this table is the SysId, so both lists must keep the same order. The minute is
// kMI in the enum but "MM" in scripts, because kMD already stands for "MD".
constexpr const char kSysNames[][3] = {"TM", "YY", "MD", "DD", "HH", "MM", "SS", "T3", "TS", "TW", "ER",
                                       "DX", "DV", "SC", "FC", "SF", "CD", "MN", "SD", "XD", "SX"};
constexpr int kSysCount = static_cast<int>(sizeof kSysNames / sizeof kSysNames[0]);

// The id of two letters (exact case, or any case), -1 when none.
int sysId(const char* two, bool anyCase) {
  const char a = anyCase ? upper(two[0]) : two[0];
  const char b = anyCase ? upper(two[1]) : two[1];
  for (int i = 0; i < kSysCount; ++i) {
    if (kSysNames[i][0] == a && kSysNames[i][1] == b) return i;
  }
  return -1;
}

// The raw value: bit 0x8000 may still be set, so users mask out what they need.
int32_t inboxSf() { return zrs_field::load(g_zrsScript.inbox.sf); }
int32_t inboxSys() { return zrs_field::load(g_zrsScript.inbox.sysbytes); }

// The numeric value of a system value; -1 for !CD and !MN.
int64_t sysNumber(int id) {
  // Each call reads the clock afresh, so two time values taken one after the other can fall on
  // different sides of a minute or of midnight.
  const ScriptState& s = g_zrsScript;
  switch (id) {
    case kTM: return ZRWTimeNow();
    case kYY: case kMD: case kDD: {
      const int32_t ymd = ZRWTimeYYYYMMDD(ZRWTimeNow());
      // A date of 19991231 gives 99, 12 and 31; the year needs the extra % 100 to drop its
      // century.
      return id == kYY ? (ymd / 10000) % 100 : id == kMD ? (ymd / 100) % 100 : ymd % 100;
    }
    case kHH: case kMI: case kSS: {
      const int32_t hms = ZRWTimeHHMMSS(ZRWTimeNow());
      // A time of 134509 gives 13, 45 and 9.
      return id == kHH ? hms / 10000 : id == kMI ? (hms / 100) % 100 : hms % 100;
    }
    // Widened before the multiplication, so that a large setting cannot overflow 32 bits.
    case kT3: return int64_t{zrs_field::load(g_zrsApp.acb.t3)} * 1000;
    case kTS: return zrs_field::load(s.statementSleep);
    case kTW: return int64_t{zrs_field::load(s.receiveWait)} * 1000;
    case kER: return zrs_field::load(s.lastError);
    // The mask makes a negative device positive here: -1 reads as 65535. The text form in sysText
    // keeps the sign instead.
    case kDX: return zrs_field::load(s.sendDevice) & 0xFFFF;
    case kDV: return zrs_field::load(s.inbox.devid) & 0xFFFF;
    // For S6F11 with the wait bit the stored value is 0x860B: the stream is 6, the function 11,
    // and !SF is 0x060B.
    case kSC: return (inboxSf() >> 8) & 0x7F;
    case kFC: return inboxSf() & 0xFF;
    case kSF: return inboxSf() & 0x7FFF;
    // The masks also remove the top bit, so the result is not negative even when the stored value
    // is. System bytes 0x80010005 give 1 for !SD, 5 for !XD and 0x00010005 for !SX.
    case kSD: return (inboxSys() >> 16) & 0x7FFF;
    case kXD: return inboxSys() & 0xFFFF;
    case kSX: return inboxSys() & 0x7FFFFFFF;
    default: return -1;
  }
}

// The text form of a system value in an expansion.
void sysText(int id, char* out, std::size_t size) {
  const ScriptState& s = g_zrsScript;
  switch (id) {
    case kYY: case kMD: case kDD: case kHH: case kMI: case kSS:
      // Two digits with a leading zero, so that date and time parts join into fixed-width text.
      std::snprintf(out, size, "%02lld", static_cast<long long>(sysNumber(id)));
      return;
    case kDX: {
      const int32_t dx = zrs_field::load(s.sendDevice);
      // A negative device is printed as it stands; sysNumber would turn it into a large positive
      // number.
      std::snprintf(out, size, "%d", dx < 0 ? dx : dx & 0xFFFF);
      return;
    }
    case kSF:
      std::snprintf(out, size, "0x%04x", static_cast<unsigned>(sysNumber(id)));
      return;
    case kSX:
      std::snprintf(out, size, "0x%08x", static_cast<unsigned>(sysNumber(id)));
      return;
    case kCD:
      std::snprintf(out, size, "S%dF%d", (inboxSf() >> 8) & 0x7F, inboxSf() & 0xFF);
      return;
    case kMN:
      ZRWStringCopyN(out, s.messageName, size);
      return;
    default:
      std::snprintf(out, size, "%lld", static_cast<long long>(sysNumber(id)));
      return;
  }
}

// Reads a decimal index (at most a few digits matter); -1 without digits.
// *end is set behind the digits.
int32_t readIndex(const char* p, const char** end) {
  // *end is left untouched here, so callers must check the result before they use it.
  if (!isDigit(*p)) return -1;
  int64_t n = 0;
  while (isDigit(*p)) {
    // Digits past the limit are skipped but still consumed. The largest result is 9999999, which
    // fits in 32 bits however long the number is.
    if (n < 1000000) n = n * 10 + (*p - '0');
    ++p;
  }
  *end = p;
  return static_cast<int32_t>(n);
}

// The index of a bracket form starting at '[' ("[n]" or "[%n]"); -1 when it
// is no variable. *end is set behind the ']'.
int32_t bracketIndex(const char* p, const char** end) {
  // In "[%3]" the index is the value of integer variable 3: if that holds 12, variable 12 is
  // meant. Only one level of indirection is read.
  ++p;  // '['
  const bool indirect = *p == '%';
  if (indirect) ++p;
  const char* after = nullptr;
  const int32_t n = readIndex(p, &after);
  // The order of the tests matters: after is still null when no digit was read.
  if (n < 0 || *after != ']') return -1;
  *end = after + 1;
  if (!indirect) return n;
  if (n >= kZRSAppVariableCount) return -1;
  // Takes the variable lock, so neither this function nor its callers may run with it held.
  const int64_t v = ZRSAppScriptLoadInteger(n);
  // An unset variable counts as index 0. The low 32 bits of other values are kept, and the caller
  // still has to check the range.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v == kZRSAppIntegerUnset ? 0 : v)));
}

bool validIndex(int32_t i) { return i >= 0 && i < kZRSAppVariableCount; }

// A double to int64 without undefined behaviour: truncated toward zero,
// saturated at the bounds, NaN gives 0.
int64_t toInteger(double r) {
  // NaN must go first, since it compares false with both bounds and would reach the cast.
  if (std::isnan(r)) return 0;
  // The bound is 2^63, because INT64_MAX itself has no exact double; the largest double below it
  // still fits.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// Output with a bound; whole characters only.
class Appender {
 public:
  // One byte is kept back for the terminator, so cap_ counts text bytes only.
  Appender(char* out, std::size_t size) : out_(out), cap_(size > 0 ? size - 1 : 0) {
    if (size > 0) out_[0] = '\0';
  }
  // text holds whole characters.
  void add(const char* text, std::size_t n) {
    // The usual case: everything fits, so no character boundaries need to be looked for.
    if (!full_ && pos_ + n <= cap_) {
      std::memcpy(out_ + pos_, text, n);
      pos_ += n;
      out_[pos_] = '\0';
      return;
    }
    std::size_t i = 0;
    while (i < n && !full_) {
      const std::size_t len = 1 + static_cast<std::size_t>(ZRWLibMbTrail(text + i));
      if (i + len > n || pos_ + len > cap_) {
        // Once a character does not fit, output stops for good. Otherwise a later, shorter piece
        // could follow the gap, and the result would no longer be a plain prefix of the full text.
        full_ = true;
        break;
      }
      std::memcpy(out_ + pos_, text + i, len);
      pos_ += len;
      i += len;
    }
    if (cap_ > 0 || pos_ == 0) out_[pos_] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }

 private:
  char* out_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// One variable under the lock

int64_t ZRSAppScriptLoadInteger(int32_t index) {
  // A bad index gives the same result as an unset variable, so callers can pass on the -1 of
  // ZRSAppScriptVarIndex unchecked.
  if (!validIndex(index)) return kZRSAppIntegerUnset;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  return g_zrsScript.integers[index];
}

double ZRSAppScriptLoadReal(int32_t index) {
  if (!validIndex(index)) return kZRSAppRealUnset;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  return g_zrsScript.reals[index];
}

void ZRSAppScriptLoadString(int32_t index, char* out, std::size_t size) {
  if (size == 0) return;
  // Emptied before the index check, so the caller has a valid string even for a bad index.
  out[0] = '\0';
  if (!validIndex(index)) return;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  ZRWStringCopyN(out, g_zrsScript.strings[index], size);
}

void ZRSAppScriptStoreInteger(int32_t index, int64_t value) {
  if (!validIndex(index)) return;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  g_zrsScript.integers[index] = value;
}

void ZRSAppScriptStoreReal(int32_t index, double value) {
  if (!validIndex(index)) return;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  g_zrsScript.reals[index] = value;
}

void ZRSAppScriptStoreString(int32_t index, const char* value) {
  if (!validIndex(index)) return;
  std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
  // A null value clears the variable, and longer text is cut to the size of the cell.
  ZRWStringCopyN(g_zrsScript.strings[index], value != nullptr ? value : "", kZRSAppStringSize);
}

// ---------------------------------------------------------------------------
// Reading values

int32_t ZRSAppScriptVarIndex(const char* token) {
  if (token == nullptr || token[0] == '\0') return -1;
  // The first character is skipped unchecked; callers have already switched on it. Text behind the
  // index is ignored, so "%5abc" names variable 5.
  const char* p = token + 1;
  const char* end = nullptr;
  // All digits count here, so "$123" asks for index 123, whereas an expansion reads at most two
  // digits.
  const int32_t n = *p == '[' ? bracketIndex(p, &end) : readIndex(p, &end);
  return validIndex(n) ? n : -1;
}

int64_t ZRSAppScriptParseInteger(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = nullptr;
  // Both "x1F" and "0x1F" give 31.
  if (text[0] == 'x' || text[0] == 'X') digits = text + 1;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) digits = text + 2;
  if (digits != nullptr) {
    // strchr also finds the terminator, hence the second test. Checking the first digit keeps
    // strtoull from accepting blanks or a sign after the prefix.
    if (std::strchr("0123456789abcdefABCDEF", *digits) == nullptr || *digits == '\0') return 0;
    // Read as unsigned so that all 64 bits can be given: sixteen F digits become -1.
    return static_cast<int64_t>(std::strtoull(digits, nullptr, 16));
  }
  // Base 10 is fixed, so "010" is ten and not octal.
  return std::strtoll(text, nullptr, 10);  // saturates at the bounds
}

double ZRSAppScriptParseReal(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  if (text[0] == 'x' || text[0] == 'X' || (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))) {
    // Passing through uint64_t keeps large hex values positive: sixteen F digits give about 1.8e19
    // here, not -1.
    return static_cast<double>(static_cast<uint64_t>(ZRSAppScriptParseInteger(text)));
  }
  return std::strtod(text, nullptr);
}

int32_t ZRSAppScriptSystemValue(const char* token) {
  if (token == nullptr || token[0] != '!' || std::strlen(token) != 3) return -1;
  // Either case is accepted here, while an expansion wants the exact upper-case name.
  const int id = sysId(token + 1, true);
  if (id < 0) return -1;
  return static_cast<int32_t>(sysNumber(id));
}

int64_t ZRSAppScriptGetInteger(const char* token) {
  if (token == nullptr) return 0;
  switch (token[0]) {
    case '$': {
      char text[kZRSAppStringSize];
      ZRSAppScriptLoadString(ZRSAppScriptVarIndex(token), text, sizeof text);
      return ZRSAppScriptParseInteger(text);
    }
    case '%': {
      const int64_t v = ZRSAppScriptLoadInteger(ZRSAppScriptVarIndex(token));
      return v == kZRSAppIntegerUnset ? 0 : v;
    }
    case '&': {
      const double v = ZRSAppScriptLoadReal(ZRSAppScriptVarIndex(token));
      return v == kZRSAppRealUnset ? 0 : toInteger(v + 0.5);
    }
    case '!': {
      const int32_t v = ZRSAppScriptSystemValue(token);
      // -1 marks an unknown name as well as !CD and !MN, which have no number; these and other
      // negative system values read as 0.
      return v < 0 ? 0 : v;
    }
    default:
      return ZRSAppScriptParseInteger(token);
  }
}

double ZRSAppScriptGetReal(const char* token) {
  if (token == nullptr) return 0;
  switch (token[0]) {
    case '$': {
      char text[kZRSAppStringSize];
      ZRSAppScriptLoadString(ZRSAppScriptVarIndex(token), text, sizeof text);
      return ZRSAppScriptParseReal(text);
    }
    case '%': {
      const int64_t v = ZRSAppScriptLoadInteger(ZRSAppScriptVarIndex(token));
      return v == kZRSAppIntegerUnset ? 0 : static_cast<double>(v);
    }
    case '&': {
      const double v = ZRSAppScriptLoadReal(ZRSAppScriptVarIndex(token));
      return v == kZRSAppRealUnset ? 0 : v;
    }
    case '!': {
      const int32_t v = ZRSAppScriptSystemValue(token);
      return v < 0 ? 0 : v;
    }
    default:
      return ZRSAppScriptParseReal(token);
  }
}

// ---------------------------------------------------------------------------
// Expansion

void ZRSAppScriptExpand(const char* text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  Appender o(out, size);
  // Tested after the Appender is made, so that out is already an empty string.
  if (text == nullptr) return;
  char prev = '\0';
  const char* p = text;
  char value[kZRSAppStringSize + 64];
  while (*p != '\0') {
    const char c = *p;
    if (isSigil(c)) {
      const char* end = nullptr;
      int32_t index = -1;
      // At most two digits belong to the index: "$123" is variable 12 followed by the character 3.
      // The bracket form ends the index explicitly.
      if (isDigit(p[1])) {
        index = p[1] - '0';
        end = p + 2;
        if (isDigit(p[2])) {
          index = index * 10 + (p[2] - '0');
          end = p + 3;
        }
      } else if (p[1] == '[') {
        index = bracketIndex(p + 1, &end);
      }
      if (validIndex(index)) {
        // A doubled sigil is an escape. In "$$5" the first '$' is copied as ordinary text, and
        // here only "5" is added, which gives "$5".
        if (prev == c) {
          o.add(p + 1, static_cast<std::size_t>(end - (p + 1)));
        } else if (c == '$') {
          ZRSAppScriptLoadString(index, value, sizeof value);
          o.add(value);
        } else if (c == '%') {
          const int64_t v = ZRSAppScriptLoadInteger(index);
          // An unset variable expands to nothing, not to its marker value.
          if (v != kZRSAppIntegerUnset) {
            std::snprintf(value, sizeof value, "%lld", static_cast<long long>(v));
            o.add(value);
          }
        } else {
          const double v = ZRSAppScriptLoadReal(index);
          if (v != kZRSAppRealUnset) {
            // %g keeps six significant digits, so 1234567 appears as 1.23457e+06.
            std::snprintf(value, sizeof value, "%g", v);
            o.add(value);
          }
        }
        // prev follows the source text, not the output, so a value that ends in '$' cannot escape
        // the next variable. Inserted values are not scanned again either.
        prev = end[-1];
        p = end;
        continue;
      }
    } else if (c == '!' && p[1] != '\0' && p[2] != '\0') {
      const int id = sysId(p + 1, false);
      if (id >= 0) {
        // The same escape as for variables: "!!SF" gives "!SF".
        if (prev == '!') {
          o.add(p + 1, 2);
        } else {
          sysText(id, value, sizeof value);
          o.add(value);
        }
        prev = p[2];
        p += 3;
        continue;
      }
    }
    // A run of ordinary characters is copied at once.
    const char* run = p;
    // The first character is taken without a test, so a sigil or '!' that names nothing is copied
    // and the loop moves on. Stepping by whole characters gives the Appender the complete
    // characters it needs.
    do {
      p += 1 + static_cast<std::size_t>(ZRWLibMbTrail(p));
    } while (*p != '\0' && !isSigil(*p) && *p != '!');
    o.add(run, static_cast<std::size_t>(p - run));
    prev = p[-1];
  }
}

// ---------------------------------------------------------------------------
// RESERVE lookup

int32_t ZRSAppScriptMatchReserve(int32_t sf) {
  const ReserveTable& table = g_zrsScript.reserve;
  // Limited to the array size, so a larger count cannot lead the loop past the table.
  const int32_t count = std::min(zrs_field::load(table.count), kZRSAppReserveSize);
  const int32_t stream = (sf >> 8) & 0x7F;
  const int32_t function = sf & 0xFF;
  // A zero stream or function in an entry matches anything, and the passes make the more exact
  // entry win over table order. With S0F0, S6F0 and S6F11 in the table, S6F11 finds index 2, S6F12
  // index 1 and S1F1 index 0. Within one pass the lowest index wins.
  for (int pass = 1; pass <= 3; ++pass) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t e = zrs_field::load(table.sf[i]);
      const int32_t es = (e >> 8) & 0x7F;
      const int32_t ef = e & 0xFF;
      bool match = false;
      if (es > 0 && ef > 0) {
        match = es == stream && ef == function;
      } else if (es > 0) {
        match = pass >= 2 && es == stream;
      } else if (ef > 0) {
        match = pass >= 2 && ef == function;
      } else {
        // S0F0 as a message matches no entry, not even the catch-all.
        match = pass == 3 && (stream != 0 || function != 0);
      }
      if (match) return i;
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Item values

namespace {

// Element size in the value buffer of a format (octal code), 0 when the
// format stores nothing.
int32_t storedSize(uint32_t code) {
  // The leading zeros make these octal constants; without them the cases would be different
  // numbers.
  switch (code) {
    case 000: case 034: case 054: return 4;
    case 010: case 011: case 031: case 051: return 1;
    case 030: case 050: return 8;
    case 032: case 052: return 2;
    case 040: return 8;
    case 044: return 4;
    default: return 0;
  }
}

void storeElement(uint8_t* at, uint32_t code, const char* token) {
  if (code == 040) {
    // Written with memcpy since a byte buffer promises no alignment for a double. The bytes are in
    // the machine's own order.
    const double v = ZRSAppScriptGetReal(token);
    std::memcpy(at, &v, sizeof v);
    return;
  }
  if (code == 044) {
    const auto v = static_cast<float>(ZRSAppScriptGetReal(token));
    std::memcpy(at, &v, sizeof v);
    return;
  }
  // Values too wide for the element lose their high bits: 300 stored in one byte becomes 44.
  // Signed and unsigned formats can share the cases because -1 has the same bits as the largest
  // unsigned value.
  const int64_t v = ZRSAppScriptGetInteger(token);
  switch (storedSize(code)) {
    case 1: {
      const auto b = static_cast<uint8_t>(v);
      std::memcpy(at, &b, 1);
      break;
    }
    case 2: {
      const auto h = static_cast<uint16_t>(v);
      std::memcpy(at, &h, 2);
      break;
    }
    case 4: {
      const auto w = static_cast<uint32_t>(v);
      std::memcpy(at, &w, 4);
      break;
    }
    case 8:
      std::memcpy(at, &v, 8);
      break;
    default:
      break;
  }
}

}  // namespace

int32_t ZRSAppScriptParseItemValue(uint32_t flags, const char* item, const char* value, uint8_t* buffer,
                                   const ItemRecord* records, int32_t index) {
  // Returns the element count (the length for text), or -1 for bad arguments or an unknown item,
  // -2 when no value was given and -7 for an offset out of range.
  if (item == nullptr || buffer == nullptr) return -1;
  char name[kZRSAppNameSize];
  ZRWStringCopyN(name, item, sizeof name);
  int64_t offset = 0;
  if (char* semicolon = std::strchr(name, ';')) *semicolon = '\0';
  // Read from item, not from name: the copy has just been cut at the semicolon and may be
  // shortened as well. "TEMP;4" gives name "TEMP" and offset 4.
  if (const char* semicolon = std::strchr(item, ';')) offset = std::strtoll(semicolon + 1, nullptr, 10);

  uint32_t form = 0;
  int32_t attributes = 0;
  // With records the format comes from the record at index; otherwise the name is looked up in the
  // definition table. No table lock is taken here.
  if (records != nullptr) {
    if (index < 0) return -1;
    form = static_cast<uint32_t>(records[index].format);
    attributes = records[index].attributes;
  } else {
    MDItemDef def{};
    if (ZRSMDMssgFindItem(&g_zrsApp.mdt, name, kMDWhereBuilt, &def) < 0) return -1;
    form = def.form;
    attributes = static_cast<int32_t>(def.flags);
  }

  // Declared out here because value may point into it until the function returns.
  std::string typed;
  if (value == nullptr) {
    std::fprintf(stderr, "%-18s : ", item);
    std::fflush(stderr);
    if (ZRSAppConsoleReadText(typed) < 0) return -2;
    value = typed.c_str();
  }
  if (value[0] == '\0') return -2;

  const uint32_t code = form & 077;
  // Codes 020 to 027 octal are text, since their upper three bits are 2. The file attribute makes
  // an item text whatever its code.
  const bool text = ((code >> 3) & 7) == 2 || (attributes & kZRSAppItemFile) != 0;
  // The buffer holds this many elements; an offset outside it stores nothing.
  const int64_t capacity = text ? kZRSAppItemValueSize : kZRSAppItemValueSize / std::max(storedSize(code), 1);
  if (offset < 0 || offset >= capacity) return -7;

  // Text is not split at commas, and the flag that keeps old buffer contents has no effect on it.
  if (text) {
    ZRSAppScriptExpand(value, reinterpret_cast<char*>(buffer), kTextSize);
    return static_cast<int32_t>(std::min<int64_t>(offset + std::strlen(reinterpret_cast<char*>(buffer)), capacity));
  }

  // With bit 0 set the old contents stay, so one call can change a few elements of an array and
  // leave the others.
  if ((flags & 1) == 0) std::memset(buffer, 0, kZRSAppItemValueSize);
  const int32_t size = storedSize(code);
  // A private copy, because each comma is overwritten with a terminator to turn the element into a
  // token.
  std::string list(value);
  int64_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::size_t stop = comma == std::string::npos ? list.size() : comma;
    const int64_t element = offset + count;
    // Elements past the buffer are still counted but not stored; the result is limited at the end.
    if (element < capacity) {
      list[stop] = '\0';
      if (size > 0) storeElement(buffer + element * size, code, list.c_str() + start);
    }
    // Empty elements count too: "1,,3" stores 1, 0 and 3.
    ++count;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count includes the elements before the offset: "7,8" at offset 2 gives 4.
  return static_cast<int32_t>(std::min(offset + count, capacity));
}

// ---------------------------------------------------------------------------
// The variables pane

void ZRSAppGetVariables(char (*strings)[kZRSAppStringSize], int64_t* integers, double* reals, char* texts,
                        ScriptSysValues* sys) {
  const ScriptState& s = g_zrsScript;
  {
    // Covers the three tables only. The system values below are read after it is released, so they
    // may be newer than the copied variables.
    std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
    // Whole tables are copied, so each destination that is given needs room for all
    // kZRSAppVariableCount cells.
    if (strings != nullptr) std::memcpy(strings, s.strings, sizeof s.strings);
    if (integers != nullptr) std::memcpy(integers, s.integers, sizeof s.integers);
    if (reals != nullptr) std::memcpy(reals, s.reals, sizeof s.reals);
  }
  if (texts != nullptr) {
    // texts must hold two strings of kZRSAppStringSize each: the SxFy form first, then the message
    // name.
    sysText(kCD, texts, kZRSAppStringSize);
    sysText(kMN, texts + kZRSAppStringSize, kZRSAppStringSize);
  }
  if (sys != nullptr) {
    sys->dv = zrs_field::load(s.inbox.devid) & 0x7FFF;
    sys->sc = static_cast<int32_t>(sysNumber(kSC));
    sys->fc = static_cast<int32_t>(sysNumber(kFC));
    sys->sf = static_cast<int32_t>(sysNumber(kSF));
    sys->er = zrs_field::load(s.lastError);
    sys->sd = static_cast<int32_t>(sysNumber(kSD));
    sys->xd = static_cast<int32_t>(sysNumber(kXD));
    sys->sx = static_cast<int32_t>(sysNumber(kSX));
    // Passed on unmasked, so a negative device stays visible to the caller.
    sys->dx = zrs_field::load(s.sendDevice);
  }
}

// kind selects what value points at: 0 a terminated string, 1 an int64_t, 2 a double. Other kinds
// change nothing.
void ZRSAppSetVariable(int32_t kind, int32_t index, const void* value) {
  if (value == nullptr || !validIndex(index)) return;
  switch (kind) {
    case 0: ZRSAppScriptStoreString(index, static_cast<const char*>(value)); break;
    case 1: {
      int64_t v = 0;
      // Copied bytewise, so the caller's pointer need not be aligned.
      std::memcpy(&v, value, sizeof v);
      ZRSAppScriptStoreInteger(index, v);
      break;
    }
    case 2: {
      double v = 0;
      std::memcpy(&v, value, sizeof v);
      ZRSAppScriptStoreReal(index, v);
      break;
    }
    default: break;
  }
}
