/*
 * Runs the TCP library against real sockets on the loopback addresses and on local socket paths,
 * and checks results, time limits, error codes and descriptor state. A test usually builds a link,
 * which holds a port, starts a listener on it, connects a client and accepts it, and then works on
 * the two resulting contexts. Throughout, a socket field of 0 means "no socket": closing sets it,
 * and a second close reports an error instead of touching a descriptor. Listeners and contexts are
 * passed as arrays whose first element carries the count. The last tests need no connection and
 * cover address text, look-ups and library flags.
 */
#include "ZRNLib.h"
#include "ZRNOptions.h"
#include "ZRNTCPClient.h"
#include "ZRNTCPIo.h"
#include "ZRNTCPServer.h"
#include "ZRNWinSock.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLong = 5000;  // a limit that is never reached when things work

// Cuts to whole milliseconds on a clock that never jumps back. The lower bounds in the tests sit
// about 5 ms under the requested limit, for example 195 for a limit of 200, to leave room for
// rounding.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A free port kept bound (not listening) while the object lives: a listener
// with address reuse may take it over, nothing else can (FreePort.h).
class PortHold {
 public:
  // A constructor cannot use ASSERT, which returns from the function, so a failed bind is recorded
  // and the test goes on.
  explicit PortHold(int family) {
    int port = 0;
    fd_ = pelmora_test::bindFreePort(family, true, &port);
    EXPECT_GE(fd_, 0);
    port_ = static_cast<uint32_t>(port);
  }
  ~PortHold() { ::close(fd_); }
  // Two copies would both close the same descriptor number, and the second close could hit a
  // descriptor opened in between.
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  uint32_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

struct Family {
  const char* name;
  uint32_t flags;
  const char* host;  // null: a path in a temporary directory
  const char* peerText;  // what the server sees of the client
};

// GoogleTest finds this by argument lookup and prints the name. Without it, a failing parameter
// would be shown as raw bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The IPv6 row connects to "::1" but expects the peer as "0::1", because the library's text form
// keeps the first group in front of the double colon.
const Family kFamilies[] = {
    {"IPv4", kZRNFamilyIPv4, "127.0.0.1", "127.0.0.1"},
    {"IPv6", kZRNFamilyIPv6, "::1", "0::1"},
    {"Local", kZRNFamilyLocal, nullptr, ""},
};

// A listening server and one client connected to it, of one family.
class Link {
 public:
  // Errors are only recorded here, so a test notices a failed listen at the latest when its
  // connect or accept fails.
  explicit Link(const Family& f) : family_(f) {
    host_ = f.host != nullptr ? f.host : (dir_.path() / "s.sock").string();
    if (f.flags == kZRNFamilyLocal) {
      // A local socket is named by its path, so the port is 0 and the service name null; 4 is the
      // length of the listen queue.
      EXPECT_EQ(ZRNTCPServerListenOne(server_, f.flags, host_.c_str(), 0, nullptr, 4), 0);
    } else {
      // The hold lives to the end of this block, past the listen call. The listener takes the port
      // over while it is still bound, so there is no moment in which another process could grab
      // it.
      PortHold hold(f.flags == kZRNFamilyIPv4 ? AF_INET : AF_INET6);
      const uint32_t port = hold.port();
      EXPECT_EQ(ZRNTCPServerListen(server_, f.flags | kZRNReuseAddr, host_.c_str(), 4, 1, &port), 0);
    }
  }
  // Tests often close one side themselves. Closing again is harmless, since the context then holds
  // no socket and the call just returns kZRNErrNoSocket, which is ignored here.
  ~Link() {
    ZRNTCPIoClose(&client, 0);
    ZRNTCPIoClose(&accepted, 0);
    ZRNTCPServerClose(server_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int Connect(uint32_t extraFlags = 0, int ms = kLong) {
    return ZRNTCPClientOpen(&client, family_.flags | extraFlags, host_.c_str(), static_cast<int>(port()),
                            nullptr, ms);
  }
  int Accept(char* peer = nullptr, uint32_t* port = nullptr) {
    return ZRNTCPServerAccept(server_, 0, kLong, &accepted, peer, port);
  }
  // Both steps can run on one thread because the kernel completes the connection from the listen
  // queue before anyone accepts it. A failing ASSERT leaves only this function, not the calling
  // test.
  void Open() {
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(Accept(), 0);
  }
  uint32_t port() const { return server_[0].port; }
  const std::string& host() const { return host_; }
  ZRNListener* server() { return server_; }

  // Zeroed, so that the destructor can close them even if the test never connected or accepted.
  ZRNContext client{};
  ZRNContext accepted{};

 private:
  Family family_;
  // Members are destroyed after the destructor's body, so the directory is still there when the
  // listener inside it is closed. It must also stay ahead of host_, the path built from it.
  TempDir dir_{"zrntcp"};
  std::string host_;
  ZRNListener server_[1]{};
};

class SocketTest : public ::testing::Test {
 protected:
  // The first argument selects the bits to change and the second gives their values, so other
  // library flags stay as they were.
  void SetUp() override { ZRNLibSetFlags(kZRNLibNumericHost, kZRNLibNumericHost); }
};

// GetParam() is one row of kFamilies, so a TEST_P body below runs three times.
class FamilyTest : public SocketTest, public ::testing::WithParamInterface<Family> {};

TEST_P(FamilyTest, ConnectAcceptAndExchange) {
  Link link(GetParam());
  ASSERT_EQ(link.Connect(), 0);
  EXPECT_EQ(link.client.count, 1);
  // A local connection has no port number of its own, and the client context then shows 1.
  EXPECT_EQ(link.client.port, GetParam().flags == kZRNFamilyLocal ? 1u : link.port());
  EXPECT_STREQ(link.client.host, link.host().c_str());

  // Starts with a text no family expects, so a call that leaves the buffer alone is noticed.
  char peer[kZRNHostSize] = "x";
  uint32_t port = 0;
  ASSERT_EQ(link.Accept(peer, &port), 0);
  EXPECT_STREQ(peer, GetParam().peerText);
  EXPECT_STREQ(link.accepted.host, GetParam().peerText);
  // This is the port the listener is bound to, not the temporary port the client connects from.
  // With several listeners it tells which one took the connection.
  EXPECT_EQ(port, link.port());
  EXPECT_EQ(link.accepted.port, link.port());

  for (const ZRNContext* c : {&link.client, &link.accepted}) {
    EXPECT_GT(c->socket, 2);
    EXPECT_NE(fcntl(c->socket, F_GETFD) & FD_CLOEXEC, 0);
    // The connect ran with a time limit, yet the socket must come back in blocking mode unless the
    // caller asked otherwise.
    EXPECT_EQ(fcntl(c->socket, F_GETFL) & O_NONBLOCK, 0);
    if (GetParam().flags != kZRNFamilyLocal) {
      // Starts at 0, so a getsockopt that fails also fails the check. Local sockets are left out
      // because this is a TCP option.
      int nodelay = 0;
      socklen_t len = sizeof nodelay;
      getsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_NE(nodelay, 0);
    }
  }

  ASSERT_EQ(ZRNTCPIoSend(&link.client, 0, "ping", 4), 4);
  char buf[8] = {};
  // A stream may deliver fewer bytes than were sent in one call, so the full receive is used to
  // get exactly 4.
  ASSERT_EQ(ZRNTCPIoRecvFull(&link.accepted, 0, buf, 4, kLong), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(ZRNTCPIoSend(&link.accepted, 0, "pong!", 5), 5);
  ASSERT_EQ(ZRNTCPIoRecvFull(&link.client, 0, buf, 5, kLong), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");
}

TEST_P(FamilyTest, FullReceiveCollectsPieces) {
  Link link(GetParam());
  link.Open();
  constexpr int kPieces = 8;
  constexpr int kPiece = 1500;
  std::vector<char> sent(kPieces * kPiece);
  // The byte pattern repeats after 256 bytes, and 1500 is not a multiple of that, so pieces start
  // differently: piece 0 with 3, piece 1 with (1500 * 7 + 3) mod 256 = 7. A lost or swapped piece
  // therefore shows in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + 3);
  std::thread sender([&] {
    for (int i = 0; i < kPieces; ++i) {
      ZRNTCPIoSend(&link.client, 0, sent.data() + i * kPiece, kPiece);
      std::this_thread::sleep_for(2ms);  // makes the data arrive in pieces; the result does not depend on it
    }
  });
  std::vector<char> got(sent.size());
  // Must stay an EXPECT: an ASSERT would leave the test before the join, and destroying a running
  // std::thread ends the whole process.
  EXPECT_EQ(ZRNTCPIoRecvFull(&link.accepted, 0, got.data(), static_cast<int32_t>(got.size()), kLong),
            static_cast<int>(got.size()));
  sender.join();
  EXPECT_EQ(got, sent);
}

TEST_P(FamilyTest, ReceiveTimesOutThenSeesPeerClose) {
  Link link(GetParam());
  link.Open();
  char buf[16];
  const auto t0 = Clock::now();
  EXPECT_EQ(ZRNTCPIoRecv(&link.accepted, 0, buf, sizeof buf, 200), kZRNErrTimeout);
  EXPECT_GE(MsSince(t0), 195);
  // The full form has the same rule: with no data at all it ends at its limit with the time-out
  // code.
  EXPECT_EQ(ZRNTCPIoRecvFull(&link.accepted, 0, buf, sizeof buf, 100), kZRNErrTimeout);

  ASSERT_EQ(ZRNTCPIoClose(&link.client, 0), 0);
  EXPECT_EQ(link.client.socket, 0);
  // The end of the stream is reported as an error code of its own, not as 0 bytes, and it stays
  // visible: the call without a limit below must return at once too.
  EXPECT_EQ(ZRNTCPIoRecv(&link.accepted, 0, buf, sizeof buf, kLong), kZRNErrPeerClosed);
  EXPECT_EQ(ZRNTCPIoRecvWait(&link.accepted, 0, buf, sizeof buf), kZRNErrPeerClosed);
  EXPECT_GT(link.accepted.socket, 0);  // the socket stays until the caller closes it
}

TEST_P(FamilyTest, PeerClosingMidwayEndsFullReceive) {
  Link link(GetParam());
  link.Open();
  ASSERT_EQ(ZRNTCPIoSend(&link.client, 0, "half", 4), 4);
  ASSERT_EQ(ZRNTCPIoClose(&link.client, 0), 0);
  char buf[8];
  // Four of the eight bytes did arrive, but the result is the error and not a count of 4. A caller
  // of the full form gets the whole size or a negative code.
  EXPECT_EQ(ZRNTCPIoRecvFull(&link.accepted, 0, buf, 8, kLong), kZRNErrPeerClosed);
}

TEST_P(FamilyTest, SendToClosedPeerFailsWithoutSignal) {
  Link link(GetParam());
  link.Open();
  ASSERT_EQ(ZRNTCPIoClose(&link.accepted, 0), 0);
  char buf[4];
  // Waits until the close has reached the client, so the sends below really go to a closed peer.
  EXPECT_EQ(ZRNTCPIoRecv(&link.client, 0, buf, sizeof buf, kLong), kZRNErrPeerClosed);
  int r = 0;
  const auto t0 = Clock::now();
  // The first sends may still succeed, because the kernel accepts the data before it learns that
  // the peer refuses it. The loop therefore repeats until one fails, at most for kLong. A
  // broken-pipe signal would end the test process here.
  while ((r = ZRNTCPIoSend(&link.client, 0, "data", 4)) >= 0 && MsSince(t0) < kLong) {
    std::this_thread::sleep_for(5ms);
  }
  // Which of the two codes comes up depends on the family and on timing, so both are accepted.
  EXPECT_TRUE(r == -10054 || r == -10053) << r;
}

// The row's name becomes part of the test name, which may hold only letters, digits and
// underscores and must be unique in the suite.
INSTANTIATE_TEST_SUITE_P(All, FamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTest, ConnectToClosedPortIsRefused) {
  struct Case {
    uint32_t flags;
    const char* host;
    int family;
    int ms;
  };
  // Both families are tried with a time limit and with 0, and the outcome must be the same.
  const Case cases[] = {
      {kZRNFamilyIPv4, "127.0.0.1", AF_INET, 1000},
      {kZRNFamilyIPv4, "127.0.0.1", AF_INET, 0},
      {kZRNFamilyIPv6, "::1", AF_INET6, 1000},
      {kZRNFamilyIPv6, "::1", AF_INET6, 0},
  };
  for (const Case& c : cases) {
    PortHold hold(c.family);  // bound, never listening: the connection is reset
    ZRNContext ctx{};
    EXPECT_EQ(ZRNTCPClientOpen(&ctx, c.flags, c.host, static_cast<int>(hold.port()), nullptr, c.ms), -10061)
        << c.host << " ms " << c.ms;
    EXPECT_EQ(ctx.socket, 0);
    EXPECT_EQ(ZRNLibLastError(), 10061);
    // A result of -1 is turned into the negated last error, here 10061 to -10061. Other values
    // pass through unchanged, as the ZRNLibState test shows.
    EXPECT_EQ(ZRNLibResult(-1), -10061);

    // With kZRNKeepOnFail the error is the same but the socket stays in the context, and the
    // caller then has to close it.
    EXPECT_EQ(ZRNTCPClientOpen(&ctx, c.flags | kZRNKeepOnFail, c.host, static_cast<int>(hold.port()),
                               nullptr, c.ms),
              -10061);
    EXPECT_GT(ctx.socket, 0);
    EXPECT_EQ(ZRNTCPIoClose(&ctx, 0), 0);

    // Not waiting may leave the outcome open, but never reads as connected.
    const int r = ZRNTCPClientOpen(&ctx, c.flags | kZRNNonBlocking, c.host,
                                   static_cast<int>(hold.port()), nullptr, 1000);
    EXPECT_TRUE(r == -10061 || r == kZRNErrConnFailed) << r;
    EXPECT_EQ(ctx.socket, 0);

    // The bare form packs family and port into one word, the family in the upper 16 bits. A port
    // is at most 65535, so it never reaches into them.
    EXPECT_EQ(ZRNTCPClientSockOpen(c.host, (c.flags << 16) | hold.port(), nullptr, c.ms), -10061);
  }
}

TEST_F(SocketTest, LocalConnectWithoutListenerFails) {
  TempDir dir{"zrntcp"};
  const std::string path = (dir.path() / "none.sock").string();
  ZRNContext ctx{};
  // The directory is new, so nothing can exist at this path. Only a negative result is required,
  // not a certain code.
  EXPECT_LT(ZRNTCPClientOpen(&ctx, kZRNFamilyLocal, path.c_str(), 0, nullptr, 500), 0);
  EXPECT_EQ(ctx.socket, 0);
}

TEST_F(SocketTest, UnansweredConnectTimesOut) {
  // A listener whose queue is full drops further connection requests, so the
  // client hears nothing.
  PortHold hold(AF_INET);
  ZRNListener server[1];
  const uint32_t port = hold.port();
  // The queue length is 1, so a few clients that nobody accepts are enough to fill it.
  ASSERT_EQ(ZRNTCPServerListen(server, kZRNFamilyIPv4, "127.0.0.1", 1, 1, &port), 0);
  std::vector<ZRNContext> clients(8);
  int timeouts = 0;
  int notAtOnce = 0;
  // The first clients connect and fill the queue; the first one that times out ends the loop. If
  // all eight connected, both counters would stay 0 and the checks below would fail.
  for (ZRNContext& c : clients) {
    const auto t0 = Clock::now();
    const int r = ZRNTCPClientOpen(&c, kZRNFamilyIPv4, "127.0.0.1", static_cast<int>(port), nullptr, 150);
    if (r == kZRNErrTimeout) {
      ++timeouts;
      EXPECT_GE(MsSince(t0), 145);
      EXPECT_EQ(c.socket, 0);
      ZRNContext nb{};
      // Tried while the queue is still full. Without waiting, an undecided connect counts as
      // failed, even though a limit of 1000 ms was given.
      EXPECT_EQ(ZRNTCPClientOpen(&nb, kZRNFamilyIPv4 | kZRNNonBlocking, "127.0.0.1",
                                 static_cast<int>(port), nullptr, 1000),
                kZRNErrConnFailed);
      ++notAtOnce;
      break;
    }
    ASSERT_EQ(r, 0);
  }
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(notAtOnce, 1);
  // Includes the contexts the loop never reached; they hold no socket, so closing them does
  // nothing.
  for (ZRNContext& c : clients) ZRNTCPIoClose(&c, 0);
  ZRNTCPServerClose(server);
}

TEST_F(SocketTest, UnknownHostGivesLookUpError) {
  ZRNContext ctx{};
  // The .invalid domain is reserved and never resolves. The code depends on how the resolver
  // fails, so the four values from -11004 to -11001 are accepted.
  const int r = ZRNTCPClientOpen(&ctx, kZRNFamilyIPv4, "no-such-host.invalid", 5000, nullptr, 500);
  EXPECT_LE(r, -11001);
  EXPECT_GE(r, -11004);
  EXPECT_EQ(ctx.socket, 0);
}

TEST_F(SocketTest, TwoPortsAcceptReportsThePortUsed) {
  PortHold h0(AF_INET), h1(AF_INET);
  ZRNListener server[2];
  ASSERT_EQ(ZRNTCPServerListenPorts(server, kZRNFamilyIPv4, "127.0.0.1", 4, h0.port(), h1.port(), 0), 0);
  // The count in the first element tells later calls how many listeners the array has.
  EXPECT_EQ(server[0].count, 2);
  EXPECT_EQ(server[1].port, h1.port());

  ZRNContext c1{}, c0{}, acc{};
  uint32_t port = 0;
  // Only the second port gets a connection, so the accept has to look beyond the first listener.
  ASSERT_EQ(ZRNTCPClientOpen(&c1, kZRNFamilyIPv4, "127.0.0.1", static_cast<int>(h1.port()), nullptr, kLong), 0);
  ASSERT_EQ(ZRNTCPServerAccept(server, 0, kLong, &acc, nullptr, &port), 0);
  EXPECT_EQ(port, h1.port());
  EXPECT_EQ(acc.port, h1.port());
  ZRNTCPIoClose(&acc, 0);

  // Both ready: the first in array order is served first.
  ASSERT_EQ(ZRNTCPClientOpen(&c1, kZRNFamilyIPv4, "127.0.0.1", static_cast<int>(h1.port()), nullptr, kLong), 0);
  ASSERT_EQ(ZRNTCPClientOpen(&c0, kZRNFamilyIPv4, "127.0.0.1", static_cast<int>(h0.port()), nullptr, kLong), 0);
  // Waits for each listener by itself, so both connections are surely pending before the order is
  // tested. The copy has a count of 1; passing server itself would return as soon as either was
  // ready.
  for (ZRNListener& one : server) {
    ZRNListener single[1] = {{0, 1, one.port, one.socket}};
    ASSERT_EQ(ZRNLibSelect(single, 0, kLong), 0);
  }
  ASSERT_EQ(ZRNTCPServerAccept(server, 0, kLong, &acc, nullptr, &port), 0);
  EXPECT_EQ(port, h0.port());
  ZRNTCPIoClose(&acc, 0);
  ASSERT_EQ(ZRNTCPServerAccept(server, 0, kLong, &acc, nullptr, &port), 0);
  EXPECT_EQ(port, h1.port());
  ZRNTCPIoClose(&acc, 0);

  // Nothing pending: a blocking server waits out the limit, a non-blocking
  // one asked not to wait still looks for 1 ms.
  const auto t0 = Clock::now();
  // For accept, 1 means that no connection came within the limit, and 0 means that one was
  // accepted.
  EXPECT_EQ(ZRNTCPServerAccept(server, 0, 100, &acc, nullptr, &port), 1);
  EXPECT_GE(MsSince(t0), 95);
  server[0].flags |= kZRNNonBlocking;
  EXPECT_EQ(ZRNTCPServerAccept(server, 0, 0, &acc, nullptr, &port), 1);
  EXPECT_EQ(acc.socket, 0);

  ZRNTCPIoClose(&c0, 0);
  ZRNTCPIoClose(&c1, 0);
  EXPECT_EQ(ZRNTCPServerClose(server), 0);
  // The first close cleared the listeners, so the second finds nothing to close.
  EXPECT_EQ(ZRNTCPServerClose(server), kZRNErrNoSocket);
}

TEST_F(SocketTest, ListenerSocketOptions) {
  PortHold h6(AF_INET6);
  const uint32_t port = h6.port();
  ZRNListener server[1];
  // No address and a queue length of 0 are given, and the connect to ::1 below must still succeed.
  ASSERT_EQ(ZRNTCPServerListen(server, kZRNFamilyIPv6, nullptr, 0, 1, &port), 0);
  int v = 0;
  socklen_t len = sizeof v;
  // An IPv6-only listener leaves the same port number free for an IPv4 listener.
  getsockopt(server[0].socket, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(server[0].socket, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_EQ(v, 1);
  EXPECT_NE(fcntl(server[0].socket, F_GETFD) & FD_CLOEXEC, 0);
  ZRNContext c{};
  ASSERT_EQ(ZRNTCPClientOpen(&c, kZRNFamilyIPv6, "::1", static_cast<int>(port), nullptr, kLong), 0);
  ZRNContext acc{};
  EXPECT_EQ(ZRNTCPServerAccept(server, 0, kLong, &acc, nullptr, nullptr), 0);
  ZRNTCPIoClose(&acc, 0);
  ZRNTCPIoClose(&c, 0);
  ZRNTCPServerClose(server);

  // Address reuse lets a port be listened on again while its last
  // connection is still in TIME_WAIT.
  Link link(kFamilies[0]);
  link.Open();
  // Noted while the link is still open, to listen on the same port again further down.
  const uint32_t again = link.port();
  ZRNTCPIoClose(&link.accepted, 0);  // the server side closes first and keeps TIME_WAIT
  char buf[4];
  // The client must see the server's close before it closes itself. TIME_WAIT stays with the side
  // that closes first, and the test needs it on the listening port.
  EXPECT_EQ(ZRNTCPIoRecv(&link.client, 0, buf, sizeof buf, kLong), kZRNErrPeerClosed);
  ZRNTCPIoClose(&link.client, 0);
  // The old listener has to go before the port is opened again. The link's destructor will close
  // it a second time, which has no effect.
  ZRNTCPServerClose(link.server());
  ZRNListener reopened[1];
  EXPECT_EQ(ZRNTCPServerListen(reopened, kZRNFamilyIPv4, "127.0.0.1", 4, 1, &again), 0);
  ZRNTCPServerClose(reopened);
}

TEST_F(SocketTest, FailedListenLeavesNothingOpen) {
  PortHold h0(AF_INET);
  ZRNListener busy[1];
  const uint32_t p0 = h0.port();
  ASSERT_EQ(ZRNTCPServerListen(busy, kZRNFamilyIPv4, "127.0.0.1", 4, 1, &p0), 0);
  PortHold h1(AF_INET);
  ZRNListener server[2];
  // The order matters: the free port comes first, so one listener is already open when the busy
  // port fails, and the call has to close it again.
  const uint32_t ports[] = {h1.port(), p0};
  EXPECT_EQ(ZRNTCPServerListen(server, kZRNFamilyIPv4, "127.0.0.1", 4, 2, ports), -10048);
  EXPECT_EQ(server[0].socket, 0);
  EXPECT_EQ(server[1].socket, 0);
  const uint32_t zero = 0;
  // Port 0 without a service name gives no port to listen on, and the unknown service below leads
  // to the same -1. A count of 0 has a code of its own.
  EXPECT_EQ(ZRNTCPServerListen(server, kZRNFamilyIPv4, "127.0.0.1", 4, 1, &zero), -1);
  EXPECT_EQ(ZRNTCPServerListenOne(server, kZRNFamilyIPv4, "127.0.0.1", 0, "no-such-service", 4), -1);
  EXPECT_EQ(ZRNTCPServerListen(server, kZRNFamilyIPv4, "127.0.0.1", 4, 0, ports), kZRNErrBadSize);
  ZRNTCPServerClose(busy);
}

TEST_F(SocketTest, ContextsWaitedOnTogether) {
  Link a(kFamilies[0]);
  // A different family from the first link, so the peer's address text tells which connection a
  // record came from.
  Link b(kFamilies[1]);
  a.Open();
  b.Open();
  // These are copies that share their sockets with the two links. The links close them, so the
  // array must not be closed as well.
  ZRNContext both[2] = {a.accepted, b.accepted};
  both[0].count = 2;
  char buf[16];
  char peer[kZRNHostSize];
  uint32_t port = 0;

  EXPECT_EQ(ZRNLibSelect(both, kZRNSelectContexts, 100), kZRNErrTimeout);
  EXPECT_EQ(ZRNTCPIoRecvFrom(both, 0, buf, sizeof buf, peer, &port, 100), kZRNErrTimeout);
  // Idle connections have room to send, so both are writable, and the result is the index of the
  // first.
  EXPECT_EQ(ZRNLibSelect(both, kZRNSelectContexts | kZRNSelectWritable, 100), 0);

  ASSERT_EQ(ZRNTCPIoSend(&b.client, 0, "from-b", 6), 6);
  // The result is the index of the ready context, here 1 for the second link.
  EXPECT_EQ(ZRNLibSelect(both, kZRNSelectContexts, kLong), 1);
  ASSERT_EQ(ZRNTCPIoRecvFullFrom(both, 0, buf, 6, peer, &port, kLong), 6);
  EXPECT_EQ(std::string(buf, 6), "from-b");
  EXPECT_STREQ(peer, "0::1");
  EXPECT_EQ(port, b.port());

  // Both ready: array order.
  ASSERT_EQ(ZRNTCPIoSend(&b.client, 0, "b", 1), 1);
  ASSERT_EQ(ZRNTCPIoSend(&a.client, 0, "a", 1), 1);
  // Copied from the link and not from both[0], whose count of 2 would make the select look at the
  // second connection too. Both waits make sure that the two bytes have arrived before the order
  // is checked.
  ZRNContext onlyA = a.accepted;
  ASSERT_EQ(ZRNLibSelect(&onlyA, kZRNSelectContexts, kLong), 0);
  ZRNContext onlyB = b.accepted;
  ASSERT_EQ(ZRNLibSelect(&onlyB, kZRNSelectContexts, kLong), 0);
  // Takes a single byte, which empties the first connection, so the next call can only find the
  // second.
  ASSERT_EQ(ZRNTCPIoRecvFrom(both, 0, buf, 1, peer, &port, kLong), 1);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_STREQ(peer, "127.0.0.1");
  ASSERT_EQ(ZRNTCPIoRecvFromWait(both, 0, buf, 1, peer, &port), 1);
  EXPECT_EQ(buf[0], 'b');
}

TEST_F(SocketTest, CloseFromAnotherThreadEndsWaits) {
  Link link(kFamilies[0]);
  link.Open();
  // This wait and the accept below have no time limit; only the close from the main thread can end
  // them.
  auto receiver = std::async(std::launch::async, [&] {
    char buf[8];
    return ZRNTCPIoRecvWait(&link.accepted, 0, buf, sizeof buf);
  });
  ZRNListener* server = link.server();
  auto acceptor = std::async(std::launch::async, [server] {
    ZRNContext c;
    return ZRNTCPServerAcceptWait(server, 0, &c, nullptr);
  });
  std::this_thread::sleep_for(50ms);  // let both start waiting; the results hold either way
  EXPECT_EQ(ZRNTCPIoClose(&link.accepted, 0), 0);
  EXPECT_EQ(ZRNTCPServerClose(server), 0);
  // Checked before get(), which would block without any limit if the close had not ended the wait.
  ASSERT_EQ(receiver.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(acceptor.wait_for(3s), std::future_status::ready);
  const int r = receiver.get();
  // The code depends on whether the receive was already waiting when the socket was shut down or
  // started only after the context had been cleared.
  EXPECT_TRUE(r == kZRNErrPeerClosed || r == kZRNErrNoSocket) << r;
  const int a = acceptor.get();
  EXPECT_NE(a, 0);
  EXPECT_EQ(link.accepted.socket, 0);
}

TEST_F(SocketTest, SocketInUseIsReleasedByItsLastUser) {
  Link link(kFamilies[0]);
  link.Open();
  // Kept because the close sets the context's field to 0, while the checks below still need the
  // number.
  const int fd = link.accepted.socket;
  {
    // While this object lives, the socket counts as in use. A close then shuts the connection down
    // but leaves the descriptor open, because a freed number could be given to another socket
    // while this user still works with it.
    zrn_internal::SocketUse use;
    ASSERT_EQ(use.Add(link.accepted.socket), fd);
    ASSERT_EQ(ZRNTCPIoClose(&link.accepted, 0), 0);
    EXPECT_EQ(link.accepted.socket, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // shut down, but the number is still taken
    char buf[4];
    EXPECT_EQ(ZRNTCPIoRecv(&link.accepted, 0, buf, sizeof buf, 100), kZRNErrNoSocket);
  }
  // The end of the block above dropped the last use, and that released the descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Users mark the socket while a close races with them: the number is never
// released under a user, and it is released once the last user is done.
TEST_F(SocketTest, CloseRacingWithUsersReleasesOnceAfterTheLast) {
  // The outcome of a race varies from run to run, so it is repeated with a new connection each
  // time.
  for (int round = 0; round < 50; ++round) {
    Link link(kFamilies[0]);
    link.Open();
    const int fd = link.accepted.socket;
    std::atomic<bool> go{false};
    std::atomic<int> heldWhileClosed{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          zrn_internal::SocketUse use;
          // Once the close has cleared the context, this returns no usable number and the thread
          // ends. Until then a use is taken and dropped in each pass, so the close can fall
          // before, inside or after one.
          const int got = use.Add(link.accepted.socket);
          if (got <= 0) break;
          if (fcntl(got, F_GETFD) == -1) heldWhileClosed.fetch_add(1);
          // Data on the wire is read at once; none waits out its time.
          char buf[4];
          ZRNTCPIoRecv(&link.accepted, 0, buf, sizeof buf, 1);
        }
      });
    }
    go.store(true);
    std::this_thread::yield();
    ASSERT_EQ(ZRNTCPIoClose(&link.accepted, 0), 0);
    // The last user may be the one that releases the descriptor, so it can be checked only after
    // all threads have ended.
    for (std::thread& t : users) t.join();
    EXPECT_EQ(heldWhileClosed.load(), 0) << "round " << round;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "round " << round;
    EXPECT_EQ(ZRNTCPIoClose(&link.accepted, 0), kZRNErrNoSocket);
  }
}

TEST_F(SocketTest, NoSocketOrBadSize) {
  // A zeroed context stands for one that was never opened. The calls must notice this first and
  // return, without using the other arguments.
  ZRNContext none{};
  char buf[4];
  EXPECT_EQ(ZRNTCPIoRecv(&none, 0, buf, 4, 10), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPIoRecvFull(&none, 0, buf, 4, 10), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPIoSend(&none, 0, buf, 4), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPIoShutdown(&none, 0), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPIoClose(&none, 0), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPIoGetSocket(&none, nullptr, nullptr, nullptr), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPClientConnect(&none, 0, "127.0.0.1", 80, 10), kZRNErrNoSocket);
  EXPECT_EQ(ZRNOptionsKeepAlive(&none, 1), kZRNErrNoSocket);
  EXPECT_EQ(ZRNLibSelect(&none, kZRNSelectContexts, 10), kZRNErrNoSocket);
  ZRNListener noListener[1]{};
  EXPECT_EQ(ZRNTCPServerClose(noListener), kZRNErrNoSocket);
  EXPECT_EQ(ZRNTCPServerAccept(noListener, 0, 10, &none, nullptr, nullptr), kZRNErrNoSocket);

  Link link(kFamilies[0]);
  link.Open();
  // A receive of 0 bytes is refused like a negative size, so a result of 0 cannot be confused with
  // anything else.
  EXPECT_EQ(ZRNTCPIoRecv(&link.accepted, 0, buf, 0, 10), kZRNErrBadSize);
  EXPECT_EQ(ZRNTCPIoRecvFull(&link.accepted, 0, buf, -1, 10), kZRNErrBadSize);
  EXPECT_EQ(ZRNTCPIoSend(&link.accepted, 0, buf, -1), kZRNErrBadSize);
  EXPECT_EQ(ZRNOptionsRecvBuffer(&link.accepted, -1), kZRNErrBadSize);
  // A host that is too long is refused here, whereas ZRNTCPIoFromSocket cuts it to fit.
  const std::string longHost(300, 'h');
  EXPECT_EQ(ZRNTCPClientSocket(&none, kZRNFamilyIPv4, longHost.c_str()), kZRNErrBadSize);
}

TEST_F(SocketTest, OptionsApply) {
  Link link(kFamilies[0]);
  link.Open();
  ZRNContext& c = link.accepted;
  EXPECT_EQ(ZRNOptionsRecvBuffer(&c, 65536), 0);
  EXPECT_EQ(ZRNOptionsSendBuffer(&c, 65536), 0);
  EXPECT_EQ(ZRNOptionsRecvTimeout(&c, 1500), 0);
  EXPECT_EQ(ZRNOptionsSendTimeout(&c, 1500), 0);
  EXPECT_EQ(ZRNOptionsKeepAlive(&c, 1), 0);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(c.socket, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  EXPECT_NE(on, 0);
  timeval tv{};
  // getsockopt has overwritten len with the size of the int, so it must be set again for the
  // larger struct.
  len = sizeof tv;
  getsockopt(c.socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  // 1500 ms is split into 1 second and 500000 microseconds.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  // A non-blocking socket still waits out a receive's limit.
  EXPECT_EQ(ZRNOptionsNonBlocking(&c, 1), 0);
  EXPECT_NE(fcntl(c.socket, F_GETFL) & O_NONBLOCK, 0);
  char buf[4];
  EXPECT_EQ(ZRNTCPIoRecv(&c, 0, buf, sizeof buf, 100), kZRNErrTimeout);
  // The form that takes a bare socket undoes what the form taking a context has set; both act on
  // the same descriptor.
  EXPECT_EQ(ZRNOptionsSockNonBlocking(c.socket, 0), 0);
  EXPECT_EQ(fcntl(c.socket, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(ZRNOptionsSockKeepAlive(c.socket, 0), 0);

  // A blocking send whose time-out runs out while the peer reads nothing.
  ASSERT_EQ(ZRNOptionsSendBuffer(&link.client, 4096), 0);
  ASSERT_EQ(ZRNOptionsSendTimeout(&link.client, 100), 0);
  std::vector<char> chunk(64 * 1024, 'z');
  int r = 0;
  // Offers at most 1000 * 65536 bytes, about 62 MiB and far more than the buffers hold, so a send
  // must time out well before the loop ends.
  for (int i = 0; i < 1000 && r >= 0; ++i) r = ZRNTCPIoSend(&link.client, 0, chunk.data(), 65536);
  EXPECT_EQ(r, -10060);
}

TEST_F(SocketTest, BareSocketForms) {
  PortHold hold(AF_INET);
  // Family in the upper half, port in the lower half, the same packing for the listening and the
  // connecting call.
  const uint32_t fp = (kZRNFamilyIPv4 << 16) | hold.port();
  const int listener = ZRNTCPServerSockListen("127.0.0.1", fp, nullptr, 4);
  ASSERT_GT(listener, 2);
  EXPECT_EQ(ZRNTCPServerSockAccept(listener, 0, 50, nullptr), 1);
  const int client = ZRNTCPClientSockOpen("127.0.0.1", fp, nullptr, kLong);
  ASSERT_GT(client, 2);
  char peer[kZRNHostSize];
  // Has no time limit, but the connect above has succeeded, so a connection is already pending.
  const int server = ZRNTCPServerSockAcceptWait(listener, peer);
  ASSERT_GT(server, 2);
  EXPECT_STREQ(peer, "127.0.0.1");

  EXPECT_EQ(ZRNTCPIoSockSend(client, "abc", 3), 3);
  // Zeroed and one byte longer than the text, so the three received bytes end in a zero for the
  // string comparison.
  char buf[4] = {};
  EXPECT_EQ(ZRNTCPIoSockRecvFull(server, buf, 3, kLong), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ZRNTCPIoSockRecv(server, buf, 3, 50), kZRNErrTimeout);
  // A shutdown lets the other side see the end of the stream but keeps the descriptor, which still
  // has to be closed below.
  EXPECT_EQ(ZRNTCPIoSockShutdown(client, 2), 0);
  EXPECT_EQ(ZRNTCPIoSockRecvWait(server, buf, 3), kZRNErrPeerClosed);
  EXPECT_EQ(ZRNTCPIoSockClose(server), 0);
  EXPECT_EQ(ZRNTCPIoSockClose(client), 0);
  EXPECT_EQ(ZRNTCPServerSockClose(listener), 0);
  EXPECT_EQ(ZRNTCPIoSockClose(0), kZRNErrNoSocket);
}

TEST_F(SocketTest, NeverHandsOutStandardStreamNumbers) {
  Link link(kFamilies[0]);
  // Keeps standard input under a number of 3 or higher. Closing it then makes 0 the lowest free
  // number, the one the system would give to the next socket.
  const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ::close(STDIN_FILENO);
  ZRNContext c{};
  // The results are only stored here, so that standard input is restored before a failed ASSERT
  // can leave the test.
  const int r = link.Connect();
  const int a = link.Accept();
  dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(a, 0);
  // A socket numbered 0 would also look like "no socket" in a context.
  EXPECT_GT(link.client.socket, 2);
  EXPECT_GT(link.accepted.socket, 2);
  (void)c;
}

TEST_F(SocketTest, GetSocketAndFromSocket) {
  ZRNContext c;
  // The number is only stored and no such socket is opened, so this context is never closed.
  ASSERT_EQ(ZRNTCPIoFromSocket(&c, 42, 5000, "peer-host"), 0);
  EXPECT_EQ(c.count, 1);
  int32_t s1 = 0, s2 = 0;
  char host[kZRNHostSize];
  EXPECT_EQ(ZRNTCPIoGetSocket(&c, &s1, &s2, host), 42);
  EXPECT_EQ(s1, 42);
  EXPECT_EQ(s2, 42);
  EXPECT_STREQ(host, "peer-host");
  const std::string longHost(400, 'x');
  ASSERT_EQ(ZRNTCPIoFromSocket(&c, 42, 5000, longHost.c_str()), 0);
  // The long name is cut, leaving the last place in the field for the terminating zero.
  EXPECT_EQ(std::strlen(c.host), static_cast<std::size_t>(kZRNHostSize - 1));
}

TEST(ZRNLibAddress, TextForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The text form writes the first and the last group in full and shortens only the first run of
  // zeros between them, even if a later run is longer: 1:0:0:2:0:0:0:3 becomes 1::2:0:0:0:3. A
  // single inner zero is shortened too, and letters come out in lower case.
  const Case v6[] = {
      {"::1", "0::1"},
      {"0::1", "0::1"},
      {"fe80:0:0:0:1:2:3:4", "fe80::1:2:3:4"},
      {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},
      {"::", "0::0"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"a:0:b:c:d:e:f:ABCD", "a::b:c:d:e:f:abcd"},
      {"fe80::", "fe80::0"},
  };
  for (const Case& c : v6) {
    uint8_t raw[16];
    ASSERT_EQ(ZRNLibTextToAddr(kZRNAfIPv6, c.text, raw), 1) << c.text;
    char text[64];
    EXPECT_STREQ(ZRNLibAddrToText(kZRNAfIPv6, raw, text, sizeof text), c.canonical) << c.text;
    uint8_t again[16];
    // The canonical text must read back to the same 16 bytes, so nothing is lost in the shortened
    // form.
    ASSERT_EQ(ZRNLibTextToAddr(kZRNAfIPv6, text, again), 1);
    EXPECT_EQ(std::memcmp(raw, again, 16), 0);
  }
  // Among the refused texts are seven groups without a double colon, nine groups, two double
  // colons, and a group of five digits.
  const char* badV6[] = {"", ":", ":::", "1::2::3", "12345::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
                         "g::1", "1:", "1.2.3.4"};
  for (const char* t : badV6) {
    uint8_t raw[16];
    EXPECT_EQ(ZRNLibTextToAddr(kZRNAfIPv6, t, raw), kZRNErrBadSize) << t;
  }

  uint8_t v4[4];
  ASSERT_EQ(ZRNLibTextToAddr(kZRNAfIPv4, "192.168.10.255", v4), 1);
  char text[16];
  EXPECT_STREQ(ZRNLibAddrToText(kZRNAfIPv4, v4, text, sizeof text), "192.168.10.255");
  // Eight bytes hold seven characters and the terminating zero, which is exactly "192.168".
  EXPECT_STREQ(ZRNLibAddrToText(kZRNAfIPv4, v4, text, 8), "192.168");  // cut, never overrun
  for (const char* t : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 "}) {
    EXPECT_EQ(ZRNLibTextToAddr(kZRNAfIPv4, t, v4), kZRNErrBadSize) << t;
  }

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(ZRNLibTextToSockAddr(kZRNAfIPv6, "fe80::1:2:3:4", reinterpret_cast<sockaddr*>(&in6)), 1);
  char buf[kZRNHostSize];
  EXPECT_STREQ(ZRNLibSockAddrToText(kZRNAfIPv6, reinterpret_cast<sockaddr*>(&in6), buf, sizeof buf),
               "fe80::1:2:3:4");
}

TEST_F(SocketTest, PeerNameOfIPv6GivesRawAddress) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(ZRNLibTextToAddr(kZRNAfIPv6, "fe80:0:0:0:1:2:3:4", &in6.sin6_addr), 1);
  char text[kZRNHostSize];
  uint8_t raw[16];
  EXPECT_STREQ(ZRNLibPeerName(text, raw, reinterpret_cast<sockaddr*>(&in6)), "fe80::1:2:3:4");
  EXPECT_EQ(std::memcmp(raw, &in6.sin6_addr, 16), 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The address is written in host order and converted: the bytes 0a 00 00 01 read as 10.0.0.1.
  in.sin_addr.s_addr = htonl(0x0a000001);
  EXPECT_STREQ(ZRNLibPeerName(text, raw, reinterpret_cast<sockaddr*>(&in)), "10.0.0.1");
  // The IPv6 call left 0xfe here, so a 0 shows that the IPv4 call wrote to the raw address instead
  // of leaving the old one.
  EXPECT_EQ(raw[0], 0);
}

TEST_F(SocketTest, LookUps) {
  EXPECT_EQ(ZRNLibServicePort("http", kZRNProtoTcp), 80);
  EXPECT_EQ(ZRNLibServicePort("", kZRNProtoTcp), -1);
  EXPECT_EQ(ZRNLibServicePort(nullptr, kZRNProtoTcp), -1);
  EXPECT_EQ(ZRNLibServicePort("no-such-service", kZRNProtoTcp), -1);

  sockaddr_storage addr;
  int32_t len = 0, family = 0, type = 0, proto = 0;
  // On success the result is the port itself, here 5000, and the address details come back through
  // the pointers.
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyIPv4, "127.0.0.1", 5000, nullptr, kZRNTypeStream, &addr, &len,
                              &family, &type, &proto),
            5000);
  EXPECT_EQ(family, AF_INET);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(type, SOCK_STREAM);
  // A port of -1 leaves the choice to the service name, so "http" gives 80. With neither of them,
  // as in the call after this one, the result is -1.
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyIPv6, "::1", -1, "http", kZRNTypeStream, &addr, &len, &family,
                              &type, &proto),
            80);
  EXPECT_EQ(family, AF_INET6);
  EXPECT_EQ(len, 28);
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyIPv4, "127.0.0.1", -1, nullptr, kZRNTypeStream, &addr, &len,
                              &family, &type, &proto),
            -1);
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyLocal, "/tmp/x.sock", 0, nullptr, 0, &addr, &len, &family, &type,
                              &proto),
            0);
  EXPECT_EQ(family, AF_UNIX);
  // The full size of the Linux local address, 2 bytes of family and 108 of path, however short the
  // path is. The path of 200 characters below cannot fit and is refused.
  EXPECT_EQ(len, 110);
  EXPECT_EQ(type, 3);
  const std::string longPath(200, 'p');
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyLocal, longPath.c_str(), 0, nullptr, 1, &addr, &len, &family,
                              &type, &proto),
            kZRNErrBadSize);
  EXPECT_EQ(ZRNLibGetAddrInfo(kZRNFamilyLocal, "", 0, nullptr, 1, &addr, &len, &family, &type, &proto),
            kZRNErrBadSize);
}

TEST(ZRNLibState, FlagsResultAndStartup) {
  const uint32_t before = ZRNLibGetFlags();
  // Bits 0 and 1 are cleared and bit 1 is set; the rest of the word is kept. The result is the new
  // value, not the old one.
  EXPECT_EQ(ZRNLibSetFlags(0x3, 0x2), (before & ~0x3u) | 0x2u);
  EXPECT_EQ(ZRNLibSetFlags(0x3, 0x1) & 0x3, 0x1u);
  // A mask with all bits set puts the whole word back, so this test leaves no changed flags
  // behind.
  ZRNLibSetFlags(0xffffffff, before);
  EXPECT_EQ(ZRNLibResult(5), 5);
  EXPECT_EQ(ZRNLibResult(-138), -138);
  EXPECT_EQ(ZRNWinSockStartup22(), 0x0202);
  EXPECT_EQ(ZRNWinSockStartup(1, 1), 0x0101);
  // A request for version 3.0 is answered with 2.2, while the lower 1.1 above is granted as asked.
  EXPECT_EQ(ZRNWinSockStartup(3, 0), 0x0202);
  EXPECT_EQ(ZRNWinSockCleanup(), 0);
}

}  // namespace
