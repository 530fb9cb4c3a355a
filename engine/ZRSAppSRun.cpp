// The scenario script's run interface, statement dispatcher, program
// structure statements (PROG, FUNC, END, EXIT), the SET statement and
// conditions.
//
// Everything here runs on the scenario worker thread, except
// ZRSAppScriptStop, which only writes the request. Running, request and step
// mode are single integers read and written whole (zrs_field).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZRSAppSInternal.h"
#include "ZRWLib.h"
#include "ZRWSleep.h"
#include "ZRWString.h"

namespace {

constexpr int32_t kLineBuffer = 4096;
// The stop test reacts to this value alone, while ZRSAppScriptRun compares the request with zero
// when it decides whether a free run goes over to step mode.
constexpr int32_t kRequestStop = 2;

using Handler = int32_t (*)(char*);

struct Keyword {
  const char* word;
  int kind;           // 1: no statement sleep; 2: !TS after it
  bool structure;     // recognised only with dispatcher flags bit 0 clear
  Handler handler;
};

// The 33 keywords in their table order.
const Keyword kKeywords[] = {
    {"PROG", 1, true, &ZRSAppScriptProg},        {"PROGRAM", 1, true, &ZRSAppScriptProg},
    {"FUNC", 1, true, &ZRSAppScriptFunc},        {"FUNCTION", 1, true, &ZRSAppScriptFunc},
    {"END", 1, true, &ZRSAppScriptEnd},          {"EXIT", 1, false, &ZRSAppScriptExit},
    {"SET", 2, false, &ZRSAppScriptSet},         {"IF", 2, true, &ZRSAppScriptIf},
    {"ELSEIF", 2, true, &ZRSAppScriptElseIf},    {"ELSE", 2, true, &ZRSAppScriptElse},
    {"ENDIF", 2, true, &ZRSAppScriptEndIf},      {"WHILE", 2, true, &ZRSAppScriptWhile},
    {"ENDWHILE", 2, true, &ZRSAppScriptEndWhile}, {"BREAK", 2, false, &ZRSAppScriptBreak},
    {"CONTINUE", 2, false, &ZRSAppScriptContinue}, {"GOTO", 2, false, &ZRSAppScriptGoto},
    {"CALL", 2, false, &ZRSAppScriptCall},       {"RETURN", 2, false, &ZRSAppScriptReturn},
    {"EXEC", 2, false, &ZRSAppScriptExec},       {"RESV", 2, false, &ZRSAppScriptReserve},
    {"RESERVE", 2, false, &ZRSAppScriptReserve}, {"CANCEL", 2, false, &ZRSAppScriptCancel},
    {"WAIT", 2, false, &ZRSAppScriptWait},       {"RECV", 2, false, &ZRSAppScriptReceive},
    {"RECEIVE", 2, false, &ZRSAppScriptReceive},    {"RELS", 2, false, &ZRSAppScriptRelease},
    {"RELEASE", 2, false, &ZRSAppScriptRelease}, {"SEND", 2, false, &ZRSAppScriptSend},
    {"SLEEP", 1, false, &ZRSAppScriptSleep},     {"DISP", 1, false, &ZRSAppScriptDisplay},
    {"DISPLAY", 1, false, &ZRSAppScriptDisplay},    {"PRINT", 1, false, &ZRSAppScriptPrint},
    {"PAUSE", 1, false, &ZRSAppScriptPause},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == 33);

// The match is exact, so the caller must upper-case the word first. Without withStructure a word
// such as IF is reported as not found although it is in the table, and the dispatcher then treats
// it as an unrecognized statement.
const Keyword* findKeyword(const char* word, bool withStructure) {
  for (const Keyword& k : kKeywords) {
    if ((withStructure || !k.structure) && std::strcmp(k.word, word) == 0) return &k;
  }
  return nullptr;
}

int32_t load(const int32_t& field) { return zrs_field::load(field); }
void store(int32_t& field, int32_t value) { zrs_field::store(field, value); }

bool stopRequested() { return ZRSAppScriptStopRequested(); }

bool isSetStart(char c) { return c == '$' || c == '%' || c == '&' || c == '!'; }

// Takes the keyword of a prepared line as the dispatcher does: SET for a
// line that begins with a sigil or '!' (the line stays whole), else the
// first token, upper-cased, without trailing ';' (removed from the line).
void takeKeyword(char* line, char* keyword) {
  // A line such as $A=1 has no keyword to remove, so it reaches ZRSAppScriptSet in the same form
  // as the argument of an explicit SET.
  if (isSetStart(line[0])) {
    std::strcpy(keyword, "SET");
    return;
  }
  ZRWStringTakeField(kZRWFieldSep, line, keyword, kZRSAppNameSize);
  ZRWStringUpper(keyword);
  // Class 4 stands for ';' alone, so "end;" has become "END" by the time it is looked up.
  ZRSAppScriptTrimRight(4, keyword);
}

// Program start, end, exit and abort are logged with kLogProgram; function entry, function end and
// SET with kLogStatement.
constexpr uint32_t kLogStatement = 0x31;
constexpr uint32_t kLogProgram = 0xB1;

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the statements

bool ZRSAppScriptStopRequested() { return load(g_zrsScript.request) == kRequestStop; }

// Sleeps in slices of at most 50 ms and tests for a stop before each one, so a long wait gives way
// soon after the request. The end time is fixed once, which keeps slices that overrun from adding
// up: 120 ms runs as about 50, 50 and 20. Zero or a negative time returns without sleeping.
void ZRSAppScriptSleepMs(int32_t ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ZRSAppScriptStopRequested()) return;
    const Clock::time_point now = Clock::now();
    if (now >= end) return;
    // Rounding up matters for the last fraction: 0.4 ms left becomes a 1 ms sleep, where
    // truncation would give 0 and make the loop spin until the end time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    ZRWSleepMs(static_cast<int32_t>(std::min<int64_t>(left, 50)));
  }
}

void ZRSAppScriptTrace(uint32_t flags, int32_t line, const char* format, ...) {
  char number[16];
  std::snprintf(number, sizeof number, "%4d: ", line);
  std::va_list args;
  va_start(args, format);
  // The text is formatted twice, first to measure it and then to write it. The first pass uses up
  // args, so the second needs its own copy, taken before that pass.
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(number);
  // A formatting error gives a negative n; the body then shrinks to its terminator and the line
  // number is still logged.
  std::string body(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(body.data(), body.size(), format, again);
  va_end(again);
  // Appending through c_str() leaves out the terminating NUL that body counts in its size.
  text += body.c_str();
  ZRSAppLog(flags, text.c_str());
}

// ---------------------------------------------------------------------------
// Run interface

int32_t ZRSAppScriptSeekProg(uint32_t, const char* name) {
  // Selects a program without running it: scans from the top for the first PROG or PROGRAM line
  // with this name, then resets what an earlier run left behind. Both the name and each line are
  // upper-cased, so case does not matter, and of two programs with the same name the first is
  // taken.
  ScriptState& s = g_zrsScript;
  ZRWStringCopyN(s.programName, name != nullptr ? name : "", sizeof s.programName);
  ZRWStringUpper(s.programName);
  // Forgets a device that an earlier program chose with SET !DX.
  store(s.sendDevice, -1);
  ZRSAppScriptRewind(0);
  s.programLine = 0;
  char line[kLineBuffer];
  char fields[2][kZRSAppNameSize];
  while (s.programLine == 0 && ZRSAppScriptReadLine(line, sizeof line) == 0) {
    ZRWStringTrimCRLF(line);
    ZRWStringUpper(line);
    ZRWStringSplitTokens(kZRWFieldSep, line);
    ZRWStringSplitFixed(kZRWFieldSep, line, &fields[0][0], 2, kZRSAppNameSize);
    if ((std::strcmp(fields[0], "PROG") == 0 || std::strcmp(fields[0], "PROGRAM") == 0) &&
        std::strcmp(fields[1], s.programName) == 0) {
      // Line numbers count from 1, so 0 can mean "not found" and keep the loop going. For a
      // continued statement the number is that of its first physical line.
      s.programLine = s.currentLine;
    }
  }
  s.currentLine = 0;
  // No such program: the read position is past the last line, so the first
  // run call ends at once without executing anything.
  s.nextLine = s.programLine > 0 ? s.programLine - 1 : s.lineCount;
  store(s.reserve.count, 0);
  store(s.lastError, 0);
  // A run may have ended inside nested blocks or calls; a callDepth left above 0 would make the
  // END of the new program act as a function return.
  s.ifDepth = 0;
  s.whileDepth = 0;
  s.callDepth = 0;
  // Warnings are given once per line and subject, so they are cleared here to let the new run give
  // them again.
  ZRSAppScriptForgetWarnings();
  return 0;
}

// Only prepares the run; the first statement is executed by ZRSAppScriptRun. The result is flag
// bit 0, the same bit that asks ZRSAppScriptRun for step mode.
int32_t ZRSAppScriptStart(uint32_t flags, SimInfo* info, const char* name) {
  if ((flags & SETUP_CONSOLE) != 0) ZRSAppConsoleSignalOn();
  ZRSAppScriptSeekProg(0, name);
  g_zrsScript.info = info;
  return static_cast<int32_t>(flags & 1);
}

int32_t ZRSAppScriptRun(uint32_t flags, SimInfo* info) {
  // One call carries out one statement. The result is -1 when the run is over, 1 when it is in
  // step mode and 0 when the caller may go straight on.
  ScriptState& s = g_zrsScript;
  s.info = info;
  int32_t mode = (flags & 1) != 0 ? 2 : 0;
  store(s.stepMode, mode);
  // ZRSAppScriptProg refuses to start while step mode is 2, so the mode is held at 0 for the PROG
  // line. The local mode keeps the requested value and is stored again at the end of the call.
  if (s.programLine > 0 && s.nextLine == s.programLine - 1) store(s.stepMode, 0);

  char line[kLineBuffer];
  for (;;) {
    if (ZRSAppScriptNextLine(0, line, sizeof line) < 0) return -1;
    ZRSAppScriptPrepLine(line, nullptr);
    const int32_t r = ZRSAppScriptDispatch(0, line);
    if (r < 0) return -1;
    // Labels, blank lines and unknown words give 1 and are passed over within the same call; a
    // recognised keyword gives 0 and ends the loop.
    if (r == 0) break;
  }

  // Look ahead to the next statement line, so that it is the one read next
  // (and the one the sequence pane marks).
  const int32_t current = s.currentLine;
  char keyword[kZRSAppNameSize];
  for (;;) {
    const int32_t next = s.nextLine;
    // When no further statement follows, the run ends here with -1, after the current statement
    // has been carried out.
    if (ZRSAppScriptNextLine(0, line, sizeof line) < 0) return -1;
    ZRSAppScriptPrepLine(line, nullptr);
    takeKeyword(line, keyword);
    if (findKeyword(keyword, true) != nullptr) {
      s.nextLine = next;
      break;
    }
  }
  // Reading ahead moved currentLine; it has to name the statement just executed again.
  s.currentLine = current;

  // A free run goes over to step mode when the statement left a step mode set or a request is
  // pending. Clearing the request makes it act once.
  if (mode == 0 && (load(s.stepMode) != 0 || load(s.request) != 0)) {
    mode = 2;
    store(s.request, 0);
  }
  // Storing the mode again also arms the next step, since ZRSAppScriptCheck lowered 2 to 1 during
  // this one.
  store(s.stepMode, mode);
  return mode != 0 ? 1 : 0;
}

bool ZRSAppScriptIsKeyword(const char* keyword) {
  return keyword != nullptr && findKeyword(keyword, true) != nullptr;
}

int32_t ZRSAppScriptStop(int32_t, SimInfo*) {
  // The request is stored before the notification, so a waiter that wakes up finds it already set.
  // The worker acts on it at its next stop test.
  store(g_zrsScript.request, kRequestStop);
  ZRSAppScriptInboxNotify();
  return 0;
}

int32_t ZRSAppScriptAbort(int32_t, SimInfo*) {
  ZRSAppScriptEndRun();
  return 0;
}

void ZRSAppScriptEndRun() {
  ScriptState& s = g_zrsScript;
  // The trace depends on the running flag, so ending a run that is already over logs nothing.
  if (load(s.running) != 0) ZRSAppScriptTrace(kLogProgram, g_zrsScript.currentLine, "abort program [%s]", s.programName);
  store(s.stepMode, 0);
  store(s.request, 0);
  store(s.running, 0);
  ZRSAppScriptInboxNotify();  // a hand-off waiting for this run answers by itself
}

// The common gate for statements: -1 when no program is running or the argument is empty. A null
// argument means that the statement takes none, as with END, and passes. What a refusal leads to
// is up to the caller: SET ignores it and goes on, FUNC ends the run.
int32_t ZRSAppScriptCheck(const char* argument) {
  ScriptState& s = g_zrsScript;
  if (load(s.running) == 0) return -1;
  if (argument != nullptr && argument[0] == '\0') return -1;
  // Marks the current step as used; ZRSAppScriptProg tells 2 from 1 when it meets a PROG line.
  if (load(s.stepMode) == 2) store(s.stepMode, 1);
  return 0;
}

// Returns -1 to end the run, 0 for a statement carried out and 1 for a line that is no statement.
// The line is changed in place. The mask 0x87 is 0x80 + 4 + 2 + 1 and trims trailing \x01
// characters, semicolons, tabs and blanks from the argument.
int32_t ZRSAppScriptDispatch(uint32_t flags, char* line) {
  if (line == nullptr) return 1;
  char keyword[kZRSAppNameSize];
  takeKeyword(line, keyword);
  // The loader has already removed the comments; a "//" left in the
  // argument is part of a quoted text.
  ZRSAppScriptTrimRight(0x87, line);

  int32_t result = 1;
  if (const Keyword* k = findKeyword(keyword, (flags & 1) == 0)) {
    if (k->handler(line) < 0) return -1;
    if (k->kind == 2) {
      // Read after the handler has run, so SET !TS=500 is itself followed by the new 500 ms sleep.
      const int32_t sleep = load(g_zrsScript.statementSleep);
      if (sleep > 0) ZRSAppScriptSleepMs(sleep);
    }
    result = 0;
  } else {
    const std::size_t n = std::strlen(keyword);
    // A word ending in ':' is a label and an empty one a blank line; both pass silently. Any other
    // word is shown for a second, and the result stays 1 so that the run continues.
    if (n > 0 && keyword[n - 1] != ':') {
      ZRSAppDisplay(1, "Unrecognized statement '%s'.", keyword);
      ZRSAppScriptSleepMs(1000);
    }
  }
  // Tested last, so that a stop arriving during the handler or a sleep ends the run even though
  // the statement succeeded.
  return stopRequested() ? -1 : result;
}

// ---------------------------------------------------------------------------
// Program structure

int32_t ZRSAppScriptProg(char* argument) {
  ScriptState& s = g_zrsScript;
  if (load(s.running) != 0) return -1;  // the next program's PROG line ends this one
  if (stopRequested()) return -1;
  const int32_t step = load(s.stepMode);
  if (step == 2) return -1;
  if (step == 1) return 0;
  char name[kZRSAppNameSize];
  char rest[kLineBuffer];
  // Taking the name removes it from the text, so this works on a copy and leaves the argument
  // whole.
  ZRWStringCopyN(rest, argument != nullptr ? argument : "", sizeof rest);
  ZRWStringTakeField(kZRWFieldSep, rest, name, sizeof name);
  ZRWStringUpper(name);
  // A PROG line with another name is no error, but the running flag stays 0 and ZRSAppScriptCheck
  // refuses the statements after it.
  if (std::strcmp(name, s.programName) == 0) {
    store(s.running, 1);
    ZRSAppScriptTrace(kLogProgram, g_zrsScript.currentLine, "start program [%s]", s.programName);
  }
  return 0;
}

// Entering a function is only traced; the call depth and the return line are used up by END. A
// FUNC line without a name fails the check and ends the run.
int32_t ZRSAppScriptFunc(char* argument) {
  if (stopRequested()) return -1;
  if (ZRSAppScriptCheck(argument) < 0) return -1;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "function  %s", argument);
  return 0;
}

int32_t ZRSAppScriptEnd(char*) {
  ScriptState& s = g_zrsScript;
  if (stopRequested()) return -1;
  // The same END closes a program or a function, and the call depth decides which. At depth 0 the
  // result is -1 even on success, because that is how the run loop learns that the program is
  // over.
  if (s.callDepth <= 0) {
    if (ZRSAppScriptCheck(nullptr) < 0) return -1;
    ZRSAppScriptTrace(kLogProgram, g_zrsScript.currentLine, "end   program [%s]", s.programName);
    store(s.running, 0);
    return -1;
  }
  if (ZRSAppScriptCheck(nullptr) < 0) return 0;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "end   function");
  --s.callDepth;
  // Execution goes on at the physical line after the CALL statement.
  s.nextLine = std::clamp(s.callReturnLines[s.callDepth], 0, s.lineCount);
  return 0;
}

int32_t ZRSAppScriptExit(char*) {
  // Unlike END this ignores the call depth, so EXIT inside a function ends the whole program. The
  // depth it leaves is reset when a program is next selected.
  ScriptState& s = g_zrsScript;
  if (stopRequested()) return -1;
  if (load(s.running) == 0) return 0;
  ZRSAppScriptTrace(kLogProgram, g_zrsScript.currentLine, "exit  program [%s]", s.programName);
  store(s.running, 0);
  return -1;
}

// ---------------------------------------------------------------------------
// SET and conditions

namespace {

// The index is the operation number in realOperation and integerOperation, and each target type
// allows a leading part of the table: strings the first entry, reals the first five, integers all
// ten. Changing the order changes both.
constexpr const char* kSetOperators[] = {"+", "-", "*", "/", "^", "%", "&", "|", "<<", ">>"};
// "<=" must stand before "<" and ">=" before ">": otherwise %A<=5 would be split at "<" and leave
// "=5" on the right. The index selects the case at the end of ZRSAppScriptCondition.
constexpr const char* kConditionOperators[] = {"==", "!=", "<=", "<", ">=", ">"};

// The operator scan shared by SET and conditions: positions 1 to length - 2
// from the left, a backslash passed over, a double quote toggling a quoted
// state (kept from one operator to the next), the first operator in table
// order found anywhere wins. The operator's index, -1 when none; *at its
// position.
int findOperator(const std::string& text, const char* const* ops, int count, std::size_t* at) {
  bool quoted = false;
  const std::size_t n = text.size();
  for (int o = 0; o < count; ++o) {
    const std::size_t len = std::strlen(ops[o]);
    // Starting at 1 keeps a leading sigil or minus sign from being taken for an operator, so -5
    // stays a number. Because the table order decides and not the position, %A*2+1 is split at the
    // "+".
    for (std::size_t i = 1; i + 2 <= n;) {
      const char c = text[i];
      // A multibyte character is skipped whole, since its trail byte may have the value of an
      // operator or a quote.
      const int trail = ZRWLibMbTrail(text.c_str() + i);
      if (trail > 0) {
        i += 1 + static_cast<std::size_t>(trail);
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else if (c != '\\' && !quoted && text.compare(i, len, ops[o]) == 0) {
        *at = i;
        return o;
      }
      ++i;
    }
  }
  return -1;
}

// Only a is folded, and only its ASCII letters, so b must be given in upper case.
bool equalsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

std::string inboxCode() {
  const int32_t sf = zrs_field::load(g_zrsScript.inbox.sf);
  char text[32];
  // The stream is in bits 8 to 14 and the function in the low byte; bit 15 is masked off. 0x8603
  // gives S6F3.
  std::snprintf(text, sizeof text, "S%dF%d", (sf >> 8) & 0x7F, sf & 0xFF);
  return text;
}

// The text of a "%lld" number; "0" when unset.
std::string integerText(int64_t v) {
  if (v == kZRSAppIntegerUnset) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  return text;
}

std::string realText(double v) {
  if (v == kZRSAppRealUnset) return "0";
  char text[64];
  // The number is left-aligned in 20 columns, so 1.5 is followed by 17 blanks, and they stay in a
  // string it is joined into.
  std::snprintf(text, sizeof text, "%-20g", v);
  return text;
}

// The text of a string SET operand: a string variable's text as it stands,
// a number variable's number text, any other operand its expansion. The
// result is data and is never resolved again.
std::string stringOperand(const char* value) {
  const int32_t index = ZRSAppScriptVarIndex(value);
  if (index >= 0) {
    if (value[0] == '$') {
      char text[kZRSAppStringSize];
      ZRSAppScriptLoadString(index, text, sizeof text);
      return text;
    }
    if (value[0] == '%') return integerText(ZRSAppScriptLoadInteger(index));
    if (value[0] == '&') return realText(ZRSAppScriptLoadReal(index));
  }
  char out[kLineBuffer];
  ZRSAppScriptExpand(value, out, sizeof out);
  return out;
}

// A double result as an integer: nudged away from zero, truncated,
// saturated at the bounds; NaN gives 0.
int64_t realToInteger(double r) {
  if (std::isnan(r)) return 0;
  r = r >= 0 ? r + 1e-300 : r - 1e-300;
  // The bound is 2^63, which a double holds exactly; INT64_MAX would be rounded up to it.
  // Converting a value at or beyond it would be undefined, so it is caught before the cast.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

double realOperation(int op, double a, double b) {
  switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    // Division by zero gives 0 and not infinity, so the program goes on with a usable number.
    case 3: return b == 0 ? 0 : a / b;
    default: return std::pow(a, b);
  }
}

int64_t integerOperation(int op, int64_t a, int64_t b) {
  switch (op) {
    // The test rules out both a zero divisor and INT64_MIN % -1, which are undefined. The result
    // has the sign of a: -7 % 3 is -1.
    case 5: return b > 0 ? a % b : 0;
    case 6: return a & b;
    case 7: return a | b;
    case 8:
      if (b <= 0) return 0;
      // Shifting as unsigned keeps bits that move into the sign position well defined; a count of
      // 64 or more would not be, so it gives 0.
      return b >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(a) << b);
    default:
      if (b <= 0) return 0;
      // From 64 on the result is what is left when only sign bits remain: -8 >> 70 gives -1, and 8
      // >> 70 gives 0.
      return b >= 64 ? (a < 0 ? -1 : 0) : a >> b;
  }
}

enum class Kind { kString, kInteger, kReal, kSleep, kWait, kDevice };

// Carries out one target=value item and cuts the token at its first '=', so it needs a writable
// buffer. For %A=%A+1 with %A at 4 the value splits into %A and 1, the real operands 4 and 1 give
// 5.0, and 5 is stored. An item without '=' or with an unknown target is ignored.
void assign(char* token) {
  ScriptState& s = g_zrsScript;
  char* equals = std::strchr(token, '=');
  if (equals == nullptr) return;
  *equals = '\0';
  char target[8];
  ZRWStringCopyN(target, token, sizeof target);
  ZRWStringUpper(target);
  std::string value(equals + 1);

  Kind kind;
  int opCount = 0;
  switch (target[0]) {
    case '$': kind = Kind::kString; opCount = 1; break;
    case '%': kind = Kind::kInteger; opCount = 10; break;
    case '&': kind = Kind::kReal; opCount = 5; break;
    default:
      // These targets keep an operator count of 0, so their value is handed on unsplit.
      if (std::strcmp(target, "!TS") == 0) kind = Kind::kSleep;
      else if (std::strcmp(target, "!TW") == 0) kind = Kind::kWait;
      else if (std::strcmp(target, "!DX") == 0) kind = Kind::kDevice;
      else return;
      break;
  }

  if (g_zrsApp.console.load() != 0 && equalsNoCase(value, "!<<")) {
    std::fprintf(stderr, "%-3s : ", target);
    std::fflush(stderr);
    char typed[kLineBuffer];
    int32_t n = 0;
    // An empty input line asks again; a failed read leaves the value as it was. The typed text
    // then takes the normal path, so typing 1+2 for a number variable is calculated.
    while ((n = ZRSAppConsoleReadLine(typed, sizeof typed)) == 0) {
    }
    if (n > 0) value = typed;
  }

  std::size_t at = 0;
  const int op = findOperator(value, kSetOperators, opCount, &at);
  const int32_t index = ZRSAppScriptVarIndex(target);

  if (op < 0) {
    bool converted = false;  // a system value's text is stored as it is
    if (value.size() == 3) {
      converted = true;
      const int32_t sv = ZRSAppScriptSystemValue(value.c_str());
      if (sv >= 0) value = std::to_string(sv);
      else if (equalsNoCase(value, "!CD")) value = inboxCode();
      else if (equalsNoCase(value, "!MN")) value = s.messageName;
      else converted = false;
    }
    switch (kind) {
      case Kind::kString:
        // Text from a system value skips the expansion, so a message name that looks like a
        // variable is stored literally.
        ZRSAppScriptStoreString(index, converted ? value.c_str() : stringOperand(value.c_str()).c_str());
        break;
      case Kind::kInteger: ZRSAppScriptSetInteger(value.c_str(), index); break;
      case Kind::kReal: ZRSAppScriptSetReal(value.c_str(), index); break;
      case Kind::kSleep: ZRSAppScriptSetInteger(value.c_str(), kZRSAppTargetSleep); break;
      case Kind::kWait: ZRSAppScriptSetInteger(value.c_str(), kZRSAppTargetWait); break;
      case Kind::kDevice: ZRSAppScriptSetInteger(value.c_str(), kZRSAppTargetDevice); break;
    }
    return;
  }

  const std::string left = value.substr(0, at);
  const std::string right = value.substr(at + std::strlen(kSetOperators[op]));
  if (kind == Kind::kString) {
    const std::string joined = stringOperand(left.c_str()) + stringOperand(right.c_str());
    ZRSAppScriptStoreString(index, joined.c_str());
    return;
  }
  // Integer targets need both sets of operands: the first five operators calculate with the reals,
  // the others with the integers.
  ZRSAppScriptSetReal(left.c_str(), kZRSAppSlotLeft);
  ZRSAppScriptSetReal(right.c_str(), kZRSAppSlotRight);
  if (kind == Kind::kReal) {
    ZRSAppScriptStoreReal(index, realOperation(op, s.realOperands[0], s.realOperands[1]));
    return;
  }
  ZRSAppScriptSetInteger(left.c_str(), kZRSAppSlotLeft);
  ZRSAppScriptSetInteger(right.c_str(), kZRSAppSlotRight);
  // Arithmetic for an integer target runs in double and is cut toward zero afterwards: 7/2 gives
  // 3.5 and stores 3, -7/2 stores -3.
  const int64_t result = op <= 4 ? realToInteger(realOperation(op, s.realOperands[0], s.realOperands[1]))
                                 : integerOperation(op, s.integerOperands[0], s.integerOperands[1]);
  ZRSAppScriptStoreInteger(index, result);
}

}  // namespace

int32_t ZRSAppScriptSet(char* argument) {
  if (stopRequested()) return -1;
  // Outside a running program, or without an argument, SET does nothing and lets the run go on.
  if (ZRSAppScriptCheck(argument) < 0) return 0;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "set    %s", argument);
  std::string rest(argument);
  char token[kLineBuffer];
  // Items are assigned from left to right, each seeing the results before it: %A=1 followed by
  // %B=%A+1 leaves 2 in %B. Two separators in a row give an empty item, which assign ignores.
  while (!rest.empty()) {
    const std::size_t sep = rest.find(kZRWFieldSep);
    ZRWStringCopyN(token, rest.substr(0, sep).c_str(), sizeof token);
    rest = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
    assign(token);
  }
  return 0;
}

void ZRSAppScriptSetString(const char* value, int32_t target) {
  ScriptState& s = g_zrsScript;
  if (value == nullptr) value = "";
  // Text that names no variable is kept as it stands, without the expansion that stringOperand
  // applies.
  std::string text = value;
  const int32_t index = ZRSAppScriptVarIndex(value);
  if (index >= 0) {
    if (value[0] == '$') {
      char var[kZRSAppStringSize];
      ZRSAppScriptLoadString(index, var, sizeof var);
      text = var;
    } else if (value[0] == '%') {
      text = integerText(ZRSAppScriptLoadInteger(index));
    } else if (value[0] == '&') {
      text = realText(ZRSAppScriptLoadReal(index));
    }
  }
  if (target == kZRSAppSlotLeft || target == kZRSAppSlotRight) {
    // Slots are negative targets: -1 - target turns -1 into element 0 and -2 into element 1. The
    // integer and real setters use the same mapping.
    ZRWStringCopyN(s.stringOperands[-1 - target], text.c_str(), kZRSAppStringSize);
  } else {
    ZRSAppScriptStoreString(target, text.c_str());
  }
}

void ZRSAppScriptSetInteger(const char* value, int32_t target) {
  ScriptState& s = g_zrsScript;
  const int64_t v = ZRSAppScriptGetInteger(value);
  switch (target) {
    case kZRSAppSlotLeft:
    case kZRSAppSlotRight:
      s.integerOperands[-1 - target] = v;
      break;
    case kZRSAppTargetSleep:
      store(s.statementSleep, static_cast<int32_t>(static_cast<uint32_t>(v)));
      break;
    case kZRSAppTargetWait: {
      // Milliseconds are rounded to whole seconds, 1499 to 1 and 1500 to 2. The first branch
      // avoids the overflow of v + 500 close to INT64_MAX.
      const int64_t seconds = v > INT64_MAX - 500 ? INT64_MAX / 1000 : (v + 500) / 1000;
      store(s.receiveWait, static_cast<int32_t>(static_cast<uint32_t>(seconds)));
      break;
    }
    case kZRSAppTargetDevice:
      store(s.sendDevice, static_cast<int32_t>(static_cast<uint32_t>(v)));
      break;
    default:
      ZRSAppScriptStoreInteger(target, v);
      break;
  }
}

void ZRSAppScriptSetReal(const char* value, int32_t target) {
  const double v = ZRSAppScriptGetReal(value);
  if (target == kZRSAppSlotLeft || target == kZRSAppSlotRight) {
    g_zrsScript.realOperands[-1 - target] = v;
  } else {
    ZRSAppScriptStoreReal(target, v);
  }
}

int32_t ZRSAppScriptCondition(const char* text) {
  ScriptState& s = g_zrsScript;
  if (text == nullptr) return 0;
  char expanded[kLineBuffer];
  // The expansion serves only the TRUE and FALSE test. The operator is searched in the original
  // text, so one inside a variable's content cannot split the condition.
  ZRSAppScriptExpand(text, expanded, sizeof expanded);
  ZRWStringUpper(expanded);
  if (std::strcmp(expanded, "FALSE") == 0) return 0;
  if (std::strcmp(expanded, "TRUE") == 0) return 1;

  const std::string whole(text);
  std::size_t at = 0;
  const int op = findOperator(whole, kConditionOperators, 6, &at);
  if (op < 0) {
    // Without an operator the leading integer decides: 3 is true, while 0 and text that is no
    // number are false.
    int v = 0;
    return std::sscanf(text, "%d", &v) == 1 && v != 0 ? 1 : 0;
  }
  std::string left = whole.substr(0, at);
  std::string right = whole.substr(at + std::strlen(kConditionOperators[op]));

  enum class Type { kNone, kText, kInteger, kReal } type = Type::kNone;
  // A three-character system value operand becomes its value's text.
  auto convert = [&](std::string& operand, bool decides) {
    if (operand.size() != 3) return;
    const int32_t sv = ZRSAppScriptSystemValue(operand.c_str());
    if (sv >= 0) {
      operand = std::to_string(sv);
      if (decides) type = Type::kInteger;
    } else if (equalsNoCase(operand, "!CD") || equalsNoCase(operand, "!MN")) {
      operand = equalsNoCase(operand, "!CD") ? inboxCode() : std::string(s.messageName);
      if (decides) type = Type::kText;
    }
  };
  if (left.size() == 3 && left[0] == '!') convert(left, true);
  if (right.size() == 3 && right[0] == '!') convert(right, false);
  if (type == Type::kNone) {
    switch (left.empty() ? '\0' : left[0]) {
      case '$': type = Type::kText; break;
      case '%': type = Type::kInteger; break;
      case '&': type = Type::kReal; break;
      default: return 0;  // a literal on the left
    }
  }

  int c = 0;  // -1, 0, 1; 2 for an unordered pair (NaN)
  switch (type) {
    case Type::kText:
      ZRSAppScriptSetString(left.c_str(), kZRSAppSlotLeft);
      ZRSAppScriptSetString(right.c_str(), kZRSAppSlotRight);
      // Text is compared byte by byte, so "10" is less than "9" here, unlike in the integer case.
      // The sign is reduced to -1, 0 or 1 for the switch below.
      c = std::strcmp(s.stringOperands[0], s.stringOperands[1]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
      break;
    case Type::kInteger: {
      ZRSAppScriptSetInteger(left.c_str(), kZRSAppSlotLeft);
      ZRSAppScriptSetInteger(right.c_str(), kZRSAppSlotRight);
      const int64_t a = s.integerOperands[0];
      const int64_t b = s.integerOperands[1];
      // Comparing avoids the overflow that a - b could have with operands far apart.
      c = a < b ? -1 : (a > b ? 1 : 0);
      break;
    }
    default: {
      ZRSAppScriptSetReal(left.c_str(), kZRSAppSlotLeft);
      ZRSAppScriptSetReal(right.c_str(), kZRSAppSlotRight);
      const double a = s.realOperands[0];
      const double b = s.realOperands[1];
      c = a < b ? -1 : (a > b ? 1 : (a == b ? 0 : 2));
      break;
    }
  }
  // With a NaN on either side only != (index 1) holds, as in IEEE arithmetic.
  if (c == 2) return op == 1 ? 1 : 0;
  switch (op) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c <= 0;
    case 3: return c < 0;
    case 4: return c >= 0;
    default: return c > 0;
  }
}
