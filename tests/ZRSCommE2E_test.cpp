// End to end through the public interface: two control blocks in one
// process, the host and the equipment, each with its controller thread,
// talking over HSMS on 127.0.0.1 (host active, equipment passive), over
// SECS-I on a pty pair and over SECS-I on TCP. The equipment answers from its
// receive callback, as the engine does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "CommE2EUtil.h"
#include "SocatPair.h"
#include "WaitUntil.h"
#include "ZRS232C.h"

namespace {

using namespace e2e;

constexpr auto kWait = 10s;
constexpr int32_t kDev = 1;
constexpr std::size_t kLarge = 100 * 1024;

// A message body built and read with the interface's message-block calls.
struct TextItem {
  uint32_t form = 0;
  int32_t count = 0;
  std::string bytes;
};

std::vector<uint8_t> build(const std::function<void(MssgCursor*, uint8_t*)>& items) {
  auto mc = std::make_unique<MssgCursor>();
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(ZRSCommMssgBuildOpen(mc.get(), kMssgSizeGiven, buf.data(), static_cast<int32_t>(buf.size()),
                                 static_cast<int32_t>(buf.size())),
            0);
  items(mc.get(), buf.data());
  const int32_t n = ZRSCommMssgBuildClose(mc.get(), 0, buf.data());
  EXPECT_GT(n, 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void addText(MssgCursor* mc, uint8_t* buf, const char* text) {
  EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatAscii, 0, text), 0);
}

// S1F2: <L <A MDLN> <A SOFTREV>>.
std::vector<uint8_t> s1f2Body() {
  return build([](MssgCursor* mc, uint8_t* buf) {
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 2, nullptr), 0);
    addText(mc, buf, "PELMORA");
    addText(mc, buf, "0.1.0");
  });
}

// S1F13 and S1F14: <L <B COMMACK>? <L <A MDLN> <A SOFTREV>>>; the request
// has the inner list only.
std::vector<uint8_t> s1f13Body() {
  return build([](MssgCursor* mc, uint8_t* buf) {
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 2, nullptr), 0);
    addText(mc, buf, "HOST");
    addText(mc, buf, "1");
  });
}
std::vector<uint8_t> s1f14Body() {
  return build([](MssgCursor* mc, uint8_t* buf) {
    const uint8_t commack = 0;
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 2, nullptr), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatBinary, 1, &commack), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 2, nullptr), 0);
    addText(mc, buf, "PELMORA");
    addText(mc, buf, "0.1.0");
  });
}

std::vector<TextItem> items(const std::vector<uint8_t>& body) {
  std::vector<TextItem> out;
  auto mc = std::make_unique<MssgCursor>();
  if (ZRSCommMssgParseOpen(mc.get(), kMssgSizeGiven, body.data(), static_cast<int32_t>(body.size()),
                           static_cast<int32_t>(body.size()) + 16, nullptr, nullptr) != 0) {
    return out;
  }
  for (;;) {
    TextItem item;
    int32_t size = 0;
    char value[256] = {};
    const int32_t r = ZRSCommMssgGetItem(mc.get(), 0, body.data(), &item.form, &size, &item.count,
                                         value, sizeof value);
    if (r != 0) break;
    if ((item.form & 0xFF) != kSecsFormatList) item.bytes.assign(value, static_cast<std::size_t>(item.count) * size);
    out.push_back(item);
  }
  ZRSCommMssgParseClose(mc.get(), 0, body.data());
  return out;
}

// The equipment's (and the host's) answers: S1F2 to S1F1, S1F14 to S1F13,
// the body echoed with the function one higher to any other primary.
void answer(Endpoint& self, const Endpoint::Record& r) {
  if (r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
  switch (r.sf & 0x7FFF) {
    case 0x0101:
      self.send(0, r.devid, 0x0102, r.sysbytes, s1f2Body());
      break;
    case 0x010D:
      self.send(0, r.devid, 0x010E, r.sysbytes, s1f14Body());
      break;
    default:
      echoResponder(self, r);
  }
}

enum class Line { Hsms, SecsPty, SecsTcp };

const char* lineName(Line line) {
  switch (line) {
    case Line::Hsms: return "Hsms";
    case Line::SecsPty: return "SecsPty";
    case Line::SecsTcp: return "SecsTcp";
  }
  return "?";
}

class CommE2E : public ::testing::TestWithParam<Line> {
 protected:
  // T3 is generous: 100 KiB over SECS-I is some 420 blocks, each a
  // hand-shake between two threads, which a loaded machine makes slow.
  std::vector<std::string> commonKeys() const {
    return {"DEVID=1",  "XMSGSIZE=131072", "T1=500", "T2=5",  "T3=45", "T4=10", "T5=3",
            "T6=3",     "T7=10",           "T8=5",   "INTER1=100",     "TRCDIR=.", "QUEDIR=."};
  }

  // Opens both sides; HSMS also connects and selects. Stops the test on failure.
  void start(bool hostSendResults = false, const std::vector<std::string>& extraKeys = {}) {
    std::vector<std::string> host = commonKeys();
    std::vector<std::string> equip = commonKeys();
    host.insert(host.end(), extraKeys.begin(), extraKeys.end());
    equip.insert(equip.end(), extraKeys.begin(), extraKeys.end());
    switch (GetParam()) {
      case Line::Hsms: {
        const int port = freePort();
        ASSERT_GT(port, 0);
        host.push_back("SECSMODE=" + hex(kModeHsms | kModeActive));
        host.push_back("HOST=127.0.0.1");
        host.push_back("PORT=" + std::to_string(port));
        equip.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
        equip.push_back("PORT=" + std::to_string(port));
        break;
      }
      case Line::SecsPty:
        pair_ = std::make_unique<SocatPair>();
        ASSERT_TRUE(pair_->ready()) << "socat did not make the pty pair";
        host.push_back("SECSMODE=" + hex(kModeMaster));
        host.push_back(std::string("SDEVICE=") + pair_->a());
        equip.push_back("SECSMODE=" + hex(kModeEquip));
        equip.push_back(std::string("SDEVICE=") + pair_->b());
        break;
      case Line::SecsTcp: {
        const int port = freePort();
        ASSERT_GT(port, 0);
        host.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeMaster | kModeActive));
        host.push_back("HOST=127.0.0.1");
        host.push_back("PORT=" + std::to_string(port));
        equip.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeEquip));
        equip.push_back("PORT=" + std::to_string(port));
        break;
      }
    }
    ASSERT_EQ(equip_.open(writeIni(dir_.path(), "equip.ini", "EQUIP", equip), "EQUIP", answer), 0);
    ASSERT_EQ(host_.open(writeIni(dir_.path(), "host.ini", "HOST", host), "HOST", answer, hostSendResults), 0);
    if (GetParam() == Line::Hsms) {
      ASSERT_GE(host_.request(1, kDev), 0) << "connect";
      ASSERT_TRUE(host_.waitState(1, kWait));
      const auto connected = equip_.takeNotice(91, kWait);
      ASSERT_TRUE(connected) << equip_.pending();
      EXPECT_EQ(connected->rtn, E_CONNECT);
      ASSERT_GE(host_.request(2, kDev), 0) << "select";
      const auto selected = host_.takeNotice(92, kWait);
      ASSERT_TRUE(selected) << host_.pending();
      EXPECT_EQ(selected->rtn, E_SELECT);
      ASSERT_TRUE(equip_.takeNotice(92, kWait)) << equip_.pending();
    }
    ASSERT_TRUE(host_.waitState(3, kWait));
    ASSERT_TRUE(equip_.waitState(3, kWait));
  }

  void TearDown() override {
    EXPECT_EQ(host_.close(), 0);
    EXPECT_EQ(equip_.close(), 0);
  }

  TempDir dir_;
  std::unique_ptr<SocatPair> pair_;
  Endpoint equip_;
  Endpoint host_;
};

// S1F1 W from the host gets the equipment's S1F2; primaries are numbered
// 1, 2 on a fresh block and the reply keeps the primary's system bytes.
TEST_P(CommE2E, AreYouThereRoundTrips) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (uint32_t expected : {1u, 2u}) {
    SecsHeader sent{};
    const int32_t sb = host_.send(0, kDev, kWBit | 0x0101, 0, {}, &sent);
    ASSERT_EQ(sb, static_cast<int32_t>(expected));
    EXPECT_EQ(sent.stream, 0x81);
    EXPECT_EQ(sent.function, 1);

    const auto primary = equip_.takeMessage(0x0101, kWait);
    ASSERT_TRUE(primary) << equip_.pending();
    EXPECT_EQ(primary->sf, kWBit | 0x0101);
    EXPECT_EQ(primary->sysbytes, expected);
    EXPECT_EQ(primary->devid, kDev);
    EXPECT_EQ(primary->rtn, 0);

    const auto reply = host_.takeMessage(0x0102, kWait);
    ASSERT_TRUE(reply) << host_.pending();
    EXPECT_EQ(reply->sf, 0x0102);
    EXPECT_EQ(reply->sysbytes, expected);
    const auto got = items(reply->body);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].form & 0xFF, kSecsFormatList);
    EXPECT_EQ(got[0].count, 2);
    EXPECT_EQ(got[1].bytes, "PELMORA");
    EXPECT_EQ(got[2].bytes, "0.1.0");
  }
}

// The equipment asks to establish communication; the host answers from its
// callback.
TEST_P(CommE2E, EstablishCommunicationFromTheEquipment) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<uint8_t> request = s1f13Body();
  const int32_t sb = equip_.send(0, kDev, kWBit | 0x010D, 0, request);
  ASSERT_GT(sb, 0);

  const auto primary = host_.takeMessage(0x010D, kWait);
  ASSERT_TRUE(primary) << host_.pending();
  EXPECT_EQ(primary->body, request);
  EXPECT_EQ(primary->sysbytes, static_cast<uint32_t>(sb));

  const auto reply = equip_.takeMessage(0x010E, kWait);
  ASSERT_TRUE(reply) << equip_.pending();
  EXPECT_EQ(reply->sysbytes, static_cast<uint32_t>(sb));
  EXPECT_EQ(reply->body, s1f14Body());
  const auto got = items(reply->body);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].form & 0xFF, kSecsFormatBinary);
  EXPECT_EQ(got[1].bytes, std::string(1, '\0'));
  EXPECT_EQ(got[3].bytes, "PELMORA");
}

// 100 KiB each way: the host's primary and the equipment's echo arrive whole.
TEST_P(CommE2E, HundredKilobytesEachWay) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<uint8_t> body = binaryBody(kLarge);
  const int32_t sb = host_.send(0, kDev, kWBit | 0x060B, 0, body);
  ASSERT_GT(sb, 0) << "send of " << body.size() << " bytes";

  const auto primary = equip_.takeMessage(0x060B, kWait);
  ASSERT_TRUE(primary) << equip_.pending();
  EXPECT_EQ(primary->rtn, static_cast<int32_t>(body.size()));
  EXPECT_TRUE(primary->body == body);

  const auto echo = host_.takeMessage(0x060C, kWait);
  ASSERT_TRUE(echo) << host_.pending();
  EXPECT_EQ(echo->sysbytes, static_cast<uint32_t>(sb));
  EXPECT_EQ(echo->rtn, static_cast<int32_t>(body.size()));
  EXPECT_TRUE(echo->body == body);
}

// With a send-result callback the send does not wait: the system bytes come
// back at once and the result reaches the callback.
TEST_P(CommE2E, SendResultThroughTheCallback) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const int32_t sb = host_.send(0, kDev, kWBit | 0x0101, 0, {});
  ASSERT_GT(sb, 0);
  const auto result = host_.takeResult(0, kWait);
  ASSERT_TRUE(result) << host_.pending();
  EXPECT_EQ(result->rtn, 0);
  EXPECT_EQ(result->sf, kWBit | 0x0101);
  EXPECT_EQ(result->sysbytes, static_cast<uint32_t>(sb));
  const auto reply = host_.takeMessage(0x0102, kWait);
  ASSERT_TRUE(reply) << host_.pending();
  EXPECT_EQ(reply->sysbytes, static_cast<uint32_t>(sb));
}

// Either side may go first; the one left behind (a SECS-I TCP server then
// waits for a new client) still closes at once, well inside the close's own
// 10-second limit for the controller's end.
TEST_P(CommE2E, TheSideLeftBehindClosesPromptly) {
  for (bool hostFirst : {true, false}) {
    SCOPED_TRACE(hostFirst ? "host first" : "equipment first");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
    ASSERT_TRUE(host_.takeMessage(0x0102, kWait));
    ASSERT_GT(equip_.send(0, kDev, kWBit | 0x010D, 0, s1f13Body()), 0);
    ASSERT_TRUE(equip_.takeMessage(0x010E, kWait));
    Endpoint& first = hostFirst ? host_ : equip_;
    Endpoint& second = hostFirst ? equip_ : host_;
    EXPECT_EQ(first.close(), 0);
    const auto begin = Clock::now();
    EXPECT_EQ(second.close(), 0);
    EXPECT_LT(Clock::now() - begin, 5s);
  }
}

// Messages without a body are named in the communication trace like any
// other: by their definition, with the name line after the event line, or
// by their stream and function when no definition matches.
TEST_P(CommE2E, MessagesWithoutABodyAreNamedInTheTrace) {
  {
    std::ofstream defs(dir_.path() / "defs.sml");
    defs << "S1F1HELLO W\nS1F2HELLO_REPLY\n<L[2]\n<A[0..20]MDLN>\n<A[0..20]SOFTREV>\n>\n";
  }
  ASSERT_NO_FATAL_FAILURE(start(false, {"MDMSSG=defs.sml", "TRCTTYPE=0x881"}));
  ASSERT_GT(host_.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
  ASSERT_TRUE(host_.takeMessage(0x0102, kWait)) << host_.pending();
  ASSERT_GT(host_.send(0, kDev, kWBit | 0x020D, 0, {}), 0);
  ASSERT_TRUE(host_.takeMessage(0x020E, kWait)) << host_.pending();
  // The closes write every line of the traces into their files.
  EXPECT_EQ(host_.close(), 0);
  EXPECT_EQ(equip_.close(), 0);

  // Every line of a communication trace, line ends removed.
  const auto traceLines = [&](const char* name) {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / name, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  };
  struct Case {
    const char* trace;  // th0001t.trc the host's, te0001t.trc the equipment's
    const char* event;  // tag and event name
    const char* sf;     // as the line shows it, W-bit included
    const char* name;   // what follows the line's last ": "
    bool nameLine;
  } const cases[] = {
      {"th0001t.trc", ":SX:SEND    ", " W S1F1 ", "S1F1HELLO", true},
      {"te0001t.trc", ":RX:RECEIVE ", " W S1F1 ", "S1F1HELLO", true},
      {"th0001t.trc", ":SX:SEND    ", " W S2F13 ", "S2F13", false},
      {"te0001t.trc", ":RX:RECEIVE ", " W S2F13 ", "S2F13", false},
      {"te0001t.trc", ":SX:SEND    ", "   S2F14 ", "S2F14", false},
      {"th0001t.trc", ":RX:RECEIVE ", "   S2F14 ", "S2F14", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trace) + c.event + c.sf);
    const std::vector<std::string> lines = traceLines(c.trace);
    const auto event = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.event) != std::string::npos && l.find(c.sf) != std::string::npos;
    });
    ASSERT_NE(event, lines.end());
    const std::string suffix = std::string(": ") + c.name;
    EXPECT_TRUE(event->size() > suffix.size() && event->compare(event->size() - suffix.size(), suffix.size(), suffix) == 0)
        << *event;
    const bool hasNameLine = event + 1 != lines.end() &&
                             (event + 1)->find(std::string("[") + c.name + "]") != std::string::npos;
    EXPECT_EQ(hasNameLine, c.nameLine) << (event + 1 != lines.end() ? *(event + 1) : "");
  }
}

// Over many round trips each side's communication trace shows every message
// before its answer, each with its item lines right after its event line,
// and its times never go back, however the threads that compose the lines
// meet.
TEST_P(CommE2E, EachMessageIsTracedBeforeItsAnswerWithItsItems) {
  constexpr int kTrips = 60;
  ASSERT_NO_FATAL_FAILURE(start(false, {"TRCTTYPE=0x1"}));
  for (int i = 0; i < kTrips; ++i) {
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
    ASSERT_TRUE(host_.takeMessage(0x0102, kWait)) << host_.pending();
  }
  // The closes write every line of the traces into their files.
  EXPECT_EQ(host_.close(), 0);
  EXPECT_EQ(equip_.close(), 0);

  struct Side {
    const char* trace;
    const char* first[2];   // event and SxFy of the first message of a round trip
    const char* second[2];  // and of its answer
  } const sides[] = {
      {"th0001t.trc", {":SEND ", " W S1F1 "}, {":RECEIVE ", "   S1F2 "}},
      {"te0001t.trc", {":RECEIVE ", " W S1F1 "}, {":SEND ", "   S1F2 "}},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.trace);
    std::ifstream in(dir_.path() / side.trace, std::ios::binary);
    std::vector<std::string> events;  // the message lines, in the file's order
    int itemsAfterS1F2 = -1;          // item lines after the last S1F2 event line
    std::string lastStamp;
    for (std::string line; std::getline(in, line);) {
      // YYMMDD.HHMMSS.mmm, then the line's separator.
      constexpr std::size_t kStamp = 17;
      if (line.size() <= kStamp) continue;
      const std::string stamp = line.substr(0, kStamp);
      EXPECT_GE(stamp, lastStamp) << line;
      lastStamp = stamp;
      const bool message = line.find(":SX:") != std::string::npos || line.find(":RX:") != std::string::npos;
      if (!message) continue;
      const bool event = line.find(" S1F") != std::string::npos &&
                         (line.find(":SEND ") != std::string::npos || line.find(":RECEIVE ") != std::string::npos);
      if (!event) {
        if (itemsAfterS1F2 >= 0) ++itemsAfterS1F2;
        continue;
      }
      events.push_back(line);
      if (itemsAfterS1F2 >= 0) {
        EXPECT_EQ(itemsAfterS1F2, 3) << "items of the S1F2 before " << line;
      }
      itemsAfterS1F2 = line.find("S1F2") != std::string::npos ? 0 : -1;
    }
    ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * kTrips));
    for (std::size_t i = 0; i < events.size(); ++i) {
      const char* const* want = i % 2 == 0 ? side.first : side.second;
      EXPECT_TRUE(events[i].find(want[0]) != std::string::npos && events[i].find(want[1]) != std::string::npos)
          << i << ": " << events[i];
    }
  }
}


// The text of a trace file in the test's directory ("" when there is none).
std::string traceText(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message lines (tags SX and RX) of a trace file with what differs from
// run to run masked: the time stamp, the ID number (the process's) and the
// socket number that ends an event line.
std::string maskedMessageLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(":SX:") == std::string::npos && line.find(":RX:") == std::string::npos) continue;
    // YYMMDD.HHMMSS.mmm, the separator, then the ID number up to the next ':'.
    constexpr std::size_t kStamp = 17;
    if (line.size() <= kStamp + 1) continue;
    const std::size_t idEnd = line.find(':', kStamp + 1);
    line = "YYMMDD.HHMMSS.mmm" + line.substr(kStamp, 1) + "ID" + line.substr(idEnd);
    if (const std::size_t sbt = line.find(" SBT:0x"); sbt != std::string::npos) {
      const std::size_t sd = line.find(" :", sbt);
      if (sd != std::string::npos) line = line.substr(0, sd) + " :SD";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// A conversation's trace files hold the same message lines, in the same
// order, however and whenever they are composed: compared with the files of
// a reference run (time stamps, process and socket numbers masked).
TEST_P(CommE2E, TracedConversationMatchesItsReference) {
  if (GetParam() != Line::Hsms) GTEST_SKIP() << "one line is enough: the composing is the same";
  // Items (notation 2, long values continued) and hex dumps.
  ASSERT_NO_FATAL_FAILURE(start(false, {"TRCTTYPE=0x27"}));
  const std::vector<uint8_t> report = build([](MssgCursor* mc, uint8_t* buf) {
    const uint32_t dataId = 7;
    const uint32_t ceid = 1001;
    std::vector<uint32_t> many(25);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i * 1000);
    const uint8_t bin[3] = {0x00, 0x7f, 0xff};
    const int16_t i2[2] = {-2, 300};
    const float f4 = 1.5F;
    const std::string longText(150, 'x');
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 3, nullptr), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatU4, 1, &dataId), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatU4, 1, &ceid), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 5, nullptr), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatU4, 25, many.data()), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatBinary, 3, bin), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatI2, 2, i2), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatF4, 1, &f4), 0);
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 2, nullptr), 0);
    addText(mc, buf, longText.c_str());
    EXPECT_EQ(ZRSCommMssgAddItem(mc, 0, buf, kSecsFormatList, 0, nullptr), 0);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
    ASSERT_TRUE(host_.takeMessage(0x0102, kWait)) << host_.pending();
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x010D, 0, s1f13Body()), 0);
    ASSERT_TRUE(host_.takeMessage(0x010E, kWait)) << host_.pending();
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x060B, 0, report), 0);
    ASSERT_TRUE(host_.takeMessage(0x060C, kWait)) << host_.pending();
  }
  EXPECT_EQ(host_.close(), 0);
  EXPECT_EQ(equip_.close(), 0);
  for (const char* name : {"th0001t.trc", "te0001t.trc"}) {
    SCOPED_TRACE(name);
    const std::string got = maskedMessageLines(dir_.path() / name);
    const std::string want = traceText(fs::path(PELMORA_TEST_DATA) / "trace", name);
    ASSERT_FALSE(want.empty()) << "no reference; this run gave:\n" << got;
    EXPECT_EQ(got, want);
  }
}

// A SECS-I line closed by its own side is no error: neither the side that
// closes nor its controller's ending receiver writes an error line.
TEST_P(CommE2E, Secs1ClosesWriteNoErrorLines) {
  if (GetParam() == Line::Hsms) GTEST_SKIP() << "SECS-I only";
  for (bool hostFirst : {true, false}) {
    SCOPED_TRACE(hostFirst ? "host first" : "equipment first");
    ASSERT_NO_FATAL_FAILURE(start(false, {"TRCPOUT=2", "TRCPLEVEL=4"}));
    ASSERT_GT(host_.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
    ASSERT_TRUE(host_.takeMessage(0x0102, kWait)) << host_.pending();
    Endpoint& first = hostFirst ? host_ : equip_;
    Endpoint& second = hostFirst ? equip_ : host_;
    EXPECT_EQ(first.close(), 0);
    EXPECT_EQ(second.close(), 0);
    for (const char* name : {"th0001e.trc", "te0001e.trc", "th0001t.trc", "te0001t.trc", "th0001p.trc",
                             "te0001p.trc"}) {
      const std::string text = traceText(dir_.path(), name);
      for (const char* error : {"[ERROR] RECEIVE", "[ERROR] SEND", "[ERROR] ACCEPT"}) {
        EXPECT_EQ(text.find(error), std::string::npos) << name << ":\n" << text;
      }
      // The side left behind by a TCP peer that went first tries to connect
      // again and may be refused; with the host first nothing at all.
      if (hostFirst) {
        EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << name << ":\n" << text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, CommE2E, ::testing::Values(Line::Hsms, Line::SecsPty, Line::SecsTcp),
                         [](const auto& info) { return lineName(info.param); });

// A SECS-I over TCP pair on a free port, the equipment listening as the
// master and the host connecting, each with its process trace; the line's
// waits for a peer are short while it lives.
struct SecsTcpKeys {
  SecsTcpKeys() {
    ZRS232CSetRestorePeriod(200);
    const std::vector<std::string> common = {"DEVID=1", "T3=5", "INTER1=100", "TRCDIR=.", "QUEDIR=.",
                                             "TRCPOUT=2", "TRCPLEVEL=15", "PORT=" + std::to_string(port)};
    equip = common;
    equip.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeEquip | kModeMaster));
    host = common;
    host.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeActive));
    host.push_back("HOST=127.0.0.1");
  }
  ~SecsTcpKeys() { ZRS232CSetRestorePeriod(0); }
  SecsTcpKeys(const SecsTcpKeys&) = delete;
  SecsTcpKeys& operator=(const SecsTcpKeys&) = delete;

  TempDir dir;
  const int port = freePort();
  std::vector<std::string> equip;
  std::vector<std::string> host;
};

// A passive SECS-I line over TCP whose peer has not come yet only waits:
// no ACCEPT error line for each wait that ends without a peer, and none
// when the peer comes, talks and the two close.
TEST(CommE2ESecsTcp, WaitingForThePeerIsNoError) {
  const SecsTcpKeys keys;
  ASSERT_GT(keys.port, 0);
  const TempDir& dir = keys.dir;
  const std::vector<std::string>& equip = keys.equip;
  const std::vector<std::string>& host = keys.host;
  Endpoint e, h;
  ASSERT_EQ(e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", answer), 0);
  // The equipment's waits for its peer end, one after another, without one.
  const auto waitsEnded = [&] {
    const std::string p = traceText(dir.path(), "te0001p.trc");
    std::size_t n = 0;
    for (std::size_t at = p.find("restore rtn=-138"); at != std::string::npos; at = p.find("restore rtn=-138", at + 1)) ++n;
    return n;
  };
  pelmora_test::waitUntil([&] { return waitsEnded() >= 2; }, kWait, 20ms);
  ASSERT_GE(waitsEnded(), 2u);

  ASSERT_EQ(h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST", answer), 0);
  ASSERT_TRUE(h.waitState(3, kWait));
  ASSERT_GT(h.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
  ASSERT_TRUE(h.takeMessage(0x0102, kWait)) << h.pending();
  EXPECT_EQ(h.close(), 0);
  EXPECT_EQ(e.close(), 0);
  for (const char* name : {"te0001e.trc", "te0001t.trc"}) {
    const std::string text = traceText(dir.path(), name);
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << name << ":\n" << text;
  }
  // The peer that came is still an event of the communication trace.
  EXPECT_NE(traceText(dir.path(), "te0001t.trc").find("ACCEPT "), std::string::npos);
}

// An active SECS-I line over TCP whose peer is not there yet, or restarts,
// tries again and again: each refused attempt is a step line of the process
// trace, never an error line, and the connection it makes at last works.
TEST(CommE2ESecsTcp, ConnectingToAnAbsentPeerIsNoError) {
  const SecsTcpKeys keys;
  ASSERT_GT(keys.port, 0);
  const TempDir& dir = keys.dir;
  const std::vector<std::string>& equip = keys.equip;
  const std::vector<std::string>& host = keys.host;
  const std::string equipIni = writeIni(dir.path(), "equip.ini", "EQUIP", equip);
  Endpoint h;
  ASSERT_EQ(h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST", answer), 0);
  const auto refusals = [&] {
    const std::string p = traceText(dir.path(), "th0001p.trc");
    std::size_t n = 0;
    for (std::size_t at = p.find("no peer yet"); at != std::string::npos; at = p.find("no peer yet", at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "peer not there yet" : "peer restarted");
    const std::size_t before = refusals();
    pelmora_test::waitUntil([&] { return refusals() >= before + 2; }, kWait, 20ms);
    ASSERT_GE(refusals(), before + 2);
    Endpoint e;
    ASSERT_EQ(e.open(equipIni, "EQUIP", answer), 0);
    ASSERT_TRUE(h.waitState(3, kWait));
    ASSERT_GT(h.send(0, kDev, kWBit | 0x0101, 0, {}), 0);
    ASSERT_TRUE(h.takeMessage(0x0102, kWait)) << h.pending();
    EXPECT_EQ(e.close(), 0);
  }
  EXPECT_EQ(h.close(), 0);
  for (const char* name : {"th0001e.trc", "th0001t.trc"}) {
    const std::string text = traceText(dir.path(), name);
    EXPECT_EQ(text.find("[ERROR] CONNECT"), std::string::npos) << name << ":\n" << text;
  }
  // The connection made is still an event of the communication trace.
  EXPECT_NE(traceText(dir.path(), "th0001t.trc").find("CONNECT "), std::string::npos);
}

// A pair opened with both thread stacks configured at stack bytes and every
// trace at its finest level (names, items and hex dumps from the sample
// definitions), then a round trip each way and the close. Meant for a child
// process: true when everything went through and the warning about the
// raised stacks was written; a stack too small for the library's threads
// kills the process instead.
bool roundTripWithStacks(Line line, int stack) {
  TempDir dir;
  const std::string samples = PELMORA_TEST_DATA "/../../samples/";
  std::vector<std::string> common = {"DEVID=1", "T3=5", "T5=3", "T6=3", "INTER1=100", "TRCDIR=.",
                                     "QUEDIR=.", "TRCTTYPE=0xCB3", "TRCTLEVEL=30", "TRCPOUT=2",
                                     "TRCPLEVEL=30", "TRCUOUT=2", "TRCULEVEL=30",
                                     "THSTACKSYS=" + std::to_string(stack),
                                     "THSTACKUSR=" + std::to_string(stack)};
  std::vector<std::string> host = common;
  std::vector<std::string> equip = common;
  host.push_back("MDMSSG=" + samples + "host.sml");
  equip.push_back("MDMSSG=" + samples + "equip.sml");
  const int port = freePort();
  host.push_back("HOST=127.0.0.1");
  host.push_back("PORT=" + std::to_string(port));
  equip.push_back("PORT=" + std::to_string(port));
  if (line == Line::Hsms) {
    host.push_back("SECSMODE=" + hex(kModeHsms | kModeActive));
    equip.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
  } else {
    host.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeActive));
    equip.push_back("SECSMODE=" + hex(kModeSecsTcp | kModeEquip | kModeMaster));
  }
  bool ok = true;
  {
    Endpoint e, h;
    ok = e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", answer) == 0 &&
         h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST", answer) == 0;
    if (ok && line == Line::Hsms) {
      ok = h.request(1, kDev) >= 0 && h.waitState(1, kWait) && h.request(2, kDev) >= 0;
    }
    ok = ok && h.waitState(3, kWait) && e.waitState(3, kWait);
    ok = ok && h.send(0, kDev, kWBit | 0x0101, 0, {}) > 0 && h.takeMessage(0x0102, kWait);
    ok = ok && e.send(0, kDev, kWBit | 0x010D, 0, s1f13Body()) > 0 && e.takeMessage(0x010E, kWait);
    ok = ok && h.close() == 0 && e.close() == 0;
  }
  // Read before anything else is traced: the condition-file warnings go to
  // the console trace beside the condition files.
  std::string console;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("ZRSTrace", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    console.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string warning = "Warning: THSTACKSYS=" + std::to_string(stack) + " out of range, " +
                              std::to_string(kZRSMinThreadStack) + " taken";
  return ok && console.find(warning) != std::string::npos;
}

// A configured thread stack below what the library's threads need is
// raised, with a warning, instead of crashing the controller thread.
TEST(CommE2EStack, SmallConfiguredStacksAreRaised) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Line line : {Line::Hsms, Line::SecsTcp}) {
    for (const int stack : {1, 16384}) {
      SCOPED_TRACE(std::string(lineName(line)) + " stack " + std::to_string(stack));
      EXPECT_EXIT(std::_Exit(roundTripWithStacks(line, stack) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
  }
}

// HSMS only: a data message before Select is refused by the interface and
// never reaches the wire; after Select the next primary is the first the
// equipment sees, still numbered 1.
TEST(CommE2EHsms, DataBeforeSelectIsRefused) {
  TempDir dir;
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::vector<std::string> common = {"DEVID=1", "T3=5", "T5=3", "T6=3", "T7=10", "INTER1=100",
                                           "TRCDIR=.", "QUEDIR=.", "PORT=" + std::to_string(port)};
  std::vector<std::string> host = common;
  host.push_back("SECSMODE=" + hex(kModeHsms | kModeActive));
  host.push_back("HOST=127.0.0.1");
  std::vector<std::string> equip = common;
  equip.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
  Endpoint e, h;
  ASSERT_EQ(e.open(writeIni(dir.path(), "equip.ini", "EQUIP", equip), "EQUIP", answer), 0);
  ASSERT_EQ(h.open(writeIni(dir.path(), "host.ini", "HOST", host), "HOST", answer), 0);

  EXPECT_EQ(h.send(0, kDev, kWBit | 0x0101, 0, {}), E_NOEXEC) << "not connected";
  ASSERT_GE(h.request(1, kDev), 0);
  ASSERT_TRUE(h.waitState(1, kWait));
  ASSERT_TRUE(e.takeNotice(91, kWait));
  EXPECT_EQ(h.send(0, kDev, kWBit | 0x0101, 0, {}), E_NOEXEC) << "connected, not selected";

  ASSERT_GE(h.request(2, kDev), 0);
  ASSERT_TRUE(h.waitState(3, kWait));
  ASSERT_TRUE(e.waitState(3, kWait));
  ASSERT_EQ(h.send(0, kDev, kWBit | 0x0101, 0, {}), 1);
  const auto primary = e.takeMessage(0x0101, kWait);
  ASSERT_TRUE(primary) << e.pending();
  EXPECT_EQ(primary->sysbytes, 1u);
  ASSERT_TRUE(h.takeMessage(0x0102, kWait));
  EXPECT_EQ(e.count([](const Endpoint::Record& r) { return r.isMessage(0x0101); }), 0u);

  // Deselect and separate end the session; the equipment hears of both.
  ASSERT_GE(h.request(8, kDev), 0);
  ASSERT_TRUE(e.takeNotice(98, kWait)) << e.pending();
  ASSERT_TRUE(h.waitState(1, kWait));
  ASSERT_GE(h.request(9, kDev), 0);
  ASSERT_TRUE(h.waitState(0, kWait));
  ASSERT_TRUE(e.takeNotice(99, kWait)) << e.pending();
  EXPECT_EQ(h.close(), 0);
  EXPECT_EQ(e.close(), 0);
}

}  // namespace
