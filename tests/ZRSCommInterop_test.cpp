// Interoperability with a third-party SECS implementation: the npm package
// secs4js (pinned in tests/interop/package.json) runs in a second process,
// driven by tests/interop/secs_peer.mjs, and this library talks to it through
// its public interface. The driver reports on stdout, one line per event, and
// takes commands on stdin (see the head of the script).
//
// secs4js sends the blocks of a long SECS-I message without the ENQ/EOT
// handshake before each block, so SECS-I is exchanged with it in
// single-block messages only; long SECS-I messages are covered between two
// blocks of this library (ZRSCommE2E_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "CommE2EUtil.h"
#include "InteropPeer.h"

namespace {

using namespace e2e;
using namespace interop;

constexpr auto kWait = 10s;
constexpr int32_t kDev = 1;

// Answers the peer's primaries from the receive callback: S1F1 with an
// S1F2 of two texts, any other with its body echoed.
void answer(Endpoint& self, const Endpoint::Record& r) {
  if (r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
  if ((r.sf & 0x7FFF) == 0x0101) {
    const std::vector<uint8_t> body = {0x01, 0x02, 0x41, 0x07, 'P', 'E', 'L', 'M', 'O', 'R', 'A',
                                       0x41, 0x05, '0',  '.',  '1', '.', '0'};
    self.send(0, r.devid, 0x0102, r.sysbytes, body);
    return;
  }
  echoResponder(self, r);
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing package is a failure, never a skip: CI runs this suite.
    ASSERT_TRUE(fs::exists(kInteropDir / "node_modules" / "secs4js" / "package.json"))
        << "secs4js is not installed in " << kInteropDir.string()
        << ": run scripts/setup.sh (it runs npm install there)";
  }

  std::vector<std::string> keys(uint32_t secsmode, int port, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> k = {"DEVID=1", "XMSGSIZE=131072", "T1=500", "T2=3", "T3=5", "T4=10",
                                  "T5=3",    "T6=3",            "T7=10",  "T8=5", "INTER1=100",
                                  "TRCDIR=.", "QUEDIR=.",       "SECSMODE=" + hex(secsmode),
                                  "PORT=" + std::to_string(port)};
    if ((secsmode & kModeActive) != 0) k.push_back("HOST=127.0.0.1");
    k.insert(k.end(), more.begin(), more.end());
    return k;
  }

  // Starts the peer; for a listening peer, the port it bound.
  int startPeer(const std::vector<std::string>& args) {
    const std::string why = peer_.start(args);
    EXPECT_EQ(why, "");
    if (!why.empty()) return -1;
    const bool listening = std::find(args.begin(), args.end(), "passive") != args.end();
    if (!listening) return 0;
    const auto line = peer_.expect("LISTENING");
    EXPECT_TRUE(line) << peer_.transcript();
    return line ? secondNumber(*line) : -1;
  }

  int32_t openLib(const std::vector<std::string>& k, const std::string& section) {
    return lib_.open(writeIni(dir_.path(), "zrs.ini", section, k), section, answer);
  }

  // HSMS, this library active: connect and select.
  void connectAndSelect() {
    ASSERT_GE(lib_.request(1, kDev), 0) << "connect";
    ASSERT_TRUE(lib_.waitState(1, kWait));
    ASSERT_GE(lib_.request(2, kDev), 0) << "select";
    ASSERT_TRUE(lib_.waitState(3, kWait)) << lib_.pending() << peer_.transcript();
    ASSERT_TRUE(peer_.expect("SELECTED")) << peer_.transcript();
  }

  // The library's S1F1 W gets the peer's S1F2.
  void areYouThere(uint32_t expectedSb) {
    const int32_t sb = lib_.send(0, kDev, kWBit | 0x0101, 0, {});
    ASSERT_EQ(sb, static_cast<int32_t>(expectedSb)) << lib_.pending();
    const auto got = peer_.expect("RECV S1F1 W");
    ASSERT_TRUE(got) << peer_.transcript();
    EXPECT_EQ(field(*got, "sb"), sb);
    EXPECT_EQ(field(*got, "dev"), kDev);
    const auto reply = lib_.takeMessage(0x0102, kWait);
    ASSERT_TRUE(reply) << lib_.pending() << peer_.transcript();
    EXPECT_EQ(reply->sysbytes, static_cast<uint32_t>(sb));
    // <L[2] <A "SECS4JS"> <A "0.4.7">>
    const std::vector<uint8_t> expected = {0x01, 0x02, 0x41, 0x07, 'S', 'E', 'C', 'S', '4', 'J', 'S',
                                           0x41, 0x05, '0',  '.',  '4', '.', '7'};
    EXPECT_EQ(reply->body, expected);
  }

  // The peer's S1F1 W gets this library's S1F2 (sent from the callback).
  void peerAsks() {
    peer_.command("SEND 1 1 W");
    const auto primary = lib_.takeMessage(0x0101, kWait);
    ASSERT_TRUE(primary) << lib_.pending() << peer_.transcript();
    EXPECT_EQ(primary->sf, kWBit | 0x0101);
    const auto reply = peer_.expect("REPLY S1F2");
    ASSERT_TRUE(reply) << peer_.transcript();
    EXPECT_EQ(field(*reply, "sb"), primary->sysbytes);
    EXPECT_EQ(field(*reply, "len"), 18);
  }

  TempDir dir_;
  NodePeer peer_;
  Endpoint lib_;
};

// HSMS, this library the active host, secs4js the passive equipment:
// S1F1/S1F2 both ways, S1F13/S1F14, and 100 KiB echoed back.
TEST_F(Interop, HsmsLibraryActive) {
  const int port = startPeer({"--proto", "hsms", "--role", "passive", "--equip", "--device", "1"});
  ASSERT_GT(port, 0);
  ASSERT_EQ(openLib(keys(kModeHsms | kModeActive, port), "HOST"), 0);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect());
  ASSERT_NO_FATAL_FAILURE(areYouThere(1));
  ASSERT_NO_FATAL_FAILURE(peerAsks());

  const int32_t sb13 = lib_.send(0, kDev, kWBit | 0x010D, 0, {0x01, 0x00});
  ASSERT_EQ(sb13, 2);
  const auto s1f14 = lib_.takeMessage(0x010E, kWait);
  ASSERT_TRUE(s1f14) << lib_.pending() << peer_.transcript();
  EXPECT_EQ(s1f14->sysbytes, 2u);
  ASSERT_GE(s1f14->body.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(s1f14->body.begin(), s1f14->body.begin() + 5),
            (std::vector<uint8_t>{0x01, 0x02, 0x21, 0x01, 0x00}));  // <L[2] <B 0> ...

  const std::vector<uint8_t> large = binaryBody(100 * 1024);
  const int32_t sb = lib_.send(0, kDev, kWBit | 0x060B, 0, large);
  ASSERT_EQ(sb, 3);
  const auto recv = peer_.expect("RECV S6F11 W");
  ASSERT_TRUE(recv) << peer_.transcript();
  EXPECT_EQ(field(*recv, "len"), static_cast<long long>(large.size()));
  EXPECT_EQ(field(*recv, "sum"), byteSum(large));
  const auto echo = lib_.takeMessage(0x060C, kWait);
  ASSERT_TRUE(echo) << lib_.pending() << peer_.transcript();
  EXPECT_TRUE(echo->body == large);
}

// HSMS, this library the passive equipment, secs4js the active host that
// connects and selects; its primaries (100 KiB among them) are answered.
TEST_F(Interop, HsmsLibraryPassive) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(openLib(keys(kModeHsms | kModeEquip | 0x4, port), "EQUIP"), 0);
  ASSERT_EQ(startPeer({"--proto", "hsms", "--role", "active", "--port", std::to_string(port), "--device", "1"}), 0);
  ASSERT_TRUE(lib_.takeNotice(91, kWait)) << lib_.pending() << peer_.transcript();
  const auto selected = lib_.takeNotice(92, kWait);
  ASSERT_TRUE(selected) << lib_.pending() << peer_.transcript();
  EXPECT_EQ(selected->rtn, E_SELECT);
  ASSERT_TRUE(peer_.expect("SELECTED")) << peer_.transcript();
  ASSERT_TRUE(lib_.waitState(3, kWait));

  ASSERT_NO_FATAL_FAILURE(peerAsks());
  peer_.command("SEND 6 11 W bin 102400");
  const auto primary = lib_.takeMessage(0x060B, kWait);
  ASSERT_TRUE(primary) << lib_.pending() << peer_.transcript();
  EXPECT_TRUE(primary->body == binaryBody(100 * 1024));
  const auto reply = peer_.expect("REPLY S6F12");
  ASSERT_TRUE(reply) << peer_.transcript();
  EXPECT_EQ(field(*reply, "len"), static_cast<long long>(primary->body.size()));
  EXPECT_EQ(field(*reply, "sum"), byteSum(primary->body));
  EXPECT_EQ(field(*reply, "sb"), primary->sysbytes);

  ASSERT_NO_FATAL_FAILURE(areYouThere(1));
}

// SECS-I over TCP with single-block messages, both directions, this library
// as master and as slave, as TCP client and as TCP server.
struct SecsCase {
  const char* name;
  bool libMaster;
  bool libClient;
};

class InteropSecs : public Interop, public ::testing::WithParamInterface<SecsCase> {};

// secs4js takes the first block of every message as block 1, so this side
// numbers a message of one block 1 (DEVMODE 0x4 on top of the default 0x1800).
TEST_P(InteropSecs, SingleBlockRoundTrips) {
  const SecsCase c = GetParam();
  const std::vector<std::string> more = {"DEVMODE=0x1804"};
  uint32_t mode = kModeSecsTcp | (c.libMaster ? kModeMaster : kModeEquip);
  std::vector<std::string> args = {"--proto", "secs1", "--device", "1"};
  if (c.libMaster) args.push_back("--equip");
  else args.push_back("--master");
  int port = 0;
  if (c.libClient) {
    args.insert(args.end(), {"--role", "passive"});
    port = startPeer(args);
    ASSERT_GT(port, 0);
    ASSERT_EQ(openLib(keys(mode | kModeActive, port, more), c.libMaster ? "HOST" : "EQUIP"), 0);
    ASSERT_TRUE(peer_.expect("CONNECTED")) << peer_.transcript();
  } else {
    port = freePort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(openLib(keys(mode, port, more), c.libMaster ? "HOST" : "EQUIP"), 0);
    args.insert(args.end(), {"--role", "active", "--port", std::to_string(port)});
    ASSERT_EQ(startPeer(args), 0);
    ASSERT_TRUE(peer_.expect("CONNECTED")) << peer_.transcript();
  }
  EXPECT_EQ(lib_.state(), 3);

  ASSERT_NO_FATAL_FAILURE(areYouThere(1));
  ASSERT_NO_FATAL_FAILURE(peerAsks());
  // The largest body that still fits one block (244 bytes), both ways.
  const std::vector<uint8_t> block = binaryBody(242);
  ASSERT_EQ(block.size(), 244u);
  const int32_t sb = lib_.send(0, kDev, kWBit | 0x0203, 0, block);
  ASSERT_EQ(sb, 2);
  const auto recv = peer_.expect("RECV S2F3 W");
  ASSERT_TRUE(recv) << peer_.transcript();
  EXPECT_EQ(field(*recv, "sum"), byteSum(block));
  const auto echo = lib_.takeMessage(0x0204, kWait);
  ASSERT_TRUE(echo) << lib_.pending() << peer_.transcript();
  EXPECT_TRUE(echo->body == block);
}

INSTANTIATE_TEST_SUITE_P(Lines, InteropSecs,
                         ::testing::Values(SecsCase{"MasterClient", true, true},
                                           SecsCase{"SlaveServer", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Data before Select. This library refuses to send it (-8, nothing written);
// received from the peer it is answered with Reject.req reason 4 (DEVMODE
// without 0x1000) and never delivered; after Select the same message is.
TEST_F(Interop, DataBeforeSelectIsRejected) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(openLib(keys(kModeHsms | kModeEquip | 0x4, port, {"DEVMODE=0x800"}), "EQUIP"), 0);
  ASSERT_EQ(startPeer({"--proto", "hsms", "--role", "raw", "--port", std::to_string(port), "--device", "1"}), 0);
  ASSERT_TRUE(peer_.expect("CONNECTED")) << peer_.transcript();
  ASSERT_TRUE(lib_.takeNotice(91, kWait)) << lib_.pending();
  EXPECT_EQ(lib_.send(0, kDev, kWBit | 0x0101, 0, {}), E_NOEXEC);

  peer_.command("RAWDATA 1 1 W 4660");
  const auto reject = peer_.expect("FRAME stype=7");
  ASSERT_TRUE(reject) << peer_.transcript();
  EXPECT_EQ(field(*reject, "byte3"), 4) << "reason: entity not selected";
  EXPECT_EQ(field(*reject, "byte2"), 0) << "the rejected SType";
  EXPECT_EQ(field(*reject, "sb"), 4660);

  peer_.command("RAWSELECT 4661");
  const auto rsp = peer_.expect("FRAME stype=2");
  ASSERT_TRUE(rsp) << peer_.transcript();
  EXPECT_EQ(field(*rsp, "byte3"), 0);
  ASSERT_TRUE(lib_.takeNotice(92, kWait)) << lib_.pending();
  ASSERT_TRUE(lib_.waitState(3, kWait));

  peer_.command("RAWDATA 1 1 W 4662");
  const auto primary = lib_.takeMessage(0x0101, kWait);
  ASSERT_TRUE(primary) << lib_.pending();
  EXPECT_EQ(primary->sysbytes, 4662u);
  const auto reply = peer_.expect("FRAME stype=0");
  ASSERT_TRUE(reply) << peer_.transcript();
  EXPECT_EQ(field(*reply, "sb"), 4662);
  EXPECT_EQ(field(*reply, "byte3"), 2) << "S1F2";
  EXPECT_FALSE(peer_.seen("DISCONNECTED")) << peer_.transcript();
  // The message sent before Select never reached the callback.
  EXPECT_EQ(lib_.count([](const Endpoint::Record& r) { return r.isMessage(0x0101); }), 0u);
}

// T3: the peer stays silent. The send itself succeeds at once; after T3 (2 s
// here) the callback hears notice 83 with the primary's header and notice 69
// for the S9F9 that the controller sends the peer.
TEST_F(Interop, T3ExpiresWhenThePeerStaysSilent) {
  const int port = startPeer({"--proto", "hsms", "--role", "passive", "--equip", "--reply", "silent"});
  ASSERT_GT(port, 0);
  ASSERT_EQ(openLib(keys(kModeHsms | kModeActive, port, {"T3=2"}), "HOST"), 0);
  ASSERT_NO_FATAL_FAILURE(connectAndSelect());

  const auto sent = Clock::now();
  const int32_t sb = lib_.send(0, kDev, kWBit | 0x0101, 0, {});
  ASSERT_EQ(sb, 1);
  ASSERT_TRUE(peer_.expect("RECV S1F1 W")) << peer_.transcript();
  const auto t3 = lib_.takeNotice(83, 8s);
  ASSERT_TRUE(t3) << lib_.pending();
  EXPECT_GE(Clock::now() - sent, 2s);
  EXPECT_EQ(t3->rtn, E_T3TIMEDOUT);
  EXPECT_EQ(t3->sysbytes, static_cast<uint32_t>(sb));
  EXPECT_EQ(t3->sf, kWBit | 0x0101);

  const auto s9f9 = peer_.expect("RECV S9F9");
  ASSERT_TRUE(s9f9) << peer_.transcript();
  EXPECT_EQ(field(*s9f9, "len"), 12) << "B[10]: the primary's header";
  const auto notice = lib_.takeNotice(69, kWait);
  ASSERT_TRUE(notice) << lib_.pending();
  EXPECT_EQ(notice->sf & 0x7FFF, 0x0909);
  EXPECT_EQ(lib_.count([](const Endpoint::Record& r) { return r.isMessage(0x0102); }), 0u);
}

}  // namespace
