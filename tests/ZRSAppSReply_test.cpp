// The engine's answers to received primaries: the automatic reply from the
// definitions (reply, SxF0, S9), the reply callback and its reply codes, the
// console's automatic reply switch, and the same replies over SECS-I. The
// engine plays the equipment against a library endpoint as host.
#include <gtest/gtest.h>

#include <cstring>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

// The two parent_path calls climb from the test data directory to its grandparent, then go down
// into samples. A trailing slash on PELMORA_TEST_DATA would use up the first call and give a wrong
// directory.
const std::string kEquipSml = (fs::path(PELMORA_TEST_DATA).parent_path().parent_path() / "samples" / "equip.sml").string();

// The base mode word leaves SETUP_AUTO_RESPONSE out, so tests that need the automatic reply switch
// on set it themselves through ZRSAppSetModes.
constexpr uint32_t kEquip = SETUP_DIRECTION_CHECK;

// The body of S1F2 in equip.sml: L[2] A "PELMORA-EQ" A "1.0.0".
std::vector<uint8_t> onLineData() {
  // 0x01 opens a list with a one-byte count and 0x41 an ASCII item with a one-byte length. With 10
  // and 5 characters the body is 2 + 2 + 10 + 2 + 5 = 21 bytes, and each length must be changed
  // together with its text.
  std::vector<uint8_t> b = {0x01, 0x02, 0x41, 10};
  for (char c : std::string("PELMORA-EQ")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0x41);
  b.push_back(5);
  for (char c : std::string("1.0.0")) b.push_back(static_cast<uint8_t>(c));
  return b;
}

// The body of an S9 message: B[10] with a header as it went over HSMS.
std::vector<uint8_t> s9Body(const SecsHeader& h) {
  // 0x21 is a binary item with a one-byte length, so the body is 2 + 10 = 12 bytes, the length the
  // SEND lines show for S9 messages. Two-byte fields go high byte first. The stream byte is copied
  // unmasked, so a W-bit in it stays in the expected body.
  return {0x21, 10, static_cast<uint8_t>(h.devid >> 8), static_cast<uint8_t>(h.devid), h.stream, h.function,
          h.ptype, h.stype, static_cast<uint8_t>(h.srcid >> 8), static_cast<uint8_t>(h.srcid),
          static_cast<uint8_t>(h.xid >> 8), static_cast<uint8_t>(h.xid)};
}

// The widening to 32 bits comes before the shift, so a large srcid cannot run into a sign bit. A
// srcid of 1 and an xid of 2 give 0x00010002.
uint32_t sysbytesOf(const SecsHeader& h) { return (uint32_t{h.srcid} << 16) | h.xid; }

// Splits the system bytes back into the two halves sysbytesOf joined, in the form the engine's
// lines use: 0x00010002 becomes XID:0x0001.0002.
std::string xid(uint32_t sysbytes) {
  char text[24];
  std::snprintf(text, sizeof text, "XID:0x%04x.%04x", sysbytes >> 16, sysbytes & 0xFFFF);
  return text;
}

// The test's reply callback: it keeps what it was handed and answers with
// the action set (a reply code by default).
class ReplyHook {
 public:
  // The callback is a plain function pointer without a context argument, so its state has to sit
  // in one shared object. It outlives each test, which is why SetUp resets it.
  static ReplyHook& instance() {
    static ReplyHook hook;
    return hook;
  }
  // The request is copied before the action runs, so seen returns the fields as the engine filled
  // them, not as the action edited them. The action is copied under the lock but called outside
  // it, so it may block or use the hook without a deadlock. Without an action the answer is
  // REPLY_CANCEL.
  static int32_t callback(int32_t zero, ReplyRequest* request) {
    EXPECT_EQ(zero, 0);
    ReplyHook& self = instance();
    std::function<int32_t(ReplyRequest*)> action;
    {
      std::lock_guard<std::mutex> hold(self.mutex_);
      self.seen_.push_back(*request);
      action = self.action_;
    }
    // The request is already stored at this point, so a woken waiter finds it. The action has not
    // run yet, so a test that returns from seen must not assume that the reply was decided.
    self.changed_.notify_all();
    return action ? action(request) : REPLY_CANCEL;
  }
  // Clearing the list makes seen count from 0 again. Tests that need their own action set it
  // before the engine starts, so that it is in place for the first primary.
  void reset(std::function<int32_t(ReplyRequest*)> action) {
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.clear();
    action_ = std::move(action);
  }
  // The n-th request handed to the callback (waits for it).
  std::optional<ReplyRequest> seen(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, timeout, [&] { return seen_.size() > n; })) return std::nullopt;
    return seen_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReplyRequest> seen_;
  std::function<int32_t(ReplyRequest*)> action_;
};

class EngineReply : public EnginePeerTest {
 protected:
  // The hook is emptied before a test starts its engine, so no request or action of an earlier
  // test is left. The fixed clock is what makes the 103015.123 stamp in the expected lines exact.
  void SetUp() override {
    EnginePeerTest::SetUp();
    ReplyHook::instance().reset({});
    ZRSAppSetClock(&fixedClock);
  }

  // The peer sends a primary without waiting for its reply; the header sent.
  SecsHeader sendPrimary(int32_t sf, const std::vector<uint8_t>& body = {}) {
    // The helper returns a value, so it can only use EXPECT; the fatal assertions of gtest need a
    // void function. Callers put the W-bit into sf as 0x8000 and match replies by the system bytes
    // of the returned header.
    SecsHeader header{};
    const int32_t r = peer_->send(kZRSSendNoWait, 1, sf, 0, body, &header);
    EXPECT_GE(r, 0);
    return header;
  }
};

// ---------------------------------------------------------------------------
// Automatic reply without a reply callback

struct AutoCase {
  // It becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* definitions;  // null: samples/equip.sml
  int32_t sent;             // with the W-bit
  // Stream in the high byte, function in the low byte, no W-bit: 0x0903 is S9F3.
  int32_t reply;
  // True for S1F2 and S1F0, which answer the transaction of the primary. For S9 messages the test
  // leaves the system bytes unchecked.
  bool sameSystemBytes;
  int32_t lastSf;  // the last received SxFy afterwards
};

class EngineAutoReply : public EngineReply, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(EngineAutoReply, AnswersAsTheDefinitionsSay) {
  const AutoCase& c = GetParam();
  const std::string defs = c.definitions != nullptr ? writeDefs("case.sml", c.definitions) : kEquipSml;
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip, defs));
  // The host asks for a reply; without the W-bit the engine would stay silent, as a later test
  // shows.
  const SecsHeader sent = sendPrimary(c.sent | 0x8000);
  // The mask keeps bit 15, so only a message without the W-bit matches; anything else stays
  // pending and is printed when the wait fails.
  const auto got = peer_->take([&](const e2e::Endpoint::Record& r) { return r.req == 0 && (r.sf & 0xFFFF) == c.reply; },
                               20s);
  ASSERT_TRUE(got) << peer_->pending() << Lines::instance().text();
  EXPECT_EQ(got->sf & 0x8000, 0) << "a reply never carries the W-bit";
  std::vector<uint8_t> body;
  // Only S1F2 takes a body from the definitions and only S9 carries the offending header. For S1F0
  // the expected body stays empty.
  if (c.reply == 0x0102) body = onLineData();
  if ((c.reply >> 8) == 9) body = s9Body(sent);
  EXPECT_EQ(got->body, body);
  char sfText[16];
  std::snprintf(sfText, sizeof sfText, "S%dF%d", c.reply >> 8, c.reply & 0xFF);
  char line[96];
  // The length is padded to four places and the SxFy to eight, so S1F2 is followed by four blanks
  // and one separator before the XID.
  std::snprintf(line, sizeof line, "< 103015.123: SEND    : LEN:%4zu DEV:0x0001   %-8s ", body.size(), sfText);
  if (c.sameSystemBytes) {
    EXPECT_EQ(got->sysbytes, sysbytesOf(sent));
    EXPECT_TRUE(Lines::instance().waitFor(std::string(line) + xid(sysbytesOf(sent)))) << Lines::instance().text();
  } else {
    EXPECT_TRUE(Lines::instance().waitFor(line)) << Lines::instance().text();
  }
  // Polled, because the peer may hold the reply before the engine has updated its record. It reads
  // 0 once the primary is answered, while after an S9 the primary stays, without its W-bit.
  EXPECT_TRUE(waitUntil([&] { return ZRSAppLastReceived().sf == c.lastSf; })) << ZRSAppLastReceived().sf;
}

// In the second case S1F1 is defined but S1F2 is not, which gives S1F0. S7F1 fails on its stream
// and gets S9F3. 0x0161 is S1F97, whose stream is known but whose function is not, and gets S9F5.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineAutoReply,
    ::testing::Values(AutoCase{"Reply", nullptr, 0x0101, 0x0102, true, 0},
                      AutoCase{"NoReplyDefinition", "S1F1 H W\nS2F17 E W\n", 0x0101, 0x0100, true, 0},
                      AutoCase{"UndefinedStream", nullptr, 0x0701, 0x0903, false, 0x0701},
                      AutoCase{"UndefinedFunction", nullptr, 0x0161, 0x0905, false, 0x0161}),
    [](const ::testing::TestParamInfo<AutoCase>& info) { return info.param.name; });

TEST_F(EngineReply, PrimaryWithoutWAndSecondariesGetNoReply) {
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip, kEquipSml));
  sendPrimary(0x0101);  // no W-bit
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001   S1F1")) << Lines::instance().text();
  // Records are handled one at a time: once the next one is shown, any
  // answer to the first would have been written.
  sendPrimary(0x0105);
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001   S1F5")) << Lines::instance().text();
  // The count is only meaningful after the second RECEIVE line, so it must not move up.
  EXPECT_EQ(Lines::instance().count("SEND"), 0u) << Lines::instance().text();
  EXPECT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0x0105; }));
}

// ---------------------------------------------------------------------------
// Reply callback

TEST_F(EngineReply, CallbackSeesTheRequest) {
  // The peer's reply time-out sends no S9F9 (DEVMODE 0x100), which would
  // become the engine's last received message.
  ASSERT_NO_FATAL_FAILURE(
      startEquipmentAgainstHost(kEquip, kEquipSml, &ReplyHook::callback, {"T3=2", "DEVMODE=0x1900"}));
  const SecsHeader sent = sendPrimary(0x8101);
  const auto first = ReplyHook::instance().seen(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->receivedSf, 0x0101);
  EXPECT_STREQ(first->receivedName, "S1F1");
  EXPECT_STREQ(first->suggestedReply, "S1F2");
  EXPECT_STREQ(first->chosenReply, "") << "the automatic reply switch is off";
  // The engine hands over a ready reply header: same stream, function one higher, the primary's
  // system bytes. The callback needs to change it only for a different answer.
  EXPECT_EQ(first->replyHeader.stream, 1);
  EXPECT_EQ(first->replyHeader.function, 2);
  EXPECT_EQ(sysbytesOf(first->replyHeader), sysbytesOf(sent));
  EXPECT_EQ(first->xmod.enable, 0);
  ASSERT_NE(first->replyBuffer, nullptr);

  // Cancelled: nothing goes out, the peer's T3 expires.
  EXPECT_TRUE(peer_->takeNotice(83, 20s)) << peer_->pending();
  // The peer's expired T3 comes first, so the engine has had that whole time to send something.
  EXPECT_EQ(Lines::instance().count("SEND"), 0u) << Lines::instance().text();
  EXPECT_EQ(ZRSAppLastReceived().sf, 0x0101) << "the primary still waits";

  // The hook is not reset here, so the next request is number 1. The switch fills in chosenReply,
  // but the callback still decides.
  ZRSAppSetModes(kEquip | SETUP_AUTO_RESPONSE);
  sendPrimary(0x8101);
  const auto second = ReplyHook::instance().seen(1);
  ASSERT_TRUE(second);
  EXPECT_STREQ(second->chosenReply, "S1F2");
}

struct CodeCase {
  const char* name;
  int32_t code;
  int32_t reply;  // what the peer receives, 0: a Reject
};

class EngineReplyCode : public EngineReply, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EngineReplyCode, ActsOnTheCode) {
  const CodeCase& c = GetParam();
  // The code is captured by value, as the hook keeps the action after this line.
  ReplyHook::instance().reset([code = c.code](ReplyRequest*) { return code; });
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip, kEquipSml, &ReplyHook::callback));
  const SecsHeader sent = sendPrimary(0x8101);
  // A Reject is no data message, so there is nothing to take by SxFy. The engine's control line
  // and the peer's notice stand in for it.
  if (c.reply == 0) {
    char line[80];
    std::snprintf(line, sizeof line, "@ 103015.123: CONTROL : Rejected (0) XId=0x%04x.%04x", sent.srcid, sent.xid);
    EXPECT_TRUE(Lines::instance().waitFor(line)) << Lines::instance().text();
    EXPECT_TRUE(peer_->takeNotice(97, 20s)) << peer_->pending();
    return;
  }
  const auto got = peer_->take([&](const e2e::Endpoint::Record& r) { return r.req == 0 && (r.sf & 0xFFFF) == c.reply; },
                               20s);
  ASSERT_TRUE(got) << peer_->pending() << Lines::instance().text();
  if ((c.reply >> 8) == 9) {
    EXPECT_EQ(got->body, s9Body(sent));
    EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:  12 DEV:0x0001")) << Lines::instance().text();
  } else {
    EXPECT_EQ(got->sysbytes, sysbytesOf(sent));
  }
}

// The codes lead to S9F5, S9F7 and S1F0, and to a Reject for the entry with 0.
INSTANTIATE_TEST_SUITE_P(Codes, EngineReplyCode,
                         ::testing::Values(CodeCase{"NotFound", REPLY_NOT_FOUND, 0x0905},
                                           CodeCase{"BuildError", REPLY_BUILD_ERROR, 0x0907},
                                           CodeCase{"Abort", REPLY_ABORT, 0x0100},
                                           CodeCase{"Reject", REPLY_REJECT, 0}),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

TEST_F(EngineReply, CallbackBodyAndEditedHeaderWithTransmitOptions) {
  const std::vector<uint8_t> body = {0x41, 0x02, 'o', 'k'};
  // The return value is the body's length in bytes, here 2 + 2 = 4, so it must match what was
  // copied into the buffer. The action owns a copy of the body because the hook holds on to it.
  ReplyHook::instance().reset([body](ReplyRequest* request) {
    std::memcpy(request->replyBuffer, body.data(), body.size());
    request->replyHeader.function = 4;  // sent as edited
    // Without this flag the edited function is ignored and S1F2 goes out, as the next test shows.
    request->xmod.enable = kXmodEnable;
    return static_cast<int32_t>(body.size());
  });
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip | SETUP_LIST_TRACE, kEquipSml, &ReplyHook::callback));
  const SecsHeader sent = sendPrimary(0x8101);
  // No check of r.req here: S1F4 answers no open request and reaches the peer as an error record.
  const auto got =
      peer_->take([](const e2e::Endpoint::Record& r) { return (r.sf & 0xFFFF) == 0x0104; }, 20s);
  ASSERT_TRUE(got) << peer_->pending() << Lines::instance().text();
  // The peer takes S1F4 as a reply no transaction awaits: it reports the
  // header as it came, without the body.
  EXPECT_EQ(got->rtn, E_FAULT);
  EXPECT_EQ(got->header.function, 4);
  EXPECT_EQ(sysbytesOf(got->header), sysbytesOf(sent));
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:   4 DEV:0x0001   S1F4     " + xid(sysbytesOf(sent))))
      << Lines::instance().text();
  // The peer's record has no body, so the engine's own trace, turned on by SETUP_LIST_TRACE, has
  // to prove it.
  EXPECT_TRUE(Lines::instance().waitFor("  A[2]=\"ok\"")) << "the body placed by the callback";
}

TEST_F(EngineReply, CallbackLengthWithoutOptionsRepliesWithTheNextFunction) {
  ReplyHook::instance().reset([](ReplyRequest* request) {
    request->replyHeader.function = 4;  // not sent: the options are off
    // Zero is a valid length, not an error: the reply goes out with an empty body, even though the
    // definitions give S1F2 one.
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip, kEquipSml, &ReplyHook::callback));
  const SecsHeader sent = sendPrimary(0x8101);
  const auto got = peer_->takeMessage(0x0102, 20s);
  ASSERT_TRUE(got) << peer_->pending() << Lines::instance().text();
  EXPECT_EQ(got->sf & 0x8000, 0);
  EXPECT_EQ(got->sysbytes, sysbytesOf(sent));
  EXPECT_TRUE(got->body.empty());
  EXPECT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0; }));
}

TEST_F(EngineReply, OtherNegativeCodeShowsTheCreationError) {
  ReplyHook::instance().reset([](ReplyRequest*) { return -22; });
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip, kEquipSml, &ReplyHook::callback));
  sendPrimary(0x8101);
  EXPECT_TRUE(Lines::instance().waitFor("Auto reply message creation error (-22)")) << Lines::instance().text();
  // The wait above ensures that there is a line to compare. The full match shows that it has no
  // time stamp or direction in front and ends with CR LF.
  for (const auto& l : Lines::instance().all()) {
    if (l.find("creation error") != std::string::npos) {
      EXPECT_EQ(l, "Auto reply message creation error (-22)\r\n") << "a plain line";
    }
  }
  EXPECT_EQ(Lines::instance().count("SEND"), 0u);
}

// ---------------------------------------------------------------------------
// Console front-end: the automatic reply switch decides

TEST_F(EngineReply, ConsoleAnswersOnlyWithTheSwitchOn) {
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip | SETUP_CONSOLE, kEquipSml, &ReplyHook::callback));
  sendPrimary(0x8101);
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001 W S1F1")) << Lines::instance().text();
  // The second primary marks the point by which an answer to S1F1 would have been written.
  sendPrimary(0x0105);
  ASSERT_TRUE(Lines::instance().waitFor("S1F5")) << Lines::instance().text();
  EXPECT_EQ(Lines::instance().count("SEND"), 0u) << Lines::instance().text();
  // S1F5 without W is the last message now.
  EXPECT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0x0105; }));

  // The old lines go before the switch is turned on, so later checks see only the second phase.
  Lines::instance().clear();
  ZRSAppSetModes(kEquip | SETUP_AUTO_RESPONSE);
  const SecsHeader sent = sendPrimary(0x8101);
  // The hook has no action and would cancel, so an S1F2 arriving here already shows that the
  // callback did not decide.
  const auto got = peer_->takeMessage(0x0102, 20s);
  ASSERT_TRUE(got) << peer_->pending() << Lines::instance().text();
  EXPECT_EQ(got->sysbytes, sysbytesOf(sent));
  EXPECT_EQ(got->body, onLineData());
  EXPECT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0; }));
  EXPECT_FALSE(ReplyHook::instance().seen(0, 0ms)) << "the console never asks the callback";
}

TEST_F(EngineReply, ConsolePrimaryWaitsWithTheSwitchOff) {
  ASSERT_NO_FATAL_FAILURE(startEquipmentAgainstHost(kEquip | SETUP_CONSOLE, kEquipSml));
  sendPrimary(0x8101);
  ASSERT_TRUE(Lines::instance().waitFor("RECEIVE : LEN:   0 DEV:0x0001 W S1F1")) << Lines::instance().text();
  // The primary must be on record before the manual reply below, which answers it.
  ASSERT_TRUE(waitUntil([] { return ZRSAppLastReceived().sf == 0x0101; })) << "the primary waits";
  // The console's reply request answers it by hand.
  EXPECT_EQ(ZRSAppSendMessage(0, 0x0102, nullptr, nullptr, nullptr, 0, "S1F2"), 0);
  EXPECT_TRUE(peer_->takeMessage(0x0102, 20s)) << peer_->pending();
}

// ---------------------------------------------------------------------------
// SECS-I

TEST_F(EngineReply, AutomaticRepliesOverSecsOne) {
  ASSERT_NO_FATAL_FAILURE(startEquipmentOnSecsOne(kEquip, kEquipSml));
  const SecsHeader sent = sendPrimary(0x8101);
  const auto reply = peer_->takeMessage(0x0102, 20s);
  ASSERT_TRUE(reply) << peer_->pending() << Lines::instance().text();
  EXPECT_EQ(reply->sysbytes, sysbytesOf(sent));
  EXPECT_EQ(reply->body, onLineData());
  EXPECT_EQ(reply->sf & 0x8000, 0);

  const SecsHeader unknown = sendPrimary(0x8701);
  // This mask drops the W-bit, so S9F3 matches with or without it.
  const auto s9 = peer_->take([](const e2e::Endpoint::Record& r) { return (r.sf & 0x7FFF) == 0x0903; }, 20s);
  ASSERT_TRUE(s9) << peer_->pending() << Lines::instance().text();
  // Fatal, because the checks below index up to byte 11.
  ASSERT_EQ(s9->body.size(), 12u);
  // The header starts at offset 2 with the device, so offset 4 is the stream: 7 with the W-bit,
  // 0x80 | 0x07. Offsets 8 to 11 hold the system bytes, high byte first. Offsets 6 and 7 are the
  // block number in a SECS-I header, so s9Body does not fit here.
  EXPECT_EQ(s9->body[4], 0x87);
  EXPECT_EQ(s9->body[5], 0x01);
  EXPECT_EQ((uint32_t{s9->body[8]} << 24 | uint32_t{s9->body[9]} << 16 | uint32_t{s9->body[10]} << 8 | s9->body[11]),
            sysbytesOf(unknown));
  EXPECT_TRUE(Lines::instance().waitFor("SEND    : LEN:  12")) << Lines::instance().text();
}

}  // namespace
