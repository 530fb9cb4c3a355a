// The script's message statements against a real peer: the engine plays the
// host (HSMS on 127.0.0.1, or SECS-I on a socat pty pair) and a library
// endpoint plays the equipment. Statements are dispatched one by one on the
// test's thread, or a whole program runs on a worker thread as the window's
// scenario thread runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "ZRSMDMssg.h"

namespace enginetest {
namespace {

constexpr int32_t kWBit = 0x8000;
const fs::path kSamples = fs::path(PELMORA_TEST_DATA) / ".." / ".." / "samples";

uint32_t sysbytesOf(const SecsHeader& h) { return (static_cast<uint32_t>(h.srcid) << 16) | h.xid; }

void u4(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {0xB1, 0x04, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// S6F11 <L[3] DATAID CEID <L[1] <L[2] RPTID <L[1] <A V>>>>>.
std::vector<uint8_t> eventReport(uint32_t ceid, uint32_t rptid, const std::string& v) {
  std::vector<uint8_t> b = {0x01, 0x03};
  u4(b, 1);
  u4(b, ceid);
  b.insert(b.end(), {0x01, 0x01, 0x01, 0x02});
  u4(b, rptid);
  b.insert(b.end(), {0x01, 0x01, 0x41, static_cast<uint8_t>(v.size())});
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// Definitions of the host for the statements' tests: the samples' event
// report, and a message with a number array and a text.
constexpr const char* kHostDefs =
    "S1F1 H W\n"
    "S1F2 E\n"
    "<L[2]\n"
    "  <A[0..20]MDLN>\n"
    "  <A[0..20]SOFTREV>\n"
    ">\n"
    "S6F11 E W\n"
    "<L[3]\n"
    "  <U4[1]DATAID>\n"
    "  <U4[1]CEID>\n"
    "  <L[N]RPTLIST\n"
    "    <L[2]\n"
    "      <U4[1]RPTID>\n"
    "      <L[N]VLIST\n"
    "        <A[0..64]V>\n"
    "      >\n"
    "    >\n"
    "  >\n"
    ">\n"
    "S6F12 H\n"
    "<B[1]ACKC6 0x00>\n"
    "S7F1 H W\n"
    "<L[2]\n"
    "  <U1[0..100000]VALS 9>\n"
    "  <A[0..20]NAME \"x\">\n"
    ">\n"
    "S7F2 E\n"
    "<B[1]ACK 0x00>\n";

// The engine as host with a script and (unless told otherwise) an
// information record, selected against a library endpoint as equipment.
class ScriptPeerTest : public EnginePeerTest {
 protected:
  void TearDown() override {
    ZRSAppScriptStop(0, startInfo_);
    if (worker_.valid()) worker_.wait();
    ZRSAppScriptAbort(0, startInfo_);
    stopAndWait(kZRSAppStopQuiet, startInfo_);
    EnginePeerTest::TearDown();
  }

  void startWith(const std::string& script, bool withInfo = true, const char* defs = kHostDefs) {
    writeFile(dir_ / "s.ssl", script);
    script_ = (dir_ / "s.ssl").string();
    startInfo_ = withInfo ? &info_ : nullptr;
    ASSERT_NO_FATAL_FAILURE(selectHostAgainstEquipment(SETUP_HOST | SETUP_SCRIPT_TRACE, writeDefs("host.sml", defs)));
  }

  // Runs the program on a worker thread until it ends.
  void runInBackground(const char* name = "MAIN") {
    worker_ = std::async(std::launch::async, [this, name] {
      ZRSAppScriptStart(0, startInfo_, name);
      while (ZRSAppScriptRun(0, startInfo_) >= 0) {
      }
      ZRSAppScriptAbort(0, startInfo_);
    });
  }
  bool workerEnded(std::chrono::milliseconds timeout = 30s) {
    return worker_.valid() && worker_.wait_for(timeout) == std::future_status::ready;
  }

  // The peer sends an S6F11 W; its system bytes.
  uint32_t sendEvent(uint32_t ceid = 100, uint32_t rptid = 10, const std::string& v = "ok") {
    SecsHeader h{};
    EXPECT_GT(peer_->send(0, 1, kWBit | 0x060B, 0, eventReport(ceid, rptid, v), &h), 0);
    return sysbytesOf(h);
  }
  static bool posted() { return zrs_field::load(g_zrsScript.inbox.pendingSf) != 0; }

  int32_t lastError() const { return zrs_field::load(g_zrsScript.lastError); }
  static std::string stringVar(int i) {
    char text[kZRSAppStringSize];
    ZRSAppScriptLoadString(i, text, sizeof text);
    return text;
  }

  SimInfo info_{};
  std::future<void> worker_;
};

// A reserved primary is handed to the script: WAIT takes it, SEND answers
// it with its own system bytes, RELEASE lets the callback go, and the
// engine makes no reply of its own.
TEST_F(ScriptPeerTest, ScriptAnswersAReservedPrimaryOnce) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nRESERVE S6F11\nWAIT 20000\nSEND S6F12\nRELEASE S6F11\nEND\n"));
  runInBackground();
  ASSERT_TRUE(Lines::instance().waitFor("wait [20000msec] for message [S6F11]")) << Lines::instance().text();
  const uint32_t sys = sendEvent();
  const auto reply = peer_->takeMessage(0x060C, 20s);
  ASSERT_TRUE(reply.has_value()) << peer_->pending() << Lines::instance().text();
  EXPECT_EQ(reply->sysbytes, sys);
  ASSERT_TRUE(workerEnded());

  // The callback handles records in order: once the S1F1 sent after the
  // S6F11 is answered, any reply of the engine's own to the S6F11 would
  // have gone out before it.
  ASSERT_GT(peer_->send(0, 1, kWBit | 0x0101, 0, {}), 0);
  ASSERT_TRUE(peer_->takeMessage(0x0102, 20s).has_value()) << peer_->pending();
  EXPECT_EQ(peer_->count([](const e2e::Endpoint::Record& r) { return r.isMessage(0x060C); }), 0u);
  // The WAIT names the message it took: as received while it waited, or as
  // found at its first look when the S6F11 came between its line and that
  // look (the peer sends as soon as the line is there).
  EXPECT_TRUE(Lines::instance().contains("received SECS message [S6F11]") ||
              Lines::instance().contains("already SECS message received [S6F11]"))
      << Lines::instance().text();
}

// A message posted before the WAIT is found at the first look; the system
// values describe it and !MN names its definition. SEND answers it, and
// SEND of stream 9 or function 0 answers the current message too.
TEST_F(ScriptPeerTest, PostedBeforeWaitAndAnswersToTheCurrentMessage) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_EQ(scriptStatement("RESERVE S6F11"), 0);
  const uint32_t sys = sendEvent();
  ASSERT_TRUE(waitUntil(posted));
  ASSERT_EQ(scriptStatement("WAIT 5000"), 0);
  EXPECT_EQ(lastError(), 0);
  EXPECT_TRUE(Lines::instance().contains("already SECS message received [S6F11]")) << Lines::instance().text();
  char texts[2 * kZRSAppStringSize] = {};
  ScriptSysValues sv{};
  ZRSAppGetVariables(nullptr, nullptr, nullptr, texts, &sv);
  EXPECT_EQ(sv.sc, 6);
  EXPECT_EQ(sv.fc, 11);
  EXPECT_STREQ(texts + kZRSAppStringSize, "S6F11");

  struct Case {
    const char* statement;
    int32_t sf;
    bool sameSysbytes;
  };
  const Case cases[] = {
      {"SEND S6F12", 0x060C, true},
      {"SEND S6F0", 0x0600, true},
      {"SEND S9F7", 0x0907, false},
      {"SEND S1F1", kWBit | 0x0101, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_EQ(scriptStatement(c.statement), 0);
    EXPECT_EQ(lastError(), 0);
    const auto got = peer_->take([&](const e2e::Endpoint::Record& r) { return r.req == 0 && (r.sf & 0xFFFF) == c.sf; },
                                 20s);
    ASSERT_TRUE(got.has_value()) << peer_->pending();
    if (c.sameSysbytes) {
      EXPECT_EQ(got->sysbytes, sys);
    }
    if (c.sf == 0x0907) {
      ASSERT_EQ(got->body.size(), 12u);  // <B[10]> of the S6F11's header
      EXPECT_EQ(got->body[4] & 0x7F, 6);  // devid, then stream and function
      EXPECT_EQ(got->body[5], 11);
    }
    if (c.sf == (kWBit | 0x0101)) {
      EXPECT_NE(got->sysbytes, sys);
    }
  }
  ASSERT_EQ(scriptStatement("RELEASE S6F11"), 0);
  EXPECT_FALSE(posted());
  EXPECT_EQ(g_zrsScript.reserve.count, 0);
}

// RECEIVE compares the posted message's type (S0 and F0 are wildcards) and
// reads items into variables; what the peer sent is stored as data.
TEST_F(ScriptPeerTest, ReceiveMatchesAndReadsItems) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_EQ(scriptStatement("RESERVE S6F11"), 0);
  ZRSAppScriptStoreString(7, "secret");
  sendEvent(100, 10, "$07");
  ASSERT_TRUE(waitUntil(posted));
  ASSERT_EQ(scriptStatement("WAIT 5000"), 0);

  const std::pair<const char*, int32_t> matches[] = {
      {"S6F11", 0}, {"S6F0", 0}, {"S0F11", 0}, {"S0F0", 0}, {"s6f11", 0},
      {"S1F0", 1},  {"S6F12", 1}, {"S0F12", 1}, {"CEID", 1},
  };
  for (const auto& [type, er] : matches) {
    SCOPED_TRACE(type);
    ASSERT_EQ(scriptStatement(std::string("RECEIVE ") + type), 0);
    EXPECT_EQ(lastError(), er);
  }

  ASSERT_EQ(scriptStatement("RECEIVE S6F11 %01=CEID;0 $01=RPTID $02=V:1 %03=V:1 %04=CEID;1 &05=CEID"), 0);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(ZRSAppScriptLoadInteger(1), 100);
  EXPECT_EQ(stringVar(1), "10");
  EXPECT_EQ(stringVar(2), "$07");                           // not the text of $07
  EXPECT_EQ(ZRSAppScriptLoadInteger(3), 0);                 // a literal number, not $07's value
  EXPECT_EQ(ZRSAppScriptLoadInteger(4), kZRSAppIntegerUnset);  // CEID has one element
  EXPECT_DOUBLE_EQ(ZRSAppScriptLoadReal(5), 100.0);
  ASSERT_EQ(scriptStatement("RELEASE"), 0);
}

// An item the message does not have is passed over, as ever: SEND sends
// the item's defined value, RECEIVE leaves the variable as it was, !ER as
// before. The user is told once for the line and the item.
TEST_F(ScriptPeerTest, ItemTheMessageLacksIsPassedOverAndToldOnce) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(scriptStatement("SEND S7F1 NAMEX=abc"), 0);
    EXPECT_EQ(lastError(), 0);
    const auto sent = peer_->takeMessage(0x0701, 20s);
    ASSERT_TRUE(sent.has_value()) << peer_->pending() << Lines::instance().text();
    EXPECT_EQ(sent->body.back(), 'x');  // NAME as defined
  }
  EXPECT_EQ(Lines::instance().count(
                "Warning: line 1: SEND S7F1: the message has no item NAMEX, \"NAMEX=abc\" is ignored\r\n"),
            1u)
      << Lines::instance().text();

  ASSERT_EQ(scriptStatement("RESERVE S6F11"), 0);
  sendEvent(100, 10, "ok");
  ASSERT_TRUE(waitUntil(posted));
  ASSERT_EQ(scriptStatement("WAIT 5000"), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(scriptStatement("RECEIVE S6F11 %06=CEIDX %07=CEID"), 0);
    EXPECT_EQ(lastError(), 0);
  }
  EXPECT_EQ(ZRSAppScriptLoadInteger(6), kZRSAppIntegerUnset);
  EXPECT_EQ(ZRSAppScriptLoadInteger(7), 100);
  EXPECT_EQ(Lines::instance().count(
                "Warning: line 1: RECEIVE S6F11: the message has no item CEIDX, %06 is left unchanged\r\n"),
            1u)
      << Lines::instance().text();
  EXPECT_EQ(Lines::instance().count("Warning:"), 2u) << Lines::instance().text();
  ASSERT_EQ(scriptStatement("RELEASE"), 0);
}

// RESERVE, CANCEL and WAIT without a peer's message: the trace line lists
// the table, the WAIT times out with !ER 3 no sooner than its time-out, and
// an empty table returns at once.
TEST_F(ScriptPeerTest, WaitTimesOutAndAnEmptyTableReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_EQ(scriptStatement("RESERVE S1F1 S6F11 S1F1 S200F1 SXF1"), 0);
  EXPECT_EQ(g_zrsScript.reserve.count, 2);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(scriptStatement("WAIT 1000"), 0);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(lastError(), 3);
  EXPECT_TRUE(Lines::instance().contains(": wait [1000msec] for message [S1F1,S6F11]")) << Lines::instance().text();

  ASSERT_EQ(scriptStatement("CANCEL S6F11"), 0);
  EXPECT_EQ(g_zrsScript.reserve.count, 1);
  ASSERT_EQ(scriptStatement("CANCEL ALL"), 0);
  EXPECT_EQ(g_zrsScript.reserve.count, 0);
  const auto again = std::chrono::steady_clock::now();
  ASSERT_EQ(scriptStatement("WAIT"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  EXPECT_EQ(lastError(), 0);

  // A stop request ends a WAIT without a time-out.
  ASSERT_EQ(scriptStatement("RESERVE S1F1"), 0);
  auto stopper = std::async(std::launch::async, [] {
    waitUntil([] { return Lines::instance().contains(": wait for message [S1F1]"); });
    ZRSAppScriptStop(0, nullptr);
  });
  EXPECT_EQ(scriptStatement("WAIT"), -1);
  stopper.wait();
}

// A message the script does not release within the receive wait is
// answered by the engine and taken back: the next WAIT does not take it
// and no second reply goes out.
TEST_F(ScriptPeerTest, UnreleasedMessageIsAnsweredOnceAndNotTakenLater) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_EQ(scriptStatement("SET !TW=1000"), 0);
  ASSERT_EQ(scriptStatement("RESERVE S6F11"), 0);
  const auto begin = std::chrono::steady_clock::now();
  const uint32_t sys = sendEvent();
  const auto reply = peer_->takeMessage(0x060C, 20s);
  ASSERT_TRUE(reply.has_value()) << peer_->pending();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1000ms);
  EXPECT_EQ(reply->sysbytes, sys);
  EXPECT_FALSE(posted());

  ASSERT_EQ(scriptStatement("WAIT 300"), 0);
  EXPECT_EQ(lastError(), 3);
}

// A WAIT that times out after taking a message does not release the next
// message posted while no WAIT ran.
TEST_F(ScriptPeerTest, MessagePostedAfterATimedOutWaitIsTaken) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_EQ(scriptStatement("RESERVE S6F11"), 0);
  sendEvent(1);
  ASSERT_TRUE(waitUntil(posted));
  ASSERT_EQ(scriptStatement("WAIT 5000"), 0);
  ASSERT_EQ(scriptStatement("WAIT 200"), 0);  // releases the first, nothing else comes
  EXPECT_EQ(lastError(), 3);
  const uint32_t second = sendEvent(2);
  ASSERT_TRUE(waitUntil(posted));
  ASSERT_EQ(scriptStatement("WAIT 5000"), 0);
  EXPECT_EQ(lastError(), 0);
  ASSERT_EQ(scriptStatement("RECEIVE S6F11 %01=CEID"), 0);
  EXPECT_EQ(ZRSAppScriptLoadInteger(1), 2);
  ASSERT_EQ(scriptStatement("SEND S6F12"), 0);
  const auto reply = peer_->takeMessage(0x060C, 20s);
  ASSERT_TRUE(reply.has_value()) << peer_->pending();
  EXPECT_EQ(reply->sysbytes, second);
  ASSERT_EQ(scriptStatement("RELEASE"), 0);
}

// The U1 array and text of S7F1 as the peer received them.
struct ArrayAndText {
  std::vector<uint8_t> vals;
  std::string name;
};

ArrayAndText parseS7F1(const std::vector<uint8_t>& b) {
  ArrayAndText out;
  // <L[2] <U1 ...> <A ...>>, with one, two or three length bytes.
  std::size_t p = 2;
  auto item = [&](std::vector<uint8_t>* into) {
    const int nlen = b.at(p) & 3;
    std::size_t len = 0;
    for (int i = 0; i < nlen; ++i) len = (len << 8) | b.at(p + 1 + i);
    const std::size_t at = p + 1 + nlen;
    into->assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
    p = at + len;
  };
  item(&out.vals);
  std::vector<uint8_t> text;
  item(&text);
  out.name.assign(text.begin(), text.end());
  return out;
}

// SEND's item assignments, from the information record (the composer's
// values stay as they are) or from the definitions: several elements at
// once, one element by offset, an @FILE section with CR LF line ends.
TEST_F(ScriptPeerTest, SendSetsItemsWithoutChangingTheComposer) {
  for (const bool withInfo : {true, false}) {
    SCOPED_TRACE(withInfo ? "information record" : "definitions");
    ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n", withInfo));
    enterScriptProgram(startInfo_);
    const fs::path file = dir_ / "values.txt";
    writeFile(file, "[OTHER]\r\nVALS=5\r\n[Mine]\r\n# a comment\r\nVALS=\"4,5,6\"\r\n\r\nNAME=abc\r\n[NEXT]\r\nNAME=zzz\r\n");
    if (withInfo) {
      const uint8_t four[] = {1, 2, 3, 4};
      ASSERT_EQ(ZRSAppItemsSetItem(0, startInfo_, "S7F1", "VALS", 0, 0, 4, four), 0);
    }

    struct Case {
      std::string statement;
      std::vector<uint8_t> vals;
      std::string name;
    };
    const std::vector<Case> cases = {
        // An item keeps its elements beyond the ones given; from the
        // definitions it starts from the definition's value.
        {"SEND S7F1 VALS=\"1,2,3\"", withInfo ? std::vector<uint8_t>{1, 2, 3, 4} : std::vector<uint8_t>{1, 2, 3}, "x"},
        {"SEND S7F1 VALS;2=7", withInfo ? std::vector<uint8_t>{1, 2, 7, 4} : std::vector<uint8_t>{0, 0, 7}, "x"},
        // The section's lines (CR LF ends removed), then the statement's
        // remaining assignments.
        {"SEND S7F1 \"@FILE=" + file.string() + ",mine\" VALS;0=8",
         withInfo ? std::vector<uint8_t>{8, 5, 6, 4} : std::vector<uint8_t>{8}, "abc"},
        {"SEND S7F1 NAME=after", withInfo ? std::vector<uint8_t>{1, 2, 3, 4} : std::vector<uint8_t>{9}, "after"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.statement);
      ASSERT_EQ(scriptStatement(c.statement), 0);
      EXPECT_EQ(lastError(), 0);
      const auto got = peer_->takeMessage(0x0701, 20s);
      ASSERT_TRUE(got.has_value()) << peer_->pending() << Lines::instance().text();
      const ArrayAndText sent = parseS7F1(got->body);
      EXPECT_EQ(sent.vals, c.vals);
      EXPECT_EQ(sent.name, c.name);
    }
    if (withInfo) {
      int32_t record = -1;
      ASSERT_EQ(ZRSAppItemsFind(0, startInfo_, "S7F1", "VALS", nullptr, &record), 0);
      const ItemRecord& r = startInfo_->items[record];
      ASSERT_EQ(r.count, 4);
      EXPECT_EQ(std::vector<uint8_t>(r.value, r.value + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    }

    // Failures set !ER 2 and never end the run.
    for (const char* bad : {"SEND S99F1", "SEND NOTANAME"}) {
      SCOPED_TRACE(bad);
      ASSERT_EQ(scriptStatement(bad), 0);
      EXPECT_EQ(lastError(), 2);
    }
    EXPECT_TRUE(Lines::instance().contains("SECS message build error (NOTANAME:")) << Lines::instance().text();
    ZRSAppScriptAbort(0, startInfo_);
    stopAndWait(kZRSAppStopQuiet, startInfo_);
    peer_.reset();
    Lines::instance().clear();
  }
}

// A SEND while the session is not selected fails with the library's own
// answer and writes no SEND line: the header it could not build is never
// sent (once selected, a zeroed header would reach the peer as S0F0).
TEST_F(ScriptPeerTest, SendBeforeSelectionSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  ASSERT_GE(ZRSAppDeselect(0), 0);
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 1; })) << Lines::instance().text();
  Lines::instance().clear();
  ASSERT_EQ(scriptStatement("SEND S1F1"), 0);
  EXPECT_EQ(lastError(), 2);
  EXPECT_TRUE(Lines::instance().contains("SECS Message send error (-8)")) << Lines::instance().text();
  EXPECT_FALSE(Lines::instance().contains("SEND    :")) << Lines::instance().text();

  ASSERT_GE(ZRSAppSelect(0), 0);
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; })) << Lines::instance().text();
  ASSERT_EQ(scriptStatement("SEND S1F1"), 0);
  EXPECT_EQ(lastError(), 0);
  // The first data message the peer sees is this one.
  const auto first = peer_->take(
      [](const e2e::Endpoint::Record& r) { return r.kind == 1 && r.req == 0 && r.rtn >= 0; }, 20s);
  ASSERT_TRUE(first.has_value()) << peer_->pending();
  EXPECT_EQ(first->sf, kWBit | 0x0101);
  EXPECT_NE(first->sysbytes, 0u);
}

// An item larger than the value reader's buffer is sent whole; an
// assignment changes only the elements it names.
TEST_F(ScriptPeerTest, SendKeepsAnItemLargerThanTheValueBuffer) {
  maxMessageSize_ = 200000;
  ASSERT_NO_FATAL_FAILURE(startWith("PROG MAIN\nEND\n"));
  enterScriptProgram(startInfo_);
  std::vector<uint8_t> big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  ASSERT_EQ(ZRSAppItemsSetItem(0, startInfo_, "S7F1", "VALS", 0, 0, static_cast<int32_t>(big.size()), big.data()), 0);
  ASSERT_EQ(scriptStatement("SEND S7F1 VALS;1=200"), 0);
  EXPECT_EQ(lastError(), 0);
  const auto got = peer_->takeMessage(0x0701, 20s);
  ASSERT_TRUE(got.has_value()) << peer_->pending() << Lines::instance().text();
  std::vector<uint8_t> want = big;
  want[1] = 200;
  EXPECT_EQ(parseS7F1(got->body).vals, want);
}

// The peer's responder: answers every primary with the W-bit from its own
// definition table, as the equipment of the samples would.
class DefinitionResponder {
 public:
  ~DefinitionResponder() {
    if (open_) ZRSMDMssgClose(&table_, 0x4000);
  }
  int32_t open(ControlBlock* acb, const std::string& path) {
    const int32_t r = ZRSMDMssgOpen(&table_, 0x4000, acb, path.c_str());
    open_ = r >= 0;
    ready_.store(open_);
    return r;
  }
  void answer(e2e::Endpoint& self, const e2e::Endpoint::Record& r) {
    if (!ready_.load() || r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
    std::vector<uint8_t> body = r.body;
    const auto length = static_cast<int32_t>(body.size());
    body.resize(65536);
    int32_t sf = 0;
    const int32_t n = ZRSMDMssgAutoRes(&table_, 0, &r.header, body.data(), length, static_cast<int32_t>(body.size()),
                                       nullptr, nullptr, &sf);
    if (n < 0 || (sf & 0xFF) == 0) return;
    body.resize(static_cast<std::size_t>(n));
    self.send(0, r.devid, sf & 0x7FFF, r.sysbytes, body);
  }

 private:
  MDTable table_{};
  bool open_ = false;
  std::atomic<bool> ready_{false};
};

constexpr const char* kConversation =
    "PROG MAIN\n"
    "RESERVE S1F14\n"
    "SEND S1F13\n"
    "WAIT 20000\n"
    "RECEIVE S1F14 %01=COMMACK $01=MDLN\n"
    "RELEASE\n"
    "PRINT \"COMMACK=%01 MDLN=$01\"\n"
    "END\n";

// A whole conversation from a script run on a worker thread, against an
// equipment answering from the sample definitions: over HSMS and over
// SECS-I on a pty pair.
class ScriptConversationTest : public ScriptPeerTest {
 protected:
  void expectConversation() {
    runInBackground();
    ASSERT_TRUE(workerEnded()) << Lines::instance().text();
    EXPECT_EQ(ZRSAppScriptLoadInteger(1), 0) << Lines::instance().text();
    EXPECT_EQ(stringVar(1), "PELMORA-EQ");
    EXPECT_TRUE(Lines::instance().contains("COMMACK=0 MDLN=PELMORA-EQ")) << Lines::instance().text();
    // Found at the WAIT's first look or later: the reply may come first.
    EXPECT_TRUE(Lines::instance().contains("SECS message received [S1F14]") ||
                Lines::instance().contains("received SECS message [S1F14]"))
        << Lines::instance().text();
  }
  DefinitionResponder responder_;
};

TEST_F(ScriptConversationTest, HsmsHostReadsTheEquipmentsAnswer) {
  writeFile(dir_ / "s.ssl", kConversation);
  script_ = (dir_ / "s.ssl").string();
  startInfo_ = &info_;
  // The equipment endpoint answers from equip.sml once its table is open.
  peerResponder_ = [this](e2e::Endpoint& self, const e2e::Endpoint::Record& r) { responder_.answer(self, r); };
  ASSERT_NO_FATAL_FAILURE(startHostAgainstEquipment(SETUP_HOST | SETUP_SCRIPT_TRACE, (kSamples / "host.sml").string()));
  ASSERT_GE(responder_.open(peer_->acb(), (kSamples / "equip.sml").string()), 0);
  ASSERT_GE(ZRSAppConnect(0), 0);
  ASSERT_TRUE(Lines::instance().waitFor("CONTROL : Connected")) << Lines::instance().text();
  ASSERT_GE(ZRSAppSelect(0), 0);
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; })) << Lines::instance().text();
  expectConversation();
}

TEST_F(ScriptConversationTest, SecsOneHostReadsTheEquipmentsAnswer) {
  writeFile(dir_ / "s.ssl", kConversation);
  pair_ = std::make_unique<SocatPair>();
  ASSERT_TRUE(pair_->ready()) << "socat did not make the pty pair";
  const std::vector<std::string> line = {"T1=500", "T2=5", "T4=10"};
  std::vector<std::string> hostKeys = {"SECSMODE=0x20", std::string("SDEVICE=") + pair_->a()};
  hostKeys.insert(hostKeys.end(), line.begin(), line.end());
  int32_t detail = -5;
  // No information record: SEND builds from the definitions.
  ASSERT_EQ(start(SETUP_HOST | SETUP_SCRIPT_TRACE, writeIni("HOST", hostKeys), (kSamples / "host.sml").string(),
                  &detail, nullptr, (dir_ / "s.ssl").c_str()),
            0)
      << detail;
  std::vector<std::string> keys = baseKeys();
  keys.push_back("SECSMODE=0x10");
  keys.push_back(std::string("SDEVICE=") + pair_->b());
  keys.insert(keys.end(), line.begin(), line.end());
  peer_ = std::make_unique<e2e::Endpoint>();
  ASSERT_EQ(peer_->open(e2e::writeIni(dir_, "peer.ini", "EQUIP", keys), "EQUIP",
                        [this](e2e::Endpoint& self, const e2e::Endpoint::Record& r) { responder_.answer(self, r); }),
            0);
  ASSERT_GE(responder_.open(peer_->acb(), (kSamples / "equip.sml").string()), 0);
  ASSERT_TRUE(peer_->waitState(3, 20s));
  ASSERT_TRUE(waitUntil([] { return ZRSAppGetStatus() == 3; }));
  expectConversation();
}

}  // namespace
}  // namespace enginetest
