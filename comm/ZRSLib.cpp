// The condition-file reader, the dumps and the small helpers of the control
// block.
#include "ZRSLib.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ZRSCommError.h"
#include "ZRWDirPath.h"
#include "ZRWFile.h"
#include "ZRWIni.h"
#include "ZRWPlatform.h"
#include "ZRWSleep.h"
#include "ZRWString.h"
#include "ZRWText.h"

// The block is zeroed and copied as raw bytes: it must stay plain data.
static_assert(std::is_trivially_copyable_v<ControlBlock>);
static_assert(std::is_standard_layout_v<ControlBlock>);

namespace {

constexpr const char* kSource = "ZRSLib.cpp";
constexpr const char* kDefaultPath = "zrs.ini";
constexpr const char* kDefaultSection = "ZRS";
constexpr const char* kSections[2] = {"DEFAULT", "SECSCOMMON"};

// Bounds of the values that would otherwise make a loop spin, an allocation
// overflow or a copy run past its buffer.
constexpr int32_t kMaxMsgSize = 0x10000000;     // 256 MiB per message body
// The smallest body size that still lets out the S9 messages the controller
// sends by itself (B[10] naming the offending header, 12 bytes): below it a
// connection could refuse what it receives without telling the peer.
constexpr int32_t kMinMsgSize = 12;
constexpr int32_t kMaxDevices = 0x10000;        // device IDs are 16 bits
constexpr int32_t kMaxTransactions = 0x100000;  // open-transaction table entries
constexpr int32_t kMaxSlotSize = 0x10000;       // the slot queue's own upper limit
constexpr int64_t kMaxQueueBytes = 0x40000000;  // slot size x slot count
constexpr int32_t kMinQueueSlotSize = 64;       // the send-result queue's slot size
constexpr int32_t kMaxPort = 65535;
// INTER0 to INTER2: a minute at most, so that no wait on them outlasts a
// close or a reload by much.
constexpr int32_t kMaxPollPauseMs = 60000;
constexpr int32_t kMaxTableEntries = 0x1000000;  // definition-table capacities
constexpr int32_t kMaxPool = 0x40000000;          // definition-table value pool

constexpr std::size_t kLineSize = 1300;       // one dump line (texts cut at 1283)
constexpr std::size_t kTextLineMax = 1283;    // ZRSLibDumpText
constexpr std::size_t kDeviceLineMax = 1280;  // a per-device list stops here
constexpr int kDashCount = 100;

// ---------------------------------------------------------------------------
// Relaxed atomic access to fields that other threads read or write.

using zrs_field::load;
using zrs_field::store;

// ---------------------------------------------------------------------------
// The key table.

enum class Kind {
  Dec,     // "%8d"
  Hex32,   // "  0x%08x"
  Hex16,   // "  0x%04x"
  Text,    // text field
  Path,    // text field resolved against xdir
  DevList  // DEVID
};

// Checks applied when a value is stored.
enum class Limit {
  None,
  PollPause,  // a pause of a polling loop: at least 1 ms
  NonNeg,     // a time or count that cannot be negative
  Port,       // 0 to 65535
  MsgSize,
  XDev,
  XTranx,
  QueSize,
  QueRec,
  Stack,
  TableSize,
  Pool
};

struct KeySpec {
  const char* name;
  Kind kind;
  bool reload;
  Limit limit;
  int32_t def;
  int32_t* (*number)(ControlBlock&);      // numeric fields (flags stored as their bits)
  char* (*text)(ControlBlock&);           // text fields
  std::size_t textSize;
};

template <auto Member>
int32_t* numberField(ControlBlock& acb) {
  // Flag fields are uint32_t; a signed view of an unsigned object is allowed.
  return reinterpret_cast<int32_t*>(&(acb.*Member));
}

template <auto Member>
char* textField(ControlBlock& acb) {
  return acb.*Member;
}

template <auto Member>
constexpr KeySpec numKey(const char* name, Kind kind, int32_t def, bool reload,
                      Limit limit = Limit::None) {
  return KeySpec{name, kind, reload, limit, def, &numberField<Member>, nullptr, 0};
}

template <auto Member>
constexpr KeySpec textKey(const char* name, Kind kind, bool reload) {
  constexpr std::size_t size = sizeof(std::declval<ControlBlock&>().*Member);
  return KeySpec{name, kind, reload, Limit::None, 0, nullptr, &textField<Member>, size};
}

using CB = ControlBlock;
constexpr bool R = true;
constexpr bool F = false;

// In the order of the configuration dump.
constexpr KeySpec kKeys[] = {
    numKey<&CB::secsmode>("SECSMODE", Kind::Hex32, 1, F),
    numKey<&CB::devmode>("DEVMODE", Kind::Hex32, 0x1800, F),
    numKey<&CB::xdev>("XDEV", Kind::Dec, 16, F, Limit::XDev),
    KeySpec{"DEVID", Kind::DevList, F, Limit::None, 0, nullptr, nullptr, 0},
    numKey<&CB::xmsgsize>("XMSGSIZE", Kind::Dec, 65536, F, Limit::MsgSize),
    numKey<&CB::xtranx>("XTRANX", Kind::Dec, 1024, F, Limit::XTranx),
    numKey<&CB::srcid0>("SRCID0", Kind::Hex16, 0, R),
    numKey<&CB::srcid1>("SRCID1", Kind::Hex16, 0x7fff, R),
    numKey<&CB::xidmin>("XIDMIN", Kind::Hex16, 1, R),
    numKey<&CB::xidmax>("XIDMAX", Kind::Hex16, 0xffff, R),
    numKey<&CB::inter0>("INTER0", Kind::Dec, 300, R, Limit::PollPause),
    numKey<&CB::inter1>("INTER1", Kind::Dec, 1000, R, Limit::PollPause),
    numKey<&CB::inter2>("INTER2", Kind::Dec, 100, R, Limit::PollPause),
    numKey<&CB::inter3>("INTER3", Kind::Dec, 60, R, Limit::NonNeg),
    textKey<&CB::sdevice>("SDEVICE", Kind::Text, F),
    numKey<&CB::sspeed>("SSPEED", Kind::Dec, 9600, F),
    numKey<&CB::scsize>("SCSIZE", Kind::Dec, 8, F),
    numKey<&CB::sparity>("SPARITY", Kind::Dec, 0, F),
    numKey<&CB::sstop>("SSTOP", Kind::Dec, 1, F),
    textKey<&CB::host>("HOST", Kind::Text, F),
    numKey<&CB::port>("PORT", Kind::Dec, 0, F, Limit::Port),
    numKey<&CB::linkint>("LINKINT", Kind::Dec, 0, R, Limit::NonNeg),
    numKey<&CB::xretry>("XRETRY", Kind::Dec, 3, R),
    numKey<&CB::t1>("T1", Kind::Dec, 100, R, Limit::NonNeg),
    numKey<&CB::t2>("T2", Kind::Dec, 10, R, Limit::NonNeg),
    numKey<&CB::t3>("T3", Kind::Dec, 45, R, Limit::NonNeg),
    numKey<&CB::t4>("T4", Kind::Dec, 45, R, Limit::NonNeg),
    numKey<&CB::t5>("T5", Kind::Dec, 10, R, Limit::NonNeg),
    numKey<&CB::t6>("T6", Kind::Dec, 5, R, Limit::NonNeg),
    numKey<&CB::t7>("T7", Kind::Dec, 10, R, Limit::NonNeg),
    numKey<&CB::t8>("T8", Kind::Dec, 10, R, Limit::NonNeg),
    numKey<&CB::torecv>("TORECV", Kind::Dec, 0, R, Limit::NonNeg),
    textKey<&CB::quedir>("QUEDIR", Kind::Path, F),
    numKey<&CB::quesize>("QUESIZE", Kind::Dec, 1024, F, Limit::QueSize),
    numKey<&CB::querec>("QUEREC", Kind::Dec, 1024, F, Limit::QueRec),
    numKey<&CB::quemode>("QUEMODE", Kind::Hex16, 0xB0, F),
    numKey<&CB::thstackusr>("THSTACKUSR", Kind::Dec, 0, F, Limit::Stack),
    numKey<&CB::thstacksys>("THSTACKSYS", Kind::Dec, 0, F, Limit::Stack),
    textKey<&CB::trcthost>("TRCTHOST", Kind::Text, R),
    numKey<&CB::trctport>("TRCTPORT", Kind::Dec, 0, R, Limit::Port),
    textKey<&CB::trcdir>("TRCDIR", Kind::Path, F),
    numKey<&CB::trcttype>("TRCTTYPE", Kind::Hex16, 1, R),
    numKey<&CB::trctout>("TRCTOUT", Kind::Hex16, 2, R),
    numKey<&CB::trctlevel>("TRCTLEVEL", Kind::Dec, 5, R),
    numKey<&CB::trctattr>("TRCTATTR", Kind::Hex16, 0x810F, R),
    numKey<&CB::trctsize>("TRCTSIZE", Kind::Dec, 5000000, R),
    numKey<&CB::trctxdump>("TRCTXDUMP", Kind::Dec, 0, R),
    numKey<&CB::trcpout>("TRCPOUT", Kind::Hex16, 0, R),
    numKey<&CB::trcplevel>("TRCPLEVEL", Kind::Dec, 5, R),
    numKey<&CB::trcpattr>("TRCPATTR", Kind::Hex16, 0x812F, R),
    numKey<&CB::trcpsize>("TRCPSIZE", Kind::Dec, 5000000, R),
    numKey<&CB::trcpprint>("TRCPPRINT", Kind::Dec, 0, R),
    numKey<&CB::trcuout>("TRCUOUT", Kind::Hex16, 0, R),
    numKey<&CB::trculevel>("TRCULEVEL", Kind::Dec, 5, R),
    numKey<&CB::trcuattr>("TRCUATTR", Kind::Hex16, 0x812F, R),
    numKey<&CB::trcusize>("TRCUSIZE", Kind::Dec, 5000000, R),
    numKey<&CB::trcuprint>("TRCUPRINT", Kind::Dec, 0, R),
    numKey<&CB::trcdeltime>("TRCDELTIME", Kind::Dec, 0, R),
    numKey<&CB::trcdelday>("TRCDELDAY", Kind::Dec, 0, R),
    textKey<&CB::mdmssg>("MDMSSG", Kind::Path, R),
    numKey<&CB::mdmxitem>("MDMXITEM", Kind::Dec, 1024, R, Limit::TableSize),
    numKey<&CB::mdmxmssg>("MDMXMSSG", Kind::Dec, 512, R, Limit::TableSize),
    numKey<&CB::mdmxmitem>("MDMXMITEM", Kind::Dec, 10240, R, Limit::TableSize),
    numKey<&CB::mdmxpool>("MDMXPOOL", Kind::Dec, 65536, R, Limit::Pool),
};
static_assert(std::size(kKeys) == 64);

const KeySpec* findKey(std::string_view name) {
  for (const KeySpec& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

bool isAbsolute(const char* path) {
  return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// ---------------------------------------------------------------------------
// Output: the target trace of the dumps, or the console trace.

// The trace that a dump with these flags writes to; null when it is not open.
TraceHandle* targetTrace(ControlBlock* acb, uint32_t flags) {
  if (acb == nullptr) return nullptr;
  TraceHandle* trace = (flags & kZRSDumpToCommTrace) != 0 ? &acb->trct : &acb->trcp;
  return load(trace->owner) != 0 ? trace : nullptr;
}

// Writes one plain-text line of level 1 to the trace, or to the console trace.
void emit(ControlBlock* acb, TraceHandle* trace, const char* tag, const char* line) {
  if (trace != nullptr) {
    ZRWTracePrint(kSource, 0, nullptr, trace, 0, 1, tag, "%s", line);
  } else {
    ZRSLibPrint(acb, kZRSPrintFile | kZRSPrintFormat, "%s", line);
  }
}

// A warning about a value taken from the condition file: to the block's
// process or user trace when it is open, else to the console trace.
void warn(ControlBlock& acb, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn(ControlBlock& acb, const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  emit(&acb, targetTrace(&acb, 0), "IN", line);
}

// A line builder that never runs past its buffer.
class Line {
 public:
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length_ >= sizeof text_ - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
    va_end(args);
    if (n > 0) length_ = std::min(length_ + static_cast<std::size_t>(n), sizeof text_ - 1);
  }
  const char* c_str() const { return text_; }
  std::size_t size() const { return length_; }

 private:
  char text_[kLineSize] = {};
  std::size_t length_ = 0;
};

// ---------------------------------------------------------------------------
// Reading.

// The smallest and largest value a key keeps; outside them the value is
// clamped with a warning.
struct Range {
  int64_t low;
  int64_t high;
};

Range rangeOf(const KeySpec& key) {
  switch (key.limit) {
    case Limit::None:
      break;
    case Limit::PollPause:
      return {1, kMaxPollPauseMs};
    case Limit::NonNeg:
      return {0, INT32_MAX};
    case Limit::Port:
      return {0, kMaxPort};
    case Limit::MsgSize:
      return {kMinMsgSize, kMaxMsgSize};
    case Limit::XDev:
      // Below 1 the reader raises it to 1 after the first pass.
      return {INT32_MIN, kMaxDevices};
    case Limit::XTranx:
      return {0, kMaxTransactions};
    case Limit::QueSize:
      return {0, kMaxSlotSize};
    case Limit::QueRec:
      return {0, kMaxQueueBytes / kMinQueueSlotSize};
    case Limit::Stack:
      return {0, INT32_MAX};
    case Limit::TableSize:
      return {0, kMaxTableEntries};
    case Limit::Pool:
      return {0, kMaxPool};
  }
  // A flag word keeps any 32-bit pattern, written signed or unsigned; a
  // plain number anything a signed 32-bit field holds.
  if (key.kind == Kind::Hex32 || key.kind == Kind::Hex16) return {INT32_MIN, UINT32_MAX};
  return {INT32_MIN, INT32_MAX};
}

// The value a key keeps of the number read (in 64 bits, saturated, so that
// nothing past 32 bits wraps into range).
int32_t checked(ControlBlock& acb, const KeySpec& key, int64_t value) {
  if (key.limit == Limit::Stack) {
    // 0 takes the system's default; anything else gets at least what the
    // library's own threads need, and never less than the platform's minimum.
    const int32_t minimum = std::max(kZRSMinThreadStack, ZRWThreadMinStackSize());
    if (value < 0 || (value > 0 && value < minimum) || value > INT32_MAX) {
      const int32_t taken = value < 0 ? 0 : value > INT32_MAX ? INT32_MAX : minimum;
      warn(acb, "Warning: %s=%lld out of range, %d taken", key.name, static_cast<long long>(value),
           taken);
      return taken;
    }
    return static_cast<int32_t>(value);
  }
  const Range range = rangeOf(key);
  const int64_t taken = std::clamp<int64_t>(value, range.low, range.high);
  if (taken != value) {
    warn(acb, "Warning: %s=%lld out of range, %lld taken", key.name, static_cast<long long>(value),
         static_cast<long long>(taken));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(taken));
}

// Stores a text, resolved against xdir for the path keys. When the text is
// unchanged nothing is written, so that a reload leaves readers undisturbed.
void storeText(ControlBlock& acb, const KeySpec& key, const char* value) {
  char resolved[kZRSPathSize];
  if (key.kind == Kind::Path) {
    ZRSLibMakePath(resolved, sizeof resolved, acb.xdir, value);
    ZRWStringToSlash(resolved);
    ZRWStringPathNormalize(resolved);
  } else {
    ZRWStringCopyN(resolved, value, std::min(sizeof resolved, key.textSize));
  }
  char* field = key.text(acb);
  if (std::strncmp(field, resolved, key.textSize) != 0) {
    ZRWStringCopyN(field, resolved, key.textSize);
  }
}

void storeValue(ControlBlock& acb, const KeySpec& key, const char* value) {
  if (key.text != nullptr) {
    storeText(acb, key, value);
  } else if (key.number != nullptr) {
    store(*key.number(acb), checked(acb, key, ZRWTextToInt64SatDef(value, 0)));
  }
}

void storeDefaults(ControlBlock& acb) {
  for (const KeySpec& key : kKeys) {
    if (key.number != nullptr) *key.number(acb) = key.def;
  }
}

// An ini reader that closes itself.
class IniSection {
 public:
  IniSection() = default;
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;
  ~IniSection() {
    if (reader_.file != nullptr) ZRWIniClose(&reader_);
  }

  // Opens path at section, delivering that section alone.
  int open(const char* path, const char* section) {
    const int rc = ZRWIniOpen(&reader_, path, section);
    if (rc < 0) return rc;
    ZRWIniSetFlags(&reader_, 0);
    return 0;
  }

  bool next() {
    return ZRWIniNextEntry(&reader_, nullptr, 0, key, sizeof key, value, sizeof value) == 0;
  }

  // After the last next(): whether the wanted section's header was met.
  bool found() const { return reader_.state == kZRWIniInWanted; }

  char key[kZRWIniNameSize] = {};
  char value[kZRWIniLineSize] = {};

 private:
  ZRWIniReader reader_{};
};

// Reads every key of one section that passes the filter (DEVID never).
// 0 when the section is in the file, 1 when it is not, or the open's error.
template <typename Filter>
int readSection(ControlBlock& acb, const char* path, const char* section, Filter filter) {
  IniSection ini;
  const int rc = ini.open(path, section);
  if (rc < 0) return rc;
  while (ini.next()) {
    const KeySpec* key = findKey(ini.key);
    if (key != nullptr && key->kind != Kind::DevList && filter(*key)) {
      storeValue(acb, *key, ini.value);
    }
  }
  return ini.found() ? 0 : 1;
}

// Adds the IDs of one DEVID value to the list: blank- or comma-separated,
// quotes group; an ID already there is passed over; the list takes xdev IDs.
void mergeDevIds(ControlBlock& acb, char* value) {
  ZRWStringSplitTokens(kZRWFieldSep, value);
  char token[kZRWTokenBufSize];
  while (acb.ndev < acb.xdev && ZRWStringTakeField(kZRWFieldSep, value, token, sizeof token) >= 0) {
    if (token[0] == '\0') continue;  // an empty token names no device
    const int32_t id = ZRWTextToInt(token);
    const std::span<const int32_t> list(acb.devid, static_cast<std::size_t>(acb.ndev));
    if (std::find(list.begin(), list.end(), id) == list.end()) acb.devid[acb.ndev++] = id;
  }
}

int readDevIds(ControlBlock& acb, const char* path, const char* section) {
  IniSection ini;
  const int rc = ini.open(path, section);
  if (rc < 0) return rc;
  while (ini.next()) {
    if (std::strcmp(ini.key, "DEVID") == 0) mergeDevIds(acb, ini.value);
  }
  return 0;
}

void freeLists(ControlBlock& acb) {
  std::free(acb.devid);
  std::free(acb.devst);
  std::free(acb.devss);
  acb.devid = nullptr;
  acb.devst = nullptr;
  acb.devss = nullptr;
  acb.ndev = 0;
}

// ---------------------------------------------------------------------------
// Dump helpers.

// Formats the configuration line of one key.
void keyLine(ControlBlock& acb, const KeySpec& key, Line& line) {
  line.add("%-12s=", key.name);
  switch (key.kind) {
    case Kind::Dec:
      line.add("%8d", load(*key.number(acb)));
      break;
    case Kind::Hex32:
      line.add("  0x%08x", static_cast<uint32_t>(load(*key.number(acb))));
      break;
    case Kind::Hex16:
      line.add("  0x%04x", static_cast<uint32_t>(load(*key.number(acb))));
      break;
    case Kind::Text:
    case Kind::Path:
      line.add(" \"%s\"", key.text(acb));
      break;
    case Kind::DevList: {
      line.add(" \"");
      const int32_t n = acb.devid != nullptr ? load(acb.ndev) : 0;
      for (int32_t i = 0; i < n; ++i) {
        line.add("%s0x%04x", i == 0 ? "" : ",", static_cast<uint32_t>(acb.devid[i]));
      }
      line.add("\"");
      break;
    }
  }
}

// Stores a dump line as entry index of the 't' ID-line list when the list
// reaches that far.
void keepIdLine(ControlBlock& acb, int32_t index, const char* text) {
  char** list = acb.idlt;
  if (list == nullptr) return;
  for (int32_t i = 0; i <= index; ++i) {
    if (list[i] == nullptr) return;
  }
  // A rotation of the 't' trace writes these lines under its lock.
  const bool locked = load(acb.trct.owner) != 0 && ZRWTraceLock(&acb.trct) != E_BADF;
  ZRWStringCopyN(list[index], text, kZRSIdLineSize);
  if (locked) ZRWTraceUnlock(&acb.trct);
}

// One formatted debug line.
void dbLine(ControlBlock* acb, TraceHandle* trace, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dbLine(ControlBlock* acb, TraceHandle* trace, const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  emit(acb, trace, "DB", line);
}

void textLine(Line& line, const char* name, const char* text) {
  line.add("%-12s= \"%s\"", name, text);
}

// One line of a per-device list: entries until the line passes 1280 bytes.
template <typename Entry>
void deviceLine(Line& line, const char* name, int32_t count, Entry entry) {
  line.add("%-12s=", name);
  for (int32_t i = 0; i < count && line.size() <= kDeviceLineMax; ++i) {
    if (i > 0) line.add(",");
    entry(line, i);
  }
}


// Writes the optional text line of a debug dump.
void dumpHeadLine(ControlBlock* acb, TraceHandle* trace, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  char line[kTextLineMax + 1];
  ZRWStringCopyN(line, text, sizeof line);
  emit(acb, trace, "DB", line);
}

}  // namespace

// ---------------------------------------------------------------------------

void ZRSLibClearBlock(ControlBlock* acb) {
  if (acb == nullptr) return;
  // The open tag is what other threads poll to learn whether the block is
  // open (a second open's busy check, whoever waits for a controller's
  // open): it is cleared as the one word they read, the rest as bytes.
  static_assert(offsetof(ControlBlock, op) == 0);
  auto* bytes = reinterpret_cast<unsigned char*>(acb);
  std::memset(bytes + sizeof acb->op, 0, sizeof *acb - sizeof acb->op);
  store(acb->op, 0u);
}

int32_t ZRSLibReadParam(ControlBlock* acb, const char* path, const char* section) {
  if (acb == nullptr) return E_INVAL;
  if (path == nullptr || path[0] == '\0') path = kDefaultPath;
  if (section == nullptr || section[0] == '\0') section = kDefaultSection;

  ZRSLibClearBlock(acb);
  ControlBlock& b = *acb;
  storeDefaults(b);

  ZRWStringCopyN(b.xini, path, sizeof b.xini);
  ZRWStringToSlash(b.xini);
  ZRWStringCopyN(b.xsect, section, sizeof b.xsect);
  char absolute[kZRSPathSize];
  if (isAbsolute(b.xini)) {
    ZRWStringCopyN(absolute, b.xini, sizeof absolute);
  } else {
    ZRWStringPathJoin(absolute, sizeof absolute, nullptr, b.xini);
  }
  ZRWStringToSlash(absolute);
  ZRWStringCopyN(b.xdir, ZRWStringDirName(absolute), sizeof b.xdir);
  ZRWStringPathNormalize(b.xdir);

  const char* const sections[3] = {kSections[0], kSections[1], section};
  const auto everyKey = [](const KeySpec&) { return true; };
  for (const char* name : sections) {
    const int rc = readSection(b, b.xini, name, everyKey);
    if (rc < 0) return rc;
    // The named section read last decides: a misspelt name is told apart
    // from a section that only sets nothing.
    b.xsectfound = rc == 0 ? 1 : 0;
  }

  // Directories and files left empty are the condition file's directory;
  // relative ones lie below it.
  for (const KeySpec& key : kKeys) {
    if (key.kind == Kind::Path) storeText(b, key, key.text(b));
  }
  if (b.xdev < 1) b.xdev = 1;
  // A queue must stay addressable: slot size times slot count is bounded.
  const int64_t maxSlots = kMaxQueueBytes / std::max(b.quesize, kMinQueueSlotSize);
  if (b.querec > maxSlots) {
    warn(b, "Warning: QUEREC=%d too large for QUESIZE=%d, %lld taken", b.querec, b.quesize,
         static_cast<long long>(maxSlots));
    b.querec = static_cast<int32_t>(maxSlots);
  }

  const auto count = static_cast<std::size_t>(b.xdev);
  b.devid = static_cast<int32_t*>(std::calloc(count, sizeof(int32_t)));
  b.devst = static_cast<uint8_t*>(std::calloc(count, 1));
  b.devss = static_cast<uint8_t*>(std::calloc(count, 1));
  if (b.devid == nullptr || b.devst == nullptr || b.devss == nullptr) {
    freeLists(b);
    return E_NOMEM;
  }

  for (const char* name : sections) {
    const int rc = readDevIds(b, b.xini, name);
    if (rc < 0) {
      freeLists(b);
      return rc;
    }
  }
  return 0;
}

int32_t ZRSLibReloadParam(ControlBlock* acb) {
  if (acb == nullptr) return E_INVAL;
  const char* const sections[3] = {kSections[0], kSections[1], acb->xsect};
  const auto reloadable = [](const KeySpec& key) { return key.reload; };
  for (const char* name : sections) {
    const int rc = readSection(*acb, acb->xini, name, reloadable);
    if (rc < 0) return rc;
  }
  return 0;
}

int32_t ZRSLibDumpParam(ControlBlock* acb, uint32_t flags) {
  if (acb == nullptr) return E_INVAL;
  TraceHandle* trace = targetTrace(acb, flags);
  if (trace == nullptr && (flags & kZRSDumpOnlyIfTrace) != 0) return 0;

  int32_t index = 1;
  {
    Line line;
    line.add("%s [%s]", acb->xini, acb->xsect);
    emit(acb, trace, "IN", line.c_str());
    keepIdLine(*acb, index++, line.c_str());
  }
  for (const KeySpec& key : kKeys) {
    Line line;
    keyLine(*acb, key, line);
    emit(acb, trace, "IN", line.c_str());
    keepIdLine(*acb, index++, line.c_str());
  }
  const std::string dashes(kDashCount, '-');
  keepIdLine(*acb, index++, dashes.c_str());
  return index;
}

int32_t ZRSLibDumpText(ControlBlock* acb, uint32_t flags, const char* text) {
  TraceHandle* trace = targetTrace(acb, flags);
  if (trace == nullptr && (flags & kZRSDumpOnlyIfTrace) != 0) return 0;
  dumpHeadLine(acb, trace, text);
  return 0;
}

int32_t ZRSLibDumpState(ControlBlock* acb, uint32_t flags, const char* text) {
  if (acb == nullptr) return E_INVAL;
  TraceHandle* trace = targetTrace(acb, flags);
  if (trace == nullptr && (flags & kZRSDumpOnlyIfTrace) != 0) return 0;
  dumpHeadLine(acb, trace, text);
  if ((flags & kZRSDumpNoParams) == 0) ZRSLibDumpParam(acb, flags);
  if ((flags & kZRSDumpNoRuntime) != 0) return 0;

  ControlBlock& b = *acb;
  const auto out = [&](const Line& line) { emit(acb, trace, "DB", line.c_str()); };
  const auto text1 = [&](const char* name, const char* value) {
    Line line;
    textLine(line, name, value);
    out(line);
  };

  const int32_t ndev = load(b.ndev);
  dbLine(acb, trace, "ndev        =%8d", ndev);
  text1("ahost", b.ahost);
  dbLine(acb, trace, "tsrcv       =%12lld", static_cast<long long>(load(b.tsrcv)));
  dbLine(acb, trace, "fshut       =%8d", load(b.fshut));
  dbLine(acb, trace, "fexit       =%8d", load(b.fexit));
  dbLine(acb, trace, "fbrk0,1     =%8d,%8d", 0, load(b.fbrk1));
  dbLine(acb, trace, "sexec       =  0x%04x", load(b.sexec));
  dbLine(acb, trace, "xlen        =%8d", load(b.xlen));
  dbLine(acb, trace, "xerr,xerr1  =%8d,%8d", load(b.xerr), load(b.xerr1));
  dbLine(acb, trace, "xeps0,1,2   =%8d,%8d,%8d", load(b.xeps0), load(b.xeps1), load(b.xeps2));
  dbLine(acb, trace, "alkf        =%8d", load(b.alkf));
  dbLine(acb, trace, "omode       =  0x%04x", load(b.omode));
  dbLine(acb, trace, "xapp        =  0x%04x", load(b.xapp));
  dbLine(acb, trace, "xmode       =  0x%04x", load(b.xmode));
  dbLine(acb, trace, "xstat,ss,us =%2d,%2d,%2d", load(b.xstat), load(b.ss), load(b.us));

  const auto bytes = [&](const char* name, uint8_t* array) {
    Line line;
    deviceLine(line, name, array != nullptr ? ndev : 0,
               [&](Line& l, int32_t i) { l.add("%2d", load(array[i])); });
    out(line);
  };
  bytes("devst", b.devst);
  bytes("devss", b.devss);
  bytes("devud", b.devud);
  {
    Line line;
    deviceLine(line, "devtm", b.devtm != nullptr ? ndev : 0, [&](Line& l, int32_t i) {
      l.add("%12lld", static_cast<long long>(load(b.devtm[i])));
    });
    out(line);
  }
  dbLine(acb, trace, "udnctm      =%12lld", static_cast<long long>(load(b.udnctm)));
  dbLine(acb, trace, "pid,0,1     =%12ld,%12lu,%12lu", static_cast<long>(b.pid),
      static_cast<unsigned long>(b.pid0), static_cast<unsigned long>(b.pid1));
  dbLine(acb, trace, "cbrecv      =0x%08llx,%08llx", ZRSLibFunctionAddress(b.cbrecv),
      static_cast<unsigned long long>(b.cbrecvarg));
  dbLine(acb, trace, "cbsend      =0x%08llx,%08llx", ZRSLibFunctionAddress(b.cbsend),
      static_cast<unsigned long long>(b.cbsendarg));
  dbLine(acb, trace, "fnctrc      =0x%08llx,%08llx", ZRSLibFunctionAddress(b.fnctrc),
      static_cast<unsigned long long>(b.fnctrcarg));
  dbLine(acb, trace, "sd                  =%4d", load(b.sd));
  dbLine(acb, trace, "ccb.sd,port         =%4d,%6d", load(b.ccb.socket), static_cast<int>(b.ccb.port));
  dbLine(acb, trace, "ncb.sd,port,host    =%4d,%6d,%s", load(b.ncb.socket), static_cast<int>(b.ncb.port),
      b.ncb.host);
  dbLine(acb, trace, "tcb.sd,port,host    =%4d,%6d,%s", load(b.tcb.socket), static_cast<int>(b.tcb.port),
      b.tcb.host);
  dbLine(acb, trace, "trcsd               =%4d", load(b.trcsd));
  dbLine(acb, trace, "ssh1,2      =%6d,%5d", load(b.ssh1), load(b.ssh2));
  dbLine(acb, trace, "sshd        =0x%04hx  0x%02x.%02x  %3u.%3u  0x%04hx.%04hx",
      static_cast<unsigned short>(b.sshd.devid), static_cast<unsigned>(b.sshd.stream),
      static_cast<unsigned>(b.sshd.function), static_cast<unsigned>(b.sshd.stream),
      static_cast<unsigned>(b.sshd.function), static_cast<unsigned short>(b.sshd.srcid),
      static_cast<unsigned short>(b.sshd.xid));
  dbLine(acb, trace, "ssdt        =0x%08llx", ZRSLibAddress(b.ssdt));
  dbLine(acb, trace, "sblk        =%12d", load(b.sblk));
  dbLine(acb, trace, "slen        =%12d", load(b.slen));
  dbLine(acb, trace, "sxln        =%12d", load(b.sxln));
  text1("xdir", b.xdir);
  text1("xini", b.xini);
  text1("xsect", b.xsect);
  dbLine(acb, trace, "xfa,xlt     =%12lld,%12lld", static_cast<long long>(load(b.xfa)),
      static_cast<long long>(load(b.xlt)));
  dbLine(acb, trace, "xmtime      =%12d", load(b.xmtime));
  dbLine(acb, trace, "xfd         =%12d", load(b.xfd));
  dbLine(acb, trace, "xopt0       =  0x%08x", load(b.xopt0));
  dbLine(acb, trace, "tmoperr     =%12d", load(b.tmoperr));
  text1("tmopmsg", b.tmopmsg);
  dbLine(acb, trace, "xid         =  0x%08x", static_cast<uint32_t>(load(b.xid)));
  dbLine(acb, trace, "xtx         =%12d", load(b.xtx));
  dbLine(acb, trace, "umask       =  0x%08x", load(b.umask));
  dbLine(acb, trace, "uexit       =%12d", load(b.uexit));
  return 0;
}

int32_t ZRSLibDumpMssg(MssgCursor* mc, uint32_t flags, const char* text) {
  if (mc == nullptr) return E_INVAL;
  ControlBlock* acb = mc->acb;
  TraceHandle* trace = targetTrace(acb, flags);
  if (trace == nullptr && (flags & kZRSDumpOnlyIfTrace) != 0) return 0;
  dumpHeadLine(acb, trace, text);
  dbLine(acb, trace, "op          =%12d", static_cast<int32_t>(mc->op));
  dbLine(acb, trace, "xmsgsize    =%12d", mc->xmsgsize);
  dbLine(acb, trace, "xerr ,xeps  =%12d,%12d", mc->xerr, mc->xeps);
  dbLine(acb, trace, "mbl  ,mbp   =%12d,%12d", mc->mbl, mc->mbp);
  dbLine(acb, trace, "mpl  ,mpp   =%12d,%12d", mc->mpl, mc->mpp);
  dbLine(acb, trace, "mpd         =%12d", mc->mpd);
  dbLine(acb, trace, "lform,lnop  =       0o%03o,%12d", mc->lform, mc->lnop);
  dbLine(acb, trace, "lnx  ,lnp   =%12d,%12d", mc->lnx, mc->lnp);
  dbLine(acb, trace, "lusz ,llen  =%12d,%12d", mc->lusz, mc->llen);
  return 0;
}

int32_t ZRSLibVersion(ZRSLibVersionRecord* record) {
  if (record == nullptr) return E_INVAL;
  *record = {};
  ZRWStringCopyN(record->version, "20.090", sizeof record->version);
  ZRWStringCopyN(record->build, "200901.0905", sizeof record->build);
  std::snprintf(record->environment, sizeof record->environment, "Linux C++20 gcc %d.%d",
                __GNUC__, __GNUC_MINOR__);
  return static_cast<int32_t>(sizeof(void*) * 8);  // this build's pointer width
}

int32_t ZRSLibNextXid(const ControlBlock* acb, int32_t previous) {
  const int64_t low = load(acb->xidmin);
  const int64_t high = load(acb->xidmax);
  const int64_t from = previous < low ? low - 1 : previous;
  const int64_t next = from + 1;
  return static_cast<int32_t>(next > high ? low : next);
}

int32_t ZRSLibCheckTag(const ControlBlock* acb) {
  return acb != nullptr && load(acb->op) == kZRSWTag ? 0 : E_BADF;
}

int32_t ZRSLibCheckMssgTag(const MssgCursor* mc) {
  return mc != nullptr && load(mc->op) == kZRSWTag ? 0 : E_BADF;
}

int32_t ZRSLibDevIndex(const ControlBlock* acb, int32_t devid) {
  if (acb == nullptr || acb->devid == nullptr) return E_NODEV;
  const uint32_t mode = load(acb->secsmode);
  int32_t wanted = devid;
  if ((mode & 0x1) == 0) {
    wanted = devid & 0x7fff;
  } else if ((mode & 0x200) != 0 && devid != 0xFFFF) {
    wanted = devid & 0x7fff;
  }
  const int32_t n = std::min(load(acb->ndev), load(acb->xdev));
  for (int32_t i = 0; i < n; ++i) {
    if (acb->devid[i] == wanted) return i;
  }
  return E_NODEV;
}

int32_t ZRSLibLastError() {
  const int error = ZRWPlatformLastErrno();
  return error != 0 ? -error : -1;
}

char* ZRSLibMakePath(char* out, std::size_t size, const char* directory, const char* name) {
  if (out == nullptr || size == 0) return out;
  std::memset(out, 0, size);
  if (directory == nullptr) directory = "";
  if (name == nullptr) name = "";
  if (isAbsolute(name)) {
    ZRWStringCopyN(out, name, size);
  } else {
    ZRWStringCopyN(out, directory, size);
    if (directory[0] != '\0' && name[0] != '\0') ZRWStringCatN(out, "/", size);
    ZRWStringCatN(out, name, size);
  }
  ZRWStringPathNormalize(out);
  return out;
}

int32_t ZRSLibLockInit(ZRWLockRecord* lock, int32_t flags) {
  if (lock == nullptr) return E_BADF;
  if (lock->initialised != 0) ZRWThreadLockDelete(lock, flags);
  return ZRWThreadLockInit(lock, flags);
}

int32_t ZRSLibLockDelete(ZRWLockRecord* lock, int32_t flags) {
  if (lock == nullptr) return E_BADF;
  return ZRWThreadLockDelete(lock, flags);
}

int32_t ZRSLibLock(ZRWLockRecord* lock, int32_t flags) {
  if (lock == nullptr) return E_BADF;
  return ZRWThreadLock(lock, flags & kZRWLockTry);
}

int32_t ZRSLibUnlock(ZRWLockRecord* lock, int32_t flags) {
  if (lock == nullptr) return E_BADF;
  return ZRWThreadUnlock(lock, flags);
}

int32_t ZRSLibBlockMsgSize(const ControlBlock* acb) {
  return acb != nullptr ? load(acb->xmsgsize) : 0;
}

MDTable* ZRSLibBlockTable(ControlBlock* acb, int which) {
  if (acb == nullptr) return nullptr;
  return &acb->mdt[which != 0 ? 1 : 0];
}

int32_t ZRSLibDumpMDTable(MDTable* table, uint32_t flags, const char* text) {
  if (table == nullptr) return E_INVAL;
  ControlBlock* acb = table->acb;
  TraceHandle* trace = targetTrace(acb, flags);
  if (trace == nullptr && (flags & kZRSDumpOnlyIfTrace) != 0) return 0;
  dumpHeadLine(acb, trace, text);
  const MDTable& t = *table;
  dbLine(acb, trace, "op          =%12d", static_cast<int32_t>(t.op));
  dbLine(acb, trace, "secsmode    =  0x%08x", t.secsmode);
  dbLine(acb, trace, "devmode     =  0x%08x", t.devmode);
  dbLine(acb, trace, "xmsgsize    =%12d", t.xmsgsize);
  dbLine(acb, trace, "x,citem     =%12d,%12d", t.xitem, t.citem);
  dbLine(acb, trace, "x,cmssg     =%12d,%12d", t.xmssg, t.cmssg);
  dbLine(acb, trace, "x,cmitem    =%12d,%12d", t.xmitem, t.cmitem);
  dbLine(acb, trace, "x,cpool     =%12d,%12d", t.xpool, t.cpool);
  dbLine(acb, trace, "xlen ,ment  =%12d,%12d", t.xlen, t.ment);
  dbLine(acb, trace, "mitem,mmitem=%12d,%12d", t.mitem, t.mmitem);
  dbLine(acb, trace, "mpool       =%12d", t.mpool);
  dbLine(acb, trace, "aitem,amitem=%12d,%12d", t.aitem, t.amitem);
  dbLine(acb, trace, "apool       =%12d", t.apool);
  dbLine(acb, trace, "pip  ,xlkf  =%12d,%12d", t.pip, t.xlkf);
  return 0;
}

// ---------------------------------------------------------------------------
// File names.

namespace {

int32_t connectionFileName(const char* format, const char* kindLetter, int32_t side, int32_t id,
                           const char* directory, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  char name[32];
  std::snprintf(name, sizeof name, format, (side & 1) != 0 ? "e" : "h",
                static_cast<unsigned>(id) & 0xFFFFu, kindLetter);
  ZRWDirPathJoin(out, size, directory != nullptr ? directory : "", name, nullptr);
  return 0;
}

}  // namespace

int32_t ZRSLibQueueName(int32_t kind, int32_t side, int32_t id, const char* directory, char* out,
                        std::size_t size) {
  static constexpr const char* kLetters[8] = {"r", "s", "c", "s", "u", "w", " ", " "};
  return connectionFileName("q%s%04x%s.zrq", kLetters[kind & 7], side, id, directory, out, size);
}

int32_t ZRSLibTraceName(int32_t kind, int32_t side, int32_t id, const char* directory, char* out,
                        std::size_t size) {
  static constexpr const char* kLetters[4] = {"t", "e", "p", "u"};
  return connectionFileName("t%s%04x%s.trc", kLetters[kind & 3], side, id, directory, out, size);
}

// ---------------------------------------------------------------------------
// The console trace.

namespace {

// The console trace file of the process: chosen by the first write that
// succeeds, which also empties it; later writes append. One writer at a time.
struct ConsoleTrace {
  std::mutex lock;
  bool chosen = false;
  char path[kZRSPathSize + 16] = {};
};

ConsoleTrace& consoleTrace() {
  static ConsoleTrace trace;
  return trace;
}

void consolePath(const ControlBlock* acb, char* out, std::size_t size) {
  if (acb != nullptr && acb->xdir[0] != '\0') {
    const char* name = (load(acb->secsmode) & zrs_bits::kSecsEquipment) != 0 ? "ZRSTraceE.trc" : "ZRSTraceH.trc";
    std::snprintf(out, size, "%s/%s", acb->xdir, name);
  } else {
    std::snprintf(out, size, "ZRSTrace.trc");
  }
}

}  // namespace

int32_t ZRSLibPrintStamp(std::FILE* stream, uint32_t flags, const char* text) {
  if (stream == nullptr) return 0;
  if (text == nullptr) text = "";
  int32_t date = 0;
  int32_t time = 0;
  int32_t ms = 0;
  ZRWSleepClock(&date, &time, &ms);
  const std::size_t length = std::strlen(text);
  const char* end = length > 0 && text[length - 1] == '\n' ? "" : "\n";
  int n = 0;
  if ((flags & 1) != 0) {
    n = std::fprintf(stream, "%06d.%06d.%03d:%s%s", date % 1000000, time, ms, text, end);
  } else {
    n = std::fprintf(stream, "%06d.%03d:%s%s", time, ms, text, end);
  }
  return n;
}

int32_t ZRSLibPrint(const ControlBlock* acb, uint32_t flags, const char* format, ...) {
  if ((flags & (kZRSPrintStdout | kZRSPrintFile)) == 0 || format == nullptr) return 0;
  char text[kZRSPrintTextMax + 1];
  if ((flags & kZRSPrintFormat) != 0) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  } else {
    ZRWStringCopyN(text, format, sizeof text);
  }
  if ((flags & kZRSPrintStdout) != 0) {
    ZRSLibPrintStamp(stdout, 1, text);
    std::fflush(stdout);
  }
  if ((flags & kZRSPrintFile) != 0) {
    ConsoleTrace& trace = consoleTrace();
    const std::lock_guard guard(trace.lock);
    char path[sizeof trace.path];
    if (trace.chosen) {
      ZRWStringCopyN(path, trace.path, sizeof path);
    } else {
      consolePath(acb, path, sizeof path);
    }
    std::FILE* file = ZRWFileOpen(path, trace.chosen ? "a" : "w");
    if (file != nullptr) {
      ZRSLibPrintStamp(file, 1, text);
      ZRWFileClose(file);
      if (!trace.chosen) {
        ZRWStringCopyN(trace.path, path, sizeof trace.path);
        trace.chosen = true;
      }
    }
  }
  return 0;
}

void ZRSLibErrorLine(ControlBlock* acb, const char* source, int32_t line, const char* tag,
                     const char* text) {
  if (acb == nullptr || text == nullptr) return;
  if (load(acb->trce.owner) != 0) {
    ZRWTracePrint(source, line, nullptr, &acb->trce, 0, 1, tag, "%s", text);
    return;
  }
  const auto out = static_cast<int32_t>(load(acb->trctout));
  if ((out & (kZRWTraceToStdout | kZRWTraceToFile)) == 0) return;
  const auto attr = static_cast<int32_t>(load(acb->trctattr));
  const int32_t size = load(acb->trctsize);
  char path[kZRSPathSize];
  const int32_t side = (load(acb->secsmode) & zrs_bits::kSecsEquipment) != 0 ? 1 : 0;
  const int32_t id = acb->devid != nullptr && load(acb->ndev) > 0 ? acb->devid[0] : 0;
  ZRSLibTraceName(kZRSTraceError, side, id, acb->trcdir, path, sizeof path);
  ZRSLibVersionRecord version;
  const int32_t bits = ZRSLibVersion(&version);
  char header[128];  // the trace keeps its first kZRWTraceHeaderMax characters
  std::snprintf(header, sizeof header, "VER:%s(%dbit) ZRSLib DATE:%s", version.version, bits,
                version.build);
  TraceHandle trace{};
  ZRWTraceSetDefaults(acb->trcdir, out, attr, 0, size);
  if (ZRWTraceOpen(&trace, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord, path, header, size) != 0) {
    return;
  }
  ZRWTraceSetAttr(&trace, out, attr, load(acb->trctlevel), size);
  ZRWTracePrint(source, line, nullptr, &trace, 0, 1, tag, "%s", text);
  ZRWTraceClose(&trace);
}

void ZRSLibPrintReset() {
  ConsoleTrace& trace = consoleTrace();
  const std::lock_guard guard(trace.lock);
  trace.chosen = false;
  trace.path[0] = '\0';
}

char** ZRSLibMakeIdLines(int32_t count, const char* banner) {
  if (count < 1) count = 1;
  auto** list = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    list[i] = static_cast<char*>(std::calloc(kZRSIdLineSize, 1));
    if (list[i] == nullptr) break;  // a shorter list ends here
  }
  if (list[0] == nullptr) {
    std::free(list);
    return nullptr;
  }
  ZRWStringCopyN(list[0], banner, kZRSIdLineSize);
  return list;
}

void ZRSLibFreeIdLines(char**& list) {
  if (list == nullptr) return;
  for (char** entry = list; *entry != nullptr; ++entry) std::free(*entry);
  std::free(list);
  list = nullptr;
}
