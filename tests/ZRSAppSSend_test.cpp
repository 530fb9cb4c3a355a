// Requests and message sending of the engine against a library endpoint on
// 127.0.0.1: connect, select, deselect and separate; sending by definition
// name (W-bit, destination, one or two phases, errors); building a message
// from its definition with item values typed on the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

std::string xid(uint32_t sysbytes) {
  char text[24];
  std::snprintf(text, sizeof text, "XID:0x%04x.%04x", sysbytes >> 16, sysbytes & 0xFFFF);
  return text;
}

class EngineSend : public EnginePeerTest {};

TEST_F(EngineSend, RequestsConnectSelectDeselectSeparate) {
  ASSERT_NO_FATAL_FAILURE(startHostAgainstEquipment());
  EXPECT_GE(ZRSAppConnect(0), 0);
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Connected")) << Lines::instance().text();
  EXPECT_GE(ZRSAppSelect(0), 0);
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Selected   (0x0001)")) << Lines::instance().text();
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));
  EXPECT_TRUE(peer_->waitState(3, 20s));

  EXPECT_GE(ZRSAppDeselect(0), 0);
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Deselected (0x0001)")) << Lines::instance().text();
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 1; }));

  Lines::instance().clear();
  ZRSAppSeparate(0);
  // With one session the request's own line reads "Not connected"; the
  // peer loses the connection.
  EXPECT_TRUE(Lines::instance().waitFor("CONTROL : Not connected")) << Lines::instance().text();
  EXPECT_TRUE(peer_->waitState(0, 20s)) << peer_->pending();
  EXPECT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 0; }));
}

TEST_F(EngineSend, PrimaryGetsTheDefinitionsWBitAndNewSystemBytes) {
  ZRSAppSetClock(&fixedClock);
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  Lines::instance().clear();
  SecsHeader header{};
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0101, &header, nullptr, nullptr, 0, "S1F1"), 0);
  const auto got = peer_->takeMessage(0x0101, 20s);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_NE(got->sf & 0x8000, 0) << "W-bit";
  EXPECT_NE(got->sysbytes, 0u);
  EXPECT_EQ(got->sysbytes, (uint32_t{header.srcid} << 16) | header.xid);
  EXPECT_EQ(header.stream, 0x81);
  const std::string line = "< 103015.123: SEND    : LEN:   0 DEV:0x0001 W S1F1     " + xid(got->sysbytes) + " : S1F1";
  EXPECT_TRUE(Lines::instance().waitFor(line)) << Lines::instance().text();
  // The echo of the peer arrives as the reply.
  EXPECT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001   S1F2     " + xid(got->sysbytes)))
      << Lines::instance().text();

  // A name no definition has: no W-bit, whatever the SxFy.
  const std::vector<uint8_t> body = {0x41, 0x02, 'o', 'k'};
  std::vector<uint8_t> copy = body;
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0101, nullptr, nullptr, copy.data(), 4, "NO-SUCH-NAME"), 0);
  const auto plain = peer_->takeMessage(0x0101, 20s);
  ASSERT_TRUE(plain) << peer_->pending();
  EXPECT_EQ(plain->sf & 0x8000, 0);
  EXPECT_EQ(plain->body, body);
}

TEST_F(EngineSend, SecondaryBeforeAnyReceiveGoesToTheDefaultDevice) {
  ZRSAppSetClock(&fixedClock);
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  Lines::instance().clear();
  SecsHeader header{};
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0204, &header, nullptr, nullptr, 0, "S2F4"), 0);
  // Device ID 0 is not in the list: the library takes its first device.
  EXPECT_EQ(header.devid, 1);
  EXPECT_EQ(header.srcid, 0);
  EXPECT_EQ(header.xid, 0);
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:   0 DEV:0x0001   S2F4     XID:0x0000.0000"))
      << Lines::instance().text();
  const auto got = peer_->take([](const e2e::Endpoint::Record& r) { return (r.sf & 0x7FFF) == 0x0204; }, 20s);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_EQ(got->sysbytes, 0u);
}

TEST_F(EngineSend, SecondaryAnswersTheLastReceivedMessage) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  // A primary without W from the peer: remembered, not answered.
  const int32_t sent = peer_->send(kZRSSendNoWait, 1, 0x0203, 0, {});
  ASSERT_GE(sent, 0);
  ASSERT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0x0203; })) << Lines::instance().text();
  const LastReceivedSnapshot last = ZRSAppLastReceived();
  SecsHeader header{};
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0204, &header, nullptr, nullptr, 0, "S2F4"), 0);
  EXPECT_EQ((uint32_t{header.srcid} << 16) | header.xid, last.sysbytes);
  EXPECT_EQ(header.devid, last.devid);
}

TEST_F(EngineSend, PhaseTwoThenThreeSendsTheEditedHeader) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  Lines::instance().clear();
  SecsHeader header{};
  std::vector<uint8_t> body = {0x41, 0x01, 'x'};
  EXPECT_EQ(ZRSAppSendMessage(kZRSAppSendHeaderOnly, 0x0101, &header, nullptr, body.data(), 3, "S1F1"), 3);
  EXPECT_EQ(header.stream, 0x81);
  EXPECT_EQ(Lines::instance().count("SEND"), 0u) << "phase 2 writes no line";
  header.xid = static_cast<uint16_t>(header.xid + 0x1234);
  const uint32_t sysbytes = (uint32_t{header.srcid} << 16) | header.xid;
  EXPECT_EQ(ZRSAppSendMessage(kZRSAppSendPrepared, 0x0101, &header, nullptr, body.data(), 3, "S1F1"), 0);
  const auto got = peer_->takeMessage(0x0101, 20s);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_EQ(got->sysbytes, sysbytes);
  EXPECT_EQ(got->header.stream, header.stream);
  EXPECT_EQ(got->header.function, header.function);
  EXPECT_EQ(got->header.devid, header.devid);
  EXPECT_EQ(got->body, body);
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:   3 DEV:0x0001 W S1F1     " + xid(sysbytes)))
      << Lines::instance().text();
}

TEST_F(EngineSend, PhaseThreeAfterTheLinkWentAwayFails) {
  ZRSAppSetClock(&fixedClock);
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  SecsHeader header{};
  ASSERT_EQ(ZRSAppSendMessage(kZRSAppSendHeaderOnly, 0x0101, &header, nullptr, nullptr, 0, "S1F1"), 0);
  ASSERT_GE(peer_->request(9, 1), 0);  // the peer separates
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 0; })) << Lines::instance().text();
  Lines::instance().clear();
  const int32_t r = ZRSAppSendMessage(kZRSAppSendPrepared, 0x0101, &header, nullptr, nullptr, 0, "S1F1");
  EXPECT_EQ(r, E_ILSEQ);  // the controller's answer: wrong state to send
  // The SEND line carries the result as its status.
  EXPECT_TRUE(Lines::instance().waitFor("< 103015.123: SEND    : ERROR  [-42.")) << Lines::instance().text();
}

TEST_F(EngineSend, NotSelectedFailsBeforeAnyLine) {
  ASSERT_NO_FATAL_FAILURE(startHostAgainstEquipment());
  Lines::instance().clear();
  for (const uint32_t phase : {0u, kZRSAppSendHeaderOnly}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(ZRSAppSendMessage(phase, 0x0101, nullptr, nullptr, nullptr, 0, "S1F1"), E_NOEXEC);
  }
  EXPECT_EQ(Lines::instance().count("SEND"), 0u) << Lines::instance().text();
}

TEST_F(EngineSend, DeferredLinesReturnTheSendResult) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  Lines::instance().clear();
  SecsHeader header{};
  const int32_t r = ZRSAppSendMessage(kZRSAppSendDeferred, 0x0101, &header, nullptr, nullptr, 0, "S1F1");
  EXPECT_EQ(static_cast<uint32_t>(r), (uint32_t{header.srcid} << 16) | header.xid);
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:   0 DEV:0x0001 W S1F1")) << Lines::instance().text();
}

// A message sent from the user interface's thread: its SEND line comes
// before the line of the peer's answer even when the answer arrives while
// the SEND line's writer still waits for the display lock.
TEST_F(EngineSend, DeferredSendLineComesBeforeTheAnswersLine) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  // The callback thread writes the selection's line under the display lock:
  // it must be done before the test takes that lock, or the answer would
  // queue behind it instead of waiting for the SEND line.
  ASSERT_TRUE(Lines::instance().waitFor("CONTROL : Selected")) << Lines::instance().text();
  Lines::instance().clear();
  ZRSAppLog(0x90, "display lock taken");
  SecsHeader header{};
  const int32_t r = ZRSAppSendMessage(kZRSAppSendDeferred, 0x0101, &header, nullptr, nullptr, 0, "S1F1");
  // The peer's echo has reached the engine, whose line waits for the SEND line.
  const bool answerWaits = waitUntil([] { return ZRSAppDeferredWaiters() == 1; });
  ZRSAppLog(0xA0, "display lock released");
  ASSERT_GT(r, 0);
  ASSERT_TRUE(answerWaits) << Lines::instance().text();
  const std::string id = xid(static_cast<uint32_t>(r));
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001   S1F2     " + id))
      << Lines::instance().text();
  const std::vector<std::string> lines = Lines::instance().all();
  auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("SEND    : LEN:   0 DEV:0x0001 W S1F1     " + id), at("RECEIVE : LEN:   0 DEV:0x0001   S1F2"))
      << Lines::instance().text();
}

TEST_F(EngineSend, AbortAndS9AnswerTheScriptsCurrentMessage) {
  ZRSAppSetClock(&fixedClock);
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment());
  Lines::instance().clear();
  ScriptMessage& current = g_zrsScript.current;
  current.devid = 1;
  current.sf = 0x0203;
  current.sysbytes = 0x00000042;
  current.header = SecsHeader{};
  current.header.devid = 1;
  current.header.stream = 0x82;
  current.header.function = 3;
  current.header.xid = 0x42;

  SecsHeader sent{};
  EXPECT_EQ(ZRSAppSendAbort(kZRSAppSendScriptMessage | kZRSAppSendDeferred, 0x0200, &sent), 0);
  const auto abort = peer_->take([](const e2e::Endpoint::Record& r) { return (r.sf & 0xFFFF) == 0x0200; }, 20s);
  ASSERT_TRUE(abort) << peer_->pending();
  EXPECT_EQ(abort->sysbytes, 0x42u);
  EXPECT_TRUE(Lines::instance().waitFor("< 103015.123: SEND    : LEN:   0 DEV:0x0001   S2F0     XID:0x0000.0042"))
      << Lines::instance().text();

  EXPECT_EQ(ZRSAppSendS9(kZRSAppSendScriptMessage, 0x0907, &sent), 12);
  const auto s9 = peer_->takeMessage(0x0907, 20s);
  ASSERT_TRUE(s9) << peer_->pending();
  const std::vector<uint8_t> body = {0x21, 10, 0, 1, 0x82, 3, 0, 0, 0, 0, 0, 0x42};
  EXPECT_EQ(s9->body, body);
  EXPECT_EQ(s9->sysbytes, (uint32_t{sent.srcid} << 16) | sent.xid);
  char line[96];
  std::snprintf(line, sizeof line, "SEND    : LEN:  12 DEV:0x0001   S9F7     XID:0x%04x.%04x", sent.srcid, sent.xid);
  EXPECT_TRUE(Lines::instance().waitFor(line)) << Lines::instance().text();
  current = ScriptMessage{};
}

// ---------------------------------------------------------------------------
// Building from the definition, item values from the console

// The standard input for one test, read from a file.
class ConsoleInput {
 public:
  ConsoleInput(const fs::path& file, const std::string& text) {
    writeFile(file, text);
    EXPECT_NE(std::freopen(file.c_str(), "r", stdin), nullptr);
  }
  ~ConsoleInput() { std::freopen("/dev/null", "r", stdin); }
};

constexpr const char* kBuildDefinitions =
    "S6F11 H W\n"
    "<L[3]\n"
    "  <U4[1]DATAID 1>\n"
    "  <A[0..20]TEXT \"ab\">\n"
    "  <U2[0..4]VALUES>\n"
    ">\n"
    "S6F12 E\n"
    "<B[1]ACKC6 0x00>\n"
    "S1F1 H W\n";

TEST_F(EngineSend, BuildFromDefinitionWithConsoleValues) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment(SETUP_HOST, writeDefs("build.sml", kBuildDefinitions)));
  Lines::instance().clear();
  // An empty line, an unknown item and a line without value ask again;
  // lower case is upper-cased, so the text goes out as "HELLO". The input
  // ends without '.': the loop ends there.
  ConsoleInput input(dir_ / "input.txt", "\n  \nnosuch=1\ndataid = 7\ntext=hello\nvalues;1=5,x10\nvalues\n");
  std::vector<uint8_t> body(65536);
  EXPECT_EQ(ZRSAppSendMessage(0, 0x060B, nullptr, nullptr, body.data(), -1, "S6F11"), 0);
  const auto got = peer_->takeMessage(0x060B, 20s);
  ASSERT_TRUE(got) << peer_->pending();
  EXPECT_NE(got->sf & 0x8000, 0);
  const std::vector<uint8_t> want = {0x01, 0x03,                                  // L[3]
                                     0xB1, 0x04, 0, 0, 0, 7,                      // U4 7
                                     0x41, 0x05, 'H', 'E', 'L', 'L', 'O',         // A "HELLO"
                                     0xA9, 0x06, 0, 0, 0, 5, 0, 0x10};            // U2 0 5 16
  EXPECT_EQ(got->body, want);
  // Each round shows the message being built as a list dump without
  // closing lines.
  EXPECT_GE(Lines::instance().count("  S6F11"), 4u) << Lines::instance().text();
  EXPECT_TRUE(Lines::instance().contains("    A[2]=\"ab\"")) << Lines::instance().text();
  EXPECT_TRUE(Lines::instance().contains("    U2[3]=0,5,16")) << Lines::instance().text();
}

TEST_F(EngineSend, BuildFromDefinitionStopsAtDotAndReportsBuildErrors) {
  ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment(SETUP_HOST, writeDefs("build.sml", kBuildDefinitions)));
  std::vector<uint8_t> body(65536);
  {
    ConsoleInput input(dir_ / "dot.txt", ".\ndataid=9\n");
    EXPECT_EQ(ZRSAppSendMessage(0, 0x060B, nullptr, nullptr, body.data(), -1, "S6F11"), 0);
    const auto got = peer_->takeMessage(0x060B, 20s);
    ASSERT_TRUE(got) << peer_->pending();
    EXPECT_EQ(got->body[7], 1) << "the value of the definition";
  }
  // A definition that does not exist: the create's error, negated.
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0101, nullptr, nullptr, body.data(), -1, "S99F1"), -E_NOENT);
  // A message without items is built without asking.
  {
    ConsoleInput input(dir_ / "none.txt", "");
    EXPECT_EQ(ZRSAppSendMessage(0, 0x0101, nullptr, nullptr, body.data(), -1, "S1F1"), 0);
    EXPECT_TRUE(peer_->takeMessage(0x0101, 20s)) << peer_->pending();
  }
}

TEST_F(EngineSend, ConsoleReadLine) {
  ConsoleInput input(dir_ / "lines.txt", "abc \t\r\n\nlong line here\nlast");
  char buffer[8];
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), 0);
  // At most size - 2 characters; the rest of the line is dropped.
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "long l");
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "last");
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), -1);
  EXPECT_EQ(ZRSAppConsoleReadLine(buffer, sizeof buffer), -1);
}

}  // namespace

namespace {

using namespace enginetest;

// The callback thread writes the last received message while a sending
// thread reads it: every read is one message, never a mix of two.
TEST(EngineLastReceived, ReadAsOneSnapshot) {
  ZRSAppSetLastReceived(0, 0, 0, SecsHeader{});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t i = 1; i < 200000; ++i) {
      SecsHeader h{};
      h.devid = static_cast<uint16_t>(i);
      h.xid = static_cast<uint16_t>(i);
      ZRSAppSetLastReceived(i, i & 0x7FFF, static_cast<uint32_t>(i), h);
    }
    done.store(true);
  });
  int64_t mixed = 0;
  while (!done.load()) {
    const LastReceivedSnapshot s = ZRSAppLastReceived();
    if (static_cast<uint32_t>(s.devid) != s.sysbytes || (s.devid & 0xFFFF) != s.header.xid ||
        (s.devid & 0x7FFF) != s.sf) {
      ++mixed;
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
  ZRSAppSetLastReceived(0, 0, 0, SecsHeader{});
}

}  // namespace
