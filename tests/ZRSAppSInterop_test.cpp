// The engine against a third-party SECS implementation (secs4js in a second
// process, tests/InteropPeer.h): as passive equipment it answers the peer's
// S1F1 automatically from samples/equip.sml; as active host it sends S1F13
// by its definition name from samples/host.sml and shows the peer's S1F14.
// A deselect ends on the peer's Deselect.rsp, which always carries 0xFFFF.
#include <gtest/gtest.h>

#include "EngineTestUtil.h"
#include "InteropPeer.h"

namespace {

using namespace enginetest;

const fs::path kSamples = fs::path(PELMORA_TEST_DATA).parent_path().parent_path() / "samples";

class EngineInterop : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A missing package is a failure, never a skip: CI runs this suite.
    ASSERT_TRUE(fs::exists(interop::kInteropDir / "node_modules" / "secs4js" / "package.json"))
        << "secs4js is not installed in " << interop::kInteropDir.string() << ": run npm install there";
  }
  void TearDown() override {
    EngineTest::TearDown();
    peer_.stop();
  }

  // secs4js as passive equipment; the engine as active host on
  // samples/host.sml (with the script, if any), connected and selected.
  void selectHostAgainstPeer(uint32_t setup, const char* script = nullptr, const char* secsmode = "0x441") {
    ASSERT_EQ(peer_.start({"--proto", "hsms", "--role", "passive", "--port", "0", "--device", "1", "--equip"}), "");
    const auto listening = peer_.expect("LISTENING", 20s);
    ASSERT_TRUE(listening) << peer_.transcript();
    const int port = interop::secondNumber(*listening);
    const std::string ini = writeIni("HOST", {std::string("SECSMODE=") + secsmode, "HOST=127.0.0.1", "PORT=" + std::to_string(port)});
    int32_t detail = -5;
    ASSERT_EQ(start(setup, ini, (kSamples / "host.sml").string(), &detail, nullptr, script), 0) << detail;
    ASSERT_GE(ZRSAppConnect(0), 0);
    ASSERT_TRUE(Lines::instance().waitFor("CONTROL : Connected")) << Lines::instance().text();
    ASSERT_GE(ZRSAppSelect(0), 0);
    ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; })) << Lines::instance().text() << peer_.transcript();
  }

  interop::NodePeer peer_;
};

TEST_F(EngineInterop, PeerHostGetsTheAutomaticReply) {
  int port = -1;
  for (int attempt = 0; attempt < 5 && port < 0; ++attempt) {
    port = freeListenPort();
    ASSERT_GT(port, 0);
    const std::string ini = writeIni("EQUIP", {"SECSMODE=0x15", "PORT=" + std::to_string(port)});
    int32_t detail = -5;
    ASSERT_EQ(start(SETUP_DIRECTION_CHECK, ini, (kSamples / "equip.sml").string(), &detail), 0) << detail;
    if (!waitUntil([port] { return portListening(port); }, 10s)) {
      stopAndWait(kZRSAppStopQuiet);
      port = -1;
    }
  }
  ASSERT_GT(port, 0) << "the engine could not listen";
  ASSERT_EQ(peer_.start({"--proto", "hsms", "--role", "active", "--port", std::to_string(port), "--device", "1"}),
            "");
  ASSERT_TRUE(peer_.expect("SELECTED", 20s)) << peer_.transcript() << Lines::instance().text();
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));

  peer_.command("SEND 1 1 W");
  const auto reply = peer_.expect("REPLY S1F2", 20s);
  ASSERT_TRUE(reply) << peer_.transcript() << Lines::instance().text();
  // <L[2] <A "PELMORA-EQ"> <A "1.0.0">>
  std::vector<uint8_t> body = {0x01, 0x02, 0x41, 10};
  for (char c : std::string("PELMORA-EQ")) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0x41);
  body.push_back(5);
  for (char c : std::string("1.0.0")) body.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(interop::field(*reply, "len"), static_cast<long long>(body.size()));
  EXPECT_EQ(interop::field(*reply, "sum"), static_cast<long long>(e2e::byteSum(body)));
  EXPECT_EQ(interop::field(*reply, "dev"), 1);
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:  21 DEV:0x0001   S1F2")) << Lines::instance().text();
}

TEST_F(EngineInterop, EngineHostSendsByDefinitionName) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstPeer(SETUP_HOST | SETUP_DIRECTION_CHECK));

  std::vector<uint8_t> body = {0x01, 0x00};  // <L[0]>
  SecsHeader header{};
  ASSERT_EQ(ZRSAppSendMessage(0, 0x010D, &header, nullptr, body.data(), 2, "S1F13"), 0);
  const auto got = peer_.expect("RECV S1F13 W", 20s);
  ASSERT_TRUE(got) << peer_.transcript();
  const uint32_t sysbytes = (uint32_t{header.srcid} << 16) | header.xid;
  EXPECT_EQ(interop::field(*got, "sb"), static_cast<long long>(sysbytes));
  EXPECT_EQ(interop::field(*got, "len"), 2);
  // The peer's S1F14: <L[2] <B 0> <L[2] <A "SECS4JS"> <A "0.4.7">>>, 23 bytes.
  char line[96];
  std::snprintf(line, sizeof line, "RECEIVE : LEN:  23 DEV:0x0001   S1F14    XID:0x%04x.%04x", header.srcid,
                header.xid);
  EXPECT_TRUE(Lines::instance().waitFor(line)) << Lines::instance().text() << peer_.transcript();
}

// A script holds the conversation: it sends S1F1 by definition, takes the
// peer's S1F2 with WAIT and reads its items with RECEIVE.
TEST_F(EngineInterop, ScriptReadsThePeersAnswer) {
  writeFile(dir_ / "s.ssl",
            "PROG MAIN\nRESERVE S1F2\nSEND S1F1\nWAIT 20000\nRECEIVE S1F2 $01=MDLN $02=SOFTREV\nRELEASE\n"
            "PRINT \"MDLN=$01 SOFTREV=$02\"\nEND\n");
  ASSERT_NO_FATAL_FAILURE(
      selectHostAgainstPeer(SETUP_HOST | SETUP_DIRECTION_CHECK | SETUP_SCRIPT_TRACE, (dir_ / "s.ssl").c_str()));
  ZRSAppScriptStart(0, nullptr, "MAIN");
  while (ZRSAppScriptRun(0, nullptr) >= 0) {
  }
  ZRSAppScriptAbort(0, nullptr);
  EXPECT_TRUE(Lines::instance().contains("MDLN=SECS4JS SOFTREV=0.4.7")) << Lines::instance().text()
                                                                        << peer_.transcript();
}

// The peer answers every Deselect.req under session ID 0xFFFF, whether the
// request carried 0xFFFF (0x41) or the device ID (0x441, session IDs in
// requests): the answer is matched by its system bytes, so the deselect
// returns on it, the engine shows the line at once and is no longer selected.
// (Both sides' T7 then ends the connection, as it should when nothing selects.)
class EngineInteropDeselect : public EngineInterop, public ::testing::WithParamInterface<const char*> {};

TEST_P(EngineInteropDeselect, EndsOnThePeersAnswer) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstPeer(SETUP_HOST | SETUP_DIRECTION_CHECK, nullptr, GetParam()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_GE(ZRSAppDeselect(0), 0) << Lines::instance().text() << peer_.transcript();
  // Far below the tests' T6 (3 s) that a missed answer would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << Lines::instance().text();
  EXPECT_EQ(ZRSAppGetStatus(), 1);
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Deselected (0xffff)")) << Lines::instance().text();
  EXPECT_TRUE(peer_.expect("DESELECTED", 20s)) << peer_.transcript();
}

INSTANTIATE_TEST_SUITE_P(SecsMode, EngineInteropDeselect, ::testing::Values("0x41", "0x441"));

}  // namespace
