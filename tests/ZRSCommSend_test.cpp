// Sending, receiving and the callback threads of the communication
// interface, against a scripted controller that serves the connection's
// queues.
#include "ZRSComm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ZRSCommTestUtil.h"

namespace {

using namespace commtest;

constexpr int32_t kS1F1W = 0x8101;
constexpr int32_t kS1F2 = 0x0102;

// What the callbacks were handed, copied during the call.
struct Delivered {
  CallbackRecord record;
  std::vector<uint8_t> body;
};

std::mutex g_deliveredLock;
std::vector<Delivered> g_delivered;

int32_t onReceive(intptr_t argument, CallbackRecord* record) {
  EXPECT_EQ(argument, 11);
  Delivered d{*record, {}};
  if (record->body != nullptr && record->rtn > 0) {
    d.body.assign(record->body, record->body + record->rtn);
  }
  d.record.body = nullptr;
  const std::lock_guard guard(g_deliveredLock);
  g_delivered.push_back(std::move(d));
  return 0;
}

void onResult(intptr_t argument, CallbackRecord* record) {
  EXPECT_EQ(argument, 22);
  EXPECT_EQ(record->body, nullptr);
  const std::lock_guard guard(g_deliveredLock);
  g_delivered.push_back(Delivered{*record, {}});
}

std::vector<Delivered> delivered() {
  const std::lock_guard guard(g_deliveredLock);
  return g_delivered;
}

class ZRSCommSendTest : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    const std::lock_guard guard(g_deliveredLock);
    g_delivered.clear();
  }

  // Opens the block in control model 2 on in-process queues, with the
  // scripted controller running.
  void open(const std::string& keys, ZRSRecvCallback recv = nullptr,
            ZRSSendCallback send = nullptr, uint32_t mode = kZRSOpenThread) {
    const std::string ini = writeIni("DEVID=1\n" + keys);
    ASSERT_EQ(ZRSCommOpen(acb_.get(), mode, ini.c_str(), "host", recv, 11, send, 22, nullptr, 0),
              0);
    ASSERT_TRUE(waitUntil([] { return controller().running(); }));
  }

  // Sends a comment and waits until the controller has it: every request put
  // before it has reached the controller too. The requests but comments.
  std::vector<QueueMessage> requestsSoFar() {
    const std::size_t before = controller().requestCount();
    EXPECT_GE(ZRSCommSendComment(acb_.get(), 0, "mark", "t.cpp", 1), 0);
    EXPECT_TRUE(waitUntil([&] { return controller().requestCount() > before; }));
    std::vector<QueueMessage> all = controller().requests();
    std::erase_if(all, [](const QueueMessage& r) { return r.code == kQueueReqComment; });
    return all;
  }

  Block acb_ = newBlock();
};

TEST_F(ZRSCommSendTest, PrimariesGetNewSystemBytesRepliesKeepTheCallers) {
  open("SRCID0=0\nXIDMIN=1\n");
  const std::vector<uint8_t> body(100, 0x5a);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, body.data(), 100, nullptr), 1);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, nullptr, 0, nullptr), 2);
  // A reply keeps the caller's system bytes, and so does mode 0x8000.
  SecsHeader sent{};
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F2, 0x50007, nullptr, 0, &sent), 0x50007);
  EXPECT_EQ(sent.xid, 7);
  EXPECT_EQ(sent.srcid, 5);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendKeepSysBytes | kZRSSendNoWait, 1, kS1F1W, 0x77,
                        nullptr, 0, nullptr),
            0x77);

  const std::vector<QueueMessage> requests = requestsSoFar();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].code, kQueueReqData);
  // Nobody reads the result of a send that does not wait (no send-result
  // callback here): none is asked for. The one that waits asks for it.
  EXPECT_EQ(requests[0].mode, 0);
  EXPECT_EQ(requests[2].mode, kQueueModeEchoResult);
  EXPECT_EQ(requests[0].length, 100u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header.devid, 1);
  EXPECT_EQ(requests[0].header.stream, 0x81);
  EXPECT_EQ(requests[0].header.function, 1);
  EXPECT_EQ(requests[0].header.xid, 1);
  EXPECT_EQ(requests[1].header.xid, 2);
  EXPECT_EQ(requests[2].header.xid, 7);
  EXPECT_EQ(requests[3].header.xid, 0x77);
  // Every request carries a tag of its own for its result.
  EXPECT_NE(requests[0].xmod.spare, 0);
  EXPECT_NE(requests[0].xmod.spare, requests[1].xmod.spare);
}

TEST_F(ZRSCommSendTest, NoResultTimesOutAfterT3) {
  open("T3=2\n");
  controller().setHandler([](ScriptedController&, const QueueMessage&) {});
  // steady_clock is the monotonic clock the library's tick reads: the wait
  // never ends before T3, and a busy machine may only make it longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), E_TIMEDOUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 2s + 10s);
  EXPECT_EQ(zrs_field::load(acb_->xerr), E_TIMEDOUT);
}

TEST_F(ZRSCommSendTest, BreakFlagEndsTheWaitWithinOnePause) {
  open("T3=30\n");
  std::atomic<std::chrono::steady_clock::time_point> broken{};
  controller().setHandler([&](ScriptedController& c, const QueueMessage&) {
    broken = std::chrono::steady_clock::now();
    std::atomic_ref<int32_t>(c.api()->fbrk1).store(1);
  });
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), E_TIMEDOUT);
  // Within a pause (INTER0 is 20 ms); the wide slack for a busy machine is
  // still far below T3.
  EXPECT_LT(std::chrono::steady_clock::now() - broken.load(), 5s);
}

TEST_F(ZRSCommSendTest, ControllersResultIsTheSendsResult) {
  open("T3=5\n");
  struct Case {
    uint32_t mode;
    int16_t result;
    int32_t want;
    int32_t stateAfter;
  };
  const Case cases[] = {
      {kZRSSendConnect, E_CONN_ERR, E_CONN_ERR, 0},
      {kZRSSendConnect, 0, 0, 1},
      {0, E_NODEV, E_NODEV, 1},
      {0, -10054, E_CONNREFUSED, 1},  // normalised
  };
  for (const Case& c : cases) {
    controller().setHandler([&](ScriptedController& ctl, const QueueMessage& request) {
      ctl.answer(request, c.result);
    });
    const int32_t rc = ZRSCommSend(acb_.get(), c.mode, 1, kS1F1W, 0, nullptr, 0, nullptr);
    if (c.want < 0) {
      EXPECT_EQ(rc, c.want) << c.mode;
      EXPECT_EQ(zrs_field::load(acb_->xerr), ZRSCommNormError(c.want));
    } else {
      EXPECT_GE(rc, 0) << c.mode;
    }
    EXPECT_EQ(zrs_field::load(acb_->xstat), c.stateAfter) << c.mode << " " << c.result;
  }
}

TEST_F(ZRSCommSendTest, DataWhileNotSelectedIsRefusedAndNothingQueued) {
  open("", onReceive);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), E_NOEXEC);
  // The receive-callback thread's reads of the empty queue r leave E_NODATA
  // there at any moment.
  const int32_t error = zrs_field::load(acb_->xerr);
  EXPECT_TRUE(error == E_NOEXEC || error == E_NODATA) << error;
  EXPECT_TRUE(requestsSoFar().empty());
  // A device ID not in the list, or no list entry at all: E_NODEV.
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 7, kS1F1W, 0, nullptr, 0, nullptr), E_NODEV);

  // Connected and selected, the same send goes out.
  controller().putR(notice(kQueueNoticeConnected));
  controller().putR(notice(kQueueNoticeSelected));
  ASSERT_TRUE(waitUntil([&] { return zrs_field::load(acb_->xstat) == 3; }));
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), 1);
  // ID 0, not in the list, is taken as the first ID.
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 0, kS1F1W, 0, nullptr, 0, nullptr), 2);
  const std::vector<QueueMessage> requests = requestsSoFar();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.devid, 1);
}

TEST_F(ZRSCommSendTest, MessageLongerThanXmsgsizeIsRefusedWhole) {
  open("XMSGSIZE=1000\n");
  const std::vector<uint8_t> body(1001, 1);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, body.data(), 1001, nullptr),
            E_2BIG);
  EXPECT_EQ(zrs_field::load(acb_->xerr), E_2BIG);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, body.data(), -1, nullptr),
            E_INVAL);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, body.data(), 1000, nullptr), 1);
  const std::vector<QueueMessage> requests = requestsSoFar();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].length, 1000u);
}

// Results of other requests (a send that did not wait, a send that gave up)
// are never taken as a waiting send's own.
TEST_F(ZRSCommSendTest, SendAcceptsOnlyItsOwnResult) {
  open("T3=1\n");
  std::vector<QueueMessage> seen;
  controller().setHandler([&](ScriptedController& c, const QueueMessage& request) {
    seen.push_back(request);
    if (seen.size() == 2) {
      c.answer(seen[0], E_INVAL);  // the result of the send that did not wait
      c.answer(seen[1], 0);
    }
    if (seen.size() == 4) {
      c.answer(seen[2], E_IO);  // late: its sender has given up
      c.answer(seen[3], 0);
    }
  });
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNoWait, 1, kS1F1W, 0, nullptr, 0, nullptr), 1);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), 2);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), E_TIMEDOUT);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), 4);
}

TEST_F(ZRSCommSendTest, RenumberedMessageTakesTheControllersSystemBytes) {
  open("SRCID0=0x10\nSRCID1=0x10\n");
  controller().setHandler([](ScriptedController& c, const QueueMessage& request) {
    QueueMessage result;
    ZRSQueueMsgMakeResult(result, request, 0);
    result.header.xid = 0x99;
    c.putC(result);
  });
  SecsHeader sent{};
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, &sent), 0x100099);
  EXPECT_EQ(sent.srcid, 0x10);
  EXPECT_EQ(sent.xid, 0x99);
}

TEST_F(ZRSCommSendTest, NoticesAndMessagesFromTheReceiveQueue) {
  open("");
  int32_t devid = -1;
  int32_t sf = -1;
  uint32_t sysbytes = 1;
  uint8_t body[64] = {};
  SecsHeader h{};
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, &devid, &sf, &sysbytes, body, sizeof body, &h), E_NODATA);
  EXPECT_EQ(devid, 0);

  struct Case {
    uint8_t code;
    int32_t want;
    int32_t state;
  };
  const Case cases[] = {
      {kQueueNoticeConnected, E_CONNECT, 1},
      {kQueueNoticeSelected, E_SELECT, 3},
      {60, -960, 3},
      {kQueueNoticeT3, E_T3TIMEDOUT, 3},
      {kQueueNoticeDeselected, E_DESELECT, 1},
      {kQueueNoticeDisconnected, E_NOTCONNECT, 0},
  };
  for (const Case& c : cases) {
    ASSERT_GT(controller().putR(notice(c.code)), 0);
    EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, &devid, &sf, &sysbytes, body, sizeof body, &h), c.want)
        << int(c.code);
    EXPECT_EQ(zrs_field::load(acb_->xstat), c.state) << int(c.code);
  }

  // A message: the header's fields and the body; the R-bit is not part of the ID.
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  ASSERT_GT(controller().putR(notice(0, 0, header(0x8001, 0x81, 3, 0x12, 0x34), data)), 0);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, &devid, &sf, &sysbytes, body, sizeof body, &h), 5);
  EXPECT_EQ(devid, 1);
  EXPECT_EQ(sf, 0x8103);
  EXPECT_EQ(sysbytes, 0x120034u);
  EXPECT_EQ(std::vector<uint8_t>(body, body + 5), data);
  EXPECT_EQ(h.devid, 0x8001);
  EXPECT_EQ(zrs_field::load(acb_->xlen), 5);

  // A message delivered with a failure reports it; a body longer than the
  // buffer is cut to it.
  ASSERT_GT(controller().putR(notice(0, E_FAULT, header(1, 1, 4), data)), 0);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, &devid, &sf, &sysbytes, body, sizeof body, &h), E_FAULT);
  ASSERT_GT(controller().putR(notice(0, 0, header(1, 1, 4), data)), 0);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, body, 3, nullptr), 3);
}

// The length of a received record is what its length field says, what was
// read and what fits, whichever is least.
TEST_F(ZRSCommSendTest, ReceivedLengthNeverExceedsTheBytesRead) {
  open("");
  QueueMessage msg = notice(0, 0, header(1, 1, 3), std::vector<uint8_t>(30, 7));
  std::vector<uint8_t> entry = encode(msg);
  entry[kQueueMsgOffLength] = 50;  // claims 50 bytes of body, holds 30
  ZRQueueContext* qr = acb_->pqr;
  ASSERT_GT(ZRQSendRecord(qr, 0, entry.data(), static_cast<int32_t>(entry.size())), 0);
  uint8_t body[64] = {};
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, body, sizeof body, nullptr), 30);
  EXPECT_EQ(body[29], 7);
  EXPECT_EQ(body[30], 0);
}

TEST_F(ZRSCommSendTest, EndOfConnectionClosesTheBlockForCallers) {
  open("");
  ASSERT_GT(controller().putR(notice(kQueueNoticeEnd)), 0);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_NODATA);
  EXPECT_EQ(zrs_field::load(acb_->fexit), 1);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), E_ACCES);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BADF);
}

TEST_F(ZRSCommSendTest, ReceiveCallbackGetsMessagesAndNotices) {
  open("", onReceive);
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BUSY);

  const std::vector<uint8_t> s9body = {0x21, 0x0a, 0, 1, 0x81, 1, 0, 0, 0, 0, 0, 9};
  controller().putR(notice(kQueueNoticeConnected));
  controller().putR(notice(kQueueNoticeSelected));
  controller().putR(notice(0, 0, header(1, 0x81, 1, 0, 5), {9, 8}));
  controller().putR(notice(kQueueNoticeS9F7, 0, header(1, 9, 7, 0, 6), s9body));
  ASSERT_TRUE(waitUntil([] { return delivered().size() == 4; }));
  const std::vector<Delivered> got = delivered();
  struct Want {
    int32_t req;
    int32_t rtn;
    int32_t sf;
  };
  const Want wants[] = {{91, E_CONNECT, 0}, {92, E_SELECT, 0}, {0, 2, 0x8101}, {67, 12, 0x0907}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].record.kind, 1) << i;
    EXPECT_EQ(got[i].record.req, wants[i].req) << i;
    EXPECT_EQ(got[i].record.rtn, wants[i].rtn) << i;
    EXPECT_EQ(got[i].record.sf, wants[i].sf) << i;
  }
  EXPECT_EQ(got[2].body, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(got[2].record.sysbytes, 5u);
  EXPECT_EQ(got[3].body, s9body);
  EXPECT_EQ(zrs_field::load(acb_->xstat), 3);
}

// With a send-result callback the send does not wait; results reach the
// callback, except failures while no connection exists (a failed connect
// still does).
TEST_F(ZRSCommSendTest, SendResultCallbackGetsResults) {
  open("", nullptr, onResult);
  controller().setHandler([](ScriptedController& c, const QueueMessage& request) {
    const int32_t result = request.code == kQueueReqConnect    ? E_CONN_ERR
                           : request.code == kQueueReqReject   ? E_INVAL
                                                               : 0;
    c.answer(request, result);
  });
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendConnect, 1, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendReject, 1, 4, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ZRSCommSend(acb_.get(), 0, 1, kS1F1W, 0, nullptr, 0, nullptr), 1);
  ASSERT_TRUE(waitUntil([] { return delivered().size() == 2; }));
  const std::vector<Delivered> got = delivered();
  EXPECT_EQ(got[0].record.kind, 2);
  EXPECT_EQ(got[0].record.req, kQueueReqConnect);
  EXPECT_EQ(got[0].record.rtn, E_CONN_ERR);
  EXPECT_EQ(got[1].record.req, kQueueReqData);
  EXPECT_EQ(got[1].record.rtn, 0);
  EXPECT_EQ(got[1].record.sf, kS1F1W);
  EXPECT_EQ(got[1].record.sysbytes, 1u);
  // The reason of a Reject travels in the result field of its request.
  const std::vector<QueueMessage> requests = controller().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].code, kQueueReqReject);
  EXPECT_EQ(requests[1].result, 4);
}

TEST_F(ZRSCommSendTest, CommentCarriesTheSourceBaseNameAndLine) {
  open("");
  const std::string text(200, 'c');
  EXPECT_GT(ZRSCommSendComment(acb_.get(), 0, text.c_str(), "/src/engine/ZRSAppS.cpp", 321), 0);
  ASSERT_TRUE(waitUntil([] { return controller().requestCount() == 1; }));
  const QueueMessage comment = controller().requests()[0];
  EXPECT_EQ(comment.code, kQueueReqComment);
  EXPECT_EQ(comment.length, 233u);
  std::string file;
  int32_t line = 0;
  std::string got;
  EXPECT_EQ(ZRSQueueMsgGetComment(comment, &file, &line, &got), 200);
  EXPECT_EQ(file, "ZRSAppS.cpp");
  EXPECT_EQ(line, 321);
  EXPECT_EQ(got, text);
}

TEST_F(ZRSCommSendTest, ControlRequestsOnSecsIDoNothing) {
  open("SECSMODE=0\n");
  EXPECT_EQ(zrs_field::load(acb_->xstat), 3);
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendSelect, 1, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(requestsSoFar().empty());
}

// With the mirror bit the controller writes the states of an HSMS block:
// the interface's own bookkeeping leaves them alone.
TEST_F(ZRSCommSendTest, MirroredStatesAreLeftToTheController) {
  open("", nullptr, nullptr, kZRSOpenThread | kZRSOpenMirror);
  controller().putR(notice(kQueueNoticeConnected));
  EXPECT_EQ(ZRSCommRecv(acb_.get(), 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_CONNECT);
  EXPECT_EQ(zrs_field::load(acb_->xstat), 0);
  EXPECT_EQ(zrs_field::load(acb_->us), 1);  // what the interface would have set
}

// A SECS-I line is open as soon as the open returns, unless the controller
// has reported otherwise by then.
TEST_F(ZRSCommSendTest, SecsIStateAtOpenNeverHidesTheControllers) {
  open("SECSMODE=0\n", nullptr, nullptr, kZRSOpenThread | kZRSOpenMirror);
  EXPECT_EQ(zrs_field::load(acb_->xstat), 3);
  ZRSCommClose(acb_.get(), 0);
  controller().reset();
  controller().setOnStart(
      [](ControlBlock* api) { std::atomic_ref<int32_t>(api->xstat).store(0); });
  open("SECSMODE=0\n", nullptr, nullptr, kZRSOpenThread | kZRSOpenMirror);
  EXPECT_EQ(zrs_field::load(acb_->xstat), 0);
}

TEST_F(ZRSCommSendTest, HeadersInNetworkOrderAndS9Bodies) {
  open("DEVID=0x102\n");
  SecsHeader sent{};
  EXPECT_EQ(ZRSCommSend(acb_.get(), kZRSSendNetOrder, 0x102, kS1F1W, 0, nullptr, 0, &sent), 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sent);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10),
            (std::vector<uint8_t>{0x01, 0x02, 0x81, 0x01, 0, 0, 0, 0, 0, 1}));

  // An S9 message carries the received header as the line sent it.
  const SecsHeader received = header(0x102, 0x85, 3, 0x10, 0x20);
  EXPECT_EQ(ZRSCommSendError(acb_.get(), kZRSSendNoWait, 0x102, 0x0907, &received, nullptr,
                             nullptr),
            2);
  const std::vector<QueueMessage> requests = requestsSoFar();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header.stream, 9);
  EXPECT_EQ(requests[1].header.function, 7);
  EXPECT_EQ(requests[1].body,
            (std::vector<uint8_t>{0x21, 0x0a, 0x01, 0x02, 0x85, 0x03, 0, 0, 0, 0x10, 0, 0x20}));
}

}  // namespace
