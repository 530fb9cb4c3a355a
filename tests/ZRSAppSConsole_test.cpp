// The console front-end driven as a real process: options and usage, the
// side prompt, the request loop, the interactive send (also in test mode),
// the script run with its pause and single steps, failed starts and the end
// of the input at every prompt. The peer is either a second console process
// or a library endpoint in this process, on a copy of the samples with a
// free port.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CommEndpoint.h"
#include "ConsoleProcess.h"
#include "FreePort.h"
#include "Loopback.h"
#include "InteropPeer.h"
#include "SocatPair.h"
#include "TempDir.h"
#include "TraceFile.h"
#include "WaitUntil.h"
#include "ZRSAppSInternal.h"
#include "ZRSErrList.h"

namespace {

using namespace std::chrono_literals;
using pelmora_test::ConsoleProcess;
namespace fs = std::filesystem;

const std::string kConsole = PELMORA_CONSOLE_TOOL;
const fs::path kSamples = fs::path(PELMORA_SOURCE_DIR) / "samples";

constexpr auto kLong = 60s;

// A child that has ended makes a write to its input fail, never end the test.
const bool kPipeSignalIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A long loop that a signal interrupts, and a second program to list.
const char* const kDemoScript =
    "// scripts of the console tests\n"
    "PROG DEMO\n"
    "  %01=0\n"
    "  WHILE %01<100000000 DO\n"
    "    %01=%01+1\n"
    "  ENDWHILE\n"
    "END\n"
    "\n"
    "PROG SHORT\n"
    "  %02=5\n"
    "END\n";

// The copied condition file with every "PORT = n" line given another
// number, and every occurrence of from replaced by to.
void editIni(const fs::path& path, int port, const std::vector<std::pair<std::string, std::string>>& replace = {}) {
  std::ifstream in(path);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PORT", 0) == 0 && line.find('=') != std::string::npos) line = "PORT     = " + std::to_string(port);
    for (const auto& [from, to] : replace) {
      for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
      }
    }
    out += line + "\n";
  }
  in.close();
  std::ofstream(path, std::ios::trunc) << out;
}

// Whether a line of text begins with prefix and holds what after it.
bool hasLine(const std::string& text, const std::string& prefix, const std::string& what) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0 && line.find(what, prefix.size()) != std::string::npos) return true;
  }
  return false;
}

// The samples in a temporary directory, PORT replaced by a free one that a
// socket holds (shareably) until the test ends.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("pelmora-console");
    ASSERT_FALSE(dir_.empty());
    for (const auto& entry : fs::directory_iterator(kSamples)) {
      fs::copy(entry.path(), dir_ / entry.path().filename(), fs::copy_options::recursive);
    }
    holder_ = pelmora_test::bindFreePort(AF_INET, true, &port_);
    ASSERT_GE(holder_, 0);
    editIni(dir_ / "zrs.ini", port_);
    std::ofstream(dir_ / "demo.ssl") << kDemoScript;
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
    pelmora_test::removeTempDir(dir_);
  }

  std::string ini() const { return (dir_ / "zrs.ini").string(); }

  // Points the copied samples at another port.
  void setPort(int port) { editIni(dir_ / "zrs.ini", port); }

  std::vector<std::string> args(std::vector<std::string> rest) const {
    rest.insert(rest.begin(), kConsole);
    return rest;
  }

  // A console that plays the equipment (passive) on the samples.
  std::vector<std::string> equip(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {kConsole, "+e", "-i", ini(), "+s", "demo.ssl"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::vector<std::string> host(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {kConsole, "+h", "-c", "-i", ini(), "+s", "demo.ssl"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  fs::path dir_;
  int holder_ = -1;
  int port_ = 0;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Options

TEST_F(ConsoleTest, UsageGoesToStandardOutputAndEndsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"-h"},
       {"Usage: pelmora-console [options..]\n", "  -v      : Vorbose mode\n",
        "  +o to   : Script receive processing time out (s) [0]\n", "(64bit) .. Build:",
        "  -i ini  : Specify .ini file                      [pelmora-console.ini]\n",
        "  +s ssl  : Auto script file                       [pelmora-console.ssl]\n"}},
      // Options before -h are shown with their values.
      {{"+o", "7", "-i", "my.ini", "+m", "my.sml", "-h"},
       {"(s) [7]\n", "[my.ini]\n", "  +m sml  : Message definition file                [my.sml]\n"}},
  };
  for (const Case& c : cases) {
    ConsoleProcess p(args(c.args));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(kLong), 2);
    p.CloseInput();
    const std::string out = p.Out();
    for (const std::string& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_EQ(p.Err(), "");
  }
}

TEST_F(ConsoleTest, ValueOptionAsLastArgumentIsIgnored) {
  for (const char* option : {"-i", "-s", "+m", "+o", "+s"}) {
    ConsoleProcess p(args({"-h", option}));
    EXPECT_EQ(p.Wait(kLong), 2) << option;
    ConsoleProcess q(args({option}));
    q.CloseInput();  // the side prompt meets the end of the input
    EXPECT_EQ(q.Wait(kLong), 0) << option;
    EXPECT_NE(q.Err().find("Type (0:Exit  1:Equip  2:Host)  : "), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Side prompt

TEST_F(ConsoleTest, SidePromptGoesToStandardErrorAndZeroEnds) {
  ConsoleProcess p(args({"-i", ini()}));
  ASSERT_TRUE(p.started());
  ASSERT_NE(p.WaitErr("Type (0:Exit  1:Equip  2:Host)  : "), std::string::npos);
  // An empty line and an unknown side ask again.
  p.Send("\n7\n0\n");
  EXPECT_EQ(p.Wait(kLong), 0);
  EXPECT_EQ(count(p.Err(), "Type (0:Exit  1:Equip  2:Host)  : "), 3u);
  EXPECT_EQ(p.Out(), "");
}

TEST_F(ConsoleTest, AnsweringOneRunsAnEquipmentSimulationThenAsksAgain) {
  // The default flags make the host; the answer 1 makes the equipment.
  ConsoleProcess p(args({"-i", ini(), "+s", "demo.ssl"}));
  ASSERT_NE(p.WaitErr("Type (0:Exit  1:Equip  2:Host)  : "), std::string::npos);
  p.Send("1\n");
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << p.Out();
  p.Send("\n");
  // The equipment of the samples is passive with one session.
  ASSERT_NE(p.WaitOut("    5:        6:        7:           8:Reject      9:Separate\n"), std::string::npos)
      << p.Out();
  EXPECT_NE(p.WaitOut("   20:Status 21:Start  22:S-Reload  23:M-Reload   99:Help\n"), std::string::npos);
  EXPECT_NE(p.Out().find("Req 0:Exit    1:Reply   2:Send       3:Auto Reply  4:Comm. Test\n"), std::string::npos);
  EXPECT_NE(p.WaitErr("Req  : "), std::string::npos);
  p.Send("0\n");
  // The stop has ended before the side is asked again.
  ASSERT_NE(p.WaitOut("Halvern Pelmora Stopped"), std::string::npos) << p.Out();
  ASSERT_NE(p.WaitErr("Type (0:Exit  1:Equip  2:Host)  : ", kLong, p.Err().find("Req  : ")), std::string::npos);
  p.Send("0\n");
  EXPECT_EQ(p.Wait(kLong), 0);
}

// ---------------------------------------------------------------------------
// Failed starts

TEST_F(ConsoleTest, FailedStartWritesItsLineAndEndsNonZero) {
  std::ofstream(dir_ / "empty.ssl") << "";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"+e", "-i", (dir_ / "missing.ini").string(), "+s", "demo.ssl"},
       "Unable to read SECS communication condition setting file (.ini) (-2)\n"},
      {{"+e", "-s", "HOST", "-i", ini(), "+s", "demo.ssl"}, "Unmatch Host/Equip type\n"},
      {{"+e", "-i", ini(), "+s", "missing.ssl"}, "Script file access error (-2)\n"},
      {{"+e", "-i", ini(), "+s", "demo.ssl", "+m", "missing.sml"}, "SECS Message initialize error ("},
  };
  for (const Case& c : cases) {
    ConsoleProcess p(args(c.args));
    p.CloseInput();
    EXPECT_EQ(p.Wait(kLong), 1) << c.line;
    EXPECT_NE(p.Out().find(c.line), std::string::npos) << c.line << "\n" << p.Out();
    EXPECT_EQ(p.Out().find("Halvern Pelmora Started"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Error lines that name what failed, and warnings where a script does
// something else than written: each beside the line the user saw before

// Programs in list order: 1 ITEM, 2 COND, 3 REFUSED.
const char* const kErrorScript =
    "PROG ITEM\n"
    "  SEND S1F3 SVIDLST=2\n"
    "  PRINT \"item er=!ER\"\n"
    "END\n"
    "PROG COND\n"
    "  %01=3\n"
    "  IF %01 == 5 THEN\n"
    "    PRINT \"body ran\"\n"
    "  ENDIF\n"
    "END\n"
    "PROG REFUSED\n"
    "  %01=0\n"
    "  WHILE %01<100 DO\n"
    "    %01=%01+1\n"
    "    SEND S1F1\n"
    "    SLEEP 100\n"
    "  ENDWHILE\n"
    "END\n";

TEST_F(ConsoleTest, ErrorLinesNameWhatFailedAfterTheLineShownBefore) {
  std::ofstream(dir_ / "errors.ssl") << kErrorScript;
  {
    std::ofstream longer(dir_ / "long.ssl");
    longer << "PROG LONG\n";
    for (int i = 0; i < 10001; ++i) longer << "  %01=1\n";
    longer << "END\n";
  }
  const std::string port = std::to_string(port_);
  struct Case {
    const char* kind;
    std::vector<std::string> args;
    std::string input;
    std::string shown;   // the line the user saw before
    std::string detail;  // what is added after it
    std::string then;    // what still happens after it ("" when the run ends)
  };
  const Case cases[] = {
      {"missing file",
       {"+e", "-i", ini(), "+s", "missing.ssl"},
       "",
       "Script file access error (-2)\n",
       "  script file " + (dir_ / "missing.ssl").string() + ": No such file or directory\n",
       ""},
      {"missing condition file",
       {"+e", "-i", (dir_ / "none.ini").string(), "+s", "errors.ssl"},
       "",
       "Unable to read SECS communication condition setting file (.ini) (-2)\n",
       "  condition file " + (dir_ / "none.ini").string() + ": No such file or directory\n",
       ""},
      {"unknown section",
       {"+h", "-s", "HOSTX", "-i", ini(), "+s", "errors.ssl"},
       "",
       "SECS Message initialize error (-2)\n",
       "  section HOSTX not found in " + ini() + "\n",
       ""},
      {"missing definition file",
       {"+h", "-i", ini(), "+s", "errors.ssl", "+m", "missing.sml"},
       "",
       "SECS Message initialize error (-2)\n",
       "  message definition file " + (dir_ / "missing.sml").string() + ": No such file or directory\n",
       ""},
      {"side of the section",
       {"+e", "-s", "HOST", "-i", ini(), "+s", "errors.ssl"},
       "",
       "Unmatch Host/Equip type\n",
       "  SECSMODE=0x41 in section HOST of " + ini() + " plays the host, the simulator was started as the equipment\n",
       ""},
      {"refused connection",
       {"+h", "-c", "-i", ini(), "+s", "errors.ssl"},
       "21\n3\n",
       "SECS Message send error (-8)\n",
       "Connect error: 127.0.0.1:" + port + " refused (Connection refused)\n",
       "SECS Message send error (-8)\n"},
      {"misspelt item",
       {"+h", "-v", "-i", ini(), "+s", "errors.ssl"},
       "21\n1\n",
       ": send    [S1F3] .. [SVIDLST=2]\n",
       "Warning: line 2: SEND S1F3: the message has no item SVIDLST, \"SVIDLST=2\" is ignored\n",
       "item er=2\n"},
      {"bad condition",
       {"+h", "-v", "-i", ini(), "+s", "errors.ssl"},
       "21\n2\n",
       ": if     %01 == 5 THEN\n",
       "Warning: line 7: IF condition \"%01\" is followed by \"==\": a condition is written without blanks; no "
       "block is opened, the lines below it always run\n",
       "body ran\n"},
      {"over-long script",
       {"+h", "-i", ini(), "+s", "long.ssl"},
       "",
       "",
       "Warning: script file " + (dir_ / "long.ssl").string() +
           " has more than 10000 lines: the lines after line 10000 are ignored\n",
       "Halvern Pelmora Started"},
  };
  for (const Case& c : cases) {
    ConsoleProcess p(args(c.args));
    ASSERT_TRUE(p.started()) << c.kind;
    p.Send(c.input);
    const std::size_t shown = p.WaitOut(c.shown, kLong);
    ASSERT_NE(shown, std::string::npos) << c.kind << "\n" << p.Out();
    const std::size_t detail = p.WaitOut(c.detail, kLong, shown);
    ASSERT_NE(detail, std::string::npos) << c.kind << "\n" << p.Out();
    if (c.then.empty()) {
      p.CloseInput();
      EXPECT_EQ(p.Wait(kLong), 1) << c.kind;
      continue;
    }
    EXPECT_NE(p.WaitOut(c.then, kLong, detail), std::string::npos) << c.kind << "\n" << p.Out();
    p.Send("0\n");
    p.CloseInput();
    EXPECT_EQ(p.Wait(kLong), 0) << c.kind;
    // Each is said once, however often the statement or the attempt repeats.
    EXPECT_EQ(count(p.Out(), c.detail), 1u) << c.kind << "\n" << p.Out();
  }
}

TEST_F(ConsoleTest, RefusedConnectionIsShownAgainOnlyAfterItChanged) {
  // Connect attempts that give up after a second.
  editIni(dir_ / "zrs.ini", port_, {{"T5       = 10", "T5       = 1"}});
  const std::string refused = "Connect error: 127.0.0.1:" + std::to_string(port_) + " refused (Connection refused)\n";
  ConsoleProcess p(host());
  ASSERT_NE(p.WaitOut(refused), std::string::npos) << p.Out();

  e2e::Endpoint equipment;
  ASSERT_EQ(equipment.open(ini(), "EQUIP", e2e::echoResponder), 0);
  ASSERT_TRUE(pelmora_test::waitUntil(
      [&] {
        p.Send("20\n");
        return p.WaitOut("Current status=3", 200ms) != std::string::npos;
      },
      kLong))
      << p.Out();
  EXPECT_EQ(count(p.Out(), refused), 1u) << p.Out();
  equipment.close();
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return count(p.Out(), refused) >= 2; }, kLong)) << p.Out();
  // Attempts go on failing alike: the state leaves "connected" for good and
  // nothing more is said about it.
  ASSERT_TRUE(pelmora_test::waitUntil(
      [&] {
        p.Send("20\n");
        return p.WaitOut("Current status=0", 200ms) != std::string::npos;
      },
      kLong));
  p.Send("0\n");
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
  EXPECT_EQ(count(p.Out(), refused), 2u) << p.Out();
}

// ---------------------------------------------------------------------------
// The end of the input at each prompt ends that prompt's loop

TEST_F(ConsoleTest, EndOfInputAtEveryPromptEndsTheProgram) {
  struct Case {
    const char* what;
    std::string input;
    std::string prompt;  // on standard error before the input ends
  };
  const Case cases[] = {
      {"request loop", "", ""},
      {"send prompt", "2\n", "SCode,FCode,Mssg# : "},
      {"program prompt", "21\n", "Procedure#  : "},
      {"devid prompt", "11\n", "DevID ("},
  };
  for (const Case& c : cases) {
    ConsoleProcess p(equip());
    ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << c.what;
    p.Send(c.input);
    if (!c.prompt.empty()) {
      ASSERT_NE(p.WaitErr(c.prompt), std::string::npos) << c.what;
    }
    p.CloseInput();
    EXPECT_EQ(p.Wait(kLong), 0) << c.what;
    const std::string out = p.Out();
    EXPECT_NE(out.find("Halvern Pelmora Stopped"), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(out.find("SEND"), std::string::npos) << c.what;
    EXPECT_EQ(out.find("start program"), std::string::npos) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Request loop and sending against an equipment endpoint in this process

class ConsoleHostTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    ASSERT_EQ(equipment_.open(ini(), "EQUIP", e2e::echoResponder), 0);
  }
  void TearDown() override {
    equipment_.close();
    ConsoleTest::TearDown();
  }
  // Asks for the state until the console reports it selected.
  static bool waitSelected(ConsoleProcess& p) {
    return pelmora_test::waitUntil(
        [&] {
          p.Send("20\n");
          return p.WaitOut("Current status=3", 200ms) != std::string::npos;
        },
        kLong);
  }
  e2e::Endpoint equipment_;
};

TEST_F(ConsoleHostTest, RequestLoopSwitchesStatusListsAndHelp) {
  ConsoleProcess p(host());
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << p.Out();
  p.Send("\n");
  ASSERT_NE(p.WaitOut("    5:Connect 6:Select  7:Deselect   8:Reject      9:Separate\n"), std::string::npos);
  ASSERT_TRUE(waitSelected(p)) << p.Out();

  p.Send("3\n3\n");
  const std::size_t on = p.WaitOut("Auto reply on");
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(p.WaitOut("Auto reply off", kLong, on), std::string::npos);

  // No primary waits for a reply: request 1 asks nothing.
  p.Send("1\n13\n");
  ASSERT_NE(p.WaitOut("List display"), std::string::npos);
  EXPECT_EQ(p.Err().find("SCode,FCode,Mssg# : "), std::string::npos);

  // The list cut to 4,095 bytes, never inside a two-byte character.
  std::vector<char> list(4096);
  const int32_t cut = ZRSErrListText(0, list.data(), 4096);
  ASSERT_GE(cut, 4094);
  p.Send("12\n");
  const std::size_t length = p.WaitOut("Length=" + std::to_string(cut) + "\n");
  ASSERT_NE(length, std::string::npos) << p.Out();
  EXPECT_NE(p.WaitOut("指定 .ini ファイルが存在しない", kLong, length), std::string::npos);

  p.Send("99\n");
  ASSERT_NE(p.WaitOut("   21: 自動スクリプト実行                 ["), std::string::npos);
  EXPECT_NE(p.Out().find("    9: 切断     要求\n"), std::string::npos);
  EXPECT_NE(p.Out().find("Req 0: 終了\n"), std::string::npos);
  EXPECT_NE(p.Out().find("    5: 接続     要求\n"), std::string::npos);

  p.Send("0\n");
  EXPECT_EQ(p.Wait(kLong), 0);
  // The process ends only after the stop: the separate has gone out.
  EXPECT_NE(p.Out().find("Halvern Pelmora Stopped"), std::string::npos);
  EXPECT_TRUE(pelmora_test::waitUntil([&] { return equipment_.state() != 3; }, kLong));
}

TEST_F(ConsoleHostTest, SendBuildsFromTheDefinitionsAndChoosesAmongCandidates) {
  ConsoleProcess p(host());
  ASSERT_TRUE(waitSelected(p)) << p.Out();

  p.Send("2\n1,1\n");
  auto s1f1 = equipment_.takeMessage(0x0101, kLong);
  ASSERT_TRUE(s1f1.has_value()) << p.Out() << p.Err();
  EXPECT_NE(s1f1->sf & e2e::kWBit, 0);
  ASSERT_NE(p.WaitOut("S1F2"), std::string::npos) << p.Out();

  // With the direction check off, S1F13 has two candidates for the host.
  p.Send("10\n2\n1,13\n");
  ASSERT_NE(p.WaitOut("Select message ---\n"), std::string::npos) << p.Out();
  ASSERT_NE(p.WaitOut("  1:S1F13             2:S1F13_EQ        \n"), std::string::npos) << p.Out();
  ASSERT_NE(p.WaitErr("Message#  : "), std::string::npos);
  p.Send("9\n2\n.\n");  // an unknown number asks again; "." ends the item prompt
  auto eq = equipment_.takeMessage(0x010D, kLong);
  ASSERT_TRUE(eq.has_value()) << p.Out();
  EXPECT_EQ(count(p.Err(), "Message#  : "), 2u);

  // A message number given with the answer skips the list.
  const std::size_t listed = count(p.Out(), "Select message ---");
  p.Send("2\n1,13,1\n.\n");
  auto first = equipment_.takeMessage(0x010D, kLong);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(count(p.Out(), "Select message ---"), listed);
  EXPECT_NE(first->body, eq->body);  // S1F13 (empty list) and S1F13_EQ differ

  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
}

TEST_F(ConsoleHostTest, TestModeWithEmptyAnswersSendsTheMessageAsBuilt) {
  ConsoleProcess p(host({"-m"}));
  ASSERT_TRUE(waitSelected(p)) << p.Out();

  p.Send("2\n1,13,1\n.\n");
  auto built = equipment_.takeMessage(0x010D, kLong);
  ASSERT_TRUE(built.has_value()) << p.Out();

  p.Send("4\n");
  ASSERT_NE(p.WaitOut("Communication test mode on"), std::string::npos);
  p.Send("2\n1,13,1\n.\n");
  // Every header prompt of HSMS, each answered with an empty line.
  for (const char* prompt : {"Device ID     (0x", "S-Code        (0x8", "F-Code        (0x0d)   : ",
                             "P-Type Code   (0x00)   : ", "S-Type Code   (0x00)   : ", "SourceID      (0x",
                             "TransactionID (0x", "Message length(", "Devide  length(     0) : "}) {
    ASSERT_NE(p.WaitErr(prompt), std::string::npos) << prompt << "\n" << p.Err();
    p.Send("\n");
  }
  auto same = equipment_.takeMessage(0x010D, kLong);
  ASSERT_TRUE(same.has_value()) << p.Out();
  EXPECT_EQ(same->body, built->body);
  EXPECT_EQ(same->header.devid, built->header.devid);
  EXPECT_EQ(same->header.stream, built->header.stream);
  EXPECT_EQ(same->header.ptype, built->header.ptype);
  EXPECT_EQ(same->header.stype, built->header.stype);

  // A length raised above the built body sends zeros behind it.
  const std::size_t raised = built->body.size() + 6;
  p.Send("2\n1,13,1\n.\n\n\n\n\n\n\n\n" + std::to_string(raised) + "\n\n");
  auto longer = equipment_.takeMessage(0x010D, kLong);
  ASSERT_TRUE(longer.has_value()) << p.Out();
  ASSERT_EQ(longer->body.size(), raised);
  EXPECT_TRUE(std::equal(built->body.begin(), built->body.end(), longer->body.begin()));
  for (std::size_t i = built->body.size(); i < raised; ++i) EXPECT_EQ(longer->body[i], 0) << i;

  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
}

TEST_F(ConsoleHostTest, ComposerTakesAnItemLineWhateverItsLength) {
  // One message with a long text item, in place of the host's definitions.
  std::ofstream(dir_ / "long.sml") << "S1F1 H W\n<A[0..200]TEXT>\n";
  ConsoleProcess p(host({"+m", "long.sml"}));
  ASSERT_TRUE(waitSelected(p)) << p.Out();
  const std::string text(150, 'X');
  p.Send("2\n1,1\n");
  ASSERT_NE(p.WaitOut("Item name [.:Exit] : "), std::string::npos) << p.Out();
  p.Send("TEXT=" + text + "\n.\n");
  auto sent = equipment_.takeMessage(0x0101, kLong);
  ASSERT_TRUE(sent.has_value()) << p.Out() << p.Err();
  const std::string body(sent->body.begin(), sent->body.end());
  EXPECT_NE(body.find(text), std::string::npos) << body.size();
  // The line was one answer: the request loop reads the next one.
  p.Send("20\n");
  EXPECT_NE(p.WaitOut("Current status=3", kLong, p.Out().rfind("Item name")), std::string::npos) << p.Out();
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
}

// ---------------------------------------------------------------------------
// Script run

TEST_F(ConsoleTest, SignalPausesTheScriptAndTheStepPromptDrivesIt) {
  ConsoleProcess p(equip());
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos);
  p.Send("21\n");
  ASSERT_NE(p.WaitOut("Select procedure ---\n  1:DEMO              2:SHORT           \n"), std::string::npos)
      << p.Out();
  ASSERT_NE(p.WaitErr("Procedure#  : "), std::string::npos);
  p.Send("1\n");
  ASSERT_NE(p.WaitOut("start program [DEMO]"), std::string::npos) << p.Out();

  ASSERT_TRUE(p.Signal(SIGINT));
  const std::size_t paused = p.WaitOut("> Next      :");
  ASSERT_NE(paused, std::string::npos) << p.Out();
  ASSERT_NE(p.WaitErr(">"), std::string::npos);
  // "> Next      :" and the line number in five places.
  const std::string next = p.Out().substr(paused, 7);
  EXPECT_TRUE(next.size() == 7 && next[5] == ':' && next[6] == ' ' && std::isdigit(static_cast<unsigned char>(next[4])))
      << p.Out();

  p.Send("h\n");
  ASSERT_NE(p.WaitOut("exit                           : Exit program\n"), std::string::npos);
  EXPECT_NE(p.Out().find("[set]  var=....                : Set script variable ($99/%99/&99)\n"), std::string::npos);
  EXPECT_NE(p.Out().find("g  or  q  or  Ctrl-D           : Return to continuous mode\n"), std::string::npos);

  // One statement, then the listing again.
  const std::size_t before = count(p.Out(), "> Next      :");
  p.Send("n\n");
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return count(p.Out(), "> Next      :") > before; }, kLong));

  // A statement typed at the prompt is executed: the loop ends at once.
  p.Send("%01=100000000\ng\n");
  ASSERT_NE(p.WaitOut("end   program [DEMO]"), std::string::npos) << p.Out();

  // The handlers are restored after the run: SIGTERM ends the program at once.
  p.Send("20\n");
  ASSERT_NE(p.WaitOut("Current status="), std::string::npos);
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(kLong), 128 + SIGTERM);
}

TEST_F(ConsoleTest, ExitAtTheStepPromptEndsTheProgramAndEndOfInputRunsOn) {
  ConsoleProcess p(equip());
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos);
  p.Send("21\n1\n");
  ASSERT_NE(p.WaitOut("start program [DEMO]"), std::string::npos) << p.Out();
  ASSERT_TRUE(p.Signal(SIGINT));
  ASSERT_NE(p.WaitOut("> Next      :"), std::string::npos) << p.Out();
  const std::size_t prompted = p.WaitErr(">");
  ASSERT_NE(prompted, std::string::npos);
  p.Send("x\n");
  ASSERT_NE(p.WaitOut("exit  program [DEMO]"), std::string::npos) << p.Out();

  // The next run goes to its end; then the end of the input ends the program.
  p.Send("21\n");
  ASSERT_NE(p.WaitErr("Procedure#  : ", kLong, prompted), std::string::npos) << p.Err();
  p.Send("2\n");
  ASSERT_NE(p.WaitOut("end   program [SHORT]"), std::string::npos) << p.Out();
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
}

TEST_F(ConsoleTest, EndOfInputAtTheStepPromptRunsOnAndNeverSpins) {
  // A loop short enough to finish soon after it runs on.
  std::ofstream(dir_ / "demo.ssl", std::ios::trunc) << "PROG DEMO\n"
                                                        "  %01=0\n"
                                                        "  WHILE %01<200000 DO\n"
                                                        "    %01=%01+1\n"
                                                        "  ENDWHILE\n"
                                                        "END\n";
  ConsoleProcess p(equip());
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos);
  p.Send("21\n1\n");
  ASSERT_NE(p.WaitOut("start program [DEMO]"), std::string::npos) << p.Out();
  ASSERT_TRUE(p.Signal(SIGINT));
  ASSERT_NE(p.WaitOut("> Next      :"), std::string::npos) << p.Out();
  p.CloseInput();
  ASSERT_NE(p.WaitOut("end   program [DEMO]", kLong), std::string::npos) << p.Out();
  EXPECT_EQ(p.Wait(kLong), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Text boundary

TEST_F(ConsoleTest, LocalTextIsShownAsUtf8AndTypedTextReachesTheEngineAsLocal) {
  // "テスト" in CP932, printed by the script.
  std::ofstream(dir_ / "text.ssl") << "PROG TEXT\n"
                                      "  PRINT \"\x83\x65\x83\x58\x83\x67\"\n"
                                      "  %01=0\n"
                                      "  WHILE %01<100000000 DO\n"
                                      "    %01=%01+1\n"
                                      "  ENDWHILE\n"
                                      "END\n";
  ConsoleProcess p({kConsole, "+e", "-i", ini(), "+s", "text.ssl"});
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos);
  p.Send("21\n1\n");
  ASSERT_NE(p.WaitOut("テスト"), std::string::npos) << p.Out();
  // A statement typed in UTF-8 is run on CP932 text and shown as UTF-8 again.
  ASSERT_NE(p.WaitOut("start program [TEXT]"), std::string::npos);
  ASSERT_TRUE(p.Signal(SIGINT));
  ASSERT_NE(p.WaitOut("> Next      :"), std::string::npos) << p.Out();
  p.Send("PRINT \"日本語\"\n");
  ASSERT_NE(p.WaitOut("日本語"), std::string::npos) << p.Out();
  p.Send("x\n0\n");
  EXPECT_EQ(p.Wait(kLong), 0);
}

// ---------------------------------------------------------------------------
// The README's job: both console programs on the samples

TEST_F(ConsoleTest, SampleJobRunsHostScriptAgainstEquipmentAndEndsByItself) {
  const std::string job = (fs::path(PELMORA_SOURCE_DIR) / "scripts" / "run-samples.sh").string();
  ConsoleProcess p({"/bin/bash", job, kConsole, ini()});
  ASSERT_TRUE(p.started());
  p.CloseInput();
  EXPECT_EQ(p.Wait(std::chrono::seconds(180)), 0) << p.Out() << p.Err();
  const std::string out = p.Out();
  for (const char* line :
       {"S1F14: COMMACK=0 MDLN=PELMORA-EQ\n", "S1F2: MDLN=PELMORA-EQ SOFTREV=1.0.0\n", "HOST  | # ",
        "Halvern Pelmora Started", "EQUIP | # ", "W S1F13 ", "EQUIP |       <A[10]MDLN \"PELMORA-EQ\">\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // SEND and RECEIVE lines of both sides.
  for (const char* side : {"HOST  | ", "EQUIP | "}) {
    EXPECT_TRUE(hasLine(out, std::string(side) + "< ", ": SEND    : ")) << side;
    EXPECT_TRUE(hasLine(out, std::string(side) + "> ", ": RECEIVE : ")) << side;
  }
  EXPECT_EQ(count(out, "Halvern Pelmora Stopped"), 2u);
}

TEST_F(ConsoleTest, SampleJobSaysWhenItsPortIsTaken) {
  // A listener on the port of the copied samples.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string job = (fs::path(PELMORA_SOURCE_DIR) / "scripts" / "run-samples.sh").string();
  ConsoleProcess p({"/bin/bash", job, kConsole, ini()});
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 1);
  ::close(listener);
  EXPECT_NE(p.Err().find("port " + std::to_string(port_) + " is taken"), std::string::npos) << p.Err();
  EXPECT_EQ(p.Out(), "");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Interoperability: the console programs against the third-party peer

class ConsoleInteropTest : public ConsoleTest {
 protected:
  interop::NodePeer peer_;
};

TEST_F(ConsoleInteropTest, ConsoleEquipmentAnswersThePeerAsActiveHost) {
  // As the README's job starts it: automatic reply and list dumps.
  ConsoleProcess p({kConsole, "e", "-i", ini(), "+s", "equip.ssl"});
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << p.Out();
  ASSERT_EQ(peer_.start({"--proto", "hsms", "--role", "active", "--port", std::to_string(port_), "--device", "1"}),
            "");
  ASSERT_TRUE(peer_.expect("SELECTED", 30s)) << peer_.transcript() << p.Out();
  peer_.command("SEND 1 1 W");
  const auto reply = peer_.expect("REPLY S1F2", 30s);
  ASSERT_TRUE(reply) << peer_.transcript() << p.Out();
  // <L[2] <A "PELMORA-EQ"> <A "1.0.0">>: 21 bytes.
  EXPECT_EQ(interop::field(*reply, "len"), 21);
  EXPECT_NE(p.WaitOut("SEND    : LEN:  21 DEV:0x0001   S1F2"), std::string::npos) << p.Out();
  EXPECT_NE(p.WaitOut("<A[10]MDLN \"PELMORA-EQ\">"), std::string::npos) << p.Out();
  peer_.command("QUIT");
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
}

TEST_F(ConsoleInteropTest, ConsoleHostRunsTheSampleScriptAgainstThePeer) {
  ASSERT_EQ(peer_.start({"--proto", "hsms", "--role", "passive", "--port", "0", "--device", "1", "--equip"}), "");
  const auto listening = peer_.expect("LISTENING", 30s);
  ASSERT_TRUE(listening) << peer_.transcript();
  setPort(interop::secondNumber(*listening));
  ConsoleProcess p({kConsole, "h", "-c", "-i", ini(), "+s", "host.ssl"});
  p.Send("21\n1\n0\n");
  EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 0) << p.Out() << peer_.transcript();
  EXPECT_NE(p.Out().find("S1F14: COMMACK=0 MDLN=SECS4JS\n"), std::string::npos) << p.Out();
  EXPECT_NE(p.Out().find("S1F2: MDLN=SECS4JS SOFTREV=0.4.7\n"), std::string::npos) << p.Out();
  EXPECT_TRUE(peer_.seen("RECV S1F13 W")) << peer_.transcript();
  EXPECT_TRUE(peer_.seen("RECV S1F1 W")) << peer_.transcript();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// SECS-I: the two console programs on a pty pair

TEST_F(ConsoleTest, ConsoleHostAndEquipmentHoldTheSampleConversationOverSecsI) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready()) << "socat must be installed";
  editIni(dir_ / "zrs.ini", port_, {{"/dev/ttyS0", pair.a()}, {"/dev/ttyS1", pair.b()}});
  ConsoleProcess equipment({kConsole, "e", "-s", "EQUIP-SECS1", "-i", ini(), "+s", "equip.ssl"});
  ASSERT_NE(equipment.WaitOut("Halvern Pelmora Started"), std::string::npos) << equipment.Out();
  ConsoleProcess host({kConsole, "h", "-s", "HOST-SECS1", "-i", ini(), "+s", "host.ssl"});
  host.Send("21\n1\n0\n");
  EXPECT_EQ(host.Wait(std::chrono::seconds(120)), 0) << host.Out() << equipment.Out();
  EXPECT_NE(host.Out().find("S1F14: COMMACK=0 MDLN=PELMORA-EQ\n"), std::string::npos) << host.Out();
  EXPECT_NE(host.Out().find("S1F2: MDLN=PELMORA-EQ SOFTREV=1.0.0\n"), std::string::npos) << host.Out();
  equipment.Send("0\n");
  EXPECT_EQ(equipment.Wait(kLong), 0);
  EXPECT_NE(equipment.Out().find("RECEIVE : LEN:   0 DEV:0x0001 W S1F1 "), std::string::npos) << equipment.Out();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Request 1: the reply to a waiting primary, typed on the console

TEST_F(ConsoleTest, RequestOneRepliesToTheWaitingPrimary) {
  // The equipment without automatic reply leaves the primary to the user.
  ConsoleProcess p(equip());
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << p.Out();
  e2e::Endpoint host;
  ASSERT_EQ(host.open(ini(), "HOST"), 0);
  ASSERT_TRUE(pelmora_test::waitUntil(
      [&] {
        host.request(1, 0);
        return host.state() >= 1;
      },
      kLong, 100ms));
  host.request(2, 0);
  ASSERT_TRUE(host.waitState(3, kLong)) << p.Out();

  SecsHeader sent{};
  ASSERT_GE(host.send(0, 1, 0x8101, 0, {}, &sent), 0);
  ASSERT_NE(p.WaitOut("RECEIVE : LEN:   0 DEV:0x0001 W S1F1 "), std::string::npos) << p.Out();
  // S1F2 is built from the definitions and goes back with the primary's system bytes.
  // The line is written just before the primary is noted as waiting: a "1"
  // typed in between is passed over, so it is typed again until it asks.
  bool asked = false;
  for (int attempt = 0; attempt < 10 && !asked; ++attempt) {
    p.Send("1\n");
    asked = p.WaitErr("SCode,FCode,Mssg# : ", 3s) != std::string::npos;
  }
  ASSERT_TRUE(asked) << p.Out();
  p.Send("1,2\n.\n");  // "." ends the item prompt
  auto reply = host.takeMessage(0x0102, kLong);
  ASSERT_TRUE(reply.has_value()) << p.Out() << p.Err();
  EXPECT_EQ(reply->header.srcid, sent.srcid);
  EXPECT_EQ(reply->header.xid, sent.xid);
  EXPECT_EQ(reply->body.size(), 21u);  // <L[2] <A "PELMORA-EQ"> <A "1.0.0">>

  // Answered: request 1 asks nothing now.
  const std::size_t prompts = count(p.Err(), "SCode,FCode,Mssg# : ");
  p.Send("1\n20\n");
  ASSERT_NE(p.WaitOut("Current status=3"), std::string::npos);
  EXPECT_EQ(count(p.Err(), "SCode,FCode,Mssg# : "), prompts);
  p.CloseInput();
  EXPECT_EQ(p.Wait(kLong), 0);
  host.close();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Signal handlers, in this process

int g_ownSignals = 0;
void ownHandler(int) { ++g_ownSignals; }

TEST(ConsoleSignals, ScriptStartWithTheConsoleFlagInstallsThemAndOffRestoresWhatWasThere) {
  struct sigaction own {};
  own.sa_handler = &ownHandler;
  sigemptyset(&own.sa_mask);
  struct sigaction savedInt {};
  struct sigaction savedTerm {};
  ASSERT_EQ(::sigaction(SIGINT, &own, &savedInt), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &own, &savedTerm), 0);

  ZRSAppScriptStart(SETUP_CONSOLE, nullptr, "NONE");
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &ZRSAppConsoleOnSignal) << sig;
    EXPECT_NE(now.sa_flags & SA_RESTART, 0) << sig;  // a waiting prompt goes on waiting
  }
  // The handler only notes the signal and asks the script to pause; it stays
  // installed for the next one.
  zrs_field::store(g_zrsScript.request, 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(ZRSAppConsoleSignalFlag(), 1);
  EXPECT_EQ(zrs_field::load(g_zrsScript.request), 1);
  // SIGTERM ends the console: a stop request, and no more input is taken.
  EXPECT_FALSE(ZRSAppConsoleEnding());
  zrs_field::store(g_zrsScript.request, 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(zrs_field::load(g_zrsScript.request), 2);
  EXPECT_TRUE(ZRSAppConsoleEnding());
  EXPECT_FALSE(ZRSAppConsoleWaitInput());
  char line[16];
  EXPECT_EQ(ZRSAppConsoleReadLine(line, sizeof line), -1);
  zrs_field::store(g_zrsScript.request, 0);

  ZRSAppConsoleSignalOff();
  // The next run starts afresh.
  ZRSAppConsoleSignalOn();
  EXPECT_FALSE(ZRSAppConsoleEnding());
  ZRSAppConsoleSignalOff();
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &ownHandler) << sig;
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(g_ownSignals, 1);
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The end of the console: a lost peer, SIGTERM, a long EXEC

// The processes whose parent is pid and whose program name is comm.
std::vector<pid_t> childrenOf(pid_t pid, const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Whether the process pid has ended (a zombie not yet reaped, or gone).
bool ended(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Kills the programs that a console left running once the console itself
// has ended (within limit): they hold its output pipes, so its output ends
// only with them.
bool killLeftOnceEnded(ConsoleProcess& p, const std::vector<pid_t>& left, std::chrono::milliseconds limit) {
  const bool done = pelmora_test::waitUntil([&] { return ended(p.pid()); }, limit);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  return done;
}

// Reads exactly size bytes from fd within limit; false when they do not come.
bool readExactly(int fd, uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// How the equipment is lost after it has selected the console host; each
// time it listens no more afterwards, so the host's reconnection goes on.
enum class Loss { kKilled, kClosed, kStalled };

// The host with automatic connection loses its peer, then request 0 ends it
// while it reconnects: the stop gives up the reconnection under way and
// closes, and the program ends only then, with status 0 (in the sanitizer
// build, with no report). T5 is a minute, so a stop that waited for the
// reconnection would show.
TEST_F(ConsoleTest, LostPeerStopClosesAndEndsCleanlyAndSoon) {
  std::string traces = "trace";
  for (const Loss loss : {Loss::kKilled, Loss::kClosed, Loss::kStalled}) {
    SCOPED_TRACE(static_cast<int>(loss));
    // Traces of their own, so that the failed connects are this run's.
    const std::string own = "trace-" + std::to_string(static_cast<int>(loss));
    fs::create_directories(dir_ / own);
    editIni(dir_ / "zrs.ini", port_, {{"T5       = 10", "T5       = 60"}, {"TRCDIR   = " + traces, "TRCDIR   = " + own}});
    traces = own;
    std::unique_ptr<ConsoleProcess> equipment;
    auto raw = std::make_unique<pelmora_test::Listener>();
    int connection = -1;
    if (loss == Loss::kKilled) {
      equipment = std::make_unique<ConsoleProcess>(equip());
      ASSERT_NE(equipment->WaitOut("Halvern Pelmora Started"), std::string::npos) << equipment->Out();
    } else {
      ASSERT_GT(raw->port(), 0);
      setPort(raw->port());
    }
    ConsoleProcess p({kConsole, "h", "-c", "-i", ini(), "+s", "demo.ssl"});
    if (loss != Loss::kKilled) {
      // Select.req in, Select.rsp (accepted) out.
      connection = raw->accept(static_cast<int>(std::chrono::milliseconds(kLong).count()));
      ASSERT_GE(connection, 0) << p.Out();
      uint8_t frame[14];
      ASSERT_TRUE(readExactly(connection, frame, sizeof frame, kLong)) << p.Out();
      ASSERT_EQ(frame[9], 1) << "a Select.req";
      frame[9] = 2;
      frame[7] = 0;
      ASSERT_TRUE(pelmora_test::sendAll(connection, frame, sizeof frame));
    }
    ASSERT_NE(p.WaitOut("CONTROL : Selected"), std::string::npos) << p.Out();

    switch (loss) {
      case Loss::kKilled:
        equipment->Kill();
        break;
      case Loss::kClosed:
        ::close(connection);
        connection = -1;
        break;
      case Loss::kStalled: {
        // A data message announcing 0x7FFFFFF0 bytes, of which a few come;
        // the host gives up on it after T8.
        const uint8_t stall[] = {0x7F, 0xFF, 0xFF, 0xF0, 0x00, 0x01, 0x81, 0x01, 0, 0, 0, 0, 0, 9, 'x', 'y'};
        ASSERT_TRUE(pelmora_test::sendAll(connection, stall, sizeof stall));
        break;
      }
    }
    raw.reset();
    ASSERT_NE(p.WaitOut("CONTROL : Not connected"), std::string::npos) << p.Out();
    ASSERT_TRUE(pelmora_test::waitUntil(
        [&] { return pelmora_test::traceFileText(dir_ / own / "th0001e.trc").find("] CONNECT ") != std::string::npos; },
        kLong))
        << pelmora_test::traceFileText(dir_ / own / "th0001e.trc");
    p.Send("0\n");
    EXPECT_EQ(p.Wait(30s), 0) << p.Out() << p.Err();
    EXPECT_NE(p.Out().find("Halvern Pelmora Stopped"), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err().find("Sanitizer"), std::string::npos) << p.Err();
    if (connection >= 0) ::close(connection);
  }
}

// SIGTERM ends a script in an endless loop, also when a pause came before it
// and when the step prompt waits for input, and also during a long EXEC: the
// simulation is stopped and closed and the status tells SIGTERM.
TEST_F(ConsoleTest, SigtermEndsTheConsoleWhateverTheScriptDoes) {
  std::ofstream(dir_ / "exec.ssl") << "PROG LONG\n"
                                      "  EXEC \"/bin/sleep 600\"\n"
                                      "  PRINT after\n"
                                      "END\n";
  struct Case {
    const char* what;
    const char* script;
    bool closeInput;            // the standard input at its end while the script runs
    std::vector<int> before;    // signals before SIGTERM, each waited for
  };
  const Case cases[] = {
      {"loop, input at its end", "demo.ssl", true, {}},
      {"loop, pause then input at its end", "demo.ssl", true, {SIGINT}},
      {"loop, step prompt waiting for input", "demo.ssl", false, {SIGINT}},
      {"exec wait", "exec.ssl", false, {}},
  };
  for (const Case& c : cases) {
    ConsoleProcess p({kConsole, "+e", "-i", ini(), "+s", c.script});
    ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos) << c.what;
    p.Send("21\n1\n");
    ASSERT_NE(p.WaitOut("start program ["), std::string::npos) << c.what << p.Out();
    std::vector<pid_t> sleeps;
    if (std::string(c.script) == "exec.ssl") {
      ASSERT_TRUE(pelmora_test::waitUntil([&] { return !(sleeps = childrenOf(p.pid(), "sleep")).empty(); }, kLong));
    }
    if (c.closeInput) p.CloseInput();
    std::size_t from = 0;
    for (const int sig : c.before) {
      ASSERT_TRUE(p.Signal(sig));
      from = p.WaitOut("> Next      :", kLong, from);
      ASSERT_NE(from, std::string::npos) << c.what << p.Out();
    }
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_TRUE(killLeftOnceEnded(p, sleeps, 30s)) << c.what;
    EXPECT_EQ(p.Wait(kLong), 128 + SIGTERM) << c.what << "\n" << p.Out() << p.Err();
    EXPECT_NE(p.Out().find("Halvern Pelmora Stopped"), std::string::npos) << c.what << p.Out();
    EXPECT_EQ(p.Out().find(": after\n"), std::string::npos) << c.what;
  }
}

// Ctrl-C during EXEC's wait pauses the script at the next statement; the
// program it started goes on. "x" then ends the script and "0" the console.
TEST_F(ConsoleTest, InterruptEndsTheWaitOfALongExec) {
  std::ofstream(dir_ / "exec.ssl") << "PROG LONG\n"
                                      "  EXEC \"/bin/sleep 600\"\n"
                                      "  PRINT after\n"
                                      "END\n";
  ConsoleProcess p({kConsole, "+e", "-i", ini(), "+s", "exec.ssl"});
  ASSERT_NE(p.WaitOut("Halvern Pelmora Started"), std::string::npos);
  p.Send("21\n1\n");
  ASSERT_NE(p.WaitOut("start program [LONG]"), std::string::npos) << p.Out();
  std::vector<pid_t> sleeps;
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return !(sleeps = childrenOf(p.pid(), "sleep")).empty(); }, kLong));
  ASSERT_TRUE(p.Signal(SIGINT));
  ASSERT_NE(p.WaitOut("> Next      :    3:"), std::string::npos) << p.Out();
  p.Send("x\n");
  ASSERT_NE(p.WaitOut("exit  program [LONG]"), std::string::npos) << p.Out();
  p.Send("0\n");
  // The program was left running.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_FALSE(ended(sleeps.front()));
  EXPECT_TRUE(killLeftOnceEnded(p, sleeps, kLong));
  EXPECT_EQ(p.Wait(kLong), 0) << p.Out();
  EXPECT_EQ(p.Out().find(": after\n"), std::string::npos) << p.Out();
}

}  // namespace
