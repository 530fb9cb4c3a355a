// The open-transaction table, reply matching, the reply timers on an
// injected seconds clock, the link test, the S9 messages and the checks of a
// received data message.
#include "ZRSCont.h"
#include "ZRSContTranx.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TraceFile.h"
#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSComm.h"
#include "ZRSQueueMsg.h"
#include "ZRWTrace.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Seconds that fakeClock hands to the code under test. open() sets it to 1000, so a test that does
// not move it runs entirely at second 1000, and time passes only when a test stores a new value.
std::atomic<int64_t> gNow{0};
int64_t fakeClock() { return gNow.load(); }

// Calls of the session-state hook: (index, result, success, failure).
struct StateCall {
  int32_t index;
  int32_t result;
  int32_t success;
  int32_t failure;
};
// Global because the hook is a plain function that gets no test fixture. open() empties it; a test
// that loops over cases has to empty it again for each case, or calls of the previous case are
// counted too.
std::vector<StateCall> gStateCalls;
int32_t recordState(ControlBlock*, int32_t index, int32_t result, int32_t success,
                    int32_t failure) {
  gStateCalls.push_back({index, result, success, failure});
  return 0;
}

// The W bit travels in the top bit of the stream byte, so stream 1 with W is stored as 0x81. srcid
// and xid are the upper and lower half of the system bytes: 0x12 and 0x34 show up in the traces as
// SBT:0x0012.0034.
SecsHeader header(uint16_t devid, uint8_t stream, uint8_t function, bool wbit, uint16_t srcid,
                  uint16_t xid, uint8_t stype = 0) {
  SecsHeader h;
  h.devid = devid;
  h.stream = static_cast<uint8_t>(stream | (wbit ? 0x80 : 0));
  h.function = function;
  h.stype = stype;
  h.srcid = srcid;
  h.xid = xid;
  return h;
}

// A control message: session 0xFFFF, no stream or function.
SecsHeader control(uint8_t stype, uint16_t xid) { return header(0xFFFF, 0, 0, false, 0, xid, stype); }

// An S9 body naming a header (wire order of HSMS).
std::vector<uint8_t> s9Body(const SecsHeader& named) {
  // 0x21 announces a binary item with one length byte and 0x0A its ten bytes, the size of a
  // header. The 16-bit fields go high byte first, and the stream keeps its W bit: S6F11 W is named
  // as 0x86 0x0B.
  return {0x21,
          0x0A,
          static_cast<uint8_t>(named.devid >> 8),
          static_cast<uint8_t>(named.devid),
          named.stream,
          named.function,
          named.ptype,
          named.stype,
          static_cast<uint8_t>(named.srcid >> 8),
          static_cast<uint8_t>(named.srcid),
          static_cast<uint8_t>(named.xid >> 8),
          static_cast<uint8_t>(named.xid)};
}

// Copies the header as it lies in memory, so a comparison covers all of it, including ptype, stype
// and the W bit, without naming fields one by one.
std::vector<uint8_t> bytesOf(const SecsHeader& h) {
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

class ContTranx : public ::testing::Test {
 protected:
  void SetUp() override { open("Host"); }

  // Builds a block the way the tests need it: parameters first, then the lock, the queues and the
  // table, whose existence and size depend on those parameters. A failed ASSERT leaves just this
  // function, but as it runs inside SetUp, the test body is then skipped and TearDown still runs.
  void open(const char* section) {
    acb_ = std::make_unique<ControlBlock>();
    ControlBlock* acb = block();
    ZRSLibClearBlock(acb);
    ASSERT_EQ(ZRSLibReadParam(acb, PELMORA_TEST_DATA "/tranx/zrs.ini", section), 0);
    ASSERT_EQ(ZRSLibLockInit(&acb->lkproc, 0), 0);
    // Private in-memory queues, as the controller opens them.
    const int32_t flags = static_cast<int32_t>(acb->quemode & 0xF0);
    // The block sends on qr and receives on qs. The tests read both: notices() empties qr and
    // ownRequests() empties qs.
    ASSERT_EQ(ZRQSendOpen(&acb->qr, flags, "tranx.r", acb->quesize, acb->querec), 0);
    ASSERT_EQ(ZRQRecvOpen(&acb->qs, flags, "tranx.s", acb->quesize, acb->querec), 0);
    acb->pqr = &acb->qr;
    acb->pqs = &acb->qs;
    // Messages that the code under test queues for itself, such as an S9 or a link test, go to the
    // queue the block also receives from. That is why ownRequests() finds them in qs.
    acb->pqown = &acb->qs;
    // With application 0 a written S9 message gives no notice, so the fixture needs a nonzero
    // number here.
    acb->xapp = 1;
    ASSERT_EQ(ZRSContTranxOpenTable(acb), 0);

    dir_ = pelmora_test::makeTempDir("zrstranx");
    ASSERT_FALSE(dir_.empty());
    trace_ = dir_ / "p.trc";
    ASSERT_EQ(ZRWTraceOpen(&acb->trcp, kZRWTraceOpenNoHeader, trace_.c_str(), nullptr, 0), 0);
    // Level 20 lets through the table and event lines the tests look for;
    // TableLinesFollowTheTraceLevel lowers it to see them disappear. The -1 leaves an attribute as
    // it is.
    ZRWTraceSetAttr(&acb->trcp, kZRWTraceToFile, kZRWTracePrintTag, 20, -1);
    commTrace_ = dir_ / "t.trc";
    ASSERT_EQ(ZRWTraceOpen(&acb->trct, kZRWTraceOpenNoHeader, commTrace_.c_str(), nullptr, 0), 0);
    ZRWTraceSetAttr(&acb->trct, kZRWTraceToFile, kZRWTracePrintTag, 20, -1);

    gNow = 1000;
    // The clock is set for the whole process and not for one block, so TearDown has to withdraw it
    // after the test.
    ZRSContTranxSetClock(&fakeClock);
    gStateCalls.clear();
  }

  void TearDown() override {
    close();
    ZRSContTranxSetClock(nullptr);
  }

  // Releases in the opposite sense of open(): everything that works through the block goes before
  // acb_.reset(). Without a block there is nothing to do, as when open() has not got as far as
  // making one.
  void close() {
    ControlBlock* acb = block();
    if (acb == nullptr) return;
    ZRSContTranxCloseTable(acb);
    ZRQSendClose(&acb->qr, 0);
    ZRQRecvClose(&acb->qs, 0);
    ZRWTraceClose(&acb->trcp);
    ZRWTraceClose(&acb->trct);
    ZRSLibLockDelete(&acb->lkproc, 0);
    // These three arrays hang from the block as raw pointers, and destroying the ControlBlock in
    // reset() comes too late to reach them, so they are freed first.
    std::free(acb->devid);
    std::free(acb->devst);
    std::free(acb->devss);
    acb_.reset();
    // With an error_code, a directory that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ControlBlock* block() { return acb_.get(); }

  // The headers in the table, in table order.
  std::vector<SecsHeader> table() {
    // Copies the first xtx entries, so the result stays valid after later calls shift or clear the
    // table.
    std::vector<SecsHeader> out;
    for (int32_t i = 0; i < block()->xtx; ++i) out.push_back(block()->xtt[i].header);
    return out;
  }

  // A data primary written at the current clock: added, then its write ends.
  void written(const SecsHeader& primary) {
    // SearchDel looks an entry up by its reply, so the end of a write is reported with the
    // primary's function plus one: S1F1 is found through S1F2. With kTranxWriteEnded the entry
    // stays and its timer starts at the current clock, whereas kTranxOnReceipt would remove it.
    ASSERT_EQ(TXAdd(block(), &primary), 0);
    SecsHeader reply = primary;
    reply.function = static_cast<uint8_t>(reply.function + 1);
    ASSERT_EQ(SearchDel(block(), &reply, kTranxWriteEnded, nullptr, 0), 0);
  }

  // Takes records out until the queue reports a negative result, in the order they were queued.
  // Reading consumes them, so a second call returns just what was queued in between, and calling
  // it for its effect alone clears the queue between cases.
  static std::vector<QueueMessage> drain(ZRQueueContext* queue) {
    std::vector<QueueMessage> out;
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      const int n = ZRQRecvRecord(queue, 0, buffer.data(), static_cast<int32_t>(buffer.size()),
                                  nullptr);
      if (n < 0) break;
      QueueMessage msg;
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
      // returning a vector cannot do.
      EXPECT_GE(ZRSQueueMsgDecode(msg, buffer.data(), n), 0);
      out.push_back(msg);
    }
    return out;
  }
  std::vector<QueueMessage> notices() { return drain(&block()->qr); }
  std::vector<QueueMessage> ownRequests() { return drain(&block()->qs); }

  static std::string fileText(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a missing trace looks the same as
    // an empty one.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string traceText() { return fileText(trace_); }
  std::string commTraceText() { return fileText(commTrace_); }
  // The text once it holds needle: lines reach the file from the trace's
  // writer thread.
  std::string traceText(const std::string& needle) { return pelmora_test::waitForTraceText(trace_, needle); }
  std::string commTraceText(const std::string& needle) {
    return pelmora_test::waitForTraceText(commTrace_, needle);
  }

  std::unique_ptr<ControlBlock> acb_;
  fs::path dir_;
  fs::path trace_;
  fs::path commTrace_;
};

bool sameHeader(const SecsHeader& a, const SecsHeader& b) { return bytesOf(a) == bytesOf(b); }

// ---------------------------------------------------------------------------
// The table

TEST_F(ContTranx, TableStaysContiguousInOrderOfAdding) {
  ControlBlock* acb = block();
  const SecsHeader a = header(1, 1, 1, true, 0, 1);
  const SecsHeader b = header(1, 1, 3, true, 0, 2);
  const SecsHeader c = header(2, 2, 13, true, 0, 3);
  for (const SecsHeader& h : {a, b, c}) ASSERT_EQ(TXAdd(acb, &h), 0);
  ASSERT_EQ(acb->xtx, 3);

  SecsHeader reply = b;
  reply.stream = 1;
  // Stream 1 is written without the W bit and the function goes from 3 to 4, which turns the copy
  // of S1F3 W into its reply S1F4 with the same system bytes.
  reply.function = 4;
  // Entry 1 of three goes, so c has to move from index 2 to index 1. Filling the gap in any other
  // way would upset the order in which a timer scan reports entries.
  EXPECT_EQ(SearchDel(acb, &reply, kTranxOnReceipt, nullptr, 0), 0);
  const std::vector<SecsHeader> left = table();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(sameHeader(left[0], a));
  EXPECT_TRUE(sameHeader(left[1], c));
  // The vacated slot is zero again.
  EXPECT_EQ(bytesOf(acb->xtt[2].header), bytesOf(SecsHeader{}));
  EXPECT_EQ(acb->xtt[2].start, 0);

  // Two entries are left, at indexes 0 and 1, so index 2 is the first invalid one even though the
  // slot exists.
  EXPECT_EQ(TXDelete(acb, kTranxReplied, 2), E_NOENT);
  EXPECT_EQ(TXDelete(acb, kTranxReplied, -1), E_NOENT);
  EXPECT_EQ(TXDelete(acb, kTranxReplied, 0), 0);
  ASSERT_EQ(acb->xtx, 1);
  EXPECT_TRUE(sameHeader(table()[0], c));
}

TEST_F(ContTranx, OnlyTrackedKindsAreAdded) {
  struct Case {
    const char* name;
    uint32_t devmode;
    SecsHeader header;
    bool added;
  };
  // DEVMODE 0x10 switches off data transactions and 0x20 control transactions, independently of
  // each other. Of the data messages, just a primary, that is an odd function, with the W bit
  // expects a reply; a W bit on the even function 2 does not make it one.
  const Case cases[] = {
      {"primary with W", 0x1800, header(1, 1, 1, true, 0, 1), true},
      {"primary without W", 0x1800, header(1, 1, 1, false, 0, 1), false},
      {"reply with W bit", 0x1800, header(1, 1, 2, true, 0, 1), false},
      {"data, no data transactions", 0x10, header(1, 1, 1, true, 0, 1), false},
      {"select, no data transactions", 0x10, control(1, 1), true},
      {"select, no control transactions", 0x20, control(1, 1), false},
      {"data, no control transactions", 0x20, header(1, 1, 1, true, 0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block()->devmode = c.devmode;
    // A message that is not tracked is no error: TXAdd returns 0 either way, and the entry count
    // alone tells whether it was taken.
    EXPECT_EQ(TXAdd(block(), &c.header), 0);
    EXPECT_EQ(block()->xtx, c.added ? 1 : 0);
    while (block()->xtx > 0) TXDelete(block(), kTranxReplied, 0);
  }
}

TEST_F(ContTranx, DataEntriesAreParkedUntilTheirWriteEnds) {
  ControlBlock* acb = block();
  const SecsHeader primary = header(1, 1, 1, true, 0, 7);
  ASSERT_EQ(TXAdd(acb, &primary), 0);
  // The start lies in the future, so the elapsed time is negative and T3 cannot run out while a
  // long message is still being sent.
  EXPECT_EQ(acb->xtt[0].start, 1000 + kTranxWriteParkSeconds);
  const SecsHeader select = control(1, 8);
  ASSERT_EQ(TXAdd(acb, &select), 0);
  // A control request is not parked; its timer runs from the moment it is added.
  EXPECT_EQ(acb->xtt[1].start, 1000);

  // Long into the write, nothing of the data entry has expired.
  gNow = 1000 + 3600;
  SecsHeader out{};
  // The scan passes over the parked entry 0 and takes the expired select at index 1. The entry is
  // removed by that same call, which is why the next one, at the same second, finds nothing.
  EXPECT_EQ(TXCheckTimeout(acb, &out, gNow), kTranxClassT7);
  EXPECT_EQ(TXCheckTimeout(acb, &out, gNow), E_NOENT);

  // The write ends: T3 counts from here.
  SecsHeader reply = primary;
  reply.function = 2;
  EXPECT_EQ(SearchDel(acb, &reply, kTranxWriteEnded, nullptr, 0), 0);
  // 4600 is the present second, 1000 + 3600: the parked start has been replaced, and the entry
  // itself is still waiting for its reply.
  EXPECT_EQ(acb->xtt[0].start, 4600);
  EXPECT_EQ(acb->xtx, 1);
}

TEST_F(ContTranx, AReplyDuringTheWriteFindsTheParkedEntry) {
  const SecsHeader primary = header(1, 1, 3, true, 0, 9);
  ASSERT_EQ(TXAdd(block(), &primary), 0);
  const SecsHeader reply = header(1, 1, 4, false, 0, 9);
  // The peer may answer before the end of the write has been reported. Parking affects the timer
  // alone, so matching finds the entry and removes it.
  EXPECT_EQ(SearchDel(block(), &reply, kTranxOnReceipt, nullptr, 0), 0);
  EXPECT_EQ(block()->xtx, 0);
}

// A block with XTRANX 2.
class ContTranxSmall : public ContTranx {
 protected:
  void SetUp() override { open("Small"); }
};

TEST_F(ContTranxSmall, AFullTableRefusesTheNextEntry) {
  ControlBlock* acb = block();
  ASSERT_EQ(acb->xtranx, 2);
  const SecsHeader a = header(1, 1, 1, true, 0, 1);
  const SecsHeader b = header(1, 1, 3, true, 0, 2);
  const SecsHeader c = header(1, 2, 13, true, 0x12, 0x34);
  ASSERT_EQ(TXAdd(acb, &a), 0);
  ASSERT_EQ(TXAdd(acb, &b), 0);
  // The table does not push out an older entry to make room. Data and control requests share the
  // two places, so the linktest below is refused as well.
  EXPECT_EQ(TXAdd(acb, &c), E_NOSPC);
  const SecsHeader linktest = control(5, 3);
  EXPECT_EQ(TXAdd(acb, &linktest), E_NOSPC);
  EXPECT_EQ(acb->xtx, 2);
  // Two entries are allowed but index 2 can be read, since the table is allocated with one slot
  // more than XTRANX.
  EXPECT_EQ(acb->xtt[2].start, 0);  // the spare slot is never written
  const std::string text = traceText("[ERROR] Transaction table overflow       [S2F13            SBT:0x0012.0034]");
  EXPECT_NE(text.find("[ERROR] Transaction table overflow       [S2F13            SBT:0x0012.0034]"),
            std::string::npos)
      << text;
  // A slot frees up, and the refused primary fits.
  const SecsHeader reply = header(1, 1, 2, false, 0, 1);
  ASSERT_EQ(SearchDel(acb, &reply, kTranxOnReceipt, nullptr, 0), 0);
  EXPECT_EQ(TXAdd(acb, &c), 0);
}

// ---------------------------------------------------------------------------
// Matching

struct MatchCase {
  const char* name;
  // In force while the received message is matched; the primary itself is added with the 0x10 bit
  // masked out.
  uint32_t devmode;
  SecsHeader received;
  // Empty stands for no body at all: SearchDel then gets a null pointer and length 0.
  std::vector<uint8_t> body;
  int32_t result;
  bool removed;  // the open S1F3 W (0x0000.0005) is gone
};

TEST_F(ContTranx, ReceivedMessagesCloseTheirTransactions) {
  const SecsHeader primary = header(1, 1, 3, true, 0, 5);
  std::vector<uint8_t> cut = s9Body(primary);
  // 11 of the 12 bytes, so the last byte of the named system bytes is absent.
  cut.resize(11);
  std::vector<uint8_t> wrongHead = s9Body(primary);
  // The length byte now says 11 bytes although ten follow.
  wrongHead[1] = 0x0B;
  std::vector<uint8_t> padded = s9Body(primary);
  padded.push_back(0);
  // A reply must agree in stream, function and both halves of the system bytes, except that
  // function 0 closes any function. An S9F7 is matched by the header in its body, its own system
  // bytes 0x7fff.0001 playing no part. DEVMODE 0x02 accepts unexpected replies, 0x40 turns S9
  // matching off and 0x80 keeps the entry on a reject. An unmatched reply yields E_NOENT, but an
  // S9F7 or control message without a match yields 0.
  const MatchCase cases[] = {
      {"its reply", 0x1800, header(1, 1, 4, false, 0, 5), {}, 0, true},
      {"function 0 matches any function", 0x1800, header(1, 1, 0, false, 0, 5), {}, 0, true},
      {"another stream is unexpected", 0x1800, header(1, 2, 4, false, 0, 5), {}, E_NOENT, false},
      {"another function is unexpected", 0x1800, header(1, 1, 2, false, 0, 5), {}, E_NOENT, false},
      {"other system bytes", 0x1800, header(1, 1, 4, false, 0, 6), {}, E_NOENT, false},
      {"other upper system bytes", 0x1800, header(1, 1, 4, false, 1, 5), {}, E_NOENT, false},
      {"unexpected allowed", 0x1802, header(1, 1, 4, false, 0, 6), {}, 0, false},
      {"S9F7 naming it", 0x1800, header(1, 9, 7, false, 0x7fff, 1), s9Body(primary), 0, true},
      {"S9F7 with a longer body", 0x1800, header(1, 9, 7, false, 0x7fff, 1), padded, 0, true},
      {"S9F7 without S9 matching", 0x1840, header(1, 9, 7, false, 0x7fff, 1), s9Body(primary),
       E_INVAL, false},
      {"S9F7 body cut short", 0x1800, header(1, 9, 7, false, 0x7fff, 1), cut, E_INVAL, false},
      {"S9F7 body not B[10]", 0x1800, header(1, 9, 7, false, 0x7fff, 1), wrongHead, E_INVAL,
       false},
      {"S9F7 without body", 0x1800, header(1, 9, 7, false, 0x7fff, 1), {}, E_INVAL, false},
      {"S9F7 naming another", 0x1800, header(1, 9, 7, false, 0x7fff, 1),
       s9Body(header(1, 1, 3, true, 0, 99)), 0, false},
      {"a primary", 0x1800, header(1, 1, 1, true, 0, 5), {}, E_INVAL, false},
      {"reject with its system bytes", 0x1800, control(7, 5), {}, 0, true},
      {"reject kept by DEVMODE 0x80", 0x1880, control(7, 5), {}, 0, false},
      {"a select response is no data reply", 0x1800, control(2, 5), {}, 0, false},
      {"a peer's select request answers nothing", 0x1800, control(1, 5), {}, 0, false},
      {"data not tracked", 0x1810, header(1, 1, 4, false, 0, 6), {}, 0, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For the last case, 0x1810 becomes 0x1800 here so that the primary enters the table. The full
    // value is set afterwards, and matching then runs with an entry present but data tracking off.
    block()->devmode = c.devmode & ~0x10u;
    ASSERT_EQ(TXAdd(block(), &primary), 0);
    block()->devmode = c.devmode;
    EXPECT_EQ(SearchDel(block(), &c.received, kTranxOnReceipt,
                        c.body.empty() ? nullptr : c.body.data(),
                        static_cast<int32_t>(c.body.size())),
              c.result);
    EXPECT_EQ(block()->xtx, c.removed ? 0 : 1);
    while (block()->xtx > 0) TXDelete(block(), kTranxReplied, 0);
  }
}

TEST_F(ContTranx, ControlResponsesMatchTheirRequestOnly) {
  ControlBlock* acb = block();
  const SecsHeader select = control(1, 0x21);
  const SecsHeader linktest = control(5, 0x22);
  ASSERT_EQ(TXAdd(acb, &select), 0);
  ASSERT_EQ(TXAdd(acb, &linktest), 0);

  // A Linktest.rsp with the Select.req's system bytes matches nothing, and
  // a control message is never unexpected.
  const SecsHeader wrong = control(6, 0x21);
  // Type 6 answers type 5 and type 2 answers type 1. System bytes 0x21 belong to the select, so
  // both requests stay open.
  EXPECT_EQ(SearchDel(acb, &wrong, kTranxOnReceipt, nullptr, 0), 0);
  EXPECT_EQ(acb->xtx, 2);

  const SecsHeader linktestRsp = control(6, 0x22);
  EXPECT_EQ(SearchDel(acb, &linktestRsp, kTranxOnReceipt, nullptr, 0), 0);
  ASSERT_EQ(acb->xtx, 1);
  EXPECT_EQ(acb->xtt[0].header.stype, 1);

  // After its request has expired, a late Linktest.rsp is no error either.
  EXPECT_EQ(SearchDel(acb, &linktestRsp, kTranxOnReceipt, nullptr, 0), 0);

  const SecsHeader selectRsp = control(2, 0x21);
  EXPECT_EQ(SearchDel(acb, &selectRsp, kTranxOnReceipt, nullptr, 0), 0);
  EXPECT_EQ(acb->xtx, 0);
}

TEST_F(ContTranx, SecsIEntriesAreAllDataTransactions) {
  ControlBlock* acb = block();
  // Without the 0x1 bit the block runs as SECS-I.
  acb->secsmode = 0;
  // Bytes 4-5 carry a block number: no SType.
  SecsHeader primary = header(1, 1, 1, true, 0, 3);
  // The block number fills the two bytes that HSMS uses for PType and SType: 0x8001 leaves 0x01 in
  // the SType place. Read as HSMS, that would be a Select.req, timed by T7 from the moment of
  // adding; here the entry must be parked and expire under T3.
  ZRSMssgSetHeaderBlock(primary, 0x8001);
  ASSERT_EQ(TXAdd(acb, &primary), 0);
  EXPECT_EQ(acb->xtt[0].start, 1000 + kTranxWriteParkSeconds);
  SecsHeader reply = header(1, 1, 2, false, 0, 3);
  ZRSMssgSetHeaderBlock(reply, 0x8001);
  EXPECT_EQ(SearchDel(acb, &reply, kTranxWriteEnded, nullptr, 0), 0);
  SecsHeader out{};
  // The write ended at second 1000. After 45 seconds the limit is reached but not exceeded; 46 is
  // the first value that expires.
  EXPECT_EQ(TXCheckTimeout(acb, &out, 1045), E_NOENT);
  EXPECT_EQ(TXCheckTimeout(acb, &out, 1046), kTranxClassT3);
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(ContTranx, T3ExpiresOneSecondAfterItsLimit) {
  ControlBlock* acb = block();
  const SecsHeader primary = header(1, 1, 1, true, 0, 5);
  written(primary);  // at second 1000, T3 45

  gNow = 1045;
  // 1045 - 1000 is 45, equal to T3, and an entry expires only beyond its limit. In whole seconds a
  // difference of 45 can cover little more than 44 real ones, while 46 guarantees that the full 45
  // have passed.
  ContT3TO(acb, &recordState);
  EXPECT_EQ(acb->xtx, 1);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(ownRequests().empty());

  gNow = 1046;
  ContT3TO(acb, &recordState);
  EXPECT_EQ(acb->xtx, 0);
  // The S9F9's own notice follows its write (ContS9Written), not its queuing.
  const std::vector<QueueMessage> r = notices();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, kQueueNoticeT3);
  EXPECT_EQ(r[0].result, 0);
  EXPECT_EQ(r[0].length, 0u);
  EXPECT_TRUE(sameHeader(r[0].header, primary));

  const std::vector<QueueMessage> s = ownRequests();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kQueueReqData);
  EXPECT_EQ(s[0].header.stream, 9);
  EXPECT_EQ(s[0].header.function, 9);
  EXPECT_EQ(s[0].body, s9Body(primary));
  // The result field of the queued request carries the code of the notice to give later;
  // ContS9Written takes it from there.
  EXPECT_EQ(s[0].result, kQueueNoticeS9F9);  // its notice, once written
  // A lost reply ends one transaction and leaves the session state alone, unlike an expired select
  // or deselect.
  EXPECT_TRUE(gStateCalls.empty());
  // The event in the communication trace, and its line in the process trace.
  const std::string event =
      "[ERROR] T3TIMEOUT   LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0005 :    0";
  EXPECT_NE(commTraceText(event).find(event), std::string::npos) << commTraceText();
  EXPECT_NE(traceText(":CT:" + event).find(":CT:" + event), std::string::npos) << traceText();
}

TEST_F(ContTranx, NoS9F9WithDevmode0x100) {
  // 0x1900 is the usual 0x1800 plus 0x100. The bit suppresses the message to the peer, while the
  // application still gets its T3 notice.
  block()->devmode = 0x1900;
  written(header(1, 1, 1, true, 0, 5));
  gNow = 1046;
  ContT3TO(block(), &recordState);
  const std::vector<QueueMessage> r = notices();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, kQueueNoticeT3);
  EXPECT_TRUE(ownRequests().empty());
}

struct ControlTimeoutCase {
  const char* name;
  uint32_t devmode;
  uint8_t stype;
  // Equal to the timer's limit, so the entry survives at this second and goes at the next one.
  int64_t lastKept;  // seconds after the add
  uint8_t notice;
  // Whether the session-state hook is called for the session named in the request.
  bool stateReset;
  // Whether a Separate.req is queued for the connection.
  bool separate;
};

TEST_F(ContTranx, ControlRequestsExpireByTheirClass) {
  // An expired select resets the session state but keeps the connection; an expired linktest asks
  // for a separate without touching the state; a deselect does both. DEVMODE 0x8000, here in
  // 0x9800, drops the separate and nothing else.
  const ControlTimeoutCase cases[] = {
      {"select: T7", 0x1800, 1, 10, kQueueNoticeT7, true, false},
      {"deselect: T6", 0x1800, 3, 5, kQueueNoticeT6, true, true},
      {"linktest: T6", 0x1800, 5, 5, kQueueNoticeT6, false, true},
      {"deselect, no separate", 0x9800, 3, 5, kQueueNoticeT6, true, false},
  };
  for (const ControlTimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlBlock* acb = block();
    acb->devmode = c.devmode;
    gStateCalls.clear();
    gNow = 2000;
    SecsHeader request = control(c.stype, 0x40);
    // Using the second ID makes the expected index 1, so a hook called with a fixed index 0 would
    // be noticed.
    request.devid = 2;  // the session with DEVID index 1
    ASSERT_EQ(TXAdd(acb, &request), 0);
    gNow = 2000 + c.lastKept;
    ContT3TO(acb, &recordState);
    EXPECT_EQ(acb->xtx, 1);
    gNow = 2001 + c.lastKept;
    ContT3TO(acb, &recordState);
    EXPECT_EQ(acb->xtx, 0);
    const std::vector<QueueMessage> r = notices();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, c.notice);
    EXPECT_TRUE(sameHeader(r[0].header, request));
    if (c.stateReset) {
      ASSERT_EQ(gStateCalls.size(), 1u);
      EXPECT_EQ(gStateCalls[0].index, 1);
      EXPECT_EQ(gStateCalls[0].result, 0);
      // Success and failure carry the same value, so the outcome does not depend on the result
      // passed along.
      EXPECT_EQ(gStateCalls[0].success, 1);
      EXPECT_EQ(gStateCalls[0].failure, 1);
    } else {
      EXPECT_TRUE(gStateCalls.empty());
    }
    const std::vector<QueueMessage> s = ownRequests();
    if (c.separate) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].code, kQueueReqSeparateReq);
      // The Separate.req is queued with a zeroed header and not with that of the expired request,
      // which goes out in the notice.
      EXPECT_TRUE(sameHeader(s[0].header, SecsHeader{}));
      EXPECT_EQ(s[0].length, 0u);
    } else {
      EXPECT_TRUE(s.empty());
    }
  }
}

TEST_F(ContTranx, OneScanTakesEveryExpiredEntry) {
  ControlBlock* acb = block();
  written(header(1, 1, 1, true, 0, 1));
  const SecsHeader linktest = control(5, 2);
  ASSERT_EQ(TXAdd(acb, &linktest), 0);
  written(header(2, 1, 3, true, 0, 3));
  // At least 100 seconds have passed for T3 and T6 alike, so all three entries are due. Each
  // removal moves the following entries down, and a scan that stepped on regardless would miss a
  // neighbour.
  gNow = 1100;
  ContT3TO(acb, &recordState);
  EXPECT_EQ(acb->xtx, 0);
  std::vector<uint8_t> codes;
  for (const QueueMessage& m : notices()) codes.push_back(m.code);
  // The notices come in table order, with the control entry between the two data entries, and are
  // not sorted by timer.
  EXPECT_EQ(codes, (std::vector<uint8_t>{kQueueNoticeT3, kQueueNoticeT6, kQueueNoticeT3}));
}

TEST_F(ContTranx, NoTableWhenNothingIsTracked) {
  ControlBlock* acb = block();
  // 0x1830 contains both 0x10 and 0x20, so neither data nor control transactions are tracked.
  // Opening again gives up the table made by SetUp and leaves xtt null.
  acb->devmode = 0x1830;
  ASSERT_EQ(ZRSContTranxOpenTable(acb), 0);
  EXPECT_EQ(acb->xtt, nullptr);
  const SecsHeader primary = header(1, 1, 1, true, 0, 1);
  // Adding and scanning must both cope with the null table: the add reports success and the scan,
  // long past every limit, has nothing to announce.
  EXPECT_EQ(TXAdd(acb, &primary), 0);
  gNow = 100000;
  ContT3TO(acb, &recordState);
  EXPECT_TRUE(notices().empty());
}

TEST_F(ContTranx, LinkTestFollowsTheInterval) {
  ControlBlock* acb = block();
  ASSERT_EQ(acb->linkint, 30);
  gNow = 500;
  // xlt is still 0 at this point. Taken as the time of the last test, it would make the interval
  // look long over, 500 against 30, and a linktest would go out at once.
  ContLinkTest(acb);  // the first scan only records the clock
  EXPECT_EQ(acb->xlt, 500);
  gNow = 530;
  // 530 - 500 equals the interval of 30 and does not exceed it; second 531 is the first to send.
  ContLinkTest(acb);
  EXPECT_TRUE(ownRequests().empty());
  gNow = 531;
  ContLinkTest(acb);
  EXPECT_EQ(acb->xlt, 531);
  const std::vector<QueueMessage> s = ownRequests();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kQueueReqLinktestReq);
  EXPECT_TRUE(sameHeader(s[0].header, SecsHeader{}));
  // Counted from the last request at 531, 30 seconds have passed, so nothing is due yet.
  gNow = 561;
  ContLinkTest(acb);
  EXPECT_TRUE(ownRequests().empty());

  // Nothing on SECS-I or without an interval.
  acb->xlt = 1;
  // A nonzero xlt rules out the first-scan case, and 4999 seconds are far beyond the interval. If
  // nothing is queued, it is because of linkint 0 or secsmode 0, and xlt stays at 1 since such a
  // call does not record the clock either.
  gNow = 5000;
  acb->linkint = 0;
  ContLinkTest(acb);
  acb->linkint = 30;
  acb->secsmode = 0;
  ContLinkTest(acb);
  EXPECT_TRUE(ownRequests().empty());
  EXPECT_EQ(acb->xlt, 1);
}

// ---------------------------------------------------------------------------
// S9 messages and system bytes

struct S9Case {
  const char* name;
  uint32_t secsmode;
  uint32_t app;
  uint8_t function;
  SecsHeader offending;
  uint16_t devid;                // of the S9 header
  std::vector<uint8_t> named;    // the body after 21 0A
  // An int, so that -1 lies outside the notice codes, which are single bytes.
  int notice;                    // -1: none
};

TEST_F(ContTranx, S9MessagesNameTheOffendingHeader) {
  SecsHeader secs1 = header(0x8005, 6, 11, true, 0x1234, 0x5678);
  ZRSMssgSetHeaderBlock(secs1, 0x8001);  // E-bit, block 1
  // The body names the offending header unchanged, while the S9 header adapts its own ID. With
  // 15-bit IDs (0x200) 0x8005 becomes 0x0005, but 0xFFFF stays whole. On SECS-I the top bit is
  // clear when the host sends and set when the equipment (0x10) does.
  const S9Case cases[] = {
      {"S9F1 HSMS", 0x1, 1, 1, header(0x8005, 6, 11, true, 0x1234, 0x5678), 0x8005,
       {0x80, 0x05, 0x86, 0x0B, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}, kQueueNoticeS9F1},
      {"S9F7 HSMS, 15-bit IDs", 0x201, 2, 7, header(0x8005, 1, 2, false, 0, 1), 0x0005,
       {0x80, 0x05, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, kQueueNoticeS9F7},
      {"S9F9 HSMS, session 0xFFFF kept", 0x201, 1, 9, header(0xFFFF, 1, 1, true, 0, 2), 0xFFFF,
       {0xFF, 0xFF, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, kQueueNoticeS9F9},
      {"S9F11 SECS-I host", 0x0, 1, 11, secs1, 0x0005,
       {0x80, 0x05, 0x86, 0x0B, 0x80, 0x01, 0x12, 0x34, 0x56, 0x78}, kQueueNoticeS9F11},
      {"S9F11 SECS-I equipment", 0x10, 1, 11, secs1, 0x8005,
       {0x80, 0x05, 0x86, 0x0B, 0x80, 0x01, 0x12, 0x34, 0x56, 0x78}, kQueueNoticeS9F11},
      {"no notice for application 0", 0x1, 0, 1, header(1, 1, 1, true, 0, 2), 0x0001,
       {0x00, 0x01, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, -1},
      {"no notice for S9F3", 0x1, 1, 3, header(1, 1, 1, true, 0, 2), 0x0001,
       {0x00, 0x01, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, -1},
  };
  int32_t xid = 0;
  for (const S9Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlBlock* acb = block();
    acb->secsmode = c.secsmode;
    acb->xapp = c.app;
    ASSERT_EQ(SendErrorMessage(acb, &c.offending, 9, c.function), 0);
    // The block is kept across the cases, so every S9 message takes the next system bytes: 1 for
    // the first case, 2 for the second, whatever the mode.
    ++xid;
    const std::vector<QueueMessage> s = ownRequests();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].code, kQueueReqData);
    // No result is asked for; on HSMS the request is marked as made for
    // the connection in use (xconn 0 here).
    const bool hsms = (c.secsmode & 0x1) != 0;
    EXPECT_EQ(s[0].mode, hsms ? kQueueModeOwnConnection : 0);
    EXPECT_EQ(s[0].xmod.spare, 0);
    EXPECT_TRUE(sameHeader(s[0].header, header(c.devid, 9, c.function, false, 0x7fff,
                                               static_cast<uint16_t>(xid))));
    std::vector<uint8_t> body{0x21, 0x0A};
    body.insert(body.end(), c.named.begin(), c.named.end());
    EXPECT_EQ(s[0].body, body);
    EXPECT_EQ(s[0].length, 12u);
    // Nothing is announced before the message is written; a failed write
    // announces nothing at all.
    EXPECT_TRUE(notices().empty());
    // The same queued record is reported twice, first as failed and then as written, to show that
    // the result of the write decides about the notice.
    ContS9Written(acb, s[0], E_ILSEQ);
    EXPECT_TRUE(notices().empty());
    ContS9Written(acb, s[0], 0);
    const std::vector<QueueMessage> r = notices();
    if (c.notice < 0) {
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, c.notice);
      // The notice repeats the S9 message as sent, header and body, so the application can see
      // which message was at fault.
      EXPECT_EQ(r[0].body, body);
      EXPECT_TRUE(sameHeader(r[0].header, s[0].header));
    }
  }
}

TEST_F(ContTranx, SystemBytesWrapWithinTheRange) {
  ControlBlock* acb = block();
  acb->xidmin = 0x10;
  acb->xidmax = 0x12;
  SecsHeader h{};
  // The return value joins both halves, srcid above xid. The counter begins at xidmin, 0x10.
  EXPECT_EQ(NewSystemBytes(acb, &h, 0x7fff), 0x7fff0010u);
  EXPECT_EQ(h.srcid, 0x7fff);
  EXPECT_EQ(h.xid, 0x10);
  NewSystemBytes(acb, &h, 3);
  EXPECT_EQ(NewSystemBytes(acb, &h, 3), 0x00030012u);
  // 0x11 and 0x12 have been handed out, and xidmax itself is used before the count returns to
  // 0x10. The change of srcid after the first call did not restart it.
  EXPECT_EQ(NewSystemBytes(acb, &h, 3), 0x00030010u);
  EXPECT_EQ(acb->xid, 0x10);

  char name[8];
  EXPECT_STREQ(FormatSFName(name, sizeof name, 0x81, 13), "S1F13");
  // The size includes the terminating zero, so 4 leaves room for three characters. The W bit in
  // 0x81 is left out of the name, which gives stream 1.
  EXPECT_STREQ(FormatSFName(name, 4, 0x81, 13), "S1F");
}

TEST_F(ContTranx, SystemBytesStayUniqueAcrossThreads) {
  ControlBlock* acb = block();
  // Four threads take 8000 values in all. The range between xidmin and xidmax has to hold that
  // many, otherwise a regular wrap would look like a duplicate.
  constexpr int kPerThread = 2000;
  // Every thread appends to a vector of its own, so the test adds no locking that could hide a
  // race in NewSystemBytes. The outer vector has its final size before the threads start, which
  // keeps their references valid.
  std::vector<std::vector<uint16_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& ids : seen) {
    threads.emplace_back([acb, &ids] {
      for (int i = 0; i < kPerThread; ++i) {
        SecsHeader h{};
        NewSystemBytes(acb, &h, 1);
        ids.push_back(h.xid);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<bool> used(0x10000);
  for (const auto& ids : seen) {
    for (uint16_t id : ids) {
      EXPECT_FALSE(used[id]) << id;
      used[id] = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Checks of a received data message

struct CheckCase {
  const char* name;
  uint32_t secsmode;
  uint32_t devmode;
  // Put into the block before the check: E_2BIG marks the received body as cut, 0 as complete.
  int32_t xerr1;
  SecsHeader received;
  int32_t result;
  std::vector<uint8_t> s9;  // functions of the S9 messages queued, in order
};

TEST_F(ContTranx, ReceivedDataIsChecked) {
  // IDs 1 and 2 are configured, 3 is not. DEVMODE 0x01 skips the ID check, 0x200 suppresses S9F1
  // and 0x400 S9F11, but a suppressed message still leaves its error result. An unknown ID in
  // stream 9 gets no S9 in return, which keeps error messages from answering one another. With
  // both faults both S9 messages are queued, and E_2BIG is the result returned.
  const CheckCase cases[] = {
      {"known ID", 0x1, 0x1800, 0, header(2, 1, 1, true, 0, 1), 0, {}},
      {"unknown ID", 0x1, 0x1800, 0, header(3, 1, 1, true, 0, 1), E_NODEV, {1}},
      {"R-bit counts on HSMS", 0x1, 0x1800, 0, header(0x8002, 1, 1, true, 0, 1), E_NODEV, {1}},
      {"15-bit IDs", 0x201, 0x1800, 0, header(0x8002, 1, 1, true, 0, 1), 0, {}},
      {"SECS-I ignores the R-bit", 0x0, 0x1800, 0, header(0x8002, 1, 1, true, 0, 1), 0, {}},
      {"unknown ID, stream 9", 0x1, 0x1800, 0, header(3, 9, 1, false, 0, 1), E_NODEV, {}},
      {"unknown ID, no S9F1", 0x1, 0x1A00, 0, header(3, 1, 1, true, 0, 1), E_NODEV, {}},
      {"no ID check", 0x1, 0x1801, 0, header(3, 1, 1, true, 0, 1), 0, {}},
      {"cut body", 0x1, 0x1800, E_2BIG, header(1, 1, 1, true, 0, 1), E_2BIG, {11}},
      {"cut body, no S9F11", 0x1, 0x1C00, E_2BIG, header(1, 1, 1, true, 0, 1), E_2BIG, {}},
      {"unknown ID and cut body", 0x1, 0x1800, E_2BIG, header(3, 1, 1, true, 0, 1), E_2BIG,
       {1, 11}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlBlock* acb = block();
    acb->secsmode = c.secsmode;
    acb->devmode = c.devmode;
    acb->xerr1 = c.xerr1;
    QueueMessage record;
    record.header = c.received;
    // A one-character ASCII item: type and length byte, then the text. The escape \x01 ends before
    // X because X is no hex digit.
    ASSERT_EQ(ZRSQueueMsgSetBody(record, "\x41\x01X", 3), 0);
    EXPECT_EQ(CheckReceivedData(acb, &record, 3), c.result);
    std::vector<uint8_t> functions;
    for (const QueueMessage& m : ownRequests()) {
      functions.push_back(m.header.function);
      // Every S9 names the received header in HSMS or SECS-I wire order.
      std::vector<uint8_t> named = s9Body(c.received);
      EXPECT_EQ(m.body, named);
    }
    EXPECT_EQ(functions, c.s9);
    // Discards whatever the check put into qr, so the next case starts with an empty queue.
    notices();
  }
  // One event line per finding in the communication trace.
  std::string text;
  // Holds text by reference, so it counts in whatever the wait below has read last.
  auto count = [&text](const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  pelmora_test::waitUntil(
      [&] {
        text = commTraceText();
        // Waiting for at least the expected counts ends the wait even if there are too many lines;
        // the exact comparison afterwards then reports them. Five cases have an unknown ID and
        // three a cut body, those with a suppressed S9 and the combined one included.
        return count("[ERROR] ILL_DEVICE") >= 5 && count("[ERROR] MSSGTOOBIG") >= 3;
      },
      pelmora_test::kTraceWriterDeadline);
  EXPECT_EQ(count("[ERROR] ILL_DEVICE"), 5) << text;
  EXPECT_EQ(count("[ERROR] MSSGTOOBIG"), 3) << text;
}

// ---------------------------------------------------------------------------
// Trace lines

TEST_F(ContTranx, TableLinesFollowTheTraceLevel) {
  ControlBlock* acb = block();
  ZRWTraceSetAttr(&acb->trcp, -1, -1, 4, -1);
  const SecsHeader a = header(1, 1, 1, true, 0, 1);
  const SecsHeader b = header(1, 1, 3, true, 0, 2);
  ASSERT_EQ(TXAdd(acb, &a), 0);
  ASSERT_EQ(TXAdd(acb, &b), 0);
  // Lines arrive from another thread, so an empty file here is not yet proof. The search for
  // mess.[   0] and mess.[   1] in the later text catches any that came late.
  EXPECT_EQ(traceText(), "");

  ZRWTraceSetAttr(&acb->trcp, -1, -1, 7, -1);
  const SecsHeader c = header(2, 2, 13, true, 0x12, 0x34);
  ASSERT_EQ(TXAdd(acb, &c), 0);
  // Entry 2 of 3 is the last line of the listing, so once it is in the file the lines before it
  // are there as well.
  const std::string text = traceText("  Add    table(   2/   3)");
  // Nothing of the two adds at level 4 came before.
  EXPECT_EQ(text.find("mess.[   0]"), std::string::npos) << text;
  EXPECT_EQ(text.find("mess.[   1]"), std::string::npos) << text;
  EXPECT_NE(text.find("  Add    mess.[   2] DEV:0x0002 W S2F13    P:0 S:0 SBT:0x0012.0034: "),
            std::string::npos)
      << text;
  // The listing shows the whole table after the add, so the entry added silently at level 4
  // appears here although its own message line does not.
  EXPECT_NE(text.find("  Add    table(   0/   3)         S1F1               SBT:0000.0001"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Add    table(   2/   3)         S2F13              SBT:0012.0034"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TXAdd"), std::string::npos);  // level 18
}

}  // namespace
