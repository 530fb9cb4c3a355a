// The script's control-flow statements (IF, WHILE, GOTO, CALL and RETURN) run
// through the run interface on an engine started with real script files.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

class ScriptFlow : public ScriptEngineTest {
 protected:
  static int64_t integer(int32_t i) { return g_zrsScript.integers[i]; }
  static void setInteger(int32_t index, int64_t v) { ZRSAppSetVariable(1, index, &v); }
  static bool shown(const std::string& part) { return Lines::instance().contains(part); }
  static std::string lines() { return Lines::instance().text(); }
  static std::string repeat(const std::string& line, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += line;
    return t;
  }
};

TEST_F(ScriptFlow, IfElseIfElseRunsOneBranch) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nIF %01==1 THEN\nSET %02=1\nELSEIF %01==2 THEN\nSET %02=2\nELSE\nSET %02=3\nENDIF\n"
      "SET %03=7\nEND\n"));
  for (int64_t v : {1, 2, 3}) {
    Lines::instance().clear();
    setInteger(1, v);
    setInteger(2, 0);
    setInteger(3, 0);
    runToEnd("MAIN");
    EXPECT_EQ(integer(2), v) << lines();
    EXPECT_EQ(integer(3), 7) << lines();
    EXPECT_EQ(g_zrsScript.ifDepth, 0) << v;
    EXPECT_TRUE(shown("   8: endif")) << lines();
  }
  // With 1 the ELSEIF statement skips to the ENDIF, tracing the lines it passes.
  Lines::instance().clear();
  setInteger(1, 1);
  runToEnd("MAIN");
  EXPECT_TRUE(shown("   4: elseif ")) << lines();
  EXPECT_TRUE(shown("   6: else")) << lines();
  EXPECT_FALSE(shown("   5: ")) << lines();
}

TEST_F(ScriptFlow, OneLineIfOpensNoBlock) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nIF %01==1 THEN SET %02=5\nIF %01==1 SET %03=5\nIF %01==1\nIF %01 == 1 THEN\n"
      "IF %01==1 THEN EXIT\nSET %04=1\nEND\n"));
  setInteger(1, 1);
  runToEnd("MAIN");
  EXPECT_EQ(integer(2), 5);
  EXPECT_EQ(integer(3), 5);
  EXPECT_EQ(integer(4), INT64_MIN);  // EXIT ended the run
  EXPECT_EQ(g_zrsScript.ifDepth, 0);
  EXPECT_TRUE(shown("exit  program [MAIN]")) << lines();

  setInteger(1, 0);
  setInteger(2, 0);
  setInteger(3, 0);
  runToEnd("MAIN");
  EXPECT_EQ(integer(2), 0);
  EXPECT_EQ(integer(3), 0);
  EXPECT_EQ(integer(4), 1);
  EXPECT_EQ(g_zrsScript.ifDepth, 0);
}

TEST_F(ScriptFlow, NestedBlockInASkippedBranchIsCounted) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nIF %01==1 THEN\nIF %01==2 THEN\nSET %03=1\nENDIF\nIF %01==1 THEN SET %03=2\n"
      "SET %02=1\nELSE\nSET %02=2\nENDIF\nEND\n"));
  setInteger(1, 0);
  runToEnd("MAIN");
  EXPECT_EQ(integer(2), 2) << lines();
  EXPECT_EQ(integer(3), INT64_MIN);
  EXPECT_EQ(g_zrsScript.ifDepth, 0);
}

TEST_F(ScriptFlow, MissingEndIfOrEndWhileEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nIF %01==1 THEN\nSET %02=1\nEND\nPROG LOOP\nWHILE 0 DO\nSET %02=1\nFUNC F\nEND\n"));
  setInteger(1, 0);
  runToEnd("MAIN");
  EXPECT_TRUE(shown("Not found 'ENDIF'. Terminated by 'END'")) << lines();
  EXPECT_FALSE(shown("end   program")) << lines();
  runToEnd("LOOP");
  EXPECT_TRUE(shown("Not found 'ENDWHILE'. Terminated by 'FUNC'")) << lines();
  EXPECT_EQ(integer(2), INT64_MIN);
}

TEST_F(ScriptFlow, WhileLoops) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\n"
      "SET %01=0\nWHILE %01<3 DO\nSET %01=%01+1\nENDWHILE\n"
      "SET %02=0\nWHILE %02<3\nSET %02=9\nENDWHILE\n"
      "SET %03=0 %04=0\nWHILE %03<2 DO\nSET %03=%03+1\nWHILE 1 DO\nSET %04=%04+1\nBREAK\nENDWHILE\nENDWHILE\n"
      "SET %05=0 %06=0\nWHILE %05<3 DO\nSET %05=%05+1\nCONTINUE\nSET %06=1\nENDWHILE\n"
      "END\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(1), 3);
  EXPECT_EQ(integer(2), 0);  // without DO the body never runs
  EXPECT_EQ(integer(3), 2);  // BREAK leaves only the inner loop
  EXPECT_EQ(integer(4), 2);
  EXPECT_EQ(integer(5), 3);
  EXPECT_EQ(integer(6), 0);
  EXPECT_EQ(g_zrsScript.whileDepth, 0);
  EXPECT_TRUE(shown("  15: break")) << lines();
  EXPECT_TRUE(shown("  21: continue")) << lines();
}

// A condition written with blanks still does what it did (scripts may rely
// on it), and each such line is told once, however often it runs.
TEST_F(ScriptFlow, ConditionSplitByBlanksKeepsItsEffectAndIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\n"
      "SET %01=0 %02=0 %03=0 %04=0\n"
      "WHILE %01<3 DO\n"
      "SET %01=%01+1\n"
      "IF %01 == 9 THEN\n"
      "SET %02=%02+1\n"
      "ENDIF\n"
      "ENDWHILE\n"
      "WHILE %03 < 3 DO\n"
      "SET %03=9\n"
      "ENDWHILE\n"
      "IF %01==0 THEN\n"
      "ELSEIF %01 != 0 THEN\n"
      "SET %04=1\n"
      "ENDIF\n"
      "IF %01==3 THEN\n"
      "ENDIF\n"
      "END\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(2), 3);  // the IF opened no block: the line below it ran each time
  EXPECT_EQ(integer(3), 0);  // the loop was never entered
  EXPECT_EQ(integer(4), 1);  // the line below the ELSEIF ran
  const std::string said[] = {
      "Warning: line 5: IF condition \"%01\" is followed by \"==\": a condition is written without blanks; no block "
      "is opened, the lines below it always run\r\n",
      "Warning: line 9: WHILE condition \"%03\" is followed by \"<\": a condition is written without blanks; the "
      "loop is never entered\r\n",
      "Warning: line 13: ELSEIF condition \"%01\" is followed by \"!=\": a condition is written without blanks; the "
      "lines below it always run\r\n",
  };
  for (const std::string& line : said) EXPECT_EQ(Lines::instance().count(line), 1u) << line << lines();
  EXPECT_EQ(Lines::instance().count("Warning:"), 3u) << lines();
}

// With no open loop BREAK, CONTINUE and ENDWHILE write their trace line only.
TEST_F(ScriptFlow, LoopEndsWithoutALoop) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nBREAK\nCONTINUE\nENDWHILE\nSET %01=1\nEND\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(1), 1);
  EXPECT_EQ(g_zrsScript.whileDepth, 0);
  EXPECT_TRUE(shown("   2: break")) << lines();
  EXPECT_TRUE(shown("   3: continue")) << lines();
  EXPECT_TRUE(shown("   4: endwhile")) << lines();
}

TEST_F(ScriptFlow, GotoLabels) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nGOTO LOOP\nSET %01=1\nloop: SET %02=1\nSET %03=1\nGOTO FLABEL\nSET %04=1\nCALL F\nEND\n"
      "FUNC F\nGOTO INSIDE\nSET %05=1\ninside:\nSET %06=1\nEND\n"
      "FUNC G\nflabel:\nEND\n"
      "PROG LOST\nGOTO NOWHERE\nSET %07=1\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(1), INT64_MIN);
  EXPECT_EQ(integer(2), INT64_MIN);  // the statement on a label line never runs
  EXPECT_EQ(integer(3), 1);
  EXPECT_EQ(integer(4), 1);  // a label inside another function is not found
  EXPECT_EQ(integer(5), INT64_MIN);
  EXPECT_EQ(integer(6), 1);
  EXPECT_TRUE(shown("   2: goto   LOOP:")) << lines();
  EXPECT_TRUE(shown("   6: goto   FLABEL: .. not found")) << lines();
  EXPECT_TRUE(shown("  11: goto   INSIDE:")) << lines();

  // A label over 70 characters is never found.
  Lines::instance().clear();
  setInteger(4, 0);
  ASSERT_EQ(ZRSAppScriptStart(0, &info_, "MAIN"), 0);
  ASSERT_EQ(ZRSAppScriptRun(0, &info_), 0);
  std::string longGoto = "GOTO " + std::string(4000, 'A');
  EXPECT_EQ(statement(longGoto), 0);
  EXPECT_TRUE(shown(" .. not found")) << lines();
  ZRSAppScriptAbort(0, &info_);

  runToEnd("LOST");
  EXPECT_TRUE(shown("Not found label 'NOWHERE:'. Terminated by 'EOF'")) << lines();
  EXPECT_EQ(integer(7), INT64_MIN);
}

TEST_F(ScriptFlow, CallAndReturn) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nSET %01=0\nCALL f1\nSET %01=%01+10\nCALL NOPE\nSET %02=1\nCALL F2\nSET %03=1\nEND\n"
      "FUNC F1\nSET %01=1\nRETURN\nSET %01=99\nEND\n"
      "FUNCTION F2\nSET %04=1\nEND\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(1), 11);
  EXPECT_EQ(integer(2), 1);
  EXPECT_EQ(integer(3), 1);
  EXPECT_EQ(integer(4), 1);
  EXPECT_EQ(g_zrsScript.callDepth, 0);
  EXPECT_TRUE(shown("   3: call  F1")) << lines();
  EXPECT_TRUE(shown("   5: call   NOPE .. not found")) << lines();
  EXPECT_TRUE(shown("  12: return")) << lines();
  EXPECT_TRUE(shown("   9: end   program [MAIN]")) << lines();
}

TEST_F(ScriptFlow, NestingLimits) {
  // 65 open IF blocks: the 65th is skipped whole.
  std::string script = "PROG IFS\n" + repeat("IF 1 THEN\n", 65) + "SET %01=1\n" + repeat("ENDIF\n", 65) +
                       "SET %02=1\nEND\n";
  // 65 open loops: the 65th is skipped.
  script += "PROG LOOPS\nSET %03=0\n" + repeat("WHILE %03<1 DO\n", 65) + "SET %04=1\nENDWHILE\n" +
            repeat("SET %03=1\nENDWHILE\n", 64) + "SET %05=1\nEND\n";
  // 65 open calls: the 65th goes on after its CALL.
  script += "PROG CALLS\nSET %06=0\nCALL R\nSET %07=1\nEND\nFUNC R\nSET %06=%06+1\nIF %06<70 THEN CALL R\nEND\n";
  ASSERT_NO_FATAL_FAILURE(startScript(script));

  runToEnd("IFS");
  EXPECT_TRUE(shown("Exceed IF nesting level (64).")) << lines();
  EXPECT_EQ(integer(1), INT64_MIN);
  EXPECT_EQ(integer(2), 1);
  EXPECT_EQ(g_zrsScript.ifDepth, 0);

  runToEnd("LOOPS");
  EXPECT_TRUE(shown("Exceed WHILE nesting level (64).")) << lines();
  EXPECT_EQ(integer(4), INT64_MIN);
  EXPECT_EQ(integer(5), 1);
  EXPECT_EQ(g_zrsScript.whileDepth, 0);

  runToEnd("CALLS");
  EXPECT_TRUE(shown("Exceed CALL nesting level (64).")) << lines();
  EXPECT_EQ(integer(6), 64);
  EXPECT_EQ(integer(7), 1);
  EXPECT_EQ(g_zrsScript.callDepth, 0);
}

// GOTO and CALL find their targets from the statements the loader indexed: a
// label on a continued line is no label, and a FUNC line without a name ends
// the search for functions.
TEST_F(ScriptFlow, TargetsFollowStatementStarts) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nSET %01=1 \\\nloop:\nGOTO LOOP\nGOTO LOOP2\nSET %02=1\n  loop2: // here\nCALL f\nCALL G\n"
      "SET %05=1\nEND\nFUNC F\nSET %03=1\nEND\nFUNC\nFUNC G\nSET %04=1\nEND\n"));
  runToEnd("MAIN");
  EXPECT_EQ(integer(1), 1);
  EXPECT_TRUE(shown("   4: goto   LOOP: .. not found")) << lines();
  EXPECT_TRUE(shown("   5: goto   LOOP2:")) << lines();
  EXPECT_EQ(integer(2), INT64_MIN);
  EXPECT_EQ(integer(3), 1);
  EXPECT_TRUE(shown("   9: call   G .. not found")) << lines();
  EXPECT_EQ(integer(4), INT64_MIN);
  EXPECT_EQ(integer(5), 1);
  EXPECT_EQ(g_zrsScript.callDepth, 0);
}

}  // namespace
