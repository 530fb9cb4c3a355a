// The automatic reply to a received primary, its trace lines, and the
// definition handles.
#include "MDTestUtil.h"

#include "ZRSComm.h"
#include "ZRWString.h"

#include <vector>

using namespace mdtest;

namespace {

// Bit of secsmode that makes this side the equipment; with it cleared the table acts as the host,
// and the messages marked H and E swap between own and peer.
constexpr uint32_t kEquipment = 0x10;
// Bit of secsmode that changes the header copied into a stream 9 body: with it bytes 5 and 6 are
// zero, without it they carry the block word.
constexpr uint32_t kHsms = 0x1;

// Builds a header in host byte order. The W-bit shares the stream byte as its top bit, so S1 with
// wait is stored as 0x81 and S99 with wait as 0xE3.
SecsHeader header(int stream, int function, bool wait, uint16_t devid = 1, uint16_t xid = 5) {
  SecsHeader h;
  h.devid = devid;
  h.stream = static_cast<uint8_t>(stream | (wait ? 0x80 : 0));
  h.function = static_cast<uint8_t>(function);
  h.xid = xid;
  return h;
}

// Result and outputs of one automatic reply. A negative result is an error code, 0 means a reply
// without a body, and a positive one is the length of the body.
struct Reply {
  int32_t result = 0;
  std::string body;  // hex of the reply body when result > 0
  std::string received;
  std::string reply;
  // Starts at -1, which no stream and function pair gives, so an output that was not written shows
  // up in the comparison.
  int32_t sf = -1;
};

class AutoRes : public DefsTest {
 protected:
  // secsmode has to be in the control block before the open. Tests that change sides after loading
  // write table_->secsmode instead. A failed ASSERT leaves only this helper, not the calling test.
  void load(const std::string& sml, uint32_t secsmode) {
    acb_->secsmode = secsmode;
    ASSERT_EQ(open(writeFile("defs.sml", sml), kMDCallerLock), 0);
  }

  // Runs one call the way a receiver would: the received body and the reply share one buffer, so
  // the body's length and the buffer's capacity go in as separate arguments.
  Reply reply(const SecsHeader& h, const char* body, uint32_t mode = 0) {
    std::vector<uint8_t> buf = bytes(body);
    const auto length = static_cast<int32_t>(buf.size());
    buf.resize(1024);
    // Both names start as "x", so a test that expects an empty name proves that the call wrote the
    // terminator itself.
    char received[kMDNameSize] = "x";
    char replyName[kMDNameSize] = "x";
    Reply r;
    r.result = ZRSMDMssgAutoRes(table_.get(), mode, &h, buf.data(), length, static_cast<int32_t>(buf.size()),
                                received, replyName, &r.sf);
    // With 0 or an error the buffer may still hold the received bytes, so body stays empty then.
    if (r.result > 0) r.body = hex(buf.data(), r.result);
    r.received = received;
    r.reply = replyName;
    // Nothing is left locked.
    EXPECT_EQ(table_->xlkf, kMDLockNone);
    return r;
  }
};

// 01 02 opens a list of two, 41 04 carries PELM and 41 03 carries 1.0: 2 + 6 + 5 = 13 bytes. sf
// packs the reply as stream * 256 + function, so S1F2 is 0x0102.
TEST_F(AutoRes, EquipmentAnswersS1F1WithS1F2) {
  load("S1F1 H W\nS1F2 E\n<L[2]\n<A[0..6]MDLN \"PELM\">\n<A[0..6]SOFTREV \"1.0\">\n>\n", kEquipment);
  const Reply r = reply(header(1, 1, true), "");
  EXPECT_EQ(r.result, 13);
  EXPECT_EQ(r.body, "01 02 41 04 50 45 4C 4D 41 03 31 2E 30");
  EXPECT_EQ(r.received, "S1F1");
  EXPECT_EQ(r.reply, "S1F2");
  EXPECT_EQ(r.sf, 0x0102);
}

// S1F2 breaks both rules, an even function and no W-bit, so its result shows which check runs
// first. Only with the W-bit set does the even function get reported.
TEST_F(AutoRes, PrimaryChecksInOrder) {
  load("S1F1 H W\nS1F2 E\n", kEquipment);
  EXPECT_EQ(reply(header(1, 1, false), "").result, kMDErrNoWait);
  EXPECT_EQ(reply(header(1, 2, false), "").result, kMDErrNoWait) << "the W-bit is looked at first";
  EXPECT_EQ(reply(header(1, 2, true), "").result, kMDErrNotPrimary);
}

// S1F1 matches but no S1F2 is defined. The result is 0 rather than an error, and sf 0x0100 names
// S1F0 for the caller to send without a body.
TEST_F(AutoRes, KnownPrimaryWithoutReplyAsksForSxF0) {
  load("S1F1 H W\n", kEquipment);
  const Reply r = reply(header(1, 1, true), "");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.sf, 0x0100);
  EXPECT_EQ(r.received, "S1F1");
  EXPECT_EQ(r.reply, "");
}

// Each answer is one binary item, 21 0A, holding the ten header bytes of the primary, hence 12
// bytes in all. For S99F1 with wait, device 1 and xid 5 these are 00 01, E3, 01, two bytes that
// depend on the mode, and 00 00 00 05.
TEST_F(AutoRes, UnknownPrimariesGetS9Bodies) {
  struct Case {
    const char* what;
    uint32_t secsmode;
    SecsHeader h;
    const char* body;
    uint32_t mode;
    int32_t sf;
    const char* reply;
  };
  // The block word 0x8001 is set apart from the device id of the same value, because only the
  // SECS-I case must show it, as the second 80 01 in its body.
  SecsHeader secs1 = header(99, 1, true, 0x8001, 5);
  ZRSMssgSetHeaderBlock(secs1, 0x8001);
  // sf tells the reasons apart: 0x903 for an unknown stream, 0x905 for a known stream with an
  // unknown function, 0x907 for a known message whose body does not match. With the host order
  // flag on a little-endian machine, device 0x0102 comes out as 02 01 and xid 0x0304 as 04 03.
  const Case cases[] = {
      {"HSMS, unknown stream", kEquipment | kHsms, header(99, 1, true), "", 0, 0x903,
       "21 0A 00 01 E3 01 00 00 00 00 00 05"},
      {"unknown function", kEquipment | kHsms, header(1, 5, true), "", 0, 0x905, "21 0A 00 01 81 05 00 00 00 00 00 05"},
      {"body fits no definition", kEquipment | kHsms, header(1, 3, true), "A5 01 01", 0, 0x907,
       "21 0A 00 01 81 03 00 00 00 00 00 05"},
      {"SECS-I order: the block word too", kEquipment, secs1, "", 0, 0x903, "21 0A 80 01 E3 01 80 01 00 00 00 05"},
      {"host order kept", kEquipment | kHsms, header(99, 1, true, 0x0102, 0x0304), "", kMDAutoResHostOrder, 0x903,
       "21 0A 02 01 E3 01 00 00 00 00 04 03"},
      {"malformed body: past its end", kEquipment | kHsms, header(1, 3, true), "A5 05 01", 0, 0x907,
       "21 0A 00 01 81 03 00 00 00 00 00 05"},
      {"malformed body: no length bytes", kEquipment | kHsms, header(1, 3, true), "A4 01", 0, 0x907,
       "21 0A 00 01 81 03 00 00 00 00 00 05"},
      {"malformed body: no such format", kEquipment | kHsms, header(1, 3, true), "FD 01 01", 0, 0x907,
       "21 0A 00 01 81 03 00 00 00 00 00 05"},
  };
  // S1F3 wants one U4, so the U1 body A5 01 01 is well formed and still fits nothing. The
  // malformed bodies must end in the same 0x907 and not in an error code.
  load("S1F1 H W\nS1F2 E\nS1F3 H W\n<U4[1]SVID>\n", kEquipment | kHsms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The definitions are loaded once; the mode is switched on the open table for each case.
    table_->secsmode = c.secsmode;
    const Reply r = reply(c.h, c.body, c.mode);
    EXPECT_EQ(r.result, 12);
    EXPECT_EQ(r.sf, c.sf);
    EXPECT_EQ(r.body, c.reply);
    char expected[kMDNameSize];
    // No definition name is at hand for an unknown message, so the received name is made from the
    // header, with the W-bit masked off the stream.
    std::snprintf(expected, sizeof expected, "S%dF%d", c.h.stream & 0x7F, c.h.function);
    EXPECT_EQ(r.received, expected);
    EXPECT_EQ(r.reply, "");
  }
}

// S1F3 is known but its U4 does not fit the received U1. The D flag on S1F4 lets it answer anyway,
// with its empty list 01 00, where otherwise 0x907 would result. S1F6 has no D, so S1F5 stays an
// unknown function.
TEST_F(AutoRes, DefaultReplyForAnUnmatchedBody) {
  load("S1F3 H W\n<U4[1]SVID>\nS1F4 E D\n<L[0]>\nS1F6 E\n<L[0]>\n", kEquipment);
  const Reply r = reply(header(1, 3, true), "A5 01 01");
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.body, "01 00");
  EXPECT_EQ(r.sf, 0x0104);
  EXPECT_EQ(r.received, "S1F3");
  EXPECT_EQ(r.reply, "S1F4");
  // A reply without the D flag is no default reply.
  EXPECT_EQ(reply(header(1, 5, true), "").sf, 0x905);
}

// Both S1F2 definitions have the same name, so building by name alone could pick the host's. The
// bytes after 41 05 spell EQUIP, the second definition.
TEST_F(AutoRes, ReplyOfThisSideAmongTwoOfTheSameName) {
  load("S1F1 H W\nS1F2 H\n<A[0..9]WHO \"HOST\">\nS1F2 E\n<A[0..9]WHO \"EQUIP\">\n", kEquipment);
  const Reply r = reply(header(1, 1, true), "");
  EXPECT_EQ(r.body, "41 05 45 51 55 49 50") << "the equipment's body, built from the definition chosen";
  EXPECT_EQ(r.reply, "S1F2");
  table_->secsmode = 0;
  // On the host side the peer's S1F1 must be the equipment's: none is, and
  // of the peer's messages only stream 1 is known.
  EXPECT_EQ(reply(header(1, 1, true), "").sf, 0x905);
}

// The value in the received body selects the primary: 2 matches S1F1 B. The search for the reply
// starts there, so it finds S1F2 B with 20 (hex 14); a search from the top would stop at S1F2 A.
TEST_F(AutoRes, ReplyFoundFromTheMatchedPrimaryOn) {
  load("\"S1F1 A\" H W\n<U1[1]A \"\" 1>\n\"S1F2 A\" E\n<U1[1]R 10>\n"
       "\"S1F1 B\" H W\n<U1[1]A \"\" 2>\n\"S1F2 B\" E\n<U1[1]R 20>\n",
       kEquipment);
  Reply r = reply(header(1, 1, true), "A5 01 02");
  EXPECT_EQ(r.received, "S1F1 B");
  EXPECT_EQ(r.reply, "S1F2 B");
  EXPECT_EQ(r.body, "A5 01 14");
  r = reply(header(1, 1, true), "A5 01 01");
  EXPECT_EQ(r.reply, "S1F2 A");
}

// S1F1 is marked as sent by the equipment, which is this side, so as a received message it counts
// as unknown. No host message uses stream 1 at all, hence 0x903 and not 0x905. The flag lifts the
// filter and the reply is A5 01 01, three bytes.
TEST_F(AutoRes, DirectionFilterUnless0x1000) {
  load("S1F1 E W\nS1F2 E\n<U1[1]R 1>\n", kEquipment);
  EXPECT_EQ(reply(header(1, 1, true), "").sf, 0x903) << "the peer (the host) sends nothing here";
  const Reply r = reply(header(1, 1, true), "", kMDAutoResAnyDirection);
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.sf, 0x0102);
}

// The reply needs 102 bytes, two of item header and 100 of text, against a buffer of 50. The call
// is made directly because reply() always offers 1024 bytes. It also shows that both name buffers
// may be null.
TEST_F(AutoRes, ReplyThatDoesNotFitTheBuffer) {
  load("S1F1 H W\nS1F2 E\n<A[100]T>\n", kEquipment);
  std::vector<uint8_t> buf(50);
  int32_t sf = 0;
  const SecsHeader h = header(1, 1, true);
  EXPECT_EQ(ZRSMDMssgAutoRes(table_.get(), 0, &h, buf.data(), 0, static_cast<int32_t>(buf.size()), nullptr, nullptr,
                             &sf),
            E_NOSPC);
  EXPECT_EQ(table_->xlkf, kMDLockNone);
}

// An open table without messages and a table that was never opened give different errors. The
// zeroed table is refused even though every buffer is null.
TEST_F(AutoRes, NothingLoaded) {
  load("// nothing\n", kEquipment);
  EXPECT_EQ(reply(header(1, 1, true), "").result, E_NOENT);
  MDTable closed{};
  const SecsHeader h = header(1, 1, true);
  EXPECT_EQ(ZRSMDMssgAutoRes(&closed, 0, &h, nullptr, 0, 0, nullptr, nullptr, nullptr), E_BADF);
}

TEST_F(AutoRes, TraceLinesOnlyWithTheAutoReplySwitch) {
  load("S1F1 H W\nS1F2 E\n", kEquipment);
  const std::string trace = openTrace();
  reply(header(1, 1, true), "");
  // Length of the trace after the call with the switch off; cutting the text here leaves only what
  // the second call wrote.
  const std::size_t before = settledTrace(trace).size();
  EXPECT_EQ(readFile(trace).find("MDMssgAutoRes"), std::string::npos);
  ZRSMDMssgSetAutoResTrace(1);
  reply(header(1, 1, true), "");
  // The switch belongs to no table, since the setter takes none, so it is put back before the
  // checks. The lines below show sf with the W-bit on entry (0x8101) and without it in the search
  // (0x0101).
  ZRSMDMssgSetAutoResTrace(0);
  const std::string text = settledTrace(trace).substr(before);
  EXPECT_NE(text.find("MDMssgAutoRes   0.0 mode=0x0000 rlen=0 sf=0x8101"), std::string::npos) << text;
  EXPECT_NE(text.find("MDMssgAutoRes   9.9 rtn =0 sf=0x0102 rname=S1F2 sname=S1F1"), std::string::npos) << text;
  EXPECT_NE(text.find("MDSearchRecv    1.0 len =0 sf=0x0101"), std::string::npos) << text;
}

// The line is cut in place: the blank before the slashes stays, the one after them is not copied
// to rest. The return value tells whether a block comment is still open at the end of the line,
// and rest may be null.
TEST(MDCutComment, IsTheLoadersStripper) {
  char line[] = "S1F1 W // are you there";
  char rest[sizeof line];
  EXPECT_EQ(ZRSMDMssgCutComment(line, rest, 0), 0);
  EXPECT_STREQ(line, "S1F1 W ");
  EXPECT_STREQ(rest, "are you there");
  char open[] = "<U4[1]A /* to";
  EXPECT_EQ(ZRSMDMssgCutComment(open, nullptr, 0), 1);
}

// ---------------------------------------------------------------------------
// Definition handles

class Handles : public DefsTest {
 protected:
  // Closes what a test left open when an ASSERT ended it early, before the base fixture takes down
  // the control block that a table may refer to.
  void TearDown() override {
    for (int32_t h : handles_) ZRSMDMssgHandleClose(h, 0);
    DefsTest::TearDown();
  }
  // Handles still open. A test that closes one itself must take it out of here, or TearDown closes
  // that slot again.
  std::vector<int32_t> handles_;
};

TEST_F(Handles, The65thOpenIsMinus28) {
  ControlBlock* block = nullptr;
  const int32_t comm = ZRSCommHAlloc(0, &block);
  ASSERT_GT(comm, 0);
  ASSERT_NE(block, nullptr);
  // These limits size each table opened on the block, so small ones are enough for 64 copies of a
  // two-message file.
  block->mdmxitem = 64;
  block->mdmxmssg = 8;
  block->mdmxmitem = 64;
  block->mdmxpool = 256;
  const std::string sml = writeFile("small.sml", "S1F1 W\nS1F2\n<A[0..9]T \"X\">\n");
  for (int i = 0; i < kMDHandleTableSize; ++i) {
    const int32_t h = ZRSMDMssgHandleOpen(0, comm, sml.c_str());
    // Handles count from 1 and the lowest free slot is taken, so the first open gives 1 and the
    // last 64.
    ASSERT_EQ(h, i + 1);
    handles_.push_back(h);
  }
  EXPECT_EQ(ZRSMDMssgHandleOpen(0, comm, sml.c_str()), E_NOSPC);
  EXPECT_EQ(ZRSMDMssgHandleAlloc(), E_NOSPC);
  EXPECT_EQ(ZRSMDMssgHandleClose(17, 0), 17);
  // Handle 17 sits at index 16. It is pushed back below once the slot has been taken again.
  handles_.erase(handles_.begin() + 16);
  EXPECT_EQ(ZRSMDMssgHandleCheck(17), E_BADF);
  EXPECT_EQ(ZRSMDMssgHandleAlloc(), 17) << "a freed slot is taken again";
  handles_.push_back(17);
  // The tables point to the communication block, so they are closed before the block is freed.
  for (int32_t h : handles_) ZRSMDMssgHandleClose(h, 0);
  handles_.clear();
  EXPECT_EQ(ZRSCommHFree(comm, 0), 0);
}

TEST_F(Handles, OpenChoosesTheFormat) {
  ControlBlock* block = nullptr;
  const int32_t comm = ZRSCommHAlloc(0, &block);
  ASSERT_GT(comm, 0);
  block->mdmxitem = kMDDefaultItems;
  block->mdmxmssg = kMDDefaultMssgs;
  block->mdmxmitem = kMDDefaultMItems;
  block->mdmxpool = kMDDefaultPool;
  EXPECT_EQ(ZRSMDMssgHandleOpen(0, 99, nullptr), E_BADF) << "no such communication handle";
  EXPECT_EQ(ZRSMDMssgHandleOpen(0, comm, (dir_ + "/missing.sml").c_str()), E_NOENT);

  // No file: the block's MDMSSG, a CSV file by its extension.
  ZRWStringCopyN(block->mdmssg, dataPath("all_forms.csv").c_str(), sizeof block->mdmssg);
  int32_t h = ZRSMDMssgHandleOpen(0, comm, nullptr);
  ASSERT_GT(h, 0);
  handles_.push_back(h);
  MDTable* t = nullptr;
  ASSERT_EQ(ZRSMDMssgHandleTable(h, 0, &t), 0);
  EXPECT_GT(t->cmssg, 0);
  // The table refers to the communication handle's own block, not to a copy.
  EXPECT_EQ(t->acb, block);

  // Without an extension flags bits 0-1 decide: 2 is CSV.
  const std::string csv = writeFile("defs", mdtest::readFile(dataPath("all_forms.csv")));
  h = ZRSMDMssgHandleOpen(kMDFormatCsv, comm, csv.c_str());
  ASSERT_GT(h, 0);
  handles_.push_back(h);
  ASSERT_EQ(ZRSMDMssgHandleTable(h, 0, &t), 0);
  const int32_t csvMessages = t->cmssg;
  // The same file without an extension is now read as SML, so the two message counts show that the
  // choice of reader took effect.
  h = ZRSMDMssgHandleOpenSml(0, comm, csv.c_str());
  ASSERT_GT(h, 0);
  handles_.push_back(h);
  ASSERT_EQ(ZRSMDMssgHandleTable(h, 0, &t), 0);
  EXPECT_NE(t->cmssg, csvMessages) << "read as SML it is another table";
  // The interface's dump reaches a definition table through its handle.
  EXPECT_GE(ZRSCommHDump(h, kZRSDumpTable, "table"), 0);
  EXPECT_EQ(ZRSCommHDump(kMDHandleTableSize + 1, kZRSDumpTable, "table"), E_BADF);
  for (int32_t x : handles_) ZRSMDMssgHandleClose(x, 0);
  handles_.clear();
  EXPECT_EQ(ZRSCommHFree(comm, 0), 0);
}

TEST_F(Handles, OperationsOnTheHandlesTable) {
  // Alloc only reserves the slot. The table behind it is then opened directly, with the fixture's
  // control block in place of a communication handle.
  const int32_t h = ZRSMDMssgHandleAlloc();
  ASSERT_GT(h, 0);
  handles_.push_back(h);
  MDTable* t = nullptr;
  ASSERT_EQ(ZRSMDMssgHandleTable(h, 0, &t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ZRSMDMssgCheckTag(t), E_BADF) << "a fresh slot holds a closed table";
  acb_->secsmode = kEquipment;
  ASSERT_EQ(ZRSMDMssgOpen(t, kMDCallerLock, acb_.get(),
                          writeFile("h.sml", "S1F1 H W\nS1F2 E\n<L[2]\n<U4[1]SVID 100>\n<A[2]T OK>\n>\n").c_str()),
            0);

  uint8_t out[64];
  ASSERT_EQ(ZRSMDMssgHandleCreate(h, 0, nullptr, sizeof out, "S1F2"), 0);
  const uint32_t v = 7;
  EXPECT_EQ(ZRSMDMssgHandleSetItem(h, 0, nullptr, "SVID", 1, &v), 0);
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 10, nullptr, 0, 0), 1);
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 105, nullptr, 0, 0), 3);
  // The message being built is placed right behind the loaded message items, so its first index
  // equals cmitem.
  const int32_t first = ZRSMDMssgHandleQuery(h, 0, 106, nullptr, 0, 0);
  EXPECT_EQ(first, t->cmitem);
  // The entry at first is the list, so first + 1 is SVID. Query 501 turns this index into the
  // definition's number, which queries 300, 303 and 304 take.
  const int32_t mno = ZRSMDMssgHandleQuery(h, 0, 501, nullptr, 0, first + 1);
  char name[kMDNameSize] = "junk";
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 300, name, sizeof name, mno), 0);
  EXPECT_STREQ(name, "SVID");
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 303, nullptr, 0, mno), static_cast<int32_t>(kSecsFormatU4));
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 304, nullptr, 0, mno), 4);
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 501, nullptr, 0, -1), E_INVAL);
  // An unknown query number gives 0 and clears the buffer, so the name read before does not
  // linger.
  EXPECT_EQ(ZRSMDMssgHandleQuery(h, 0, 999, name, sizeof name, 0), 0);
  EXPECT_EQ(name[0], '\0') << "the buffer is zeroed";
  const int32_t n = ZRSMDMssgHandleBuild(h, 0, out);
  EXPECT_EQ(hex(out, n), "01 02 B1 04 00 00 00 07 41 02 4F 4B");

  // The 12 bytes just built are fed back as a received message, so the 7 set above must come out
  // again instead of the default 100.
  ASSERT_EQ(ZRSMDMssgHandleFind(h, 0, out, n, 0x0102, name), 0x0102);
  EXPECT_STREQ(name, "S1F2");
  uint32_t got = 0;
  EXPECT_EQ(ZRSMDMssgHandleGetItem(h, 0, nullptr, "SVID", 0, &got, sizeof got), 1);
  EXPECT_EQ(got, 7u);
  uint32_t form = 0;
  int32_t size = 0;
  // For text the result counts characters, 2 for OK, where the U4 above gave 1 element.
  EXPECT_EQ(ZRSMDMssgHandleGetItemEx(h, 0, nullptr, "T", 0, name, sizeof name, &form, &size), 2);
  char line[80];
  EXPECT_EQ(ZRSMDMssgHandleItemText(h, 0, nullptr, nullptr, nullptr, line, sizeof line), 0);
  EXPECT_EQ(ZRSMDMssgHandleFindEnd(h, 0, nullptr), 0);

  uint8_t buf[64] = {};
  const SecsHeader hd = header(1, 1, true);
  int32_t sf = 0;
  // Twelve bytes again: 2 for the list, 6 for the U4 and 4 for the two characters.
  EXPECT_EQ(ZRSMDMssgHandleAutoRes(h, 0, &hd, buf, 0, sizeof buf, nullptr, nullptr, &sf), 12);
  EXPECT_EQ(sf, 0x0102);

  std::FILE* devnull = std::fopen("/dev/null", "w");
  EXPECT_EQ(ZRSMDMssgHandleDump(h, 0, devnull), 0);
  std::fclose(devnull);

  // Close returns the handle itself. Afterwards the number is refused by every call below, as are
  // 0 and 65, the neighbours of the valid range 1 to 64.
  EXPECT_EQ(ZRSMDMssgHandleClose(h, 0), h);
  handles_.clear();
  EXPECT_EQ(ZRSMDMssgHandleCheck(h), E_BADF);
  EXPECT_EQ(ZRSMDMssgHandleCreate(h, 0, nullptr, 10, "S1F2"), E_BADF);
  EXPECT_EQ(ZRSMDMssgHandleTable(h, 0, &t), E_BADF);
  EXPECT_EQ(ZRSMDMssgHandleCheck(0), E_BADF);
  EXPECT_EQ(ZRSMDMssgHandleCheck(65), E_BADF);
}

}  // namespace
