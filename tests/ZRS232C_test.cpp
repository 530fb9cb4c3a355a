// SECS-I line layer over a pty pair joined by socat and over TCP on
// 127.0.0.1: against a scripted peer that reads and writes the raw bytes of
// the other end (it can withhold EOT, spoil a checksum, lose an ACK, send ENQ
// at the same time), and between two line ends, a master and a slave.
#include "ZRS232C.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "Loopback.h"
#include "SocatPair.h"
#include "TraceFile.h"
#include "WaitUntil.h"
#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRSTrace.h"
#include "ZRW232C.h"
#include "ZRWTrace.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

constexpr int32_t kPeriodMs = 300;  // TCP restore period in these tests

Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes b;
  b.reserve(n);
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(seed + i * 31 + (i >> 8)));
  return b;
}

// A block header in wire order, built byte by byte.
Bytes wireHeader(uint16_t devid, uint8_t stream, uint8_t function, uint16_t word, uint16_t srcid,
                 uint16_t xid) {
  return {static_cast<uint8_t>(devid >> 8),
          static_cast<uint8_t>(devid),
          stream,
          function,
          static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word),
          static_cast<uint8_t>(srcid >> 8),
          static_cast<uint8_t>(srcid),
          static_cast<uint8_t>(xid >> 8),
          static_cast<uint8_t>(xid)};
}

// Length byte, header, data and the sum of header and data.
Bytes makeBlock(const Bytes& header, const uint8_t* data, std::size_t n, bool spoilSum = false) {
  Bytes b;
  b.reserve(1 + header.size() + n + 2);
  b.push_back(static_cast<uint8_t>(header.size() + n));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), data, data + n);
  unsigned sum = 0;
  for (std::size_t i = 1; i < b.size(); ++i) sum += b[i];
  if (spoilSum) sum += 1;
  b.push_back(static_cast<uint8_t>(sum >> 8));
  b.push_back(static_cast<uint8_t>(sum));
  return b;
}

uint16_t blockWord(const Bytes& block) { return static_cast<uint16_t>(block[5] << 8 | block[6]); }

// ---------------------------------------------------------------------------
// The peer's raw end of the line.

class RawEnd {
 public:
  virtual ~RawEnd() = default;
  // One byte within ms, or -1.
  virtual int get(int ms) = 0;
  virtual bool put(const Bytes& bytes) = 0;
  bool put(uint8_t c) { return put(Bytes{c}); }

  ::testing::AssertionResult expect(uint8_t want, int ms = 10000) {
    const int c = get(ms);
    if (c == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected 0x" << std::hex << int{want} << ", got " << std::dec << c;
  }
  // A whole block (length byte, its bytes, two sum bytes); empty on a time-out.
  Bytes block(int ms = 10000) {
    const int n = get(ms);
    if (n < 0) return {};
    Bytes b{static_cast<uint8_t>(n)};
    for (int i = 0; i < n + 2; ++i) {
      const int c = get(ms);
      if (c < 0) return {};
      b.push_back(static_cast<uint8_t>(c));
    }
    return b;
  }
  // Sends one block with its own handshake, as a master would: an ENQ of the
  // other end in reply is passed over once. Fails when the block is refused.
  ::testing::AssertionResult sendBlock(const Bytes& block) {
    put(ENQ);
    int c = get(10000);
    if (c == ENQ) c = get(10000);
    if (c != EOT) return ::testing::AssertionFailure() << "no EOT for a block: " << c;
    put(block);
    return expect(ACK);
  }
  // Sends a message as blocks of up to 244 bytes, numbered as a sender does.
  ::testing::AssertionResult sendMessage(uint8_t stream, uint8_t function, uint16_t xid,
                                         const Bytes& body) {
    std::size_t offset = 0;
    uint16_t number = 1;
    do {
      const std::size_t n = std::min<std::size_t>(body.size() - offset, 244);
      const bool last = offset + n == body.size();
      uint16_t word = number;
      if (last) word = static_cast<uint16_t>(0x8000 | (number == 1 ? 0 : number));
      const Bytes h = wireHeader(1, stream, function, word, 0, xid);
      if (auto r = sendBlock(makeBlock(h, body.data() + offset, n)); !r) return r;
      offset += n;
      ++number;
    } while (offset < body.size());
    return ::testing::AssertionSuccess();
  }
  // Answers ENQ with EOT and each block with ACK, count blocks in all.
  std::vector<Bytes> takeBlocks(std::size_t count) {
    std::vector<Bytes> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      if (!expect(ENQ)) break;
      put(EOT);
      Bytes b = block();
      if (b.empty()) break;
      put(ACK);
      blocks.push_back(std::move(b));
    }
    return blocks;
  }
};

class SerialEnd : public RawEnd {
 public:
  explicit SerialEnd(const char* path) : handle_(ZRW232COpen(path, 9600, 8, 0, 1, 0)) {}
  ~SerialEnd() override {
    if (handle_ > 0) ZRW232CClose(handle_);
  }
  bool ok() const { return handle_ > 0; }
  int get(int ms) override {
    char c = 0;
    return ZRW232CRead(handle_, &c, 1, -ms, 0) == 1 ? static_cast<uint8_t>(c) : -1;
  }
  bool put(const Bytes& bytes) override {
    const auto n = static_cast<int32_t>(bytes.size());
    return ZRW232CWrite(handle_, reinterpret_cast<const char*>(bytes.data()), n) == n;
  }

 private:
  int32_t handle_;
};

class SocketEnd : public RawEnd {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int get(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    uint8_t c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : -1;
  }
  bool put(const Bytes& bytes) override { return pelmora_test::sendAll(fd_, bytes.data(), bytes.size()); }

 private:
  int fd_;
};

using pelmora_test::Listener;


// ---------------------------------------------------------------------------
// One line end of this system, on its own control block.

struct Message {
  int32_t result = 0;
  SecsHeader header{};
  Bytes body;
};

class LineEnd {
 public:
  LineEnd() : acb_(std::make_unique<ControlBlock>()) {
    ControlBlock& cb = *acb_;
    ZRSLibClearBlock(&cb);
    cb.op = kZRSWTag;
    ZRSLibLockInit(&cb.lkwres, 0);
    cb.t1 = 100;
    cb.t2 = 1;
    cb.t4 = 2;
    cb.xretry = 3;
    cb.inter0 = 10;
    cb.inter2 = 20;
    cb.xmsgsize = kSecs1MaxMessage;
    cb.sspeed = 9600;
    cb.scsize = 8;
    cb.sstop = 1;
  }
  ~LineEnd() {
    stop();
    if (opened_) ZRS232CClose(acb_.get());
    ZRWTraceClose(&acb_->trcp);
    ZRSLibLockDelete(&acb_->lkwres, 0);
  }
  LineEnd(const LineEnd&) = delete;
  LineEnd& operator=(const LineEnd&) = delete;

  ControlBlock& cb() { return *acb_; }
  ControlBlock* acb() { return acb_.get(); }

  void serial(const char* device) {
    std::snprintf(cb().sdevice, sizeof cb().sdevice, "%s", device);
  }
  void tcpClient(int port) {
    cb().secsmode |= kSecs1ModeTcp | kSecs1ModeActive;
    std::snprintf(cb().host, sizeof cb().host, "127.0.0.1");
    cb().port = port;
  }
  void tcpServer(int port) {
    cb().secsmode |= kSecs1ModeTcp;
    cb().port = port;
  }

  // Writes the step lines of the line layer, every idle wait included, into
  // file. Before any call on the line.
  bool traceSteps(const std::filesystem::path& file) {
    if (ZRWTraceOpen(&acb_->trcp, kZRWTraceOpenLocked, file.c_str(), nullptr, 0) != 0) return false;
    ZRWTraceSetAttr(&acb_->trcp, kZRWTraceToFile, 0, 30, -1);
    return true;
  }

  int32_t open() {
    const int32_t r = ZRS232COpen(acb());
    opened_ = true;
    return r;
  }
  // Ends every call that waits on the line.
  void stop() { std::atomic_ref<int32_t>(acb_->fexit).store(1); }

  Message read(int32_t size = 200000) {
    Message m;
    m.body.resize(static_cast<std::size_t>(size));
    m.result = ZRS232CRead(acb(), &m.header, m.body.data(), size, __FILE__, __LINE__);
    m.body.resize(m.result >= 0 ? static_cast<std::size_t>(m.result) : 0);
    return m;
  }
  std::future<Message> readAsync() {
    return std::async(std::launch::async, [this] { return read(); });
  }
  std::future<int32_t> writeAsync(SecsHeader header, Bytes body, const XmodBlock* options = nullptr,
                                  SecsHeader* out = nullptr) {
    return std::async(std::launch::async, [this, header, body = std::move(body), options,
                                           out]() mutable {
      const int32_t r = ZRS232CWrite(acb(), &header, body.data(), static_cast<int32_t>(body.size()),
                                     options, __FILE__, __LINE__);
      if (out != nullptr) *out = header;
      return r;
    });
  }

 private:
  std::unique_ptr<ControlBlock> acb_;
  bool opened_ = false;
};

SecsHeader header(uint8_t stream, uint8_t function, uint16_t xid) {
  SecsHeader h{};
  h.devid = 1;
  h.stream = stream;
  h.function = function;
  h.xid = xid;
  return h;
}

// The future's value; a call that does not end in time is stopped (and the
// test fails), so no test hangs.
template <typename T>
T await(std::future<T>& f, LineEnd& line, int seconds = 10) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "line call did not end in time";
    line.stop();
  }
  return f.get();
}

// True once a reading thread waits on the idle line for the peer's first
// byte, as its step line in the process trace (see LineEnd::traceSteps)
// says. False after 20 s.
bool receiverWaits(const std::filesystem::path& trace) {
  return pelmora_test::waitUntil(
      [&trace] {
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("232CRead  2.30 line idle (waits for input)") != std::string::npos;
      },
      std::chrono::seconds(20));
}

enum class Transport { Pty, Tcp };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Pty ? "Pty" : "Tcp";
}

// ---------------------------------------------------------------------------
// Block helpers

TEST(ZRS232CBlock, ChecksumCoversHeaderAndDataNotTheLengthByte) {
  struct Case {
    Bytes block;  // without the sum
    uint16_t sum;
  };
  const Case cases[] = {
      {{0x03, 0x10, 0x20, 0xF0}, 0x0120},
      {[] {
         Bytes b{254};
         b.insert(b.end(), 254, 0xFF);
         return b;
       }(),
       static_cast<uint16_t>(254 * 255)},
      {{0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    Bytes b = c.block;
    b.resize(b.size() + 2);
    EXPECT_EQ(ZRS232CCheckSum(b.data()), c.sum);
    ZRS232CCheckSumSet(b.data());
    EXPECT_EQ(b[b.size() - 2], c.sum >> 8);
    EXPECT_EQ(b[b.size() - 1], c.sum & 0xFF);
    uint16_t computed = 1, received = 2;
    EXPECT_EQ(ZRS232CCheckSumVerify(b.data(), &computed, &received), 0);
    EXPECT_EQ(computed, received);
    b.back() ^= 0x01;
    EXPECT_EQ(ZRS232CCheckSumVerify(b.data(), &computed, &received), -1);
    EXPECT_EQ(computed, c.sum);
    EXPECT_NE(received, c.sum);
  }
}

TEST(ZRS232CBlock, HeaderOrderIsBigEndianAndRoundTrips) {
  SecsHeader h{};
  h.devid = 0x8123;
  h.stream = 0x81;
  h.function = 0x02;
  ZRSMssgSetHeaderBlock(h, 0x8002);
  h.srcid = 0x1234;
  h.xid = 0x5678;
  SecsHeader wire = h;
  ZRS232CHeaderOrder(&wire);
  Bytes bytes(10);
  std::memcpy(bytes.data(), &wire, 10);
  EXPECT_EQ(bytes, wireHeader(0x8123, 0x81, 0x02, 0x8002, 0x1234, 0x5678));
  ZRS232CHeaderOrder(&wire);
  EXPECT_EQ(std::memcmp(&wire, &h, 10), 0);
}

// ---------------------------------------------------------------------------
// Against a scripted peer, over either transport

class ZRS232CPeer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ZRS232CSetRestorePeriod(kPeriodMs);
    ASSERT_TRUE(line.traceSteps(steps()));
    if (GetParam() == Transport::Pty) {
      pair_ = std::make_unique<SocatPair>();
      ASSERT_TRUE(pair_->ready()) << "socat did not make its ptys";
      line.serial(pair_->a());
    } else {
      listener_ = std::make_unique<Listener>();
      ASSERT_GT(listener_->port(), 0);
      line.tcpClient(listener_->port());
    }
  }
  void TearDown() override {
    line.stop();
    ZRS232CSetRestorePeriod(0);
  }

  // Opens this end and the peer's.
  void start() {
    ASSERT_EQ(line.open(), 0);
    if (GetParam() == Transport::Pty) {
      auto end = std::make_unique<SerialEnd>(pair_->b());
      ASSERT_TRUE(end->ok());
      peer = std::move(end);
    } else {
      const int fd = listener_->accept(3000);
      ASSERT_GE(fd, 0);
      peer = std::make_unique<SocketEnd>(fd);
    }
  }

  // The process trace of this end's line layer.
  std::filesystem::path steps() const { return dir_.path() / "steps.trc"; }

  TempDir dir_;
  std::unique_ptr<SocatPair> pair_;
  std::unique_ptr<Listener> listener_;
  LineEnd line;
  std::unique_ptr<RawEnd> peer;
};

TEST_P(ZRS232CPeer, MessagesGoOutInNumberedBlocks) {
  struct Expected {
    uint8_t length;
    uint16_t word;
  };
  struct Case {
    const char* name;
    std::size_t length;
    uint32_t devmode;
    uint16_t chunk;  // block size of the transmit options, 0 = none
    std::vector<Expected> blocks;
  };
  const Case cases[] = {
      {"245 bytes", 245, 0, 0, {{0xFE, 0x0001}, {0x0B, 0x8002}}},
      {"empty body", 0, 0, 0, {{0x0A, 0x8000}}},
      {"empty body, single blocks numbered 1", 0, kSecs1DevSingleBlockOne, 0, {{0x0A, 0x8001}}},
      {"one full block", 244, 0, 0, {{0xFE, 0x8000}}},
      {"blocks of 112 bytes", 250, 0, 112, {{110, 0x0001}, {110, 0x0002}, {60, 0x8003}}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line.cb().devmode = c.devmode;
    XmodBlock options{};
    options.enable = kXmodEnable;
    options.modify = kXmodCutFrame;
    options.chunk = c.chunk;
    const Bytes body = pattern(c.length, 7);
    SecsHeader out{};
    auto sent = line.writeAsync(header(6, 11, 0x77), body, c.chunk != 0 ? &options : nullptr, &out);
    const std::vector<Bytes> blocks = peer->takeBlocks(c.blocks.size());
    ASSERT_EQ(await(sent, line), static_cast<int32_t>(c.length));
    ASSERT_EQ(blocks.size(), c.blocks.size());
    Bytes joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& b = blocks[i];
      EXPECT_EQ(b[0], c.blocks[i].length);
      EXPECT_EQ(blockWord(b), c.blocks[i].word);
      Bytes expectedHeader = wireHeader(1, 6, 11, c.blocks[i].word, 0, 0x77);
      EXPECT_TRUE(std::equal(expectedHeader.begin(), expectedHeader.end(), b.begin() + 1));
      const Bytes again = makeBlock(expectedHeader, b.data() + 11, b[0] - 10u);
      EXPECT_EQ(again, b) << "sum of block " << i;
      joined.insert(joined.end(), b.begin() + 11, b.end() - 2);
    }
    EXPECT_EQ(joined, body);
    EXPECT_EQ(ZRSMssgHeaderBlock(out), c.blocks.back().word);
  }
}

TEST_P(ZRS232CPeer, WithoutEotTheSenderGivesUpAfterXretryPlusOneRequests) {
  line.cb().xretry = 3;
  start();
  auto sent = line.writeAsync(header(1, 1, 1), {});
  int enqs = 0;
  while (sent.wait_for(milliseconds(0)) != std::future_status::ready) {
    const int c = peer->get(100);
    if (c == ENQ)
      ++enqs;
    else if (c >= 0)
      ADD_FAILURE() << "unexpected byte " << c;
  }
  EXPECT_EQ(await(sent, line), E_RETRYOVER);
  EXPECT_EQ(enqs, 4);
}

TEST_P(ZRS232CPeer, BadChecksumGetsNakAfterT1OfSilenceThenTheBlockComesAgain) {
  // T1 well above the gaps of the noise below, and T2 (which bounds the
  // whole drain) well above both, so that a busy machine cannot make a gap
  // look like silence.
  constexpr int32_t kT1Ms = 500;
  line.cb().t1 = kT1Ms;
  line.cb().t2 = 10;
  start();
  const Bytes body = pattern(30, 3);
  const Bytes block = makeBlock(wireHeader(1, 1, 3, 0x8000, 0, 9), body.data(), body.size());
  const Bytes spoilt = makeBlock(wireHeader(1, 1, 3, 0x8000, 0, 9), body.data(), body.size(), true);

  auto first = line.readAsync();
  peer->put(ENQ);
  ASSERT_TRUE(peer->expect(EOT));
  peer->put(spoilt);
  // Line noise after the block keeps the receiver waiting for silence. The
  // time is taken before each byte goes out, so the receiver cannot have
  // seen the last one before it.
  Clock::time_point lastByte;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(40));
    lastByte = Clock::now();
    peer->put(uint8_t{0xFF});
  }
  ASSERT_TRUE(peer->expect(NAK));
  EXPECT_GE(Clock::now() - lastByte, milliseconds(kT1Ms));
  EXPECT_EQ(await(first, line).result, E_NOEXEC);

  auto second = line.readAsync();
  ASSERT_TRUE(peer->sendBlock(block));
  const Message m = await(second, line);
  EXPECT_EQ(m.result, 30);
  EXPECT_EQ(m.body, body);
}

TEST_P(ZRS232CPeer, SenderRepeatsARefusedBlockAfterANewEnqEot) {
  start();
  const Bytes body = pattern(10, 1);
  auto sent = line.writeAsync(header(1, 1, 5), body);
  int enqs = 0;
  Bytes firstTry;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(peer->expect(ENQ));
    ++enqs;
    peer->put(EOT);
    const Bytes b = peer->block();
    ASSERT_FALSE(b.empty());
    if (attempt == 0)
      firstTry = b;
    else
      EXPECT_EQ(b, firstTry);
    peer->put(attempt == 0 ? NAK : ACK);
  }
  EXPECT_EQ(await(sent, line), 10);
  EXPECT_EQ(enqs, 2);
}

// Both ends send ENQ together; this end is the master: it keeps the line,
// and the slave's message follows.
TEST_P(ZRS232CPeer, ContentionTheMasterSendsFirst) {
  line.cb().secsmode |= kSecs1ModeMaster;
  start();
  const Bytes mine = pattern(20, 1);
  const Bytes theirs = pattern(30, 2);
  auto received = line.readAsync();
  // The receiving thread waits on the line, so that it competes for it.
  ASSERT_TRUE(receiverWaits(steps()));
  auto sent = line.writeAsync(header(1, 1, 1), mine);
  ASSERT_TRUE(peer->expect(ENQ));
  peer->put(ENQ);  // the slave asks at the same time
  // ... and, as the slave, gives way.
  EXPECT_EQ(peer->get(300), -1) << "the master must wait for EOT";
  peer->put(EOT);
  const Bytes b = peer->block();
  ASSERT_FALSE(b.empty());
  peer->put(ACK);
  EXPECT_EQ(Bytes(b.begin() + 11, b.end() - 2), mine);
  EXPECT_EQ(await(sent, line), 20);
  ASSERT_TRUE(peer->sendMessage(1, 3, 2, theirs));
  const Message m = await(received, line);
  EXPECT_EQ(m.result, 30);
  EXPECT_EQ(m.body, theirs);
}

// This end is the slave: its receiving thread answers the master's ENQ and
// takes the master's message; its own goes out afterwards.
TEST_P(ZRS232CPeer, ContentionTheSlaveReceivesFirstThenSends) {
  start();
  const Bytes mine = pattern(20, 1);
  const Bytes theirs = pattern(300, 2);
  auto received = line.readAsync();
  ASSERT_TRUE(receiverWaits(steps()));
  auto sent = line.writeAsync(header(1, 1, 1), mine);
  ASSERT_TRUE(peer->expect(ENQ));
  ASSERT_TRUE(peer->sendMessage(1, 3, 2, theirs));  // ENQ, EOT, blocks ...
  const Message m = await(received, line);
  EXPECT_EQ(m.result, 300);
  EXPECT_EQ(m.body, theirs);
  const std::vector<Bytes> blocks = peer->takeBlocks(1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Bytes(blocks[0].begin() + 11, blocks[0].end() - 2), mine);
  EXPECT_EQ(await(sent, line), 20);
}

// The slave asks for the line again after a NAK (keeping its port lock) and
// meets the master's ENQ: it must let go of the lock entirely, or its
// receiving thread could never answer.
TEST_P(ZRS232CPeer, ContentionDuringTheSlavesRetries) {
  start();
  const Bytes mine = pattern(20, 1);
  const Bytes theirs = pattern(30, 2);
  auto received = line.readAsync();
  auto sent = line.writeAsync(header(1, 1, 1), mine);
  ASSERT_TRUE(peer->expect(ENQ));
  peer->put(EOT);
  ASSERT_FALSE(peer->block().empty());
  peer->put(NAK);
  ASSERT_TRUE(peer->expect(ENQ));  // the retry's request
  ASSERT_TRUE(peer->sendMessage(1, 3, 2, theirs));
  const Message m = await(received, line);
  EXPECT_EQ(m.body, theirs);
  const std::vector<Bytes> blocks = peer->takeBlocks(1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Bytes(blocks[0].begin() + 11, blocks[0].end() - 2), mine);
  EXPECT_EQ(await(sent, line), 20);
}

// INTER0 and INTER2 far above every wait of these tests: each step below
// must follow its cause at once, never after a polling pause.
constexpr int32_t kPauseNeverSatOutMs = 120000;

// While the receiving thread waits on the idle line, a message to send goes
// out at once, and the peer's ENQ afterwards is answered at once.
TEST_P(ZRS232CPeer, AnIdleLineTakesARequestAndAnswersAnEnqAtOnce) {
  line.cb().inter0 = kPauseNeverSatOutMs;
  line.cb().inter2 = kPauseNeverSatOutMs;
  start();
  const Bytes mine = pattern(20, 1);
  const Bytes theirs = pattern(30, 2);
  auto received = line.readAsync();
  ASSERT_TRUE(receiverWaits(steps()));
  auto sent = line.writeAsync(header(1, 1, 1), mine);
  const std::vector<Bytes> blocks = peer->takeBlocks(1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Bytes(blocks[0].begin() + 11, blocks[0].end() - 2), mine);
  EXPECT_EQ(await(sent, line), 20);
  ASSERT_TRUE(peer->sendMessage(1, 3, 2, theirs));
  const Message m = await(received, line);
  EXPECT_EQ(m.result, 30);
  EXPECT_EQ(m.body, theirs);
}

// Contention with long pauses: the slave's sending thread hands the line to
// its receiving thread, which answers the master at once, and its own
// message follows the master's at once.
TEST_P(ZRS232CPeer, ContentionIsHandedOverAtOnce) {
  line.cb().inter0 = kPauseNeverSatOutMs;
  line.cb().inter2 = kPauseNeverSatOutMs;
  start();
  const Bytes mine = pattern(20, 1);
  const Bytes theirs = pattern(30, 2);
  auto received = line.readAsync();
  ASSERT_TRUE(receiverWaits(steps()));
  auto sent = line.writeAsync(header(1, 1, 1), mine);
  ASSERT_TRUE(peer->expect(ENQ));
  ASSERT_TRUE(peer->sendMessage(1, 3, 2, theirs));  // its ENQ meets this end's
  const Message m = await(received, line);
  EXPECT_EQ(m.result, 30);
  EXPECT_EQ(m.body, theirs);
  const std::vector<Bytes> blocks = peer->takeBlocks(1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Bytes(blocks[0].begin() + 11, blocks[0].end() - 2), mine);
  EXPECT_EQ(await(sent, line), 20);
}

// The ACK of a block is lost: the peer sends the block again, which is
// acknowledged and dropped, also when it was the final block of a message
// that has been delivered already.
TEST_P(ZRS232CPeer, RepeatedBlockAfterLostAckIsNotDeliveredTwice) {
  start();
  const Bytes a = pattern(40, 1);
  const Bytes b = pattern(40, 2);
  const Bytes blockA = makeBlock(wireHeader(1, 6, 11, 0x8000, 0, 100), a.data(), a.size());
  const Bytes blockB = makeBlock(wireHeader(1, 6, 11, 0x8000, 0, 101), b.data(), b.size());

  auto first = line.readAsync();
  ASSERT_TRUE(peer->sendBlock(blockA));
  EXPECT_EQ(await(first, line).body, a);

  auto second = line.readAsync();
  ASSERT_TRUE(peer->sendBlock(blockA));  // the peer never saw the ACK
  ASSERT_TRUE(peer->sendBlock(blockB));
  const Message m = await(second, line);
  EXPECT_EQ(m.header.xid, 101);
  EXPECT_EQ(m.body, b);

  // A middle block repeated: the message arrives whole, once.
  const Bytes c = pattern(600, 3);
  auto third = line.readAsync();
  const Bytes h1 = wireHeader(1, 6, 11, 0x0001, 0, 102);
  const Bytes h2 = wireHeader(1, 6, 11, 0x0002, 0, 102);
  const Bytes h3 = wireHeader(1, 6, 11, 0x8003, 0, 102);
  ASSERT_TRUE(peer->sendBlock(makeBlock(h1, c.data(), 244)));
  ASSERT_TRUE(peer->sendBlock(makeBlock(h2, c.data() + 244, 244)));
  ASSERT_TRUE(peer->sendBlock(makeBlock(h2, c.data() + 244, 244)));
  ASSERT_TRUE(peer->sendBlock(makeBlock(h3, c.data() + 488, 112)));
  const Message whole = await(third, line);
  EXPECT_EQ(whole.result, 600);
  EXPECT_EQ(whole.body, c);
  EXPECT_EQ(ZRSMssgHeaderBlock(whole.header), 0x8003);
}

TEST_P(ZRS232CPeer, NoNextBlockWithinT4) {
  line.cb().t4 = 1;
  start();
  const Bytes body = pattern(244, 1);
  auto received = line.readAsync();
  ASSERT_TRUE(peer->sendBlock(makeBlock(wireHeader(1, 6, 11, 0x0001, 0, 1), body.data(), 244)));
  const auto acked = Clock::now();
  ASSERT_TRUE(peer->expect(NAK, 4000));
  EXPECT_GE(Clock::now() - acked, milliseconds(1000));
  EXPECT_EQ(await(received, line).result, E_T4TIMEDOUT);
}

TEST_P(ZRS232CPeer, RefusedBlocksAreAnsweredWithNak) {
  struct Case {
    const char* name;
    Bytes bytes;  // what follows EOT
    int32_t result;
  };
  const Bytes data(20, 0x33);
  Bytes nine{9};
  nine.insert(nine.end(), 11, 0x00);
  const Case cases[] = {
      {"length byte 9", nine, kSecs1ErrProtocol},
      {"length byte 255", {255}, E_2BIG},
      {"first of many numbered 2", makeBlock(wireHeader(1, 6, 11, 0x0002, 0, 1), data.data(), 20),
       E_ILLBLOCK},
      {"single block numbered 3", makeBlock(wireHeader(1, 6, 11, 0x8003, 0, 1), data.data(), 20),
       E_ILLBLOCK},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = line.readAsync();
    peer->put(ENQ);
    ASSERT_TRUE(peer->expect(EOT));
    peer->put(c.bytes);
    EXPECT_TRUE(peer->expect(NAK));
    EXPECT_EQ(await(received, line).result, c.result);
  }
}

TEST_P(ZRS232CPeer, LongMessagesBothWaysEachBlockWithItsOwnHandshake) {
  start();
  const Bytes out = pattern(102400, 5);  // 420 blocks
  auto sent = line.writeAsync(header(7, 3, 1), out);
  const std::vector<Bytes> blocks = peer->takeBlocks(420);  // an ENQ before every one
  ASSERT_EQ(blocks.size(), 420u);
  Bytes joined;
  for (const Bytes& b : blocks) joined.insert(joined.end(), b.begin() + 11, b.end() - 2);
  EXPECT_EQ(joined, out);
  EXPECT_EQ(await(sent, line, 30), 102400);

  const Bytes in = pattern(150000, 9);
  auto received = line.readAsync();
  ASSERT_TRUE(peer->sendMessage(7, 4, 1, in));  // sendBlock checks EOT for every block
  const Message m = await(received, line, 30);
  EXPECT_EQ(m.result, 150000);
  EXPECT_EQ(m.body, in);
  EXPECT_EQ(ZRSMssgHeaderBlock(m.header), 0x8000 | 615);
}

TEST_P(ZRS232CPeer, MessageAboveTheCallersBufferIsCutAndReported) {
  line.cb().xmsgsize = 300;
  start();
  auto received = std::async(std::launch::async, [this] { return line.read(100); });
  const Bytes body = pattern(250, 1);
  ASSERT_TRUE(peer->sendMessage(1, 1, 1, body));
  const Message m = await(received, line);
  EXPECT_EQ(m.result, E_2BIG);

  // Above XMSGSIZE: the block that passes it is refused.
  auto refused = line.readAsync();
  const Bytes big = pattern(500, 2);
  ASSERT_TRUE(peer->sendBlock(makeBlock(wireHeader(1, 1, 1, 1, 0, 2), big.data(), 244)));
  peer->put(ENQ);
  ASSERT_TRUE(peer->expect(EOT));
  peer->put(makeBlock(wireHeader(1, 1, 1, 2, 0, 2), big.data() + 244, 244));
  EXPECT_TRUE(peer->expect(NAK));
  EXPECT_EQ(await(refused, line).result, E_2BIG);
}

TEST_P(ZRS232CPeer, ModeBitsForBlockNumbers) {
  const Bytes c = pattern(732, 4);
  auto blockOf = [&](uint16_t word, int index) {
    return makeBlock(wireHeader(1, 6, 11, word, 0, 7), c.data() + index * 244, 244);
  };
  line.cb().secsmode |= kSecs1ModeNakOutOfOrder | kSecs1ModeAnyFirstBlock;
  start();
  auto received = line.readAsync();
  // Any number opens a message; a block out of order gets NAK at once and
  // the message goes on.
  ASSERT_TRUE(peer->sendBlock(blockOf(0x0005, 0)));
  peer->put(ENQ);
  ASSERT_TRUE(peer->expect(EOT));
  peer->put(blockOf(0x8007, 2));
  ASSERT_TRUE(peer->expect(NAK));
  ASSERT_TRUE(peer->sendBlock(blockOf(0x0006, 1)));
  ASSERT_TRUE(peer->sendBlock(blockOf(0x8007, 2)));
  const Message m = await(received, line);
  EXPECT_EQ(m.result, 732);
  EXPECT_EQ(m.body, c);
}

TEST_P(ZRS232CPeer, MessageTooLongToSend) {
  start();
  XmodBlock options{};
  options.enable = kXmodEnable;
  options.modify = kXmodCutFrame;
  options.chunk = 13;  // one data byte a block: at most 32767 bytes
  auto sent = line.writeAsync(header(1, 1, 1), Bytes(32768), &options);
  EXPECT_EQ(await(sent, line), E_2BIG);
  EXPECT_EQ(peer->get(100), -1) << "nothing goes on the line";
}

// What the communication trace hands to its callback: kind and text.
struct TraceSink {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> lines;
  static void take(intptr_t self, TraceLineRecord* record) {
    auto* sink = reinterpret_cast<TraceSink*>(self);
    std::lock_guard lock(sink->mutex);
    sink->lines.emplace_back(record->kind, record->text);
  }
  std::vector<std::string> of(uint32_t kind) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [k, text] : lines) {
      if (k == kind) out.push_back(text);
    }
    return out;
  }
};

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST_P(ZRS232CPeer, CharactersBlocksAndEventsReachTheCommunicationTrace) {
  TraceSink sink;
  line.cb().fnctrc = &TraceSink::take;
  line.cb().fnctrcarg = reinterpret_cast<intptr_t>(&sink);
  line.cb().trctlevel = 10;
  start();
  const Bytes body = pattern(4, 1);
  auto received = line.readAsync();
  ASSERT_TRUE(peer->sendBlock(makeBlock(wireHeader(1, 1, 1, 0x8000, 0, 1), body.data(), 4)));
  EXPECT_EQ(await(received, line).result, 4);
  auto sent = line.writeAsync(header(1, 2, 1), body);
  ASSERT_EQ(peer->takeBlocks(1).size(), 1u);
  EXPECT_EQ(await(sent, line), 4);
  auto refused = line.readAsync();
  peer->put(ENQ);
  ASSERT_TRUE(peer->expect(EOT));
  peer->put(makeBlock(wireHeader(1, 1, 1, 0x8000, 0, 2), body.data(), 4, true));
  ASSERT_TRUE(peer->expect(NAK));
  EXPECT_EQ(await(refused, line).result, E_NOEXEC);

  const auto receiver = sink.of(kZRSEventSecs1Recv);
  const auto sender = sink.of(kZRSEventSecs1Send);
  for (const char* part : {":05:ENQ", ":04:EOT", "LEN=  14", ":06:ACK", ":15:NAK"}) {
    EXPECT_TRUE(contains(receiver, part)) << part;
  }
  for (const char* part : {":05:ENQ", ":04:EOT", "LEN=  14", ":06:ACK"}) {
    EXPECT_TRUE(contains(sender, part)) << part;
  }
  EXPECT_TRUE(contains(sink.of(kZRSEventReceive), "RECEIVE"));
  EXPECT_TRUE(contains(sink.of(kZRSEventReceive), "[ERROR] RECEIVE"));
  EXPECT_TRUE(contains(sink.of(kZRSEventSend), "SEND"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ZRS232CPeer, ::testing::Values(Transport::Pty, Transport::Tcp),
                         transportName);

// ---------------------------------------------------------------------------
// Two line ends of this system: a master and a slave

class ZRS232CPair : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ZRS232CSetRestorePeriod(kPeriodMs);
    master.cb().secsmode |= kSecs1ModeMaster;
    // A message that meets the master's is held up while the master's goes
    // out whole: its next block must still be within T4 afterwards.
    for (LineEnd* end : {&master, &slave}) {
      end->cb().t2 = 3;
      end->cb().t4 = 60;
    }
    if (GetParam() == Transport::Pty) {
      pair_ = std::make_unique<SocatPair>();
      ASSERT_TRUE(pair_->ready()) << "socat did not make its ptys";
      master.serial(pair_->a());
      slave.serial(pair_->b());
      ASSERT_EQ(master.open(), 0);
      ASSERT_EQ(slave.open(), 0);
    } else {
      const int port = freePort();
      master.tcpServer(port);
      slave.tcpClient(port);
      // The server listens within its open and waits there for the client,
      // whose open connects once.
      ASSERT_GT(port, 0);
      auto listening = std::async(std::launch::async, [this] { return master.open(); });
      // Until it listens, or its open has failed.
      for (const auto deadline = Clock::now() + std::chrono::seconds(20);
           std::atomic_ref<int32_t>(master.cb().ccb.socket).load() <= 0 && Clock::now() < deadline &&
           listening.wait_for(milliseconds(2)) != std::future_status::ready;) {
      }
      ASSERT_EQ(slave.open(), 0);
      ASSERT_EQ(listening.get(), 0);
      ASSERT_GT(master.cb().ncb.socket, 0);
      ASSERT_GT(slave.cb().ncb.socket, 0);
    }
  }
  void TearDown() override {
    master.stop();
    slave.stop();
    ZRS232CSetRestorePeriod(0);
  }

  std::unique_ptr<SocatPair> pair_;
  LineEnd master;
  LineEnd slave;
};

TEST_P(ZRS232CPair, LongMessagesCrossEachOther) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Bytes fromMaster = pattern(120000 + round, 1);
    const Bytes fromSlave = pattern(110000 + round, 2);
    auto atSlave = slave.readAsync();
    auto atMaster = master.readAsync();
    auto m = master.writeAsync(header(9, 1, 1), fromMaster);
    auto s = slave.writeAsync(header(9, 3, 2), fromSlave);
    EXPECT_EQ(await(m, master, 60), static_cast<int32_t>(fromMaster.size()));
    EXPECT_EQ(await(s, slave, 60), static_cast<int32_t>(fromSlave.size()));
    const Message gotBySlave = await(atSlave, slave, 60);
    const Message gotByMaster = await(atMaster, master, 60);
    EXPECT_EQ(gotBySlave.body, fromMaster);
    EXPECT_EQ(gotBySlave.header.function, 1);
    EXPECT_EQ(gotByMaster.body, fromSlave);
    EXPECT_EQ(gotByMaster.header.function, 3);
  }
}

TEST_P(ZRS232CPair, ShortMessagesSentAtOnceFromBothEnds) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto atSlave = slave.readAsync();
    auto atMaster = master.readAsync();
    auto m = master.writeAsync(header(1, 1, static_cast<uint16_t>(round)), pattern(10, 1));
    auto s = slave.writeAsync(header(1, 3, static_cast<uint16_t>(round)), pattern(12, 2));
    EXPECT_EQ(await(m, master), 10);
    EXPECT_EQ(await(s, slave), 12);
    EXPECT_EQ(await(atSlave, slave).body, pattern(10, 1));
    EXPECT_EQ(await(atMaster, master).body, pattern(12, 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ZRS232CPair, ::testing::Values(Transport::Pty, Transport::Tcp),
                         transportName);

// ---------------------------------------------------------------------------
// Opening and restoring the line

TEST(ZRS232COpen, ALineThatFailsToOpenIsLeftClosed) {
  Listener busy;
  struct Case {
    const char* name;
    void (*setup)(LineEnd&, int port);
  };
  const Case cases[] = {
      {"serial device missing", [](LineEnd& l, int) { l.serial("/nonexistent/ttyS99"); }},
      {"TCP port in use", [](LineEnd& l, int port) { l.tcpServer(port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineEnd line;
    c.setup(line, busy.port());
    EXPECT_LT(line.open(), 0);
    EXPECT_EQ(line.cb().fshut, 1);
    EXPECT_EQ(line.cb().sd, 0);
    EXPECT_EQ(line.cb().ssdt, nullptr);
    EXPECT_LE(line.cb().ncb.socket, 0);
    EXPECT_LE(line.cb().ccb.socket, 0);
    const Message m = line.read(10);
    EXPECT_EQ(m.result, E_IO);
  }
}

TEST(ZRS232CTcp, ServerOpensWithoutPeerAndTakesItLater) {
  ZRS232CSetRestorePeriod(200);
  LineEnd line;
  const int port = freePort();
  ASSERT_GT(port, 0);
  line.tcpServer(port);
  const auto t0 = Clock::now();
  ASSERT_EQ(line.open(), 0);
  EXPECT_GE(Clock::now() - t0, milliseconds(190));
  EXPECT_LE(line.cb().ncb.socket, 0);

  auto received = line.readAsync();
  // The reading call listens again within a restore period; connect as soon
  // as it does.
  int fd = -1;
  pelmora_test::waitUntil([&] { return (fd = pelmora_test::connectLoopback(port)) >= 0; }, std::chrono::seconds(20), milliseconds(10));
  ASSERT_GE(fd, 0);
  SocketEnd peer(fd);
  const Bytes body = pattern(5, 5);
  ASSERT_TRUE(peer.sendMessage(1, 1, 1, body));
  EXPECT_EQ(await(received, line).body, body);
  EXPECT_STREQ(line.cb().ahost, "127.0.0.1");
  line.stop();
  ZRS232CSetRestorePeriod(0);
}

TEST(ZRS232CTcp, ClientReconnectsNoFasterThanTheRestorePeriod) {
  ZRS232CSetRestorePeriod(kPeriodMs);
  Listener server;
  LineEnd line;
  line.tcpClient(server.port());
  ASSERT_EQ(line.open(), 0);
  // The server drops every connection at once; the client keeps restoring.
  std::vector<Clock::time_point> accepted;
  auto reading = line.readAsync();
  while (accepted.size() < 4) {
    const int fd = server.accept(5000);
    ASSERT_GE(fd, 0) << "no reconnection";
    accepted.push_back(Clock::now());
    ::close(fd);
  }
  line.stop();
  await(reading, line);
  for (std::size_t i = 2; i < accepted.size(); ++i) {
    EXPECT_GE(accepted[i] - accepted[i - 1], milliseconds(kPeriodMs * 9 / 10)) << i;
  }
  ZRS232CSetRestorePeriod(0);
}

// ---------------------------------------------------------------------------
// Reading characters

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ZRS232CReadChars, SerialMissIsMinusFiveAndTheTraceSaysWhy) {
  SocatPair pair;
  ASSERT_TRUE(pair.ready());
  LineEnd line;
  line.serial(pair.a());
  ASSERT_EQ(line.open(), 0);
  const auto trace = pair.dir() / "p.trc";
  ASSERT_EQ(ZRWTraceOpen(&line.cb().trcp, 0, trace.c_str(), nullptr, 0), 0);
  ZRWTraceSetAttr(&line.cb().trcp, kZRWTraceToFile, 0, 30, -1);

  uint8_t c = 0;
  EXPECT_EQ(ZRS232CReadChars(line.acb(), &c, 1, -50, 0), E_IO);
  EXPECT_NE(pelmora_test::waitForTraceText(trace, "time-out").find("time-out"), std::string::npos);
  EXPECT_EQ(fileText(trace).find("line failure"), std::string::npos);

  pair.stop();  // the other end hangs up
  EXPECT_EQ(ZRS232CReadChars(line.acb(), &c, 1, -50, 0), E_IO);
  EXPECT_NE(pelmora_test::waitForTraceText(trace, "line failure").find("line failure"), std::string::npos);
}

TEST(ZRS232CReadChars, TcpTimeOutAndStopCharacter) {
  Listener server;
  LineEnd line;
  line.tcpClient(server.port());
  ASSERT_EQ(line.open(), 0);
  SocketEnd peer(server.accept(3000));
  uint8_t buf[8] = {};
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 1, -50, 0), kSecs1ErrTimeout);
  peer.put(Bytes{'a', 'b', '\n', 'c'});
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 8, -500, '\n'), 3);
  EXPECT_EQ(buf[2], '\n');
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 1, -500, 0), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(ZRS232CWriteChars(line.acb(), "xy", 2), 2);
  EXPECT_EQ(peer.get(500), 'x');
  EXPECT_EQ(peer.get(500), 'y');
}

// A read of several characters takes at once what has arrived of them, waits
// for the rest, and never takes a character past its count; a rest that stops
// coming ends it after the time given between two characters.
TEST(ZRS232CReadChars, TcpCountReadTakesItsCharactersAndNothingMore) {
  Listener server;
  LineEnd line;
  line.tcpClient(server.port());
  ASSERT_EQ(line.open(), 0);
  SocketEnd peer(server.accept(3000));
  uint8_t buf[8] = {};

  peer.put(Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 4, -2000, 0), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
  peer.put(Bytes{7, 8});
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 4, -2000, 0), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{5, 6, 7, 8}));

  peer.put(Bytes{9});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRS232CReadChars(line.acb(), buf, 3, -200, 0), kSecs1ErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}

}  // namespace
