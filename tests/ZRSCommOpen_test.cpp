// Opening and closing a connection: open modes and control models, queue
// and trace file names, the controller's start and end, and the console
// trace.
#include "ZRSComm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZRSCommTestUtil.h"

namespace {

using namespace commtest;

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

// True when line is a stamp "YYMMDD.HHMMSS.mmm:" (with the date) or
// "HHMMSS.mmm:" followed by text.
bool stamped(const std::string& line, bool withDate, const std::string& text) {
  const std::string shape = withDate ? "999999.999999.999:" : "999999.999:";
  if (line.size() != shape.size() + text.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, text) == 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class ZRSCommOpenTest : public CommTest {};

// ---------------------------------------------------------------------------
// Open modes

TEST_F(ZRSCommOpenTest, ModeZeroIsRefusedAndLeavesTheBlockClosed) {
  const std::string ini = writeIni("DEVID=1\n");
  Block acb = newBlock();
  EXPECT_EQ(ZRSCommOpen(acb.get(), 0, ini.c_str(), "host", nullptr, 0, nullptr, 0, nullptr, 0),
            E_INVAL);
  EXPECT_EQ(acb->op, 0u);
  EXPECT_EQ(acb->xerr, E_INVAL);
  EXPECT_EQ(acb->devid, nullptr);
  EXPECT_EQ(ZRSCommClose(acb.get(), 0), E_BADF);
}

TEST_F(ZRSCommOpenTest, ParametersOnlyReadsTheFileAndNothingElse) {
  fs::create_directories(dir_ / "defs");
  {
    std::ofstream sml(dir_ / "defs" / "m.sml");
    sml << "S1F1 W\nS1F2\n<L[0]>\n";
  }
  const std::string ini = writeIni("DEVID=1,2,3\nMDMSSG=defs/m.sml\n");
  const std::set<std::string> before = filesIn(dir_);
  const int threads = threadCount();
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenParamsOnly | kZRSOpenThread, ini.c_str(), "host",
                        nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(acb->op, kZRSBlockParams);
  EXPECT_EQ(acb->ndev, 3);
  // The definitions are loaded; no queue, trace or thread exists.
  EXPECT_EQ(acb->mdt[0].op, kZRSWTag);
  EXPECT_EQ(acb->mdt[0].cmssg, 2);
  EXPECT_EQ(filesIn(dir_), before);
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(controller().starts(), 0);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 2), 0);
  // Read again, the block gives back what the first read took.
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenParamsOnly, ini.c_str(), "host", nullptr, 0, nullptr,
                        0, nullptr, 0),
            0);
  EXPECT_EQ(acb->mdt[0].cmssg, 2);

  EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
  EXPECT_EQ(acb->devid, nullptr);
  EXPECT_EQ(acb->devst, nullptr);
  EXPECT_EQ(acb->devss, nullptr);
  EXPECT_NE(acb->mdt[0].op, kZRSWTag);
  EXPECT_EQ(acb->op, 0u);
}

TEST_F(ZRSCommOpenTest, QueueModeAndModelMustFit) {
  struct Case {
    const char* keys;
    uint32_t model;
  };
  const Case cases[] = {
      {"DEVID=1\nQUEMODE=0xB0\n", kZRSOpenAttach},
      {"DEVID=1\nQUEMODE=0xB0\n", kZRSOpenProgram},
      {"DEVID=1\nQUEMODE=0x80\n", kZRSOpenAttach},
      {"DEVID=1\nQUEMODE=0xC0\n", kZRSOpenThread},
      {"QUEMODE=0xB0\n", kZRSOpenThread},
      {"DEVID=1\n", 0},
  };
  for (const Case& c : cases) {
    const std::string ini = writeIni(c.keys);
    Block acb = newBlock();
    EXPECT_EQ(ZRSCommOpen(acb.get(), c.model, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                          nullptr, 0),
              E_INVAL)
        << c.keys << c.model;
    EXPECT_EQ(acb->op, 0u) << c.keys;
    EXPECT_EQ(controller().starts(), 0);
  }
  // Without any device ID the open works when DEVMODE says so.
  const std::string ini = writeIni("DEVMODE=0x1801\nQUEMODE=0x30\n");
  Block acb = newBlock();
  EXPECT_EQ(ZRSCommOpen(acb.get(), kZRSOpenAttach, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
}

TEST_F(ZRSCommOpenTest, MissingConditionFileIsENOENT) {
  Block acb = newBlock();
  const std::string missing = (dir_ / "none.ini").string();
  EXPECT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, missing.c_str(), "host", nullptr, 0, nullptr,
                        0, nullptr, 0),
            E_NOENT);
  EXPECT_EQ(acb->op, 0u);
  EXPECT_EQ(acb->xerr, E_NOENT);
}

// ---------------------------------------------------------------------------
// The definition file

// A definition file that is given but loads nothing, or overflows a table,
// fails the open with the load's result and is named on the error trace;
// lines skipped by a load are counted there in one line, whatever the
// trace levels. The default TRCTTYPE (no definition names) is used
// throughout: the controller loads no table of its own.
TEST_F(ZRSCommOpenTest, BrokenDefinitionFileIsReported) {
  std::string garbage;
  for (int i = 0; i < 2000; ++i) garbage += "garbage line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string keys;       // besides DEVID and MDMSSG=defs.sml
    std::string defs;       // defs.sml; null text: no file at all
    bool write;
    int32_t result;         // of the open
    std::string skipped;    // the count line's number, empty when none
  } const cases[] = {
      {"garbage only", "", garbage, true, E_NOENT, "2000"},
      {"message table full", "MDMXMSSG=1\n", "S1F1 W\nS1F2\n", true, -942, ""},
      {"message-item table full", "MDMXMITEM=1\n", "S1F3 W\n<L[1]\n<U4[1]SVID>\n", true, -943, ""},
      {"value pool full", "MDMXPOOL=4\n", "S1F3 W\n<A[8]N ABCDEFGH>\n", true, -944, ""},
      {"full after skipped lines", "MDMXMSSG=1\n", "junk\nS1F1 W\nS1F2\n", true, -942, "1"},
      {"no such file", "", "", false, E_NOENT, ""},
      {"an empty file", "", "", true, E_NOENT, ""},
      {"some lines skipped", "", "S1F1 W\njunk\nmore junk\nS1F2\n<L[0]>\n", true, 0, "2"},
      {"a sound file", "", "S1F1 W\nS1F2\n<L[0]>\n", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint32_t mode : {uint32_t{kZRSOpenThread}, kZRSOpenParamsOnly | kZRSOpenThread}) {
      SCOPED_TRACE(mode);
      controller().reset();
      fs::remove(dir_ / "defs.sml");
      fs::remove(dir_ / "th0001e.trc");
      if (c.write) std::ofstream(dir_ / "defs.sml") << c.defs;
      const std::string ini = writeIni("DEVID=1\nMDMSSG=defs.sml\n" + c.keys);
      Block acb = newBlock();
      EXPECT_EQ(ZRSCommOpen(acb.get(), mode, ini.c_str(), "host", nullptr, 0, nullptr, 0, nullptr, 0),
                c.result);
      if (c.result < 0) {
        EXPECT_EQ(acb->op, 0u);
        EXPECT_EQ(acb->xerr, c.result);
        EXPECT_EQ(acb->devid, nullptr);
        EXPECT_EQ(controller().starts(), 0);
      } else {
        EXPECT_EQ(acb->mdt[0].op, kZRSWTag);
        EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
      }
      const std::string errors = readFile(dir_ / "th0001e.trc");
      const std::string failure = "[ERROR] SECS Message define file initialize error (" +
                                  (dir_ / "defs.sml").string() + " .. " + std::to_string(c.result) + ")";
      EXPECT_EQ(errors.find(failure) != std::string::npos, c.result < 0) << errors;
      const std::string count = "SECS Message define file (" + (dir_ / "defs.sml").string() + "): lines skipped: ";
      const std::size_t at = errors.find(count);
      if (c.skipped.empty()) {
        EXPECT_EQ(at, std::string::npos) << errors;
      } else {
        ASSERT_NE(at, std::string::npos) << errors;
        EXPECT_EQ(errors.substr(at + count.size(), c.skipped.size() + 1), c.skipped + "\r");
        EXPECT_EQ(errors.find(count, at + 1), std::string::npos) << "one line only";
      }
    }
  }

  // No definition file named: nothing to load and nothing to report.
  const std::string ini = writeIni("DEVID=1\n");
  Block acb = newBlock();
  fs::remove(dir_ / "th0001e.trc");
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_NE(acb->mdt[0].op, kZRSWTag);
  EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
  EXPECT_FALSE(fs::exists(dir_ / "th0001e.trc"));
}

// ---------------------------------------------------------------------------
// File names

TEST_F(ZRSCommOpenTest, FileQueuesAndUserTraceAreNamedBySideAndFirstId) {
  struct Case {
    const char* keys;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"SECSMODE=1\nDEVID=0x1a,2\n",
       {"qh001ar.zrq", "qh001as.zrq", "qh001ac.zrq", "th001au.trc"}},
      {"SECSMODE=1\nDEVID=1\n", {"qh0001r.zrq", "qh0001s.zrq", "qh0001c.zrq", "th0001u.trc"}},
      {"SECSMODE=0x11\nDEVID=0xBEEF\n",
       {"qebeefr.zrq", "qebeefs.zrq", "qebeefc.zrq", "tebeefu.trc"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "q");
    fs::create_directories(dir_ / "q");
    const std::string ini = writeIni(std::string(c.keys) + "QUEMODE=0x30\nQUEDIR=q\nTRCDIR=q\n");
    Block acb = newBlock();
    ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenAttach, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                          nullptr, 0),
              0)
        << c.keys;
    for (const std::string& f : c.files) {
      EXPECT_TRUE(fs::is_regular_file(dir_ / "q" / f)) << c.keys << f;
    }
    EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
    EXPECT_EQ(acb->op, 0u);
    EXPECT_EQ(controller().starts(), 0);
  }
}

TEST_F(ZRSCommOpenTest, NoUserTraceWithoutTrcuout) {
  const std::string ini = writeIni("DEVID=1\nTRCUOUT=0\nQUEMODE=0x30\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenAttach, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
  EXPECT_FALSE(fs::exists(dir_ / "th0001u.trc"));
  EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
}

TEST(ZRSLibNames, QueueAndTraceNames) {
  struct Case {
    bool queue;
    int32_t kind;
    int32_t side;
    int32_t id;
    const char* dir;
    const char* want;
  };
  const Case cases[] = {
      {true, 0, 0, 0x1a, "/d", "/d/qh001ar.zrq"},
      {true, 1, 0, 0x1a, "/d/", "/d/qh001as.zrq"},
      {true, 2, 1, 1, "", "qe0001c.zrq"},
      {true, 3, 0, 1, "x", "x/qh0001s.zrq"},
      {true, 4, 0, 1, "x", "x/qh0001u.zrq"},
      {true, 5, 0, 1, "x", "x/qh0001w.zrq"},
      {true, 6, 0, 1, "x", "x/qh0001 .zrq"},
      {true, 10, 2, 0x12345, "x", "x/qh2345c.zrq"},
      {false, 0, 0, 1, "t", "t/th0001t.trc"},
      {false, 1, 1, 0xfffe, "t", "t/tefffee.trc"},
      {false, 2, 0, 0, "t", "t/th0000p.trc"},
      {false, 7, 0, 1, "t", "t/th0001u.trc"},
  };
  for (const Case& c : cases) {
    char out[64];
    const int rc = c.queue ? ZRSLibQueueName(c.kind, c.side, c.id, c.dir, out, sizeof out)
                           : ZRSLibTraceName(c.kind, c.side, c.id, c.dir, out, sizeof out);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(out, c.want) << c.kind;
  }
  char small[8];
  ZRSLibQueueName(0, 0, 1, "/long/dir", small, sizeof small);
  EXPECT_EQ(std::strlen(small), 7u);
}

// ---------------------------------------------------------------------------
// An open block

TEST_F(ZRSCommOpenTest, SecondOpenOfAnOpenBlockIsBusyAndTouchesNothing) {
  const std::string ini = writeIni("DEVID=1\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
  // The controller polls the block's queues meanwhile, under their locks:
  // the copies hold them too.
  const auto bytes = [&acb] {
    const ZRQueueLockGuard r(&acb->qr), s(&acb->qs), c(&acb->qc);
    const auto* first = reinterpret_cast<const uint8_t*>(acb.get());
    return std::vector<uint8_t>(first, first + sizeof *acb);
  };
  const std::vector<uint8_t> before = bytes();
  EXPECT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            E_BUSY);
  const std::vector<uint8_t> after = bytes();
  EXPECT_TRUE(before == after);
  EXPECT_TRUE(controller().running());
  EXPECT_EQ(controller().starts(), 1);

  EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
  EXPECT_FALSE(controller().running());
}

TEST_F(ZRSCommOpenTest, ControllerThreadGetsPathSectionAndQueuesAndEndsAtClose) {
  struct Case {
    const char* secsmode;
    std::vector<uint8_t> requests;  // the close's requests, in order
    int32_t stateAfterOpen;
  };
  const Case cases[] = {
      {"1", {kQueueReqSeparate, kQueueReqTerminate}, 0},  // HSMS
      {"0", {kQueueReqTerminate}, 3},                     // SECS-I: open at once
  };
  for (const Case& c : cases) {
    controller().reset();
    // Commas and blanks in the path and the section reach the controller whole.
    const std::string ini =
        writeIni(std::string("DEVID=1\nSECSMODE=") + c.secsmode + "\n", "a, b/zrs,1.ini", "SECT,2");
    Block acb = newBlock();
    ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "sect,2", nullptr, 0, nullptr,
                          0, nullptr, 0),
              0);
    ASSERT_TRUE(waitUntil([] { return controller().running(); }));
    EXPECT_EQ(controller().ini(), ini);
    EXPECT_EQ(controller().sect(), "sect,2");
    EXPECT_EQ(controller().api(), acb.get());
    EXPECT_EQ(acb->xstat, c.stateAfterOpen);
    EXPECT_EQ(acb->xmode, kZRSOpenThread);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
    // The controller's reply ended the wait, well before the close's 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(controller().ends(), 1);
    std::vector<uint8_t> codes;
    for (const QueueMessage& r : controller().requests()) codes.push_back(r.code);
    EXPECT_EQ(codes, c.requests) << c.secsmode;
    EXPECT_EQ(acb->op, 0u);
  }
}

TEST_F(ZRSCommOpenTest, OpenCloseCyclesLeaveNoThreadOrDescriptor) {
  const std::string ini = writeIni("DEVID=1\n");
  // A thread sanitizer starts a thread of its own with the process's first
  // thread and keeps it: one started and joined first leaves it out of the count.
  std::thread([] {}).join();
  const int threads = threadCount();
  const int fds = fdCount();
  const auto onRecv = [](intptr_t, CallbackRecord*) -> int32_t { return 0; };
  const auto onSend = [](intptr_t, CallbackRecord*) {};
  for (int i = 0; i < 4; ++i) {
    Block acb = newBlock();
    ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", onRecv, 1, onSend, 2,
                          nullptr, 0),
              0);
    EXPECT_EQ(acb->sexec, 3u);
    EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
    EXPECT_EQ(acb->sexec, 0u);
  }
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; })) << threadCount();
  EXPECT_EQ(fdCount(), fds);
}

// A controller that does not end in time: the close reports it and frees
// nothing that the controller still uses; a later close finishes.
TEST_F(ZRSCommOpenTest, CloseWithAControllerThatDoesNotEnd) {
  const std::string ini = writeIni("DEVID=1\n");
  const int handle = ZRSCommHOpen(kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                                  nullptr, 0);
  ASSERT_GT(handle, 0);
  ControlBlock* acb = static_cast<ControlBlock*>(ZRSCommHandleBlock(0, handle));
  ASSERT_TRUE(waitUntil([] { return controller().running(); }));
  controller().hold(true);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRSCommHClose(handle, 0), E_TIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  // The block, its queues and its handle are still there.
  EXPECT_EQ(ZRSCommHandleBlock(0, handle), acb);
  EXPECT_EQ(acb->op, kZRSWTag);
  EXPECT_TRUE(ZRQueueIsOpen(&acb->qc));
  // Neither the block nor a new open may start a second controller on it.
  EXPECT_EQ(ZRSCommOpen(acb, kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            E_BUSY);

  controller().hold(false);
  ASSERT_TRUE(waitUntil([] { return !controller().running(); }));
  EXPECT_EQ(ZRSCommHClose(handle, 0), 0);
  EXPECT_EQ(ZRSCommHandleBlock(0, handle), nullptr);
  EXPECT_EQ(controller().starts(), 1);
}

// ---------------------------------------------------------------------------
// The separate controller program

// The program is started by its absolute path (a bare name lies beside the
// running program) with the path and the section as two arguments, however
// they read.
TEST_F(ZRSCommOpenTest, ControlProgramGetsPathAndSectionAsArguments) {
  const std::string args = (dir_ / "sub dir, 1" / "zrsc.args").string();
  const std::string ini = writeIni("DEVID=1\nQUEMODE=0x30\n", "sub dir, 1/zrs.ini", "A,B");
  for (const char* program : {PELMORA_BINARY_DIR "/zrsc_args", "zrsc_args"}) {
    fs::remove(args);
    ZRSCommSetProgram(program);
    Block acb = newBlock();
    ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenProgram, ini.c_str(), "a,b", nullptr, 0, nullptr,
                          0, nullptr, 0),
              0)
        << program;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(args); })) << program;
    EXPECT_EQ(readFile(args), ini + '\0' + "a,b" + '\0');

    // The test answers for the program: the close reply ends the close's wait.
    ZRQueueContext results{};
    char name[300];
    ZRSLibQueueName(2, 0, 1, dir_.c_str(), name, sizeof name);
    ASSERT_EQ(ZRQSendOpen(&results, 0x30, name, 64, 16), 0);
    QueueMessage reply;
    ZRSQueueMsgMakeCloseReply(reply);
    const std::vector<uint8_t> entry = encode(reply);
    ASSERT_GT(ZRQSendRecord(&results, 0, entry.data(), static_cast<int32_t>(entry.size())), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the reply, not the 10 s limit
    ZRQSendClose(&results, 0);
  }
  ZRSCommSetProgram("zrsc");
}

TEST_F(ZRSCommOpenTest, MissingControlProgramIsAClearError) {
  const std::string ini = writeIni("DEVID=1\nQUEMODE=0x30\n");
  const std::string missing = (dir_ / "no-zrsc").string();
  ZRSCommSetProgram(missing.c_str());
  Block acb = newBlock();
  EXPECT_EQ(ZRSCommOpen(acb.get(), kZRSOpenProgram, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            E_NOENT);
  EXPECT_EQ(acb->op, 0u);
  EXPECT_NE(userTrace().find("[ERROR] ZRSCommOpen: the control program " + missing +
                             " cannot be started (-2): no such file"),
            std::string::npos);
  ZRSCommSetProgram("zrsc");
}

TEST(ZRSCommSetProgram, KeepsSixtyThreeCharacters) {
  char name[128];
  ZRSCommSetProgram(nullptr);
  EXPECT_STREQ(ZRSCommGetProgram(name, sizeof name), "zrsc");
  const std::string longName(70, 'p');
  ZRSCommSetProgram(longName.c_str());
  EXPECT_EQ(std::string(ZRSCommGetProgram(name, sizeof name)), longName.substr(0, 63));
  ZRSCommSetProgram("zrsc");
}

// ---------------------------------------------------------------------------
// The user trace and the console trace

TEST_F(ZRSCommOpenTest, UserTraceHasTheBannersAndResources) {
  const std::string ini = writeIni("DEVID=1\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread | 0x20000, ini.c_str(), "host", nullptr, 0,
                        nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(acb->xapp, 2u);
  EXPECT_EQ(ZRSCommClose(acb.get(), 0), 0);
  const std::string trace = userTrace();
  // The banner names this build's pointer width.
  const std::string banner = ":CT:ZR-Project SECS/HSMS Communication library [ZRS:20.090(" +
                             std::to_string(sizeof(void*) * 8) + "bit) DATE:200901.0905 by ";
  for (const char* text :
       {banner.c_str(), "] Start\r\n", "  File:" , ".  Sect:host.  Mode:0x20002\r\n", "  Resource for process :0x",
        "  Resource for W-result:0x", "  Resource for trace   :0x", "  Queue for receive    :",
        "  Queue for send result:", "  For ZRS control thread   [ZRSCCBProc(", "] Stop\r\n\r\n\r\n",
        "CommClose  4.90 Concluded .. req:127  rtn:"}) {
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  }
}

TEST_F(ZRSCommOpenTest, ConsoleTraceKeepsTheFileOfItsFirstWrite) {
  const std::string ini = writeIni("DEVID=1\nSECSMODE=0x11\n", "e/zrs.ini");
  Block acb = newBlock();
  ASSERT_EQ(ZRSLibReadParam(acb.get(), ini.c_str(), "host"), 0);

  EXPECT_EQ(ZRSLibPrint(acb.get(), 0x10, "none %d", 1), 0);  // neither bit: nothing
  EXPECT_FALSE(fs::exists(dir_ / "e" / "ZRSTraceE.trc"));
  {
    std::ofstream old(dir_ / "e" / "ZRSTraceE.trc");
    old << "from an earlier run\n";
  }
  ZRSLibPrint(acb.get(), kZRSPrintFile | kZRSPrintFormat, "first %d", 1);
  const char* plain = "second 100% plain";  // without 0x10 the text is not a format
  ZRSLibPrint(nullptr, kZRSPrintFile, plain);
  ZRSLibPrint(acb.get(), kZRSPrintFile | kZRSPrintFormat, "third\n");
  const std::string text = readFile(dir_ / "e" / "ZRSTraceE.trc");
  const std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(stamped(lines[0], true, "first 1")) << text;
  EXPECT_TRUE(stamped(lines[1], true, "second 100% plain")) << text;
  EXPECT_TRUE(stamped(lines[2], true, "third")) << text;
  EXPECT_EQ(text.back(), '\n');
  // The write without a block went to the file chosen first, not to the
  // current directory's console trace (which other tests of the same build
  // directory may have written).
  EXPECT_EQ(readFile("ZRSTrace.trc").find("second 100% plain"), std::string::npos);

  // Stamps without the date.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  ASSERT_NE(memory, nullptr);
  const int n = ZRSLibPrintStamp(memory, 0, "short");
  std::fclose(memory);
  const std::string line(buffer, size);
  std::free(buffer);
  EXPECT_EQ(n, static_cast<int>(line.size()));
  ASSERT_EQ(line.back(), '\n');
  EXPECT_TRUE(stamped(line.substr(0, line.size() - 1), false, "short")) << line;
  ZRSCommFree(nullptr);
  acb->op = kZRSBlockParams;  // the close frees the lists the reader made
}

}  // namespace
