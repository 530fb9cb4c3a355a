// The controller's frame: open and close of its block, the control thread
// with its start record, the timer loop with the condition-file check, the
// definition table of the trace, and the daily removal of old files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ContTestUtil.h"
#include "ZRSComm.h"
#include "ZRSMDMssg.h"
#include "ZRWDate.h"
#include "ZRWThread.h"
#include "ZRWTime.h"
#include "ZRWTrace.h"

namespace {

using namespace conttest;

// The limit of a wait for an event: generous, as a loaded machine running
// the tests under a thread sanitizer stalls a thread for seconds now and then.
constexpr int kWaitMs = 20000;
// A close that waits neither for a long timer period nor for the
// interface's 10-second limit ends well within this.
constexpr auto kPromptly = std::chrono::seconds(8);
constexpr int64_t kDay = 86400;

// A block owned by the test, closed at the end whatever happened.
struct Block {
  Block() : acb(static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)))) {}
  ~Block() {
    ContClose(acb);
    std::free(acb);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ControlBlock* acb;
};

// Sets the modification time of path (a symbolic link itself with link).
void setAge(const fs::path& path, int64_t secondsAgo, bool link = false) {
  const int64_t t = ZRWTimeNow() - secondsAgo;
  timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

void touch(const fs::path& path, int64_t secondsAgo = 0) {
  fs::create_directories(path.parent_path());
  writeFile(path, "x\n");
  setAge(path, secondsAgo);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A condition file for a SECS-I line on a device nobody opens here, with
// private memory queues shared with the test (the block is opened by
// ContOpen directly).
std::string writeIni(const fs::path& dir, const std::vector<std::string>& more,
                     const std::string& section = "HOST") {
  std::vector<std::string> keys;
  // DEVID lines add up: only the last list given is kept here.
  const bool ownIds = std::any_of(more.begin(), more.end(), [](const std::string& k) { return k.rfind("DEVID=", 0) == 0; });
  for (const auto& k : baseKeys()) {
    if (!ownIds || k.rfind("DEVID=", 0) != 0) keys.push_back(k);
  }
  keys.push_back("SECSMODE=0x20");
  keys.push_back("SDEVICE=" + (dir / "no-tty").string());
  keys.insert(keys.end(), more.begin(), more.end());
  const fs::path ini = dir / "zrs.ini";
  writeFile(ini, iniText(keys, section));
  return ini.string();
}

// ---------------------------------------------------------------------------
// Open and close

TEST(ContOpen, RefusalsAndBusyBlock) {
  TempDir dir;
  Controller queues;  // only its queue contexts
  ASSERT_TRUE(queues.openQueues());
  Block b;

  EXPECT_EQ(ContOpen(b.acb, 0, (dir.path() / "missing.ini").c_str(), "HOST", queues.qr(), queues.qs(),
                     queues.qc()),
            E_NOENT);
  EXPECT_EQ(b.acb->op, kZRSBlockFree);

  // Shared in-process queues need the application's three contexts.
  const std::string ini = writeIni(dir.path(), {});
  EXPECT_EQ(ContOpen(b.acb, 0, ini.c_str(), "HOST", queues.qr(), nullptr, queues.qc()), E_FAULT);
  EXPECT_EQ(b.acb->op, kZRSBlockFree);
  EXPECT_EQ(b.acb->xerr, E_FAULT);
  const std::string trace = readFile(dir.path() / "th0001t.trc");
  EXPECT_NE(trace.find("] Start"), std::string::npos);
  EXPECT_NE(trace.find("] Stop"), std::string::npos);

  // An open block is left exactly as it is by a second open.
  ASSERT_EQ(ContOpen(b.acb, 0, ini.c_str(), "HOST", queues.qr(), queues.qs(), queues.qc()), 0);
  EXPECT_EQ(b.acb->op, kZRSWTag);
  EXPECT_EQ(b.acb->pqs, queues.qs());  // the application's own context, not a copy
  const int32_t fd = b.acb->trct.fd;
  const int32_t step = b.acb->xeps0;
  b.acb->xerr = 123;
  EXPECT_EQ(ContOpen(b.acb, 0, ini.c_str(), "HOST", queues.qr(), queues.qs(), queues.qc()), E_BUSY);
  EXPECT_EQ(b.acb->op, kZRSWTag);
  EXPECT_EQ(b.acb->trct.fd, fd);
  EXPECT_EQ(b.acb->xeps0, step);
  EXPECT_EQ(b.acb->xerr, 123);

  EXPECT_EQ(ContClose(b.acb), 0);
  EXPECT_EQ(b.acb->op, kZRSBlockFree);
  EXPECT_EQ(ContClose(b.acb), E_BADF);
  // The close reply is in queue c, once.
  auto reply = queues.result(kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, kQueueResultClose);
  EXPECT_EQ(reply->result, 0);
  EXPECT_EQ(reply->length, 0u);
  EXPECT_FALSE(queues.result(0));
  EXPECT_EQ(ContThreadMain("not a number", 0), E_BADF);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b.acb)));
  EXPECT_EQ(ContThreadMain(text, 1), E_BADF);
}

// File queues: named by side and first device ID, and queue s emptied of
// what an earlier run left.
TEST(ContOpen, FileQueuesNamedAndSendQueueEmptied) {
  TempDir dir;
  const std::string ini = writeIni(dir.path(), {"QUEMODE=0x30", "DEVID=0x1a", "QUEDIR=queues"});
  fs::create_directories(dir.path() / "queues");
  const std::string sName = (dir.path() / "queues" / "qh001as.zrq").string();
  {
    ZRQueueContext q{};
    ASSERT_EQ(ZRQSendOpen(&q, 0x30, sName.c_str(), 1024, 64), 0);
    for (int i = 0; i < 3; ++i) ASSERT_GT(ZRQSendRecord(&q, 0, "left over", 9), 0);
    ZRQSendClose(&q, 0);
  }
  Block b;
  ASSERT_EQ(ContOpen(b.acb, 0, ini.c_str(), "HOST", nullptr, nullptr, nullptr), 0);
  for (const char* name : {"qh001ar.zrq", "qh001as.zrq", "qh001ac.zrq"}) {
    EXPECT_TRUE(present(dir.path() / "queues" / name)) << name;
  }
  char buffer[64];
  EXPECT_EQ(ZRQRecvRecord(b.acb->pqs, 0, buffer, sizeof buffer, nullptr), kZRQErrEmpty);
  EXPECT_EQ(b.acb->pqown, b.acb->pqs);
  EXPECT_EQ(ContClose(b.acb), 0);
}

// ---------------------------------------------------------------------------
// Definition table of the communication trace

TEST(ContDefinitions, LoadedOnceFailureReportedOnce) {
  TempDir dir;
  Controller queues;
  ASSERT_TRUE(queues.openQueues());
  struct Case {
    const char* name;
    std::string keys;
    bool loaded;
    std::size_t errors;
  } cases[] = {
      {"names off", "TRCTTYPE=0x1", false, 0},
      {"missing file", "TRCTTYPE=0x81", false, 1},
      {"good file", "TRCTTYPE=0x81", true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    std::vector<std::string> keys = {c.keys};
    keys.push_back(c.loaded ? std::string("MDMSSG=") + PELMORA_TEST_DATA "/defs/all_forms.sml"
                            : "MDMSSG=nothing-here.sml");
    const std::string ini = writeIni(run.path(), keys);
    Block b;
    ASSERT_EQ(ContOpen(b.acb, 0, ini.c_str(), "HOST", queues.qr(), queues.qs(), queues.qc()), 0);
    MDMssgTable(0, b.acb);
    MDMssgTable(1, b.acb);
    MDMssgTable(1, b.acb);
    EXPECT_EQ(ZRSMDMssgCheckTag(&b.acb->mdt[1]) == 0, c.loaded);
    MDMssgTable(9, b.acb);
    EXPECT_NE(ZRSMDMssgCheckTag(&b.acb->mdt[1]), 0);
    ContClose(b.acb);
    const std::string errors = readFile(run.path() / "th0001e.trc");
    EXPECT_EQ(countOf(errors, "SECS Message define file initialize error"), c.errors);
    const std::string comm = readFile(run.path() / "th0001t.trc");
    EXPECT_EQ(countOf(comm, "SECS Message define file initialized ("), c.loaded ? 1u : 0u);
    while (queues.result(0)) {
    }
  }
}

// ---------------------------------------------------------------------------
// Housekeeping

struct Tree {
  fs::path trc;
  fs::path que;
};

class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queues_.openQueues());
    tree_.trc = dir_.path() / "trc";
    tree_.que = dir_.path() / "que";
    fs::create_directories(tree_.trc);
    fs::create_directories(tree_.que);
  }

  // Opens a block on the tree and runs one housekeeping pass.
  void pass(const std::vector<std::string>& keys, int32_t xfd = -1) {
    std::vector<std::string> all = {"TRCDIR=trc", "QUEDIR=que", "TRCPOUT=2"};
    all.insert(all.end(), keys.begin(), keys.end());
    const std::string ini = writeIni(dir_.path(), all);
    ASSERT_EQ(ContOpen(block_.acb, 0, ini.c_str(), "HOST", queues_.qr(), queues_.qs(), queues_.qc()), 0);
    if (xfd >= 0) block_.acb->xfd = xfd;
    EXPECT_EQ(ContTimeProceeding(block_.acb), 0);
    ContClose(block_.acb);
  }

  TempDir dir_;
  Tree tree_;
  Controller queues_;
  Block block_;
};

TEST_F(Housekeeping, FlatNamesRemoveOnlyOldRegularClosedFiles) {
  const int64_t old = 10 * kDay;
  touch(tree_.trc / "tx0001t.trc", old);          // removed
  touch(tree_.trc / "tx0002t.trc");               // too new
  touch(tree_.trc / "notes.txt", old);            // not a trace name
  touch(tree_.trc / "target.log", old);
  fs::create_symlink(tree_.trc / "target.log", tree_.trc / "tx0003t.trc");
  setAge(tree_.trc / "tx0003t.trc", old, true);   // a link: neither it nor its target
  fs::create_directories(tree_.trc / "tx0005t.trc");
  setAge(tree_.trc / "tx0005t.trc", old);         // a directory
  touch(tree_.que / "qh0001r.zrq.000001", old);  // removed
  touch(tree_.que / "qh0001r.zrq.000002");       // too new
  touch(tree_.trc / "qh0001r.zrq.000003", old);  // overflow files live in QUEDIR only

  // A trace that still writes its file keeps it, however old it looks.
  TraceHandle open{};
  ZRWTraceSetDefaults(tree_.trc.c_str(), 2, 0, 0, 0);
  ASSERT_EQ(ZRWTraceOpen(&open, 0, (tree_.trc / "tx0004t.trc").c_str(), nullptr, 0), 0);
  setAge(tree_.trc / "tx0004t.trc", old);

  pass({"TRCDELDAY=-7", "INTER3=1"});
  ZRWTraceClose(&open);

  EXPECT_FALSE(present(tree_.trc / "tx0001t.trc"));
  EXPECT_TRUE(present(tree_.trc / "tx0002t.trc"));
  EXPECT_TRUE(present(tree_.trc / "notes.txt"));
  EXPECT_TRUE(present(tree_.trc / "tx0003t.trc"));
  EXPECT_TRUE(present(tree_.trc / "target.log"));
  EXPECT_TRUE(present(tree_.trc / "tx0004t.trc"));
  EXPECT_TRUE(present(tree_.trc / "tx0005t.trc"));
  EXPECT_FALSE(present(tree_.que / "qh0001r.zrq.000001"));
  EXPECT_TRUE(present(tree_.que / "qh0001r.zrq.000002"));
  EXPECT_TRUE(present(tree_.trc / "qh0001r.zrq.000003"));
  const std::string p = readFile(tree_.trc / "th0001p.trc");
  EXPECT_NE(p.find("Remove old file before"), std::string::npos);
  EXPECT_NE(p.find("tx0001t.trc]"), std::string::npos);
}

TEST_F(Housekeeping, DailySubdirectories) {
  const int64_t old = 10 * kDay;
  touch(tree_.trc / "240101" / "tx0001t.trc", old);  // all old: file and directory go
  setAge(tree_.trc / "240101", old);
  touch(tree_.trc / "240102" / "tx0001t.trc", old);  // one old, one new: the directory stays
  touch(tree_.trc / "240102" / "tx0002t.trc");
  touch(dir_.path() / "elsewhere" / "tx0001t.trc", old);
  fs::create_directory_symlink(dir_.path() / "elsewhere", tree_.trc / "240103");
  touch(tree_.trc / "tx0009t.trc", old);  // not in a dated directory: not this mode's name

  pass({"TRCDELDAY=-7", "TRCTOUT=0x12"});

  EXPECT_FALSE(present(tree_.trc / "240101"));
  EXPECT_FALSE(present(tree_.trc / "240102" / "tx0001t.trc"));
  EXPECT_TRUE(present(tree_.trc / "240102" / "tx0002t.trc"));
  EXPECT_TRUE(present(tree_.trc / "240103"));
  EXPECT_TRUE(present(dir_.path() / "elsewhere" / "tx0001t.trc"));
  EXPECT_TRUE(present(tree_.trc / "tx0009t.trc"));
}

// When a removal runs: never with TRCDELDAY 0; with a positive TRCDELDAY not
// on the day the controller starts after TRCDELTIME, but on the next; at once
// with a negative one. Only files older than the limit go.
TEST_F(Housekeeping, WhenRemovalRuns) {
  struct Case {
    const char* keys;
    int32_t xfd;  // -1: as the open set it
    bool removesOld;
  } cases[] = {
      {"TRCDELDAY=0", -1, false},
      {"TRCDELDAY=-7", -1, true},
      {"TRCDELDAY=7", -1, false},
      {"TRCDELDAY=7", 1, true},  // a day already behind us
      {"TRCDELDAY=12", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " xfd=" + std::to_string(c.xfd));
    touch(tree_.trc / "tx0001t.trc", 10 * kDay);
    touch(tree_.trc / "tx0002t.trc", 5 * kDay);
    const int32_t xfd = c.xfd < 0 ? -1 : ZRWDateDaysToYYYYMMDD(ZRWDateToday() - c.xfd);
    pass({c.keys, "TRCDELTIME=0"}, xfd);
    EXPECT_EQ(present(tree_.trc / "tx0001t.trc"), !c.removesOld);
    EXPECT_TRUE(present(tree_.trc / "tx0002t.trc"));
  }
}

// ---------------------------------------------------------------------------
// The whole controller

// INTER3 1 and TRCDELDAY -7: the first cycle removes the old files and reads
// the condition file; a later change of the file is picked up within INTER3,
// and the process trace then takes its own size limit.
TEST(ContMainLoop, HousekeepingAndConditionFileChange) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  TempDir dir;
  touch(dir.path() / "th0009t.trc", 10 * kDay);
  touch(dir.path() / "qh0001s.zrq.000004", 10 * kDay);
  std::vector<std::string> keys = baseKeys();
  keys.insert(keys.end(), {"SECSMODE=0x20", std::string("SDEVICE=") + pair.a(), "INTER3=1", "TRCDELDAY=-7",
                           "TRCTSIZE=700000", "TRCPSIZE=900000", "TRCTLEVEL=10"});
  const fs::path ini = dir.path() / "zrs.ini";
  writeFile(ini, iniText(keys));
  setAge(ini, 60);

  Controller ctl;
  ASSERT_TRUE(ctl.start(ini.string()));
  const fs::path ptrace = dir.path() / "th0001p.trc";
  EXPECT_TRUE(waitFor([&] { return !present(dir.path() / "th0009t.trc"); }, kWaitMs));
  EXPECT_TRUE(waitFor([&] { return !present(dir.path() / "qh0001s.zrq.000004"); }, kWaitMs));
  ASSERT_TRUE(waitFor([&] { return countOf(readFile(ptrace), "Get parameters from") == 1; }, kWaitMs));

  keys.push_back("TRCTLEVEL=11");
  writeFile(ini, iniText(keys));
  setAge(ini, 0);
  EXPECT_TRUE(waitFor([&] { return countOf(readFile(ptrace), "Get parameters from") == 2; }, 1000 + kWaitMs));
  // The dump of the configuration into the communication trace ends the reload.
  ASSERT_TRUE(waitFor([&] { return countOf(readFile(dir.path() / "th0001t.trc"), "TRCTLEVEL   =      11") == 1; },
                      kWaitMs));
  EXPECT_EQ(loadField(ctl.block()->trctlevel), 11);
  EXPECT_EQ(loadField(ctl.block()->trcp.maxSize), 900000);
  EXPECT_EQ(loadField(ctl.block()->trct.maxSize), 700000);
  // The ID lines that open every new file of that trace keep the dump.
  bool kept = false;
  for (char** line = ctl.block()->idlt; line != nullptr && *line != nullptr; ++line) {
    kept = kept || std::string(*line).find("TRCTLEVEL   =      11") != std::string::npos;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(ctl.stop(), kQueueResultClose);
}

// The control thread started as the interface starts it: the start record
// with a comma in the path and in the section, the running word, the close
// reply, and no thread or descriptor left behind over many cycles.
TEST(ContControlThread, StartRecordCyclesLeakNothing) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  TempDir dir;
  const fs::path sub = dir.path() / "a,b";
  fs::create_directories(sub);
  std::vector<std::string> keys = baseKeys();
  keys.insert(keys.end(), {"SECSMODE=0x20", std::string("SDEVICE=") + pair.a()});
  writeFile(sub / "zrs.ini", iniText(keys, "HO,ST"));

  Controller queues;
  ASSERT_TRUE(queues.openQueues());
  const auto run = [&] {
    ContStartArgs args{};
    std::snprintf(args.ini, sizeof args.ini, "%s", (sub / "zrs.ini").c_str());
    std::snprintf(args.sect, sizeof args.sect, "HO,ST");
    args.qr = queues.qr();
    args.qs = queues.qs();
    args.qc = queues.qc();
    int32_t running = 1;
    args.running = &running;
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&args)));
    ZRWThreadHandle handle = 0;
    ASSERT_EQ(ZRWThreadStart(&handle, 0, 0, ZRSCCBProc, text), 0);
    QueueMessage term;
    term.code = kQueueReqTerminate;
    ASSERT_GT(queues.put(term), 0);
    std::optional<QueueMessage> reply;
    while ((reply = queues.result(kWaitMs)) && reply->code != kQueueResultClose) {
    }
    ASSERT_TRUE(reply);
    ASSERT_TRUE(waitFor([&] { return ContThreadEnded(&running); }, kWaitMs));
    ZRWThreadJoin(&handle, 0, 0);
  };

  run();  // the first run makes what lives for the process
  const std::size_t threads = threadCount();
  const std::size_t fds = fdCount();
  for (int i = 0; i < 20; ++i) {
    run();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }, kWaitMs)) << threadCount() << " > " << threads;
  EXPECT_EQ(fdCount(), fds);
  const std::string trace = readFile(sub / "th0001p.trc");
  EXPECT_NE(trace.find("Sect:HO,ST."), std::string::npos);
}

// A timer period longer than the interface's 10-second wait for the close
// reply: the terminate request still ends the controller at once, and the
// queues can be closed right after its thread has ended.
TEST(ContControlThread, LongTimerPeriodClosesAtOnce) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  TempDir dir;
  std::vector<std::string> keys = baseKeys();
  keys.insert(keys.end(), {"SECSMODE=0x20", std::string("SDEVICE=") + pair.a(), "INTER1=15000"});
  writeFile(dir.path() / "zrs.ini", iniText(keys));

  auto queues = std::make_unique<Controller>();
  ASSERT_TRUE(queues->openQueues());
  ContStartArgs args{};
  std::snprintf(args.ini, sizeof args.ini, "%s", (dir.path() / "zrs.ini").c_str());
  std::snprintf(args.sect, sizeof args.sect, "HOST");
  args.qr = queues->qr();
  args.qs = queues->qs();
  args.qc = queues->qc();
  int32_t running = 1;
  args.running = &running;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&args)));
  ZRWThreadHandle handle = 0;
  ASSERT_EQ(ZRWThreadStart(&handle, 0, 0, ZRSCCBProc, text), 0);
  // Into the long sleep of the timer loop first.
  ASSERT_TRUE(waitFor([&] { return countOf(readFile(dir.path() / "th0001p.trc"), "ContMain 5.90") > 0; }, kWaitMs));

  const auto begin = Clock::now();
  QueueMessage term;
  term.code = kQueueReqTerminate;
  ASSERT_GT(queues->put(term), 0);
  std::optional<QueueMessage> reply;
  while ((reply = queues->result(kWaitMs)) && reply->code != kQueueResultClose) {
  }
  ASSERT_TRUE(reply);
  ASSERT_TRUE(waitFor([&] { return ContThreadEnded(&running); }, kWaitMs));
  EXPECT_LT(Clock::now() - begin, kPromptly);
  queues.reset();  // the application frees its queues
  ZRWThreadJoin(&handle, 0, 0);
}

// A condition file in dir for an HSMS passive controller on port.
std::string passiveIni(const TempDir& dir, int port) {
  std::vector<std::string> keys = baseKeys();
  keys.insert(keys.end(), {"SECSMODE=0x1", "PORT=" + std::to_string(port)});
  const std::string ini = (dir.path() / "zrs.ini").string();
  writeFile(ini, iniText(keys));
  return ini;
}

// HSMS, passive: the controller listens once open, a peer's connection is
// taken, and a terminate request ends it all promptly with the port closed;
// many cycles leave no thread or descriptor behind.
TEST(ContMainHsms, PassiveOpenCloseCyclesLeakNothing) {
  TempDir dir;
  PortReservation port;
  ASSERT_GT(port.port(), 0);
  const std::string ini = passiveIni(dir, port.port());

  Controller ctl;
  ASSERT_TRUE(ctl.openQueues());
  const auto cycle = [&](bool connect) {
    ASSERT_TRUE(ctl.start(ini));
    ASSERT_TRUE(waitFor([&] { return loadField(ctl.block()->ccb.socket) > 0; }, kWaitMs));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(loadField(ctl.block()->ccb.socket), reinterpret_cast<sockaddr*>(&a), &len), 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = -1;
    if (connect) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_TRUE(waitFor([&] { return loadField(ctl.block()->xstat) == 1; }, kWaitMs));
    }
    const auto begin = Clock::now();
    EXPECT_EQ(ctl.stop(), kQueueResultClose);
    EXPECT_LT(Clock::now() - begin, kPromptly);
    EXPECT_EQ(loadField(ctl.block()->sexec), 0u);
    if (client >= 0) ::close(client);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(probe);
  };

  cycle(true);
  if (HasFatalFailure()) return;
  const std::size_t threads = threadCount();
  const std::size_t fds = fdCount();
  for (int i = 0; i < 50; ++i) {
    cycle(i % 2 == 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }, kWaitMs)) << threadCount() << " > " << threads;
  EXPECT_EQ(fdCount(), fds);
}

// The controller as the interface starts it (control model 2): HSMS passive,
// the port listens once open, the close returns promptly with the port gone,
// and cycles leave nothing behind.
TEST(ContThroughInterface, HsmsPassiveOpenCloseCycles) {
  TempDir dir;
  PortReservation port;
  ASSERT_GT(port.port(), 0);
  const std::string ini = passiveIni(dir, port.port());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  auto* api = static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)));
  const uint32_t mode = kZRSOpenThread | kZRSOpenMirror | (2u << kZRSOpenAppShift);
  const auto cycle = [&] {
    ASSERT_EQ(ZRSCommOpen(api, mode, ini.c_str(), "HOST", nullptr, 0, nullptr, 0, nullptr, 0), 0);
    // The controller listens by the time the open returns, or soon after on
    // a loaded machine.
    int client = -1;
    EXPECT_TRUE(waitFor([&] { return (client = pelmora_test::connectLoopback(port.port())) >= 0; }, kWaitMs));
    EXPECT_TRUE(waitFor([&] { return loadField(api->xstat) == 1; }, kWaitMs));  // mirrored
    const auto begin = Clock::now();
    EXPECT_EQ(ZRSCommClose(api, 0), 0);
    EXPECT_LT(Clock::now() - begin, kPromptly);
    ::close(client);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(probe);
  };
  cycle();
  const std::size_t threads = threadCount();
  const std::size_t fds = fdCount();
  for (int i = 0; i < 10 && !HasFatalFailure(); ++i) cycle();
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }, kWaitMs)) << threadCount() << " > " << threads;
  EXPECT_EQ(fdCount(), fds);
  std::free(api);
}

// A timer period longer than the close's wait for the close reply: the close
// still ends in time and frees the block only after the controller thread.
TEST(ContThroughInterface, LongTimerPeriod) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  TempDir dir;
  std::vector<std::string> keys = baseKeys();
  keys.insert(keys.end(), {"SECSMODE=0x20", std::string("SDEVICE=") + pair.a(), "INTER1=15000"});
  const std::string ini = (dir.path() / "zrs.ini").string();
  writeFile(ini, iniText(keys));
  auto* api = static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)));
  ASSERT_EQ(ZRSCommOpen(api, kZRSOpenThread | kZRSOpenMirror, ini.c_str(), "HOST", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
  EXPECT_TRUE(waitFor([&] { return countOf(readFile(dir.path() / "th0001p.trc"), "ContMain 5.90") > 0; }, kWaitMs));
  const auto begin = Clock::now();
  EXPECT_EQ(ZRSCommClose(api, 0), 0);
  EXPECT_LT(Clock::now() - begin, kPromptly);
  std::free(api);
}

}  // namespace
