// The engine's console front-end: options, the side prompt, one simulation
// per side with its numbered requests read from the standard input, the
// interactive send, and the script run with its paused listing and single
// steps.
//
// The console is the text boundary: everything below it keeps the local
// code set (CP932). Display lines, lists and the error-code list are
// converted to UTF-8 on their way out (CR LF becomes LF); typed lines are
// converted back by ZRSAppConsoleReadLine. Prompts go to the standard error,
// everything else to the standard output.
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZRSAppSConsole.h"
#include "ZRSAppSInternal.h"
#include "ZRSErrList.h"
#include "ZRWString.h"
#include "ZRWText.h"
#include "ZRWXCode.h"

namespace {

// ZRSAppConsoleMain fills g_console from the arguments and passes one side at a time to
// ZRSAppConsoleRun, which starts the engine, dispatches numbered requests and stops the engine
// again before it returns. The requests work on the shared engine state g_zrsApp; requests 1 and 2
// lead into ZRSAppConsoleSend, and request 21 into ZRSAppConsoleScript, which steps through
// g_zrsScript line by line. ZRSAppStop must be followed by waitStopped, after a failed start too,
// because the next side or the process exit may come straight afterwards. While the engine runs,
// standard output is written under g_outLock.
constexpr uint32_t kDefaultFlags = SETUP_HOST | SETUP_DIRECTION_CHECK;  // 0x8001
constexpr uint32_t kEquipRunFlags = 0x8A06;  // equipment, auto connect and reply, list dump, trace
// This set differs from the equipment set only in its lowest two bits, which are 01 here and 10
// there.
constexpr uint32_t kHostRunFlags = 0x8A05;   // host, the same switches
constexpr int kUsageExit = 2;
constexpr int kInputSize = 1024;
// This is both the size of the name array in ZRSAppConsoleSend and the bound on the copying loop
// in candidates, so the two must stay tied to the same constant.
constexpr int32_t kCandidateMax = 100;
constexpr int32_t kErrListCut = 4096;  // the list cut to 4,095 characters
// These are values of g_zrsScript.request. A pause is consumed by the script loop, which sets the
// field back to 0, while a stop is left standing because it ends the loop.
constexpr int32_t kRequestPause = 1;
constexpr int32_t kRequestStop = 2;
constexpr uint32_t kLogStatement = 0x31;
// This follows the shell convention for a process ended by a signal: SIGTERM is 15, so the exit
// code is 143.
constexpr int kTerminatedExit = 128 + SIGTERM;

// Process-wide state of the front-end, zeroed by ZRSAppConsoleMain.
struct ConsoleState {
  char title[64];
  char program[kZRSAppPathSize];  // the executable's name as typed
  char iniPath[kZRSAppPathSize];
  // Unlike iniPath and scriptPath, this gets no default from the program name and stays empty
  // unless +m is given.
  char mdPath[kZRSAppPathSize];
  char scriptPath[kZRSAppPathSize];
  char section[kZRSAppNameSize];
  int32_t receiveWait;
  uint32_t flags;
  int32_t side;  // 0 ask, 1 equipment, 2 host
  // This is set together with a nonzero side on the command line; the process then ends after one
  // simulation instead of asking for a side again.
  bool once;
};

ConsoleState g_console;
// The signal state lives with the engine's console input (ZRSAppSSignal.cpp);
// the main resets it before a run.
using zrs_console::g_ending;
using zrs_console::g_inputWaits;
using zrs_console::g_signalFlag;

// This keeps one output text whole when several threads display at once. It is not recursive, so
// code that holds it must print with stdio directly and not through writeLocal or writef.
std::mutex g_outLock;

// CP932 text to the standard output as UTF-8, CR LF as LF.
void writeLocal(const char* text) {
  if (text == nullptr) return;
  const std::size_t n = std::strlen(text);
  // One CP932 byte grows to at most three UTF-8 bytes, as a half-width katakana does, and a
  // two-byte character also gives at most three. Three times the length plus the terminator is
  // therefore enough.
  std::vector<char> utf8(n * 3 + 1);
  // If the conversion fails, the unconverted bytes are shown, so the line is not lost.
  const char* shown = ZRWXCodeAnsiToUtf8(text, utf8.data(), static_cast<int>(utf8.size())) == 0 ? utf8.data() : text;
  std::string out;
  out.reserve(std::strlen(shown));
  for (const char* p = shown; *p != '\0'; ++p) {
    // A CR that stands alone is kept. Looking at p[1] is within bounds, because at the last
    // character it is the terminator.
    if (p[0] == '\r' && p[1] == '\n') continue;
    out.push_back(*p);
  }
  std::lock_guard<std::mutex> hold(g_outLock);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void writef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writef(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1,023 bytes is cut here, so longer output such as the choice list or the
  // error-code list goes to writeLocal directly.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  writeLocal(line);
}

void prompt(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// A prompt and one answer; -1 at the end of the input.
int32_t ask(const char* text, char* line, int32_t size) {
  // A result of 0 is an empty line and a positive one the length of the answer; callers tell the
  // three cases apart, as an empty answer often means asking again or keeping a value.
  prompt(text);
  return ZRSAppConsoleReadLine(line, size);
}

const char* onOff(int32_t on) { return on != 0 ? "on" : "off"; }

int32_t toggle(std::atomic<int32_t>& sw) {
  // Any nonzero value counts as on and turns to 0. The new value is returned so that the caller
  // can report it through onOff.
  const int32_t now = sw.load() != 0 ? 0 : 1;
  sw.store(now);
  return now;
}

uint32_t secsMode() { return zrs_field::load(g_zrsApp.acb.secsmode); }

bool passiveSide() { return g_zrsApp.passive.load() != 0; }

// The process may end only once the stop has closed the connection: the
// close runs on the engine's threads and uses the library's process-wide
// tables, which go with the exit handlers. The close itself is bounded (the
// controller gives up a connect under way when it is asked to close).
void waitStopped() {
  // The state is polled every 20 ms with no time limit here. When no stop is under way the loop
  // ends at once.
  while (ZRSAppGetStopState(0) == kZRSAppStopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The failure line of a start, by its detail code.
void startFailure(int32_t detail, int32_t result) {
  switch (detail) {
    case kZRSAppDetailComm: writef("SECS Communication initialize error (%d)\n", result); break;
    case kZRSAppDetailDefinitions: writef("SECS Message initialize error (%d)\n", result); break;
    case kZRSAppDetailSide: writef("Unmatch Host/Equip type\n"); break;
    case kZRSAppDetailInfoTable: writef("Simulator information table assign error (%d)\n", result); break;
    case kZRSAppDetailScript: writef("Script file access error (%d)\n", result); break;
    case kZRSAppDetailMessageTable: writef("Message table create  error (%d)\n", result); break;
    case kZRSAppDetailItemTable: writef("Message item table create  error (%d)\n", result); break;
    case kZRSAppDetailProgramTable: writef("Scenario script table create error (%d)\n", result); break;
    case kZRSAppDetailMemory: writef("Memory allocation error (%d)\n", result); break;
    case kZRSAppDetailNotStopped:
      writef("Termination process at the last connection has not been completed (%d)\n", result);
      break;
    case kZRSAppDetailNoIni:
      writef("Unable to read SECS communication condition setting file (.ini) (%d)\n", result);
      break;
    default: writef("Simulator start error (detail %d) (%d)\n", detail, result); break;
  }
}

void writeMenu() {
  writef("Req 0:Exit    1:Reply   2:Send       3:Auto Reply  4:Comm. Test\n");
  if (!passiveSide()) {
    writef("    5:Connect 6:Select  7:Deselect   8:Reject      9:Separate\n");
  } else if ((secsMode() & 0x8001) == 0x8001) {
    writef("    5:        6:Select  7:Deselect   8:Reject      9:Separate\n");
  } else {
    writef("    5:        6:        7:           8:Reject      9:Separate\n");
  }
  writef("   10:MsgDir 11:DevID  12:Disp Err. 13:Disp List  14:Disp Hexa\n");
  writef("   20:Status 21:Start  22:S-Reload  23:M-Reload   99:Help\n");
}

// Names as " %2d:%-16s", five per line.
void writeChoices(char (*names)[kZRSAppNameSize], int32_t count) {
  std::string text;
  char cell[64];
  for (int32_t i = 0; i < count; ++i) {
    // Numbers are shown from 1, so callers subtract 1 to index names. The width pads short names
    // but does not cut long ones.
    std::snprintf(cell, sizeof cell, " %2d:%-16s", i + 1, names[i]);
    text += cell;
    // A row ends after every fifth name and after the last. With seven names the breaks come after
    // i = 4 and i = 6, and with ten the last break is not doubled.
    if (i % 5 == 4 || i + 1 == count) text += '\n';
  }
  writeLocal(text.c_str());
}

// One header prompt: the current value shown, an empty answer keeps it.
int32_t askValue(const char* format, int32_t current) {
  char text[96];
  // The format must hold exactly one integer conversion, as current is its only argument.
  std::snprintf(text, sizeof text, format, current);
  char line[kInputSize];
  // The end of the input counts like an empty answer, so a series of these prompts runs through
  // with the current values once the input has ended.
  if (ask(text, line, sizeof line) <= 0) return current;
  return ZRWTextToIntDef(line, current);
}

// The definitions of the engine's table with that SxFy that this side may send.
int32_t candidates(int32_t sf, char (*names)[kZRSAppNameSize]) {
  // The lock is held for the whole scan because a message reload can change the table. Names are
  // copied out, so the caller may use them after the lock is gone.
  std::shared_lock<std::shared_mutex> table(g_zrsAppTableLock);
  const MDTable& mdt = g_zrsApp.mdt;
  // A table without its tag or its entries offers nothing, and the caller then asks for another
  // code.
  if (mdt.op != kZRSWTag || mdt.mssgs == nullptr) return 0;
  const bool any = g_zrsApp.directionCheckOff.load() != 0;
  const uint32_t mine = g_zrsApp.host.load() != 0 ? kMDAtHost : kMDAtEquip;
  int32_t count = 0;
  // Matches beyond kCandidateMax are left out, which keeps the writes inside the caller's array.
  for (int32_t i = 0; i < mdt.cmssg && count < kCandidateMax; ++i) {
    const MDMssgDef& def = mdt.mssgs[i];
    // The top bit of the stored code is ignored. S1F1 is asked for as 0x0101 and matches a
    // definition stored as either 0x0101 or 0x8101.
    if ((def.sf & 0x7FFF) != sf) continue;
    if (!any && (def.at & mine) == 0) continue;
    ZRWStringCopyN(names[count], def.name, kZRSAppNameSize);
    ++count;
  }
  return count;
}

// A reply of the primary's stream sent from request 1 answers it: request 1
// is offered no more until the next primary comes. Returns the send result.
int32_t answered(int32_t replySf, int32_t sentSf, int32_t result) {
  // For a received S1F1, replySf is 0x0102. Sending S1F2 (0x0102) or the abort S1F0 (0x0100) has
  // the same stream and an even function, so it clears the primary; S1F3 (0x0103) does not. A
  // failed send keeps the primary, so request 1 can be tried again, and a replySf of 0 means the
  // send came from request 2.
  if (replySf != 0 && result >= 0 && (sentSf >> 8) == (replySf >> 8) && (sentSf & 1) == 0) {
    ZRSAppClearLastReceivedSf();
  }
  return result;
}

// The line of a keyword that the dispatcher runs as a statement.
bool isStatement(const char* line) {
  // The checks run on a copy, so the caller can still show the line as it was read.
  char copy[kZRSAppScriptLineSize];
  ZRWStringCopyN(copy, line, sizeof copy);
  ZRWStringTrimLeft(copy);
  ZRWStringTrimRight(copy);
  // These first characters mark lines that count as statements without a keyword lookup, such as
  // an assignment to a script variable written without the word set.
  if (copy[0] == '$' || copy[0] == '%' || copy[0] == '&' || copy[0] == '!') return true;
  char keyword[kZRSAppNameSize];
  ZRSAppScriptPrepLine(copy, keyword);
  return ZRSAppScriptIsKeyword(keyword);
}

// Runs one line (read or typed) through the dispatcher; negative ends the run.
int32_t execute(const char* text) {
  // The splitting works in place, so the text is copied first. The script loop also passes string
  // literals here, which must not be written to.
  char line[kZRSAppScriptLineSize];
  ZRWStringCopyN(line, text, sizeof line);
  ZRWStringTrimLeft(line);
  ZRWStringTrimRight(line);
  ZRWStringSplitTokens(kZRWFieldSep, line);
  return ZRSAppScriptDispatch(0, line) < 0 ? -1 : 0;
}

}  // namespace

// ===========================================================================
// Output

void ZRSAppConsoleDisplay(int32_t, const char* line) { writeLocal(line); }

// ===========================================================================
// Usage and help

int ZRSAppConsoleUsage() {
  // The bracketed values below come from g_console as it stands: ZRSAppConsoleMain calls this as
  // soon as it meets -h, so options before it are reflected and options after it are not.
  ZRSLibVersionRecord version;
  const int32_t bits = ZRSLibVersion(&version);
  std::printf("\n");
  std::printf("[%s] Ver:%s (20%s) (%dbit) .. Build:%s %s\n", g_console.title, version.version, version.build,
              bits, __DATE__, __TIME__);
  std::printf("\n");
  std::printf("Usage: %s [options..]\n", g_console.program);
  std::printf("\n");
  std::printf("Options\n");
  std::printf("  -h      : Display usage message\n");
  std::printf("  -v      : Vorbose mode\n");
  std::printf("  -a      : Auto reply mode ON\n");
  std::printf("  -c      : Auto connect and select in case of 'EQUIP'\n");
  std::printf("  -l      : Display SECS Message List format\n");
  std::printf("  -x      : Display SECS Message Hexa format\n");
  std::printf("  -m      : Ignore message direction\n");
  std::printf("  -t      : Communication test mode ON\n");
  std::printf("  -i ini  : Specify .ini file                      [%s]\n", g_console.iniPath);
  std::printf("  -s sect : Specify .ini file section name\n");
  std::printf("\n");
  std::printf("  +e      : Simulator is 'EQUIP'\n");
  std::printf("  +h      : Simulator is 'HOST'\n");
  std::printf("  +m sml  : Message definition file                [%s]\n", g_console.mdPath);
  std::printf("  +s ssl  : Auto script file                       [%s]\n", g_console.scriptPath);
  std::printf("  +o to   : Script receive processing time out (s) [%d]\n", g_console.receiveWait);
  std::printf("\n");
  std::fflush(stdout);
  return kUsageExit;
}

void ZRSAppConsoleHelp() {
  const EngineState& e = g_zrsApp;
  std::string text;
  // The longest row holds the script path, so the buffer has room for a full path and its label.
  char line[kZRSAppPathSize + 128];
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    text += line;
  };
  add("%s", "Req 0: 終了\n");
  add("%s", "    1: 返信 (１次メッセージ受信時のみ)\n");
  add("%s", "    2: 送信\n");
  add("    3: 自動返信機能               ON/OFF  [%d]\n", e.autoResponse.load());
  add("    4: 通信試験モード             ON/OFF  [%d]\n", e.commTest.load());
  if (!passiveSide()) {
    add("%s", "    5: 接続     要求\n");
    add("%s", "    6: Select   要求\n");
  }
  add("%s", "    7: Deselect 要求\n");
  add("%s", "    8: Reject   要求\n");
  add("%s", "    9: 切断     要求\n");
  add("   10: 処理対象メッセージ限定解除 ON/OFF  [%d]\n", e.directionCheckOff.load());
  add("   11: １次メッセージのデバイスＩＤ指定   [0x%04x]\n", e.primaryDevice.load());
  add("   13: リスト形式表示             ON/OFF  [%d]\n", e.listDump.load());
  add("   14: Hexa コードの表示          ON/OFF  [%d]\n", e.hexDump.load());
  if (g_console.scriptPath[0] != '\0') add("   21: 自動スクリプト実行                 [%s]\n", g_console.scriptPath);
  // The texts stand in the source as UTF-8: written as they are.
  std::lock_guard<std::mutex> hold(g_outLock);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void ZRSAppConsoleStepHelp() {
  // The lock spans the whole block so that no display line lands inside it. The lines use printf
  // because writef would try to take the same lock again.
  std::lock_guard<std::mutex> hold(g_outLock);
  std::printf("\n");
  std::printf("n                              : Proceed next statement\n");
  std::printf("d                              : Display script variables\n");
  std::printf("g  or  q  or  Ctrl-D           : Return to continuous mode\n");
  std::printf("x  or  exit                    : Exit program\n");
  std::printf("\n");
  std::printf("[set]  var=....                : Set script variable ($99/%%99/&99)\n");
  std::printf("disp   [var]                   : Display script variables\n");
  std::printf("resv   SxFx                    : Reserve SF-Code for receive\n");
  std::printf("cancel SxFx                    : Cancel  SF-Code for receive\n");
  std::printf("wait                           : Wait for SECS message receive\n");
  std::printf("recv   SxFx    [var=item ..]   : Receive SECS message\n");
  std::printf("send   SxFx_XX [item=value ..] : Send SECS message\n");
  std::printf("goto   Label                   : Jump to label statement\n");
  std::printf("exit                           : Exit program\n");
  std::printf("\n");
  std::fflush(stdout);
}

// ===========================================================================
// Send

int32_t ZRSAppConsoleSend(int32_t replySf) {
  // A return of 0 means sent, given up, or failed with the error already displayed. A negative
  // value is a send error that ZRSAppConsoleRun reports. The argument is 0 for request 2 and the
  // expected reply code for request 1; it does not preset the code the user must type.
  const int32_t size = g_zrsApp.maxMessageSize;
  // Zeroed: a length raised in test mode sends zeros, never old heap bytes.
  std::unique_ptr<uint8_t[]> body(size > 0 ? new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]() : nullptr);
  // A failed allocation and a message size of 0 or less both arrive here as a null pointer.
  if (body == nullptr) {
    ZRSAppDisplay(0, "Memory allocation error");
    return 0;
  }
  auto names = std::make_unique<char[][kZRSAppNameSize]>(kCandidateMax);
  char line[kInputSize];
  int32_t sf = 0;
  const char* name = nullptr;
  while (name == nullptr) {
    const int32_t n = ask("SCode,FCode,Mssg# : ", line, sizeof line);
    if (n < 0) return 0;
    if (n == 0) continue;
    int stream = 0;
    int function = 0;
    int number = 0;
    // Fields that are not typed stay 0: "1,3" gives number 0, and text that is not a number gives
    // stream 0, which leaves the send on the next line.
    std::sscanf(line, "%d,%d,%d", &stream, &function, &number);
    if (stream <= 0) return 0;
    // Function 0 is an abort and is accepted only with the direction check off or for the stream
    // being answered. With replySf 0x0102 the stream is 1, so "1,0" passes and "2,0" asks again.
    // With replySf 0 no stream matches, since it is at least 1 here.
    const bool taken = function > 0 || g_zrsApp.directionCheckOff.load() != 0 ||
                       (function == 0 && stream == ((replySf >> 8) & 0x7F));
    if (!taken || stream > 0x7F || function < 0 || function > 0xFF) continue;
    sf = (stream << 8) | function;
    // Aborts and stream 9 are sent without choosing a definition, so they branch off before the
    // table is searched.
    if (function == 0) return answered(replySf, sf, ZRSAppSendAbort(0, sf, nullptr));
    // This result does not pass through answered, so a waiting primary can still be replied to
    // with request 1.
    if (stream == 9) return ZRSAppSendS9(0, sf, nullptr);

    const int32_t count = candidates(sf, names.get());
    if (count == 0) continue;
    // With a single candidate, the third field typed is ignored.
    if (count == 1) {
      name = names[0];
    } else if (number >= 1 && number <= count) {
      // A valid third field skips the list: "1,3,2" takes the second definition for S1F3.
      name = names[number - 1];
    } else {
      writef("Select message ---\n");
      writeChoices(names.get(), count);
      for (;;) {
        const int32_t m = ask("Message#  : ", line, sizeof line);
        // Only the end of the input leaves this loop; an empty or out-of-range answer asks again.
        if (m < 0) return 0;
        const int32_t chosen = ZRWTextToIntDef(line, 0);
        if (m > 0 && chosen >= 1 && chosen <= count) {
          name = names[chosen - 1];
          break;
        }
      }
    }
  }

  int32_t result = 0;
  if (g_zrsApp.commTest.load() == 0) {
    // A length of -1 and no header leave the building to the engine, which works from the named
    // definition.
    result = ZRSAppSendMessage(0, sf, nullptr, nullptr, body.get(), -1, name);
  } else {
    // Test mode needs two calls. The first builds the header and body without the final send, the
    // prompts then let the user change header values and length, and the second sends the prepared
    // result.
    SecsHeader header{};
    int32_t length = ZRSAppSendMessage(kZRSAppSendHeaderOnly, sf, &header, nullptr, body.get(), -1, name);
    if (length < 0) return length;
    // A failed build is told apart from a body length by the header it
    // never filled (the function asked for is never 0 here).
    if (header.stream == 0 && header.function == 0) {
      // The code is positive at this point and is shown negated. Returning 0 keeps
      // ZRSAppConsoleRun from adding a send error to it.
      ZRSAppDisplay(1, "SECS Message build error (%d)", -length);
      return 0;
    }
    XmodBlock xmod{};
    xmod.enable = kXmodEnable;
    // The casts keep only the low bits of what was typed. For the one-byte codes below, an answer
    // of 300 becomes 44 (0x2c).
    header.devid = static_cast<uint16_t>(askValue("Device ID     (0x%04x) : ", header.devid));
    header.stream = static_cast<uint8_t>(askValue("S-Code        (0x%02x)   : ", header.stream));
    header.function = static_cast<uint8_t>(askValue("F-Code        (0x%02x)   : ", header.function));
    if ((secsMode() & 0x01) != 0) {
      xmod.ptype = static_cast<uint8_t>(askValue("P-Type Code   (0x%02x)   : ", header.ptype));
      // The new type travels in xmod while the header keeps the original, and the replace bit is
      // set only for a real change. An unchanged answer therefore asks for no replacement. The
      // S-Type works the same way.
      if (xmod.ptype != header.ptype) xmod.modify |= kXmodReplacePType;
      xmod.stype = static_cast<uint8_t>(askValue("S-Type Code   (0x%02x)   : ", header.stype));
      if (xmod.stype != header.stype) xmod.modify |= kXmodReplaceSType;
    }
    header.srcid = static_cast<uint16_t>(askValue("SourceID      (0x%04x) : ", header.srcid));
    header.xid = static_cast<uint16_t>(askValue("TransactionID (0x%04x) : ", header.xid));
    length = askValue("Message length(%6d) : ", length);
    // The body buffer holds size bytes, so a larger length would make the send read past its end.
    // A negative answer is raised to 0 below.
    if (length > size) length = size;
    if (length < 0) length = 0;
    const int32_t chunk = askValue("Devide  length(%6d) : ", 0);
    xmod.chunk = static_cast<uint16_t>(chunk);
    // The default answer of 0 leaves the flag unset, so the frame is not cut.
    if (chunk != 0) xmod.modify |= kXmodCutFrame;
    result = ZRSAppSendMessage(kZRSAppSendPrepared, sf, &header, &xmod, body.get(), length, name);
  }
  // A positive result is a build failure and a negative one a send failure. The first is reported
  // here and turned into 0, while the second goes back to the caller.
  if (result > 0) {
    ZRSAppDisplay(1, "SECS Message build error (%d)", -result);
    return 0;
  }
  return answered(replySf, sf, result);
}

// ===========================================================================
// Script run

int32_t ZRSAppConsoleSelectProgram(char* name) {
  // The name is emptied first, so it is a valid string on the failing paths too. The caller's
  // buffer must hold kZRSAppNameSize bytes.
  name[0] = '\0';
  auto names = std::make_unique<char[][kZRSAppNameSize]>(kZRSAppProgramCapacity);
  const int32_t count = ZRSAppListPrograms(0, kZRSAppProgramCapacity, names.get());
  writef("Select procedure ---\n");
  if (count > 0) writeChoices(names.get(), count);
  char line[kInputSize];
  if (ask("Procedure#  : ", line, sizeof line) <= 0) return -1;
  const int32_t chosen = ZRWTextToIntDef(line, 0);
  // This also covers an empty or failed listing: with a count of 0 or less no number can be
  // accepted.
  if (chosen < 1 || chosen > count) return -1;
  ZRWStringCopyN(name, names[chosen - 1], kZRSAppNameSize);
  return chosen;
}

namespace {

// The paused listing: lines up to the next statement are shown and passed
// over; the statement itself is shown and left to be read next. false at the
// end of the text.
bool listToNextStatement() {
  ScriptState& s = g_zrsScript;
  // Reading a line moves both positions, so the current one is kept here and the next one before
  // each read.
  const int32_t current = s.currentLine;
  char line[kZRSAppScriptLineSize];
  for (;;) {
    const int32_t next = s.nextLine;
    if (ZRSAppScriptNextLine(0, line, sizeof line) < 0) return false;
    if (isStatement(line)) {
      writef("> Next      :%5d: %s\n", s.currentLine, line);
      // Putting both positions back makes the shown statement the next one to be read. Lines that
      // are not statements stay consumed and are not listed again.
      s.nextLine = next;
      s.currentLine = current;
      return true;
    }
    writef(">           :%5d: %s\n", s.currentLine, line);
  }
}

}  // namespace

// This runs one chosen procedure until its text ends, a statement returns a negative result, a
// stop is requested or the process is ending. It returns 0 even when the script cannot be opened,
// because those errors are displayed here.
int32_t ZRSAppConsoleScript() {
  ScriptState& s = g_zrsScript;
  char program[kZRSAppNameSize];
  if (ZRSAppConsoleSelectProgram(program) < 0) return 0;
  const int32_t seek = ZRSAppScriptSeekProg(0, program);
  // A positive result is a memory failure and a negative one a file failure. Both return before
  // the signal handling is switched on, so there is nothing to undo.
  if (seek > 0) {
    ZRSAppDisplay(0, "Memory (recv) allocation error");
    return 0;
  }
  if (seek < 0) {
    ZRSAppDisplay(1, "Script file [%s] open error", g_console.scriptPath);
    return 0;
  }
  ZRSAppConsoleSignalOn();
  // The state may still carry values from an earlier run; a stop request left over would end the
  // loop before its first line.
  zrs_field::store(s.running, 0);
  zrs_field::store(s.stepMode, 0);
  zrs_field::store(s.request, 0);

  char line[kZRSAppScriptLineSize];
  while (zrs_field::load(s.request) != kRequestStop && !ZRSAppConsoleEnding()) {
    // The request is moved into stepMode and cleared. If it stayed set, leaving step mode with g
    // would pause again on the next pass.
    if (zrs_field::load(s.request) == kRequestPause) {
      zrs_field::store(s.stepMode, 1);
      zrs_field::store(s.request, 0);
    }
    if (zrs_field::load(s.stepMode) == 1) {
      // This runs before each prompt, so after a typed statement the pending script statement is
      // shown again, unless the typed one moved the position.
      if (!listToNextStatement()) break;
      int32_t n = 0;
      do {
        n = ask(">", line, sizeof line);
      } while (n == 0);
      // The end of the input is treated like Ctrl-D, so a script whose console input has run out
      // goes on in continuous mode instead of waiting.
      const char c = n < 0 ? '\x04' : line[0];
      // Single-letter commands count only when they are the whole answer; otherwise "goto Label"
      // would be taken for g and "disp" for d.
      const bool single = n == 1 || (n < 0);
      if (single && (c == '\x04' || c == 'g' || c == 'G' || c == 'q' || c == 'Q')) {
        zrs_field::store(s.stepMode, 0);
        continue;
      }
      if (single && (c == 'n' || c == 'N')) {
        // With 2 the next pass skips the listing and the prompt, and runs the statement that the
        // listing left as next.
        zrs_field::store(s.stepMode, 2);
        continue;
      }
      if (single && (c == 'h' || c == 'H' || c == '?')) {
        ZRSAppConsoleStepHelp();
        continue;
      }
      const char* statement = line;
      // The short forms are replaced by full statements, so they take the same path through the
      // dispatcher as typed ones.
      if (single && (c == 'd' || c == 'D')) statement = "display";
      if (single && (c == 'x' || c == 'X')) statement = "exit";
      if (execute(statement) < 0) break;
      continue;
    }
    if (ZRSAppScriptNextLine(0, line, sizeof line) < 0) break;
    if (execute(line) < 0) break;
  }

  // The loop is left only by its condition or by break, so the signal handling is always switched
  // back here.
  ZRSAppConsoleSignalOff();
  // A flag still set here means the loop ended with the procedure marked as running, for instance
  // on a stop request. It must be cleared, because request 21 starts a script only while it is 0.
  if (zrs_field::load(s.running) != 0) {
    zrs_field::store(s.running, 0);
    const std::string text = std::string("Stop  procedure [") + s.programName + "]";
    ZRSAppLog(kLogStatement, text.c_str());
  }
  ZRSAppScriptEndRun();
  return 0;
}

// ===========================================================================
// One simulation

int32_t ZRSAppConsoleRun(uint32_t flags, const char* iniPath, const char* mdPath, const char* scriptPath,
                         const char* section, int32_t receiveWait) {
  // A return of 0 means the simulation started and was ended normally; any failure to start gives
  // a nonzero value.
  int32_t detail = 0;
  const int32_t started = ZRSAppInit(flags | SETUP_CONSOLE, &detail, iniPath, mdPath, scriptPath, section,
                                     receiveWait, nullptr, &ZRSAppConsoleDisplay, nullptr);
  if (started < 0) {
    startFailure(detail, started);
    // What failed, named: the file, section or side behind the line above.
    if (const char* what = ZRSAppStartFailureText(); what[0] != '\0') writef("  %s\n", what);
    // The stop is made even though the start failed, so that whatever had already begun is closed
    // before returning.
    ZRSAppStop(0, nullptr);
    waitStopped();
    // The shift can land on 0: a start result of -3 gives 7, but -10 gives 0, which the next line
    // turns into -1.
    const int32_t result = started + 10;
    return result != 0 ? result : -1;  // a failed start never reads as success
  }

  char line[kInputSize];
  for (;;) {
    // This is checked before reading, so a termination that arrived during a request ends the loop
    // without waiting for another line.
    if (ZRSAppConsoleEnding()) break;
    const int32_t n = ZRSAppConsoleReadLine(line, sizeof line);
    if (n < 0) break;  // the end of the input (or SIGTERM) ends the simulation
    // The menu and the prompt appear only in answer to an empty line, so display lines from the
    // engine are not mixed with a prompt after each request.
    if (n == 0) {
      writeMenu();
      prompt("Req  : ");
      continue;
    }
    int request = -1;
    // Input without a leading number is passed over silently. Text after the number is ignored, so
    // "12abc" runs request 12.
    if (std::sscanf(line, "%d", &request) != 1) continue;
    if (request == 0) break;
    const bool passive = passiveSide();
    int32_t result = 0;
    switch (request) {
      case 1: {
        const int32_t received = ZRSAppLastReceived().sf;
        // A code of 0 means no primary is waiting, and the request does nothing. Otherwise the
        // reply has the next function number: S1F1 (0x0101) gives S1F2 (0x0102).
        if (received != 0) result = ZRSAppConsoleSend(received + 1);
        break;
      }
      case 2: result = ZRSAppConsoleSend(0); break;
      case 3: ZRSAppDisplay(1, "Auto reply %s", onOff(toggle(g_zrsApp.autoResponse))); break;
      case 4: ZRSAppDisplay(1, "Communication test mode %s", onOff(toggle(g_zrsApp.commTest))); break;
      case 10: ZRSAppDisplay(1, "Message direction mode %s", onOff(toggle(g_zrsApp.directionCheckOff))); break;
      case 13: ZRSAppDisplay(1, "List display %s", onOff(toggle(g_zrsApp.listDump))); break;
      case 14: ZRSAppDisplay(1, "Hexa display %s", onOff(toggle(g_zrsApp.hexDump))); break;
      case 5:
        // On the passive side this request and the next are accepted but do nothing, and result
        // stays 0.
        if (!passive) result = ZRSAppConnect(0);
        break;
      case 6:
        if (!passive) result = ZRSAppSelect(0);
        break;
      case 7: result = ZRSAppDeselect(0); break;
      case 8: result = ZRSAppReject(0); break;
      case 9: result = ZRSAppSeparate(0); break;
      case 11: {
        const int32_t old = g_zrsApp.primaryDevice.load();
        char text[64];
        std::snprintf(text, sizeof text, "DevID (0x%04x) : ", old);
        // An empty answer or the end of the input leaves the device ID unchanged.
        if (ask(text, line, sizeof line) > 0) ZRSAppSetDeviceId(ZRWTextToIntDef(line, old));
        break;
      }
      case 12: {
        std::vector<char> list(kErrListCut);
        const int32_t length = ZRSErrListText(0, list.data(), kErrListCut);
        writef("Length=%d\n", length);
        // This goes past writef, whose buffer would cut the list at 1,023 bytes.
        writeLocal(list.data());
        break;
      }
      case 20: ZRSAppDisplay(1, "Current status=%d", ZRSAppGetStatus()); break;
      case 21:
        // A script starts only when a path is set and none is marked as running, since a run
        // resets the shared script state.
        if (g_console.scriptPath[0] != '\0' && zrs_field::load(g_zrsScript.running) == 0) ZRSAppConsoleScript();
        break;
      case 22: {
        // The reload reports its own outcome and leaves result at 0, so no send error is added
        // below. Request 23 does the same for the messages.
        const int32_t r = ZRSAppReloadScript(0, nullptr, g_console.scriptPath);
        if (r < 0) {
          ZRSAppDisplay(1, "SECS Scenario file [%s] reload error (%d)", g_console.scriptPath, r);
        } else {
          ZRSAppDisplay(1, "SECS Scenario file [%s] reload OK", g_console.scriptPath);
        }
        break;
      }
      case 23: {
        const int32_t r = ZRSAppReloadMessages(0, nullptr, g_console.mdPath);
        if (r < 0) {
          ZRSAppDisplay(1, "SECS Message file [%s] reload error (%d)", g_console.mdPath, r);
        } else {
          ZRSAppDisplay(1, "SECS Message file [%s] reload OK", g_console.mdPath);
        }
        break;
      }
      case 99: ZRSAppConsoleHelp(); break;
      default: break;
    }
    // Only the sending and connection requests set result; the others leave it at 0 and skip this
    // report.
    if (result < 0) {
      ZRSAppDisplay(1, "SECS Message send error (%d)", result);
      ZRSAppShowConnectError();
    }
  }
  ZRSAppStop(0, nullptr);
  waitStopped();
  return 0;
}

// ===========================================================================
// Main

namespace {

bool sameOption(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// Takes the value of an option that takes one; false when none follows.
bool takeValue(int argc, char** argv, int& i, char* out, std::size_t size) {
  if (i + 1 >= argc || argv[i + 1] == nullptr) return false;
  // The index belongs to the caller's loop, so moving it keeps the value from being read as an
  // option. The next argument is taken whatever it looks like: "-i -a" makes "-a" the .ini path.
  ZRWStringCopyN(out, argv[++i], size);
  return true;
}

}  // namespace

// The exit code is 0 for a normal end, 1 for a failed start, 2 after the usage text and 143 when a
// simulation was ended by termination.
int ZRSAppConsoleMain(const char* title, int argc, char** argv) {
  // Clearing with memset requires ConsoleState to hold plain data only; a member such as
  // std::string would be destroyed by it.
  std::memset(static_cast<void*>(&g_console), 0, sizeof g_console);
  g_signalFlag.store(0);
  g_ending.store(false);
  // Unbuffered, so that a wait for input (which SIGTERM can end) never
  // misses a line that the stream has already read ahead.
  if (std::setvbuf(stdin, nullptr, _IONBF, 0) == 0) g_inputWaits.store(true);
  ConsoleState& c = g_console;
  ZRWStringCopyN(c.title, title != nullptr ? title : "", sizeof c.title);
  ZRWStringCopyN(g_zrsAppConsoleTitle, c.title, sizeof g_zrsAppConsoleTitle);
  // A caller may pass no arguments at all, so the title stands in for a missing program name.
  const char* typed = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : c.title;
  ZRWStringCopyN(c.program, ZRWStringFileName(typed), sizeof c.program);
  // The default file names follow the program name: "sim" gives "sim.ini" and, below, "sim.ssl".
  // They are set before the options are read, so -i and +s can replace them.
  ZRWStringCopyN(c.iniPath, (std::string(c.program) + ".ini").c_str(), sizeof c.iniPath);
  ZRWStringCopyN(c.scriptPath, (std::string(c.program) + ".ssl").c_str(), sizeof c.scriptPath);
  c.flags = kDefaultFlags;

  if (argc > 1 && argv[1] != nullptr) {
    // Only the first letter of the first argument is tested, so "e" and "equip" act alike. This
    // replaces the default flags before the option loop, which then adds or clears single bits on
    // top.
    if (argv[1][0] == 'e') {
      c.flags = kEquipRunFlags;
      c.side = 1;
      c.once = true;
    } else if (argv[1][0] == 'h') {
      c.flags = kHostRunFlags;
      c.side = 2;
      c.once = true;
    }
  }
  // The loop also passes over the first argument handled above, as it matches no option. Unknown
  // arguments and options lacking their value are ignored, and a repeated option takes its last
  // value.
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    char value[kZRSAppPathSize];
    if (sameOption(a, "-a")) {
      c.flags |= SETUP_AUTO_RESPONSE;
    } else if (sameOption(a, "-c")) {
      c.flags |= SETUP_AUTO_CONNECT;
    } else if (sameOption(a, "-h")) {
      return ZRSAppConsoleUsage();
    } else if (sameOption(a, "-i")) {
      if (takeValue(argc, argv, i, value, sizeof value)) ZRWStringCopyN(c.iniPath, value, sizeof c.iniPath);
    } else if (sameOption(a, "-l")) {
      c.flags |= SETUP_LIST_TRACE;
    } else if (sameOption(a, "-m")) {
      c.flags &= ~SETUP_DIRECTION_CHECK;
    } else if (sameOption(a, "-s")) {
      if (takeValue(argc, argv, i, value, sizeof value)) ZRWStringCopyN(c.section, value, sizeof c.section);
    } else if (sameOption(a, "-t")) {
      c.flags |= SETUP_COMM_TEST;
    } else if (sameOption(a, "-v")) {
      c.flags |= SETUP_SCRIPT_TRACE;
    } else if (sameOption(a, "-x")) {
      c.flags |= SETUP_HEX_TRACE;
    } else if (sameOption(a, "+e")) {
      c.flags &= ~SETUP_HOST;
      c.side = 1;
      c.once = true;
    } else if (sameOption(a, "+h")) {
      c.flags |= SETUP_HOST;
      c.side = 2;
      c.once = true;
    } else if (sameOption(a, "+m")) {
      if (takeValue(argc, argv, i, value, sizeof value)) ZRWStringCopyN(c.mdPath, value, sizeof c.mdPath);
    } else if (sameOption(a, "+o")) {
      // A value that is not a number leaves the wait as it was, which is 0 unless an earlier +o
      // set it.
      if (takeValue(argc, argv, i, value, sizeof value)) std::sscanf(value, "%d", &c.receiveWait);
    } else if (sameOption(a, "+s")) {
      if (takeValue(argc, argv, i, value, sizeof value)) ZRWStringCopyN(c.scriptPath, value, sizeof c.scriptPath);
    }
  }

  for (;;) {
    // The side is applied to a local copy, so an answer at the prompt does not change the flags
    // taken from the command line.
    uint32_t flags = c.flags;
    if (c.side == 0) {
      char line[kInputSize];
      int choice = -1;
      while (choice < 0) {
        const int32_t n = ask("Type (0:Exit  1:Equip  2:Host)  : ", line, sizeof line);
        if (n < 0) return 0;
        if (n == 0) continue;
        int v = -1;
        // Anything other than 0, 1 or 2 leaves choice negative and asks again.
        if (std::sscanf(line, "%d", &v) == 1 && v >= 0 && v <= 2) choice = v;
      }
      if (choice == 0) return 0;
      flags = choice == 1 ? (flags & ~SETUP_HOST) : (flags | SETUP_HOST);
    }
    const int32_t result =
        ZRSAppConsoleRun(flags, c.iniPath, c.mdPath, c.scriptPath, c.section, c.receiveWait);
    // This is tested before the result, so a termination during a failed start is still reported
    // as 143 and not as 1.
    if (ZRSAppConsoleEnding()) return kTerminatedExit;
    // A failed start ends the process even when the side was chosen at the prompt; the question is
    // repeated only after a simulation that ended normally.
    if (result != 0) return 1;
    if (c.once) return 0;
    c.side = 0;
  }
}
