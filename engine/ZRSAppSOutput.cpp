// The script's statements that do not talk to the peer: SLEEP, EXEC,
// DISPLAY, PRINT and PAUSE.
//
// Everything here runs on the scenario worker thread.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZRSAppSInternal.h"
#include "ZRWString.h"
#include "ZRWSystem.h"
#include "ZRWTime.h"

namespace {

constexpr int32_t kTextSize = 4096;
constexpr uint32_t kLogStatement = 0x31;  // statement trace line, lock taken and released
constexpr uint32_t kLogHead = 0x01;       // head line of an output block (lock already held)
constexpr uint32_t kLogValue = 0x83;      // output line, written whatever the trace switch says
constexpr int32_t kRequestPause = 1;

// How EXEC starts its command; null: ZRWSystemRunArgv.
std::atomic<ZRSAppExecFn> g_execRunner{nullptr};

// The common prologue: a stop request ends the run (-1); a statement that
// may not run here (no program running, argument missing) does nothing (1).
int32_t prologue(const char* argument) {
  if (ZRSAppScriptStopRequested()) return -1;
  return ZRSAppScriptCheck(argument) < 0 ? 1 : 0;
}

// The first field of a prepared argument (the argument keeps its rest).
std::string takeToken(char* argument) {
  char token[kTextSize];
  token[0] = '\0';
  if (argument != nullptr && argument[0] != '\0') {
    ZRWStringTakeField(kZRWFieldSep, argument, token, sizeof token);
  }
  return token;
}

std::string expanded(const char* text) {
  char out[kTextSize];
  ZRSAppScriptExpand(text, out, sizeof out);
  return out;
}

// A decimal number of milliseconds: below 0 is 0, above the int range is
// the largest int.
int32_t milliseconds(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v <= 0) return 0;
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

void logLine(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(uint32_t flags, const char* format, ...) {
  char line[kTextSize];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ZRSAppLog(flags, line);
}

// The three lines of system values.
void systemValueLines() {
  const ScriptState& s = g_zrsScript;
  const unsigned t3 = static_cast<unsigned>(zrs_field::load(g_zrsApp.acb.t3));
  const unsigned ts = static_cast<unsigned>(zrs_field::load(s.statementSleep));
  const unsigned tw = static_cast<unsigned>(zrs_field::load(s.receiveWait));
  const unsigned long tm = static_cast<unsigned long>(ZRWTimeNow());
  const int32_t dx = zrs_field::load(s.sendDevice);
  if (dx < 0) {
    logLine(kLogValue, " !T3:%6u   !TS:%5u    !TW:%5u    !TM:%10lu  !DX:%6d", t3, ts, tw, tm, dx);
  } else {
    logLine(kLogValue, " !T3:%6u   !TS:%5u    !TW:%5u    !TM:%10lu  !DX:0x%04x", t3, ts, tw, tm,
            static_cast<unsigned>(dx));
  }
  const int32_t sf = zrs_field::load(s.inbox.sf);
  const int32_t stream = (sf >> 8) & 0x7F;
  const int32_t function = sf & 0xFF;
  logLine(kLogValue, " !DV:0x%04x   !SC:%5u    !FC:%5u    !SF:0x%04x      !CD:S%dF%d",
          static_cast<unsigned>(zrs_field::load(s.inbox.devid) & 0xFFFF), static_cast<unsigned>(stream),
          static_cast<unsigned>(function), static_cast<unsigned>(sf & 0x7FFF), stream, function);
  const uint32_t sys = static_cast<uint32_t>(zrs_field::load(s.inbox.sysbytes));
  logLine(kLogValue, " !ER:%6d   !SD:%5u    !XD:%5u    !SX:0x%08x  !MN:%s", zrs_field::load(s.lastError),
          (sys >> 16) & 0x7FFF, sys & 0xFFFF, sys & 0x7FFFFFFF, s.messageName);
}

// One line of the full table: index, integer, real and string.
void tableLine(int32_t i, int64_t integer, double real, const char* text) {
  char number[48];
  char value[48];
  if (integer != kZRSAppIntegerUnset) {
    std::snprintf(number, sizeof number, ":%20lld(0x%016llx)", static_cast<long long>(integer),
                  static_cast<unsigned long long>(integer));
  } else {
    std::snprintf(number, sizeof number, ":%40s", "");
  }
  if (real != kZRSAppRealUnset) {
    std::snprintf(value, sizeof value, ":%17.8Le", static_cast<long double>(real));
  } else {
    std::snprintf(value, sizeof value, ":%17s", "");
  }
  logLine(kLogValue, "  %02d%s%s: %s.", i, number, value, text);
}

}  // namespace

int32_t ZRSAppScriptSleep(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  const int32_t ms = milliseconds(expanded(takeToken(argument).c_str()));
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "sleep   [%dms]", ms);
  if (ms < 1000) {
    ZRSAppScriptSleepMs(ms);
    return 0;
  }
  // The part below a second first, then whole seconds, so that a stop or a
  // pause request is seen at each second.
  ZRSAppScriptSleepMs(ms % 1000);
  for (int32_t left = ms / 1000; left > 0; --left) {
    if (ZRSAppScriptStopRequested()) return -1;
    if (zrs_field::load(s.request) == kRequestPause) {
      zrs_field::store(s.stepMode, 1);
      zrs_field::store(s.request, 0);
      return 0;
    }
    ZRSAppScriptSleepMs(1000);
  }
  return 0;
}

namespace {

// The wait for a program ends on a pause as well as on a stop request, so
// that the console's Ctrl-C reaches a script that waits for a long program.
bool execInterrupted() { return zrs_field::load(g_zrsScript.request) != 0; }

// The command's arguments from the statement's tokens (0x01 between them),
// on the script's own text: the first token is a command line of its own
// (the program and, when it is quoted with blanks in it, arguments after
// it); every further token is one argument as written. A '&' that ends the
// last token, or is the last token, asks not to wait. false when no program
// is named.
bool execArguments(char* argument, std::vector<std::string>* args, bool* noWait) {
  std::vector<std::string> tokens;
  while (argument[0] != '\0') tokens.push_back(takeToken(argument));
  *noWait = false;
  if (tokens.empty()) return false;
  std::string& last = tokens.back();
  const auto trimEnd = [](std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  };
  trimEnd(last);
  if (!last.empty() && last.back() == '&') {
    last.pop_back();
    trimEnd(last);
    *noWait = true;
    if (last.empty() && tokens.size() > 1) tokens.pop_back();
  }
  if (ZRWSystemSplitCommand(tokens.front().c_str(), args, nullptr) != 0) return false;
  args->insert(args->end(), tokens.begin() + 1, tokens.end());
  return true;
}

}  // namespace

// The command is split into its program and arguments on the script's own
// text, and only then is each argument expanded on its own: a value that a
// variable brings (RECEIVE fills them from the peer) stays inside its one
// argument and can neither add arguments, nor quote, nor make the command
// run in the background, nor name the program.
int32_t ZRSAppScriptExec(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "exec   %s", argument);
  int32_t mode = kZRWSystemHidden;
  // Options before the command: '-' ones have no effect, "+W" shows the
  // program's window normally.
  while (argument[0] == '-') takeToken(argument);
  while (argument[0] == '+') {
    const std::string option = takeToken(argument);
    if (option.size() > 1 && (option[1] == 'W' || option[1] == 'w')) mode = 0;
  }

  std::vector<std::string> args;
  bool noWait = false;
  if (!execArguments(argument, &args, &noWait)) return 0;
  if (expanded(args.front().c_str()) != args.front()) {
    ZRSAppDisplay(1, "EXEC refused: the program name may not hold a variable [%s]", args.front().c_str());
    return 0;
  }
  for (std::size_t i = 1; i < args.size(); ++i) args[i] = expanded(args[i].c_str());
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int32_t flags = mode | (noWait ? kZRWSystemNoWait : 0);
  // A failed start is not the script's end. A stop request during the wait
  // ends the run; a pause ends the wait and pauses, as SLEEP does. Either
  // way the program goes on by itself.
  const ZRSAppExecFn runner = g_execRunner.load();
  const ZRSAppExecFn run = runner != nullptr ? runner : &ZRWSystemRunArgv;
  if (run(flags, argv.data(), &execInterrupted) != 1) return 0;
  if (ZRSAppScriptStopRequested()) return -1;
  zrs_field::store(s.stepMode, 1);
  zrs_field::store(s.request, 0);
  return 0;
}

void ZRSAppSetExecRunner(ZRSAppExecFn run) { g_execRunner.store(run); }

int32_t ZRSAppScriptDisplay(char* argument) {
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  const ZRSAppDisplayLockGuard lock;  // the block's lines stay together
  ZRSAppScriptTrace(kLogHead, g_zrsScript.currentLine, "display %s", argument != nullptr ? argument : "");

  std::string token = takeToken(argument);
  char upper[kTextSize];
  ZRWStringCopyN(upper, token.c_str(), sizeof upper);
  ZRWStringUpper(upper);
  token = upper;

  int32_t first = 0;
  int32_t last = kZRSAppVariableCount - 1;
  const bool one = token.size() > 1;
  if (one) {
    first = last = ZRSAppScriptVarIndex(token.c_str());
    if (first < 0) return 0;
  } else {
    systemValueLines();
  }

  const char kind = token.empty() ? '\0' : token[0];
  if (kind == '\0') {
    ZRSAppLog(kLogValue, " No.:                    %                   :        &        :  $");
  }
  for (int32_t i = first; i <= last; ++i) {
    char text[kZRSAppStringSize];
    ZRSAppScriptLoadString(i, text, sizeof text);
    const int64_t integer = ZRSAppScriptLoadInteger(i);
    const double real = ZRSAppScriptLoadReal(i);
    switch (kind) {
      case '\0':
        if (integer != kZRSAppIntegerUnset || real != kZRSAppRealUnset || text[0] != '\0') {
          tableLine(i, integer, real, text);
        }
        break;
      case '$':
        if (one || text[0] != '\0') logLine(kLogValue, " $%02d:%s.", i, text);
        break;
      case '%':
        if (one || integer != kZRSAppIntegerUnset) {
          logLine(kLogValue, " %%%02d:%20lld .. 0x%016llx", i, static_cast<long long>(integer),
                  static_cast<unsigned long long>(integer));
        }
        break;
      case '&':
        if (one || real != kZRSAppRealUnset) {
          logLine(kLogValue, " &%02d:%20.12Le", i, static_cast<long double>(real));
        }
        break;
      default:
        return 0;
    }
  }
  return 0;
}

int32_t ZRSAppScriptPrint(char* argument) {
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  const std::string text = expanded(argument);
  const ZRSAppDisplayLockGuard lock;  // the trace line and the text stay together
  ZRSAppScriptTrace(kLogHead, g_zrsScript.currentLine, "print   %s", argument);
  ZRSAppLog(kLogValue, text.c_str());
  return 0;
}

int32_t ZRSAppScriptPause(char* argument) {
  ScriptState& s = g_zrsScript;
  if (ZRSAppScriptStopRequested()) return -1;
  if (zrs_field::load(s.running) == 0 || zrs_field::load(s.stepMode) != 0) return 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "pause   %s", argument != nullptr ? argument : "");
  zrs_field::store(s.stepMode, 1);
  return 0;
}
