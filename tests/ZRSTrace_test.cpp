// The communication trace: event-line formats, SECS-I texts, the lines of a
// message (names, items, dumps) in the trace file and at the callback, the
// stamp, and the trace port against a listener on 127.0.0.1.
#include "ZRSTrace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"
#include "ZRSMssg.h"
#include "ZRWSleep.h"
#include "ZRWTrace.h"
#include "TempDir.h"
#include "TraceFile.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// A fixed trace clock: one real reading taken once, so its fields agree.

struct FixedStamp {
  // SetUp fills all four members with one ZRWSleepClock call, so reading and its date, time and
  // millisecond parts describe the same instant.
  int64_t reading = 0;
  int32_t date = 0;
  int32_t time = 0;
  int32_t ms = 0;
};
// Shared by every test; SetUp rewrites it before installing fixedClock, so lines traced within one
// test all carry the same stamp.
FixedStamp g_stamp;

// Stands in for the real clock through ZRWTraceSetClock; a null out-pointer is skipped, so a
// caller may ask for only some of the parts.
int64_t fixedClock(int32_t* date, int32_t* time, int32_t* ms) {
  if (date != nullptr) *date = g_stamp.date;
  if (time != nullptr) *time = g_stamp.time;
  if (ms != nullptr) *ms = g_stamp.ms;
  return g_stamp.reading;
}

// getline drops the '\n', and a final line end adds no extra entry: "a\n\n\n\n" gives "a" and
// three empty lines. A '\r' stays part of its line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// With start position 0, rfind can match only at index 0, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
// The size test must come first, because s.size() - p.size() is unsigned and would wrap around for
// a shorter s.
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Tears a block down in dependency order: the port first, then the two trace files, then the trace
// lock, and last the memory that holds them all. A handle whose owner is 0 is skipped, so a test
// may close a trace itself.
struct BlockDeleter {
  void operator()(ControlBlock* acb) const {
    ZRSTracePortClose(acb);
    if (acb->trct.owner != 0) ZRWTraceClose(&acb->trct);
    if (acb->trce.owner != 0) ZRWTraceClose(&acb->trce);
    ZRSLibLockDelete(&acb->lktrace, 0);
    delete acb;
  }
};
using Block = std::unique_ptr<ControlBlock, BlockDeleter>;

// What the trace callback received.
struct Seen {
  // One record as the callback saw it. The text is held in a string of its own, so it stays usable
  // whatever becomes of the record after the callback returns.
  uint32_t kind;
  int32_t date;
  int32_t time;
  int32_t ms;
  std::string text;
};

// Receives trace lines through the block's fnctrc and fnctrcarg. The mutex lets the callback run
// on another thread than the test that calls take.
struct Collector {
  std::mutex lock;
  std::vector<Seen> lines;
  static void Callback(intptr_t argument, TraceLineRecord* record) {
    // The argument is the address of the fixture's seen_, put there by useCallback.
    auto* self = reinterpret_cast<Collector*>(argument);
    const std::lock_guard guard(self->lock);
    // A null text is stored as an empty string, since building a std::string from a null pointer
    // is undefined.
    self->lines.push_back({record->kind, record->date, record->time, record->ms,
                           record->text != nullptr ? record->text : ""});
  }
  // Hands over the collected lines and leaves the list empty, so a test can count the lines of one
  // call at a time.
  std::vector<Seen> take() {
    const std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
};

// The W bit is the top bit of the stream byte: stream 1 with wbit set is stored as 0x81. Members
// not assigned here keep the defaults of SecsHeader.
SecsHeader header(uint16_t devid, uint8_t stream, uint8_t function, uint16_t xid, bool wbit = false) {
  SecsHeader h;
  h.devid = devid;
  h.stream = static_cast<uint8_t>(stream | (wbit ? 0x80 : 0));
  h.function = function;
  h.xid = xid;
  return h;
}

// An HSMS control header carries its status in the function byte, so control(2, 1) is traced with
// Stat=1. The fixed xid 7 appears in the expected texts as 0x0000.0007.
SecsHeader control(uint8_t stype, uint8_t status = 0) {
  SecsHeader h;
  h.devid = 0xffff;
  h.function = status;
  h.stype = stype;
  h.xid = 7;
  return h;
}

// ---------------------------------------------------------------------------
// Fixture: a block with an HSMS link, its 't' and 'e' traces in a temporary
// directory and its trace lock.

class ZRSTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrstrace");
    ASSERT_FALSE(dir_.empty());
    // The reading must be taken before fixedClock is installed on the next line, as that function
    // only repeats what g_stamp holds.
    g_stamp.reading = ZRWSleepClock(&g_stamp.date, &g_stamp.time, &g_stamp.ms);
    ZRWTraceSetClock(fixedClock);

    acb_.reset(new ControlBlock());
    // The block is cleared before any setting is made; clearing it later would wipe the settings
    // below.
    ZRSLibClearBlock(acb_.get());
    ControlBlock& b = *acb_;
    // Mode 1 makes this an HSMS link, shown in event lines by host and port; the SECS-I tests
    // switch to 0 or 2.
    b.secsmode = 1;
    // Has to be set before openTrace, which copies this level into the trace handle.
    b.trctlevel = 5;
    b.trcttype = 0;
    // The shortest pause between two connection attempts of the trace port, in seconds; the port
    // tests measure against it.
    b.inter3 = 1;
    b.t5 = 1;
    b.port = 5000;
    b.trcsd = 5;
    std::strcpy(b.ahost, "127.0.0.1");
    std::strcpy(b.sdevice, "/dev/ttyS0");
    ASSERT_EQ(ZRSLibLockInit(&b.lktrace, 0), 0);
    openTrace(b.trct, "t.trc");
    openTrace(b.trce, "e.trc");
  }
  void TearDown() override {
    // Freeing the block closes the trace files, so this comes before their directory is removed
    // and while the fixed clock is still installed. It also ends the block's use of seen_ before
    // that member is destroyed.
    acb_.reset();
    ZRWTraceSetClock(nullptr);
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot disturb the test result.
    fs::remove_all(dir_, ec);
  }

  // Opens name inside the temporary directory for file output at the block's current level. It may
  // be called again on a handle that was closed, which gives a test a second file.
  void openTrace(TraceHandle& trace, const char* name) {
    ASSERT_EQ(ZRWTraceOpen(&trace, kZRWTraceOpenLocked | kZRWTraceOpenLockRecord | kZRWTraceOpenNoHeader,
                           (dir_ / name).c_str(), nullptr, 0),
              0);
    // Date, time and milliseconds, level and tag: "%06d.%06d.%03d%c%2d:TT:text".
    ZRWTraceSetAttr(&trace, kZRWTraceToFile, 0x10b, acb_->trctlevel, 0);
  }
  // The level is kept twice, in the block and in the trace handle. Both have to change together,
  // or the gate in front of the trace and the file itself would disagree on which lines pass.
  void setLevel(int32_t level) {
    acb_->trctlevel = level;
    ZRWTraceSetAttr(&acb_->trct, -1, -1, level, 0);
  }
  // The file's lines once it holds at least atLeast of them.
  std::vector<std::string> fileLines(const char* name, std::size_t atLeast = 0) const {
    return linesOf(pelmora_test::waitForTraceLines(dir_ / name, atLeast));
  }

  void useCallback() {
    // The callback gets seen_ by address, so the fixture must outlive the block's last trace call;
    // TearDown sees to that by freeing the block first.
    acb_->fnctrc = &Collector::Callback;
    acb_->fnctrcarg = reinterpret_cast<intptr_t>(&seen_);
  }

  // The buffer works both ways: it carries the message name in, if there is one, and the finished
  // line out. The returned length must equal the text's own, which also shows that the text is
  // terminated.
  std::string eventText(uint32_t event, const SecsHeader* h, int32_t n, const char* name = nullptr) {
    char buffer[256] = {};
    if (name != nullptr) std::snprintf(buffer, sizeof buffer, "%s", name);
    const int32_t length = ZRSTraceEventText(acb_.get(), event, h, buffer, sizeof buffer, n);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(buffer)));
    return buffer;
  }

  fs::path dir_;
  // Freed explicitly in TearDown rather than by the destructor, because seen_ is declared later
  // and would be destroyed before it.
  Block acb_;
  Collector seen_;
};

// ---------------------------------------------------------------------------
// Event lines

TEST_F(ZRSTraceTest, GoldenEventLines) {
  const SecsHeader s1f1 = header(1, 1, 1, 1, true);
  EXPECT_EQ(eventText(kZRSEventReceive | kZRSEventNameGiven, &s1f1, 0, "S1F1"),
            "RECEIVE     LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0001 :    5: S1F1");

  // Without a header the link's address stands where the message fields would be. The brackets of
  // the code pair show the translated code first and the raw one second: -10054 becomes -239,
  // while -5 in the serial test stands unchanged on both sides.
  EXPECT_TRUE(startsWith(eventText(kZRSEventReceive, nullptr, -10054),
                         "[ERROR] RECEIVE    [127.0.0.1      :  5000:    5] (-239.-10054."));
  // A T1 expiry ends in the timer's name both without a header and, below, with one.
  const std::string timeout = eventText(kZRSEventReceive, nullptr, E_T1TIMEDOUT);
  EXPECT_TRUE(startsWith(timeout, "[ERROR] ")) << timeout;
  EXPECT_TRUE(endsWith(timeout, ": T1TIMEOUT")) << timeout;
  const std::string withHeader = eventText(kZRSEventReceive, &s1f1, E_T1TIMEDOUT);
  EXPECT_TRUE(startsWith(withHeader, "[ERROR] RECEIVE     LEN:   0 ")) << withHeader;
  EXPECT_TRUE(endsWith(withHeader, ": T1TIMEOUT")) << withHeader;

  // Session type 2 selects the wording "Select   Response", and the function byte 1 is shown as
  // its status.
  const SecsHeader selectRsp = control(2, 1);
  EXPECT_TRUE(endsWith(eventText(kZRSEventSend, &selectRsp, 0), ": Select   Response (0xffff) Stat=1"));
}

TEST_F(ZRSTraceTest, EventLineCases) {
  const SecsHeader s1f1 = header(1, 1, 1, 1, true);
  const SecsHeader s6f11 = header(0x12, 6, 11, 0x2345);
  const SecsHeader linktest = control(5);
  // A null h selects the address form of the line, and a null name leaves the buffer empty on
  // entry.
  struct Case {
    const char* what;
    uint32_t event;
    const SecsHeader* h;
    int32_t n;
    const char* name;
    const char* expected;
  };
  // The columns keep their width whatever the value: 10000 does not fit the four places after
  // "LEN:", so the label shrinks to "L:" and both forms take eight characters. The E_NODEV and
  // E_2BIG results replace the event's own name, and a T3 expiry is an error even with n at 0. A
  // kind without a name leaves its column blank.
  const Case cases[] = {
      {"name given but empty", kZRSEventReceive | kZRSEventNameGiven, &s1f1, 0, "",
       "RECEIVE     LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0001 :    5"},
      {"long body", kZRSEventSend, &s6f11, 10000, nullptr,
       "SEND        L: 10000 DEV:0x0012   S6F11    P:0 S:0 SBT:0x0000.2345 :    5"},
      {"S9 sends are SEND", kZRSEventSendS9F7, &s6f11, 12, nullptr,
       "SEND        LEN:  12 DEV:0x0012   S6F11    P:0 S:0 SBT:0x0000.2345 :    5"},
      {"control message", kZRSEventReceive, &linktest, 0, nullptr,
       "RECEIVE     LEN:   0 DEV:0xffff   S0F0     P:0 S:5 SBT:0x0000.0007 :    5: LinkTest Request  (0xffff)"},
      {"device not handled", kZRSEventReceive, &s1f1, E_NODEV, nullptr,
       "[ERROR] ILL_DEVICE  LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0001 :    5"},
      {"too big without header", kZRSEventReceive, nullptr, E_2BIG, nullptr,
       "[ERROR] MSSGTOOBIG [127.0.0.1      :  5000:    5]  OK."},
      {"T3 expiry", kZRSEventT3Timeout, &s1f1, 0, nullptr,
       "[ERROR] T3TIMEOUT   LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0001 :    5"},
      {"connected with peer", kZRSEventConnected, &s1f1, 0, nullptr,
       "CONNECT    [127.0.0.1      :5000] LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0001 :    5"},
      {"plain event", kZRSEventSelect, nullptr, 0, nullptr, "SELECT     [127.0.0.1      :  5000:    5]  OK."},
      {"kind without name", 45, nullptr, 0, nullptr, "           [127.0.0.1      :  5000:    5]  OK."},
      {"shutdown without blank lines", kZRSEventShutdown, nullptr, 0, nullptr,
       "SHUTDOWN   [127.0.0.1      :  5000:    5]  OK."},
      {"shutdown with blank lines", kZRSEventShutdown | kZRSEventBlankLines, nullptr, 0, nullptr,
       "SHUTDOWN   [127.0.0.1      :  5000:    5]  OK.\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventText(c.event, c.h, c.n, c.name), c.expected) << c.what;
  }
  // Attribute bit 0x8000 turns the line ends from "\n" into "\r\n"; the blank-lines flag adds
  // three of them after the text.
  acb_->trctattr = 0x8000;
  EXPECT_TRUE(endsWith(eventText(kZRSEventTerminate | kZRSEventBlankLines, nullptr, 0), "OK.\r\n\r\n\r\n"));
}

TEST_F(ZRSTraceTest, Secs1LinesMakeUpTheBlockWord) {
  // In this mode the line shows a block number and the E mark in place of the HSMS P and S fields.
  acb_->secsmode = 0;  // serial line
  const SecsHeader h = header(0x8001, 6, 11, 9);
  struct Case {
    int32_t length;
    uint32_t devmode;
    const char* expected;
  };
  // A SECS-I block holds up to 244 data bytes, so 245 bytes need (245 + 243) / 244 = 2 blocks and
  // the line shows 2. A body that fits one block shows 0, or 1 when devmode has bit 4 set. E marks
  // the last block in all four cases.
  const Case cases[] = {
      {245, 0, "SEND        LEN: 245 DEV:0x8001   S6F11    E BLK:    2 SBT:0x0000.0009 :    5"},
      {244, 0, "SEND        LEN: 244 DEV:0x8001   S6F11    E BLK:    0 SBT:0x0000.0009 :    5"},
      {244, 4, "SEND        LEN: 244 DEV:0x8001   S6F11    E BLK:    1 SBT:0x0000.0009 :    5"},
      {0, 0, "SEND        LEN:   0 DEV:0x8001   S6F11    E BLK:    0 SBT:0x0000.0009 :    5"},
  };
  for (const Case& c : cases) {
    acb_->devmode = c.devmode;
    EXPECT_EQ(eventText(kZRSEventSend, &h, c.length), c.expected) << c.length;
  }
  // A received block word is shown as it is.
  SecsHeader received = h;
  // Block 3 without the end bit. Worked out from the length of 300 it would be 2 with an E, so the
  // expected line proves that the header's own word is used.
  ZRSMssgSetHeaderBlock(received, 3);
  EXPECT_EQ(eventText(kZRSEventReceive, &received, 300),
            "RECEIVE     LEN: 300 DEV:0x8001   S6F11      BLK:    3 SBT:0x0000.0009 :    5");
  // A serial line has no host or port, so the address part names the device alone.
  EXPECT_TRUE(startsWith(eventText(kZRSEventReceive, nullptr, -5),
                         "[ERROR] RECEIVE    [/dev/ttyS0            :    5] (-5.-5."));
  // This mode shows the device together with the port number.
  acb_->secsmode = 2;  // SECS-I over TCP
  EXPECT_EQ(eventText(kZRSEventInitialize, nullptr, 0), "INITIALIZE [/dev/ttyS0     :  5000:    5]  OK.");
}

TEST_F(ZRSTraceTest, ControlCharactersNeverBreakALine) {
  // Written as it stands, this host name would split one event into two lines, the second looking
  // like an error line of its own.
  std::strcpy(acb_->ahost, "evil\r\n[ERROR] x");
  const std::string text = eventText(kZRSEventSelect, nullptr, 0);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;

  useCallback();
  // Each of '\r', '\n' and 0x01 inside the text becomes one dot, giving "one..two.three"; only the
  // line end at the very end is kept.
  ZRSTracePrint(nullptr, 0, nullptr, acb_.get(), 0, 1, kZRSEventControl, "UU", "one\r\ntwo\x01three\n");
  const auto lines = fileLines("t.trc", 2);
  ASSERT_EQ(lines.size(), 2u);  // the comment and the blank line its own line end makes
  EXPECT_TRUE(endsWith(lines[0], ":UU:one..two.three")) << lines[0];
  const auto seen = seen_.take();
  ASSERT_EQ(seen.size(), 1u);
  // The callback's record keeps the trailing line end that makes the blank line in the file.
  EXPECT_EQ(seen[0].text, "one..two.three\n");
}

TEST_F(ZRSTraceTest, Secs1Texts) {
  const uint8_t enq[] = {0x05};
  const uint8_t other[] = {0x41};
  const uint8_t length[] = {0x0a};
  // A length byte of 10, ten header bytes and a two-byte checksum. The checksum is the sum of the
  // header bytes: 0x80 + 0x01 + 0x81 + 0x01 + 0x80 + 0x01 + 0x09 = 0x018d, the value at the end of
  // both block texts.
  uint8_t block[13] = {0x0a, 0x80, 0x01, 0x81, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x09, 0x01, 0x8d};
  struct Case {
    // Combines what was seen (character, length or whole block) with the direction. Direction 3
    // reads as Control, and 0x30, which matches no known item, must give an empty text.
    uint32_t what;
    const uint8_t* bytes;
    const char* expected;
  };
  const Case cases[] = {
      {kZRSSecs1Char | kZRSSecs1Receive, enq, "Receive :05:ENQ"},
      {kZRSSecs1Char | kZRSSecs1Send, other, "Send    :41"},
      {kZRSSecs1Char | 3, enq, "Control :05:ENQ"},
      {kZRSSecs1Length | kZRSSecs1Send, length, "Send    :0a:LEN=  10"},
      {kZRSSecs1Block | kZRSSecs1Receive, block,
       "Receive (0a:LEN=  10)    0x8001   0x8101   0x8001          0x0000.0009:0x018d"},
      {kZRSSecs1Block | kZRSSecs1Send, block,
       "Send    :0a:LEN=  10:    0x8001   0x8101   0x8001          0x0000.0009:0x018d"},
      {0x30, enq, ""},
  };
  for (const Case& c : cases) {
    // Left uninitialised on purpose of the check: the empty 0x30 case passes only if the function
    // terminates the buffer itself.
    char buffer[128];
    const int32_t n = ZRSTraceSECS1Text(acb_.get(), c.what, c.bytes, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.expected)));
  }
}

TEST_F(ZRSTraceTest, KindTablesAndTags) {
  EXPECT_STREQ(ZRSTraceEventName(kZRSEventConnErr), "CONN_ERR");
  EXPECT_STREQ(ZRSTraceEventName(kZRSEventForceEnd), "FORCEEND");
  // A number without an entry in the table gives an empty string, not a null pointer.
  EXPECT_STREQ(ZRSTraceEventName(13), "");
  // Walks the S9 send kinds as one consecutive range; each of them folds into the plain send kind
  // and shares its tag.
  for (uint32_t k = kZRSEventSendS9F1; k <= kZRSEventSendS9F9; ++k) {
    EXPECT_EQ(ZRSTraceKind(k), kZRSEventSend);
    EXPECT_STREQ(ZRSTraceKindTag(k), "SX");
  }
  EXPECT_STREQ(ZRSTraceKindTag(kZRSEventReceive), "RX");
  EXPECT_STREQ(ZRSTraceKindTag(kZRSEventT3Timeout), "CT");
  // The trailing blank pads the name to 17 characters, the width of "Select   Response", so that
  // the session id after it lines up.
  EXPECT_STREQ(ZRSTraceControlName(9), "Separate Request ");
  EXPECT_STREQ(ZRSTraceControlName(8), "");
}

// ---------------------------------------------------------------------------
// Lines of a message

class ZRSTraceMssgTest : public ZRSTraceTest {
 protected:
  // The controller's definition table, loaded from an SML file.
  void loadDefinitions(const char* text) {
    const fs::path file = dir_ / "defs.sml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ZRSMDMssgOpen reads the file.
    std::ofstream(file) << text;
    // The table limits are read from the block, so they have to be in place before the open call
    // below.
    acb_->mdmxitem = 64;
    acb_->mdmxmssg = 16;
    acb_->mdmxmitem = 64;
    acb_->mdmxpool = 4096;
    acb_->xmsgsize = 65536;
    ASSERT_EQ(ZRSMDMssgOpen(&acb_->mdt[1], kMDCallerLock, acb_.get(), file.c_str()), 0);
  }
  void TearDown() override {
    // The table lives inside the block, so it is closed before the base class frees that block.
    // This also runs for tests that never loaded definitions.
    ZRSMDMssgClose(&acb_->mdt[1], 0);
    ZRSTraceTest::TearDown();
  }

  // A body L[2] <A "abc"> <U1 7>.
  std::vector<uint8_t> body() {
    // The encoded result is ten bytes: 01 02 for the list, 41 03 61 62 63 for the text and a5 01
    // 07 for the number. The 64 bytes are working room and are cut to the length that
    // ZRSMssgBuildClose returns.
    std::vector<uint8_t> buf(64);
    MssgCursor* mc = new MssgCursor;
    ZRSMssgBuildOpen(mc, 0, buf.data(), static_cast<int32_t>(buf.size()), 65536);
    const uint8_t u1 = 7;
    // The list comes first and announces two elements; the next two items fill it, and no call is
    // needed to end it.
    ZRSMssgAddItem(mc, 0, buf.data(), kSecsFormatList, 2, nullptr);
    ZRSMssgAddItem(mc, 0, buf.data(), kSecsFormatAscii, 3, "abc");
    ZRSMssgAddItem(mc, 0, buf.data(), kSecsFormatU1, 1, &u1);
    buf.resize(static_cast<size_t>(ZRSMssgBuildClose(mc, 0, buf.data())));
    delete mc;
    return buf;
  }
};

TEST_F(ZRSTraceMssgTest, NamedMessageGetsANameLine) {
  loadDefinitions("S1F2HELLO_REPLY\n<L[0]>\nS1F1HELLO W\n");
  // The first flag appends the definition's name to the event line, the second adds the separate
  // "[name]" line after it.
  acb_->trcttype = kZRSTrcNames | kZRSTrcNameLine;
  useCallback();
  const SecsHeader s1f1 = header(1, 1, 1, 1, true);
  // Gives the first calls a valid pointer with length 0; the later ones pass a null pointer and
  // must come out the same.
  const uint8_t none = 0;
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &s1f1, &none, 0, 1, "src.cpp", 10);

  const auto lines = fileLines("t.trc", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(endsWith(lines[0], "+ 1:RX:RECEIVE     LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 "
                                 "SBT:0x0000.0001 :    5: S1F1HELLO"))
      << lines[0];
  // The name line stands three levels below its event: event level 1 gives 4, which the block's
  // level 5 still lets through.
  EXPECT_TRUE(endsWith(lines[1], "- 4:RX:  [S1F1HELLO]")) << lines[1];
  const auto seen = seen_.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, kZRSEventReceive);
  // A follow line is recognised by its kind, the event's kind plus a fixed offset, so a callback
  // can tell which event it belongs to.
  EXPECT_EQ(seen[1].kind, kZRSEventReceive + kZRSTraceNameKind);
  EXPECT_EQ(seen[1].text, "  [S1F1HELLO]");

  // No definition: the stream and function, and no name line.
  const SecsHeader s2f13 = header(1, 2, 13, 2, true);
  ZRSTraceMssg(acb_.get(), kZRSEventSend, &s2f13, &none, 0, 1, "src.cpp", 11);
  const auto more = seen_.take();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_TRUE(endsWith(more[0].text, ":    5: S2F13")) << more[0].text;
  // A message without a body comes without data, and is named all the same,
  // by its definition or by its stream and function.
  ZRSTraceMssg(acb_.get(), kZRSEventSend, &s2f13, nullptr, 0, 1, "src.cpp", 12);
  const auto last = seen_.take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(endsWith(last[0].text, ":    5: S2F13")) << last[0].text;
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &s1f1, nullptr, 0, 1, "src.cpp", 13);
  const auto named = seen_.take();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_TRUE(endsWith(named[0].text, ":    5: S1F1HELLO")) << named[0].text;
  EXPECT_EQ(named[1].text, "  [S1F1HELLO]");
  // An error event has no message to name.
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &s1f1, nullptr, -232, 1, "src.cpp", 14);
  const auto failed = seen_.take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text.find("S1F1HELLO"), std::string::npos) << failed[0].text;
}

TEST_F(ZRSTraceMssgTest, ItemsAndDumpsFollowTheEventLine) {
  setLevel(9);
  // The notation number sits above the low four flag bits: 2 << 4 is 0x20.
  acb_->trcttype = kZRSTrcItems | kZRSTrcHexDump | (2u << 4);  // notation 2
  useCallback();
  const std::vector<uint8_t> data = body();
  const SecsHeader h = header(1, 6, 11, 0x102);
  ZRSTraceMssg(acb_.get(), kZRSEventSend, &h, data.data(), static_cast<int32_t>(data.size()), 1, "s.cpp", 1);

  const auto seen = seen_.take();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].kind, kZRSEventSend);
  std::vector<std::string> items;
  std::vector<std::string> dumps;
  // Sorts the follow lines by the offset added to the send kind: one offset for items, another for
  // dumps.
  for (const Seen& s : seen) {
    if (s.kind == kZRSEventSend + kZRSTraceNameKind) items.push_back(s.text);
    if (s.kind == kZRSEventSend + kZRSTraceDumpKind) dumps.push_back(s.text);
  }
  // Three items give four lines, because in this notation the list's closing bracket has a line of
  // its own.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(startsWith(items[0], "  <L")) << items[0];
  EXPECT_TRUE(startsWith(items[1], "    <A")) << items[1];
  EXPECT_TRUE(startsWith(items[2], "    <U1")) << items[2];
  EXPECT_EQ(items[3], "  >");
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_TRUE(startsWith(dumps[0], "  Head")) << dumps[0];
  // The ten header bytes in order: device 0001, stream 06 without the W bit, function 0b (11), two
  // zero bytes for the P and S fields, and the system bytes 0000 0102. The dump leaves a double
  // space after the eighth byte.
  EXPECT_NE(dumps[0].find("00 01 06 0b 00 00 00 00  01 02"), std::string::npos) << dumps[0];
  EXPECT_TRUE(startsWith(dumps[1], "  Data")) << dumps[1];

  // Every line of the message also stands in the file, the follow lines
  // with '-' after the time.
  const auto lines = fileLines("t.trc", seen.size());
  ASSERT_EQ(lines.size(), seen.size());
  EXPECT_NE(lines[1].find("- 4:SX:  <L"), std::string::npos) << lines[1];
}

TEST_F(ZRSTraceMssgTest, MalformedBodyGivesTheStructureErrorLine) {
  setLevel(9);
  acb_->trcttype = kZRSTrcItems;
  useCallback();
  const uint8_t bad[] = {0x01, 0x02, 0x41, 0x05, 'a', 'b'};  // L[2], then A[5] with 2 bytes
  const SecsHeader h = header(1, 6, 11, 1);
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &h, bad, sizeof bad, 2, "s.cpp", 1);
  const auto seen = seen_.take();
  // The event line, the list's item line and the error line; the text item that is cut short gets
  // no line.
  ASSERT_EQ(seen.size(), 3u);
  // The format is printed in octal: 0x41 without its two length bits is 0x10, or 020. The count
  // includes the list, so the broken text is item 2.
  EXPECT_EQ(seen[2].text, "MESSAGE STRUCTURE ERROR (-7) [Data size exceed total message size]  form=020 #item=2");
}

// Item lines that only the file takes are gathered and composed a run at a
// time; the file gets the very lines it gets when the callback takes them one
// by one: closing lines, control characters replaced, a long list spread over
// several runs, and the structure error after the lines before it.
TEST_F(ZRSTraceMssgTest, ItemLinesForTheFileAloneAreTheLinesTheCallbackPathWrites) {
  setLevel(9);
  acb_->trcttype = kZRSTrcItems | (2u << 4);  // notation 2
  // 3000 is 0x0bb8, more than one length byte can hold, so the list below uses format byte 0x02
  // with the two length bytes 0b b8.
  constexpr uint32_t kCount = 3000;
  // L[4] <L[0]> <A "a\x01b\tc\x7f"> <L[3000] <U4 0> ...> then an A[5] cut short.
  std::vector<uint8_t> data = {0x01, 0x04, 0x01, 0x00, 0x41, 0x06, 'a', 0x01, 'b', '\t', 'c', 0x7f,
                               0x02, kCount >> 8, kCount & 0xff};
  // Each element is b1 04 and a four-byte big-endian value; the last one, 2999, ends in 0b b7.
  for (uint32_t i = 0; i < kCount; ++i) data.insert(data.end(), {0xB1, 0x04, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  data.insert(data.end(), {0x41, 0x05, 'a', 'b'});
  const SecsHeader h = header(1, 6, 11, 0x102);

  useCallback();
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &h, data.data(), static_cast<int32_t>(data.size()), 1, "s.cpp", 1);
  const auto seen = seen_.take();
  // The whole message comes to 3009 lines: the event, five lines up to the long list's opening,
  // 3000 numbers, the error and two closing brackets.
  ASSERT_GT(seen.size(), kCount);
  // Closed before it is read, so that the comparison sees the complete file.
  ASSERT_EQ(ZRWTraceClose(&acb_->trct), 0);
  const auto byCallback = linesOf(pelmora_test::waitForTraceLines(dir_ / "t.trc", seen.size()));
  ASSERT_EQ(byCallback.size(), seen.size());

  // Without a callback only the file takes the lines, which selects the path that gathers them
  // into runs.
  acb_->fnctrc = nullptr;
  openTrace(acb_->trct, "t2.trc");
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &h, data.data(), static_cast<int32_t>(data.size()), 1, "s.cpp", 1);
  ASSERT_EQ(ZRWTraceClose(&acb_->trct), 0);
  // Comparing whole lines, stamps included, works only because the fixed clock gives both passes
  // the same time.
  EXPECT_EQ(linesOf(pelmora_test::waitForTraceLines(dir_ / "t2.trc", seen.size())), byCallback);

  EXPECT_TRUE(endsWith(byCallback[1], "- 4:RX:  <L[4]")) << byCallback[1];
  EXPECT_TRUE(endsWith(byCallback[2], "- 4:RX:    <L[0]")) << byCallback[2];
  EXPECT_TRUE(endsWith(byCallback[3], "- 4:RX:    >")) << byCallback[3];
  // 0x01 and 0x7f are replaced by dots while the tab stays, and the length still counts all six
  // characters.
  EXPECT_TRUE(endsWith(byCallback[4], "- 4:RX:    <A[6] \"a.b\tc.\">")) << byCallback[4];
  // The error follows the last item read; the open lists close after it.
  const std::size_t last = byCallback.size() - 1;
  EXPECT_TRUE(endsWith(byCallback[last - 3], "- 4:RX:      <U4[1] 2999>")) << byCallback[last - 3];
  EXPECT_NE(byCallback[last - 2].find("- 1:RX:MESSAGE STRUCTURE ERROR (-7)"), std::string::npos) << byCallback[last - 2];
  EXPECT_TRUE(endsWith(byCallback[last - 1], "- 4:RX:    >")) << byCallback[last - 1];
  EXPECT_TRUE(endsWith(byCallback[last], "- 4:RX:  >")) << byCallback[last];
}

TEST_F(ZRSTraceMssgTest, LinkTestsGoFiveLevelsDeeper) {
  useCallback();
  const SecsHeader req = control(5);
  // Traced at level 1, a link test counts as level 1 + 5 = 6, one beyond the block's level of 5,
  // so neither the callback nor the file gets it.
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &req, nullptr, 0, 1, "s.cpp", 1);
  EXPECT_TRUE(seen_.take().empty());
  EXPECT_TRUE(fileLines("t.trc").empty());
  setLevel(6);
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &req, nullptr, 0, 1, "s.cpp", 1);
  ASSERT_EQ(seen_.take().size(), 1u);
  ASSERT_EQ(fileLines("t.trc", 1).size(), 1u);  // the line below level 6 never came
  EXPECT_NE(fileLines("t.trc")[0].find("+ 6:RX:"), std::string::npos);
}

TEST_F(ZRSTraceMssgTest, ErrorsAreCopiedToTheErrorTrace) {
  useCallback();
  const SecsHeader h = header(1, 1, 1, 1, true);
  // Three of these four calls are errors: a failed receive, a T3 expiry that is an error by its
  // kind alone, and a shutdown with an error code. The third call is an ordinary receive and must
  // stay out of the error trace.
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, nullptr, nullptr, -10054, 3, "s.cpp", 1);
  ZRSTraceMssg(acb_.get(), kZRSEventT3Timeout, &h, nullptr, 0, 2, "s.cpp", 2);
  ZRSTraceMssg(acb_.get(), kZRSEventReceive, &h, nullptr, 0, 1, "s.cpp", 3);
  ZRSTraceMssg(acb_.get(), kZRSEventShutdown, nullptr, nullptr, -10054, 1, "s.cpp", 4);
  const auto errors = fileLines("e.trc", 3);
  ASSERT_EQ(errors.size(), 3u);
  // The error trace shows level 1 although this event was traced at level 3, and the T3 expiry
  // traced at 2 is shown at 1 as well.
  EXPECT_NE(errors[0].find(" 1:RX:[ERROR] RECEIVE    [127.0.0.1"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find(" 1:CT:[ERROR] T3TIMEOUT"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find(" 1:CT:[ERROR] SHUTDOWN"), std::string::npos) << errors[2];
  // One record per call: the copies to the error trace do not reach the callback a second time.
  EXPECT_EQ(seen_.take().size(), 4u);
}

TEST_F(ZRSTraceMssgTest, DumpToThePortHonoursTheDumpLimit) {
  setLevel(9);
  // At 16 bytes a line, 100 bytes would take seven lines. The limit of 32 keeps those at offsets 0
  // and 16, and the last line, at offset 96 with the remaining four bytes, is shown as well.
  acb_->trctxdump = 32;
  acb_->trcttype = kZRSTrcHexDump;
  useCallback();
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  const SecsHeader h = header(1, 6, 11, 1);
  ZRSTraceMssg(acb_.get(), kZRSEventSend, &h, data.data(), 100, 1, "s.cpp", 1);
  std::vector<std::string> dataLines;
  for (const Seen& s : seen_.take()) {
    if (startsWith(s.text, "  Data")) dataLines.push_back(s.text);
  }
  ASSERT_EQ(dataLines.size(), 3u);
  EXPECT_TRUE(startsWith(dataLines[0], "  Data  [  0]")) << dataLines[0];
  EXPECT_TRUE(startsWith(dataLines[1], "  Data  [ 16]")) << dataLines[1];
  EXPECT_TRUE(startsWith(dataLines[2], "  Data  [ 96]")) << dataLines[2];
}

TEST_F(ZRSTraceMssgTest, LinesAboveTheLevelReachNothing) {
  useCallback();
  // Level 6 against a trace level of 5; the dump below takes the same gate as the text line.
  ZRSTracePrint(nullptr, 0, nullptr, acb_.get(), 0, 6, kZRSEventControl, "CT", "too deep");
  ZRSTraceDump(nullptr, 0, nullptr, acb_.get(), 0, 6, kZRSEventControl, "CT", "x", "abc", 3);
  EXPECT_TRUE(seen_.take().empty());
  EXPECT_TRUE(fileLines("t.trc").empty());
  // The file keeps a line that the trace level allows even without the gate.
  acb_->fnctrc = nullptr;
  ZRSTracePrint(nullptr, 0, nullptr, acb_.get(), 0, 5, kZRSEventControl, "CT", "kept");
  const auto lines = fileLines("t.trc", 1);
  ASSERT_EQ(lines.size(), 1u);  // the deeper line and dump never came
  EXPECT_TRUE(endsWith(lines[0], ":CT:kept")) << lines[0];
}

TEST_F(ZRSTraceMssgTest, RecordAndFileLineShareOneStamp) {
  useCallback();
  ZRSTracePrint(nullptr, 0, nullptr, acb_.get(), 0, 1, kZRSEventControl, "CT", "stamped");
  const auto seen = seen_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].date, g_stamp.date);
  EXPECT_EQ(seen[0].time, g_stamp.time);
  EXPECT_EQ(seen[0].ms, g_stamp.ms);
  char stamp[32];
  // The file shows only the last six digits of the date, hence the remainder by 1000000.
  std::snprintf(stamp, sizeof stamp, "%06d.%06d.%03d", seen[0].date % 1000000, seen[0].time, seen[0].ms);
  const auto lines = fileLines("t.trc", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(startsWith(lines[0], stamp)) << lines[0] << " / " << stamp;
}

// ---------------------------------------------------------------------------
// Trace port

// A viewer: a socket on a free port (FreePort.h) that listens when told.
// Until then the port is held, so nobody else can take it.
class Viewer {
 public:
  // Binds but does not listen yet. The check is an EXPECT because the ASSERT macros return from
  // the function and cannot be used in a constructor.
  Viewer() {
    fd_ = pelmora_test::bindFreePort(AF_INET, true, &port_);
    EXPECT_GE(fd_, 0);
  }
  ~Viewer() {
    Hangup();
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptors a second time.
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Listen() { EXPECT_EQ(::listen(fd_, 8), 0); }
  int port() const { return port_; }

  // Waits up to ms for a connection; true when one was accepted.
  bool Accept(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Reads until n lines arrived or ms passed.
  std::vector<std::string> Lines(size_t n, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (std::count(buffer_.begin(), buffer_.end(), '\n') < static_cast<long>(n) && Clock::now() < deadline) {
      pollfd p{conn_, POLLIN, 0};
      // Short waits of 50 ms let the loop look at its deadline regularly even when nothing
      // arrives.
      if (::poll(&p, 1, 50) != 1) continue;
      char chunk[4096];
      const ssize_t got = ::read(conn_, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    return linesOf(buffer_);
  }
  // True when the peer closed the accepted connection within ms.
  bool SeesEnd(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char chunk[4096];
      // A stream reports its end only after the bytes still waiting in it, so those are read off
      // first; a read error also counts as the end.
      if (::read(conn_, chunk, sizeof chunk) <= 0) return true;
    }
    return false;
  }
  void Hangup() {
    if (conn_ >= 0) ::close(conn_);
    // Makes a repeated call harmless, as when the destructor runs after Die.
    conn_ = -1;
  }
  // Closes the listening socket too, so later attempts are refused; the -1 keeps the destructor
  // from closing that descriptor again.
  void Die() {
    Hangup();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string buffer_;
};

// ^[0-9]{6}\.[0-9]{6}\.[0-9]{3}:[ 0-9]{2}:[ 0-9]{2}:
bool isPortLine(const std::string& l) {
  // 'd' is a digit, '_' a digit or a blank, and 'X' a separator: a dot at positions 6 and 13, a
  // colon at 17, 20 and 23. Text after these 24 characters is not looked at.
  const char* pattern = "ddddddXddddddXdddX__X__X";
  if (l.size() < std::strlen(pattern)) return false;
  for (size_t i = 0; pattern[i] != '\0'; ++i) {
    const char c = l[i];
    switch (pattern[i]) {
      case 'd':
        if (c < '0' || c > '9') return false;
        break;
      case '_':
        if (c != ' ' && (c < '0' || c > '9')) return false;
        break;
      default:
        if (c != (i == 6 || i == 13 ? '.' : ':')) return false;
        break;
    }
  }
  return true;
}

class ZRSTracePortTest : public ZRSTraceTest {
 protected:
  // Must run before ZRSTracePortOpen, as a block without a host has no trace port.
  void configure(const Viewer& viewer) {
    std::strcpy(acb_->trcthost, "127.0.0.1");
    acb_->trctport = viewer.port();
  }
  void line(int32_t level, const char* text) {
    ZRSTracePrint("p.cpp", 1, nullptr, acb_.get(), 0x90, level, kZRSEventControl, "CT", text);
  }
};

TEST_F(ZRSTracePortTest, LinesUpToTheLevelArriveAsTextLines) {
  Viewer viewer;
  viewer.Listen();
  configure(viewer);
  // Connecting succeeds before Accept is called, because the system completes connections for a
  // listening socket on its own; one thread can therefore play both sides.
  ASSERT_EQ(ZRSTracePortOpen(acb_.get()), 0);
  ASSERT_TRUE(viewer.Accept(5000));

  setLevel(5);
  acb_->trcttype = kZRSTrcItems | kZRSTrcHexDump;
  const SecsHeader h = header(1, 1, 13, 4, true);
  const uint8_t data[] = {0x01, 0x00};
  // Levels 6 to 9 are dropped, so five of these nine lines arrive.
  for (int32_t level = 1; level <= 9; ++level) line(level, "level line");
  // The follow lines are placed relative to the event's level 1: the head dump at 3, the item at 4
  // and the data dump at 5, all just within the limit.
  ZRSTraceMssg(acb_.get(), kZRSEventSend, &h, data, sizeof data, 1, "p.cpp", 2);
  ZRSTraceMssg(acb_.get(), kZRSEventShutdown | kZRSEventBlankLines, nullptr, nullptr, 0, 1, "p.cpp", 3);

  // Five level lines, the SEND line, its item line (4), head (3) and data
  // dump (5), the SHUTDOWN line and its three blank lines.
  const auto lines = viewer.Lines(13, 5000);
  ASSERT_EQ(lines.size(), 13u);
  int stamped = 0;
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    ++stamped;
    EXPECT_TRUE(isPortLine(l)) << l;
    // Characters 18 and 19 hold the level; stoi skips the blank that pads a single digit.
    EXPECT_LE(std::stoi(l.substr(18, 2)), 5) << l;
  }
  // Thirteen lines less the three blank ones after SHUTDOWN.
  EXPECT_EQ(stamped, 10);
  char first[64];
  std::snprintf(first, sizeof first, "%06d.%06d.%03d: 1: 0:level line", g_stamp.date % 1000000, g_stamp.time,
                g_stamp.ms);
  EXPECT_EQ(lines[0], first);
  // The column after the level is the line's kind: 2 for the send itself, 52 for its item line and
  // 54 for its dumps.
  EXPECT_NE(lines[5].find(": 1: 2:SEND "), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find(": 4:52:  L"), std::string::npos) << lines[6];
  EXPECT_NE(lines[7].find(": 3:54:  Head"), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find(": 5:54:  Data"), std::string::npos) << lines[8];
}

TEST_F(ZRSTracePortTest, ReloadThatClearsTheHostClosesTheLink) {
  Viewer viewer;
  viewer.Listen();
  configure(viewer);
  ASSERT_EQ(ZRSTracePortOpen(acb_.get()), 0);
  ASSERT_TRUE(viewer.Accept(5000));
  line(1, "before");
  ASSERT_EQ(viewer.Lines(1, 5000).size(), 1u);
  // Emptying the host stands for a reloaded configuration; the next traced line notices it and
  // closes the link.
  acb_->trcthost[0] = '\0';
  line(1, "after");
  EXPECT_TRUE(viewer.SeesEnd(5000));
  EXPECT_EQ(viewer.Lines(2, 0).size(), 1u);
  EXPECT_LE(acb_->tcb.socket, 0);
}

TEST_F(ZRSTracePortTest, UnreachableViewerIsTriedAtMostOncePerInter3) {
  Viewer viewer;  // bound, not listening: connections are refused
  configure(viewer);
  // Taken before the attempt, so the real gap since the failure can only be shorter than the
  // measured one and a pause of one second must show up in full.
  const auto failed = Clock::now();
  EXPECT_LT(ZRSTracePortOpen(acb_.get()), 0);
  EXPECT_LE(acb_->tcb.socket, 0);
  // The viewer starts now; lines traced at once must not connect before
  // INTER3 has passed since the failed attempt, but one does after it.
  viewer.Listen();
  bool connected = false;
  Clock::time_point when;
  while (!connected && Clock::now() - failed < 10s) {
    line(1, "waiting");
    // The wait of up to 10 ms also paces the loop, so it does not trace without a break.
    if (viewer.Accept(10)) {
      connected = true;
      when = Clock::now();
    }
  }
  ASSERT_TRUE(connected);
  EXPECT_GE(when - failed, 1s);
}

TEST_F(ZRSTracePortTest, ViewerThatGoesAwayCostsOneAttemptPerInter3) {
  // A viewer that accepts and hangs up at once: every line after the first
  // finds the link broken. It counts the connection attempts.
  Viewer viewer;
  viewer.Listen();
  configure(viewer);
  std::atomic<bool> stop{false};
  std::mutex lock;
  // Written by the server thread and read by count, both under the lock; after the join it is used
  // without it.
  std::vector<Clock::time_point> accepts;
  std::thread server([&] {
    while (!stop.load()) {
      if (viewer.Accept(20)) {
        {
          const std::lock_guard guard(lock);
          accepts.push_back(Clock::now());
        }
        viewer.Hangup();
      }
    }
  });
  const auto start = Clock::now();
  auto count = [&] {
    const std::lock_guard guard(lock);
    return accepts.size();
  };
  // Trace until the viewer has seen three attempts (bounded).
  int traced = 0;
  while (count() < 3 && Clock::now() - start < 15s) {
    line(1, "going on");
    ++traced;
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed = Clock::now() - start;
  // The flag must be set before the join, or the server loop would never end.
  stop = true;
  server.join();
  // Three attempts are at least two pauses of a second apart, so a loop that sleeps 1 ms per line
  // has ample time for more than 100 lines unless tracing blocks.
  EXPECT_GT(traced, 100);  // the tracing thread never stalled
  ASSERT_GE(accepts.size(), 3u);
  for (size_t i = 1; i < accepts.size(); ++i) {
    // More than INTER3 (1 s) between attempts; a little room for the
    // viewer thread's own scheduling.
    EXPECT_GE(accepts[i] - accepts[i - 1], 900ms) << i;
  }
  // One attempt at the start and one more per full second: after 2.1 s the bound is 3.1, which
  // allows three.
  EXPECT_LE(static_cast<double>(accepts.size()),
            std::chrono::duration<double>(elapsed).count() / 1.0 + 1.0);

  // Fully gone: tracing goes on without a signal or a stall.
  viewer.Die();
  for (int i = 0; i < 200; ++i) line(1, "nobody listens");
  // Reaching this point is the check: an unhandled SIGPIPE from writing to the dead connection
  // would have ended the test process.
  SUCCEED();
}

TEST_F(ZRSTracePortTest, NoHostNoPort) {
  // Configure was not called, so there is no viewer to reach; 1 reports that, distinct from 0 for
  // a connection and a negative value for a failed attempt.
  EXPECT_EQ(ZRSTracePortOpen(acb_.get()), 1);
  TraceLineRecord record{};
  ZRSTraceStamp(acb_.get(), &record, 0, "x");
  ZRWTraceSetStamp(&acb_->trct, 0, 0);
  // Sending without a configured host gives the same 1 and is not treated as an error.
  EXPECT_EQ(ZRSTracePortSend(acb_.get(), &record, 1, 0, "x"), 1);
}

}  // namespace
