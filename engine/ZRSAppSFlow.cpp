// The script's control-flow statements: IF blocks, WHILE loops, GOTO labels,
// CALL and RETURN. They work on the script text itself: each one moves the
// read position of the script state and, where it must, reads lines forward
// to the matching keyword. Three fixed stacks remember the open IF blocks,
// loops and calls.
//
// Everything here runs on the scenario worker thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZRSAppSInternal.h"
#include "ZRWString.h"

namespace {

constexpr int32_t kLineBuffer = 4096;
constexpr uint32_t kLogStatement = 0x31;
constexpr std::size_t kLabelMax = 70;     // characters of a label before its colon
constexpr std::size_t kFunctionMax = 63;  // characters of a CALL's function name
constexpr std::size_t kWordSize = 128;    // a keyword or label read from a line

bool stopRequested() { return ZRSAppScriptStopRequested(); }

// The common prologue: a stop request ends the run (-1); a statement that
// may not run here (no program running, argument missing) does nothing (1).
int32_t prologue(const char* argument) {
  if (stopRequested()) return -1;
  return ZRSAppScriptCheck(argument) < 0 ? 1 : 0;
}

// Takes the first field of a prepared line into out (upper-cased when asked);
// false when there is none.
bool takeToken(char* line, char* out, std::size_t size, bool upper) {
  out[0] = '\0';
  if (line[0] == '\0') return false;
  ZRWStringTakeField(kZRWFieldSep, line, out, size);
  if (upper) ZRWStringUpper(out);
  return true;
}

// A condition is one token: written with blanks ('%01 == 5') it splits, and
// the word after its first token begins with a comparison operator. The
// statement still does what it does with that first token (scripts may
// rely on it); the user is told once.
void warnSplitCondition(const char* keyword, const char* condition, const char* word, const char* effect) {
  const bool operatorNext = word[0] == '=' || word[0] == '<' || word[0] == '>' || (word[0] == '!' && word[1] == '=');
  if (!operatorNext || !ZRSAppScriptWarnOnce(g_zrsScript.currentLine, keyword)) return;
  ZRSAppDisplay(1, "Warning: line %d: %s condition \"%s\" is followed by \"%s\": a condition is written without blanks; %s",
                g_zrsScript.currentLine, keyword, condition, word, effect);
}

// Reads the next logical line and takes its keyword (upper-cased, without a
// trailing ';'); the rest of the line stays in line. "EOF" at the end.
void readKeyword(char* line, char* keyword) {
  if (ZRSAppScriptReadLine(line, kLineBuffer) < 0) {
    line[0] = '\0';
    std::strcpy(keyword, "EOF");
    return;
  }
  ZRSAppScriptPrepLine(line, nullptr);
  takeToken(line, keyword, kWordSize, true);
  ZRSAppScriptTrimRight(4, keyword);
}

bool isEndOfProgram(const char* keyword) {
  static const char* const kWords[] = {"EOF", "END", "PROG", "PROGRAM", "FUNC", "FUNCTION"};
  for (const char* w : kWords) {
    if (std::strcmp(keyword, w) == 0) return true;
  }
  return false;
}

bool isFunctionLine(const char* keyword) {
  return std::strcmp(keyword, "FUNC") == 0 || std::strcmp(keyword, "FUNCTION") == 0;
}

// True for the rest of an IF line that opens a block: a condition, THEN and
// nothing after it.
bool opensBlock(char* rest) {
  char condition[kLineBuffer];
  char word[kWordSize];
  if (!takeToken(rest, condition, sizeof condition, false)) return false;
  if (!takeToken(rest, word, sizeof word, true)) return false;
  return std::strcmp(word, "THEN") == 0 && rest[0] == '\0';
}

int32_t innermostIf() {
  const ScriptState& s = g_zrsScript;
  return s.ifDepth > 0 ? s.ifStack[s.ifDepth - 1] : 0;
}

void popIf() {
  ScriptState& s = g_zrsScript;
  if (s.ifDepth > 0) --s.ifDepth;
}

// Skips an IF branch that does not run: pops the entry at the ENDIF; an
// ELSE or ELSEIF found is read next. -1 when the run ends.
int32_t skipBranch() {
  const int32_t r = ZRSAppScriptSkipIf(0);
  if (r < 0) return -1;
  if (r == 1) popIf();
  return 0;
}

// A kind of block that a skip steps over.
struct BlockWords {
  const char* open;
  const char* close;
  bool (*opens)(char* rest);  // whether an opening line really opens a block
};
constexpr BlockWords kIfBlock = {"IF", "ENDIF", opensBlock};
constexpr BlockWords kWhileBlock = {"WHILE", "ENDWHILE", [](char*) { return true; }};

// Reads lines forward to the keyword that closes the block being skipped,
// stepping over the blocks of its kind nested inside. Every other line of the
// block itself goes to visit (keyword, rest of the line), which returns 0 to
// read on or the result to stop with. 0 at the closing keyword; -1 when the
// run ends or the program ends first.
template <class Visit>
int32_t skipBlock(const BlockWords& words, Visit visit) {
  int32_t nesting = 0;
  char line[kLineBuffer];
  char keyword[kWordSize];
  for (;;) {
    if (stopRequested()) return -1;
    readKeyword(line, keyword);
    if (isEndOfProgram(keyword)) {
      ZRSAppDisplay(1, "Not found '%s'. Terminated by '%s'", words.close, keyword);
      return -1;
    }
    if (std::strcmp(keyword, words.open) == 0) {
      if (words.opens(line)) ++nesting;
    } else if (std::strcmp(keyword, words.close) == 0) {
      if (nesting == 0) return 0;
      --nesting;
    } else if (nesting == 0) {
      const int32_t r = visit(keyword, line);
      if (r != 0) return r;
    }
  }
}

// Pops the innermost loop and reads its WHILE line next.
void repeatLoop() {
  ScriptState& s = g_zrsScript;
  if (s.whileDepth <= 0) return;  // no open loop: nothing to go back to
  --s.whileDepth;
  s.nextLine = std::clamp(s.whileLines[s.whileDepth] - 1, 0, s.lineCount);
}


// Where each statement of the loaded text starts and what its keyword is,
// so that a GOTO or CALL finds its target without reading the text again.
struct LineIndex {
  int32_t lineCount = 0;
  std::vector<std::string> keyword;  // per physical line; empty unless a statement starts there
  std::vector<int32_t> next;         // per statement start: the physical line after it
  std::vector<int32_t> stopAt;       // per physical line: the next END, PROG or FUNC start, else lineCount
  std::unordered_map<std::string, std::vector<int32_t>> labels;  // label: its starts, ascending
  std::unordered_map<std::string, int32_t> functions;            // name: its first FUNC line
};

LineIndex g_lineIndex;

bool isStop(const std::string& keyword) {
  return keyword == "END" || keyword == "PROG" || keyword == "PROGRAM" || keyword == "FUNC" ||
         keyword == "FUNCTION";
}

// True when the index describes the text now loaded and line starts a statement.
bool indexed(int32_t line) {
  const LineIndex& x = g_lineIndex;
  return x.lineCount == g_zrsScript.lineCount && line >= 0 && line < x.lineCount && x.next[line] > line;
}

}  // namespace

void ZRSAppScriptIndexLines() {
  ScriptState& s = g_zrsScript;
  LineIndex x;
  x.lineCount = s.lineCount;
  x.keyword.assign(static_cast<std::size_t>(s.lineCount), std::string());
  x.next.assign(static_cast<std::size_t>(s.lineCount), -1);
  x.stopAt.assign(static_cast<std::size_t>(s.lineCount), s.lineCount);
  const int32_t savedNext = s.nextLine;
  const int32_t savedCurrent = s.currentLine;
  s.nextLine = 0;
  char line[kLineBuffer];
  char keyword[kWordSize];
  char name[kLineBuffer];
  bool functionsOpen = true;  // a FUNC line without a name ends the CALL search
  while (s.nextLine < s.lineCount) {
    readKeyword(line, keyword);
    const int32_t at = s.currentLine - 1;
    if (at < 0 || at >= s.lineCount) break;
    x.keyword[static_cast<std::size_t>(at)] = keyword;
    x.next[static_cast<std::size_t>(at)] = s.nextLine;
    const std::size_t n = std::strlen(keyword);
    if (n > 0 && keyword[n - 1] == ':') x.labels[keyword].push_back(at);
    if (functionsOpen && isFunctionLine(keyword)) {
      if (takeToken(line, name, sizeof name, true)) {
        x.functions.emplace(name, at);
      } else {
        functionsOpen = false;
      }
    }
  }
  int32_t stop = s.lineCount;
  for (int32_t i = s.lineCount - 1; i >= 0; --i) {
    if (isStop(x.keyword[static_cast<std::size_t>(i)])) stop = i;
    x.stopAt[static_cast<std::size_t>(i)] = stop;
  }
  s.nextLine = savedNext;
  s.currentLine = savedCurrent;
  g_lineIndex = std::move(x);
}

int32_t ZRSAppScriptSkipIf(uint32_t flags) {
  ScriptState& s = g_zrsScript;
  const int32_t r = skipBlock(kIfBlock, [&](const char* keyword, const char* rest) -> int32_t {
    const bool isElseIf = std::strcmp(keyword, "ELSEIF") == 0;
    if (!isElseIf && std::strcmp(keyword, "ELSE") != 0) return 0;
    if ((flags & 0x80) != 0) return 0;
    if (innermostIf() == 1) {
      // A branch of this block has run: the others are only traced.
      if (isElseIf) {
        ZRSAppScriptTrace(kLogStatement, s.currentLine, "elseif %s", rest);
      } else {
        ZRSAppScriptTrace(kLogStatement, s.currentLine, "else");
      }
      return 0;
    }
    s.nextLine = s.currentLine - 1;
    return isElseIf ? 3 : 2;
  });
  if (r != 0) return r;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "endif");
  return 1;
}

int32_t ZRSAppScriptSkipWhile(uint32_t) { return skipBlock(kWhileBlock, [](const char*, const char*) { return 0; }); }

int32_t ZRSAppScriptIf(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "if     %s", argument);
  char condition[kLineBuffer];
  if (!takeToken(argument, condition, sizeof condition, false)) return 0;
  const bool holds = ZRSAppScriptCondition(condition) != 0;
  // The next token: THEN, or the first word of a one-line statement.
  char word[kWordSize];
  std::string rest(argument);
  if (!takeToken(argument, word, sizeof word, false)) return 0;
  char upper[kWordSize];
  ZRWStringCopyN(upper, word, sizeof upper);
  ZRWStringUpper(upper);
  const bool then = std::strcmp(upper, "THEN") == 0;
  if (!then) warnSplitCondition("IF", condition, word, "no block is opened, the lines below it always run");
  if (!then || argument[0] != '\0') {
    if (!holds) return 0;
    // One line: the statement after the condition (or after THEN).
    char statement[kLineBuffer];
    ZRWStringCopyN(statement, then ? argument : rest.c_str(), sizeof statement);
    return ZRSAppScriptDispatch(1, statement) < 0 ? -1 : 0;
  }
  if (s.ifDepth >= kZRSAppStackSize) {
    ZRSAppDisplay(1, "Exceed IF nesting level (%d).", kZRSAppStackSize);
    ZRSAppScriptSleepMs(1000);
    return ZRSAppScriptSkipIf(0x80) < 0 ? -1 : 0;
  }
  s.ifStack[s.ifDepth++] = holds ? 1 : 0;
  if (holds) return 0;
  return skipBranch();
}

int32_t ZRSAppScriptElseIf(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "elseif %s", argument != nullptr ? argument : "");
  if (s.ifDepth <= 0) return 0;
  if (innermostIf() == 1) return skipBranch();  // an earlier branch has run
  if (argument == nullptr) return 0;
  char condition[kLineBuffer];
  char word[kWordSize];
  if (!takeToken(argument, condition, sizeof condition, false)) return 0;
  if (!takeToken(argument, word, sizeof word, true)) return 0;
  if (std::strcmp(word, "THEN") != 0) {
    warnSplitCondition("ELSEIF", condition, word, "the lines below it always run");
    return 0;
  }
  if (ZRSAppScriptCondition(condition) != 0) {
    s.ifStack[s.ifDepth - 1] = 1;
    return 0;
  }
  return skipBranch();
}

int32_t ZRSAppScriptElse(char*) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "else");
  if (s.ifDepth <= 0) return 0;
  if (innermostIf() == 1) return skipBranch();  // an earlier branch has run
  s.ifStack[s.ifDepth - 1] = 1;
  return 0;
}

int32_t ZRSAppScriptEndIf(char*) {
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "endif");
  popIf();
  return 0;
}

int32_t ZRSAppScriptWhile(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "while  %s", argument);
  char condition[kLineBuffer];
  char word[kWordSize];
  if (!takeToken(argument, condition, sizeof condition, false)) return 0;
  const bool withDo = takeToken(argument, word, sizeof word, true) && std::strcmp(word, "DO") == 0;
  if (!withDo) warnSplitCondition("WHILE", condition, word, "the loop is never entered");
  const bool holds = withDo && ZRSAppScriptCondition(condition) != 0;
  if (holds) {
    if (s.whileDepth < kZRSAppStackSize) {
      s.whileLines[s.whileDepth++] = s.currentLine;
      return 0;
    }
    ZRSAppDisplay(1, "Exceed WHILE nesting level (%d).", kZRSAppStackSize);
    ZRSAppScriptSleepMs(1000);
  }
  return ZRSAppScriptSkipWhile(0) < 0 ? -1 : 0;
}

int32_t ZRSAppScriptEndWhile(char*) {
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, g_zrsScript.currentLine, "endwhile");
  repeatLoop();
  return 0;
}

int32_t ZRSAppScriptBreak(char*) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "break");
  if (s.whileDepth <= 0) return 0;  // no open loop: only the trace line
  if (ZRSAppScriptSkipWhile(0) < 0) return -1;
  --s.whileDepth;
  return 0;
}

int32_t ZRSAppScriptContinue(char*) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "continue");
  if (s.whileDepth <= 0) return 0;
  if (ZRSAppScriptSkipWhile(0) < 0) return -1;
  repeatLoop();
  return 0;
}

int32_t ZRSAppScriptGoto(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  char label[kLineBuffer];
  takeToken(argument, label, sizeof label, true);
  std::size_t n = std::strlen(label);
  if (n > 0 && label[n - 1] == ':') --n;
  const bool tooLong = n > kLabelMax;
  if (tooLong) n = kLabelMax + 1;  // never found; shown cut
  label[n] = ':';
  label[n + 1] = '\0';
  const int32_t gotoLine = s.currentLine;

  bool found = false;
  char line[kLineBuffer];
  char keyword[kWordSize];
  const int32_t from = s.callDepth > 0 ? s.callFunctionLines[s.callDepth - 1] : s.programLine;
  if (!tooLong && indexed(from)) {
    if (stopRequested()) return -1;
    const LineIndex& x = g_lineIndex;
    const int32_t stop = x.stopAt[static_cast<std::size_t>(from)];
    const auto it = x.labels.find(label);
    if (it != x.labels.end()) {
      const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
      if (at != it->second.end() && *at < stop) {
        found = true;
        s.currentLine = *at + 1;
        s.nextLine = x.next[static_cast<std::size_t>(*at)];
      }
    }
    const char* end = stop < x.lineCount ? x.keyword[static_cast<std::size_t>(stop)].c_str() : "EOF";
    if (!found && std::strcmp(end, "END") != 0) {
      ZRSAppDisplay(1, "Not found label '%s'. Terminated by '%s'", label, end);
      ZRSAppScriptSleepMs(1000);
      return -1;
    }
  } else if (!tooLong) {
    s.nextLine = from;
    for (;;) {
      if (stopRequested()) return -1;
      readKeyword(line, keyword);
      if (std::strcmp(keyword, label) == 0) {
        found = true;
        break;
      }
      if (std::strcmp(keyword, "END") == 0) break;
      if (isEndOfProgram(keyword)) {
        ZRSAppDisplay(1, "Not found label '%s'. Terminated by '%s'", label, keyword);
        ZRSAppScriptSleepMs(1000);
        return -1;
      }
    }
  }
  if (found) {
    ZRSAppScriptTrace(kLogStatement, gotoLine, "goto   %s", label);
    return 0;
  }
  ZRSAppScriptTrace(kLogStatement, gotoLine, "goto   %s .. not found", label);
  s.currentLine = gotoLine;
  s.nextLine = gotoLine;
  ZRSAppScriptSleepMs(1000);
  return 0;
}

int32_t ZRSAppScriptCall(char* argument) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(argument);
  if (p != 0) return p < 0 ? -1 : 0;
  char name[kLineBuffer];
  takeToken(argument, name, sizeof name, true);
  const int32_t callLine = s.currentLine;

  int32_t functionLine = 0;
  if (std::strlen(name) <= kFunctionMax && indexed(0)) {
    if (stopRequested()) return -1;
    const auto it = g_lineIndex.functions.find(name);
    if (it != g_lineIndex.functions.end()) functionLine = it->second + 1;
  } else if (std::strlen(name) <= kFunctionMax) {
    char line[kLineBuffer];
    char keyword[kWordSize];
    char word[kLineBuffer];
    s.nextLine = 0;
    while (s.nextLine < s.lineCount) {
      if (stopRequested()) return -1;
      readKeyword(line, keyword);
      if (!isFunctionLine(keyword)) continue;
      if (!takeToken(line, word, sizeof word, true)) break;  // a FUNC line without a name
      if (std::strcmp(word, name) == 0) {
        functionLine = s.currentLine;
        break;
      }
    }
  }
  if (functionLine == 0) {
    ZRSAppScriptTrace(kLogStatement, callLine, "call   %s .. not found", name);
    s.currentLine = callLine;
    s.nextLine = callLine;
    ZRSAppScriptSleepMs(1000);
    return 0;
  }
  if (s.callDepth >= kZRSAppStackSize) {
    ZRSAppDisplay(1, "Exceed CALL nesting level (%d).", kZRSAppStackSize);
    ZRSAppScriptSleepMs(1000);
    s.currentLine = callLine;
    s.nextLine = callLine;
  } else {
    s.callReturnLines[s.callDepth] = callLine;
    s.callFunctionLines[s.callDepth] = functionLine;
    ++s.callDepth;
    s.currentLine = callLine;
    s.nextLine = functionLine - 1;  // the FUNC statement runs next
  }
  ZRSAppScriptTrace(kLogStatement, callLine, "call  %s", name);
  return 0;
}

int32_t ZRSAppScriptReturn(char*) {
  ScriptState& s = g_zrsScript;
  const int32_t p = prologue(nullptr);
  if (p != 0) return p < 0 ? -1 : 0;
  ZRSAppScriptTrace(kLogStatement, s.currentLine, "return");
  if (s.callDepth <= 0) return 0;
  --s.callDepth;
  s.nextLine = std::clamp(s.callReturnLines[s.callDepth], 0, s.lineCount);
  return 0;
}
