// The HSMS side of the library against a peer written here byte by byte on a
// socket of 127.0.0.1: the library is opened through its public interface
// (ZRSCommOpen, ZRSCommSendEx, the callbacks, ZRSCommClose) and the peer
// sends what a real peer may send, as fast as it likes: data right after
// Select.rsp, thousands of pipelined primaries, requests on a connection that
// it then drops.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "CommE2EUtil.h"
#include "FreePort.h"
#include "Loopback.h"
#include "WaitUntil.h"

namespace {

using namespace e2e;

constexpr auto kWait = 10s;
constexpr int32_t kDev = 1;

// SType values of the frames the peer writes and reads.
constexpr uint8_t kData = 0;
constexpr uint8_t kSelectReq = 1;
constexpr uint8_t kSelectRsp = 2;
constexpr uint8_t kDeselectReq = 3;
constexpr uint8_t kDeselectRsp = 4;
constexpr uint8_t kLinktestReq = 5;
constexpr uint8_t kLinktestRsp = 6;
constexpr uint8_t kSeparateReq = 9;

struct Frame {
  uint16_t devid = 0;
  uint8_t byte2 = 0;  // stream (with the W-bit) of a data message
  uint8_t byte3 = 0;  // function, or the status of a response
  uint8_t ptype = 0;
  uint8_t stype = 0;
  uint32_t sysbytes = 0;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> wire(const Frame& f) {
  const auto length = static_cast<uint32_t>(10 + f.body.size());
  std::vector<uint8_t> out = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length),
                              static_cast<uint8_t>(f.devid >> 8), static_cast<uint8_t>(f.devid),
                              f.byte2,                            f.byte3,
                              f.ptype,                            f.stype,
                              static_cast<uint8_t>(f.sysbytes >> 24),
                              static_cast<uint8_t>(f.sysbytes >> 16),
                              static_cast<uint8_t>(f.sysbytes >> 8),
                              static_cast<uint8_t>(f.sysbytes)};
  for (uint8_t b : f.body) out.push_back(b);
  return out;
}

Frame control(uint8_t stype, uint32_t sysbytes, uint16_t devid = 0xFFFF) {
  Frame f;
  f.devid = devid;
  f.stype = stype;
  f.sysbytes = sysbytes;
  return f;
}

Frame data(uint8_t stream, uint8_t function, uint32_t sysbytes) {
  Frame f;
  f.devid = kDev;
  f.byte2 = stream;
  f.byte3 = function;
  f.sysbytes = sysbytes;
  return f;
}

// The peer's end of one connection.
class Peer {
 public:
  Peer() = default;
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects to the library's listener, trying until it listens.
  bool connect(int port, std::chrono::milliseconds timeout = kWait) {
    if (!pelmora_test::waitUntil([&] { return (fd_ = pelmora_test::connectLoopback(port)) >= 0; }, timeout, 10ms)) {
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Takes the next connection of listener (a listening socket) within
  // timeout.
  bool accept(int listener, std::chrono::milliseconds timeout = kWait) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // Takes over a connection accepted elsewhere (-1: none).
  bool adopt(int fd) {
    close();
    fd_ = fd;
    return fd_ >= 0;
  }

  bool write(const std::vector<uint8_t>& bytes) { return pelmora_test::sendAll(fd_, bytes.data(), bytes.size()); }
  bool send(const Frame& f) { return write(wire(f)); }

  // The next frame within timeout; nothing when none came or the
  // connection ended.
  std::optional<Frame> read(std::chrono::milliseconds timeout = kWait) {
    uint8_t head[14];
    if (!readExactly(head, sizeof head, timeout)) return std::nullopt;
    const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                            (uint32_t{head[2]} << 8) | head[3];
    if (length < 10) return std::nullopt;
    Frame f;
    f.devid = static_cast<uint16_t>((head[4] << 8) | head[5]);
    f.byte2 = head[6];
    f.byte3 = head[7];
    f.ptype = head[8];
    f.stype = head[9];
    f.sysbytes = (uint32_t{head[10]} << 24) | (uint32_t{head[11]} << 16) |
                 (uint32_t{head[12]} << 8) | head[13];
    f.body.resize(length - 10);
    if (!f.body.empty() && !readExactly(f.body.data(), f.body.size(), timeout)) return std::nullopt;
    return f;
  }

  // Reads until a frame of stype arrives; every frame read before it is
  // kept in skipped.
  std::optional<Frame> readUntil(uint8_t stype, std::vector<Frame>* skipped = nullptr,
                                 std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto f = read(left);
      if (!f) return std::nullopt;
      if (f->stype == stype) return f;
      if (skipped != nullptr) skipped->push_back(*f);
    }
  }

  // Select.req, and its Select.rsp status (-1 when none came).
  int select(uint32_t sysbytes) {
    if (!send(control(kSelectReq, sysbytes))) return -1;
    const auto rsp = readUntil(kSelectRsp);
    return rsp && rsp->sysbytes == sysbytes ? rsp->byte3 : -1;
  }

 private:
  bool readExactly(uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// The library as the passive equipment (or the active host), answering
// every primary with the W-bit from its receive callback.
// Waits at most timeout for done() to hold.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds timeout = kWait) {
  return pelmora_test::waitUntil(done, timeout);
}

class HsmsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ASSERT_GT(port_, 0);
  }

  std::vector<std::string> keys(const std::vector<std::string>& extra) const {
    std::vector<std::string> k = {"DEVID=1", "T3=10",       "T6=5",       "T7=20",  "T8=5",
                                  "INTER0=20", "INTER1=100", "TRCDIR=.",   "QUEDIR=.",
                                  "TRCTOUT=2", "PORT=" + std::to_string(port_)};
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  }

  // Opens the equipment: passive, answering primaries with the W-bit.
  void openEquipment(const std::vector<std::string>& extra = {},
                     Endpoint::Responder responder = echoResponder, bool sendResults = false) {
    std::vector<std::string> k = keys(extra);
    k.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
    ASSERT_EQ(lib_.open(writeIni(dir_.path(), "equip.ini", "EQUIP", k), "EQUIP", std::move(responder),
                        sendResults),
              0);
  }

  std::string errorTrace(const char* name = "te0001e.trc") const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempDir dir_;
  int port_ = 0;
  Endpoint lib_;
};

// The session is selected before its Select.rsp can be read, and not
// selected any more before its Deselect.rsp can be read: a peer that sends
// S1F1 W the moment it reads Select.rsp status 0 is answered every time, and
// one that selects again the moment it reads Deselect.rsp is accepted.
TEST_F(HsmsPeerTest, DataRightAfterSelectRspIsAnsweredEveryRound) {
  openEquipment({"DEVMODE=0"});
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  constexpr int kRounds = 300;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t base = 0x10000u + static_cast<uint32_t>(round) * 4;
    ASSERT_EQ(peer.select(base), 0) << "round " << round;
    ASSERT_TRUE(peer.send(data(0x81, 1, base + 1)));
    std::vector<Frame> other;
    const auto reply = peer.readUntil(kData, &other);
    ASSERT_TRUE(reply) << "no S1F2 in round " << round;
    for (const Frame& f : other) ADD_FAILURE() << "round " << round << ": SType " << int(f.stype);
    EXPECT_EQ(reply->byte2, 1);
    EXPECT_EQ(reply->byte3, 2);
    EXPECT_EQ(reply->sysbytes, base + 1);
    answered += reply->byte3 == 2 && reply->sysbytes == base + 1 ? 1 : 0;
    ASSERT_TRUE(peer.send(control(kDeselectReq, base + 2)));
    const auto rsp = peer.readUntil(kDeselectRsp);
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->byte3, 0) << "round " << round;
  }
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(errorTrace().find("[ERROR]"), std::string::npos) << errorTrace();
}

// Answers queued for a connection that has ended are dropped, never written
// on the next one: a peer that leaves a burst of Linktest.req unanswered and
// separates, then connects again at once, reads on its new connection only
// the answers to what it sent there.
TEST_F(HsmsPeerTest, AnswersOwedToAnEndedConnectionNeverReachTheNextOne) {
  openEquipment({"QUEREC=4096"});
  constexpr int kRounds = 8;
  constexpr int kBurst = 1500;
  for (int round = 0; round < kRounds; ++round) {
    {
      Peer old;
      ASSERT_TRUE(old.connect(port_)) << "round " << round;
      ASSERT_TRUE(lib_.waitState(1, kWait)) << "round " << round;
      std::vector<uint8_t> burst;
      for (int i = 0; i < kBurst; ++i) {
        const auto one = wire(control(kLinktestReq, 0x100000u + static_cast<uint32_t>(i)));
        burst.insert(burst.end(), one.begin(), one.end());
      }
      const auto separate = wire(control(kSeparateReq, 0x1FFFFF));
      burst.insert(burst.end(), separate.begin(), separate.end());
      ASSERT_TRUE(old.write(burst));
      ASSERT_TRUE(lib_.waitState(0, kWait)) << "round " << round;
    }
    Peer next;
    ASSERT_TRUE(next.connect(port_));
    ASSERT_TRUE(lib_.waitState(1, kWait)) << "round " << round;
    const uint32_t select = 0x200000u + static_cast<uint32_t>(round) * 2;
    ASSERT_TRUE(next.send(control(kSelectReq, select)));
    ASSERT_TRUE(next.send(control(kLinktestReq, select + 1)));
    // Everything up to the answer of that Linktest.req.
    std::vector<Frame> frames;
    while (frames.empty() || frames.back().stype != kLinktestRsp ||
           frames.back().sysbytes != select + 1) {
      const auto f = next.read();
      ASSERT_TRUE(f) << "round " << round;
      frames.push_back(*f);
    }
    for (const Frame& f : frames) {
      EXPECT_TRUE((f.stype == kSelectRsp && f.sysbytes == select) ||
                  (f.stype == kLinktestRsp && f.sysbytes == select + 1))
          << "round " << round << ": SType " << int(f.stype) << " with system bytes 0x" << std::hex
          << f.sysbytes;
    }
    ASSERT_TRUE(next.send(control(kSeparateReq, select + 2)));
    ASSERT_TRUE(lib_.waitState(0, kWait)) << "round " << round;
    if (HasFailure()) break;
  }
}

// A burst of primaries larger than the receive queue is answered whole: the
// receive side stops reading while the queue is full (TCP slows the peer)
// and loses nothing it has read.
TEST_F(HsmsPeerTest, TwentyThousandPipelinedPrimariesAreAllAnswered) {
  openEquipment({"QUEREC=64"});
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  constexpr uint32_t kCount = 20000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < kCount; ++i) {
      const auto one = wire(data(0x81, 1, 0x1000u + i));
      all.insert(all.end(), one.begin(), one.end());
    }
    written = peer.write(all);
  });
  std::set<uint32_t> answered;
  uint32_t other = 0;
  while (answered.size() < kCount) {
    const auto f = peer.read(30s);
    if (!f) break;
    if (f->stype == kData && f->byte2 == 1 && f->byte3 == 2) {
      answered.insert(f->sysbytes);
    } else {
      ++other;
    }
  }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(answered.size(), kCount);
  EXPECT_EQ(other, 0u);
  if (!answered.empty()) {
    EXPECT_EQ(*answered.begin(), 0x1000u);
    EXPECT_EQ(*answered.rbegin(), 0x1000u + kCount - 1);
  }
  const std::string errors = errorTrace();
  EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors.substr(0, 2000);
}

// Sends that do not wait, with a send-result callback, in bursts that the
// send thread finds waiting together: every frame goes out in the order
// sent, and each send's result reaches the callback once, in the same order.
TEST_F(HsmsPeerTest, PipelinedSendsReportEachResultOnceInOrder) {
  openEquipment({"QUEREC=64"}, echoResponder, true);
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  ASSERT_TRUE(lib_.waitState(3, kWait));
  constexpr int kBursts = 20;
  constexpr int kBurst = 32;
  const auto isResult = [](const Endpoint::Record& r) { return r.kind == 2; };
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<uint32_t> sent;
    for (int i = 0; i < kBurst; ++i) {
      const int32_t rc = lib_.send(kZRSSendNoWait, kDev, 0x0101, 0, {});
      ASSERT_GE(rc, 0) << "burst " << burst << " send " << i;
      sent.push_back(static_cast<uint32_t>(rc));
    }
    for (int i = 0; i < kBurst; ++i) {
      const auto f = peer.readUntil(kData);
      ASSERT_TRUE(f) << "burst " << burst << " message " << i;
      EXPECT_EQ(f->sysbytes & 0x7FFFFFFFu, sent[static_cast<std::size_t>(i)]) << "burst " << burst << " message " << i;
    }
    for (int i = 0; i < kBurst; ++i) {
      const auto r = lib_.take(isResult, kWait);
      ASSERT_TRUE(r) << "burst " << burst << " result " << i;
      EXPECT_EQ(r->req, 0) << "burst " << burst << " result " << i;
      EXPECT_EQ(r->rtn, 0) << "burst " << burst << " result " << i;
      EXPECT_EQ(r->sysbytes & 0x7FFFFFFFu, sent[static_cast<std::size_t>(i)]) << "burst " << burst << " result " << i;
    }
    EXPECT_EQ(lib_.count(isResult), 0u) << "burst " << burst;
  }
  EXPECT_EQ(lib_.state(), 3);
  const std::string errors = errorTrace();
  EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors.substr(0, 2000);
}

// Sends that do not wait ask for no result when nobody reads results: 1,500
// of them (many more than queue c holds) all go out, the connection stays,
// and a send that waits afterwards gets its own result.
TEST_F(HsmsPeerTest, SendsThatDoNotWaitLeaveNoResultsBehind) {
  openEquipment({"QUEREC=64"});
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  ASSERT_TRUE(lib_.waitState(3, kWait));
  constexpr int kTotal = 1500;
  constexpr int kBatch = 32;
  int arrived = 0;
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_GE(lib_.send(kZRSSendNoWait, kDev, 0x0101, 0, {}), 0) << "send " << sent + i;
    }
    for (int i = 0; i < kBatch; ++i) {
      const auto f = peer.readUntil(kData);
      ASSERT_TRUE(f) << "message " << sent + i;
      arrived += f->byte2 == 1 && f->byte3 == 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(arrived, (kTotal + kBatch - 1) / kBatch * kBatch);
  EXPECT_EQ(lib_.state(), 3);
  std::thread answer([&] {
    const auto f = peer.readUntil(kData);
    if (f) peer.send(data(1, 2, f->sysbytes));
  });
  EXPECT_GE(lib_.send(0, kDev, 0x8101, 0, {}), 0);
  answer.join();
  const std::string errors = errorTrace();
  EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors.substr(0, 2000);
}

// A send that went out and was answered returns a value that is not
// negative and leaves the last error alone, whatever the top bit of its
// system bytes; the header argument carries all 32 bits.
TEST_F(HsmsPeerTest, SuccessfulSendsNeverReturnNegativeValues) {
  struct Reply {
    std::mutex lock;
    int32_t rc = 1;
    SecsHeader header{};
    bool done = false;
  };
  auto reply = std::make_shared<Reply>();
  openEquipment({"SRCID0=0xFFFF"}, [reply](Endpoint& self, const Endpoint::Record& r) {
    if (r.kind != 1 || r.req != 0 || r.rtn < 0 || (r.sf & kWBit) == 0) return;
    SecsHeader header{};
    const int32_t rc = self.send(0, r.devid, (r.sf & 0x7F00) | ((r.sf & 0xFF) + 1), r.sysbytes,
                                 r.body, &header);
    const std::lock_guard guard(reply->lock);
    reply->rc = rc;
    reply->header = header;
    reply->done = true;
  });
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  ASSERT_TRUE(lib_.waitState(3, kWait));

  // A primary with source ID 0xFFFF, answered by the peer.
  std::thread answer([&] {
    const auto f = peer.readUntil(kData);
    if (f) peer.send(data(1, 2, f->sysbytes));
  });
  SecsHeader sent{};
  const int32_t primary = lib_.send(0, kDev, 0x8101, 0, {}, &sent);
  answer.join();
  EXPECT_GE(primary, 0);
  EXPECT_EQ(sent.srcid, 0xFFFF);
  const uint32_t whole = (uint32_t{sent.srcid} << 16) | sent.xid;
  EXPECT_EQ(static_cast<uint32_t>(primary), whole & 0x7FFFFFFFu);
  // The last error is never the send's (the receive callback's reads of an
  // empty queue leave E_NODATA there).
  const auto noSendError = [&] {
    const int32_t error = ZRSCommGetError(lib_.acb());
    return error == 0 || error == E_NODATA;
  };
  EXPECT_TRUE(noSendError()) << ZRSCommGetError(lib_.acb());

  // A reply to a peer whose system bytes have the top bit set.
  constexpr uint32_t kPeerSysbytes = 0xD82C07CD;
  ASSERT_TRUE(peer.send(data(0x81, 1, kPeerSysbytes)));
  const auto s1f2 = peer.readUntil(kData);
  ASSERT_TRUE(s1f2);
  EXPECT_EQ(s1f2->sysbytes, kPeerSysbytes);
  ASSERT_TRUE(waitFor([&] {
    const std::lock_guard guard(reply->lock);
    return reply->done;
  }));
  const std::lock_guard guard(reply->lock);
  EXPECT_EQ(reply->rc, static_cast<int32_t>(kPeerSysbytes & 0x7FFFFFFFu));
  EXPECT_EQ((uint32_t{reply->header.srcid} << 16) | reply->header.xid, kPeerSysbytes);
  EXPECT_TRUE(noSendError()) << ZRSCommGetError(lib_.acb());
}

// A close wakes every thread that waits on the block's queues: it does not
// take as long as INTER0, and INTER0 to INTER2 are kept to a minute at most.
TEST_F(HsmsPeerTest, CloseDoesNotWaitForInter0) {
  struct Case {
    const char* inter0;
    int32_t taken;
  };
  const Case cases[] = {{"15000", 15000}, {"2147483647", 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inter0);
    port_ = freePort();
    Endpoint lib;
    std::vector<std::string> k = keys({std::string("INTER0=") + c.inter0, "INTER1=2147483647",
                                       "INTER2=70000"});
    k.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
    ASSERT_EQ(lib.open(writeIni(dir_.path(), "equip.ini", "EQUIP", k), "EQUIP", echoResponder, true),
              0);
    EXPECT_EQ(zrs_field::load(lib.acb()->inter0), c.taken);
    EXPECT_EQ(zrs_field::load(lib.acb()->inter1), 60000);
    EXPECT_EQ(zrs_field::load(lib.acb()->inter2), 60000);
    // Both callback threads and the controller are waiting by now.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    EXPECT_EQ(lib.close(), 0);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

// Sends made on other threads while the block is closed: the close waits
// for those under way (a send waiting for its reply gives up at once), a
// send that starts during the close returns -13 without touching the block,
// and one after it finds the block not open (-9).
TEST_F(HsmsPeerTest, SendsDuringCloseEndPromptlyAndTouchNothing) {
  openEquipment();
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  ASSERT_TRUE(lib_.waitState(3, kWait));
  // The peer reads and never answers: every send with the W-bit waits.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) peer.read(50ms);
  });
  constexpr int kSenders = 4;
  std::atomic<int> started{0};
  std::atomic<bool> closed{false};
  std::vector<std::vector<int32_t>> results(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      ++started;
      while (!stop) {
        const bool after = closed;
        const int32_t rc = ZRSCommSendEx(lib_.acb(), i % 2 == 0 ? 0 : kZRSSendNoWait, kDev, 0x8101,
                                         0, nullptr, 0, nullptr, nullptr);
        results[static_cast<std::size_t>(i)].push_back(after ? (rc == E_BADF ? 1 : rc) : rc);
        if (after) break;
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return started == kSenders; }));
  std::this_thread::sleep_for(100ms);
  const auto begin = Clock::now();
  EXPECT_EQ(lib_.close(), 0);
  const auto took = Clock::now() - begin;
  closed = true;
  for (auto& t : senders) t.join();
  stop = true;
  reader.join();
  EXPECT_LT(took, 5s);
  for (int i = 0; i < kSenders; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_FALSE(r.empty());
    // The last call began after the close: not open.
    EXPECT_EQ(r.back(), 1) << "sender " << i;
    // Before: sent, or queue s full (sends that do not wait outrun the
    // line); during the close -13; once it has ended -9.
    for (std::size_t k = 0; k + 1 < r.size(); ++k) {
      EXPECT_TRUE(r[k] >= 0 || r[k] == E_NOSPC || r[k] == E_ACCES || r[k] == E_BADF)
          << "sender " << i << " call " << k << ": " << r[k];
    }
  }
}

// A peer that stops reading blocks the controller's writing while sends
// that do not wait fill queue s: the close's requests to the controller
// find the queue full and must not be lost, or the close would wait its
// whole time for a reply and give -238.
TEST_F(HsmsPeerTest, CloseWithAFullSendQueueEndsCleanly) {
  openEquipment({"QUEREC=8", "QUESIZE=70000", "T8=1"});
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  ASSERT_TRUE(lib_.waitState(3, kWait));
  // The peer reads nothing more: once the socket's buffers are full the
  // controller waits in its write and the queue fills.
  const std::vector<uint8_t> body(65536, 0x41);
  int32_t rc = 0;
  ASSERT_TRUE(waitFor([&] {
    rc = lib_.send(kZRSSendNoWait, kDev, 0x0101, 0, body);
    return rc == E_NOSPC || (rc < 0 && rc != E_NOSPC);
  }, 60s));
  ASSERT_EQ(rc, E_NOSPC);
  const auto begin = Clock::now();
  EXPECT_EQ(lib_.close(), 0);
  EXPECT_LT(Clock::now() - begin, 9s);
  EXPECT_EQ(ZRSCommSendEx(lib_.acb(), kZRSSendNoWait, kDev, 0x0101, 0, nullptr, 0, nullptr, nullptr),
            E_BADF);
}

// Open and close while a peer exchanges messages the whole time and, each
// time its connection ends, connects again at once: every close ends
// promptly with 0 and the peer gets nothing but answers to its own
// primaries and the Separate.req of the close (the threads of the close, the
// separate it sends and a connection accepted meanwhile meet here).
TEST_F(HsmsPeerTest, PeerExchangingAndReconnectingDuringCloseLetsItEndCleanly) {
  constexpr int kCycles = 4;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    port_ = freePort();
    ASSERT_GT(port_, 0);
    Endpoint lib;
    std::vector<std::string> k = keys({});
    k.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
    ASSERT_EQ(lib.open(writeIni(dir_.path(), "equip.ini", "EQUIP", k), "EQUIP", echoResponder), 0);

    std::atomic<int> answered{0};
    std::atomic<int> connections{0};
    std::atomic<int> strangers{0};
    // Threads that end (asked to stop, then joined) whatever the test's end.
    std::jthread peerSide([&](const std::stop_token& stop) {
      uint32_t next = 0x10000u;
      while (!stop.stop_requested()) {
        Peer peer;
        if (!peer.connect(port_, 50ms)) continue;
        ++connections;
        if (peer.select(next++) != 0) continue;
        // Primaries, a few in flight at once, until the connection ends.
        bool open = true;
        while (open && !stop.stop_requested()) {
          const uint32_t first = next;
          for (int i = 0; i < 4 && open; ++i) open = peer.send(data(0x81, 1, next++));
          for (uint32_t got = first; open && got < next;) {
            const auto f = peer.read(2s);
            if (!f) {
              open = false;
            } else if (f->stype == kData && f->byte2 == 1 && f->byte3 == 2 &&
                       f->sysbytes >= first && f->sysbytes < next) {
              ++answered;
              ++got;
            } else if (f->stype != kSeparateReq) {
              ++strangers;
            }
          }
        }
      }
    });
    ASSERT_TRUE(waitFor([&] { return answered >= 20; }));
    // Connections arriving the whole time: whenever the session ends, the
    // next one is taken at once, the close's included.
    std::atomic<int> knocks{0};
    std::jthread knocker([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const int fd = pelmora_test::connectLoopback(port_);
        if (fd >= 0) {
          ++knocks;
          ::close(fd);
        }
      }
    });
    ASSERT_TRUE(waitFor([&] { return knocks >= 5; }));
    const auto begin = Clock::now();
    EXPECT_EQ(lib.close(), 0);
    const auto took = Clock::now() - begin;
    knocker.request_stop();
    peerSide.request_stop();
    knocker.join();
    peerSide.join();
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(strangers, 0);
    EXPECT_GT(connections, 0);
    if (HasFailure()) break;
  }
}

// A peer that closes the moment it reads the Separate.req this side sent
// does what was asked: the active side's error trace stays empty.
TEST_F(HsmsPeerTest, PeerClosingAfterOurSeparateIsNoError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::vector<std::string> k = keys({"SECSMODE=" + hex(kModeHsms | kModeActive), "HOST=127.0.0.1",
                                     "T5=5"});
  ASSERT_EQ(lib_.open(writeIni(dir_.path(), "host.ini", "HOST", k), "HOST"), 0);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> separated{false};
    std::thread peerSide([&] {
      Peer peer;
      if (!peer.accept(listener)) return;
      const auto select = peer.readUntil(kSelectReq);
      if (!select) return;
      Frame rsp = control(kSelectRsp, select->sysbytes, select->devid);
      peer.send(rsp);
      separated = peer.readUntil(kSeparateReq).has_value();
      peer.close();  // at once
    });
    EXPECT_GE(lib_.request(1, kDev), 0) << "round " << round;
    EXPECT_GE(lib_.request(2, kDev), 0) << "round " << round;
    EXPECT_TRUE(lib_.waitState(3, kWait)) << "round " << round;
    EXPECT_GE(lib_.request(9, kDev), 0) << "round " << round;
    EXPECT_TRUE(lib_.waitState(0, kWait)) << "round " << round;
    peerSide.join();
    EXPECT_TRUE(separated) << "round " << round;
    if (HasFailure()) break;
  }
  lib_.close();
  ::close(listener);
  const std::string errors = errorTrace("th0001e.trc");
  EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors.substr(0, 2000);
}

// Select, Deselect and Separate return once the session has moved: a data
// message sent the moment Select returns is accepted, the state read the
// moment each returns is the one it announces, however late the peer
// answers. The peer here waits a little before each answer.
TEST_F(HsmsPeerTest, ControlRequestsReturnOnceTheStateHasMoved) {
  pelmora_test::Listener listener;
  ASSERT_GT(listener.port(), 0);
  port_ = listener.port();
  std::vector<std::string> k = keys({"SECSMODE=" + hex(kModeHsms | kModeActive), "HOST=127.0.0.1",
                                     "T5=5"});
  ASSERT_EQ(lib_.open(writeIni(dir_.path(), "host.ini", "HOST", k), "HOST"), 0);
  constexpr int kRounds = 100;
  std::atomic<int> received{0};
  std::atomic<bool> separated{false};
  std::thread peerSide([&] {
    Peer peer;
    if (!peer.adopt(listener.accept(10000))) return;
    for (;;) {
      const auto f = peer.read(30s);
      if (!f) return;
      // Late answers: the requests must wait for them.
      if (f->stype == kSelectReq || f->stype == kDeselectReq) {
        std::this_thread::sleep_for(3ms);
        peer.send(control(static_cast<uint8_t>(f->stype + 1), f->sysbytes, f->devid));
      } else if (f->stype == kData) {
        ++received;
      } else if (f->stype == kSeparateReq) {
        separated = true;
        return;
      }
    }
  });
  int sent = 0;
  [&] {
    ASSERT_GE(lib_.request(1, kDev), 0);
    ASSERT_TRUE(lib_.waitState(1, kWait));
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_GE(lib_.request(2, kDev), 0) << "round " << round;
      ASSERT_EQ(lib_.state(), 3) << "round " << round;
      const int32_t rc = lib_.send(0, kDev, 0x0101, 0, {});
      ASSERT_GE(rc, 0) << "round " << round;
      ++sent;
      ASSERT_GE(lib_.request(8, kDev), 0) << "round " << round;
      ASSERT_EQ(lib_.state(), 1) << "round " << round;
    }
    ASSERT_GE(lib_.request(9, kDev), 0);
    EXPECT_EQ(lib_.state(), 0);
    // Data sent on a session that is not selected is refused at once.
    EXPECT_EQ(lib_.send(0, kDev, 0x0101, 0, {}), E_NOEXEC);
  }();
  lib_.close();  // ends the peer's reads too when a round failed
  peerSide.join();
  EXPECT_TRUE(separated);
  EXPECT_EQ(sent, kRounds);
  EXPECT_EQ(received, kRounds);
  const std::string errors = errorTrace("th0001e.trc");
  EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors.substr(0, 2000);
}

// A Select that the peer refuses, or never answers, fails: the caller never
// hears of success for a session that is not selected.
TEST_F(HsmsPeerTest, ASelectThatIsNotAcceptedFails) {
  pelmora_test::Listener listener;
  ASSERT_GT(listener.port(), 0);
  port_ = listener.port();
  std::vector<std::string> k = keys({"SECSMODE=" + hex(kModeHsms | kModeActive), "HOST=127.0.0.1",
                                     "T5=5", "T7=2"});
  ASSERT_EQ(lib_.open(writeIni(dir_.path(), "host.ini", "HOST", k), "HOST"), 0);
  std::thread peerSide([&] {
    Peer peer;
    if (!peer.adopt(listener.accept(10000))) return;
    const auto first = peer.readUntil(kSelectReq);
    if (!first) return;
    Frame refused = control(kSelectRsp, first->sysbytes, first->devid);
    refused.byte3 = 2;  // not ready
    peer.send(refused);
    peer.readUntil(kSelectReq);  // the second is left unanswered
    peer.read(30s);              // until the library gives up the connection
  });
  [&] {
    ASSERT_GE(lib_.request(1, kDev), 0);
    ASSERT_TRUE(lib_.waitState(1, kWait));
    EXPECT_EQ(lib_.request(2, kDev), E_ILSEQ);
    EXPECT_NE(lib_.state(), 3);
    const int32_t unanswered = lib_.request(2, kDev);
    EXPECT_LT(unanswered, 0);
    EXPECT_NE(lib_.state(), 3);
  }();
  lib_.close();
  peerSide.join();
}

// XMSGSIZE of 0 is raised, with a warning, to the 12 bytes that an S9 body
// takes: a primary longer than that is cut, S9F11 reaches the peer, and the
// application hears of it.
TEST_F(HsmsPeerTest, TheSmallestMessageSizeStillLetsS9F11Out) {
  openEquipment({"XMSGSIZE=0"});
  EXPECT_EQ(zrs_field::load(lib_.acb()->xmsgsize), 12);
  Peer peer;
  ASSERT_TRUE(peer.connect(port_));
  ASSERT_EQ(peer.select(1), 0);
  Frame primary = data(0x81, 3, 0x4242);
  primary.body.assign(40, 0x55);
  ASSERT_TRUE(peer.send(primary));
  const auto s9 = peer.readUntil(kData);
  ASSERT_TRUE(s9);
  EXPECT_EQ(s9->byte2, 9);
  EXPECT_EQ(s9->byte3, 11);
  ASSERT_EQ(s9->body.size(), 12u);
  EXPECT_EQ(s9->body[0], 0x21);
  EXPECT_EQ(s9->body[1], 0x0A);
  // The header it names: device ID, S1F3 W, system bytes.
  const std::vector<uint8_t> named(s9->body.begin() + 2, s9->body.end());
  const std::vector<uint8_t> want = {0x00, 0x01, 0x81, 0x03, 0x00, 0x00, 0x00, 0x00, 0x42, 0x42};
  EXPECT_EQ(named, want);
  const auto notice = lib_.takeNotice(68, kWait);
  ASSERT_TRUE(notice) << lib_.pending();
  EXPECT_EQ(notice->rtn, 12);
}

// Thousands of sends that do not wait, against a peer slower than they are
// and a small table of open transactions: every message either reaches the
// peer or is reported not sent, by the send's own result (the table is
// known to be full) or by the send-result callback (it filled later).
TEST_F(HsmsPeerTest, SendsThatDoNotWaitAreSentOrReportedNotSent) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "with a send-result callback" : "without callbacks for results");
    port_ = freePort();
    Endpoint lib;
    std::vector<std::string> k = keys({"XTRANX=32", "QUEREC=4096", "T3=60"});
    k.push_back("SECSMODE=" + hex(kModeHsms | kModeEquip | 0x4));
    ASSERT_EQ(lib.open(writeIni(dir_.path(), "equip.ini", "EQUIP", k), "EQUIP", echoResponder, callback),
              0);
    Peer peer;
    ASSERT_TRUE(peer.connect(port_));
    ASSERT_EQ(peer.select(1), 0);
    ASSERT_TRUE(lib.waitState(3, kWait));

    constexpr int kTotal = 3000;
    std::set<uint32_t> accepted;
    int refused = 0;
    std::atomic<bool> reading{true};
    std::mutex arrivedLock;
    std::set<uint32_t> arrived;
    const auto arrivedCount = [&] {
      const std::lock_guard guard(arrivedLock);
      return arrived.size();
    };
    // The peer answers nothing until the table has filled (the first send
    // refused) or every send is made; then it answers slowly.
    std::atomic<bool> answering{false};
    std::thread slowPeer([&] {
      std::vector<uint32_t> held;
      while (reading) {
        const auto f = peer.read(20ms);
        if (f && f->stype == kData && f->byte3 == 1) {
          const std::lock_guard guard(arrivedLock);
          arrived.insert(f->sysbytes);
          held.push_back(f->sysbytes);
        }
        if (!answering) continue;
        for (const uint32_t sysbytes : held) {
          std::this_thread::sleep_for(200us);
          peer.send(data(1, 2, sysbytes));
        }
        held.clear();
      }
    });
    for (int i = 0; i < kTotal; ++i) {
      // Twice the table's size is queued: once the peer holds as many as
      // the table takes, it is full whatever the machine's pace.
      if (i == 64) {
        EXPECT_TRUE(waitFor([&] { return arrivedCount() >= 32; }, 20s));
      }
      const int32_t rc = lib.send(kZRSSendNoWait, kDev, kWBit | 0x0101, 0, {});
      if (rc >= 0) {
        accepted.insert(static_cast<uint32_t>(rc));
      } else {
        answering = true;
        EXPECT_EQ(rc, E_NOSPC) << "send " << i;
        ++refused;
      }
    }
    answering = true;
    // Refusals after the send returned come to the send-result callback.
    std::set<uint32_t> reported;
    EXPECT_TRUE(waitFor([&] {
      while (auto r = lib.take([](const Endpoint::Record& r) { return r.kind == 2; }, 0ms)) {
        if (r->rtn < 0) reported.insert(r->sysbytes);
      }
      return arrivedCount() + reported.size() >= accepted.size();
    }, 60s));
    reading = false;
    slowPeer.join();
    std::printf("[          ] %d sent, %d refused at once, %zu reported by the callback\n",
                static_cast<int>(arrived.size()), refused, reported.size());
    EXPECT_GT(refused + static_cast<int>(reported.size()), 0) << "the table never filled";
    EXPECT_EQ(arrived.size() + reported.size(), accepted.size());
    EXPECT_EQ(static_cast<int>(accepted.size()) + refused, kTotal);
    for (uint32_t sb : arrived) EXPECT_EQ(accepted.count(sb), 1u) << sb;
    for (uint32_t sb : reported) EXPECT_EQ(arrived.count(sb), 0u) << sb;
    lib.close();
  }
}

// A passive side whose receive queue is full when a connection arrives
// cannot tell its application of it: that connection is closed, the failure
// is written once to the error trace, the side goes on listening, and the
// next connection after the queue has room is served.
TEST_F(HsmsPeerTest, AFullReceiveQueueDoesNotEndTheListening) {
  std::mutex holdLock;
  std::condition_variable holdSignal;
  bool hold = true;
  // The callback holds the first notice: nothing leaves queue r.
  openEquipment({"QUEREC=8"}, [&](Endpoint& self, const Endpoint::Record& r) {
    {
      std::unique_lock guard(holdLock);
      holdSignal.wait(guard, [&] { return !hold; });
    }
    echoResponder(self, r);
  });
  const auto failureLines = [&] {
    const std::string errors = errorTrace();
    std::size_t lines = 0;
    for (std::size_t at = errors.find("Send accepted message"); at != std::string::npos;
         at = errors.find("Send accepted message", at + 1)) {
      ++lines;
    }
    return lines;
  };
  // Each connection that comes and goes leaves two notices (connected,
  // disconnected) until the queue is full.
  const auto comeAndGo = [&] {
    Peer peer;
    if (!peer.connect(port_, 2s)) return false;
    peer.close();
    return lib_.waitState(0, kWait);
  };
  int cycles = 0;
  while (failureLines() == 0 && cycles < 40) {
    ASSERT_TRUE(comeAndGo()) << "cycle " << cycles;
    ++cycles;
    waitFor([&] { return failureLines() > 0; }, 200ms);
  }
  ASSERT_EQ(failureLines(), 1u) << "the queue never filled in " << cycles << " connections";
  // Still listening while the queue stays full; the failure is not written
  // again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(comeAndGo()) << "after the failure, " << i;
  {
    const std::lock_guard guard(holdLock);
    hold = false;
  }
  holdSignal.notify_all();
  Peer next;
  ASSERT_TRUE(waitFor([&] {
    if (!next.connect(port_, 2s)) return false;
    if (next.select(7) == 0) return true;
    next.close();
    return false;
  }, 30s));
  ASSERT_TRUE(lib_.waitState(3, kWait));
  ASSERT_TRUE(next.send(data(0x81, 1, 9)));
  const auto reply = next.readUntil(kData);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sysbytes, 9u);
  EXPECT_EQ(failureLines(), 1u) << errorTrace().substr(0, 2000);
}

}  // namespace
