// The script's output statements (SLEEP, EXEC, DISPLAY, PRINT and PAUSE) run
// through the run interface on an engine started with real script files.
#include <gtest/gtest.h>

#include "ChildProcess.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "ZRWSystem.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

const std::string kHelper = PELMORA_BINARY_DIR "/zrw_argv_dump";

std::set<pid_t> children() { return pelmora_test::childPids(); }

// The one child started since before, found within a deadline; -1 if none.
pid_t newChild(const std::set<pid_t>& before) {
  pid_t found = -1;
  waitUntil([&] {
    for (const pid_t pid : children()) {
      if (before.count(pid) == 0) found = pid;
    }
    return found > 0;
  });
  return found;
}

// True while the process exists and has not ended (no zombie).
bool stillRuns(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Right-aligned in width characters.
std::string pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The program name of a process.
std::string commOf(pid_t pid) {
  std::string name;
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::getline(in, name);
  return name;
}

bool reaped(pid_t pid) {
  return waitUntil([&] { return !fs::exists(fs::path("/proc") / std::to_string(pid)); });
}

class ScriptOutput : public ScriptEngineTest {
 protected:
  void SetUp() override {
    ScriptEngineTest::SetUp();
    ZRSAppSetClock(&fixedClock);
    out_ = (dir_ / "args").string();
  }
  void TearDown() override {
    ZRSAppSetExecRunner(nullptr);
    ScriptEngineTest::TearDown();
  }

  static bool shown(const std::string& part) { return Lines::instance().contains(part); }
  static std::string lines() { return Lines::instance().text(); }
  // The output line (blank marker) of text, as the fixed clock stamps it.
  static std::string output(const std::string& text) { return "  103015.123: " + text + "\r\n"; }

  // The arguments the helper wrote (NUL-separated); empty when it did not.
  std::vector<std::string> helperArgs() const {
    const std::string data = readFile(out_);
    std::vector<std::string> args;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(data.substr(start, end - start));
    }
    return args;
  }

  // Runs the program on a thread of its own (the worker's loop); the future
  // gives the last run result.
  std::future<int32_t> runAsync(const char* name) {
    ZRSAppScriptStart(0, &info_, name);
    return std::async(std::launch::async, [this] {
      int32_t r = 0;
      while ((r = ZRSAppScriptRun(0, &info_)) == 0) {
      }
      return r;
    });
  }

  std::string out_;
};

// ---------------------------------------------------------------------------
// SLEEP

TEST_F(ScriptOutput, SleepLastsItsTime) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nSLEEP 2500\nPRINT done\nEND\n"));
  const Clock::time_point start = Clock::now();
  runToEnd("MAIN");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(shown("   2: sleep   [2500ms]")) << lines();
  EXPECT_TRUE(shown(output("done"))) << lines();
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 20s);
}

TEST_F(ScriptOutput, SleepArguments) {
  struct Case {
    const char* argument;
    const char* trace;  // null: no trace line, nothing done
  };
  const Case cases[] = {
      {"-5", "sleep   [0ms]"},
      {"%01", "sleep   [30ms]"},
      {"x", "sleep   [0ms]"},
      {"20 later", "sleep   [20ms]"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string statement = std::string("SLEEP ") + c.argument;
    ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\n" + statement + "\nPRINT done\nEND\n"));
    const int64_t ms = 30;
    ZRSAppSetVariable(1, 1, &ms);
    Lines::instance().clear();
    runToEnd("MAIN");
    if (c.trace != nullptr) {
      EXPECT_TRUE(shown(c.trace)) << statement << "\n" << lines();
    } else {
      EXPECT_FALSE(shown("sleep")) << lines();
    }
    EXPECT_TRUE(shown(output("done"))) << statement << "\n" << lines();
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

// The sleep checks for a stop or a pause request before each whole second:
// a stop ends the run; a pause (the console's request) ends the statement
// early and pauses the run.
TEST_F(ScriptOutput, SleepEndsOnAStopOrPausesOnAPauseRequest) {
  for (const int32_t request : {2, 1}) {
    ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nSLEEP 30500\nPRINT after\nEND\n"));
    Lines::instance().clear();
    std::future<int32_t> run = runAsync("MAIN");
    ASSERT_TRUE(Lines::instance().waitFor("sleep   [30500ms]")) << lines();
    const Clock::time_point seen = Clock::now();
    // Well inside the second whole second of the sleep.
    std::this_thread::sleep_until(seen + 1500ms);
    if (request == 2) {
      ZRSAppScriptStop(0, &info_);
    } else {
      zrs_field::store(g_zrsScript.request, 1);
    }
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the sleep went on";
    const Clock::time_point ended = Clock::now();
    EXPECT_EQ(run.get(), request == 2 ? -1 : 1);
    EXPECT_LT(ended - seen, 20s);
    EXPECT_FALSE(shown("after")) << lines();
    if (request == 1) {
      EXPECT_EQ(g_zrsScript.request, 0);
      // Run on: the statement after the sleep.
      EXPECT_EQ(ZRSAppScriptRun(0, &info_), 0);
      EXPECT_TRUE(shown(output("after"))) << lines();
    }
    ZRSAppScriptAbort(0, &info_);
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

// ---------------------------------------------------------------------------
// EXEC

TEST_F(ScriptOutput, ExecPassesArgumentsAndWaits) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC \"" + kHelper + " " + out_ +
                                      " a b\"\nPRINT ran\nEND\n"));
  runToEnd("MAIN");
  // The statement after EXEC saw the helper's file: EXEC waited for its end.
  EXPECT_TRUE(shown(output("ran"))) << lines();
  EXPECT_EQ(helperArgs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(shown("   2: exec   " + kHelper + " " + out_ + " a b")) << lines();
}

// A value from a variable is one argument whatever it holds: no shell, no
// splitting, no quotes, no '&'; and the command is still waited for.
TEST_F(ScriptOutput, ExecExpandsEachArgumentOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC \"" + kHelper + " " + out_ +
                                      " $01 pre$01 %02\"\nEND\n"));
  const char* const values[] = {"x;rm -rf y & \"z\"", "tail &", "two words", "$02 `id` > f", ""};
  const int64_t number = 42;
  for (const char* value : values) {
    fs::remove(out_);
    ZRSAppSetVariable(0, 1, value);
    ZRSAppSetVariable(1, 2, &number);
    runToEnd("MAIN");
    EXPECT_EQ(helperArgs(), (std::vector<std::string>{value, std::string("pre") + value, "42"})) << value;
  }
  EXPECT_FALSE(fs::exists(dir_ / "y"));
  EXPECT_FALSE(fs::exists("f"));
}

// A trailing '&' of the script's text (inside the quotes) starts the program
// without waiting; it is reaped when it ends.
TEST_F(ScriptOutput, ExecWithTrailingAmpersandDoesNotWait) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC \"sleep 60 &\"\nPRINT on\nEXEC \"" + kHelper + " " +
                                      out_ + " a b &\"\nEND\n"));
  const std::set<pid_t> before = children();
  runToEnd("MAIN");
  EXPECT_TRUE(shown(output("on"))) << lines();
  // The run ended while the sleep still runs.
  std::vector<pid_t> started;
  ASSERT_TRUE(waitUntil([&] {
    started.clear();
    for (const pid_t pid : children()) {
      if (before.count(pid) == 0 && stillRuns(pid) && commOf(pid) == "sleep") started.push_back(pid);
    }
    return !started.empty();
  }));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(kill(started.front(), SIGTERM), 0);
  EXPECT_TRUE(reaped(started.front())) << "left a zombie";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(out_); }));
  EXPECT_EQ(helperArgs(), (std::vector<std::string>{"a", "b"}));
}

// Each argument reaches the program as the script writes it: the first token
// is a command line of its own (quoted, it may hold arguments), every further
// token is one argument, quoted blanks included; a '&' ending the last token
// or standing alone asks not to wait.
TEST_F(ScriptOutput, ExecArgumentsArriveAsWritten) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  const std::string run = kHelper + " " + out_;
  const Case cases[] = {
      {run + " a b", {"a", "b"}},
      {"\"" + run + " a b\"", {"a", "b"}},
      {"\"" + run + " a\" b", {"a", "b"}},
      {"\"" + run + " a\" &", {"a"}},
      {"\"" + run + " a &\"", {"a"}},
      {run + " a&", {"a"}},
      {run + " \"two words\" 'q' x=1", {"two words", "'q'", "x=1"}},
      {"\"" + run + " \\\"two words\\\" c\"", {"two words", "c"}},
      {run + " a,,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    fs::remove(out_);
    ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC " + c.command + "\nEND\n"));
    runToEnd("MAIN");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(out_); })) << c.command << "\n" << lines();
    EXPECT_EQ(helperArgs(), c.args) << c.command;
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

// A program named by a variable is refused; so is no command at all.
TEST_F(ScriptOutput, ExecRunsOnlyTheScriptsOwnProgram) {
  struct Case {
    std::string statement;
    const char* display;  // a line that must be shown, or null
  };
  const Case cases[] = {
      {"EXEC \"$03 " + out_ + " a\"", "EXEC refused"},
      {"EXEC \"" + kHelper + "$04 " + out_ + " a\"", "EXEC refused"},
      {"EXEC -x +w", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\n" + c.statement + "\nPRINT next\nEND\n"));
    ZRSAppSetVariable(0, 3, kHelper.c_str());
    Lines::instance().clear();
    runToEnd("MAIN");
    EXPECT_TRUE(shown(output("next"))) << c.statement << "\n" << lines();
    if (c.display != nullptr) {
      EXPECT_TRUE(shown(c.display)) << c.statement << "\n" << lines();
    }
    EXPECT_FALSE(fs::exists(out_)) << c.statement;
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

TEST_F(ScriptOutput, ExecOptionsComeOffTheCommand) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC -a -b +W +x \"" + kHelper + " " + out_ + " c\"\nEND\n"));
  runToEnd("MAIN");
  EXPECT_EQ(helperArgs(), std::vector<std::string>{"c"});
}

// A stop request ends the wait for the program and the run; a pause request
// ends the wait and pauses the run (the next call goes on after EXEC). The
// program goes on either way and is reaped when it ends.
TEST_F(ScriptOutput, ExecWaitEndsOnAStopOrPauseRequest) {
  for (const int32_t request : {2, 1}) {
    ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC \"sleep 60\"\nPRINT after\nEND\n"));
    Lines::instance().clear();
    const std::set<pid_t> before = children();
    std::future<int32_t> run = runAsync("MAIN");
    const pid_t pid = newChild(before);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "EXEC waits for the program";
    zrs_field::store(g_zrsScript.request, request);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the wait went on: request " << request;
    EXPECT_EQ(run.get(), request == 2 ? -1 : 1);
    EXPECT_FALSE(shown("after")) << lines();
    if (request == 1) {
      EXPECT_EQ(zrs_field::load(g_zrsScript.request), 0);
      EXPECT_EQ(ZRSAppScriptRun(0, &info_), 0);  // PRINT
      EXPECT_TRUE(shown(output("after"))) << lines();
    }
    ZRSAppScriptAbort(0, &info_);
    EXPECT_TRUE(stillRuns(pid));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(reaped(pid)) << "left a zombie";
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

// What the runner set for EXEC was given, call by call.
struct ExecCall {
  int32_t flags;
  std::vector<std::string> argv;
  bool operator==(const ExecCall&) const = default;
};
std::vector<ExecCall> g_execCalls;
int g_execResult = 0;

int recordExec(int32_t flags, const char* const* argv, bool (*)()) {
  ExecCall call{flags, {}};
  for (const char* const* a = argv; *a != nullptr; ++a) call.argv.emplace_back(*a);
  g_execCalls.push_back(call);
  // A real wait reports "stopped" only because a stop was asked for.
  if (g_execResult == 1) zrs_field::store(g_zrsScript.request, 2);
  return g_execResult;
}

// A runner set in place of the system's start gets the expanded vector and
// the flags, and nothing is started; a stop during its wait ends the run; without it
// the program runs again.
TEST_F(ScriptOutput, ExecStartsThroughTheRunnerThatIsSet) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEXEC +W \"prog a $01 &\"\nPRINT next\nEXEC \"" + kHelper + " " +
                                      out_ + " b\"\nEND\n"));
  ZRSAppSetVariable(0, 1, "v w");
  g_execCalls.clear();
  g_execResult = 0;
  ZRSAppSetExecRunner(&recordExec);
  runToEnd("MAIN");
  EXPECT_EQ(g_execCalls, (std::vector<ExecCall>{{kZRWSystemNoWait, {"prog", "a", "v w"}},
                                                {kZRWSystemHidden, {kHelper, out_, "b"}}}));
  EXPECT_TRUE(shown(output("next"))) << lines();
  EXPECT_FALSE(fs::exists(out_));

  g_execCalls.clear();
  g_execResult = 1;
  Lines::instance().clear();
  runToEnd("MAIN");
  EXPECT_EQ(g_execCalls.size(), 1u);
  EXPECT_FALSE(shown("next")) << lines();

  ZRSAppSetExecRunner(nullptr);
  runToEnd("MAIN");
  EXPECT_EQ(helperArgs(), std::vector<std::string>{"b"});
}

// ---------------------------------------------------------------------------
// DISPLAY, PRINT, PAUSE

TEST_F(ScriptOutput, DisplayWritesTheWholeTable) {
  // Without the script trace: the value lines show all the same.
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nDISPLAY\nEND\n", SETUP_HOST));
  const int64_t five = 5;
  const double half = -0.5;
  ZRSAppSetVariable(1, 1, &five);
  ZRSAppSetVariable(2, 2, &half);
  ZRSAppSetVariable(0, 3, "abc");
  ZRSAppSetVariable(1, 99, &five);
  ZRSAppSetVariable(0, 99, "z");
  Lines::instance().clear();
  runToEnd("MAIN");
  EXPECT_FALSE(shown("display")) << lines();
  const std::string blanks17(17, ' ');
  const std::string blanks40(40, ' ');
  for (const std::string& line : {
           std::string(" !T3:     5   !TS:    0    !TW:    0    !TM:"),
           std::string(" !DV:0x0000   !SC:    0    !FC:    0    !SF:0x0000      !CD:S0F0"),
           std::string(" !ER:     0   !SD:    0    !XD:    0    !SX:0x00000000  !MN:"),
           std::string(" No.:                    %                   :        &        :  $"),
           "  01:" + pad("5", 20) + "(0x0000000000000005):" + blanks17 + ": .",
           "  02:" + blanks40 + ":  -5.00000000e-01: .",
           "  03:" + blanks40 + ":" + blanks17 + ": abc.",
           "  99:" + pad("5", 20) + "(0x0000000000000005):" + blanks17 + ": z.",
       }) {
    EXPECT_EQ(Lines::instance().count(line), 1u) << line << "\n" << lines();
  }
  EXPECT_TRUE(shown("!DX:    -1\r\n")) << lines();
  EXPECT_EQ(Lines::instance().all().size(), 10u) << "the program's start and end, 8 lines between\n" << lines();
}

TEST_F(ScriptOutput, DisplaySelectors) {
  struct Case {
    const char* argument;
    std::vector<std::string> values;  // the lines after the system values
    bool systemValues;
  };
  const std::string minus = pad("-7", 20) + " .. 0xfffffffffffffff9";
  const Case cases[] = {
      {"%05", {" %05:-9223372036854775808 .. 0x8000000000000000"}, false},
      {"%01", {" %01:" + minus}, false},
      {"$07", {" $07:."}, false},
      {"&[%08]", {" &02:" + pad("2.500000000000e+00", 20)}, false},
      {"%", {" %01:" + minus, " %08:" + pad("2", 20) + " .. 0x0000000000000002"}, true},
      {"$", {" $04:text 1."}, true},
      {"&", {" &02:" + pad("2.500000000000e+00", 20)}, true},
      {"x", {}, true},
      {"!TM", {}, false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(startScript(std::string("PROG MAIN\nDISPLAY ") + c.argument + "\nEND\n"));
    const int64_t minusSeven = -7;
    const int64_t two = 2;
    const double real = 2.5;
    ZRSAppSetVariable(1, 1, &minusSeven);
    ZRSAppSetVariable(1, 8, &two);
    ZRSAppSetVariable(2, 2, &real);
    ZRSAppSetVariable(0, 4, "text 1");
    Lines::instance().clear();
    runToEnd("MAIN");
    // Each line without its marker, time and CR LF.
    std::vector<std::string> got;
    for (const std::string& l : Lines::instance().all()) {
      if (l.find("program [MAIN]") != std::string::npos) continue;
      ASSERT_GE(l.size(), 16u);
      got.push_back(l.substr(14, l.size() - 16));
    }
    std::vector<std::string> want{std::string("   2: display ") + c.argument};
    if (c.systemValues) {
      ASSERT_GE(got.size(), 4u) << lines();
      EXPECT_EQ(got[1].substr(0, 5), " !T3:");
      EXPECT_EQ(got[2].substr(0, 5), " !DV:");
      EXPECT_EQ(got[3].substr(0, 5), " !ER:");
      got.erase(got.begin() + 1, got.begin() + 4);
    }
    want.insert(want.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(got, want) << c.argument;
    stopAndWait(kZRSAppStopQuiet, &info_);
  }
}

TEST_F(ScriptOutput, PrintWritesItsExpandedText) {
  ASSERT_NO_FATAL_FAILURE(startScript(
      "PROG MAIN\nPRINT \"a//b\"\nPRINT\nPRINT $01 and  %01,!!TM\nPRINT // only a comment\nEND\n",
      SETUP_HOST));
  ZRSAppSetVariable(0, 1, "text");
  const int64_t n = 12;
  ZRSAppSetVariable(1, 1, &n);
  Lines::instance().clear();
  runToEnd("MAIN");
  std::vector<std::string> got = Lines::instance().all();
  std::erase_if(got, [](const std::string& l) { return l.find("program [MAIN]") != std::string::npos; });
  const std::vector<std::string> want = {output("a//b"), output("text and 12 !TM")};
  EXPECT_EQ(got, want);
}

TEST_F(ScriptOutput, PrintTraceLineComesFirst) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nPRINT x\nEND\n"));
  Lines::instance().clear();
  runToEnd("MAIN");
  const std::vector<std::string> all = Lines::instance().all();
  ASSERT_EQ(all.size(), 4u) << lines();
  EXPECT_EQ(all[1], "! 103015.123:    2: print   x\r\n");
  EXPECT_EQ(all[2], output("x"));
}

TEST_F(ScriptOutput, PauseMakesTheRunCallReturnOne) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nPAUSE here now\nSET %01=1\nEND\n"));
  ZRSAppScriptStart(0, &info_, "MAIN");
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), 0);  // PROG
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), 1);  // PAUSE
  EXPECT_TRUE(shown("   2: pause   here now")) << lines();
  EXPECT_EQ(g_zrsScript.integers[1], INT64_MIN);
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), 0);  // SET
  EXPECT_EQ(g_zrsScript.integers[1], 1);
  EXPECT_EQ(ZRSAppScriptRun(0, &info_), -1);  // END
  ZRSAppScriptAbort(0, &info_);

  // In single steps every call returns 1 anyway; PAUSE writes nothing then.
  Lines::instance().clear();
  ZRSAppScriptStart(0, &info_, "MAIN");
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), 1);
  EXPECT_EQ(ZRSAppScriptRun(1, &info_), 1);
  EXPECT_FALSE(shown("pause")) << lines();
  ZRSAppScriptAbort(0, &info_);
}

}  // namespace
