// The SECS-I message layer of the controller, run whole by ContMain against a
// scripted SECS-I peer on a pty pair and on a TCP connection, and between
// two controllers.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TraceFile.h"
#include "ContTestUtil.h"
#include "ZRSComm.h"
#include "ZRSTrace.h"

namespace {

using namespace conttest;

enum class Line { Pty, Tcp };

struct LineCase {
  Line line;
  bool master;
  const char* name;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

constexpr uint32_t kSecsTcp = 0x2;
constexpr uint32_t kSecsMaster = 0x20;
constexpr uint32_t kSecsActive = 0x40;
constexpr uint32_t kSecsEquipment = 0x10;
constexpr uint16_t kRBit = 0x8000;
// The limit of a wait for an event: generous, as a loaded machine running
// the tests under a thread sanitizer stalls a thread for seconds now and then.
constexpr int kWaitMs = 20000;

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// A controller on one side of a line and the scripted peer on the other.
class SecsLineTest : public ::testing::TestWithParam<LineCase> {
 protected:
  void startController(const std::vector<std::string>& more = {}) {
    std::vector<std::string> keys = baseKeys();
    uint32_t mode = GetParam().master ? kSecsMaster : 0;
    if (GetParam().line == Line::Pty) {
      pair_ = std::make_unique<SocatPair>();
      ASSERT_TRUE(pair_->ready());
      keys.push_back(std::string("SDEVICE=") + pair_->a());
      ASSERT_TRUE(peer_.openPty(pair_->b()));
    } else {
      mode |= kSecsTcp | kSecsActive;
      keys.push_back("HOST=127.0.0.1");
      keys.push_back("PORT=" + std::to_string(listener_.port()));
    }
    keys.push_back("SECSMODE=" + hex(mode));
    keys.insert(keys.end(), more.begin(), more.end());
    ini_ = (dir_.path() / "zrs.ini").string();
    writeFile(ini_, iniText(keys));
    ASSERT_TRUE(ctl_.start(ini_));
    if (GetParam().line == Line::Tcp) {
      const int fd = listener_.accept(kWaitMs);
      ASSERT_GE(fd, 0);
      peer_.adopt(fd);
    }
    ASSERT_TRUE(waitFor([this] { return loadField(ctl_.block()->xstat) == 3; }, kWaitMs));
  }

  void TearDown() override {
    if (!ctl_.done()) {
      EXPECT_EQ(ctl_.stop(), kQueueResultClose);
    }
  }

  std::string commTrace() const { return readFile(dir_.path() / "th0001t.trc"); }
  // The communication trace once it holds needle (or at a generous
  // deadline): lines reach the file from the trace's writer thread.
  std::string commTraceWith(const std::string& needle) const {
    return pelmora_test::waitForTraceText(dir_.path() / "th0001t.trc", needle);
  }

  TempDir dir_;
  std::unique_ptr<SocatPair> pair_;
  Listener listener_;
  Secs1Peer peer_;
  Controller ctl_;
  std::string ini_;
};

// The application's primary goes out; the peer's reply closes its
// transaction and reaches the application.
TEST_P(SecsLineTest, PrimaryOutReplyIn) {
  // T3 (1 s, whole seconds, in the keys every test starts from) is for the
  // tests of its time-out; the reply here must never race it.
  startController({"T3=10"});
  ASSERT_EQ(ctl_.put(dataRequest(1, 1, 1, true, 0x1234, 0x0042, {0x01, 0x00})), 30);

  SecsHeader h{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer_.receive(&h, &body, kWaitMs));
  EXPECT_EQ(h.devid, 1);
  EXPECT_EQ(h.stream, 0x81);
  EXPECT_EQ(h.function, 1);
  EXPECT_EQ(h.srcid, 0x1234);
  EXPECT_EQ(h.xid, 0x0042);
  EXPECT_EQ(body, (std::vector<uint8_t>{0x01, 0x00}));

  auto echo = ctl_.result(kWaitMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, kQueueReqData);
  EXPECT_EQ(echo->result, 0);
  EXPECT_EQ(echo->header.xid, 0x0042);
  // The echoed head carries the word of the one block sent.
  EXPECT_EQ(ZRSMssgHeaderBlock(echo->header), kSecs1EBit);

  SecsHeader reply = h;
  reply.devid = kRBit | 1;
  reply.stream = 1;
  reply.function = 2;
  ASSERT_TRUE(peer_.send(reply, {0x41, 0x02, 'O', 'K'}));
  auto got = ctl_.received(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, kQueueNoticeMessage);
  EXPECT_EQ(got->result, 0);
  EXPECT_EQ(got->header.stream, 1);
  EXPECT_EQ(got->header.function, 2);
  EXPECT_EQ(got->header.xid, 0x0042);
  EXPECT_EQ(got->body, (std::vector<uint8_t>{0x41, 0x02, 'O', 'K'}));
  EXPECT_TRUE(waitFor([this] { return loadField(ctl_.block()->xtx) == 0; }, kWaitMs));
}

// The peer's primary reaches the application, whose reply goes out.
TEST_P(SecsLineTest, PrimaryInReplyOut) {
  startController();
  SecsHeader h{};
  h.devid = kRBit | 1;
  h.stream = 0x81;
  h.function = 1;
  h.srcid = 0x0002;
  h.xid = 0x0777;
  ASSERT_TRUE(peer_.send(h, {}));

  auto got = ctl_.received(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, kQueueNoticeMessage);
  EXPECT_EQ(got->result, 0);
  EXPECT_EQ(got->header.stream, 0x81);
  EXPECT_EQ(got->length, 0u);

  ASSERT_GT(ctl_.put(dataRequest(1, 1, 2, false, 0x0002, 0x0777, {0x01, 0x00})), 0);
  SecsHeader r{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer_.receive(&r, &body, kWaitMs));
  EXPECT_EQ(r.stream, 1);
  EXPECT_EQ(r.function, 2);
  EXPECT_EQ(r.xid, 0x0777);
  auto echo = ctl_.result(kWaitMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->result, 0);
}

// No reply within T3: the application gets the time-out notice, the peer S9F9
// naming the primary.
TEST_P(SecsLineTest, ReplyTimeoutSendsS9F9) {
  startController();
  ASSERT_GT(ctl_.put(dataRequest(1, 6, 11, true, 0x0001, 0x0101)), 0);
  SecsHeader h{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer_.receive(&h, &body, kWaitMs));
  ASSERT_TRUE(ctl_.result(kWaitMs));

  auto notice = ctl_.receivedCode(kQueueNoticeT3, kWaitMs);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->header.xid, 0x0101);

  SecsHeader s9{};
  ASSERT_TRUE(peer_.receive(&s9, &body, kWaitMs));
  EXPECT_EQ(s9.stream, 9);
  EXPECT_EQ(s9.function, 9);
  ASSERT_EQ(body.size(), 12u);
  EXPECT_EQ(body[0], 0x21);
  EXPECT_EQ(body[1], 0x0A);
  EXPECT_EQ(body[4], 0x86);  // S6F11 W, as sent
  EXPECT_EQ(body[5], 11);
  EXPECT_EQ(body[10], 0x01);
  EXPECT_EQ(body[11], 0x01);
  EXPECT_EQ(loadField(ctl_.block()->xtx), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, SecsLineTest,
                         ::testing::Values(LineCase{Line::Pty, true, "PtyMaster"},
                                           LineCase{Line::Pty, false, "PtySlave"},
                                           LineCase{Line::Tcp, true, "TcpMaster"},
                                           LineCase{Line::Tcp, false, "TcpSlave"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rest runs on the pty pair, as host and master.
class SecsPtyTest : public SecsLineTest {};

// A reply that no transaction awaits reaches the application marked -14
// and, unless DEVMODE 0x800 (set by default), S9F7 goes to the peer; a device
// ID not configured is marked -19 and answered with S9F1.
TEST_P(SecsPtyTest, UnexpectedReplyAndUnknownDevice) {
  for (const auto& [devmode, s9f7] : {std::pair{"DEVMODE=0", true}, std::pair{"DEVMODE=0x1800", false}}) {
    SCOPED_TRACE(devmode);
    startController({devmode});
    SecsHeader h{};
    h.devid = kRBit | 1;
    h.stream = 1;
    h.function = 2;
    h.srcid = 0x0009;
    h.xid = 0x0033;
    ASSERT_TRUE(peer_.send(h, {}));
    auto got = ctl_.received(kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, E_FAULT);
    EXPECT_EQ(got->header.xid, 0x0033);
    SecsHeader s9{};
    std::vector<uint8_t> body;
    if (s9f7) {
      ASSERT_TRUE(peer_.receive(&s9, &body, kWaitMs));
      EXPECT_EQ(s9.stream, 9);
      EXPECT_EQ(s9.function, 7);
      ASSERT_EQ(body.size(), 12u);
      EXPECT_EQ(body[11], 0x33);
    }

    // Without S9F7 the next message the peer gets is the S9F1.
    h.devid = kRBit | 5;
    h.stream = 0x81;
    h.function = 1;
    h.xid = 0x0034;
    ASSERT_TRUE(peer_.send(h, {}));
    got = ctl_.received(kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, E_NODEV);
    EXPECT_EQ(got->header.devid, kRBit | 5);

    ASSERT_TRUE(peer_.receive(&s9, &body, kWaitMs));
    EXPECT_EQ(s9.stream, 9);
    EXPECT_EQ(s9.function, 1);
    EXPECT_EQ(s9.devid, 5);
    EXPECT_NE(commTraceWith("UNEXP_MSSG").find("UNEXP_MSSG"), std::string::npos);
    EXPECT_EQ(ctl_.stop(), kQueueResultClose);
    pair_.reset();
  }
}

// Requests other than data: a comment goes into the communication trace, an
// HSMS request is refused with -22; neither touches the line.
TEST_P(SecsPtyTest, CommentAndForeignRequests) {
  startController();
  QueueMessage comment;
  ZRSQueueMsgMakeComment(comment, "note from the application", "app.cpp", 77);
  ASSERT_GT(ctl_.put(comment), 0);

  QueueMessage select;
  select.code = kQueueReqSelectReq;
  select.mode = kQueueModeEchoResult;
  select.header.xid = 0x55;
  ASSERT_GT(ctl_.put(select), 0);
  auto echo = ctl_.result(kWaitMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, kQueueReqSelectReq);
  EXPECT_EQ(echo->result, E_INVAL);
  EXPECT_EQ(echo->header.xid, 0x55);
  EXPECT_NE(commTraceWith("note from the application").find("note from the application"), std::string::npos);
  EXPECT_EQ(peer_.readByte(100), -1);
}

// A peer that never answers ENQ: RETRY_OVER after XRETRY + 1 requests; the
// transaction goes with the failed send.
TEST_P(SecsPtyTest, RetryOverRemovesTransaction) {
  startController({"XRETRY=1", "T2=1"});
  ASSERT_GT(ctl_.put(dataRequest(1, 1, 1, true, 0x0001, 0x0002)), 0);
  auto echo = ctl_.result(10000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->result, E_RETRYOVER);
  EXPECT_EQ(loadField(ctl_.block()->xtx), 0);
  EXPECT_NE(commTraceWith("RETRY_OVER").find("RETRY_OVER"), std::string::npos);
}

// A message of several hundred blocks each way through the queues.
TEST_P(SecsPtyTest, LargeMessageBothWays) {
  startController({"XMSGSIZE=200000"});
  std::vector<uint8_t> big(100'500);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_GT(ctl_.put(dataRequest(1, 6, 3, false, 0x0001, 0x0201, big)), 0);
  SecsHeader h{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer_.receive(&h, &body, 20000));
  EXPECT_EQ(body, big);
  ASSERT_TRUE(ctl_.result(kWaitMs));

  h.devid = kRBit | 1;
  h.xid = 0x0202;
  ASSERT_TRUE(peer_.send(h, big));
  auto got = ctl_.received(20000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result, 0);
  EXPECT_EQ(got->body, big);
}

// SRCID0 = SRCID1: a primary gets new system bytes from that source ID and
// XIDMIN on; a reply keeps those of its primary. The echo shows what went out.
TEST_P(SecsPtyTest, OwnSystemBytesForPrimariesOnly) {
  startController({"SRCID0=0x10", "SRCID1=0x10", "XIDMIN=0x100"});
  ASSERT_GT(ctl_.put(dataRequest(1, 1, 1, true, 0x7777, 0x0042)), 0);
  SecsHeader h{};
  std::vector<uint8_t> body;
  ASSERT_TRUE(peer_.receive(&h, &body, kWaitMs));
  EXPECT_EQ(h.srcid, 0x10);
  EXPECT_EQ(h.xid, 0x100);
  auto echo = ctl_.result(kWaitMs);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->header.srcid, 0x10);
  EXPECT_EQ(echo->header.xid, 0x100);

  ASSERT_GT(ctl_.put(dataRequest(1, 1, 14, false, 0x7777, 0x0043)), 0);
  ASSERT_TRUE(peer_.receive(&h, &body, kWaitMs));
  EXPECT_EQ(h.srcid, 0x7777);
  EXPECT_EQ(h.xid, 0x0043);
}

// The terminate request ends the send side at once: what is queued behind
// it stays unread and never reaches the line.
TEST_P(SecsPtyTest, TerminateLeavesLaterRequestsUnread) {
  startController();
  QueueMessage term;
  term.code = kQueueReqTerminate;
  ASSERT_GT(ctl_.put(term), 0);
  ASSERT_GT(ctl_.put(dataRequest(1, 1, 1, true, 0x0001, 0x0001)), 0);
  ASSERT_TRUE(ctl_.waitEnded(kWaitMs));
  auto close = ctl_.result(kWaitMs);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, kQueueResultClose);
  EXPECT_EQ(peer_.readByte(0), -1);
  auto left = Controller::take(ctl_.qs(), 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->code, kQueueReqData);
}

INSTANTIATE_TEST_SUITE_P(Pty, SecsPtyTest, ::testing::Values(LineCase{Line::Pty, true, "Master"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A serial device that does not exist: the application learns it from the
// receive queue and the controller ends by itself, leaving its close reply.
TEST(SecsOpen, MissingSerialDeviceEndsController) {
  TempDir dir;
  std::vector<std::string> keys = baseKeys();
  keys.push_back("SECSMODE=0x20");
  keys.push_back("SDEVICE=" + (dir.path() / "no-such-tty").string());
  const std::string ini = (dir.path() / "zrs.ini").string();
  writeFile(ini, iniText(keys));
  Controller ctl;
  ASSERT_TRUE(ctl.start(ini));
  auto got = ctl.received(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, kQueueNoticeMessage);
  EXPECT_LT(got->result, 0);
  EXPECT_EQ(got->length, 0u);
  ASSERT_TRUE(ctl.waitEnded(kWaitMs));
  auto close = ctl.result(kWaitMs);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, kQueueResultClose);
  EXPECT_EQ(loadField(ctl.block()->xstat), 0);
  EXPECT_NE(readFile(dir.path() / "th0001t.trc").find("INITIALIZE"), std::string::npos);
}

// Two controllers on one pty pair, host master and equipment slave, each
// sending a primary at the same moment: both primaries and both replies
// arrive.
TEST(SecsTwoControllers, CrossingPrimaries) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  TempDir hostDir;
  TempDir equipDir;
  // Each side's reply must never race its peer's T3 (1 s in the base keys).
  std::vector<std::string> host = baseKeys();
  host.push_back("SECSMODE=0x20");
  host.push_back("T3=10");
  host.push_back(std::string("SDEVICE=") + pair.a());
  std::vector<std::string> equip = baseKeys();
  equip.push_back("SECSMODE=0x10");
  equip.push_back("T3=10");
  equip.push_back(std::string("SDEVICE=") + pair.b());
  writeFile(hostDir.path() / "zrs.ini", iniText(host));
  writeFile(equipDir.path() / "zrs.ini", iniText(equip));

  Controller h;
  Controller e;
  ASSERT_TRUE(h.start((hostDir.path() / "zrs.ini").string()));
  ASSERT_TRUE(e.start((equipDir.path() / "zrs.ini").string()));
  ASSERT_TRUE(waitFor([&] { return loadField(h.block()->xstat) == 3 && loadField(e.block()->xstat) == 3; },
                      kWaitMs));

  ASSERT_GT(h.put(dataRequest(1, 1, 1, true, 0x0001, 0x0011)), 0);
  ASSERT_GT(e.put(dataRequest(kRBit | 1, 1, 13, true, 0x0002, 0x0022)), 0);

  // Each application answers the primary it receives.
  for (Controller* side : {&h, &e}) {
    auto primary = side->received(kWaitMs);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->result, 0);
    const uint16_t devid = side == &h ? 1 : (kRBit | 1);
    ASSERT_GT(side->put(dataRequest(devid, primary->header.stream & 0x7F,
                                    static_cast<uint8_t>(primary->header.function + 1), false,
                                    primary->header.srcid, primary->header.xid)),
              0);
  }
  auto hostReply = h.receivedCode(kQueueNoticeMessage, kWaitMs);
  auto equipReply = e.receivedCode(kQueueNoticeMessage, kWaitMs);
  ASSERT_TRUE(hostReply);
  ASSERT_TRUE(equipReply);
  EXPECT_EQ(hostReply->header.function, 2);
  EXPECT_EQ(hostReply->header.xid, 0x0011);
  EXPECT_EQ(hostReply->result, 0);
  EXPECT_EQ(equipReply->header.function, 14);
  EXPECT_EQ(equipReply->header.xid, 0x0022);
  EXPECT_EQ(equipReply->result, 0);
  EXPECT_EQ(h.stop(), kQueueResultClose);
  EXPECT_EQ(e.stop(), kQueueResultClose);
}

}  // namespace
