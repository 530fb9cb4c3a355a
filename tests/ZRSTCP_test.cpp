#include "ZRSTCP.h"

#include "ZRNLib.h"
#include "ZRNTCPClient.h"
#include "ZRNTCPIo.h"
#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSTrace.h"
#include "ZRWTrace.h"
#include "WaitUntil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int kLongMs = 10000;  // a limit that is never reached when things work

struct BlockDeleter {
  void operator()(ControlBlock* acb) const {
    ZRNTCPIoClose(&acb->ncb, 0);
    if (acb->trct.owner != 0) ZRWTraceClose(&acb->trct);
    if (acb->trcp.owner != 0) ZRWTraceClose(&acb->trcp);
    delete acb;
  }
};
using Block = std::unique_ptr<ControlBlock, BlockDeleter>;

// The wire form written out by hand, so that the module's own byte-order
// conversions are checked against it rather than against themselves.
Bytes wireFrame(uint32_t lengthField, const SecsHeader& h, const Bytes& body = {}) {
  Bytes out;
  out.reserve(14 + body.size());
  out = {
      static_cast<uint8_t>(lengthField >> 24), static_cast<uint8_t>(lengthField >> 16),
      static_cast<uint8_t>(lengthField >> 8),  static_cast<uint8_t>(lengthField),
      static_cast<uint8_t>(h.devid >> 8),      static_cast<uint8_t>(h.devid),
      h.stream,                                h.function,
      h.ptype,                                 h.stype,
      static_cast<uint8_t>(h.srcid >> 8),      static_cast<uint8_t>(h.srcid),
      static_cast<uint8_t>(h.xid >> 8),        static_cast<uint8_t>(h.xid)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes wireFrame(const SecsHeader& h, const Bytes& body = {}) {
  return wireFrame(static_cast<uint32_t>(body.size() + 10), h, body);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
  return b;
}

SecsHeader dataHeader(uint16_t xid) {
  return SecsHeader{.devid = 0x0102, .stream = 0x86, .function = 11, .ptype = 0, .stype = 0,
                    .srcid = 0xA1B2, .xid = xid};
}

SecsHeader linktestHeader(uint16_t xid) {
  return SecsHeader{.devid = kHSMSNoSession, .stream = 0, .function = 0, .ptype = 0,
                    .stype = kHSMSSTypeLinktestReq, .srcid = 0, .xid = xid};
}

bool sameHeader(const SecsHeader& a, const SecsHeader& b) { return std::memcmp(&a, &b, 10) == 0; }

// A control block connected over 127.0.0.1 to a raw socket that the test
// drives as the peer. Reads go through a read-ahead buffer that lives as long
// as the link, as the receive loop keeps one per connection.
class Link {
 public:
  Link() : acb_(new ControlBlock()), ahead_(std::make_unique<TCPReadAhead>()) {
    ZRSLibClearBlock(acb_.get());
    acb_->xmsgsize = 65536;
    acb_->t8 = 5;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    EXPECT_EQ(ZRNTCPClientOpen(&acb_->ncb, kZRNFamilyIPv4, "127.0.0.1", port, nullptr, kLongMs), 0);
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GT(peer_, 0);
  }
  ~Link() {
    closePeer();
    ::close(listener_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ControlBlock* acb() { return acb_.get(); }

  void send(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }

  // Sends in the background (a large frame fills the socket buffers before
  // the reader takes it).
  std::future<void> sendAsync(Bytes bytes) const {
    return std::async(std::launch::async, [this, b = std::move(bytes)] { send(b); });
  }

  // Up to n bytes, waiting at most kLongMs for each; fewer when the stream
  // ends.
  Bytes receive(std::size_t n) const {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, kLongMs) <= 0) break;
      const ssize_t r = ::recv(peer_, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
  }

  // Reads until the stream ends: the byte count, or -1 when it does not end
  // within kLongMs of silence.
  int64_t drainToEnd() const {
    Bytes buffer(1 << 16);
    int64_t total = 0;
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, kLongMs) <= 0) return -1;
      const ssize_t r = ::recv(peer_, buffer.data(), buffer.size(), 0);
      if (r == 0) return total;
      if (r < 0) return -1;
      total += r;
    }
  }

  // Closes the peer's socket; with reset, the close sends RST.
  void closePeer(bool reset = false) {
    if (peer_ < 0) return;
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(peer_);
    peer_ = -1;
  }

  int32_t read(SecsHeader& header, Bytes& body, int32_t timeout = -kLongMs) {
    return TCPRead(acb(), ahead_.get(), &header, body.data(), static_cast<int32_t>(body.size()),
                   timeout, "test", 1);
  }

  TCPReadAhead* ahead() { return ahead_.get(); }

  // Bytes that have arrived on the block's socket and are not read yet.
  int pending() const {
    int n = -1;
    ::ioctl(acb_->ncb.socket, FIONREAD, &n);
    return n;
  }
  // Waits until n bytes wait on the block's socket to be read.
  bool waitPending(int n) const {
    return pelmora_test::waitUntil([&] { return pending() == n; },
                                   std::chrono::milliseconds(kLongMs));
  }

  // Sends bytes one at a time, each only once the reader has taken the one
  // before, so that every read of the block gets a single byte.
  void sendByteByByte(const Bytes& bytes) const {
    const int on = 1;
    ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (uint8_t b : bytes) {
      send(Bytes{b});
      if (!waitPending(0)) {
        ADD_FAILURE() << "the reader stopped taking bytes";
        return;
      }
    }
  }

  // Reads a Linktest.req that must follow, in step, whatever came before.
  void expectLinktest(uint16_t xid) {
    SecsHeader h{};
    Bytes body(16);
    EXPECT_EQ(read(h, body), 0);
    EXPECT_TRUE(sameHeader(h, linktestHeader(xid)));
    EXPECT_EQ(acb()->xerr1, 0);
  }

 private:
  Block acb_;
  std::unique_ptr<TCPReadAhead> ahead_;
  int listener_ = -1;
  int peer_ = -1;
};

// ---------------------------------------------------------------------------
// Reading

TEST(ZRSTCPRead, FramesAreStoredUpToTheLimitAndTheStreamStaysInStep) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    int32_t capacity;
    int32_t xmsgsize;
    int32_t stored;
    int32_t xerr1;
  };
  const Case cases[] = {
      {"control message", 0, 64, 65536, 0, 0},
      {"data message", 12, 64, 65536, 12, 0},
      {"body filling the capacity exactly", 64, 64, 65536, 64, 0},
      {"body above the caller's capacity", 100, 32, 65536, 32, kTCPReadCut},
      {"body 150,000 bytes above XMSGSIZE", 215536, 300000, 65536, 65536, kTCPReadCut},
      {"XMSGSIZE 0 stores nothing", 40, 64, 0, 0, kTCPReadCut},
  };
  Link link;
  uint16_t xid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.acb()->xmsgsize = c.xmsgsize;
    const SecsHeader sent = c.bodySize == 0 ? linktestHeader(xid) : dataHeader(xid);
    const Bytes body = pattern(c.bodySize);
    Bytes out = wireFrame(sent, body);
    const Bytes next = wireFrame(linktestHeader(xid + 1));
    out.insert(out.end(), next.begin(), next.end());
    auto sending = link.sendAsync(std::move(out));

    SecsHeader h{};
    Bytes got(static_cast<std::size_t>(c.capacity));
    EXPECT_EQ(link.read(h, got), c.stored);
    EXPECT_EQ(link.acb()->xerr1, c.xerr1);
    EXPECT_TRUE(sameHeader(h, sent));
    EXPECT_TRUE(std::equal(body.begin(), body.begin() + c.stored, got.begin()));
    link.expectLinktest(xid + 1);
    sending.get();
    xid += 2;
  }
}

TEST(ZRSTCPRead, LengthFieldBelowTenIsOneProtocolError) {
  // -980 and -978 would read as the idle poll (-990) and the T8 result (-988)
  // if the body length were handed back as it is.
  const uint32_t fields[] = {0, 6, 9, 0xFFFFFC2C, 0xFFFFFC2E, 0x80000000, 0x80000005, 0xFFFFFFFF};
  for (uint32_t field : fields) {
    SCOPED_TRACE(field);
    Link link;
    link.send(wireFrame(field, dataHeader(7)));
    SecsHeader h{};
    Bytes body(64);
    const int32_t rc = link.read(h, body);
    EXPECT_EQ(rc, kTCPReadBadLength);
    EXPECT_EQ(ZRSCommNormError(rc), E_PROTO);
    EXPECT_TRUE(sameHeader(h, dataHeader(7)));
  }
}

TEST(ZRSTCPRead, IdlePollReturnsWithoutAFrame) {
  Link link;
  SecsHeader h{};
  Bytes body(16);
  EXPECT_EQ(link.read(h, body, -50), kTCPReadIdle);
  link.send(wireFrame(linktestHeader(3)));
  link.expectLinktest(3);
}

TEST(ZRSTCPRead, HeadSplitByAPauseLongerThanThePollIsReadWhole) {
  // The one-second poll of the receive loop gives up on a frame that has not
  // begun; a head that has begun is finished under T8, which is far longer
  // than the pause even when a busy machine stretches it.
  for (std::size_t split : {std::size_t{2}, std::size_t{9}}) {
    SCOPED_TRACE(split);
    Link link;
    link.acb()->t8 = 10;
    const Bytes body = pattern(20);
    Bytes frame = wireFrame(dataHeader(5), body);
    const Bytes next = wireFrame(linktestHeader(6));
    frame.insert(frame.end(), next.begin(), next.end());
    link.send(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split)));
    auto rest = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(1500ms);  // the pause under test
      link.send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end()));
    });
    SecsHeader h{};
    Bytes got(64);
    EXPECT_EQ(link.read(h, got, -1000), 20);
    EXPECT_TRUE(sameHeader(h, dataHeader(5)));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin()));
    rest.get();
    link.expectLinktest(6);
  }
}

TEST(ZRSTCPRead, FrameThatStopsArrivingEndsAfterT8) {
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the 14 + 40 byte frame that arrive
    bool headerKnown;
  };
  const Case cases[] = {
      {"inside the length field", 3, false},
      {"inside the header", 9, false},
      {"inside the body", 30, true},
      {"inside the excess", 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.acb()->t8 = 1;
    link.acb()->xmsgsize = 20;
    const Bytes frame = wireFrame(dataHeader(9), pattern(40));
    link.send(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.sent)));
    SecsHeader h{};
    Bytes body(64);
    EXPECT_EQ(link.read(h, body, -kLongMs), kTCPReadT8);
    EXPECT_EQ(sameHeader(h, dataHeader(9)), c.headerKnown);
  }
}

TEST(ZRSTCPRead, PeerThatGoesAwayIsReported) {
  struct Case {
    const char* name;
    bool reset;
    int32_t result;
  };
  const Case cases[] = {
      {"closed", false, kZRNErrPeerClosed},
      {"reset", true, kTCPReadReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.closePeer(c.reset);
    SecsHeader h{};
    Bytes body(16);
    EXPECT_EQ(link.read(h, body), c.result);
  }
}

// ---------------------------------------------------------------------------
// Reading ahead

// Frames that arrive together are cut from one read: after the first frame
// the rest waits in the read-ahead buffer, and each following read takes its
// frame from there, in order, with the body cut to the limit as usual.
TEST(ZRSTCPReadAhead, FramesThatArriveTogetherAreCutFromOneRead) {
  Link link;
  link.acb()->xmsgsize = 16;
  const Bytes small = pattern(12);
  const Bytes large = pattern(40);  // cut to 16
  Bytes stream;
  for (const Bytes& f : {wireFrame(linktestHeader(1)), wireFrame(dataHeader(2), small),
                         wireFrame(dataHeader(3), large), wireFrame(linktestHeader(4)),
                         wireFrame(dataHeader(5), small)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  link.send(stream);
  ASSERT_TRUE(link.waitPending(static_cast<int>(stream.size())));

  struct Expect {
    SecsHeader header;
    const Bytes* body;
    int32_t stored;
    int32_t xerr1;
  };
  const Expect expected[] = {
      {linktestHeader(1), nullptr, 0, 0},
      {dataHeader(2), &small, 12, 0},
      {dataHeader(3), &large, 16, kTCPReadCut},
      {linktestHeader(4), nullptr, 0, 0},
      {dataHeader(5), &small, 12, 0},
  };
  std::size_t taken = 0;
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.header.xid);
    SecsHeader h{};
    Bytes got(64);
    EXPECT_EQ(link.read(h, got), e.stored);
    EXPECT_EQ(link.acb()->xerr1, e.xerr1);
    EXPECT_TRUE(sameHeader(h, e.header));
    if (e.body != nullptr) {
      EXPECT_TRUE(std::equal(e.body->begin(), e.body->begin() + e.stored, got.begin()));
    }
    taken += 14 + (e.body != nullptr ? e.body->size() : 0);
    // Nothing more was asked of the socket: the rest came with the first read.
    EXPECT_EQ(link.pending(), 0);
    EXPECT_EQ(link.ahead()->Buffered(), static_cast<int32_t>(stream.size() - taken));
  }
  link.send(wireFrame(linktestHeader(6)));
  link.expectLinktest(6);
}

// A stream delivered one byte per read (heads, bodies, a cut body's excess)
// still gives every frame whole and in step.
TEST(ZRSTCPReadAhead, FramesDeliveredOneByteAtATimeAreReadWhole) {
  Link link;
  link.acb()->xmsgsize = 8;
  const Bytes body = pattern(20);
  Bytes stream = wireFrame(dataHeader(1), Bytes(body.begin(), body.begin() + 6));
  for (const Bytes& f : {wireFrame(dataHeader(2), body), wireFrame(linktestHeader(3))}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  struct Got {
    int32_t rc;
    int32_t xerr1;
    SecsHeader header;
    Bytes body;
  };
  auto reads = std::async(std::launch::async, [&] {
    std::vector<Got> out;
    for (int i = 0; i < 3; ++i) {
      Got g{0, 0, {}, Bytes(64)};
      g.rc = link.read(g.header, g.body);
      g.xerr1 = link.acb()->xerr1;
      out.push_back(std::move(g));
    }
    return out;
  });
  link.sendByteByByte(stream);
  const std::vector<Got> got = reads.get();
  ASSERT_EQ(got.size(), 3u);
  const struct {
    SecsHeader header;
    int32_t stored;
    int32_t xerr1;
  } expected[] = {{dataHeader(1), 6, 0}, {dataHeader(2), 8, kTCPReadCut}, {linktestHeader(3), 0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].rc, expected[i].stored);
    EXPECT_EQ(got[i].xerr1, expected[i].xerr1);
    EXPECT_TRUE(sameHeader(got[i].header, expected[i].header));
    EXPECT_TRUE(std::equal(body.begin(), body.begin() + expected[i].stored, got[i].body.begin()));
  }
  EXPECT_EQ(link.ahead()->Buffered(), 0);
}

// A length field below 10 right behind a good frame, in the same read: the
// good frame comes whole, then the protocol error with the bad frame's
// header, as when the two arrive apart.
TEST(ZRSTCPReadAhead, BadLengthAfterAGoodFrameInTheSameRead) {
  for (uint32_t field : {0u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(field);
    Link link;
    const Bytes body = pattern(30);
    Bytes stream = wireFrame(dataHeader(1), body);
    const Bytes bad = wireFrame(field, dataHeader(2), pattern(5));
    stream.insert(stream.end(), bad.begin(), bad.end());
    link.send(stream);
    ASSERT_TRUE(link.waitPending(static_cast<int>(stream.size())));

    SecsHeader h{};
    Bytes got(64);
    EXPECT_EQ(link.read(h, got), 30);
    EXPECT_TRUE(sameHeader(h, dataHeader(1)));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin()));
    EXPECT_EQ(link.read(h, got), kTCPReadBadLength);
    EXPECT_TRUE(sameHeader(h, dataHeader(2)));
  }
}

// A frame whose first bytes came with the read of the frame before it has
// begun: when the rest does not come, the read ends after T8, never as an
// idle poll, and not before T8.
TEST(ZRSTCPReadAhead, FrameBegunInAnEarlierReadEndsAfterT8) {
  Link link;
  link.acb()->t8 = 1;
  Bytes stream = wireFrame(linktestHeader(1));
  const Bytes next = wireFrame(dataHeader(2), pattern(10));
  stream.insert(stream.end(), next.begin(), next.begin() + 5);
  link.send(stream);
  ASSERT_TRUE(link.waitPending(static_cast<int>(stream.size())));
  link.expectLinktest(1);
  SecsHeader h{};
  Bytes got(64);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(link.read(h, got, -50), kTCPReadT8);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
}

// ---------------------------------------------------------------------------
// Writing

TEST(ZRSTCPWrite, FramesArriveInWireOrder) {
  Link link;
  const SecsHeader select{.devid = kHSMSNoSession, .stream = 0, .function = 0, .ptype = 0,
                          .stype = kHSMSSTypeSelectReq, .srcid = 0x1234, .xid = 0x5678};
  EXPECT_EQ(TCPWrite(link.acb(), &select, nullptr, 0, nullptr, "test", 1), 0);
  EXPECT_EQ(link.receive(14), wireFrame(select));

  const Bytes body = pattern(12);
  const SecsHeader data = dataHeader(0x4321);
  EXPECT_EQ(TCPWrite(link.acb(), &data, body.data(), 12, nullptr, "test", 1), 12);
  EXPECT_EQ(link.receive(26), wireFrame(data, body));
}

TEST(ZRSTCPWrite, FramesTravelWholeBetweenTwoBlocks) {
  // The writer's output is the reader's input, oversized body included.
  Link link;
  Link other;
  const Bytes body = pattern(215536);
  auto forward = std::async(std::launch::async, [&] {
    const SecsHeader h = dataHeader(11);
    EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), static_cast<int32_t>(body.size()), nullptr,
                       "test", 1),
              215536);
  });
  const Bytes wire = link.receive(14 + body.size());
  forward.get();
  auto sending = other.sendAsync(wire);
  SecsHeader h{};
  Bytes got(300000);
  EXPECT_EQ(other.read(h, got), 65536);
  EXPECT_EQ(other.acb()->xerr1, kTCPReadCut);
  EXPECT_TRUE(sameHeader(h, dataHeader(11)));
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 65536, got.begin()));
  sending.get();
}

TEST(ZRSTCPWrite, SlowPeerGetsEveryByte) {
  // A send time-out makes each send call return what it managed; the writer
  // goes on until the frame is out.
  Link link;
  const timeval limit{2, 0};  // generous: only partial sends matter here
  ASSERT_EQ(::setsockopt(link.acb()->ncb.socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  const Bytes body = pattern(8 << 20);
  const SecsHeader h = dataHeader(12);
  auto reader = std::async(std::launch::async, [&] {
    Bytes all;
    while (all.size() < body.size() + 14) {
      const std::size_t left = body.size() + 14 - all.size();
      const Bytes part = link.receive(std::min<std::size_t>(1 << 16, left));
      if (part.empty()) break;
      all.insert(all.end(), part.begin(), part.end());
      std::this_thread::sleep_for(2ms);  // a peer that reads slowly
    }
    return all;
  });
  EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), static_cast<int32_t>(body.size()), nullptr,
                     "test", 1),
            static_cast<int32_t>(body.size()));
  EXPECT_EQ(reader.get(), wireFrame(h, body));
}

TEST(ZRSTCPWrite, WriteToAPeerThatClosedFails) {
  Link link;
  link.closePeer(true);
  const SecsHeader h = dataHeader(13);
  const Bytes body = pattern(100);
  int32_t rc = 0;
  // The reset may still be on its way for the first write.
  pelmora_test::waitUntil(
      [&] {
        rc = TCPWrite(link.acb(), &h, body.data(), 100, nullptr, "test", 1);
        return rc < 0;
      },
      10s, 10ms);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, -1);
}

TEST(ZRSTCPWrite, FailureInsideAFrameShutsTheConnectionDown) {
  // The peer never reads: the socket buffers fill, the send time-out runs out
  // with part of the frame on the wire, and the connection is ended so that
  // the peer does not take the next frame's bytes for this one's.
  Link link;
  const timeval limit{0, 100000};
  ASSERT_EQ(::setsockopt(link.acb()->ncb.socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  const Bytes body = pattern(64 << 20);
  const SecsHeader h = dataHeader(14);
  const int32_t rc =
      TCPWrite(link.acb(), &h, body.data(), static_cast<int32_t>(body.size()), nullptr, "test", 1);
  EXPECT_LT(rc, 0);
  const int64_t arrived = link.drainToEnd();
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, static_cast<int64_t>(body.size()) + 14);
  SecsHeader back{};
  Bytes got(16);
  EXPECT_EQ(link.read(back, got), kZRNErrPeerClosed);
}

TEST(ZRSTCPWrite, TransmitTestOptionsChangeOnlyWhatTheyName) {
  struct Case {
    const char* name;
    XmodBlock xmod;
    uint8_t ptype;  // expected on the wire
    uint8_t stype;
  };
  const Case cases[] = {
      {"PType replaced", {.enable = 1, .modify = 1, .ptype = 5, .stype = 7}, 5, 0},
      {"SType replaced", {.enable = 1, .modify = 2, .ptype = 5, .stype = 8}, 0, 8},
      {"both replaced", {.enable = 1, .modify = 3, .ptype = 1, .stype = 9}, 1, 9},
      {"cut into pieces of 5", {.enable = 1, .modify = 4, .chunk = 5}, 0, 0},
      {"cut into pieces of 1, PType replaced",
       {.enable = 1, .modify = 5, .ptype = 2, .chunk = 1},
       2,
       0},
      {"cut with chunk 0 is one piece", {.enable = 1, .modify = 4, .chunk = 0}, 0, 0},
      {"not enabled", {.enable = 0, .modify = 7, .ptype = 5, .stype = 8, .chunk = 5}, 0, 0},
  };
  Link link;
  const Bytes body = pattern(12);
  uint16_t xid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecsHeader h = dataHeader(xid++);
    EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), 12, &c.xmod, "test", 1), 12);
    SecsHeader onWire = h;
    onWire.ptype = c.ptype;
    onWire.stype = c.stype;
    EXPECT_EQ(link.receive(26), wireFrame(onWire, body));
  }
}

TEST(ZRSTCPWrite, BadArgumentsSendNothing) {
  Link link;
  const SecsHeader h = dataHeader(30);
  const Bytes body = pattern(4);
  EXPECT_EQ(TCPWrite(nullptr, &h, body.data(), 4, nullptr, "test", 1), E_INVAL);
  EXPECT_EQ(TCPWrite(link.acb(), nullptr, body.data(), 4, nullptr, "test", 1), E_INVAL);
  EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), -1, nullptr, "test", 1), E_INVAL);
  EXPECT_EQ(TCPWrite(link.acb(), &h, nullptr, 4, nullptr, "test", 1), E_INVAL);
  EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), INT32_MAX - 9, nullptr, "test", 1), E_2BIG);
  // The stream is untouched: the next frame is the first the peer sees.
  EXPECT_EQ(TCPWrite(link.acb(), &h, body.data(), 4, nullptr, "test", 1), 4);
  EXPECT_EQ(link.receive(18), wireFrame(h, body));
}

// ---------------------------------------------------------------------------
// Communication trace

struct TracedLine {
  uint32_t kind;
  std::string text;
};

void collect(intptr_t argument, TraceLineRecord* record) {
  reinterpret_cast<std::vector<TracedLine>*>(argument)->push_back({record->kind, record->text});
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ZRSTCPTrace, FramesAndFailuresReachTheCommunicationTrace) {
  struct Case {
    const char* name;
    std::function<void(Link&)> action;
    uint32_t kind;         // of the last event line
    const char* prefix;    // of its text; null: no line at all
    const char* contains;  // also in that line
    std::size_t count = 1;
  };
  const Bytes body = pattern(12);
  const Case cases[] = {
      {"received frame",
       [&](Link& l) {
         l.send(wireFrame(dataHeader(5), body));
         SecsHeader h{};
         Bytes got(64);
         EXPECT_EQ(l.read(h, got), 12);
       },
       kZRSEventReceive, "RECEIVE", "LEN:  12"},
      {"written frame shows the caller's header, not the replaced PType",
       [&](Link& l) {
         const SecsHeader h = dataHeader(6);
         const XmodBlock xmod{.enable = 1, .modify = 1, .ptype = 5};
         EXPECT_EQ(TCPWrite(l.acb(), &h, body.data(), 12, &xmod, "test", 1), 12);
         const Bytes wire = l.receive(26);
         ASSERT_EQ(wire.size(), 26u);
         EXPECT_EQ(wire[8], 5);  // PType on the wire
       },
       kZRSEventSend, "SEND", " P:0 S:0 "},
      {"idle poll",
       [](Link& l) {
         SecsHeader h{};
         Bytes got(16);
         EXPECT_EQ(l.read(h, got, -20), kTCPReadIdle);
       },
       0, nullptr, nullptr},
      {"peer closed",
       [](Link& l) {
         l.closePeer();
         SecsHeader h{};
         Bytes got(16);
         EXPECT_EQ(l.read(h, got), kZRNErrPeerClosed);
       },
       kZRSEventReceive, "[ERROR] RECEIVE", ".-108."},
      {"peer closed while the connection is being shut down",
       [](Link& l) {
         l.acb()->fshut = 1;
         l.closePeer();
         SecsHeader h{};
         Bytes got(16);
         EXPECT_EQ(l.read(h, got), kZRNErrPeerClosed);
       },
       0, nullptr, nullptr},
      {"length field below 10",
       [](Link& l) {
         l.send(wireFrame(4, dataHeader(7)));
         SecsHeader h{};
         Bytes got(16);
         EXPECT_EQ(l.read(h, got), kTCPReadBadLength);
       },
       kZRSEventReceive, "[ERROR] RECEIVE", ".-134."},
      {"write without a socket",
       [&](Link& l) {
         ZRNTCPIoClose(&l.acb()->ncb, 0);
         const SecsHeader h = dataHeader(8);
         EXPECT_EQ(TCPWrite(l.acb(), &h, body.data(), 12, nullptr, "test", 1), kZRNErrNoSocket);
       },
       kZRSEventSend, "[ERROR] SEND", ".-9.", 2},  // the frame's SEND line comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    std::vector<TracedLine> lines;
    link.acb()->secsmode = 1;  // HSMS
    link.acb()->trctlevel = 1;
    link.acb()->fnctrc = collect;
    link.acb()->fnctrcarg = reinterpret_cast<intptr_t>(&lines);
    c.action(link);
    if (c.prefix == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front().text;
      continue;
    }
    ASSERT_EQ(lines.size(), c.count);
    const TracedLine& last = lines.back();
    EXPECT_EQ(last.kind, c.kind);
    EXPECT_TRUE(startsWith(last.text, c.prefix)) << last.text;
    EXPECT_NE(last.text.find(c.contains), std::string::npos) << last.text;
  }
}

}  // namespace
