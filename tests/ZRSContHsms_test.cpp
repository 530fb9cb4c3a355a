// HSMS sessions of the controller against a scripted peer on 127.0.0.1:
// the receive loop and session states, connect, listen, accept and the
// surplus connections, the send side. The controller's receive and send
// sides run on threads of the test (with a small timer loop beside them, as
// the controller's own would run); requests go into queue s, notices and
// results are read from queues r and c, and every frame is checked byte by
// byte on the peer's side. Timers are short (T7 2, T5 3, T6 2, T8 2).
#include "ZRSCont.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ContTestUtil.h"
#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRSComm.h"
#include "ZRSContTranx.h"
#include "ZRSQueueMsg.h"
#include "ZRWTrace.h"
#include "Loopback.h"
#include "TempDir.h"
#include "TraceFile.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

using Clock = std::chrono::steady_clock;
// The limit of a wait for an event. The events come within a second or so,
// but a loaded machine running the tests under a thread sanitizer stalls a
// thread for seconds now and then.
constexpr auto kWait = 20s;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = kWait) {
  return pelmora_test::waitUntil(pred, limit, 5ms);
}

// ---------------------------------------------------------------------------
// Frames as the peer writes and reads them

SecsHeader makeHeader(uint16_t session, uint8_t byte2, uint8_t byte3, uint8_t stype,
                      uint32_t system, uint8_t ptype = 0) {
  SecsHeader h;
  h.devid = session;
  h.stream = byte2;
  h.function = byte3;
  h.ptype = ptype;
  h.stype = stype;
  h.srcid = static_cast<uint16_t>(system >> 16);
  h.xid = static_cast<uint16_t>(system);
  return h;
}

SecsHeader control(uint8_t stype, uint32_t system, uint16_t session = 0xFFFF) {
  return makeHeader(session, 0, 0, stype, system);
}

SecsHeader dataHeader(uint16_t device, uint8_t stream, uint8_t function, bool wbit,
                      uint32_t system) {
  return makeHeader(device, static_cast<uint8_t>(stream | (wbit ? 0x80 : 0)), function, 0, system);
}

Bytes headerBytes(const SecsHeader& h) {
  return {static_cast<uint8_t>(h.devid >> 8), static_cast<uint8_t>(h.devid), h.stream,
          h.function, h.ptype, h.stype, static_cast<uint8_t>(h.srcid >> 8),
          static_cast<uint8_t>(h.srcid), static_cast<uint8_t>(h.xid >> 8),
          static_cast<uint8_t>(h.xid)};
}

Bytes frameBytes(const SecsHeader& h, const Bytes& body = {}, uint32_t lengthField = 0) {
  const uint32_t length = lengthField != 0 ? lengthField : static_cast<uint32_t>(10 + body.size());
  Bytes out = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  const Bytes head = headerBytes(h);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The body of S1F1-like test messages: <A "hello">.
const Bytes kHello = {0x41, 0x05, 'h', 'e', 'l', 'l', 'o'};

struct Frame {
  Bytes raw;  // length, header and body as read
  SecsHeader header() const {
    SecsHeader h;
    h.devid = static_cast<uint16_t>(raw[4] << 8 | raw[5]);
    h.stream = raw[6];
    h.function = raw[7];
    h.ptype = raw[8];
    h.stype = raw[9];
    h.srcid = static_cast<uint16_t>(raw[10] << 8 | raw[11]);
    h.xid = static_cast<uint16_t>(raw[12] << 8 | raw[13]);
    return h;
  }
  uint32_t system() const { return static_cast<uint32_t>(header().srcid) << 16 | header().xid; }
  Bytes body() const { return Bytes(raw.begin() + 14, raw.end()); }
};

// The scripted peer: one TCP connection of the test.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  static std::unique_ptr<Peer> connectTo(uint16_t port) {
    const int fd = pelmora_test::connectLoopback(port);
    return fd < 0 ? nullptr : std::make_unique<Peer>(fd);
  }

  void sendBytes(const Bytes& bytes) { ASSERT_TRUE(pelmora_test::sendAll(fd_, bytes.data(), bytes.size())); }
  void send(const SecsHeader& h, const Bytes& body = {}) { sendBytes(frameBytes(h, body)); }

  // Exactly n bytes within the limit; fewer when the connection ends or the
  // time runs out.
  Bytes readBytes(std::size_t n, std::chrono::milliseconds limit = kWait) {
    Bytes out;
    const auto deadline = Clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buffer[65536];
      const std::size_t want = std::min(sizeof buffer, n - out.size());
      const ssize_t got = ::recv(fd_, buffer, want, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  std::optional<Frame> read(std::chrono::milliseconds limit = kWait) {
    Frame f;
    f.raw = readBytes(4, limit);
    if (f.raw.size() < 4) return std::nullopt;
    const uint32_t length = static_cast<uint32_t>(f.raw[0]) << 24 | f.raw[1] << 16 |
                            f.raw[2] << 8 | f.raw[3];
    const Bytes rest = readBytes(length, limit);
    if (rest.size() < length || length < 10) return std::nullopt;
    f.raw.insert(f.raw.end(), rest.begin(), rest.end());
    return f;
  }

  // True when the controller closes the connection within the limit
  // (frames still arriving before the close are passed over).
  bool closedWithin(std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) {
      readBytes(65536, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                             Clock::now()));
    }
    return closed_;
  }

  // Nothing arrives within the time (the connection stays open and quiet).
  bool quietFor(std::chrono::milliseconds time) {
    const Bytes got = readBytes(1, time);
    return got.empty() && !closed_;
  }

 private:
  int fd_;
  bool closed_ = false;
};

// A listening socket of the test: the active side connects to it.
class PeerServer {
 public:
  uint16_t port() const { return static_cast<uint16_t>(listener_.port()); }
  std::unique_ptr<Peer> accept(std::chrono::milliseconds limit = kWait) {
    const int fd = listener_.accept(static_cast<int>(limit.count()));
    return fd < 0 ? nullptr : std::make_unique<Peer>(fd);
  }

 private:
  pelmora_test::Listener listener_;
};

// ---------------------------------------------------------------------------
// One controller, run whole by ContMain on a thread of the test: its own
// condition file and trace directory, and the application's three queues in
// the test's hands (private memory queues, which the controller works on).

class Controller {
 public:
  Controller(const fs::path& dir, const std::string& name, const std::string& settings)
      : acb_(static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)))),
        traces_(dir / name) {
    fs::create_directories(traces_);
    ini_ = (dir / (name + ".ini")).string();
    std::ofstream out(ini_);
    out << "[TEST]\n"
           "SECSMODE=0x1\nDEVMODE=0x1800\nXMSGSIZE=4096\nXTRANX=16\n"
           "T3=5\nT5=3\nT6=2\nT7=10\nT8=2\nINTER0=100\nINTER1=50\nINTER3=60\n"
           "HOST=127.0.0.1\nQUESIZE=1024\nQUEREC=64\nQUEMODE=0xB0\n"
           "TRCTOUT=2\nTRCTLEVEL=5\nTRCPOUT=2\nTRCPLEVEL=9\n"
        << "TRCDIR=" << traces_.string() << "\nQUEDIR=" << traces_.string() << "\n"
        << (settings.find("DEVID") == std::string::npos ? "DEVID=1\n" : "") << settings;
    static std::atomic<int> serial{0};
    const std::string queue = "hsms" + std::to_string(::getpid()) + "." + std::to_string(serial++);
    EXPECT_EQ(ZRQueueOpen(&qr_, kQueueFlags, (queue + "r").c_str(), 1024, 64), 0);
    EXPECT_EQ(ZRQueueOpen(&qs_, kQueueFlags, (queue + "s").c_str(), 1024, 64), 0);
    EXPECT_EQ(ZRQueueOpen(&qc_, kQueueFlags, (queue + "c").c_str(), 64, 64), 0);
  }

  ~Controller() {
    stop();
    ZRQueueClose(&qr_);
    ZRQueueClose(&qs_);
    ZRQueueClose(&qc_);
    std::free(acb_);
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  ControlBlock* block() { return acb_; }

  // Starts the controller (with the application's block, when given) and
  // waits until its block is open.
  void start(ControlBlock* api = nullptr) {
    thread_ = std::thread([this, api] {
      ContMain(acb_, 0, ini_.c_str(), "TEST", api, &qr_, &qs_, &qc_, nullptr, 0);
      ended_ = true;
    });
    EXPECT_TRUE(waitUntil([&] {
      return std::atomic_ref<uint32_t>(acb_->op).load() == kZRSWTag || ended_.load();
    }));
  }

  // The terminate request (with the echo bit, which it does not honour):
  // the controller ends and leaves exactly one record for it in queue c, its
  // close reply (code 127).
  void stop() {
    if (!thread_.joinable()) return;
    QueueMessage end;
    end.code = kQueueReqTerminate;
    put(end);
    int closeReplies = 0;
    while (auto r = result(10s)) {
      if (r->code == kQueueResultClose) ++closeReplies;
      if (r->code == kQueueResultClose) break;
    }
    thread_.join();
    while (auto r = result(0ms)) {
      if (r->code == kQueueResultClose) ++closeReplies;
    }
    EXPECT_EQ(closeReplies, 1);
  }

  // Puts a request into queue s (mode: echo the result).
  void put(QueueMessage msg, uint8_t mode = kQueueModeEchoResult) {
    msg.mode = mode;
    msg.length = static_cast<uint32_t>(msg.body.size());
    Bytes entry;
    ASSERT_GT(ZRSQueueMsgEncode(msg, kQueueMsgRequestEntry, entry), 0);
    ASSERT_GT(ZRQSendRecord(&qs_, 0, entry.data(), static_cast<int32_t>(entry.size())), 0);
  }
  void request(uint8_t code, const SecsHeader& header = SecsHeader{}, const Bytes& body = {},
               int16_t rtn = 0) {
    QueueMessage msg;
    msg.code = code;
    msg.header = header;
    msg.result = rtn;
    msg.body = body;
    put(msg);
  }

  // The next record of queue r or c within the limit.
  static std::optional<QueueMessage> next(ZRQueueContext* queue, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Bytes buffer(8192);
    for (;;) {
      const int n = ZRQRecvRecord(queue, 0, buffer.data(), static_cast<int32_t>(buffer.size()),
                                  nullptr);
      if (n >= 0) {
        QueueMessage msg;
        if (ZRSQueueMsgDecode(msg, buffer.data(), n) < 0) {
          EXPECT_GE(ZRSQueueMsgGetHead(msg, buffer.data(), n), 0);
        }
        return msg;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      ZRQRecvWait(queue, static_cast<int32_t>(std::min<int64_t>(left.count(), 100)));
    }
  }
  std::optional<QueueMessage> notice(std::chrono::milliseconds limit = kWait) {
    return next(&qr_, limit);
  }
  std::optional<QueueMessage> result(std::chrono::milliseconds limit = kWait) {
    return next(&qc_, limit);
  }

  // The next notice must have this code and result.
  void expectNotice(uint8_t code, int32_t rtn, std::chrono::milliseconds limit = kWait) {
    const auto msg = notice(limit);
    ASSERT_TRUE(msg.has_value()) << "no notice " << int{code};
    EXPECT_EQ(msg->code, code);
    EXPECT_EQ(msg->result, rtn) << "notice " << int{msg->code};
  }
  // The next result must answer code with this result.
  QueueMessage expectResult(uint8_t code, int32_t rtn, std::chrono::milliseconds limit = kWait) {
    const auto msg = result(limit);
    EXPECT_TRUE(msg.has_value()) << "no result for " << int{code};
    if (!msg) return {};
    EXPECT_EQ(msg->code, code);
    EXPECT_EQ(msg->result, rtn) << "result of " << int{code};
    return *msg;
  }

  int32_t xstat() { return std::atomic_ref<int32_t>(acb_->xstat).load(); }
  int32_t session(int i) { return std::atomic_ref<uint8_t>(acb_->devst[i]).load(); }
  bool stateIs(int32_t state) {
    return waitUntil([&] { return xstat() == state; });
  }
  // The process trace ('p') or the communication trace ('t'): its files in
  // the trace directory.
  std::string traceText(char kind = 'p') {
    const std::string suffix = std::string(1, kind) + ".trc";
    std::string text;
    for (const auto& entry : fs::directory_iterator(traces_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, suffix) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  // The same once it holds needle at least `times` times (or at a generous
  // deadline): lines reach the files from the traces' writer threads.
  std::string traceTextWith(const std::string& needle, char kind = 'p', int times = 1) {
    std::string text;
    pelmora_test::waitUntil(
        [&] {
          text = traceText(kind);
          int n = 0;
          for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
          return n >= times;
        },
        pelmora_test::kTraceWriterDeadline);
    return text;
  }

 private:
  static constexpr int32_t kQueueFlags = 0xB0;
  ControlBlock* acb_;
  fs::path traces_;
  std::string ini_;
  ZRQueueContext qr_{};
  ZRQueueContext qs_{};
  ZRQueueContext qc_{};
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

// The application's block, opened in control model 2 with mode bit 0x1000,
// follows the connection and session states; its sockets are copied always.
struct ApiBlock {
  ApiBlock(uint32_t omode, int32_t sessions) {
    ZRSLibClearBlock(&block);
    block.omode = omode;
    block.xdev = 16;
    block.ndev = sessions;
    block.devst = states.data();
  }
  int32_t xstat() { return std::atomic_ref<int32_t>(block.xstat).load(); }
  int32_t socket() { return std::atomic_ref<int32_t>(block.ncb.socket).load(); }
  ControlBlock block{};
  std::array<uint8_t, 16> states{};
};

class ContHsms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrshsms");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    controllers_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Controller& make(const std::string& settings, bool run = true, ControlBlock* api = nullptr) {
    controllers_.push_back(std::make_unique<Controller>(
        dir_, "c" + std::to_string(controllers_.size()), settings));
    if (run) controllers_.back()->start(api);
    return *controllers_.back();
  }

  // A passive controller with a peer connected to it (notice 91 read).
  Controller& passive(const std::string& settings, std::unique_ptr<Peer>& peer,
                      ControlBlock* api = nullptr) {
    port_ = reservePort();
    Controller& c = make("PORT=" + std::to_string(port_) + "\n" + settings, true, api);
    EXPECT_TRUE(waitUntil([&] { return (peer = Peer::connectTo(port_)) != nullptr; }));
    c.expectNotice(kQueueNoticeConnected, 0);
    return c;
  }

  // Selects through the peer: Select.req, its Select.rsp, notice 92.
  static void select(Controller& c, Peer& peer, uint32_t system, uint16_t session = 0xFFFF) {
    peer.send(control(1, system, session));
    const auto rsp = peer.read();
    ASSERT_TRUE(rsp.has_value());
    EXPECT_EQ(rsp->header().stype, 2);
    EXPECT_EQ(rsp->header().function, 0);
    c.expectNotice(kQueueNoticeSelected, 0);
    // Selected once the send side has written the answer.
    EXPECT_TRUE(c.stateIs(3));
  }

  // A port chosen by the system and kept from everyone else for the test: a
  // bound socket that never listens (a controller may still listen on it).
  uint16_t reservePort() {
    ports_.push_back(std::make_unique<conttest::PortReservation>());
    EXPECT_GT(ports_.back()->port(), 0);
    return static_cast<uint16_t>(ports_.back()->port());
  }

  fs::path dir_;
  uint16_t port_ = 0;
  // An application's block; it outlives the controllers that write into it.
  ApiBlock& apiBlock(uint32_t omode, int32_t sessions) {
    apis_.push_back(std::make_unique<ApiBlock>(omode, sessions));
    return *apis_.back();
  }

  std::vector<std::unique_ptr<conttest::PortReservation>> ports_;
  std::vector<std::unique_ptr<ApiBlock>> apis_;
  std::vector<std::unique_ptr<Controller>> controllers_;
};

// ---------------------------------------------------------------------------
// Session states on the passive side

TEST_F(ContHsms, SelectInStateOneIsAnsweredAndARepeatedSelectKeepsTheState) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("", peer);
  EXPECT_EQ(c.xstat(), 1);

  const uint32_t system = 0x12345678;
  peer->send(control(1, system));
  const auto rsp = peer->read();
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78}));
  c.expectNotice(kQueueNoticeSelected, 0);
  EXPECT_TRUE(c.stateIs(3));

  // Already selected: status 1, no notice, still selected.
  peer->send(control(1, 0x9));
  const auto again = peer->read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 1, 0, 2, 0, 0, 0, 9}));
  EXPECT_FALSE(c.notice(300ms).has_value());
  EXPECT_EQ(c.xstat(), 3);
  EXPECT_NE(c.traceTextWith("Illegal receive sequence").find("Illegal receive sequence"), std::string::npos);

  // A deselect that the state refuses (none is in progress) is answered
  // with its status and changes nothing; an accepted one deselects.
  peer->send(control(3, 0xA));
  const auto deselected = peer->read();
  ASSERT_TRUE(deselected.has_value());
  EXPECT_EQ(deselected->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 0, 0, 4, 0, 0, 0, 0xA}));
  c.expectNotice(kQueueNoticeDeselected, 0);
  EXPECT_TRUE(c.stateIs(1));
  peer->send(control(3, 0xB));
  const auto refused = peer->read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 1, 0, 4, 0, 0, 0, 0xB}));
  EXPECT_FALSE(c.notice(300ms).has_value());
  EXPECT_EQ(c.xstat(), 1);
}

TEST_F(ContHsms, SilentPeerIsDisconnectedAfterT7) {
  std::unique_ptr<Peer> peer;
  const auto start = Clock::now();
  Controller& c = passive("T7=2\n", peer);
  c.expectNotice(kQueueNoticeT7, 0);
  c.expectNotice(kQueueNoticeDisconnected, E_T7TIMEDOUT);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(c.xstat(), 0);
}

TEST_F(ContHsms, SelectedConnectionWithoutTrafficEndsAfterTORECV) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("TORECV=2\n", peer);
  select(c, *peer, 1);
  c.expectNotice(kQueueNoticeNoMessage, 0);
  c.expectNotice(kQueueNoticeDisconnected, E_NOMSSGTO);
  EXPECT_TRUE(peer->closedWithin());
}

// Frames that the receive side cannot take, by DEVMODE: the Reject.req it
// answers with (reason, header byte 2), or none with bit 0x1000.
struct RejectCase {
  const char* name;
  uint32_t devmode;
  bool selectFirst;
  Bytes frame;
  int reason;  // 0: no Reject.req
  int byte2;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ContHsmsReject : public ContHsms, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ContHsmsReject, AnswersOrStaysQuiet) {
  const RejectCase& rc = GetParam();
  std::unique_ptr<Peer> peer;
  char devmode[32];
  std::snprintf(devmode, sizeof devmode, "DEVMODE=0x%x\n", rc.devmode);
  Controller& c = passive(devmode, peer);
  if (rc.selectFirst) select(c, *peer, 1);
  peer->sendBytes(rc.frame);
  // A Linktest.req after it: its answer comes right after the Reject.req,
  // or first when there is none.
  peer->send(control(5, 0x77));
  const auto first = peer->read();
  ASSERT_TRUE(first.has_value());
  if (rc.reason != 0) {
    EXPECT_EQ(first->header().stype, 7);
    EXPECT_EQ(first->header().function, rc.reason);
    EXPECT_EQ(first->header().stream, rc.byte2);
    EXPECT_EQ(first->system(), 0x55u);
    const auto second = peer->read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->header().stype, 6);
  } else {
    EXPECT_EQ(first->header().stype, 6);
  }
  // Nothing reached the application and the connection stays.
  EXPECT_FALSE(c.notice(300ms).has_value());
  EXPECT_EQ(c.xstat(), rc.selectFirst ? 3 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ContHsmsReject,
    ::testing::Values(
        RejectCase{"DataNotSelected", 0x0, false,
                   frameBytes(dataHeader(1, 1, 1, true, 0x55), kHello), 4, 0},
        RejectCase{"DataNotSelectedQuiet", 0x1800, false,
                   frameBytes(dataHeader(1, 1, 1, true, 0x55), kHello), 0, 0},
        RejectCase{"PTypeWithOneByteBody", 0x0, true,
                   frameBytes(makeHeader(1, 0, 0, 0, 0x55, 1), Bytes{0x00}), 2, 1},
        RejectCase{"SType8", 0x0, true, frameBytes(control(8, 0x55)), 1, 8},
        RejectCase{"SType8Quiet", 0x1800, true, frameBytes(control(8, 0x55)), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContHsms, OversizedAndOddFramesKeepTheStreamInStep) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("XMSGSIZE=1024\nDEVMODE=0x0\n", peer);
  select(c, *peer, 1);

  // A control message with a body is answered like any other.
  peer->send(control(5, 0x21), Bytes{1, 2, 3});
  const auto linktest = peer->read();
  ASSERT_TRUE(linktest.has_value());
  EXPECT_EQ(linktest->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 0, 0, 6, 0, 0, 0, 0x21}));

  // A body beyond XMSGSIZE is read whole, delivered cut with -7 and answered
  // with S9F11.
  Bytes big(5000, 0);
  big[0] = 0x21;  // binary item, 3-byte length follows in a real body
  peer->send(dataHeader(1, 6, 11, true, 0x31), big);
  const auto cut = c.notice();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->code, kQueueNoticeMessage);
  EXPECT_EQ(cut->result, E_2BIG);
  EXPECT_EQ(cut->length, 1024u);
  const auto s9 = peer->read();
  ASSERT_TRUE(s9.has_value());
  EXPECT_EQ(s9->header().stream, 9);
  EXPECT_EQ(s9->header().function, 11);
  // The stream is in step: a Linktest.req after it is answered.
  peer->send(control(5, 0x22));
  const auto after = peer->read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->header().stype, 6);

  // A length field near 2^31 with no body behind it ends after T8.
  Bytes head = frameBytes(dataHeader(1, 1, 1, true, 0x41), {}, 0x7fffffff);
  peer->sendBytes(head);
  peer->sendBytes(Bytes(100, 0));
  c.expectNotice(kQueueNoticeT8, 0);
  const auto down = c.notice();
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->code, kQueueNoticeDisconnected);
  EXPECT_EQ(down->result, E_T8TIMEDOUT);
  EXPECT_EQ(down->header.xid, 0x41);
  EXPECT_TRUE(peer->closedWithin());
}

// ---------------------------------------------------------------------------
// Surplus connections

TEST_F(ContHsms, SurplusConnectionIsRefusedByItsHandlerAndTheSessionKeepsItsTransactions) {
  std::unique_ptr<Peer> first;
  Controller& c = passive("SECSMODE=0x1001\nT7=3\nT3=30\n", first);
  select(c, *first, 1);
  // An open transaction of the first session: a primary that awaits its reply.
  c.request(kQueueReqData, dataHeader(1, 1, 1, true, 0x50), kHello);
  c.expectResult(kQueueReqData, 0);
  const auto primary = first->read();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(std::atomic_ref<int32_t>(c.block()->xtx).load(), 1);

  auto second = Peer::connectTo(port_);
  ASSERT_NE(second, nullptr);
  second->send(control(5, 0x61));
  const auto reject = second->read();
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 5, 4, 0, 7, 0, 0, 0, 0x61}));
  second->send(control(1, 0x62));
  const auto refused = second->read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->raw, (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 3, 0, 2, 0, 0, 0, 0x62}));
  // Silent after that: closed once T7 has passed since its acceptance.
  EXPECT_TRUE(second->closedWithin());

  // The first session is untouched: selected, its transaction still open,
  // and the reply is taken as the answer it is.
  EXPECT_EQ(c.xstat(), 3);
  EXPECT_EQ(std::atomic_ref<int32_t>(c.block()->xtx).load(), 1);
  first->send(dataHeader(1, 1, 2, false, primary->system()), kHello);
  const auto reply = c.notice();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, kQueueNoticeMessage);
  EXPECT_EQ(reply->result, 0);
  EXPECT_EQ(reply->body, kHello);
  EXPECT_EQ(std::atomic_ref<int32_t>(c.block()->xtx).load(), 0);
}

TEST_F(ContHsms, SurplusConnectionWithSeparateIsClosedAtOnce) {
  std::unique_ptr<Peer> first;
  Controller& c = passive("SECSMODE=0x1001\nT7=30\n", first);
  select(c, *first, 1);
  auto second = Peer::connectTo(port_);
  ASSERT_NE(second, nullptr);
  second->send(control(9, 0x63));
  EXPECT_TRUE(second->closedWithin(10s));  // long before T7
  EXPECT_EQ(c.xstat(), 3);
}

TEST_F(ContHsms, SurplusConnectionWithoutHandlerIsClosedAtOnce) {
  std::unique_ptr<Peer> first;
  Controller& c = passive("SECSMODE=0x1\n", first);
  select(c, *first, 1);
  auto second = Peer::connectTo(port_);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->closedWithin(6s));  // before a handler's T7 (10 s) could end
  EXPECT_FALSE(c.notice(300ms).has_value());
  EXPECT_EQ(c.xstat(), 3);
  // The first connection still answers.
  first->send(control(5, 0x64));
  const auto rsp = first->read();
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->header().stype, 6);
}

TEST_F(ContHsms, NewConnectionReplacesTheOneInUse) {
  std::unique_ptr<Peer> first;
  Controller& c = passive("SECSMODE=0x101\n", first);
  select(c, *first, 1);
  auto second = Peer::connectTo(port_);
  ASSERT_NE(second, nullptr);
  c.expectNotice(kQueueNoticeDisconnected, 0);
  c.expectNotice(kQueueNoticeConnected, 0);
  EXPECT_TRUE(first->closedWithin());
  EXPECT_TRUE(c.stateIs(1));
  select(c, *second, 2);
  EXPECT_TRUE(c.stateIs(3));
}

TEST_F(ContHsms, TwoControllersShareOneListeningPort) {
  port_ = reservePort();
  const std::string settings = "SECSMODE=0x20001\nPORT=" + std::to_string(port_) + "\n";
  Controller& a = make(settings);
  ASSERT_TRUE(waitUntil([&] { return std::atomic_ref<int32_t>(a.block()->ccb.socket).load() > 0; }));
  Controller& b = make(settings);
  // The second one registers while the first listens.
  ASSERT_TRUE(waitUntil([&] {
    std::array<ListenPortEntry, kListenPortEntries> table{};
    ListenPortTable(table.data(), kListenPortEntries);
    int mine = 0;
    for (const auto& e : table) {
      if (e.port == port_ && (e.acb == a.block() || e.acb == b.block())) ++mine;
    }
    return mine == 2 && std::atomic_ref<int32_t>(a.block()->ccb.socket).load() > 0;
  }));

  std::unique_ptr<Peer> one;
  ASSERT_TRUE(waitUntil([&] { return (one = Peer::connectTo(port_)) != nullptr; }));
  a.expectNotice(kQueueNoticeConnected, 0);
  select(a, *one, 1);
  auto two = Peer::connectTo(port_);
  ASSERT_NE(two, nullptr);
  b.expectNotice(kQueueNoticeConnected, 0);
  select(b, *two, 2);
  auto three = Peer::connectTo(port_);
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(three->closedWithin(6s));  // before a handler's T7 (10 s) could end
  EXPECT_EQ(a.xstat(), 3);
  EXPECT_EQ(b.xstat(), 3);

  // When the second one's peer leaves, its entry takes the next peer.
  two.reset();
  b.expectNotice(kQueueNoticeDisconnected, kZRNErrPeerClosed);
  std::unique_ptr<Peer> four;
  ASSERT_TRUE(waitUntil([&] {
    four = Peer::connectTo(port_);
    if (!four) return false;
    const auto n = b.notice(1500ms);
    if (n && n->code == kQueueNoticeConnected) return true;
    four.reset();
    return false;
  }));
  select(b, *four, 3);
}

// ---------------------------------------------------------------------------
// Active side

TEST_F(ContHsms, ConnectToAClosedPortGivesUpAfterT5) {
  const uint16_t closed = reservePort();
  Controller& c = make("SECSMODE=0x41\nT5=3\nPORT=" + std::to_string(closed) + "\n");
  const auto start = Clock::now();
  c.request(kQueueReqConnect);
  c.expectResult(kQueueReqConnect, E_CONN_ERR, 15s);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(c.xstat(), 0);
  // One attempt about every second until T5 has passed. The trace is written
  // by its own thread: the give-up line comes last, so once it is in the
  // file every attempt before it is too.
  const std::string trace = c.traceTextWith("CONN_ERR");
  EXPECT_NE(trace.find("CONN_ERR"), std::string::npos);
  int attempts = 0;
  for (std::size_t at = trace.find("CONNECT"); at != std::string::npos;
       at = trace.find("CONNECT", at + 1)) {
    ++attempts;
  }
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 6);
}

TEST_F(ContHsms, ActiveSessionConnectsSelectsExchangesAndSeparates) {
  PeerServer server;
  Controller& c = make("SECSMODE=0x41\nPORT=" + std::to_string(server.port()) + "\n");
  // A data message before the session is selected is refused unwritten.
  c.request(kQueueReqData, dataHeader(1, 1, 1, true, 0x10), kHello);
  c.expectResult(kQueueReqData, E_ILSEQ);

  c.request(kQueueReqConnect);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  c.expectResult(kQueueReqConnect, 0);
  c.expectNotice(kQueueNoticeConnected, 0);
  EXPECT_TRUE(c.stateIs(1));

  c.request(kQueueReqSelect, dataHeader(1, 0, 0, false, 0));
  const auto select = peer->read();
  ASSERT_TRUE(select.has_value());
  EXPECT_EQ(Bytes(select->raw.begin(), select->raw.begin() + 10),
            (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 0, 0, 1}));
  EXPECT_EQ(select->header().srcid, 0x7fff);  // new system bytes of the controller
  // The result waits for the answer: it reports the session selected.
  EXPECT_EQ(c.xstat(), 2);
  EXPECT_FALSE(c.result(300ms).has_value());
  peer->send(makeHeader(0xFFFF, 0, 0, 2, select->system()));
  c.expectResult(kQueueReqSelect, 0);
  EXPECT_EQ(c.xstat(), 3);
  c.expectNotice(kQueueNoticeSelected, 0);

  // S1F1 W out, S1F2 back.
  c.request(kQueueReqData, dataHeader(1, 1, 1, true, 0x00000101), kHello);
  const auto s1f1 = peer->read();
  ASSERT_TRUE(s1f1.has_value());
  EXPECT_EQ(Bytes(s1f1->raw.begin(), s1f1->raw.begin() + 14),
            (Bytes{0, 0, 0, 17, 0, 1, 0x81, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(s1f1->body(), kHello);
  c.expectResult(kQueueReqData, 0);
  peer->send(dataHeader(1, 1, 2, false, 0x00000101), kHello);
  const auto s1f2 = c.notice();
  ASSERT_TRUE(s1f2.has_value());
  EXPECT_EQ(s1f2->code, kQueueNoticeMessage);
  EXPECT_EQ(s1f2->result, 0);
  EXPECT_EQ(s1f2->header.function, 2);
  EXPECT_EQ(s1f2->body, kHello);

  // S1F1 W in, S1F2 out.
  peer->send(dataHeader(1, 1, 1, true, 0x00020002), kHello);
  const auto in = c.notice();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->header.stream, 0x81);
  EXPECT_EQ(in->body, kHello);
  c.request(kQueueReqData, dataHeader(1, 1, 2, false, 0x00020002), Bytes{0x21, 0x01, 0x00});
  const auto out = peer->read();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->raw, (Bytes{0, 0, 0, 13, 0, 1, 1, 2, 0, 0, 0, 2, 0, 2, 0x21, 0x01, 0x00}));
  c.expectResult(kQueueReqData, 0);

  // Separate: written, the connection ends, notice 99 (rtn 1).
  c.request(kQueueReqSeparate, dataHeader(1, 0, 0, false, 0));
  const auto separate = peer->read();
  ASSERT_TRUE(separate.has_value());
  EXPECT_EQ(Bytes(separate->raw.begin(), separate->raw.begin() + 10),
            (Bytes{0, 0, 0, 0x0a, 0xff, 0xff, 0, 0, 0, 9}));
  c.expectResult(kQueueReqSeparate, 1);
  EXPECT_EQ(c.xstat(), 0);  // ended before its result
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_FALSE(c.notice(300ms).has_value());  // exactly one notice 99

  // And again: the block serves the next connection.
  c.request(kQueueReqConnect);
  auto again = server.accept();
  ASSERT_NE(again, nullptr);
  c.expectResult(kQueueReqConnect, 0);
  c.expectNotice(kQueueNoticeConnected, 0);
  EXPECT_TRUE(c.stateIs(1));
}

TEST_F(ContHsms, RefusedDeselectResponseLeavesTheSessionSelected) {
  PeerServer server;
  Controller& c = make("SECSMODE=0x41\nPORT=" + std::to_string(server.port()) + "\n");
  c.request(kQueueReqConnect);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  c.expectResult(kQueueReqConnect, 0);
  c.expectNotice(kQueueNoticeConnected, 0);
  c.request(kQueueReqSelect);
  const auto select = peer->read();
  ASSERT_TRUE(select.has_value());
  peer->send(makeHeader(0xFFFF, 0, 0, 2, select->system()));
  c.expectResult(kQueueReqSelect, 0);
  c.expectNotice(kQueueNoticeSelected, 0);
  ASSERT_TRUE(c.stateIs(3));

  // Deselect refused (status 2, busy): still selected, no notice, and the
  // request fails.
  c.request(kQueueReqDeselect);
  const auto first = peer->read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->header().stype, 3);
  peer->send(makeHeader(0xFFFF, 0, 2, 4, first->system()));
  c.expectResult(kQueueReqDeselect, E_ILSEQ);
  EXPECT_EQ(c.xstat(), 3);
  EXPECT_FALSE(c.notice(300ms).has_value());

  // Deselect accepted (status 0): notice 98, not selected.
  c.request(kQueueReqDeselect);
  const auto second = peer->read();
  ASSERT_TRUE(second.has_value());
  peer->send(makeHeader(0xFFFF, 0, 0, 4, second->system()));
  c.expectResult(kQueueReqDeselect, 0);
  EXPECT_EQ(c.xstat(), 1);
  c.expectNotice(kQueueNoticeDeselected, 0);
}

TEST_F(ContHsms, PassiveSessionExchangesBothWaysAndThePeerSeparates) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("", peer);
  select(c, *peer, 0x10);
  ASSERT_TRUE(c.stateIs(3));

  peer->send(dataHeader(1, 1, 1, true, 0x00030003), kHello);
  const auto in = c.notice();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->code, kQueueNoticeMessage);
  EXPECT_EQ(in->body, kHello);
  c.request(kQueueReqData, dataHeader(1, 1, 2, false, 0x00030003), kHello);
  const auto reply = peer->read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->raw, frameBytes(dataHeader(1, 1, 2, false, 0x00030003), kHello));
  c.expectResult(kQueueReqData, 0);

  c.request(kQueueReqData, dataHeader(1, 1, 1, true, 0x00000007), kHello);
  const auto out = peer->read();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->raw, frameBytes(dataHeader(1, 1, 1, true, 0x00000007), kHello));
  c.expectResult(kQueueReqData, 0);
  peer->send(dataHeader(1, 1, 2, false, 0x00000007), kHello);
  const auto answer = c.notice();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, 0);
  // A reply that no transaction awaits is still delivered, with -14.
  peer->send(dataHeader(1, 1, 2, false, 0x00000008), kHello);
  const auto unexpected = c.notice();
  ASSERT_TRUE(unexpected.has_value());
  EXPECT_EQ(unexpected->result, E_FAULT);

  peer->send(control(9, 0x99));
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_EQ(c.xstat(), 0);
  EXPECT_FALSE(c.notice(300ms).has_value());

  // The next peer is accepted.
  auto next = Peer::connectTo(port_);
  ASSERT_NE(next, nullptr);
  c.expectNotice(kQueueNoticeConnected, 0);
  select(c, *next, 0x11);
}

// ---------------------------------------------------------------------------
// Several sessions on one connection

TEST_F(ContHsms, SeveralSessionsKeepStatesOfTheirOwn) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("SECSMODE=0x8001\nDEVID=1,2\n", peer);  // DEVID 1 and 2
  ASSERT_EQ(c.block()->ndev, 2);
  select(c, *peer, 1, 1);
  EXPECT_TRUE(waitUntil([&] { return c.session(0) == 3; }));
  EXPECT_EQ(c.session(1), 1);
  EXPECT_EQ(c.xstat(), 3);

  // A data message of the session that is not selected is refused.
  peer->send(dataHeader(2, 1, 1, true, 0x31), kHello);
  EXPECT_FALSE(c.notice(300ms).has_value());
  select(c, *peer, 2, 2);
  EXPECT_TRUE(waitUntil([&] { return c.session(1) == 3; }));

  // An unknown session is answered with status 4.
  peer->send(control(1, 3, 7));
  const auto unknown = peer->read();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->header().function, 4);

  peer->send(control(9, 4, 1));
  c.expectNotice(kQueueNoticeSeparated, 0);
  EXPECT_EQ(c.session(0), 1);
  EXPECT_EQ(c.session(1), 3);
  EXPECT_EQ(c.xstat(), 3);
  peer->send(control(9, 5, 2));
  c.expectNotice(kQueueNoticeSeparated, 1);
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
}

// With SECSMODE 0x2000 a Separate.req ends the whole connection, whatever
// session it names.
TEST_F(ContHsms, SeparateEndsEverySessionWith0x2000) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("SECSMODE=0xA001\nDEVID=1,2\n", peer);
  select(c, *peer, 1, 1);
  select(c, *peer, 2, 2);
  peer->send(control(9, 3));
  c.expectNotice(kQueueNoticeSeparated, 1);
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_EQ(c.xstat(), 0);
}

TEST_F(ContHsms, LinkFailureEndsAConnectionOfSeveralSessions) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("SECSMODE=0x8001\nDEVID=1,2\nLINKINT=1\nT6=1\n", peer);
  select(c, *peer, 1, 1);
  // The peer never answers the link test: T6, then Separate.req, then the end.
  const auto linktest = peer->read();
  ASSERT_TRUE(linktest.has_value());
  EXPECT_EQ(linktest->header().stype, 5);
  c.expectNotice(kQueueNoticeT6, 0);
  // Further link tests may have gone out before T6 ran out.
  auto separate = peer->read();
  while (separate.has_value() && separate->header().stype == 5) separate = peer->read();
  ASSERT_TRUE(separate.has_value());
  EXPECT_EQ(separate->header().stype, 9);
  EXPECT_EQ(separate->header().devid, 0xFFFF);
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_EQ(c.xstat(), 0);
}

TEST_F(ContHsms, ApplicationSeparatesSessionsOneByOne) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("SECSMODE=0xC401\nDEVID=1,2\n", peer);
  select(c, *peer, 1, 1);
  select(c, *peer, 2, 2);
  ASSERT_TRUE(waitUntil([&] { return c.session(0) == 3 && c.session(1) == 3; }));

  c.request(kQueueReqSeparate, dataHeader(1, 0, 0, false, 0));
  const auto first = peer->read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Bytes(first->raw.begin(), first->raw.begin() + 10),
            (Bytes{0, 0, 0, 0x0a, 0x00, 0x01, 0, 0, 0, 9}));
  c.expectNotice(kQueueNoticeSeparated, 0);
  c.expectResult(kQueueReqSeparate, 0);
  EXPECT_EQ(c.session(0), 1);
  EXPECT_EQ(c.xstat(), 3);

  c.request(kQueueReqSeparate, dataHeader(2, 0, 0, false, 0));
  const auto second = peer->read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->header().devid, 2);
  c.expectNotice(kQueueNoticeSeparated, 1);
  c.expectResult(kQueueReqSeparate, 1);
  c.expectNotice(kQueueNoticeDisconnected, 1);
  EXPECT_TRUE(peer->closedWithin());
}

// T7 counts from the last change among the not-selected states: a select
// that the peer refuses (1 -> 2 -> 1 at once) starts it again. T7 counts
// whole seconds and so ends between T7 - 1 and T7 seconds after it starts:
// with 8, the select at 2.5 s is seconds ahead of the first possible end
// even on a loaded machine, and the end after the restart (9.5 s at the
// earliest) is told from one without it (8 s at the latest).
TEST_F(ContHsms, RefusedSelectStartsT7Again) {
  PeerServer server;
  Controller& c =
      make("SECSMODE=0x41\nT7=8\nPORT=" + std::to_string(server.port()) + "\n");
  c.request(kQueueReqConnect);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  c.expectResult(kQueueReqConnect, 0);
  c.expectNotice(kQueueNoticeConnected, 0);
  const auto connected = Clock::now();
  std::this_thread::sleep_until(connected + 2500ms);  // the script's pause before it selects

  c.request(kQueueReqSelect);
  const auto select = peer->read();
  ASSERT_TRUE(select.has_value());
  peer->send(makeHeader(0xFFFF, 0, 2, 2, select->system()));  // status 2: not ready
  c.expectResult(kQueueReqSelect, E_ILSEQ);
  EXPECT_EQ(c.xstat(), 1);
  EXPECT_FALSE(c.notice(300ms).has_value());  // no notice 92

  c.expectNotice(kQueueNoticeT7, 0);
  // Without the restart it would have come within 8 s of the connect.
  EXPECT_GE(Clock::now() - connected, 8500ms);
  c.expectNotice(kQueueNoticeDisconnected, E_T7TIMEDOUT);
  EXPECT_TRUE(peer->closedWithin());
}

TEST_F(ContHsms, StatesReachTheApplicationsBlock) {
  ApiBlock& api = apiBlock(0x1002, 1);
  std::unique_ptr<Peer> peer;
  Controller& c = passive("", peer, &api.block);
  EXPECT_TRUE(waitUntil([&] { return api.xstat() == 1 && api.socket() > 0; }));
  select(c, *peer, 1);
  EXPECT_TRUE(waitUntil([&] { return api.xstat() == 3; }));
  EXPECT_EQ(std::atomic_ref<uint8_t>(api.states[0]).load(), 3);
  peer.reset();
  c.expectNotice(kQueueNoticeDisconnected, kZRNErrPeerClosed);
  EXPECT_TRUE(waitUntil([&] { return api.xstat() == 0 && api.socket() <= 0; }));
  EXPECT_EQ(std::atomic_ref<uint8_t>(api.states[0]).load(), 0);
}

TEST_F(ContHsms, StatesWithoutDeviceIdsStillReachTheApplicationsBlock) {
  // Several sessions and no DEVID at all: the derived state is 1 while
  // connected.
  ApiBlock& api = apiBlock(0x1002, 0);
  std::unique_ptr<Peer> peer;
  Controller& c = passive("SECSMODE=0x8001\nDEVMODE=0x1801\nDEVID=\n", peer, &api.block);
  EXPECT_EQ(c.block()->ndev, 0);
  EXPECT_TRUE(waitUntil([&] { return api.xstat() == 1; }));
  peer->send(control(1, 1, 5));  // no such session
  const auto rsp = peer->read();
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->header().function, 4);
  EXPECT_EQ(api.xstat(), 1);
  peer.reset();
  c.expectNotice(kQueueNoticeDisconnected, kZRNErrPeerClosed);
  EXPECT_TRUE(waitUntil([&] { return api.xstat() == 0; }));
}

// ---------------------------------------------------------------------------
// Send side

TEST_F(ContHsms, SendSideRefusalsAndRenumbering) {
  std::unique_ptr<Peer> peer;
  Controller& c = passive("XTRANX=1\nSRCID0=0x7fff\n", peer);
  // A code the send side does not know.
  c.request(8);
  c.expectResult(8, E_INVAL);
  select(c, *peer, 1);

  // SRCID0 = SRCID1: a primary gets new system bytes, the echo carries them.
  c.request(kQueueReqData, dataHeader(1, 1, 1, true, 0x00001234), kHello);
  const auto written = peer->read();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->header().srcid, 0x7fff);
  const QueueMessage echo = c.expectResult(kQueueReqData, 0);
  EXPECT_EQ(echo.header.srcid, 0x7fff);
  EXPECT_EQ(echo.header.xid, written->header().xid);

  // The one transaction is taken: the next primary is refused unwritten.
  c.request(kQueueReqData, dataHeader(1, 1, 3, true, 0x00001235), kHello);
  c.expectResult(kQueueReqData, E_NOSPC);
  EXPECT_TRUE(peer->quietFor(300ms));

  // A Select.req while selected is refused unwritten.
  c.request(kQueueReqSelect);
  c.expectResult(kQueueReqSelect, E_ILSEQ);
  EXPECT_TRUE(peer->quietFor(300ms));

  // A comment goes into the communication trace, in queue order.
  QueueMessage comment;
  ZRSQueueMsgMakeComment(comment, "between the messages", "script.ssl", 12);
  c.put(comment);
  c.expectResult(kQueueReqComment, 0);
  EXPECT_NE(c.traceTextWith("between the messages", 't').find("between the messages"), std::string::npos);
}

TEST(ContHsmsHeader, ControlHeadersTakeTheRequestBitAndSystemBytesByType) {
  ControlBlock acb{};
  ZRSLibClearBlock(&acb);
  acb.secsmode = 0x801;
  acb.srcid1 = 0x7fff;
  acb.xidmin = 1;
  acb.xidmax = 0xffff;
  ASSERT_EQ(ZRSLibLockInit(&acb.lkproc, 0), 0);
  struct Case {
    uint8_t stype;
    uint8_t byte2;
    bool newSystem;
  };
  for (const Case k : {Case{1, 0x80, true}, Case{2, 0, false}, Case{3, 0x80, true},
                       Case{4, 0, false}, Case{5, 0x80, true}, Case{6, 0, false},
                       Case{7, 0, false}, Case{9, 0, true}}) {
    SecsHeader h;
    SetupHSMSHeader(&acb, &h, 0xFFFF, 0, 0, k.stype, 0x1111, 0x2222);
    EXPECT_EQ(h.stream, k.byte2) << int{k.stype};
    EXPECT_EQ(h.stype, k.stype);
    EXPECT_EQ(h.ptype, 0);
    EXPECT_EQ(h.devid, 0xFFFF);
    if (k.newSystem) {
      EXPECT_EQ(h.srcid, 0x7fff) << int{k.stype};
    } else {
      EXPECT_EQ(h.srcid, 0x1111) << int{k.stype};
      EXPECT_EQ(h.xid, 0x2222);
    }
  }
  ZRSLibLockDelete(&acb.lkproc, 0);
}

// ---------------------------------------------------------------------------
// State setters

// Three threads move sessions of one connection at once: every derivation
// of xstat sees the states that the others have written.
TEST(ContHsmsStates, ConcurrentMovesNeverLoseTheDerivedState) {
  ControlBlock acb{};
  ZRSLibClearBlock(&acb);
  acb.secsmode = 0x8001;
  std::array<int32_t, 3> ids = {1, 2, 3};
  std::array<uint8_t, 3> states{};
  std::array<uint8_t, 3> traced{};
  acb.devid = ids.data();
  acb.devst = states.data();
  acb.devss = traced.data();
  acb.ndev = 3;
  acb.xdev = 3;
  ASSERT_EQ(ZRSLibLockInit(&acb.lkshut, 0), 0);
  ContHSMSSetupDStat(&acb, 1);
  std::vector<std::thread> movers;
  for (int session = 0; session < 3; ++session) {
    movers.emplace_back([&acb, session] {
      for (int i = 0; i < 2000; ++i) {
        RecvHSMSSetupXStat(&acb, session, 1, 3);
        SendHSMSSetupXStat(&acb, session, 0, 1, 3);
      }
    });
  }
  for (auto& t : movers) t.join();
  EXPECT_EQ(acb.xstat, 1);
  for (uint8_t s : states) EXPECT_EQ(s, 1);
  // A connection that is down stays down: no session move brings it back.
  ContHSMSSetupDStat(&acb, 0);
  EXPECT_EQ(RecvHSMSSetupXStat(&acb, 0, 0, 3), E_ILSEQ);
  EXPECT_EQ(SendHSMSSetupXStat(&acb, 0, 0, 3, 1), E_ILSEQ);
  EXPECT_EQ(acb.xstat, 0);
  ZRSLibLockDelete(&acb.lkshut, 0);
}

}  // namespace
