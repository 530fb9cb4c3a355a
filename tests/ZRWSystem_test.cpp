#include "ZRWSystem.h"

#include <gtest/gtest.h>

#include "ChildProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "TempDir.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kHelper = PELMORA_BINARY_DIR "/zrw_argv_dump";

class ZRWSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrwsys");
    ASSERT_FALSE(dir_.empty());
    out_ = (dir_ / "out").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The arguments the helper wrote (NUL-separated), or nothing when it did not.
  std::vector<std::string> readArgs() const {
    std::ifstream in(out_, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = data.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(data.substr(start, end - start));
    }
    return args;
  }

  fs::path dir_;
  std::string out_;
};

// A command line reaches the program split into arguments: no shell, double
// quotes group, backslashes escape only a quote.
TEST_F(ZRWSystemTest, CommandLineIsSplitByQuotesNotByAShell) {
  struct Case {
    const char* tail;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("two words" plain)", {"two words", "plain"}},
      {"\ttab\tseparated  ", {"tab", "separated"}},
      {R"(a\"b)", {"a\"b"}},
      {R"(x\\\"y)", {"x\\\"y"}},
      {R"("a\\" b)", {"a\\", "b"}},
      {R"(a\\b c\)", {"a\\\\b", "c\\"}},
      {R"("" end)", {"", "end"}},
      {R"("say ""hi""")", {"say \"hi\""}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"('single quoted')", {"'single", "quoted'"}},
      {R"($HOME `id` ; echo x > y | z)", {"$HOME", "`id`", ";", "echo", "x", ">", "y", "|", "z"}},
  };
  for (const Case& c : cases) {
    fs::remove(out_);
    const std::string line = "\"" + kHelper + "\" " + out_ + " " + c.tail;
    ASSERT_EQ(ZRWSystemRun(0, line.c_str()), 0) << line;
    EXPECT_EQ(readArgs(), c.want) << c.tail;
  }
  EXPECT_FALSE(fs::exists("y")) << "no shell ran the redirection";
}

TEST_F(ZRWSystemTest, WaitsByDefaultAndHiddenToo) {
  const std::string line = "  " + kHelper + " " + out_ + " done  ";
  ASSERT_EQ(ZRWSystemRunHidden(line.c_str()), 0);
  // The call returned after the program's end, so its output is there.
  EXPECT_EQ(readArgs(), std::vector<std::string>{"done"});
}

TEST_F(ZRWSystemTest, ProgramPathMayUseBackslashes) {
  std::string program = kHelper;
  for (char& c : program) {
    if (c == '/') c = '\\';
  }
  const std::string line = program + " " + out_ + " x\\y";
  ASSERT_EQ(ZRWSystemRun(0, line.c_str()), 0) << line;
  EXPECT_EQ(readArgs(), std::vector<std::string>{"x\\y"}) << "only the program path changes";
}

TEST_F(ZRWSystemTest, NoDescriptorIsInherited) {
  // A descriptor opened without close-on-exec still stays behind.
  const int leaky = open(out_.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 3);
  const std::string fds = (dir_ / "fds").string();
  const std::string line = kHelper + " " + fds + " --fds";
  const int r = ZRWSystemRun(0, line.c_str());
  close(leaky);
  ASSERT_EQ(r, 0);
  std::ifstream in(fds);
  std::vector<int> open;
  for (int fd; in >> fd;) open.push_back(fd);
  for (const int fd : open) EXPECT_LT(fd, 3) << "descriptor " << fd << " was inherited";
}

TEST_F(ZRWSystemTest, StartFailures) {
  EXPECT_EQ(ZRWSystemRun(0, (dir_ / "no-such-program").c_str()), -2);
  EXPECT_EQ(ZRWSystemRun(0, "zrw-no-such-program-on-path x"), -2);
  EXPECT_EQ(ZRWSystemRun(0, "   "), -22);
  EXPECT_EQ(ZRWSystemRun(0, " & "), -22);
  EXPECT_EQ(ZRWSystemRun(0, nullptr), -22);
  const std::string tooLong = kHelper + " " + out_ + " " + std::string(4096, 'x');
  EXPECT_EQ(ZRWSystemRun(0, tooLong.c_str()), -7);
  EXPECT_FALSE(fs::exists(out_)) << "a cut command never runs";
  EXPECT_EQ(ZRWSystemExec((dir_ / "no-such-program").c_str()), -2);
}

std::set<pid_t> children() { return pelmora_test::childPids(); }

// True once the process has been reaped (gone from /proc), waiting at most
// the given time; a zombie stays in /proc with state Z and never passes.
bool reapedWithin(pid_t pid, std::chrono::seconds limit) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  return pelmora_test::waitUntil(
      [&proc] {
        std::error_code ec;
        return !fs::exists(proc, ec);
      },
      limit, 20ms);
}

TEST_F(ZRWSystemTest, TrailingAmpersandReturnsAtOnceAndLeavesNoZombie) {
  struct Case {
    int32_t flags;
    const char* line;
  };
  // The program outlives any delay of a busy machine; the test ends it.
  const Case cases[] = {
      {0, "sleep 60 &"}, {0, "  sleep 60&  "}, {kZRWSystemNoWait, "sleep 60"}};
  for (const Case& c : cases) {
    const std::set<pid_t> before = children();
    ASSERT_EQ(ZRWSystemRun(c.flags, c.line), 0) << c.line;
    // The call came back while the program still runs: the new child, found
    // by its pid (it may not have its program's name yet).
    std::vector<pid_t> started;
    for (const pid_t pid : children()) {
      if (before.count(pid) == 0) started.push_back(pid);
    }
    ASSERT_EQ(started.size(), 1u) << c.line;
    ASSERT_EQ(kill(started.front(), SIGTERM), 0) << c.line;
    EXPECT_TRUE(reapedWithin(started.front(), 20s)) << c.line << ": left a zombie";
  }
}

TEST_F(ZRWSystemTest, ExecDoesNotWaitAndKeepsAmpersand) {
  const std::string line = kHelper + " " + out_ + " a &";
  ASSERT_EQ(ZRWSystemExec(line.c_str()), 0);
  pelmora_test::waitUntil([this] { return fs::exists(out_); }, 20s, 10ms);
  EXPECT_EQ(readArgs(), (std::vector<std::string>{"a", "&"}));
}

// An argument vector reaches the program element by element, whatever the
// texts hold; only an absolute program path is started.
TEST_F(ZRWSystemTest, ArgumentVectorStartsByAbsolutePathOnly) {
  const std::string odd = "a,b \"c\" $HOME; `id` 'd'";
  const char* const argv[] = {kHelper.c_str(), out_.c_str(), odd.c_str(), "", "x y", nullptr};
  ASSERT_EQ(ZRWSystemStartArgv(argv), 0);
  pelmora_test::waitUntil([this] { return fs::exists(out_); }, 20s, 10ms);
  EXPECT_EQ(readArgs(), (std::vector<std::string>{odd, "", "x y"}));

  const char* const relative[] = {"zrw_argv_dump", out_.c_str(), nullptr};
  EXPECT_EQ(ZRWSystemStartArgv(relative), -22);
  const char* const empty[] = {nullptr};
  EXPECT_EQ(ZRWSystemStartArgv(empty), -22);
  EXPECT_EQ(ZRWSystemStartArgv(nullptr), -22);
  const std::string missing = (dir_ / "no-such-program").string();
  const char* const absent[] = {missing.c_str(), nullptr};
  EXPECT_EQ(ZRWSystemStartArgv(absent), -2);
}

TEST(ZRWSystemProgramDir, IsTheDirectoryOfTheTestProgram) {
  char dir[4096];
  ASSERT_EQ(ZRWSystemProgramDir(dir, sizeof dir), 0);
  EXPECT_EQ(fs::path(dir), fs::canonical(PELMORA_BINARY_DIR));
  char small[2];
  EXPECT_EQ(ZRWSystemProgramDir(small, sizeof small), -7);
}

TEST(ZRWSystemTextOrDefault, PresentTextOrDefault) {
  EXPECT_STREQ(ZRWSystemTextOrDefault("x", "d"), "x");
  EXPECT_STREQ(ZRWSystemTextOrDefault("", "d"), "d");
  EXPECT_STREQ(ZRWSystemTextOrDefault(nullptr, "d"), "d");
}

TEST_F(ZRWSystemTest, AccFileCommandKeepsEachTextOneArgument) {
  char buffer[512];
  EXPECT_STREQ(ZRWSystemAccFileCommand(buffer, sizeof buffer, "a", "b", "c", "d"),
               "accfile a b 'c' d");

  // Quotes, blanks and backslashes in the texts never break out.
  const std::string third = "it's \"quoted\" \\\" end\\";
  ZRWSystemAccFileCommand(buffer, sizeof buffer, out_.c_str(), "two words", third.c_str(),
                          "tab\there\\");
  const std::string command = buffer;
  ASSERT_EQ(command.rfind("accfile ", 0), 0u) << command;
  const std::string line = kHelper + command.substr(7);
  ASSERT_EQ(ZRWSystemRun(0, line.c_str()), 0) << line;
  EXPECT_EQ(readArgs(),
            (std::vector<std::string>{"two words", "'" + third + "'", "tab\there\\"}));

  // A command that does not fit is not cut short.
  char small[12];
  EXPECT_STREQ(ZRWSystemAccFileCommand(small, sizeof small, "a", "b", "long text", "d"), "");
}


// The splitter that ZRWSystemRun uses, on its own: the trailing '&' is found
// on the line as given, the arguments come out as the program would get them.
TEST(ZRWSystemSplitCommand, SplitsAsTheRunDoes) {
  struct Case {
    const char* line;
    int result;
    std::vector<std::string> args;
    bool noWait;
  };
  const Case cases[] = {
      {"  prog a  \"b c\" ", 0, {"prog", "a", "b c"}, false},
      {"prog a &", 0, {"prog", "a"}, true},
      {"prog a&  ", 0, {"prog", "a"}, true},
      {"prog \"a &\"", 0, {"prog", "a &"}, false},
      {"\"C:\\dir\\my prog\" x\\y", 0, {"C:\\dir\\my prog", "x\\y"}, false},
      {"prog\x01" "a", 0, {"prog\x01" "a"}, false},
      {"   ", -22, {}, false},
      {" & ", -22, {}, true},
      {"\"\" a", -22, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"left over"};
    bool noWait = !c.noWait;
    EXPECT_EQ(ZRWSystemSplitCommand(c.line, &args, &noWait), c.result) << c.line;
    EXPECT_EQ(args, c.args) << c.line;
    EXPECT_EQ(noWait, c.noWait) << c.line;
  }
  std::vector<std::string> args;
  EXPECT_EQ(ZRWSystemSplitCommand(("p " + std::string(4094, 'x')).c_str(), &args, nullptr), -7);
  EXPECT_EQ(ZRWSystemSplitCommand(nullptr, &args, nullptr), -22);
  EXPECT_EQ(ZRWSystemSplitCommand("p", nullptr, nullptr), -22);
}

// True while the process exists and has not ended (no zombie).
bool stillRuns(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::atomic<bool> g_stopWait{false};
bool stopWait() { return g_stopWait.load(); }
bool neverStop() { return false; }

// The pid of the one child started since before, found within a deadline.
pid_t newChild(const std::set<pid_t>& before) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const pid_t pid : children()) {
      if (before.count(pid) == 0) return pid;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// An argument vector reaches the program element by element; the call waits
// for the program's end.
TEST_F(ZRWSystemTest, ArgumentVectorRunWaitsAndPassesTextsUnchanged) {
  const std::string odd = "x;rm -rf y & \"z\" $HOME `id`";
  const char* const argv[] = {kHelper.c_str(), out_.c_str(), odd.c_str(), "", "a &", nullptr};
  ASSERT_EQ(ZRWSystemRunArgv(0, argv, nullptr), 0);
  EXPECT_EQ(readArgs(), (std::vector<std::string>{odd, "", "a &"}));

  // A stop check that never says stop changes nothing; nor does a hidden window.
  fs::remove(out_);
  std::string program = kHelper;
  for (char& c : program) {
    if (c == '/') c = '\\';
  }
  const char* const again[] = {program.c_str(), out_.c_str(), "b", nullptr};
  ASSERT_EQ(ZRWSystemRunArgv(kZRWSystemHidden, again, &neverStop), 0);
  EXPECT_EQ(readArgs(), std::vector<std::string>{"b"});

  const std::string missing = (dir_ / "no-such-program").string();
  const char* const absent[] = {missing.c_str(), nullptr};
  EXPECT_EQ(ZRWSystemRunArgv(0, absent, nullptr), -2);
  const char* const unknown[] = {"zrw-no-such-program-on-path", nullptr};
  EXPECT_EQ(ZRWSystemRunArgv(0, unknown, nullptr), -2);
  const char* const empty[] = {"", nullptr};
  EXPECT_EQ(ZRWSystemRunArgv(0, empty, nullptr), -22);
  const char* const none[] = {nullptr};
  EXPECT_EQ(ZRWSystemRunArgv(0, none, nullptr), -22);
  EXPECT_EQ(ZRWSystemRunArgv(0, nullptr, nullptr), -22);
}

// Without waiting the call comes back while the program (found on PATH) runs;
// a stop ends the wait and leaves the program running. Both are reaped.
TEST_F(ZRWSystemTest, ArgumentVectorRunReturnsOnNoWaitOrStop) {
  const char* const argv[] = {"sleep", "60", nullptr};
  {
    const std::set<pid_t> before = children();
    ASSERT_EQ(ZRWSystemRunArgv(kZRWSystemNoWait, argv, nullptr), 0);
    const pid_t pid = newChild(before);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(reapedWithin(pid, 20s)) << "left a zombie";
  }
  {
    g_stopWait = false;
    const std::set<pid_t> before = children();
    std::atomic<int> result{-100};
    std::thread run([&] { result = ZRWSystemRunArgv(0, argv, &stopWait); });
    const pid_t pid = newChild(before);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(result.load(), -100) << "the call waits for the program";
    g_stopWait = true;
    run.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(stillRuns(pid)) << "the program was left running";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(reapedWithin(pid, 20s)) << "left a zombie";
    g_stopWait = false;
  }
}

}  // namespace
