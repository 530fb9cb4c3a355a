// The engine on a real connection: a library endpoint on 127.0.0.1 plays the
// passive equipment; the engine is the active host with automatic
// connection, receives through its callback and stops while selected.
#include <gtest/gtest.h>

#include "CommE2EUtil.h"
#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

// Counts the entries of /proc/self/task, one for each thread of this process. The library endpoint
// runs in the same process, so its threads are counted with the engine's.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Iterating /proc/self/fd opens a descriptor of its own, which is counted too. Both measurements
// of a comparison carry the same extra one, so it cancels out.
int fdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class EngineConnect : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The port is only known to be free at this moment; nothing reserves it, which is why openPeer
    // can move to another one.
    port_ = freeListenPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    EngineTest::TearDown();  // the engine first: its peer stays until it is closed
    peer_.reset();
  }

  // The passive equipment: a library endpoint listening on port_. A port
  // taken by someone else meanwhile is replaced by another free one, unless
  // the port must stay.
  void openPeer(bool samePort = false, const std::vector<std::string>& extra = {}) {
    // Up to five ports are tried. With samePort the second pass breaks out at once, so one refused
    // attempt already ends in FAIL. A fatal failure here returns from this helper only, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        if (samePort) break;
        port_ = freeListenPort();
      }
      std::vector<std::string> keys = baseKeys();
      keys.push_back("SECSMODE=0x15");
      keys.push_back("PORT=" + std::to_string(port_));
      // The extra keys go last, so SECSMODE=0x8015 given by a test stands after the 0x15 pushed
      // above.
      keys.insert(keys.end(), extra.begin(), extra.end());
      const std::string ini = e2e::writeIni(dir_, "peer.ini", "EQUIP", keys);
      peer_ = std::make_unique<e2e::Endpoint>();
      ASSERT_EQ(peer_->open(ini, "EQUIP"), 0);
      auto refused = [this] {
        return peer_->count([](const e2e::Endpoint::Record& r) { return r.rtn == E_ADDRINUSE; }) > 0;
      };
      waitUntil([&] { return portListening(port_) || refused(); }, 10s);
      // A listening port alone proves nothing, since another process may be the listener. The peer
      // must also have reported no E_ADDRINUSE.
      if (portListening(port_) && !refused()) return;
      peer_.reset();
    }
    FAIL() << "the equipment could not listen";
  }

  // Reads port_ at the time of the call. Call it after openPeer, which may have replaced the port;
  // an earlier file would point the engine at the old one.
  std::string hostIni(uint32_t secsmode = 0x441) {
    return writeIni("HOST", {"SECSMODE=" + e2e::hex(secsmode), "HOST=127.0.0.1",
                             "PORT=" + std::to_string(port_)});
  }

  int port_ = 0;
  std::unique_ptr<e2e::Endpoint> peer_;
};

TEST_F(EngineConnect, AutomaticConnectionSelectsAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(openPeer());
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, hostIni(), writeDefs(), &detail), 0) << detail;
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Connected")) << Lines::instance().text();
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Selected   (0x0001)")) << Lines::instance().text();
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));

  // The equipment goes away and comes back: the engine connects and
  // selects again on its own.
  peer_.reset();
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Not connected")) << Lines::instance().text();
  // Without this the wait below could be met by the Selected line of the first connection.
  Lines::instance().clear();
  // The running engine was started with the old port in its file, so a peer on another port would
  // not be found.
  openPeer(true);
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Selected   (0x0001)", 30s)) << Lines::instance().text();
  EXPECT_TRUE(peer_->waitState(3, 20s));
}

TEST_F(EngineConnect, AutomaticConnectionSelectsEverySession) {
  // Both sides get the same added bit, 0x15 to 0x8015 here and 0x441 to 0x8441 for the host, and
  // the same two device ids.
  ASSERT_NO_FATAL_FAILURE(openPeer(false, {"SECSMODE=0x8015", "DEVID=1,2"}));
  const std::string ini = writeIni("HOST", {"SECSMODE=0x8441", "DEVID=1,2", "HOST=127.0.0.1",
                                            "PORT=" + std::to_string(port_)});
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, ini, writeDefs(), &detail), 0) << detail;
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Selected   (0x0001)", 30s)) << Lines::instance().text();
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Selected   (0x0002)", 30s)) << Lines::instance().text();
  // Both sessions must be at 3 in the same poll, so one that drops while the other selects does
  // not pass.
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetDevStatus(1) == 3 && ZRSAppGetDevStatus(2) == 3; }));
}

TEST_F(EngineConnect, NoAutomaticConnectionOnPassiveOrSecsOne) {
  const std::string defs = writeDefs();
  int32_t detail = -5;
  const std::string passive =
      writeIni("EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port_)}, "passive.ini");
  // SETUP_HOST is left out because the section is the equipment's, while automatic connection is
  // still asked for: the start succeeds and the state stays idle.
  ASSERT_EQ(start(SETUP_AUTO_CONNECT, passive, defs, &detail), 0) << detail;
  EXPECT_EQ(g_zrsApp.autoConnectState.load(), kZRSAppAutoIdle);
  ControlBlock* acb = nullptr;
  ZRSAppGetContext(&acb, nullptr);
  EXPECT_EQ(acb->devud, nullptr);
  // The second start uses the same global engine state, so the first run has to be over before it.
  stopAndWait();

  const std::string secs = writeIni("HOST", {"SECSMODE=0x20", "SDEVICE=/dev/null"}, "secs.ini");
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, secs, defs, &detail), 0) << detail;
  EXPECT_EQ(g_zrsApp.autoConnectState.load(), kZRSAppAutoIdle);
  // acb is still the pointer fetched during the first run; the check relies on the control block
  // keeping its address across a stop and a start.
  EXPECT_EQ(acb->devud, nullptr);
}

TEST_F(EngineConnect, ReceivedMessageIsShownAndRemembered) {
  ASSERT_NO_FATAL_FAILURE(openPeer());
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, hostIni(), writeDefs(), &detail), 0) << detail;
  ASSERT_TRUE(peer_->waitState(3, 20s)) << Lines::instance().text() << peer_->pending();
  // The two ends reach the selected state at different moments, so the engine's own line is
  // awaited as well as the peer's state.
  ASSERT_TRUE(Lines::instance().waitFor("Selected   (0x0001)"));
  // A primary without W: shown, remembered, not answered.
  const std::vector<uint8_t> body = {0x41, 0x02, 'h', 'i'};
  // 0x0203 holds stream 2 in the high byte and function 3 in the low one, shown as S2F3; the four
  // body bytes give LEN:   4.
  ASSERT_GE(peer_->send(0, 1, 0x0203, 0, body), 0);
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   4 DEV:0x0001   S2F3")) << Lines::instance().text();
  // The line does not prove that the message is stored yet, so the stored value is polled for.
  ASSERT_TRUE(waitUntil([] { return g_zrsApp.last.sf.load() == 0x0203; }));
  EXPECT_EQ(g_zrsApp.last.devid.load(), 1);
  EXPECT_EQ(g_zrsApp.last.sf.load(), 0x0203);
  EXPECT_EQ(g_zrsApp.last.header.function, 3);
}

TEST_F(EngineConnect, StopWhileSelected) {
  ASSERT_NO_FATAL_FAILURE(openPeer());
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, hostIni(), writeDefs(), &detail), 0) << detail;
  ASSERT_TRUE(peer_->waitState(3, 20s)) << Lines::instance().text() << peer_->pending();
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));

  ASSERT_EQ(ZRSAppStop(0, nullptr), 0);
  EXPECT_EQ(ZRSAppGetStopState(0), kZRSAppStopping);  // the work is left to the stop thread
  // The equipment receives Separate.req (its communication trace shows it)
  // and then the end of the connection.
  EXPECT_TRUE(peer_->takeNotice(99, 20s).has_value()) << peer_->pending();
  auto peerTraceHasSeparate = [this] {
    std::error_code ec;
    // With the error code, a trace directory that does not exist yet gives an empty walk instead
    // of an exception, and the next poll looks again.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "trace", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("te", 0) == 0 && readFile(entry.path()).find("Separate Request") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(peerTraceHasSeparate));
  // The stop runs on its own thread, so the control block and the connection state are read only
  // after it reports closed.
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }, 20s));
  EXPECT_TRUE(Lines::instance().waitFor("Halvern Pelmora Stopped"));
  ControlBlock* acb = nullptr;
  ZRSAppGetContext(&acb, nullptr);
  EXPECT_EQ(acb->op, 0u);
  EXPECT_EQ(g_zrsApp.autoConnectState.load(), kZRSAppAutoIdle);
}

TEST_F(EngineConnect, StartStopCyclesLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(openPeer());
  const std::string ini = hostIni();
  const std::string defs = writeDefs();
  writeFile(dir_ / "s.ssl", "PROG A\nEND\n");
  // One cycle first, so that everything made once per process exists.
  SimInfo info{};
  int32_t detail = -5;
  ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, ini, defs, &detail, &info, "s.ssl"), 0);
  stopAndWait(0, &info);
  // The peer's connection lives in this process too. Counting before the peer is back at state 0
  // would put its descriptor into the baseline and could hide a leak.
  ASSERT_TRUE(peer_->waitState(0, 20s) || peer_->state() == 0);
  const int threads = threadCount();
  const int fds = fdCount();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(start(SETUP_HOST | SETUP_AUTO_CONNECT, ini, defs, &detail, &info, "s.ssl"), 0) << detail;
    // Cycles 9, 19, 29, 39 and 49 wait for the selected state; the other 45 stop wherever the
    // connection attempt happens to be.
    if (i % 10 == 9) {
      ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));
    }
    stopAndWait(0, &info);
    EXPECT_EQ(info.sections, nullptr);
  }
  // Threads and descriptors may go a little after the stop, the peer's among them, so the counts
  // are polled. Falling below the baseline is fine; only growth fails.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
  EXPECT_TRUE(waitUntil([&] { return fdCount() <= fds; })) << fdCount() << " > " << fds;
}

// The callback's lines for notices, by a record handed to it directly.
TEST_F(EngineConnect, NoticeLines) {
  int32_t detail = -5;
  // Neither automatic connection nor a peer is used, so the lines counted below come from the
  // records alone.
  ASSERT_EQ(start(SETUP_HOST, hostIni(0x8041), writeDefs(), &detail), 0) << detail;
  Lines::instance().clear();
  CallbackRecord record{};
  record.kind = 1;
  record.req = 99;
  record.rtn = -999;
  record.devid = 1;
  ZRSAppCBRecv(0, &record);
  record.req = 92;
  record.rtn = -992;
  ZRSAppCBRecv(0, &record);
  record.req = 66;  // an S9F1 the controller sent by itself
  // For this record rtn carries the body length, shown as LEN:  10, and 0x0901 is shown as S9F1.
  record.rtn = 10;
  record.sf = 0x0901;
  uint8_t body[10] = {};
  record.body = body;
  ZRSAppCBRecv(0, &record);
  const auto lines = Lines::instance().all();
  // Three records make four lines: request 99 gives both Separated and Not connected, 92 gives
  // Selected, and 66 gives the SEND line.
  ASSERT_EQ(lines.size(), 4u) << Lines::instance().text();
  EXPECT_NE(lines[0].find("CONTROL : Separated  (0x0001)"), std::string::npos);
  EXPECT_NE(lines[1].find("CONTROL : Not connected"), std::string::npos);
  EXPECT_NE(lines[2].find("CONTROL : Selected   (0x0001)"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("< ", 0), 0u);
  EXPECT_NE(lines[3].find("SEND    : LEN:  10 DEV:0x0001   S9F1"), std::string::npos);
  // The S9F1 came through the receive callback but was shown as sent, so it must not be remembered
  // as a received message.
  EXPECT_EQ(g_zrsApp.last.sf.load(), 0);  // no received message yet
  stopAndWait();

  // One session: one line.
  ASSERT_EQ(start(SETUP_HOST, hostIni(0x41), writeDefs(), &detail), 0) << detail;
  Lines::instance().clear();
  // Starting from an empty record drops the sf and body pointer left from the S9F1.
  record = CallbackRecord{};
  record.kind = 1;
  record.req = 99;
  record.rtn = -999;
  record.devid = 1;
  ZRSAppCBRecv(0, &record);
  // The same record gave two lines under 0x8041; under 0x41 the Separated line is absent.
  ASSERT_EQ(Lines::instance().all().size(), 1u);
  EXPECT_NE(Lines::instance().all()[0].find("CONTROL : Not connected"), std::string::npos);
}

}  // namespace
