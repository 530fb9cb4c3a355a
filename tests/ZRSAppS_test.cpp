// Engine start and stop on real condition, definition and script files: the
// detail codes, the simulator information record, the name lists and the
// reloads.
#include <gtest/gtest.h>

#include <cstring>

#include "CommE2EUtil.h"
#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

// The class adds nothing to EngineTest; it only gives these tests one suite name. They work on
// process-wide state, such as g_zrsApp, the stop state and the Lines singleton, so a check often
// depends on what ran just before it.
class EngineStart : public EngineTest {};

// One row of DetailCodes. The value start returns is held against result, and the value it writes
// through its detail pointer against detail.
struct StartCase {
  const char* name;
  uint32_t flags;
  std::vector<std::string> keys;  // of section [HOST] (or [EQUIP] with equip)
  bool equipSection;
  bool noIni;
  const char* defs;    // null: the good definitions
  const char* script;  // null: none
  int32_t result;
  int32_t detail;
};

// The rows end in one of three ways: a successful start, a failure once the condition file was
// there, or a failure for want of that file. Each way leaves a different stop state, so each has
// its own branch below.
TEST_F(EngineStart, DetailCodes) {
  const StartCase cases[] = {
      {"missing condition file", SETUP_HOST, {}, false, true, nullptr, nullptr, E_NOENT, 14},
      {"host flag on an equipment section", SETUP_HOST, {"SECSMODE=0x15", "PORT=1"}, true, false,
       nullptr, nullptr, -1, 3},
      {"equipment flag on a host section", 0, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"}, false,
       false, nullptr, nullptr, -1, 3},
      {"definition file missing", SETUP_HOST, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"}, false,
       false, "nothere.sml", nullptr, E_NOENT, 2},
      {"definitions beyond MDMXMSSG", SETUP_HOST,
       {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1", "MDMXMSSG=1"}, false, false, nullptr, nullptr,
       -942, 12},
      {"script cannot be opened", SETUP_HOST, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"}, false,
       false, nullptr, "nothere.ssl", E_NOENT, 5},
      {"no script", SETUP_HOST, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"}, false, false,
       nullptr, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines is shared by all rows, so it is emptied here; otherwise the contains checks could be
    // met by a line from an earlier start.
    Lines::instance().clear();
    // missing.ini is never written, so that row passes a path to a file that does not exist.
    const std::string ini =
        c.noIni ? (dir_ / "missing.ini").string() : writeIni(c.equipSection ? "EQUIP" : "HOST", c.keys);
    const std::string defs = c.defs != nullptr ? std::string(c.defs) : writeDefs();
    // No row expects -5, so a start that leaves detail untouched fails the comparison.
    int32_t detail = -5;
    SimInfo info{};
    EXPECT_EQ(start(c.flags, ini, defs, &detail, &info, c.script,
                    c.equipSection ? "EQUIP" : "HOST"),
              c.result);
    EXPECT_EQ(detail, c.detail);
    if (c.result == 0) {
      EXPECT_EQ(info.programCount, 0);
      // The rows before this one ended in the closed state, so none here shows that a successful
      // start resets it.
      EXPECT_EQ(ZRSAppGetStopState(0), kZRSAppStopNone);
      EXPECT_TRUE(Lines::instance().contains("Halvern Pelmora Started"));
      stopAndWait(0, &info);
      EXPECT_TRUE(Lines::instance().waitFor("Halvern Pelmora Stopped"));
      // The stop clears the record it is given: the list pointer becomes null and the flags zero.
      EXPECT_EQ(info.sections, nullptr);
      EXPECT_EQ(info.flags, 0u);
    } else if (!c.noIni) {
      // A failed start after the open closes the library again, quietly.
      ASSERT_TRUE(waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }));
      // In a running engine op equals kZRSWTag, as the next test checks, so zero here means that
      // the block is no longer open.
      ControlBlock* acb = nullptr;
      ZRSAppGetContext(&acb, nullptr);
      EXPECT_EQ(acb->op, 0u);
      EXPECT_FALSE(Lines::instance().contains("Halvern Pelmora Stopped"));
      EXPECT_EQ(info.sections, nullptr);
    } else {
      // Here the state stays none instead of reaching closed, so there is nothing to wait for. The
      // row comes first in the table, so no earlier row has left a closed state behind.
      EXPECT_EQ(ZRSAppGetStopState(0), kZRSAppStopNone);
    }
  }
}

// Takes one engine through running, stopping, closed and running again. A refused start gives
// E_BUSY while the engine runs but -1 while it stops, with detail 11 both times.
TEST_F(EngineStart, StartWhileRunningOrStoppingIsRefused) {
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  const std::string defs = writeDefs();
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail), 0);
  ControlBlock* acb = nullptr;
  ZRSAppGetContext(&acb, nullptr);
  ASSERT_EQ(acb->op, kZRSWTag);

  // A second start leaves the running simulation as it is.
  EXPECT_EQ(start(SETUP_HOST, ini, defs, &detail), E_BUSY);
  EXPECT_EQ(detail, 11);
  EXPECT_EQ(acb->op, kZRSWTag);

  // The stop state is 1 as soon as the stop returns; a start meanwhile is
  // refused and a second stop starts nothing.
  ASSERT_EQ(ZRSAppStop(0, nullptr), 0);
  // The stop goes on after ZRSAppStop has returned and may already be complete here. A start would
  // then be accepted, so the refusal is only checked while the state still reads stopping.
  if (ZRSAppGetStopState(0) == kZRSAppStopping) {
    EXPECT_EQ(start(SETUP_HOST, ini, defs, &detail), -1);
    EXPECT_EQ(detail, 11);
  }
  EXPECT_EQ(ZRSAppStop(kZRSAppStopQuiet, nullptr), E_BUSY);
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }));
  EXPECT_EQ(ZRSAppStop(kZRSAppStopQuiet, nullptr), E_BUSY);
  EXPECT_TRUE(Lines::instance().waitFor("Halvern Pelmora Stopped"));
  // The two refused stops must not add a line of their own. The waitFor above comes first because
  // the line may arrive after the state has changed.
  EXPECT_EQ(Lines::instance().count("Halvern Pelmora Stopped"), 1u);

  // Once closed, the engine starts again.
  EXPECT_EQ(start(SETUP_HOST, ini, defs, &detail), 0);
  // detail still held 11 from the refused start, so zero shows that a successful start writes it
  // too.
  EXPECT_EQ(detail, 0);
}

struct InfoCase {
  const char* name;
  uint32_t flags;
  std::vector<std::string> keys;
  bool passivePort;  // PORT is a free port (the controller listens on it)
  // Expected info.flags, which is not the flags value passed to start: the passive equipment row
  // passes 0 and wants 0x11.
  uint32_t want;
  const char* side;
  const char* link;  // %d: the port
};

// The rows show how the record's flags follow from the keys. SECSMODE=0x41 gives 0x41, adding
// TRCTTYPE=0x200 sets 0x8 and gives 0x49, and SECSMODE=0x8041 sets 0x2 and gives 0x43.
TEST_F(EngineStart, SimInfoFromTheConditionFile) {
  const std::string defs = writeDefs();
  const InfoCase cases[] = {
      {"active host", SETUP_HOST, {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=5000"}, false, 0x41,
       "HOST:HSMS-SS", "127.0.0.1:5000"},
      {"passive equipment", 0, {"SECSMODE=0x15"}, true, 0x11, "EQUIP:HSMS-SS", "Passive:%d"},
      {"several sessions", SETUP_HOST, {"SECSMODE=0x8041", "HOST=127.0.0.1", "PORT=5000"}, false,
       0x43, "HOST:HSMS-GS", "127.0.0.1:5000"},
      {"default format CSV", SETUP_HOST,
       {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=5000", "TRCTTYPE=0x200"}, false, 0x49,
       "HOST:HSMS-SS", "127.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and a passive row's port is only known at run time, so PORT is added to a
    // copy.
    std::vector<std::string> keys = c.keys;
    int port = 0;
    if (c.passivePort) {
      port = freePort();
      ASSERT_GT(port, 0);
      keys.push_back("PORT=" + std::to_string(port));
    }
    // The section and its SECSMODE have to agree with the host flag; DetailCodes shows a mismatch
    // refused with detail 3.
    const std::string ini = writeIni((c.flags & SETUP_HOST) != 0 ? "HOST" : "EQUIP", keys);
    SimInfo info{};
    int32_t detail = -5;
    ASSERT_EQ(start(c.flags, ini, defs, &detail, &info), 0) << detail;
    EXPECT_EQ(info.flags, c.want);
    EXPECT_STREQ(info.sideText, c.side);
    char link[128];
    // With port 6000, "Passive:%d" becomes "Passive:6000". The other rows have no %d, and snprintf
    // ignores the surplus argument.
    std::snprintf(link, sizeof link, c.link, port);
    EXPECT_STREQ(info.linkText, link);
    EXPECT_EQ(info.sectionCapacity, 64);
    EXPECT_EQ(info.programCapacity, 64);
    EXPECT_EQ(info.messageBufferSize, 65536);
    // An ASSERT, because the lines below index the message lists and must not run on a shorter
    // one.
    ASSERT_EQ(info.messageCount, 4);
    EXPECT_STREQ(info.messageNames[0], "S1F1");
    EXPECT_EQ(info.messageSf[0], 0x8101);  // W: a reply is expected
    EXPECT_EQ(info.messageFlags[0], 0x9);
    EXPECT_STREQ(info.messageNames[1], "S1F2");
    EXPECT_EQ(info.messageSf[1], 0x0102);
    // The stream is in the high byte, the function in the low byte and the W-bit is 0x8000, so
    // 0x8211 is S2F17 with a reply expected.
    EXPECT_EQ(info.messageSf[2], 0x8211);
    EXPECT_EQ(info.sectionCount, 1);
    ASSERT_NE(info.lineCount, nullptr);
    // lineCount is a pointer, hence the null check before it. No script was given, so the count is
    // zero.
    EXPECT_EQ(*info.lineCount, 0);
    stopAndWait(0, &info);
    // The stop sets the list pointers to null, so names have to be read before it.
    EXPECT_EQ(info.messageNames, nullptr);
    EXPECT_EQ(info.stopFlags, 0u);
  }
}

// A serial line takes SDEVICE in place of HOST and PORT, and the link text joins the device with
// the line's role.
TEST_F(EngineStart, SimInfoOfASecsOneLine) {
  const std::string defs = writeDefs();
  const std::string ini = writeIni("HOST", {"SECSMODE=0x20", "SDEVICE=/dev/ttyS0"});
  SimInfo info{};
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail, &info), 0) << detail;
  EXPECT_EQ(info.flags, 0x20u);
  EXPECT_STREQ(info.sideText, "HOST:SECS-1");
  EXPECT_STREQ(info.linkText, "/dev/ttyS0:Master");
  stopAndWait(0, &info);
}

// Only sections that hold keys are listed, without DEFAULT and COMMON, and the lower-case [host]
// comes back as HOST. Five sections in the file therefore give two names.
TEST_F(EngineStart, SectionList) {
  // Sections host and EQUIP with keys, an empty one, DEFAULT and COMMON.
  std::string text = "[DEFAULT]\n";
  for (const auto& k : baseKeys()) text += k + "\n";
  text += "[host]\nSECSMODE=0x41\nHOST=127.0.0.1\nPORT=1\n[EMPTY]\n[EQUIP]\nSECSMODE=0x15\n"
          "[COMMON]\nX=1\n";
  writeFile(dir_ / "sections.ini", text);
  const std::string defs = writeDefs();
  int32_t detail = -5;
  ASSERT_EQ(ZRSAppInit(SETUP_HOST, &detail, (dir_ / "sections.ini").c_str(), defs.c_str(), nullptr,
                       nullptr, 0, nullptr, &Lines::display, nullptr),
            0)
      << detail;
  char names[8][kZRSAppNameSize];
  ASSERT_EQ(ZRSAppListIniSections(0, 8, names), 2);
  EXPECT_STREQ(names[0], "HOST");
  EXPECT_STREQ(names[1], "EQUIP");
  // The array was not initialised, so this empty string was written by the call: it ends the list
  // when there is room left.
  EXPECT_STREQ(names[2], "");
  // At most the count asked for.
  EXPECT_EQ(ZRSAppListIniSections(0, 1, names), 1);
}

TEST_F(EngineStart, SectionListOfTheSample) {
  // The sample condition file with its definitions, traces kept here.
  const fs::path samples = fs::path(PELMORA_TEST_DATA).parent_path().parent_path() / "samples";
  std::string ini = readFile(samples / "zrs.ini");
  // Stops here if the sample could not be read, since the edit below needs its text.
  ASSERT_FALSE(ini.empty());
  const auto at = ini.find("TRCDIR");
  ASSERT_NE(at, std::string::npos);
  // Replaces the first TRCDIR up to, but not including, its line end. If no newline follows, find
  // gives npos and replace cuts the length at the end of the text.
  ini.replace(at, ini.find('\n', at) - at, "TRCDIR   = " + (dir_ / "trace").string());
  writeFile(dir_ / "zrs.ini", ini);
  // The init below gets a null definition path, so the definitions have to be beside the condition
  // file before it runs.
  fs::copy_file(samples / "host.sml", dir_ / "host.sml");
  int32_t detail = -5;
  SimInfo info{};
  ASSERT_EQ(ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), nullptr, nullptr, nullptr,
                       0, &info, &Lines::display, nullptr),
            0)
      << detail;
  // The order is that of the file's sections, and SECSCOMMON counts as one, unlike COMMON in
  // SectionList. The ASSERT guards the indexing below.
  ASSERT_EQ(info.sectionCount, 5);
  const char* want[] = {"SECSCOMMON", "HOST", "EQUIP", "HOST-SECS1", "EQUIP-SECS1"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(info.sections[i], want[i]);
  EXPECT_STREQ(info.linkText, "127.0.0.1:5000");
  stopAndWait(0, &info);
}

TEST_F(EngineStart, ProgramListKeepsTheCursor) {
  // PROG and program both open a program, in either case, while a FUNC is not listed. Names keep
  // their case, and all eight lines count, the comment line included.
  writeFile(dir_ / "s.ssl",
            "// programs\nPROG A\n  PRINT x\nEND\nprogram b\nEND\nFUNC f\nEND\n");
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  const std::string defs = writeDefs();
  SimInfo info{};
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail, &info, "s.ssl"), 0) << detail;
  ASSERT_EQ(info.programCount, 2);
  EXPECT_STREQ(info.programs[0], "A");
  EXPECT_STREQ(info.programs[1], "b");
  EXPECT_EQ(*info.lineCount, 8);

  ScriptState* s = nullptr;
  ZRSAppGetContext(nullptr, &s);
  // Sets the cursor by hand to places inside the script, so that a listing which walked the lines
  // with the shared cursor and left it moved would be noticed.
  s->programLine = 2;
  s->currentLine = 3;
  s->nextLine = 3;
  char names[4][kZRSAppNameSize];
  EXPECT_EQ(ZRSAppListPrograms(0, 4, names), 2);
  // The limit also bounds the return value: two programs exist, but one is reported.
  EXPECT_EQ(ZRSAppListPrograms(0, 1, names), 1);
  EXPECT_EQ(s->programLine, 2);
  EXPECT_EQ(s->currentLine, 3);
  EXPECT_EQ(s->nextLine, 3);
  stopAndWait(0, &info);
}

// Both reloads act on the running engine and update the same record, so its counts and names are
// checked again after each.
TEST_F(EngineStart, Reloads) {
  writeFile(dir_ / "s.ssl", "PROG A\nEND\n");
  writeFile(dir_ / "t.ssl", "PROG X\nEND\nPROG Y\nEND\n");
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  const std::string defs = writeDefs();
  SimInfo info{};
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail, &info, "s.ssl"), 0) << detail;
  ASSERT_EQ(info.programCount, 1);

  // Script: refused while a program runs; a new path is taken against the
  // condition file's directory.
  ScriptState* s = nullptr;
  ZRSAppGetContext(nullptr, &s);
  // No program really runs; the flag alone makes the reload refuse. It has to be cleared again
  // before the next reload can succeed.
  s->running = 1;
  EXPECT_EQ(ZRSAppReloadScript(0, &info, "t.ssl"), E_BUSY);
  s->running = 0;
  EXPECT_EQ(ZRSAppReloadScript(0, &info, "t.ssl"), 0);
  EXPECT_EQ(info.programCount, 2);
  EXPECT_STREQ(info.programs[1], "Y");
  // A missing script gives -5 here, whereas a start with one returns E_NOENT and puts 5 in detail.
  // Reloading missing definitions, further down, does return E_NOENT.
  EXPECT_EQ(ZRSAppReloadScript(0, &info, "none.ssl"), -5);

  // Definitions: a second file replaces the table.
  writeDefs("more.sml", "S1F1 H W\nS1F2 E\n<L[0]>\nS1F3 H W\nS1F4 E\nS5F1 E W\n");
  EXPECT_EQ(ZRSAppReloadMessages(0, &info, "more.sml"), 0);
  // The first file gave four messages and this one has five, so a table that was added to instead
  // of replaced would show nine.
  EXPECT_EQ(info.messageCount, 5);
  EXPECT_STREQ(info.messageNames[4], "S5F1");
  EXPECT_EQ(ZRSAppReloadMessages(0, &info, "nothere.sml"), E_NOENT);
  stopAndWait(0, &info);
}

TEST_F(EngineStart, SwitchesAndAccessors) {
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  const std::string defs = writeDefs();
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_RESPONSE, ini, defs, &detail), 0);
  EXPECT_EQ(g_zrsApp.autoResponse.load(), 1);
  // This switch is stored the other way round: it is 1 because SETUP_DIRECTION_CHECK was not among
  // the start flags, and becomes 0 once that flag is set below.
  EXPECT_EQ(g_zrsApp.directionCheckOff.load(), 1);
  // -1 stands until ZRSAppSetDeviceId gives a number.
  EXPECT_EQ(g_zrsApp.primaryDevice.load(), -1);
  EXPECT_STREQ(g_zrsApp.section, "HOST");
  EXPECT_STREQ(g_zrsApp.sectionArg, "");
  // The flags replace the earlier set instead of adding to it: SETUP_AUTO_RESPONSE is left out, so
  // automatic response goes off. SETUP_HOST is passed again, and host stays 1.
  ZRSAppSetModes(SETUP_DIRECTION_CHECK | SETUP_LIST_TRACE | SETUP_HOST);
  EXPECT_EQ(g_zrsApp.autoResponse.load(), 0);
  EXPECT_EQ(g_zrsApp.directionCheckOff.load(), 0);
  EXPECT_EQ(g_zrsApp.listDump.load(), 1);
  EXPECT_EQ(g_zrsApp.host.load(), 1);
  ZRSAppSetDeviceId(7);
  EXPECT_EQ(g_zrsApp.primaryDevice.load(), 7);
  EXPECT_EQ(ZRSAppGetStatus(), 0);
  EXPECT_EQ(ZRSAppGetDevStatus(1), 0);
  EXPECT_EQ(ZRSAppGetDevStatus(99), E_NODEV);
}

}  // namespace

namespace {

using namespace enginetest;

// Runs the engine twice in console mode, first with the title "zrss" and then with another, and
// expects the start and stop lines from the second run only.
TEST_F(EngineStart, ConsoleTitleZrssHasNoBanners) {
  const std::string ini = writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1"});
  const std::string defs = writeDefs();
  int32_t detail = -5;
  std::strcpy(g_zrsAppConsoleTitle, "zrss");
  ASSERT_EQ(start(SETUP_HOST | SETUP_CONSOLE, ini, defs, &detail), 0) << detail;
  EXPECT_EQ(g_zrsApp.console.load(), 1);
  stopAndWait();
  std::strcpy(g_zrsAppConsoleTitle, "other");
  ASSERT_EQ(start(SETUP_HOST | SETUP_CONSOLE, ini, defs, &detail), 0) << detail;
  stopAndWait();
  // The title is a global that outlives this test, so it is emptied for the tests that follow.
  g_zrsAppConsoleTitle[0] = '\0';
  // Lines is not cleared between the two runs, so the count covers both; a banner from the first
  // run would make it 2.
  EXPECT_EQ(Lines::instance().count("Halvern Pelmora Started"), 1u);
  EXPECT_TRUE(Lines::instance().waitFor("Halvern Pelmora Stopped"));
  EXPECT_EQ(Lines::instance().count("Halvern Pelmora Stopped"), 1u);
}

}  // namespace

namespace {

using namespace enginetest;

// Log lines travel through the send queue: more than QUEREC / 2 of them
// without a pause of INTER0 ms make the writer pause INTER0 ms.
TEST_F(EngineStart, LogLinesArePacedByTheQueue) {
  // QUEREC=8 puts the limit at 4 lines, and the nine written below without a pause exceed it, so
  // at least one pause of 300 ms is due.
  const std::string ini =
      writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1", "QUEREC=8", "INTER0=300"});
  const std::string defs = writeDefs();
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail), 0) << detail;
  // The clock starts after the engine does, so only the log calls are timed. The check has a lower
  // bound only, so a slow machine cannot make it fail.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) ZRSAppLog(0x80, "line");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  // Pacing delays lines but must not drop them: all nine have to be displayed.
  EXPECT_EQ(Lines::instance().count(": line"), 9u);
}

}  // namespace
