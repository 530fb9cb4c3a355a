// Shared pieces of the controller tests: a condition file in a temporary
// directory, a controller run on its own thread with the application's three
// queues in the test's hands, and a scripted SECS-I peer on a pty or a TCP
// socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "FreePort.h"
#include "Loopback.h"
#include "SocatPair.h"
#include "ZRQRecv.h"
#include "ZRQSend.h"
#include "ZRS232C.h"
#include "ZRSCont.h"
#include "ZRSContTranx.h"
#include "ZRSQueueMsg.h"

namespace conttest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kQueueFlags = 0xB0;  // private memory queues (QUEMODE 0xB0)
constexpr int32_t kSlotSize = 1024;
constexpr int32_t kSlots = 64;

template <typename T>
T loadField(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load();
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until done() holds, at most ms milliseconds.
inline bool waitFor(const std::function<bool()>& done, int ms) {
  return pelmora_test::waitUntil(done, std::chrono::milliseconds(ms), std::chrono::milliseconds(5));
}

// A condition file: section HOST (or the one given) with the keys given,
// traces into the directory.
inline std::string iniText(const std::vector<std::string>& keys, const std::string& section = "HOST") {
  std::string text = "[" + section + "]\n";
  for (const auto& k : keys) text += k + "\n";
  return text;
}

// The timers and traces every controller test starts from.
inline std::vector<std::string> baseKeys() {
  return {"DEVID=1",      "INTER0=20", "INTER1=50",  "INTER2=20",   "INTER3=60",  "T1=100",
          "T2=2",         "T3=1",      "T4=2",       "XRETRY=2",    "QUEMODE=0xB0", "QUESIZE=1024",
          "QUEREC=64",    "TRCTOUT=2", "TRCTLEVEL=10", "TRCPOUT=2", "TRCPLEVEL=20", "TRCDIR=.",
          "QUEDIR=."};
}

// One controller run by ContMain on a thread of its own, with the
// application's queue contexts (QUEMODE 0xB0: the controller works on them).
class Controller {
 public:
  Controller() : acb_(static_cast<ControlBlock*>(std::calloc(1, sizeof(ControlBlock)))) {}
  ~Controller() {
    if (thread_.joinable()) stop();
    closeQueues();
    std::free(acb_);
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool openQueues() {
    static std::atomic<int> serial{0};
    const std::string base = "ct" + std::to_string(::getpid()) + "." + std::to_string(serial++);
    return ZRQueueOpen(&qr_, kQueueFlags, (base + "r").c_str(), kSlotSize, kSlots) == 0 &&
           ZRQueueOpen(&qs_, kQueueFlags, (base + "s").c_str(), kSlotSize, kSlots) == 0 &&
           ZRQueueOpen(&qc_, kQueueFlags, (base + "c").c_str(), 64, kSlots) == 0;
  }

  void closeQueues() {
    if (ZRQueueIsOpen(&qr_)) ZRQueueClose(&qr_);
    if (ZRQueueIsOpen(&qs_)) ZRQueueClose(&qs_);
    if (ZRQueueIsOpen(&qc_)) ZRQueueClose(&qc_);
  }

  // Starts ContMain; true once the block is open (or the controller ended).
  bool start(const std::string& ini, const std::string& section = "HOST") {
    if (!ZRQueueIsOpen(&qr_) && !openQueues()) return false;
    ini_ = ini;
    section_ = section;
    done_ = false;
    thread_ = std::thread([this] {
      result_ = ContMain(acb_, 0, ini_.c_str(), section_.c_str(), nullptr, &qr_, &qs_, &qc_, nullptr, 0);
      done_ = true;
    });
    return waitFor([this] { return loadField(acb_->op) == kZRSWTag || done_.load(); }, 5000);
  }

  // Puts the terminate request and waits for the close reply and the thread.
  // The close reply's code, or -1 when none came within ms.
  int stop(int ms = 10000) {
    QueueMessage term;
    term.code = kQueueReqTerminate;
    put(term);
    int code = -1;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      auto r = take(&qc_, 50);
      if (r && r->code == kQueueResultClose) {
        code = r->code;
        break;
      }
    }
    if (thread_.joinable()) thread_.join();
    return code;
  }

  // The close reply that a controller ending by itself leaves.
  bool waitEnded(int ms) {
    if (!waitFor([this] { return done_.load(); }, ms)) return false;
    if (thread_.joinable()) thread_.join();
    return true;
  }

  int put(const QueueMessage& msg) {
    std::vector<uint8_t> entry;
    const int32_t n = ZRSQueueMsgEncode(msg, kQueueMsgRequestEntry, entry);
    if (n < 0) return n;
    return ZRQSendRecord(&qs_, 0, entry.data(), n);
  }

  // The next record of a queue within ms.
  static std::optional<QueueMessage> take(ZRQueueContext* queue, int ms) {
    std::vector<uint8_t> buffer(300000);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int n = ZRQRecvRecord(queue, 0, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr);
      if (n >= 0) {
        QueueMessage msg;
        if (ZRSQueueMsgDecode(msg, buffer.data(), n) < 0 && ZRSQueueMsgGetHead(msg, buffer.data(), n) < 0) {
          return std::nullopt;
        }
        return msg;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      ZRQRecvWait(queue, static_cast<int32_t>(std::min<int64_t>(left, 100)));
    }
  }

  std::optional<QueueMessage> received(int ms) { return take(&qr_, ms); }
  std::optional<QueueMessage> result(int ms) { return take(&qc_, ms); }

  // The next message record of queue r, passing over other notices.
  std::optional<QueueMessage> receivedCode(uint8_t code, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto r = take(&qr_, static_cast<int>(left));
      if (r && r->code == code) return r;
      if (!r) return std::nullopt;
    }
  }

  ControlBlock* block() { return acb_; }
  int result() const { return result_; }
  bool done() const { return done_; }
  ZRQueueContext* qr() { return &qr_; }
  ZRQueueContext* qs() { return &qs_; }
  ZRQueueContext* qc() { return &qc_; }

 private:
  ControlBlock* acb_;
  ZRQueueContext qr_{};
  ZRQueueContext qs_{};
  ZRQueueContext qc_{};
  std::string ini_;
  std::string section_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int result_ = 0;
};

// A data request: header, body, echo bit.
inline QueueMessage dataRequest(uint16_t devid, uint8_t stream, uint8_t function, bool wbit, uint16_t srcid,
                                uint16_t xid, const std::vector<uint8_t>& body = {}) {
  QueueMessage msg;
  msg.code = kQueueReqData;
  msg.mode = kQueueModeEchoResult;
  msg.header.devid = devid;
  msg.header.stream = static_cast<uint8_t>(stream | (wbit ? 0x80 : 0));
  msg.header.function = function;
  msg.header.srcid = srcid;
  msg.header.xid = xid;
  ZRSQueueMsgSetBody(msg, body.data(), static_cast<int32_t>(body.size()));
  return msg;
}

// ---------------------------------------------------------------------------
// A scripted SECS-I peer on a file descriptor (one end of a pty pair, or a
// TCP connection).
class Secs1Peer {
 public:
  Secs1Peer() = default;
  explicit Secs1Peer(int fd) : fd_(fd) {}
  ~Secs1Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Secs1Peer(const Secs1Peer&) = delete;
  Secs1Peer& operator=(const Secs1Peer&) = delete;

  void adopt(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd() const { return fd_; }

  // Opens the test's end of a pty pair, raw.
  bool openPty(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(fd, TCSANOW, &tio);
    }
    adopt(fd);
    return true;
  }

  // One byte within ms, or -1.
  int readByte(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    uint8_t c = 0;
    return ::read(fd_, &c, 1) == 1 ? c : -1;
  }

  bool readExact(uint8_t* out, int n, int ms) {
    for (int i = 0; i < n; ++i) {
      const int c = readByte(ms);
      if (c < 0) return false;
      out[i] = static_cast<uint8_t>(c);
    }
    return true;
  }

  bool write(const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool writeByte(uint8_t c) { return write(&c, 1); }

  // Waits for ENQ (ignoring anything else) within ms.
  bool waitEnq(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (readByte(20) == kSecs1Enq) return true;
    }
    return false;
  }

  // Receives one whole message (every block with its own ENQ/EOT), header in
  // host order. false when it does not come within ms.
  bool receive(SecsHeader* header, std::vector<uint8_t>* body, int ms) {
    body->clear();
    for (;;) {
      if (!waitEnq(ms)) return false;
      if (!writeByte(kSecs1Eot)) return false;
      uint8_t block[kSecs1BlockSize] = {};
      if (!readExact(block, 1, 2000)) return false;
      if (block[0] < kSecs1MinLength || !readExact(block + 1, block[0] + 2, 2000)) return false;
      if (ZRS232CCheckSumVerify(block, nullptr, nullptr) != 0) {
        writeByte(kSecs1Nak);
        return false;
      }
      writeByte(kSecs1Ack);
      SecsHeader h{};
      std::memcpy(&h, block + 1, sizeof h);
      ZRS232CHeaderOrder(&h);
      body->insert(body->end(), block + 11, block + 1 + block[0]);
      if ((ZRSMssgHeaderBlock(h) & kSecs1EBit) != 0) {
        *header = h;
        return true;
      }
    }
  }

  // Sends one message in blocks of up to 244 bytes, each after ENQ/EOT.
  bool send(SecsHeader header, const std::vector<uint8_t>& body, int ms = 3000) {
    std::size_t at = 0;
    uint16_t number = 1;
    do {
      const std::size_t n = std::min<std::size_t>(kSecs1MaxData, body.size() - at);
      const bool last = at + n >= body.size();
      ZRSMssgSetHeaderBlock(header, static_cast<uint16_t>(number | (last ? kSecs1EBit : 0)));
      uint8_t block[kSecs1BlockSize] = {};
      block[0] = static_cast<uint8_t>(kSecs1MinLength + n);
      std::memcpy(block + 1, &header, sizeof header);
      ZRS232CHeaderOrder(block + 1);
      if (n > 0) std::memcpy(block + 11, body.data() + at, n);
      ZRS232CCheckSumSet(block);
      if (!writeByte(kSecs1Enq)) return false;
      const auto end = Clock::now() + std::chrono::milliseconds(ms);
      int c = -1;
      while (Clock::now() < end && c != kSecs1Eot) c = readByte(20);
      if (c != kSecs1Eot) return false;
      if (!write(block, static_cast<std::size_t>(block[0]) + 3)) return false;
      if (readByte(ms) != kSecs1Ack) return false;
      at += n;
      ++number;
    } while (at < body.size());
    return true;
  }

 private:
  int fd_ = -1;
};

using pelmora_test::Listener;

// A port kept from everyone else while a controller listens on it: a bound
// socket that never listens. SO_REUSEADDR on both lets the controller's
// listener share the port; no other bind or connect gets it (FreePort.h).
class PortReservation {
 public:
  PortReservation() { fd_ = pelmora_test::bindFreePort(AF_INET, true, &port_); }
  ~PortReservation() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Threads and descriptors of this process, for leak checks.
inline std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}
inline std::size_t threadCount() { return countEntries("/proc/self/task"); }
inline std::size_t fdCount() { return countEntries("/proc/self/fd"); }

}  // namespace conttest
