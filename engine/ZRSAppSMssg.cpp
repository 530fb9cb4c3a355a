// The script's message statements: RESERVE, CANCEL, WAIT, RECEIVE, RELEASE
// and SEND, and both sides of the inbox through which the receive callback
// hands a reserved message to the running script.
//
// The statements run on the scenario worker thread, the hand-off on the
// library's callback thread. The inbox's pending and taken SxFy and the
// RESERVE entries are single integers read and written whole (zrs_field);
// the rest of the inbox (header, body) is written and copied under the
// inbox lock, so a reader never sees half of one message and half of the
// next. Each side wakes the other through a condition variable; no wait
// sleeps longer than 100 ms between two looks at the state.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ZRSAppSInternal.h"
#include "ZRWSleep.h"
#include "ZRWString.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kLineBuffer = 4096;
constexpr uint32_t kLogStatement = 0x31;
constexpr int32_t kRequestPause = 1;
constexpr int32_t kRequestStop = 2;
constexpr int32_t kWBit = 0x8000;
constexpr int32_t kLookMs = 100;  // longest pause between two looks at the inbox
constexpr int32_t kDefaultReceiveWait = 10;

// !ER values.
constexpr int32_t kErOk = 0;
constexpr int32_t kErOtherMessage = 1;
constexpr int32_t kErSendFailed = 2;
constexpr int32_t kErTimedOut = 3;

int32_t load(const int32_t& field) { return zrs_field::load(field); }
void store(int32_t& field, int32_t value) { zrs_field::store(field, value); }

// The inbox lock guards the header, body and length; the condition variable
// is told of every change of the pending or taken SxFy and of stop requests.
std::mutex& inboxLock() {
  static auto* lock = new std::mutex;  // never destroyed: the callback thread may outlive statics
  return *lock;
}
std::condition_variable& inboxChanged() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

// Waits until pred() holds, the deadline passes or kLookMs go by, whichever
// comes first. The caller holds lock.
template <typename Pred>
void waitAWhile(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) {
  const Clock::time_point look = std::min(deadline, Clock::now() + std::chrono::milliseconds(kLookMs));
  inboxChanged().wait_until(lock, look, pred);
}

// Sets the pending and taken SxFy (under the inbox lock) and wakes the
// other side.
void setInbox(int32_t pending, int32_t taken) {
  {
    std::lock_guard<std::mutex> hold(inboxLock());
    store(g_zrsScript.inbox.takenSf, taken);
    store(g_zrsScript.inbox.pendingSf, pending);
  }
  inboxChanged().notify_all();
}

// Reads "S<n>F<n>" (any case) with stream 0-127 and function 0-255 into
// stream << 8 | function; -1 otherwise.
int32_t parseSf(const char* token) {
  char upper[kZRSAppNameSize];
  ZRWStringCopyN(upper, token, sizeof upper);
  ZRWStringUpper(upper);
  int s = -1;
  int f = -1;
  if (std::sscanf(upper, "S%dF%d", &s, &f) != 2) return -1;
  if (s < 0 || s > 127 || f < 0 || f > 255) return -1;
  return (s << 8) | f;
}

std::string sfText(int32_t sf) {
  char text[32];
  std::snprintf(text, sizeof text, "S%dF%d", (sf >> 8) & 0x7F, sf & 0xFF);
  return text;
}

// The tokens of an expanded argument, each upper-cased when asked.
std::vector<std::string> tokensOf(const char* argument, bool upper) {
  std::vector<std::string> tokens;
  char expanded[kLineBuffer];
  ZRSAppScriptExpand(argument != nullptr ? argument : "", expanded, sizeof expanded);
  char token[kLineBuffer];
  while (expanded[0] != '\0') {
    ZRWStringTakeField(kZRWFieldSep, expanded, token, sizeof token);
    if (upper) ZRWStringUpper(token);
    tokens.emplace_back(token);
  }
  return tokens;
}

// The first token of text and the rest after its separator.
void splitFirst(const char* text, std::string* first, std::string* rest) {
  const std::string whole(text != nullptr ? text : "");
  const std::size_t sep = whole.find(kZRWFieldSep);
  *first = whole.substr(0, sep);
  *rest = sep == std::string::npos ? std::string() : whole.substr(sep + 1);
}

// The statement prologue with an argument: -1 ends the run, 1 skips the
// statement, 0 runs it.
int32_t prologue(const char* argument) {
  if (ZRSAppScriptStopRequested()) return -1;
  return ZRSAppScriptCheck(argument) < 0 ? 1 : 0;
}

void setLastError(int32_t value) { store(g_zrsScript.lastError, value); }

int32_t receiveWaitSeconds() {
  const int32_t wait = load(g_zrsScript.receiveWait);
  return wait > 0 ? wait : kDefaultReceiveWait;
}

// A copy of the inbox's body; the caller holds the inbox lock.
std::vector<uint8_t> copyBody(const ScriptInbox& in) {
  if (in.body == nullptr || in.length <= 0) return {};
  return std::vector<uint8_t>(in.body, in.body + std::min(in.length, std::max(in.bodySize, 0)));
}

std::vector<uint8_t> inboxBody() {
  std::lock_guard<std::mutex> hold(inboxLock());
  return copyBody(g_zrsScript.inbox);
}

}  // namespace

// ===========================================================================
// The receive callback's side

void ZRSAppScriptInboxNotify() {
  { std::lock_guard<std::mutex> hold(inboxLock()); }
  inboxChanged().notify_all();
}

bool ZRSAppScriptHandOff(const CallbackRecord& record) {
  ScriptState& s = g_zrsScript;
  ScriptInbox& in = s.inbox;
  if (load(s.running) == 0) return false;
  const int32_t sf = record.sf & 0x7FFF;
  if (ZRSAppScriptMatchReserve(sf) < 0) return false;

  const auto wait = std::chrono::seconds(receiveWaitSeconds());
  auto running = [&] { return load(s.running) != 0; };
  std::unique_lock<std::mutex> lock(inboxLock());

  // A message posted before this one is released first (or its wait runs
  // out and this one is posted over it).
  Clock::time_point deadline = Clock::now() + wait;
  while (load(in.pendingSf) != 0 && running() && Clock::now() < deadline) {
    waitAWhile(lock, deadline, [&] { return load(in.pendingSf) == 0 || !running(); });
  }
  if (!running()) return false;

  store(in.devid, record.devid);
  store(in.sf, sf);
  store(in.sysbytes, static_cast<int32_t>(record.sysbytes));
  in.header = record.header;
  in.length = 0;
  if (in.body != nullptr && record.body != nullptr && record.rtn > 0) {
    in.length = std::min(record.rtn, std::max(in.bodySize, 0));
    std::memcpy(in.body, record.body, static_cast<std::size_t>(in.length));
  }
  store(in.takenSf, 0);
  store(in.pendingSf, sf);  // announces the message: written last
  lock.unlock();
  inboxChanged().notify_all();
  lock.lock();

  deadline = Clock::now() + wait;
  while (load(in.pendingSf) == sf && running() && Clock::now() < deadline) {
    waitAWhile(lock, deadline, [&] { return load(in.pendingSf) != sf || !running(); });
  }
  if (load(in.pendingSf) != sf) return true;  // released: the script answers it

  // Not released in time (or the script ended): take the message back
  // before answering it, so that no later WAIT takes a message already
  // answered and replies to it a second time.
  store(in.takenSf, 0);
  store(in.pendingSf, 0);
  lock.unlock();
  inboxChanged().notify_all();
  return false;
}

// ===========================================================================
// RESERVE table

int32_t ZRSAppScriptAddReserve(int32_t sf) {
  ReserveTable& t = g_zrsScript.reserve;
  const int32_t count = std::min(load(t.count), kZRSAppReserveSize);
  for (int32_t i = 0; i < count; ++i) {
    if (load(t.sf[i]) == sf) return 1;
  }
  if (count >= kZRSAppReserveSize) return -1;
  store(t.sf[count], sf);
  store(t.count, count + 1);  // the entry is complete before it is counted
  return 0;
}

int32_t ZRSAppScriptRemoveReserve(int32_t index) {
  ReserveTable& t = g_zrsScript.reserve;
  const int32_t count = std::min(load(t.count), kZRSAppReserveSize);
  if (index < 0 || index >= count) return -1;
  for (int32_t i = index; i + 1 < count; ++i) store(t.sf[i], load(t.sf[i + 1]));
  store(t.count, count - 1);
  return 0;
}

int32_t ZRSAppScriptReserve(char* argument) {
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  ScriptInbox& in = g_zrsScript.inbox;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "reserve [%s] .. for waiting", argument);
  for (const std::string& token : tokensOf(argument, true)) {
    const int32_t sf = parseSf(token.c_str());
    if (sf < 0) continue;
    // Reserving the type of the posted message releases that message.
    if (sf == load(in.pendingSf)) setInbox(0, 0);
    ZRSAppScriptAddReserve(sf);
  }
  return 0;
}

int32_t ZRSAppScriptCancel(char* argument) {
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "cancel  [%s] .. for waiting", argument);
  for (const std::string& token : tokensOf(argument, true)) {
    if (token == "ALL") {
      store(g_zrsScript.reserve.count, 0);
      continue;
    }
    const int32_t sf = parseSf(token.c_str());
    if (sf >= 0) ZRSAppScriptRemoveReserve(ZRSAppScriptMatchReserve(sf));
  }
  return 0;
}

// ===========================================================================
// WAIT, RELEASE, RECEIVE

int32_t ZRSAppScriptWait(char* argument) {
  ScriptState& s = g_zrsScript;
  ScriptInbox& in = s.inbox;
  setLastError(kErOk);
  if (ZRSAppScriptStopRequested()) return -1;
  if (ZRSAppScriptCheck(nullptr) < 0) return 0;
  const int32_t line = s.currentLine;

  int32_t timeout = 0;
  std::string first;
  std::string rest;
  splitFirst(argument, &first, &rest);
  if (!first.empty()) {
    char expanded[kLineBuffer];
    ZRSAppScriptExpand(first.c_str(), expanded, sizeof expanded);
    timeout = static_cast<int32_t>(std::strtol(expanded, nullptr, 10));
  }

  std::string text = timeout != 0 ? "wait [" + std::to_string(timeout) + "msec]" : "wait";
  text += " for message [";
  const int32_t count = std::min(load(s.reserve.count), kZRSAppReserveSize);
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += sfText(load(s.reserve.sf[i]));
  }
  text += "]";
  ZRSAppScriptTrace(kLogStatement, line, "%s", text.c_str());
  if (count == 0) return 0;

  // The message the previous WAIT took is released now.
  if (load(in.takenSf) != 0) setInbox(0, 0);

  const Clock::time_point deadline = timeout != 0 ? Clock::now() + std::chrono::milliseconds(timeout)
                                                  : Clock::time_point::max();
  bool firstLook = true;
  std::vector<uint8_t> body;
  int32_t sf = 0;
  {
    std::unique_lock<std::mutex> lock(inboxLock());
    auto found = [&] {
      const int32_t pending = load(in.pendingSf);
      return pending != 0 && ZRSAppScriptMatchReserve(pending) >= 0;
    };
    for (;;) {
      setLastError(kErTimedOut);
      const int32_t request = load(s.request);
      if (request == kRequestStop) return -1;
      if (request == kRequestPause) {
        store(s.stepMode, 1);
        store(s.request, 0);
        return 0;
      }
      if (timeout != 0 && Clock::now() > deadline) return 0;
      setLastError(kErOk);
      if (found()) break;
      firstLook = false;
      waitAWhile(lock, deadline, [&] { return found() || load(s.request) != 0; });
    }
    // Taken under the lock: the body, header and IDs are those of the
    // message whose pending SxFy was seen.
    sf = load(in.pendingSf);
    body = copyBody(in);
    s.current.devid = load(in.devid);
    s.current.sf = load(in.sf);
    s.current.sysbytes = load(in.sysbytes);
    s.current.header = in.header;
    store(in.takenSf, sf);
  }

  const int32_t inboxSf = load(in.sf);
  if (firstLook) {
    ZRSAppScriptTrace(kLogStatement, line, "already SECS message received [%s]", sfText(inboxSf).c_str());
  } else {
    ZRSAppScriptTrace(kLogStatement, line, "received SECS message [%s]", sfText(inboxSf).c_str());
  }

  // !MN: the name of the definition the message matches, else its SxFy.
  char name[kZRSAppNameSize];
  ZRWStringCopyN(name, sfText(inboxSf).c_str(), sizeof name);
  {
    std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
    char found[kZRSAppNameSize] = {};
    if (ZRSMDMssgFind(&g_zrsApp.mdt, 0, body.data(), static_cast<int32_t>(body.size()), inboxSf, found) >= 0) {
      ZRSMDMssgFindEnd(&g_zrsApp.mdt, 0, nullptr);
      if (found[0] != '\0') ZRWStringCopyN(name, found, sizeof name);
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_zrsScriptVarLock);
    ZRWStringCopyN(s.messageName, name, sizeof s.messageName);
  }
  return 0;
}

int32_t ZRSAppScriptRelease(char* argument) {
  if (ZRSAppScriptStopRequested()) return -1;
  if (ZRSAppScriptCheck(nullptr) < 0) return 0;
  std::vector<std::string> tokens = tokensOf(argument, true);
  const std::string first = tokens.empty() ? std::string() : tokens.front();
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "release [%s]", first.c_str());
  const int32_t sf = parseSf(first.c_str());
  if (sf >= 0) ZRSAppScriptRemoveReserve(ZRSAppScriptMatchReserve(sf));
  setInbox(0, 0);
  return 0;
}

int32_t ZRSAppScriptItemToVariable(const char* itemSpec, const char* variable, const void* values, int32_t count) {
  if (itemSpec == nullptr || variable == nullptr || values == nullptr) return -2;
  const int32_t index = ZRSAppScriptVarIndex(variable);
  if (index < 0) return -2;
  char name[kZRSAppNameSize];
  ZRWStringCopyN(name, itemSpec, sizeof name);
  int64_t element = 0;
  if (char* semicolon = std::strchr(name, ';')) {
    element = std::strtoll(semicolon + 1, nullptr, 10);
    *semicolon = '\0';
  }
  MDItemDef def{};
  if (ZRSMDMssgFindItem(&g_zrsApp.mdt, name, kMDWhereReceived, &def) < 0) return 1;
  const uint32_t code = def.form & 077;
  const bool text = code == 020 || code == 021 || code == 022;
  // An element the item does not have leaves the variable as it is.
  if (!text && (element < 0 || element >= count)) return 0;

  const auto* bytes = static_cast<const uint8_t*>(values);
  auto at = [&](auto type) {
    decltype(type) v{};
    std::memcpy(&v, bytes + element * static_cast<int64_t>(sizeof v), sizeof v);
    return v;
  };
  char out[kZRSAppStringSize];
  switch (code) {
    case 000:
    case 054: std::snprintf(out, sizeof out, "%u", at(uint32_t{})); break;
    case 010:
    case 011:
    case 051: std::snprintf(out, sizeof out, "%u", unsigned{at(uint8_t{})}); break;
    case 020:
    case 021:
    case 022: ZRWStringCopyN(out, static_cast<const char*>(values), sizeof out); break;
    case 030: std::snprintf(out, sizeof out, "%lld", static_cast<long long>(at(int64_t{}))); break;
    case 031: std::snprintf(out, sizeof out, "%d", int{at(int8_t{})}); break;
    case 032: std::snprintf(out, sizeof out, "%d", int{at(int16_t{})}); break;
    case 034: std::snprintf(out, sizeof out, "%d", at(int32_t{})); break;
    case 040: std::snprintf(out, sizeof out, "%30.22le", at(double{})); break;
    case 044: std::snprintf(out, sizeof out, "%30.22e", static_cast<double>(at(float{}))); break;
    case 050: std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(at(uint64_t{}))); break;
    case 052: std::snprintf(out, sizeof out, "%u", unsigned{at(uint16_t{})}); break;
    default: std::strcpy(out, "0"); break;
  }

  // What the peer sent is data: a text is stored as it came, and a number
  // variable reads it as a literal number, never as a variable's name.
  switch (variable[0]) {
    case '$': ZRSAppScriptStoreString(index, out); break;
    case '%': ZRSAppScriptStoreInteger(index, ZRSAppScriptParseInteger(out)); break;
    case '&': ZRSAppScriptStoreReal(index, ZRSAppScriptParseReal(out)); break;
    default: return -2;
  }
  return 0;
}

int32_t ZRSAppScriptReceive(char* argument) {
  ScriptState& s = g_zrsScript;
  setLastError(kErOk);
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  std::string first;
  std::string rest;
  splitFirst(argument, &first, &rest);
  ZRWStringUpper(first.data());
  if (rest.empty()) {
    ZRSAppScriptTrace(kLogStatement, s.currentLine, "receive [%s]", first.c_str());
  } else {
    ZRSAppScriptTrace(kLogStatement, s.currentLine, "receive [%s] .. [%s]", first.c_str(), rest.c_str());
  }

  const int32_t want = parseSf(first.c_str());
  const int32_t have = load(s.inbox.sf);
  bool match = false;
  if (want >= 0) {
    const int32_t ws = want >> 8;
    const int32_t wf = want & 0xFF;
    const int32_t hs = (have >> 8) & 0x7F;
    const int32_t hf = have & 0xFF;
    if (ws > 0 && wf > 0) match = ws == hs && wf == hf;
    else if (ws > 0) match = ws == hs;
    else if (wf > 0) match = wf == hf;
    else match = have != 0;
  }
  if (!match) {
    setLastError(kErOtherMessage);
    return 0;
  }
  if (rest.empty()) return 0;

  std::vector<uint8_t> body = inboxBody();
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  MDTable& mdt = g_zrsApp.mdt;
  if (ZRSMDMssgFind(&mdt, 0, body.data(), static_cast<int32_t>(body.size()), have & 0x7FFF, nullptr) < 0) {
    return 0;  // an unidentified message leaves the variables as they were
  }
  const int32_t valueSize = std::max(g_zrsApp.maxMessageSize, kZRSAppItemValueSize);
  std::unique_ptr<uint8_t[]> values(new (std::nothrow) uint8_t[static_cast<std::size_t>(valueSize)]);
  char pair[kLineBuffer];
  while (values != nullptr && !rest.empty()) {
    std::string token;
    std::string after;
    splitFirst(rest.c_str(), &token, &after);
    rest = after;
    ZRWStringCopyN(pair, token.c_str(), sizeof pair);
    if (std::strchr(pair, '=') == nullptr) continue;
    ZRWStringSplitKeyValue(kZRWFieldSep, pair);
    char variable[kZRSAppNameSize];
    char spec[kZRSAppNameSize];
    ZRWStringTakeField(kZRWFieldSep, pair, variable, sizeof variable);
    ZRWStringTakeField(kZRWFieldSep, pair, spec, sizeof spec);
    ZRWStringUpper(variable);
    ZRWStringUpper(spec);
    char item[kZRSAppNameSize];
    ZRWStringCopyN(item, spec, sizeof item);
    if (char* semicolon = std::strchr(item, ';')) *semicolon = '\0';
    std::memset(values.get(), 0, static_cast<std::size_t>(valueSize));
    const int32_t n = ZRSMDMssgGetItem(&mdt, kMDGetConvert, nullptr, item, 0, values.get(), valueSize);
    if (n > 0) ZRSAppScriptItemToVariable(spec, variable, values.get(), n);
    if (n == E_NOENT && ZRSAppScriptWarnOnce(s.currentLine, item)) {
      // The variable keeps its value, as always; the user learns why.
      ZRSAppDisplay(1, "Warning: line %d: RECEIVE %s: the message has no item %s, %s is left unchanged", s.currentLine,
                    first.c_str(), item, variable);
    }
  }
  ZRSMDMssgFindEnd(&mdt, 0, nullptr);
  return 0;
}

// ===========================================================================
// SEND

namespace {

// Removes the line end (LF or CR LF) and the blanks around a line.
void trimLine(char* line) {
  ZRWStringTrimCRLF(line);
  ZRWStringTrimLeft(line);
  ZRWStringTrimRight(line);
}

void closeFile(ScriptAssignSource& source) {
  if (source.file != nullptr) std::fclose(source.file);
  source.file = nullptr;
}

}  // namespace

int32_t ZRSAppScriptNextAssign(ScriptAssignSource* sourceArg, char* item, std::size_t itemSize, std::string* value) {
  ScriptAssignSource& source = *sourceArg;
  char line[kLineBuffer];
  bool fromFile = false;
  if (source.file != nullptr) {
    if (std::fgets(line, sizeof line, source.file) == nullptr) {
      closeFile(source);
      return 1;
    }
    trimLine(line);
    if (line[0] == '\0' || line[0] == '/' || line[0] == '#') return 1;
    if (line[0] == '[') {
      closeFile(source);
      return 1;
    }
    fromFile = true;
  } else {
    if (source.rest.empty()) return -1;
    std::string token;
    std::string after;
    splitFirst(source.rest.c_str(), &token, &after);
    source.rest = after;
    ZRWStringCopyN(line, token.c_str(), sizeof line);
  }

  char* equals = std::strchr(line, '=');
  if (equals == nullptr) return 1;
  *equals = '\0';
  ZRWStringTrimRight(line);
  ZRWStringCopyN(item, line, itemSize);
  ZRWStringUpper(item);
  if (fromFile) {
    char valueText[kLineBuffer];
    ZRWStringCopyN(valueText, equals + 1, sizeof valueText);
    ZRSAppScriptPrepLine(valueText, nullptr);
    char firstToken[kLineBuffer];
    ZRWStringTakeField(kZRWFieldSep, valueText, firstToken, sizeof firstToken);
    *value = firstToken;
  } else {
    *value = equals + 1;
  }

  if (!fromFile && std::strcmp(item, "@FILE") == 0) {
    const std::size_t comma = value->find(',');
    const std::string path = value->substr(0, comma);
    std::string section = comma == std::string::npos ? std::string() : value->substr(comma + 1);
    while (!section.empty() && (section.back() == ' ' || section.back() == '\t')) section.pop_back();
    source.file = std::fopen(path.c_str(), "r");
    if (source.file == nullptr || section.empty()) return 1;
    std::string header = "[" + section + "]";
    ZRWStringUpper(header.data());
    while (std::fgets(line, sizeof line, source.file) != nullptr) {
      trimLine(line);
      ZRWStringUpper(line);
      if (std::strncmp(line, header.c_str(), header.size()) == 0) return 1;
    }
    closeFile(source);
    return 1;
  }
  return 0;
}

// The private copy of a SimInfo's tables: one record array of its own, the
// chosen message's values copied, its own message buffer.
int32_t ZRSAppScriptCopyItems(SimInfo* copy, const SimInfo* info, int32_t messageIndex) {
  if (copy == nullptr || info == nullptr) return E_INVAL;
  *copy = *info;
  copy->firstItem = nullptr;
  copy->itemRecordCount = nullptr;
  copy->items = nullptr;
  copy->messageBuffer = nullptr;
  const auto messages = static_cast<std::size_t>(std::max(info->messageCapacity, 1));
  const auto records = static_cast<std::size_t>(std::max(info->itemCapacity, 1));
  const auto bufferSize = static_cast<std::size_t>(std::max(info->messageBufferSize, 1));
  copy->firstItem = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)));
  copy->itemRecordCount = static_cast<int32_t*>(std::calloc(messages, sizeof(int32_t)));
  copy->items = static_cast<ItemRecord*>(std::calloc(records, sizeof(ItemRecord)));
  copy->messageBuffer = static_cast<uint8_t*>(std::calloc(bufferSize, 1));
  if (copy->firstItem == nullptr || copy->itemRecordCount == nullptr || copy->items == nullptr ||
      copy->messageBuffer == nullptr) {
    return E_NOMEM;
  }
  if (info->firstItem != nullptr) std::memcpy(copy->firstItem, info->firstItem, messages * sizeof(int32_t));
  if (info->itemRecordCount != nullptr) {
    std::memcpy(copy->itemRecordCount, info->itemRecordCount, messages * sizeof(int32_t));
  }
  if (info->items != nullptr) {
    std::memcpy(static_cast<void*>(copy->items), info->items, records * sizeof(ItemRecord));
  }
  for (std::size_t i = 0; i < records; ++i) copy->items[i].value = nullptr;
  if (info->items == nullptr || info->firstItem == nullptr || info->itemRecordCount == nullptr ||
      messageIndex < 0 || messageIndex >= info->messageCount) {
    return 0;
  }
  const int32_t first = info->firstItem[messageIndex];
  const int32_t end = std::min(first + info->itemRecordCount[messageIndex], info->itemCapacity);
  for (int32_t i = std::max(first, 0); i < end; ++i) {
    const ItemRecord& from = info->items[i];
    const int64_t bytes = int64_t{from.count} * std::max(from.elementSize, 0);
    if (from.value == nullptr || bytes <= 0) continue;
    auto* value = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(bytes) + 1, 1));
    if (value == nullptr) return E_NOMEM;
    std::memcpy(value, from.value, static_cast<std::size_t>(bytes));
    copy->items[i].value = value;
  }
  return 0;
}

void ZRSAppScriptFreeItems(SimInfo* copy) {
  if (copy == nullptr) return;
  if (copy->items != nullptr) ZRSAppItemsFreeValues(0, copy->items, copy->itemCapacity);
  std::free(copy->items);
  std::free(copy->firstItem);
  std::free(copy->itemRecordCount);
  std::free(copy->messageBuffer);
  copy->items = nullptr;
  copy->firstItem = nullptr;
  copy->itemRecordCount = nullptr;
  copy->messageBuffer = nullptr;
}

namespace {

struct CopyHolder {
  SimInfo info{};
  ~CopyHolder() { ZRSAppScriptFreeItems(&info); }
};

// An assignment to an item the message does not have is passed over (the
// item keeps its value); the user is told once for the line and the item.
void warnNoItem(const char* name, const char* item, const char* value) {
  char itemName[kZRSAppNameSize];
  ZRWStringCopyN(itemName, item, sizeof itemName);
  if (char* semicolon = std::strchr(itemName, ';')) *semicolon = '\0';
  const int32_t line = g_zrsScript.currentLine;
  if (!ZRSAppScriptWarnOnce(line, itemName)) return;
  ZRSAppDisplay(1, "Warning: line %d: SEND %s: the message has no item %s, \"%s=%s\" is ignored", line, name, itemName,
                item, value);
}

bool isTextRecord(const ItemRecord& r) {
  const int32_t code = r.format & 077;
  return code == 020 || code == 021 || code == 022 || (r.attributes & kZRSAppItemFile) != 0;
}

// Builds the named message from the run's information record; its body
// ends up in copy's message buffer. The body length, or -1 after a failure
// has been shown.
int32_t buildFromInfo(const char* name, ScriptAssignSource& source, CopyHolder& copy) {
  SimInfo* info = g_zrsScript.info;
  int32_t m = -1;
  int32_t r = ZRSAppItemsFind(0, info, name, nullptr, &m, nullptr);
  if (r < 0) {
    ZRSAppDisplay(1, "SECS message build error (%s:%d)", name, r);
    return -1;
  }
  if (ZRSAppScriptCopyItems(&copy.info, info, m) < 0) {
    ZRSAppDisplay(1, "Memory allocate error");
    return -1;
  }
  SimInfo* c = &copy.info;
  std::vector<uint8_t> buffer;
  int32_t previous = -1;
  char item[kZRSAppNameSize];
  std::string value;
  for (;;) {
    const int32_t next = ZRSAppScriptNextAssign(&source, item, sizeof item, &value);
    if (next < 0) break;
    if (next > 0) continue;
    char itemName[kZRSAppNameSize];
    ZRWStringCopyN(itemName, item, sizeof itemName);
    if (char* semicolon = std::strchr(itemName, ';')) *semicolon = '\0';
    int32_t record = -1;
    if (ZRSAppItemsFind(0, c, name, itemName, nullptr, &record) < 0) {
      warnNoItem(name, item, value.c_str());
      continue;
    }
    const ItemRecord& rec = c->items[record];
    if (record != previous) {
      // The item's current values, whole: elements the assignment does not
      // name keep them. The buffer holds at least what the value reader
      // may write, and all of a larger item.
      const int64_t bytes = int64_t{rec.count} * std::max(rec.elementSize, 0);
      buffer.assign(static_cast<std::size_t>(std::max<int64_t>(bytes, kZRSAppItemValueSize)) + 1, 0);
      if (rec.value != nullptr && bytes > 0) std::memcpy(buffer.data(), rec.value, static_cast<std::size_t>(bytes));
      previous = record;
    }
    const int32_t n = ZRSAppScriptParseItemValue(1, item, value.c_str(), buffer.data(), c->items, record);
    if (n <= 0) continue;
    const bool list = rec.elementSize == 0 && !isTextRecord(rec);
    // A shorter text replaces the whole text; a number array keeps its
    // elements beyond the ones named.
    const int32_t count = isTextRecord(rec) || list ? n : std::max(n, rec.count);
    if (ZRSAppItemsSetItem(0, c, name, itemName, m, record, count, buffer.data()) < 0) continue;
    if (list) previous = -1;  // the run was rebuilt: its records moved
  }
  r = ZRSAppItemsBuildMessage(0, c, name, m);
  if (r < 0) {
    ZRSAppDisplay(1, "SECS message build error (%s:%d)", name, r);
    return -1;
  }
  return r;
}

// Builds the named message from the engine's definitions into body (size
// bytes). The body length, or -1 after a failure has been shown.
int32_t buildFromDefinitions(const char* name, ScriptAssignSource& source, uint8_t* body, int32_t size,
                             bool* itemFailed) {
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  MDTable& mdt = g_zrsApp.mdt;
  int32_t r = ZRSMDMssgCreate(&mdt, 0, body, size, name);
  if (r < 0) {
    ZRSAppDisplay(1, "SECS Message initialize error (%s:%d)", name, r);
    return -1;
  }
  std::vector<uint8_t> values(kZRSAppItemValueSize + 1, 0);
  char item[kZRSAppNameSize];
  std::string value;
  for (;;) {
    const int32_t next = ZRSAppScriptNextAssign(&source, item, sizeof item, &value);
    if (next < 0) break;
    if (next > 0) continue;
    const int32_t n = ZRSAppScriptParseItemValue(0, item, value.c_str(), values.data(), nullptr, 0);
    if (n == -1) warnNoItem(name, item, value.c_str());  // -1: no such item in the message
    if (n <= 0) continue;
    char itemName[kZRSAppNameSize];
    ZRWStringCopyN(itemName, item, sizeof itemName);
    if (char* semicolon = std::strchr(itemName, ';')) *semicolon = '\0';
    r = ZRSMDMssgSetItem(&mdt, 0, body, itemName, n, values.data());
    if (r < 0) {
      ZRSAppDisplay(1, "SECS Message build error (%d) [%s[%d]=%s]", r, item, n, value.c_str());
      *itemFailed = true;
    }
  }
  r = ZRSMDMssgBuild(&mdt, 0, body);
  if (r < 0) {
    ZRSAppDisplay(1, "SECS Message create error (%s:%d)", name, r);
    return -1;
  }
  return r;
}

}  // namespace

int32_t ZRSAppScriptSend(char* argument) {
  ScriptState& s = g_zrsScript;
  setLastError(kErOk);
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  std::string nameText;
  ScriptAssignSource source;
  splitFirst(argument, &nameText, &source.rest);
  char name[kZRSAppNameSize];
  ZRWStringCopyN(name, nameText.c_str(), sizeof name);
  ZRWStringUpper(name);
  if (source.rest.empty()) {
    ZRSAppScriptTrace(kLogStatement, s.currentLine, "send    [%s]", name);
  } else {
    ZRSAppScriptTrace(kLogStatement, s.currentLine, "send    [%s] .. [%s]", name, source.rest.c_str());
  }

  int st = -1;
  int fn = -1;
  if (std::sscanf(name, "S%dF%d", &st, &fn) != 2 || st < 0 || st > 127 || fn < 0 || fn > 255) {
    ZRSAppDisplay(1, "SECS message build error (%s:%d)", name, E_INVAL);
    setLastError(kErSendFailed);
    return 0;
  }
  int32_t sf = (st << 8) | fn;
  if (st != 9 && (fn & 1) != 0) sf |= kWBit;

  int32_t result = 0;
  if (st == 9 || fn == 0) {
    result = st == 9 ? ZRSAppSendS9(kZRSAppSendScriptMessage, sf, nullptr)
                     : ZRSAppSendAbort(kZRSAppSendScriptMessage, sf, nullptr);
    if (result < 0) {
      ZRSAppDisplay(1, "SECS Message send error (%d)", result);
      setLastError(kErSendFailed);
    }
    return 0;
  }

  CopyHolder copy;
  std::unique_ptr<uint8_t[]> own;
  const uint8_t* body = nullptr;
  int32_t length = -1;
  bool itemFailed = false;
  SimInfo* info = s.info;
  if (info != nullptr && info->messageNames != nullptr && info->items != nullptr) {
    length = buildFromInfo(name, source, copy);
    body = copy.info.messageBuffer;
  } else {
    const int32_t size = g_zrsApp.maxMessageSize > 0 ? g_zrsApp.maxMessageSize : kZRSAppItemValueSize;
    own.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]());
    if (own == nullptr) {
      ZRSAppDisplay(1, "Memory allocate error");
    } else {
      length = buildFromDefinitions(name, source, own.get(), size, &itemFailed);
      body = own.get();
    }
  }
  (void)itemFailed;  // an item error alone is shown and the message still goes out
  if (length < 0) {
    setLastError(kErSendFailed);
    return 0;
  }

  // A primary goes to !DX with new system bytes; a reply answers the
  // message the last WAIT took.
  int32_t devid = load(s.sendDevice);
  uint32_t sysbytes = 0;
  if ((fn & 1) == 0) {
    devid = s.current.devid;
    sysbytes = static_cast<uint32_t>(s.current.sysbytes);
  }
  SecsHeader header{};
  ControlBlock* acb = &g_zrsApp.acb;
  // A header the library refused to build (not selected yet, an unknown
  // device) stays zeroed: sent as prepared, it would reach the peer as an
  // S0F0 without device or system bytes once the session is selected.
  result = ZRSCommSend(acb, kZRSSendHeaderOnly, devid, sf, sysbytes, body, length, &header);
  if (result >= 0) {
    ZRSAppLogComm(kZRSAppLineSend, header.devid, sf,
                  (static_cast<uint32_t>(header.srcid) << 16) | header.xid, &header, body, length);
    result = ZRSCommSend(acb, kZRSSendPrepared, devid, sf, sysbytes, body, length, &header);
  }
  if (result < 0) {
    ZRSAppDisplay(1, "SECS Message send error (%d)", result);
    // Not selected because the connection keeps failing: say why, once.
    ZRSAppShowConnectError();
    setLastError(kErSendFailed);
  }
  return 0;
}
