// Accessors, header byte order, message blocks and the handle forms of the
// communication interface.
#include "ZRSComm.h"
#include "ZRSCommPrivate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZRSCommTestUtil.h"

namespace {

using namespace commtest;

// Exercises the library mostly through integer handles, with some calls made directly on a control
// block. A test writes a small ini file, opens it either for its parameters only or with the
// library running, calls the accessors and closes again. Control handles come from one limited
// table that outlives a single test, so each test has to give back what it takes or the handle
// numbers expected elsewhere shift. Message handles are opened on top of a control handle or an
// explicit size. The header test needs neither, as it works on ten raw bytes.
class ZRSCommHandleTest : public CommTest {};

// Handles are numbered from 1 and the lowest free one is given out first. With the table full,
// open and alloc both fail with E_NOSPC because they draw on the same slots. Closing 17 makes 17
// the only free slot, so the next open must return it.
TEST_F(ZRSCommHandleTest, SixtyFourHandlesAndFreedOnesAreHandedOutAgain) {
  const std::string ini = writeIni("DEVID=1\n");
  std::vector<int32_t> handles;
  for (int i = 0; i < kZRSCommHandleCount; ++i) {
    const int32_t h = ZRSCommHOpen(kZRSOpenParamsOnly, ini.c_str(), "host", nullptr, 0, nullptr,
                                   0, nullptr, 0);
    ASSERT_EQ(h, i + 1);
    handles.push_back(h);
  }
  EXPECT_EQ(ZRSCommHOpen(kZRSOpenParamsOnly, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                         nullptr, 0),
            E_NOSPC);
  EXPECT_EQ(ZRSCommHAlloc(0, nullptr), E_NOSPC);
  EXPECT_EQ(ZRSCommHClose(17, 0), 0);
  EXPECT_EQ(ZRSCommHandleCheck(kZRSHandleControl, 17), E_BADF);
  EXPECT_EQ(ZRSCommHOpen(kZRSOpenParamsOnly, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                         nullptr, 0),
            17);
  // Handle 17 is in the list once but was closed and reopened, so every number here is open again
  // and closes with 0.
  for (int32_t h : handles) EXPECT_EQ(ZRSCommHClose(h, 0), 0);

  // A failed open gives its slot back.
  const std::string missing = (dir_ / "none.ini").string();
  EXPECT_EQ(ZRSCommHOpen(kZRSOpenThread, missing.c_str(), "host", nullptr, 0, nullptr, 0,
                         nullptr, 0),
            E_NOENT);
  ControlBlock* block = nullptr;
  // Getting handle 1 from an otherwise empty table shows that the failed open kept nothing.
  EXPECT_EQ(ZRSCommHAlloc(0, &block), 1);
  EXPECT_EQ(ZRSCommHandleBlock(kZRSHandleControl, 1), block);
  EXPECT_EQ(ZRSCommHFree(1, 0), 0);
}

TEST_F(ZRSCommHandleTest, BadHandlesGiveEBADF) {
  // 0 and 65 lie just outside the valid range and -1 is negative, while 5 is in range but not in
  // use.
  for (int32_t h : {0, 65, -1, 5}) {
    EXPECT_EQ(ZRSCommHGetParam(h, 0, 4, nullptr, 0), E_BADF) << h;
    EXPECT_EQ(ZRSCommHGetStatus(h, 0), E_BADF);
    EXPECT_EQ(ZRSCommHSend(h, 0, 1, 0x8101, 0, nullptr, 0, nullptr), E_BADF);
    EXPECT_EQ(ZRSCommHRecv(h, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BADF);
    EXPECT_EQ(ZRSCommHClose(h, 0), E_BADF);
    EXPECT_EQ(ZRSCommHFree(h, 0), E_BADF);
    EXPECT_EQ(ZRSCommHMssgGetError(h), E_BADF);
    EXPECT_EQ(ZRSCommHMssgBuildClose(h, 0, nullptr), E_BADF);
    EXPECT_EQ(ZRSCommHandleBlock(kZRSHandleMssg, h), nullptr);
  }
}

// Counts and numbers come back as the return value, while texts, lists and addresses go into the
// buffer. 70 device IDs are configured, but 256 bytes hold 256 / 4 = 64 of them, so the list read
// returns 64 and its last entry, at byte 252, is ID 64.
TEST_F(ZRSCommHandleTest, GetParamNumbersTextsListsAndAddresses) {
  std::string ids = "DEVID=";
  for (int i = 1; i <= 70; ++i) {
    if (i > 1) ids += ',';
    ids += std::to_string(i);
  }
  const std::string many = writeIni(ids + "\nXDEV=100\nHOST=peer.example\nPORT=5000\nT3=7\n");
  const int32_t h = ZRSCommHOpen(kZRSOpenParamsOnly, many.c_str(), "host", nullptr, 0, nullptr, 0,
                                 nullptr, 0);
  ASSERT_GT(h, 0);
  uint8_t buffer[256];
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 4, nullptr, 0), 70);
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 19, buffer, sizeof buffer), 64);
  int32_t last = 0;
  std::memcpy(&last, buffer + 63 * 4, 4);
  EXPECT_EQ(last, 64);
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 23, nullptr, 0), 5000);
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 33, nullptr, 0), 7);
  char text[8];
  // The text is cut to fit and still terminated: 8 bytes take the 7 characters "peer.ex" and the
  // null. The result is 0, so the caller is not told of the cut.
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 21, text, sizeof text), 0);
  EXPECT_STREQ(text, "peer.ex");
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 9999, buffer, sizeof buffer), 0);

  // Addresses are pointer-sized; a smaller buffer cannot take one.
  ControlBlock* acb = nullptr;
  ASSERT_EQ(ZRSCommHGetBlock(h, 0, &acb), 0);
  void* address = nullptr;
  // The address points into the control block itself and is not a copy.
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 433, &address, sizeof address), 0);
  EXPECT_EQ(address, &acb->ncb);
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 434, &address, sizeof address), 0);
  EXPECT_EQ(address, &acb->trcsd);
  uint32_t word = 0;
  EXPECT_EQ(ZRSCommHGetParam(h, 0, 432, &word, sizeof word), E_INVAL);
  EXPECT_EQ(ZRSCommHClose(h, 0), 0);

  const std::string few = writeIni("DEVID=3,4,5\n");
  const int32_t h3 = ZRSCommHOpen(kZRSOpenParamsOnly, few.c_str(), "host", nullptr, 0, nullptr,
                                  0, nullptr, 0);
  // Filling with 0xff first makes the clearing visible: three IDs take bytes 0 to 11, and the call
  // must zero the rest of the buffer.
  std::memset(buffer, 0xff, sizeof buffer);
  EXPECT_EQ(ZRSCommHGetParam(h3, 0, 19, buffer, sizeof buffer), 3);
  int32_t got[3];
  std::memcpy(got, buffer, sizeof got);
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(got[2], 5);
  for (std::size_t i = 12; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(ZRSCommHClose(h3, 0), 0);
}

TEST_F(ZRSCommHandleTest, DeviceStatusAccessors) {
  Block never = newBlock();
  // A block that was never opened, or no block, gives status 0. Only an opened block answers
  // E_NODEV for an ID it does not have.
  EXPECT_EQ(ZRSCommGetDevStatus(never.get(), 0, 1), 0);
  EXPECT_EQ(ZRSCommGetDevStatus(nullptr, 0, 1), 0);

  const std::string ini = writeIni("DEVID=1,2\nSECSMODE=0x8001\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 3), E_NODEV);
  // Sessions: the connection is selected while any session is.
  ZRSCommSetDevStatus(acb.get(), 1, 3);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 2), 3);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 1), 0);
  EXPECT_EQ(ZRSCommGetStatus(acb.get(), 0), 3);
  EXPECT_EQ(ZRSCommNoneSelected(acb.get()), 0);
  ZRSCommSetDevStatus(acb.get(), 0, 2);
  EXPECT_EQ(ZRSCommGetStatus(acb.get(), 0), 3);
  // Separating one session leaves the connection to the other ...
  ZRSCommSeparateSession(acb.get(), 1);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 2), 1);
  EXPECT_EQ(ZRSCommGetStatus(acb.get(), 0), 2);
  EXPECT_EQ(ZRSCommNoneSelected(acb.get()), 0);
  // ... and separating the last one ends it.
  ZRSCommSeparateSession(acb.get(), 0);
  EXPECT_EQ(ZRSCommNoneSelected(acb.get()), 1);
  EXPECT_EQ(ZRSCommGetStatus(acb.get(), 0), 0);
  EXPECT_EQ(ZRSCommGetDevStatus(acb.get(), 0, 1), 0);
  int32_t error = 1;
  int32_t step = 1;
  // The error is planted in the block directly, and the outputs start at 1 so that a call that
  // wrote nothing would be noticed.
  acb->xerr = -7;
  EXPECT_EQ(ZRSCommGetErrorStep(acb.get(), &error, &step), 0);
  EXPECT_EQ(error, -7);
  EXPECT_EQ(step, acb->xeps0);
  EXPECT_NE(userTraceWith({"Status change [ -1] xstat=0->3  devst=0x0001:0, 0x0002:0->3"})
                .find("Status change [ -1] xstat=0->3  devst=0x0001:0, 0x0002:0->3"),
            std::string::npos)
      << userTrace();
}

// On a little-endian host each 16-bit field has its two bytes exchanged, while stream and function
// (0x81, 0x01) are single bytes and stay put. Swapping twice restores the original, so one call
// serves both directions.
TEST(ZRSCommSwapHeader, HostAndNetworkOrder) {
  const uint8_t host[10] = {0x01, 0x00, 0x81, 0x01, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00};
  SecsHeader h{};
  std::memcpy(&h, host, sizeof h);
  EXPECT_EQ(ZRSCommSwapHeader(nullptr, 0, &h), 0);
  std::vector<uint8_t> got(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 10);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0x81, 1, 0, 0, 0, 2, 0, 3}));
  EXPECT_EQ(ZRSCommSwapHeader(nullptr, 0, &h), 0);
  EXPECT_EQ(std::memcmp(&h, host, 10), 0);

  std::memcpy(&h, host, sizeof h);
  // With this flag the two halves of the system bytes also trade places: 2 then 3 goes out as 3
  // then 2. The return value is no longer 0, and the same flag is needed to undo it.
  EXPECT_NE(ZRSCommSwapHeader(nullptr, kZRSSwapSystemHalves, &h), 0);
  got.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 10);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0x81, 1, 0, 0, 0, 3, 0, 2}));
  ZRSCommSwapHeader(nullptr, kZRSSwapSystemHalves, &h);
  EXPECT_EQ(std::memcmp(&h, host, 10), 0);

  // SECS-I: the block number word too.
  ControlBlock secs1{};
  secs1.secsmode = 0;
  SecsHeader b{};
  // 0x8002 is stored as 02 80 on a little-endian host and must become 80 02. The headers above
  // held zeros in this word and could not show it.
  ZRSMssgSetHeaderBlock(b, 0x8002);
  ZRSCommSwapHeader(&secs1, 0, &b);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&b);
  EXPECT_EQ(bytes[4], 0x80);
  EXPECT_EQ(bytes[5], 0x02);
}

TEST_F(ZRSCommHandleTest, MessageBlocksThroughHandles) {
  const std::string ini = writeIni("DEVID=1\nXMSGSIZE=64\n");
  const int32_t control = ZRSCommHOpen(kZRSOpenParamsOnly, ini.c_str(), "host", nullptr, 0,
                                       nullptr, 0, nullptr, 0);
  ASSERT_GT(control, 0);
  uint8_t body[64];
  const int32_t build = ZRSCommHMssgBuildOpen(0, body, sizeof body, control);
  ASSERT_GT(build, 0);
  const uint32_t u4 = 7;
  EXPECT_EQ(ZRSCommHMssgAddItem(build, 0, body, ZRSMssgForm(kSecsFormatList), 2, nullptr), 0);
  EXPECT_EQ(ZRSCommHMssgAddItem(build, 0, body, ZRSMssgForm(kSecsFormatU4), 1, &u4), 0);
  EXPECT_EQ(ZRSCommHMssgAddItemText(build, 0, body, "A=ok"), 0);
  const int32_t length = ZRSCommHMssgBuildClose(build, 0, body);
  // Every item has a 2-byte header here: the list adds nothing more, the U4 adds 4 bytes and "ok"
  // adds 2, giving 12. The close returns this length, which the parse needs, and releases the
  // handle.
  EXPECT_EQ(length, 2 + 6 + 4);
  EXPECT_EQ(ZRSCommHandleCheck(kZRSHandleMssg, build), E_BADF);

  const int32_t parse = ZRSCommHMssgParseOpen(0, body, length, control, nullptr, nullptr);
  ASSERT_GT(parse, 0);
  uint32_t form = 0;
  int32_t count = 0;
  char line[64];
  // Reading the list as text moves the cursor on to its first element, so the next call gets the
  // U4. The text item is left unread, and the parse still closes with 0.
  EXPECT_EQ(ZRSCommHMssgGetItemText(parse, 0, body, &form, &count, line, sizeof line), 0);
  uint32_t value = 0;
  int32_t size = 0;
  EXPECT_EQ(ZRSCommHMssgGetItem(parse, 0, body, &form, &size, &count, &value, sizeof value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ZRSCommHMssgParseClose(parse, 0, body), 0);

  // A build that fails still frees its handle at the close; the failure and
  // the call stay on the message block until then.
  const int32_t small = ZRSCommHMssgBuildOpen(kMssgSizeGiven, body, 8, 8);
  ASSERT_GT(small, 0);
  const uint8_t bytes[20] = {};
  EXPECT_EQ(ZRSCommHMssgAddItem(small, 0, body, ZRSMssgForm(kSecsFormatBinary), 20, bytes),
            E_NOSPC);
  int32_t error = 0;
  int32_t step = 0;
  EXPECT_EQ(ZRSCommHMssgGetErrorStep(small, &error, &step), 0);
  EXPECT_EQ(error, E_NOSPC);
  EXPECT_GE(step, 710);  // the add call's steps
  EXPECT_LT(step, 720);
  ZRSCommHMssgBuildClose(small, 0, body);
  EXPECT_EQ(ZRSCommHandleCheck(kZRSHandleMssg, small), E_BADF);

  // Without the size flag the fourth argument must name a control handle.
  EXPECT_EQ(ZRSCommHMssgBuildOpen(0, body, sizeof body, 63), E_BADF);
  EXPECT_EQ(ZRSCommHClose(control, 0), 0);
}

TEST_F(ZRSCommHandleTest, OpenBlockIsNotFreedWithoutClosing) {
  const std::string ini = writeIni("DEVID=1\n");
  const int32_t h = ZRSCommHOpen(kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                                 nullptr, 0);
  ASSERT_GT(h, 0);
  // The refused free must leave the block working, which the status and comment calls check.
  // Closing releases the handle as well, so a free after it finds nothing.
  EXPECT_EQ(ZRSCommHFree(h, 0), E_BUSY);
  EXPECT_EQ(ZRSCommHGetStatus(h, 0), 0);
  EXPECT_GT(ZRSCommHSendComment(h, 0, "text", "f.cpp", 1), 0);
  EXPECT_EQ(ZRSCommHClose(h, 0), 0);
  EXPECT_EQ(ZRSCommHFree(h, 0), E_BADF);
}

TEST_F(ZRSCommHandleTest, DumpsByKind) {
  const std::string ini = writeIni("DEVID=1\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSCommOpen(acb.get(), kZRSOpenThread, ini.c_str(), "host", nullptr, 0, nullptr, 0,
                        nullptr, 0),
            0);
  EXPECT_EQ(ZRSCommDump(acb.get(), kZRSDumpBlock | kZRSDumpNoParams, "state dump"), 0);
  EXPECT_EQ(ZRSCommDumpText(acb.get(), 0, "a text line"), 0);
  // A kind that selects no dump still returns 0, so success does not mean that anything was
  // written.
  EXPECT_EQ(ZRSCommDump(acb.get(), 0x10, "nothing"), 0);
  MssgCursor mc;
  // The cursor's dump is looked for in this block's trace, so it needs the link to the block.
  mc.acb = acb.get();
  EXPECT_EQ(ZRSCommDump(&mc, kZRSDumpMssg, "cursor dump"), 0);
  const std::string trace = userTraceWith({":DB:state dump", ":DB:xstat,ss,us = 0, 0, 0", ":DB:a text line",
                                           ":DB:cursor dump", ":DB:xmsgsize    =           0"});
  for (const char* text : {":DB:state dump", ":DB:xstat,ss,us = 0, 0, 0", ":DB:a text line",
                           ":DB:cursor dump", ":DB:xmsgsize    =           0"}) {
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  }
  // The cursor dump was requested after this one and has been found above, so the missing text is
  // not merely late.
  EXPECT_EQ(trace.find("nothing"), std::string::npos);
}

}  // namespace
