// Display and log lines of the engine, read back from the display callback
// and from the communication trace on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

// Fixture for the line tests: it starts the engine as host with a fixed clock and an emptied line
// store, so a test can compare complete lines, time stamp included, with literals.
class EngineLines : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Set before the start, so that the stamp in the expected lines is the constant 103015.123.
    ZRSAppSetClock(&fixedClock);
    const std::string ini =
        writeIni("HOST", {"SECSMODE=0x41", "HOST=127.0.0.1", "PORT=1", "MDMSSG=defs.sml"});
    const std::string defs = writeDefs();
    int32_t detail = -5;
    ASSERT_EQ(start(SETUP_HOST, ini, defs, &detail), 0) << detail;
    // The start writes lines of its own; they are dropped here because the tests compare the whole
    // list, not a part of it.
    Lines::instance().clear();
  }

  // Splits the system bytes the way the lines print them: 0x00010002 gives srcid 1 and xid 2,
  // shown as XID:0x0001.0002. The stream is stored as given, so a caller who wants the W-bit
  // passes 0x81 for stream 1.
  static SecsHeader header(uint16_t devid, uint8_t stream, uint8_t function, uint32_t sysbytes) {
    SecsHeader h{};
    h.devid = devid;
    h.stream = stream;
    h.function = function;
    h.srcid = static_cast<uint16_t>(sysbytes >> 16);
    h.xid = static_cast<uint16_t>(sysbytes);
    return h;
  }
};

// One ZRSAppLogComm call and its complete output. sf holds the stream in its high byte, with the
// W-bit as 0x8000, and the function in its low byte. A status of zero or more is the body length,
// a negative one a state or an error.
struct LineCase {
  const char* name;
  int32_t kind;
  int32_t devid;
  int32_t sf;
  uint32_t sysbytes;
  int32_t status;
  std::vector<std::string> want;
};

TEST_F(EngineLines, CommunicationLines) {
  // The two length cases sit on either side of the field's width: with five digits "LEN:9999"
  // becomes "L: 10000", still eight characters, so the columns after it stay in place. Among the
  // -999 cases the device ID picks the wording: 0x10001 names session 1, 0x1FFFF names no session,
  // and a plain 0xFFFF means not connected.
  const LineCase cases[] = {
      {"received S1F1", 1, 0, 0x8101, 0x00010002, 0,
       {"> 103015.123: RECEIVE : LEN:   0 DEV:0x0000 W S1F1     XID:0x0001.0002 : S1F1\r\n"}},
      {"length 9999", 0, 2, 0x0102, 0x00000003, 9999,
       {"# 103015.123: S-RESULT: LEN:9999 DEV:0x0002   S1F2     XID:0x0000.0003 : \r\n"}},
      {"length 10000", 3, 2, 0x0102, 0x00000003, 10000,
       {"@ 103015.123: CONTROL : L: 10000 DEV:0x0002   S1F2     XID:0x0000.0003 : \r\n"}},
      {"selected", 1, 1, 0, 0, -992, {"@ 103015.123: CONTROL : Selected   (0x0001)\r\n"}},
      {"connected", 2, 0, 0, 0, -991, {"@ 103015.123: CONTROL : Connected\r\n"}},
      {"session separated", 1, 0x10001, 0, 0, -999, {"@ 103015.123: CONTROL : Separated  (0x0001)\r\n"}},
      {"all separated", 1, 0x1FFFF, 0, 0, -999, {"@ 103015.123: CONTROL : Separated\r\n"}},
      {"not connected", 1, 0xFFFF, 0, 0, -999, {"@ 103015.123: CONTROL : Not connected\r\n"}},
      {"deselected", 1, 3, 0, 0, -998, {"@ 103015.123: CONTROL : Deselected (0x0003)\r\n"}},
      {"rejected", 1, 1, 0x0004, 0x00020003, -997,
       {"@ 103015.123: CONTROL : Rejected (4) XId=0x0002.0003\r\n"}},
      {"T3", 1, 1, 0, 0, -983, {"@ 103015.123: CONTROL : T3 Timeout occur\r\n"}},
      {"T8", 1, 1, 0, 0, -988, {"@ 103015.123: CONTROL : T8 Timeout occur\r\n"}},
      {"other state", 1, 1, 0, 0, -993, {"@ 103015.123: CONTROL : Other error\r\n"}},
      {"connect error", 2, 1, 0, 0, -961, {"@ 103015.123: CONTROL : Connect error\r\n"}},
      {"no data", 1, 1, 0, 0, -951, {"> 103015.123: RECEIVE : STATUS: 951 : No data\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines::instance().clear();
    // The header keeps just 16 bits of the device ID, so 0x1FFFF and 0xFFFF give the same header.
    // Their different lines must therefore come from the 32-bit argument of the call.
    const SecsHeader h = header(static_cast<uint16_t>(c.devid), static_cast<uint8_t>(c.sf >> 8),
                                static_cast<uint8_t>(c.sf), c.sysbytes);
    // The buffer is as long as the status claims, up to 10000 bytes. The extra byte keeps data() a
    // real pointer when the status is zero or negative.
    std::vector<uint8_t> body(static_cast<std::size_t>(std::max(c.status, 0)) + 1);
    ZRSAppLogComm(c.kind, c.devid, c.sf, c.sysbytes, &h, body.data(), c.status);
    EXPECT_EQ(Lines::instance().all(), c.want);
  }
}

TEST_F(EngineLines, ErrorLines) {
  const SecsHeader h = header(1, 0x81, 1, 0x00010002);
  // -238: the error line, then a second line with the last data length.
  ZRSAppLogComm(2, 1, 0x8101, 0x00010002, &h, nullptr, -238);
  auto lines = Lines::instance().all();
  ASSERT_EQ(lines.size(), 2u);
  // ERROR  [status.last error.last step]
  const std::string head = "< 103015.123: SEND    : ERROR  [-238.";
  const std::string tail = "] : Sending time out\r\n";
  // Keeps the unsigned subtractions below from wrapping round, and makes sure something stands
  // between head and tail.
  ASSERT_GT(lines[0].size(), head.size() + tail.size());
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  // What remains is "error.step". Its values are not fixed by the test, so the checks ask just for
  // digits, signs and exactly one dot.
  const std::string middle = lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
  EXPECT_EQ(middle.find_first_not_of("-0123456789."), std::string::npos) << middle;
  EXPECT_EQ(std::count(middle.begin(), middle.end(), '.'), 1) << middle;
  // The 24 blanks are as wide as "< 103015.123: SEND    : ", so LEN: starts right below ERROR. The
  // length itself is not compared.
  EXPECT_EQ(lines[1].substr(0, 28), std::string(24, ' ') + "LEN:");
  EXPECT_NE(lines[1].find("DEV:0x0001 W S1F1     XID:0x0001.0002 : S1F1"), std::string::npos) << lines[1];

  // Only -8, -61, -19, -7, -14 and -238 have a second line.
  const std::pair<int32_t, const char*> reasons[] = {
      {-12, " : Memmory allocation"},     {-28, " : No space on queue"},
      {-8, " : SECS-1 illegal check sum"}, {-61, " : Illegal protocol sequence"},
      {-19, " : No such device ID"},       {-7, " : Data size too large"},
      {-14, " : Unexpected message receive"}, {-5, ""}};
  for (const auto& [status, reason] : reasons) {
    SCOPED_TRACE(status);
    Lines::instance().clear();
    ZRSAppLogComm(2, 1, 0x8101, 0x00010002, &h, nullptr, status);
    lines = Lines::instance().all();
    const bool second = status == -8 || status == -61 || status == -19 || status == -7 || status == -14;
    ASSERT_EQ(lines.size(), second ? 2u : 1u);
    // For -5 the reason is empty, so the tail is "]" and the line end, which proves that no text
    // follows the bracket.
    const std::string tail = std::string("]") + reason + "\r\n";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(lines[0].find("< 103015.123: SEND    : ERROR  [" + std::to_string(status) + "."), 0u);
  }
}

// With 0 as first argument the text is taken literally and "%d" survives; with 1 it is a format.
// CR LF is added unless the text already ends in a newline, and a lone LF is not turned into CR
// LF.
TEST_F(EngineLines, DisplayAppendsTheLineEnd) {
  ZRSAppDisplay(0, "plain %d");
  ZRSAppDisplay(1, "formatted %d", 7);
  ZRSAppDisplay(0, "");
  ZRSAppDisplay(0, "ends\n");
  const std::vector<std::string> want = {"plain %d\r\n", "formatted 7\r\n", "\r\n", "ends\n"};
  EXPECT_EQ(Lines::instance().all(), want);
}

// 0xB1 and 0x31 differ only in bit 0x80: the first is written without the script trace, the second
// returns 0 and leaves no line until the trace is on.
TEST_F(EngineLines, LogLines) {
  EXPECT_GT(ZRSAppLog(0x80, "banner"), -1);
  ZRSAppLog(0x83, "output");
  ZRSAppLog(0xB1, "program");
  EXPECT_EQ(ZRSAppLog(0x31, "statement"), 0);  // only with the script trace
  // The literal is split because b and c are hex digits and would be read as part of the \x
  // escape. Each 0x01 byte turns into one blank, so two of them leave two blanks, while the blanks
  // and the tab at the end are cut off.
  ZRSAppLog(0x80, "a\x01" "b\x01\x01" "c  \t ");
  std::vector<std::string> want = {"# 103015.123: banner\r\n", "  103015.123: output\r\n",
                                   "! 103015.123: program\r\n", "# 103015.123: a b  c\r\n"};
  EXPECT_EQ(Lines::instance().all(), want);

  Lines::instance().clear();
  ZRSAppSetModes(SETUP_SCRIPT_TRACE);
  ZRSAppLog(0x31, "statement");
  ZRSAppLog(0x82, "two");
  want = {"! 103015.123: statement\r\n", "# 103015.123: two\r\n"};
  EXPECT_EQ(Lines::instance().all(), want);

  // A text longer than the line is cut: 4095 characters in all.
  Lines::instance().clear();
  ZRSAppLog(0x80, std::string(5000, 'x').c_str());
  const auto lines = Lines::instance().all();
  ASSERT_EQ(lines.size(), 1u);
  // The limit includes the 14 characters of "# 103015.123: ", so 4081 of the 5000 x remain; CR LF
  // comes on top of the 4095.
  EXPECT_EQ(lines[0].size(), 4095u + 2u);
}

TEST_F(EngineLines, StartLineReachesTheCommunicationTrace) {
  // The banner goes through the controller into the 't' trace with "UU".
  auto found = [this] {
    // With the error code, a trace directory that does not exist yet gives an empty loop instead
    // of an exception, and the next poll tries again.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "trace", ec)) {
      const std::string text = readFile(entry.path());
      std::size_t at = 0;
      while ((at = text.find("# Halvern Pelmora Started", at)) != std::string::npos) {
        // Takes the part of the line in front of the banner. Without an earlier newline the banner
        // is in the first line, which begins at 0.
        const std::size_t begin = text.rfind('\n', at);
        const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                             at - (begin == std::string::npos ? 0 : begin + 1));
        const std::size_t end = at + std::strlen("# Halvern Pelmora Started");
        // Counts only a banner that closes its line and has "UU" before it; otherwise the search
        // goes on behind this match.
        if (line.find("UU") != std::string::npos && (end == text.size() || text[end] == '\r' || text[end] == '\n')) {
          return true;
        }
        at = end;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(found));
}

TEST_F(EngineLines, HexDump) {
  std::vector<uint8_t> body(20);
  // Gives the letters A to T. Bytes 3 and 9 are then made unprintable and must show as dots in the
  // text column while keeping their hex values.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x41 + i);
  body[3] = 0x01;
  body[9] = 0x7F;
  const SecsHeader h = header(1, 0x81, 1, 0x00010002);
  ZRSAppDumpHex(&h, body.data(), static_cast<int32_t>(body.size()));
  auto lines = Lines::instance().all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  Head: 00 01 81 01  00 00 00 01  00 02\r\n");
  EXPECT_EQ(lines[1].substr(0, 8), "     0: ");
  // Eight characters of offset, 16 bytes of three characters each and three extra group blanks: 8
  // + 48 + 3 = 59. The short second line is padded to the same column.
  EXPECT_EQ(lines[1][59], ':');
  EXPECT_EQ(lines[1].substr(60), "ABC.EFGH I.KLMNOP\r\n");
  EXPECT_EQ(lines[1].substr(8, 51), "41 42 43 01  45 46 47 48  49 7f 4b 4c  4d 4e 4f 50 ");
  EXPECT_EQ(lines[2].substr(0, 20), "    16: 51 52 53 54 ");
  EXPECT_EQ(lines[2][59], ':');
  EXPECT_EQ(lines[2].substr(60), "QRST\r\n");
  EXPECT_EQ(h.devid, 1);  // the caller's header is left in host order

  // TRCTTYPE 0x08: 20 bytes a line, ':' in column 71.
  Lines::instance().clear();
  const uint32_t type = zrs_field::load(g_zrsApp.acb.trcttype);
  // Groups of five now: 8 + 60 + 3 = 71. The 20 bytes fit one line, so the dump shrinks from three
  // lines to two.
  zrs_field::store(g_zrsApp.acb.trcttype, type | 0x08u);
  ZRSAppDumpHex(&h, body.data(), static_cast<int32_t>(body.size()));
  // Restored before the checks, since a failed ASSERT leaves the test at once and the global
  // setting would stay changed.
  zrs_field::store(g_zrsApp.acb.trcttype, type);
  lines = Lines::instance().all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  Head: 00 01 81 01 00  00 00 01 00 02\r\n");
  EXPECT_EQ(lines[1][71], ':');
  EXPECT_EQ(lines[1].substr(72), "ABC.EFGHI. KLMNOPQRST\r\n");
}

TEST_F(EngineLines, ListDump) {
  // <L[2] <A "MDL"> <A "1.0">>, then an item that runs past the body's end.
  const std::vector<uint8_t> good = {0x01, 0x02, 0x41, 0x03, 'M', 'D', 'L', 0x41, 0x03, '1', '.', '0'};
  const SecsHeader h = header(0, 0x01, 2, 5);
  EXPECT_EQ(ZRSAppDumpList(1, good.data(), static_cast<int32_t>(good.size()), &h), 0);
  auto lines = Lines::instance().all();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 2), "  ");
  EXPECT_NE(lines[1].find("MDL") == std::string::npos && lines[2].find("MDL") == std::string::npos, true);
  EXPECT_NE(Lines::instance().text().find("1.0"), std::string::npos);

  Lines::instance().clear();
  // The item header announces five bytes and two follow, so the dump must return -7 and end with
  // the error line.
  const std::vector<uint8_t> bad = {0x41, 0x05, 'a', 'b'};
  EXPECT_EQ(ZRSAppDumpList(1 | 0x400, bad.data(), static_cast<int32_t>(bad.size()), &h), -7);
  lines = Lines::instance().all();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("  MESSAGE STRUCTURE ERROR (-7) [Item size exceed total message size]"),
            std::string::npos)
      << lines.back();
}

TEST_F(EngineLines, DeferredLineIsTheSameLine) {
  ZRSAppSetModes(SETUP_LIST_TRACE | SETUP_HEX_TRACE);
  const std::vector<uint8_t> body = {0x01, 0x02, 0x41, 0x03, 'M', 'D', 'L', 0x41, 0x03, '1', '.', '0'};
  const SecsHeader h = header(1, 0x01, 2, 0x00010002);
  struct Args {
    int32_t kind;
    const void* body;
    int32_t status;
  };
  // Covers a body with a length, a body with length 0, a state, and errors with and without a
  // body. With -238 the pointer is set although the status gives no length.
  const Args args[] = {{2, body.data(), static_cast<int32_t>(body.size())},
                       {1, body.data(), 0},
                       {3, nullptr, -992},
                       {2, body.data(), -238},
                       {2, nullptr, -12}};
  for (const auto& a : args) {
    SCOPED_TRACE(a.status);
    Lines::instance().clear();
    ZRSAppLogComm(a.kind, 1, 0x0102, 0x00010002, &h, a.body, a.status);
    // The direct call's output is the reference, with the list and hex traces on, so body dumps
    // are compared as well.
    const auto direct = Lines::instance().all();
    Lines::instance().clear();
    // The caller's copies may change as soon as the call returns.
    std::vector<uint8_t> copy = body;
    SecsHeader hc = h;
    EXPECT_EQ(ZRSAppLogCommDeferred(a.kind, 1, 0x0102, 0x00010002, &hc,
                                    a.body != nullptr ? copy.data() : nullptr, a.status),
              0);
    // Overwritten before the wait: a deferred call that kept the pointers would print 0xEE bytes
    // and a zero header and differ from the direct lines.
    std::fill(copy.begin(), copy.end(), 0xEE);
    hc = SecsHeader{};
    // Waits for at least as many lines, so a surplus line ends the wait and fails in the
    // comparison below.
    ASSERT_TRUE(waitUntil([&] { return Lines::instance().all().size() >= direct.size(); }));
    EXPECT_EQ(Lines::instance().all(), direct);
  }
}

}  // namespace
