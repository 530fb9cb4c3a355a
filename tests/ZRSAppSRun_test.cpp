// The script dispatcher, the run interface, SET and conditions, on an engine
// started with a real condition file and real script files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

class ScriptRun : public ScriptEngineTest {
 protected:
  // Reads the engine's table directly and takes no lock, so use it only while no other thread is
  // running a script.
  static int64_t integer(int32_t i) { return g_zrsScript.integers[i]; }
  static std::string text(int32_t i) { return g_zrsScript.strings[i]; }
  // The first argument picks the table: 1 for integers, 2 for reals and 0 for strings. The value
  // is passed by address.
  static void setInteger(int32_t index, int64_t v) { ZRSAppSetVariable(1, index, &v); }
  static void setReal(int32_t index, double v) { ZRSAppSetVariable(2, index, &v); }
};

TEST_F(ScriptRun, SetIntegerTable) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n"));
  ASSERT_NO_FATAL_FAILURE(enterProgram());
  struct Case {
    const char* statement;
    int64_t want;
  };
  // Results are cut toward zero, so -7/2 gives -3 and 0.5*3 gives 1. Division and remainder by
  // zero give 0, and 2^100 stops at INT64_MAX. A left shift by 0 or by 64 gives 0, while -1>>64
  // keeps the sign. 3*-2 gives 1, which is 3 minus 2: the minus sign wins over the product.
  const Case cases[] = {
      {"%01=7/2", 3},       {"%01=-7/2", -3},   {"%01=2^10", 1024}, {"%01=7%0", 0},
      {"%01=-7%3", -1},     {"%01=1<<0", 0},    {"%01=1<<4", 16},   {"%01=-5", -5},
      {"%01=3*-2", 1},      {"%01=5-3+2", 7},   {"%01=7/0", 0},     {"%01=6&3", 2},
      {"%01=6|3", 7},       {"%01=-16>>2", -4}, {"%01=-1>>64", -1}, {"%01=1<<64", 0},
      {"%01=2^100", INT64_MAX}, {"%01=-2^63", INT64_MIN}, {"%01=x10", 16}, {"SET %01=0.5*3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement(c.statement), 0) << c.statement;
    EXPECT_EQ(integer(1), c.want) << c.statement;
  }
  // '5-3+2' splits at "+" ("5-3" reads as 5); "*" is computed in double.
  EXPECT_EQ(statement("SET %01=10 %02=%01*3"), 0);
  // Assignments in one statement run from left to right, so %02 already sees the new %01 and
  // becomes 10 * 3.
  EXPECT_EQ(integer(1), 10);
  EXPECT_EQ(integer(2), 30);
  EXPECT_EQ(statement("Set %03=1"), 0);
  EXPECT_EQ(integer(3), 1);
  EXPECT_EQ(statement("set; %03=2"), 0);
  EXPECT_EQ(integer(3), 2);
  EXPECT_EQ(statement("SET %04 %05=1 X=3 %[200]=4"), 0);  // skipped tokens change nothing
  // INT64_MIN marks an integer that was never set. %04 has no equals sign and is skipped, yet the
  // rest of the statement still runs.
  EXPECT_EQ(integer(4), INT64_MIN);
  EXPECT_EQ(integer(5), 1);
}

TEST_F(ScriptRun, SetRealStringAndSystemValues) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n"));
  ASSERT_NO_FATAL_FAILURE(enterProgram());
  EXPECT_EQ(statement("&01=1/3"), 0);
  // The division keeps its fraction here, where an integer target would drop it.
  EXPECT_EQ(g_zrsScript.reals[1], 1.0 / 3.0);
  EXPECT_EQ(statement("&01=2^0.5"), 0);
  EXPECT_DOUBLE_EQ(g_zrsScript.reals[1], std::sqrt(2.0));

  setReal(2, 1.5);
  setInteger(2, 5);
  g_zrsScript.lastError = -3;
  struct Case {
    const char* statement;
    std::string want;
  };
  // A real turns into text of 20 characters, so 1.5 is followed by 17 blanks. An unset %09 gives 0
  // on its own but nothing inside quotes. System names must be in capitals, so !er stays text, and
  // only + joins strings: a-b is left as it is.
  const Case cases[] = {
      {"$01=&02", "1.5" + std::string(17, ' ')},
      {"$01=AB+%02", "AB5"},
      {"$01=!ER+X", "-3X"},
      {"$01=!er+X", "!erX"},
      {"$01=%09", "0"},
      {"$01=\"Value is %09\"", "Value is "},
      {"$01=\"Value is %02\"", "Value is 5"},
      {"$01=a-b", "a-b"},
      {"$01=\"a//b\"", "a//b"},
      {"SET $01=\"a//b\" // a comment", "a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement(c.statement), 0) << c.statement;
    EXPECT_EQ(text(1), c.want) << c.statement;
  }
  // A variable's text is data: copied exactly, never resolved again.
  ZRSAppSetVariable(0, 1, "$07");
  // If $01 were resolved a second time, $02 would read secret instead of $07.
  ZRSAppSetVariable(0, 7, "secret");
  EXPECT_EQ(statement("SET $02=$01"), 0);
  EXPECT_EQ(text(2), "$07");
  ZRSAppSetVariable(0, 1, "%02");
  EXPECT_EQ(statement("SET $02=$01+!TM"), 0);
  // Only the first three characters are compared, as the text that !TM adds is not fixed.
  EXPECT_EQ(text(2).substr(0, 3), "%02");
  EXPECT_EQ(statement("SET $03=$[%09]"), 0);  // index 0: unset reads 0
  EXPECT_EQ(text(3), text(0));

  // Milliseconds are rounded to whole seconds: 1499 is kept as 1, and 2500 as 3, which reads back
  // as 3000.
  EXPECT_EQ(statement("!TW=1499"), 0);
  EXPECT_EQ(g_zrsScript.receiveWait, 1);
  EXPECT_EQ(statement("!TW=2500"), 0);
  EXPECT_EQ(ZRSAppScriptSystemValue("!TW"), 3000);
  g_zrsScript.inbox.devid = 0x1234;
  EXPECT_EQ(statement("!DX=!DV"), 0);
  EXPECT_EQ(g_zrsScript.sendDevice, 0x1234);
  // The unknown name is skipped without an error.
  EXPECT_EQ(statement("!TS=0 !XX=5"), 0);
  EXPECT_EQ(g_zrsScript.statementSleep, 0);
}

TEST_F(ScriptRun, Conditions) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n"));
  setInteger(1, 5);
  ZRSAppSetVariable(0, 1, "ABC");
  ZRSAppSetVariable(0, 2, "tRuE");
  setReal(1, 0.5);
  // This is S1F1, the message that !CD, !SC and !FC look at in the cases below.
  g_zrsScript.inbox.sf = (1 << 8) | 1;
  struct Case {
    const char* condition;
    int32_t want;
  };
  // A variable has to be on the left, as 5==%01 fails although %01 is 5. Strings compare in
  // character order, and a longer one is greater than its prefix. Alone, only 1 or TRUE in any
  // case counts as true, so %01 with the value 5 does not. Unlike in SET, !sc works in small
  // letters here.
  const Case cases[] = {
      {"%01==5", 1}, {"%01!=5", 0}, {"%01<=5", 1}, {"%01<5", 0}, {"%01>=6", 0}, {"%01>4", 1},
      {"5==%01", 0},  // a literal on the left
      {"$01==ABC", 1}, {"$01<ABD", 1}, {"$01<AB", 0}, {"$01>AB", 1},
      {"!CD==S1F1", 1}, {"!CD==S1F2", 0}, {"!SC==1", 1}, {"!sc==1", 1}, {"!FC>=2", 0},
      {"&01<1", 1}, {"&01==0.5", 1},
      {"1", 1}, {"TRUE", 1}, {"true", 1}, {"0", 0}, {"%01", 0}, {"FALSE", 0}, {"$02", 1}, {"$01", 0},
      {"%09==0", 1},  // unset reads 0
  };
  for (const auto& c : cases) EXPECT_EQ(ZRSAppScriptCondition(c.condition), c.want) << c.condition;
}

TEST_F(ScriptRun, Dispatcher) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n"));
  ASSERT_NO_FATAL_FAILURE(enterProgram());
  auto t0 = Clock::now();
  EXPECT_EQ(statement("WHAT 1 2"), 1);
  // An unknown word costs at least a second and a message. Labels and empty lines return the same
  // 1, but at once and silently.
  EXPECT_GE(Clock::now() - t0, 1s);
  EXPECT_TRUE(Lines::instance().contains("Unrecognized statement 'WHAT'.")) << Lines::instance().text();

  Lines::instance().clear();
  t0 = Clock::now();
  EXPECT_EQ(statement("LOOP:"), 1);
  EXPECT_EQ(statement(""), 1);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(Lines::instance().all().empty()) << Lines::instance().text();

  // Structure words are not statements with flags bit 0.
  char line[64] = "ENDIF";
  // The line is prepared in place before it is dispatched, so it has to be a writable buffer.
  ZRSAppScriptPrepLine(line, nullptr);
  EXPECT_EQ(ZRSAppScriptDispatch(1, line), 1);

  // From here on a SET is followed by a sleep of 500 ms, which the timings below measure.
  EXPECT_EQ(statement("!TS=500"), 0);
  t0 = Clock::now();
  EXPECT_EQ(statement("SET %01=1"), 0);
  EXPECT_GE(Clock::now() - t0, 500ms);
  t0 = Clock::now();
  EXPECT_EQ(statement("PRINT x"), 0);  // kind 1: no statement sleep
  EXPECT_LT(Clock::now() - t0, 500ms);

  // A stop request ends the statement sleep and the run.
  ZRSAppScriptSetInteger("60000", kZRSAppTargetSleep);
  t0 = Clock::now();
  // The delay gives the main thread time to run the SET and enter its sleep of 60000 ms, so the
  // stop arrives in the middle of it.
  std::thread stopper([this] {
    std::this_thread::sleep_for(100ms);
    ZRSAppScriptStop(0, &info_);
  });
  EXPECT_EQ(statement("SET %01=2"), -1);
  stopper.join();
  // The value is assigned before the sleep, so it stands although the statement returned -1. The
  // 30s limit, half the full sleep, shows that the stop cut it short.
  EXPECT_EQ(integer(1), 2);
  EXPECT_LT(Clock::now() - t0, 30s);
}

TEST_F(ScriptRun, ConsoleAsksForTheValue) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n", SETUP_HOST | SETUP_CONSOLE));
  ASSERT_NO_FATAL_FAILURE(enterProgram());
  {
    // Empty lines are skipped until a value comes, so the third line is the answer.
    ScopedConsoleInput input(dir_ / "in.txt", "\n\nhello\n");
    EXPECT_EQ(statement("$01=!<<"), 0);
  }
  EXPECT_EQ(text(1), "hello");
  {
    ScopedConsoleInput input(dir_ / "in.txt", "\n");  // nothing but an empty line
    EXPECT_EQ(statement("SET %01=!<< %02=3"), 0);
  }
  // When the input ends without a value the variable becomes 0, not unset, and the statement goes
  // on to %02.
  EXPECT_EQ(integer(1), 0);
  EXPECT_EQ(integer(2), 3);
}

// The tests expect these exact line numbers, so a line added or removed here shifts the numbers
// below. NOEND and LAST have no END on purpose, and NEXT leaves through EXIT.
constexpr const char* kProgram =
    "// programs\n"
    "\n"
    "PROG MAIN\n"        // 3
    "SET %01=1\n"        // 4
    "LOOP:\n"            // 5
    "  // note\n"        // 6
    "SET %02=2\n"        // 7
    "END\n"              // 8
    "PROG NOEND\n"       // 9
    "SET %03=3\n"        // 10
    "PROG NEXT\n"        // 11
    "SET %04=4\n"        // 12
    "EXIT\n"             // 13
    "PROG LAST\n"        // 14
    "SET %05=5\n";       // 15

TEST_F(ScriptRun, StepThroughAProgram) {
  ASSERT_NO_FATAL_FAILURE(startScript(kProgram));
  // With 1 the program runs in step mode, and its name matches in any case. programLine counts
  // from 1 and nextLine from 0, so 3 and 2 both mean the PROG line, which the first run call
  // executes.
  EXPECT_EQ(ZRSAppScriptStart(1, &info_, "main"), 1);
  EXPECT_EQ(g_zrsScript.programLine, 3);
  EXPECT_EQ(g_zrsScript.nextLine, 2);
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), 1);
  EXPECT_TRUE(Lines::instance().contains("   3: start program [MAIN]")) << Lines::instance().text();
  EXPECT_EQ(g_zrsScript.nextLine, 3);  // the SET on line 4
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), 1);
  EXPECT_EQ(integer(1), 1);
  EXPECT_EQ(g_zrsScript.nextLine, 6);  // past the label and the comment
  EXPECT_EQ(g_zrsScript.currentLine, 4);
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), 1);
  EXPECT_EQ(integer(2), 2);
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), -1);
  EXPECT_TRUE(Lines::instance().contains("   8: end   program [MAIN]")) << Lines::instance().text();
  EXPECT_EQ(g_zrsScript.running, 0);
  // The program has already ended, so the abort must stay silent.
  ZRSAppScriptAbort(0, &info_);
  EXPECT_FALSE(Lines::instance().contains("abort program")) << Lines::instance().text();
}

TEST_F(ScriptRun, HowProgramsEnd) {
  // runToEnd counts the calls before the one that ends the program. For MAIN these are PROG and
  // two SETs, as END ends it. For LAST only PROG counts, because the SET itself returns the end.
  ASSERT_NO_FATAL_FAILURE(startScript(kProgram));
  // Run mode: one statement per call.
  EXPECT_EQ(runToEnd("MAIN"), 3);
  // Into the next program's PROG line: ended without the end line.
  Lines::instance().clear();
  EXPECT_EQ(runToEnd("NOEND"), 2);
  EXPECT_EQ(integer(3), 3);
  // Still unset, so nothing of NEXT was run.
  EXPECT_EQ(integer(4), INT64_MIN);
  EXPECT_FALSE(Lines::instance().contains("end   program")) << Lines::instance().text();
  // EXIT.
  EXPECT_EQ(runToEnd("NEXT"), 2);
  EXPECT_TRUE(Lines::instance().contains("  13: exit  program [NEXT]")) << Lines::instance().text();
  // The last statement is no END: the look-ahead finds nothing.
  EXPECT_EQ(runToEnd("LAST"), 1);
  EXPECT_EQ(integer(5), 5);
  // A name no PROG line carries: nothing is executed.
  Lines::instance().clear();
  // If MAIN were started by mistake, its SET would turn this 0 into 1.
  setInteger(1, 0);
  // An unknown name is not reported by the start; only the run calls answer -1.
  EXPECT_EQ(ZRSAppScriptStart(0, &info_, "NONE"), 0);
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), -1);
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), -1);
  EXPECT_EQ(integer(1), 0);
  EXPECT_TRUE(Lines::instance().all().empty()) << Lines::instance().text();
}

TEST_F(ScriptRun, StopAndAbort) {
  ASSERT_NO_FATAL_FAILURE(startScript(kProgram));
  EXPECT_EQ(ZRSAppScriptStart(0, &info_, "MAIN"), 0);
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), 0);
  ZRSAppScriptStop(0, &info_);
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), -1);
  EXPECT_EQ(integer(1), INT64_MIN);
  ZRSAppScriptAbort(0, &info_);
  EXPECT_TRUE(Lines::instance().contains("   4: abort program [MAIN]")) << Lines::instance().text();
  // Both fields must be back at 0, or the old stop request would still be there for the next
  // program.
  EXPECT_EQ(g_zrsScript.request, 0);
  EXPECT_EQ(g_zrsScript.running, 0);
}

TEST_F(ScriptRun, FuncAndEndOutsideAProgram) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nSET %01=1\nFUNC F1\nSET %02=2\nEND\n"));
  EXPECT_EQ(statement("FUNC F1"), -1);  // no program running
  EXPECT_EQ(statement("END"), -1);
  EXPECT_EQ(statement("EXIT"), 0);
  // The return value is 0 even though nothing is assigned, so only the variable shows that the
  // statement was not run.
  EXPECT_EQ(statement("SET %01=5"), 0);  // the prologue fails: nothing
  EXPECT_EQ(integer(1), INT64_MIN);
  // A program that runs into a FUNC line executes it; its END ends the program.
  EXPECT_EQ(runToEnd("MAIN"), 4);
  EXPECT_EQ(integer(2), 2);
  EXPECT_TRUE(Lines::instance().contains("   3: function  F1")) << Lines::instance().text();
  EXPECT_TRUE(Lines::instance().contains("   5: end   program [MAIN]")) << Lines::instance().text();
}

TEST_F(ScriptRun, CommentsAndContinuationInStatements) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\r\nSET $01=\"a//b\" $02=x // comment\r\nSET %01=1 \\\r\n  %02=2\r\nEND\r\n"));
  // PROG, the first SET and the joined SET make three; the two lines linked by the backslash count
  // as one statement, also with CR LF line ends.
  EXPECT_EQ(runToEnd("MAIN"), 3);
  EXPECT_EQ(text(1), "a//b");
  EXPECT_EQ(text(2), "x");
  EXPECT_EQ(integer(2), 2);
}

TEST_F(ScriptRun, Cp932Script) {
  ASSERT_NO_FATAL_FAILURE(startScriptFile(std::string(PELMORA_TEST_DATA) + "/script_cp932.ssl"));
  EXPECT_EQ(runToEnd("MAIN"), 3);
  // The second byte of the first character is 0x5C, the code of a backslash. It must stay part of
  // the character and not be read as a continuation.
  EXPECT_EQ(text(1), "\x95\x5C\x8E\xA6");
  // The literal is split because the 0 would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(text(2), "\x95\x5C"
                     "0");
}

// The variables pane reads every millisecond while a program assigns.
TEST_F(ScriptRun, VariablesReadWhileAProgramAssigns) {
  std::string script = "PROG MAIN\n";
  for (int i = 1; i <= 3000; ++i) {
    // The integer is a multiple of 1000003 and the real ends in .25, so a value mixed from two
    // assignments would most likely break the pattern. The product passes the 32-bit range at i =
    // 2148, hence the int64_t.
    script += "SET %01=" + std::to_string(int64_t{i} * 1000003) + " &01=" + std::to_string(i) + ".25 $01=v" +
              std::to_string(i) + "\n";
  }
  script += "END\n";
  ASSERT_NO_FATAL_FAILURE(startScript(script, SETUP_HOST));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread pane([&] {
    std::vector<char> strings(100 * kZRSAppStringSize);
    int64_t ints[100];
    double reals[100];
    while (!done.load()) {
      ZRSAppGetVariables(reinterpret_cast<char(*)[kZRSAppStringSize]>(strings.data()), ints, reals, nullptr,
                         nullptr);
      // INT64_MIN here and -1e308 below are the values before the first assignment, which do not
      // follow the pattern.
      if (ints[1] != INT64_MIN && ints[1] % 1000003 != 0) ++torn;
      if (reals[1] != -1e308 && reals[1] - static_cast<int64_t>(reals[1]) != 0.25) ++torn;
      ++reads;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread worker([&] {
    runToEnd("MAIN");
    done.store(true);
  });
  // The worker is joined first because it sets done, which ends the pane's loop.
  worker.join();
  pane.join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one read, a torn count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(integer(1), int64_t{3000} * 1000003);
  EXPECT_EQ(text(1), "v3000");
}

}  // namespace
