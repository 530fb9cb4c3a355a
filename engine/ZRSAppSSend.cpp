// Connection requests, sending a message by its definition name, the three
// answers to a received message (Reject, SxF0, S9) and the console's line
// reader.
//
// These run on the caller's thread (the window's, the console's or the
// callback thread) and take no engine lock of their own: the library's
// sending calls wait for their result one at a time under the block's
// W-result lock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "ZRSAppSInternal.h"
#include "ZRWString.h"
#include "ZRWXCode.h"

namespace {

constexpr int32_t kWBit = 0x8000;

ControlBlock& acb() { return g_zrsApp.acb; }

int32_t request(uint32_t mode, int32_t devid) {
  return ZRSCommSend(&acb(), mode, devid, 0, 0, nullptr, 0, nullptr);
}

uint32_t systemBytesOf(const SecsHeader& h) {
  return (static_cast<uint32_t>(h.srcid) << 16) | h.xid;
}

int32_t sfOf(const SecsHeader& h) { return (int32_t{h.stream} << 8) | h.function; }

void logSend(bool deferred, int32_t devid, int32_t sf, uint32_t sysbytes, const SecsHeader* header,
             const void* body, int32_t lengthOrStatus) {
  if (deferred) {
    ZRSAppLogCommDeferred(kZRSAppLineSend, devid, sf, sysbytes, header, body, lengthOrStatus);
  } else {
    ZRSAppLogComm(kZRSAppLineSend, devid, sf, sysbytes, header, body, lengthOrStatus);
  }
}

// The message a secondary answers: the script's current message, or the
// last received one.
struct Destination {
  int32_t devid = 0;
  uint32_t sysbytes = 0;
  SecsHeader header{};
};

Destination answered(uint32_t flags) {
  Destination d;
  if ((flags & kZRSAppSendScriptMessage) != 0) {
    const ScriptMessage& m = g_zrsScript.current;
    d.devid = m.devid;
    d.sysbytes = static_cast<uint32_t>(m.sysbytes);
    d.header = m.header;
  } else {
    const LastReceivedSnapshot last = ZRSAppLastReceived();
    d.devid = last.devid;
    d.sysbytes = last.sysbytes;
    d.header = last.header;
  }
  return d;
}

// Whether the first definition of exactly that name expects a reply. The
// caller holds the table lock shared.
bool expectsReply(const char* name) {
  const MDTable& mdt = g_zrsApp.mdt;
  if (name == nullptr || mdt.op != kZRSWTag || mdt.mssgs == nullptr) return false;
  for (int32_t i = 0; i < mdt.cmssg; ++i) {
    if (std::strncmp(mdt.mssgs[i].name, name, sizeof mdt.mssgs[i].name) == 0) {
      return (mdt.mssgs[i].at & kMDAtWait) != 0;
    }
  }
  return false;
}

// Private copies of the engine's table and its four arrays, with every
// value pointer moved into the copied pool.
class TableCopy {
 public:
  bool make(const MDTable& from) {
    table_ = from;
    items_.reset(copyOf(from.items, from.xitem));
    mssgs_.reset(copyOf(from.mssgs, from.xmssg));
    mitems_.reset(copyOf(from.mitems, from.xmitem));
    pool_.reset(copyOf(from.pool, from.xpool));
    if (!items_ || !mssgs_ || !mitems_ || !pool_) return false;
    table_.items = items_.get();
    table_.mssgs = mssgs_.get();
    table_.mitems = mitems_.get();
    table_.pool = pool_.get();
    const uint8_t* begin = from.pool;
    const uint8_t* end = from.pool + from.xpool;
    for (int32_t k = 0; k < from.xmitem; ++k) {
      for (uint8_t*& value : mitems_[k].val) {
        if (value != nullptr && value >= begin && value < end) value = pool_.get() + (value - begin);
      }
    }
    // The copy holds no lock: its build must never release the real one.
    table_.xlkf = kMDLockNone;
    table_.xlkowner = 0;
    table_.lock.initialised = 0;
    return true;
  }
  MDTable* table() { return &table_; }

 private:
  template <typename T>
  static T* copyOf(const T* from, int32_t count) {
    const auto n = static_cast<std::size_t>(count > 0 ? count : 1);
    T* to = new (std::nothrow) T[n];
    if (to != nullptr && from != nullptr && count > 0) std::memcpy(static_cast<void*>(to), from, n * sizeof(T));
    return to;
  }

  MDTable table_{};
  std::unique_ptr<MDItemDef[]> items_;
  std::unique_ptr<MDMssgDef[]> mssgs_;
  std::unique_ptr<MDMssgItem[]> mitems_;
  std::unique_ptr<uint8_t[]> pool_;
};

// The dump itself; the caller holds the table lock shared.
int32_t dumpDefined(uint8_t* body, int32_t sf) {
  const MDTable& mdt = g_zrsApp.mdt;
  if (body == nullptr || mdt.op != kZRSWTag) return E_BADF;
  auto copy = std::make_unique<TableCopy>();
  if (!copy->make(mdt)) return 0;  // no memory: nothing is written
  const int32_t length = ZRSMDMssgBuild(copy->table(), 0, body);
  if (length < 0) return length;
  SecsHeader header{};
  header.stream = static_cast<uint8_t>((sf >> 8) & 0x7F);
  header.function = static_cast<uint8_t>(sf & 0xFF);
  const uint32_t flags = (zrs_field::load(g_zrsApp.acb.trcttype) & 0xF4) | 0x8002;
  return ZRSAppDumpList(flags, body, length, &header);
}

// Splits "NAME;offset = VALUE" at the first '='; both trimmed. Without '=' the
// value is null.
const char* splitAssignment(char* line) {
  char* eq = std::strchr(line, '=');
  char* value = nullptr;
  if (eq != nullptr) {
    *eq = '\0';
    value = eq + 1;
    ZRWStringTrimLeft(value);
    ZRWStringTrimRight(value);
  }
  ZRWStringTrimLeft(line);
  ZRWStringTrimRight(line);
  return value;
}

// Builds the named definition into body, asking for item values on the
// console. The body length, or the failure of the create or the build.
// The caller holds the table lock shared.
int32_t buildFromDefinition(uint8_t* body, int32_t sf, const char* name) {
  MDTable& mdt = g_zrsApp.mdt;
  int32_t r = ZRSMDMssgCreate(&mdt, 0, body, g_zrsApp.maxMessageSize, name);
  if (r < 0) return r;
  std::unique_ptr<uint8_t[]> values(new (std::nothrow) uint8_t[kZRSAppItemValueSize]);
  for (;;) {
    dumpDefined(body, sf);
    if (mdt.bmsg.noi <= 0 || values == nullptr) break;
    std::fputs("Item name [.:Exit] : ", stdout);
    std::fflush(stdout);
    std::string typed;
    const int32_t n = ZRSAppConsoleReadText(typed);
    if (n < 0 || typed[0] == '.') break;  // the end of the input ends it as '.' does
    if (n == 0) continue;
    char* line = typed.data();
    ZRWStringUpper(line);
    const char* value = splitAssignment(line);
    const int32_t count = ZRSAppScriptParseItemValue(0, line, value, values.get(), nullptr, 0);
    if (count <= 0) continue;
    char itemName[kZRSAppNameSize];
    ZRWStringCopyN(itemName, line, sizeof itemName);
    if (char* semicolon = std::strchr(itemName, ';')) *semicolon = '\0';
    r = ZRSMDMssgSetItem(&mdt, 0, body, itemName, count, values.get());
    if (r < 0) ZRSAppDisplay(1, "SECS Message build error (%d)", r);
  }
  return ZRSMDMssgBuild(&mdt, 0, body);
}

}  // namespace

// ===========================================================================
// Connection requests

int32_t ZRSAppConnect(int32_t) { return request(kZRSSendConnect, 0); }

int32_t ZRSAppSelect(int32_t) { return request(kZRSSendSelect, g_zrsApp.primaryDevice.load()); }

int32_t ZRSAppDeselect(int32_t) { return request(kZRSSendDeselect, g_zrsApp.primaryDevice.load()); }

int32_t ZRSAppSeparate(int32_t) {
  const int32_t devid = g_zrsApp.primaryDevice.load();
  const bool sessions = (zrs_field::load(acb().secsmode) & 0x8001) == 0x8001;
  ZRSAppLogCommDeferred(kZRSAppLineControl, sessions ? (devid | 0x10000) : 0xFFFF, 0, 0, nullptr, nullptr,
                        E_NOTCONNECT);
  return request(kZRSSendSeparate, devid);
}

// ===========================================================================
// Sending a message

int32_t ZRSAppSendMessage(uint32_t flags, int32_t sf, SecsHeader* header, const XmodBlock* xmod,
                          uint8_t* body, int32_t length, const char* name) {
  {
    std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
    if (expectsReply(name)) sf |= kWBit;
    if (length < 0) {
      if (body == nullptr) return -E_INVAL;
      const int32_t built = buildFromDefinition(body, sf, name);
      if (built < 0) return -built;  // a build error, told apart by its sign
      length = built;
    }
  }

  int32_t devid = g_zrsApp.primaryDevice.load();
  uint32_t sysbytes = 0;  // a primary gets new system bytes from the library
  if ((sf & 1) == 0) {
    const Destination d = answered(flags);
    devid = d.devid;
    sysbytes = d.sysbytes;
  }

  uint32_t phase = flags & kZRSAppSendPhaseMask;
  if (phase == 0x10000) phase = 0;
  const bool deferred = (flags & kZRSAppSendDeferred) != 0;
  SecsHeader own{};
  SecsHeader* h = header != nullptr ? header : &own;

  if (phase != kZRSAppSendPrepared) {
    const int32_t r = ZRSCommSendEx(&acb(), kZRSSendHeaderOnly, devid, sf, sysbytes, body, length, h, xmod);
    if (r < 0) return r;
    if (phase == kZRSAppSendHeaderOnly) return length;
    logSend(deferred, h->devid, sfOf(*h), systemBytesOf(*h), h, body, length);
  }
  const int32_t r = ZRSCommSendEx(&acb(), kZRSSendPrepared, devid, sf, sysbytes, body, length, h, xmod);
  if (r < 0) {
    logSend(deferred, h->devid, sfOf(*h), systemBytesOf(*h), h, body, r);
    return r;
  }
  if (phase == kZRSAppSendPrepared) logSend(deferred, h->devid, sfOf(*h), systemBytesOf(*h), h, body, length);
  return deferred ? r : 0;
}

int32_t ZRSAppDumpDefinedMessage(int32_t, uint8_t* body, int32_t sf) {
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  return dumpDefined(body, sf);
}

// ===========================================================================
// Answers to a received message

int32_t ZRSAppReject(uint32_t flags) {
  const Destination d = answered(flags);
  return ZRSCommSend(&acb(), kZRSSendReject, d.devid, 0, d.sysbytes, nullptr, 0, nullptr);
}

int32_t ZRSAppSendAbort(uint32_t flags, int32_t sf, SecsHeader* header) {
  const Destination d = answered(flags);
  SecsHeader own{};
  SecsHeader* h = header != nullptr ? header : &own;
  int32_t r = ZRSCommSend(&acb(), 0, d.devid, sf, d.sysbytes, nullptr, 0, h);
  if (r > 0) r = 0;
  logSend((flags & kZRSAppSendDeferred) != 0, d.devid, sf, d.sysbytes, h, nullptr, r);
  return r;
}

int32_t ZRSAppSendS9(uint32_t flags, int32_t sf, SecsHeader* header) {
  const Destination d = answered(flags);
  SecsHeader own{};
  SecsHeader* h = header != nullptr ? header : &own;
  uint8_t body[kZRSSendErrorBufferSize] = {};
  int32_t r = ZRSCommSendError(&acb(), 0, d.devid, sf, &d.header, h, body);
  if (r > 0) r = 12;
  logSend((flags & kZRSAppSendDeferred) != 0, d.devid, sf, systemBytesOf(*h), h, body, r);
  return r;
}

// ===========================================================================
// Console input

int32_t ZRSAppConsoleReadText(std::string& line) {
  line.clear();
  if (!ZRSAppConsoleWaitInput()) return -1;  // the console ends: no more input is taken
  // The whole line, however long: what the user typed on one line is one
  // answer, never the start of the next.
  int c = EOF;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(c == '\0' ? ' ' : static_cast<char>(c));
  }
  if (!any) return -1;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // The console types UTF-8; the engine keeps the local code set. CP932 is
  // never longer than the UTF-8 it comes from.
  bool wide = false;
  for (std::size_t i = 0; i < line.size() && !wide; ++i) wide = static_cast<unsigned char>(line[i]) >= 0x80;
  if (wide) {
    std::string local(line.size() + 1, '\0');
    if (ZRWXCodeUtf8ToAnsi(line.c_str(), local.data(), static_cast<int>(local.size())) == 0) {
      line.assign(local.c_str());
    }
  }
  return static_cast<int32_t>(std::min<std::size_t>(line.size(), INT32_MAX));
}

int32_t ZRSAppConsoleReadLine(char* buffer, int32_t size) {
  if (buffer == nullptr || size < 3) return -1;
  buffer[0] = '\0';
  std::string line;
  if (ZRSAppConsoleReadText(line) < 0) return -1;
  // At most size - 2 characters, cut on a character boundary.
  ZRWStringCopyN(buffer, line.c_str(), static_cast<std::size_t>(size - 1));
  return static_cast<int32_t>(std::strlen(buffer));
}
