// Round trips between two processes on 127.0.0.1, measured as a new user
// would, beside the floors that show what part of them is Pelmora's own.
// This program is the HSMS host; the equipment is a second process.
//
// Messages: S1F1 W answered by S1F2 (the one samples/equip.sml gives), and
// S6F11 W answered by S6F12 <B 0> with bodies of 10, 1,000 and 100,000 U4
// items in one list, and one A item of 1 MiB.
//
// Pairs:
//   raw TCP                  a second process of this program answers each
//                            frame with the same reply bytes, reading and
//                            writing on one thread per side (the TCP floor)
//   raw TCP, hand-offs       the same bytes, but each frame passes a chain of
//                            threads on its way (by default 3 hand-offs on
//                            this side: caller to writer, reader to callback
//                            thread, callback thread to caller; 4 on the
//                            other: reader through three threads to the
//                            writer), each hand-off one sleep and wake-up as
//                            between the library's threads: the fair floor
//   library                  the communication library alone: a second
//                            process of this program opens the equipment
//                            section and answers each primary from its
//                            receive callback, as the engine's automatic
//                            reply does; trace as in samples/ or off
//   console (S1F1 only)      pelmora-console e (automatic reply from
//                            equip.sml), trace as in samples/ or off
//   engine (S1F1 only)       the engine alone (ZRSAppInit, automatic reply)
//   SECS-I over TCP (S1F1)   the console as equipment, single block
//   pipelined                S6F11 W of 10 items, 16 outstanding (send mode
//                            0x8, results through the send-result callback),
//                            library equipment, trace as in samples/ or off,
//                            beside the hand-off floor doing the same, and
//                            secs4js (Node.js, bench/secs4js_pipeline.mjs)
//                            on both sides where node and the library that
//                            the interoperability tests install are there
// Both sides read a copy of the samples' condition file with XMSGSIZE
// raised to 2 MiB for the large bodies. "Trace as in samples/" leaves its
// trace keys as they are (TRCTOUT=2, TRCTLEVEL=5, TRCTTYPE=0xA1), with its
// trace directory made; "trace off" is TRCTOUT=0.
//
// Rounds are interleaved (every pair and message once per round); each
// figure is the median over the rounds of that round's p50, p99, round
// trips per second, CPU time per round trip (both processes) and voluntary
// context switches per round trip (both processes, every thread). The table
// gives each p50 over the raw TCP p50 and over the hand-off floor's.
//
// One command (Release build with -DPELMORA_BENCH=ON):
//   cmake --build build-bench --target run-two-process-bench
// or, with options:
//   ./build-bench/pelmora-bench-two-process [--rounds 3] [--scale 1]
//       [--handoffs 3,4] [--secs1-seconds 5] [--only WORD]
// --scale multiplies every round's trip count; --only runs the floors and
// the pairs whose name holds WORD. Not part of the test run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CommEndpoint.h"
#include "FreePort.h"
#include "TempDir.h"
#include "ZRSAppS.h"
#include "ZRSMssg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelmora_test::ChildProcess;

const fs::path kSamples = fs::path(PELMORA_SOURCE_DIR) / "samples";
const std::string kConsole = PELMORA_CONSOLE_TOOL;

constexpr int32_t kDev = 1;
constexpr std::size_t kHeaderSize = 10;
// <L[2] <A "PELMORA-EQ"> <A "1.0.0">>: what equip.sml answers to S1F1.
const std::vector<uint8_t> kReplyBody = {0x01, 0x02, 0x41, 0x0A, 'P', 'E', 'L', 'M', 'O', 'R', 'A',
                                         '-',  'E',  'Q',  0x41, 0x05, '1', '.', '0', '.', '0'};
// <B[1] 0x00>: what equip.sml answers to S6F11.
const std::vector<uint8_t> kAckBody = {0x21, 0x01, 0x00};
constexpr int32_t kMaxMessage = 2 << 20;  // XMSGSIZE: room for the 1 MiB body
constexpr std::size_t kWindow = 16;       // outstanding messages when pipelined

// One message of the run: what the host sends and what must come back.
struct Message {
  std::string name;
  int32_t sf = 0;  // without the W-bit
  std::vector<uint8_t> body;
  std::vector<uint8_t> reply;
  // Sequential round trips per round (--scale 1); few of the largest, whose
  // trace as in samples/ writes tens of megabytes a round trip.
  std::size_t trips = 0;
};

std::vector<uint8_t> listOfU4(uint32_t n) {
  std::vector<uint8_t> body(4 + static_cast<std::size_t>(n) * 6);
  auto mc = std::make_unique<MssgCursor>();
  ZRSMssgBuildOpen(mc.get(), 0, body.data(), static_cast<int32_t>(body.size()), nullptr);
  ZRSMssgAddItem(mc.get(), 0, body.data(), ZRSMssgForm(kSecsFormatList), static_cast<int32_t>(n), nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = i * 2654435761u;
    ZRSMssgAddItem(mc.get(), 0, body.data(), ZRSMssgForm(kSecsFormatU4), 1, &v);
  }
  body.resize(static_cast<std::size_t>(ZRSMssgBuildClose(mc.get(), 0, body.data())));
  return body;
}

std::vector<uint8_t> asciiOf(std::size_t n) {
  std::string text(n, ' ');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('A' + i % 26);
  std::vector<uint8_t> body(n + 8);
  auto mc = std::make_unique<MssgCursor>();
  ZRSMssgBuildOpen(mc.get(), kMssgSizeGiven, body.data(), static_cast<int32_t>(body.size()), kMaxMessage);
  ZRSMssgAddItem(mc.get(), 0, body.data(), ZRSMssgForm(kSecsFormatAscii), static_cast<int32_t>(n), text.data());
  body.resize(static_cast<std::size_t>(ZRSMssgBuildClose(mc.get(), 0, body.data())));
  return body;
}

std::vector<Message> messages() {
  return {
      {"S1F1", 0x0101, {}, kReplyBody, 2000},
      {"S6F11, 10 items", 0x060B, listOfU4(10), kAckBody, 1000},
      {"S6F11, 1,000 items", 0x060B, listOfU4(1000), kAckBody, 500},
      {"S6F11, 100,000 items", 0x060B, listOfU4(100000), kAckBody, 20},
      {"S6F11, 1 MiB ASCII", 0x060B, asciiOf(1 << 20), kAckBody, 60},
  };
}

// ---------------------------------------------------------------------------
// Small helpers

bool readFull(int fd, uint8_t* to, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, to + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* from, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::send(fd, from + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A figure summed over every thread of a process so far: read(file) takes
// one thread's figure from its file in /proc (threads that have ended are
// not counted; the measured ones live through a round).
template <typename Read>
double sumOverThreads(pid_t pid, const char* file, Read read) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(base, ec)) {
    std::ifstream in(task.path() / file);
    total += read(in);
  }
  return total;
}

// CPU time, in nanoseconds.
double cpuNanos(pid_t pid) {
  return sumOverThreads(pid, "schedstat", [](std::ifstream& in) {
    double ns = 0;
    return in >> ns ? ns : 0.0;
  });
}

// Whether some socket listens on the TCP port (IPv4 or IPv6).
bool listening(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

bool waitFor(const std::function<bool()>& what, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!what()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The samples in dir with every PORT line set to port, TRCTOUT set to
// traceOut (a negative value leaves it as it is), and the SECS-I over TCP
// sections added.
bool copySamples(const fs::path& dir, int port, int traceOut) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSamples, ec)) {
    fs::copy(entry.path(), dir / entry.path().filename(), fs::copy_options::recursive, ec);
    if (ec) return false;
  }
  // The samples name TRCDIR = trace but do not hold that directory, and the
  // library makes none: without it nothing would be traced.
  fs::create_directory(dir / "trace", ec);
  std::ifstream in(dir / "zrs.ini");
  if (!in) return false;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PORT", 0) == 0 && line.find('=') != std::string::npos) line = "PORT     = " + std::to_string(port);
    if (traceOut >= 0 && line.rfind("TRCTOUT", 0) == 0) line = "TRCTOUT  = " + std::to_string(traceOut);
    // Room for the large bodies.
    if (line.rfind("XMSGSIZE", 0) == 0) line = "XMSGSIZE = " + std::to_string(kMaxMessage);
    text += line + "\n";
  }
  in.close();
  text +=
      "\n[HOST-SECS1TCP]\n; SECS-I over TCP, host side, slave, connecting\nSECSMODE = 0x42\nMDMSSG   = host.sml\n"
      "\n[EQUIP-SECS1TCP]\n; SECS-I over TCP, equipment side, master, listening\nSECSMODE = 0x32\n"
      "MDMSSG   = equip.sml\n";
  std::ofstream(dir / "zrs.ini", std::ios::trunc) << text;
  return true;
}

// Reads one HSMS frame (length, header, body) into frame; false at the end.
bool readFrame(int fd, std::vector<uint8_t>& frame) {
  uint8_t length[4];
  if (!readFull(fd, length, sizeof length)) return false;
  const uint32_t n = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) | (uint32_t{length[2]} << 8) | length[3];
  if (n < kHeaderSize || n > static_cast<uint32_t>(kMaxMessage) + kHeaderSize) return false;
  frame.resize(4 + n);
  std::memcpy(frame.data(), length, sizeof length);
  return readFull(fd, frame.data() + 4, n);
}

// An HSMS data frame: header in wire order, then the body.
std::vector<uint8_t> frameOf(uint32_t stream, uint32_t function, uint32_t sysbytes, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(4 + kHeaderSize + body.size());
  const auto length = static_cast<uint32_t>(kHeaderSize + body.size());
  const uint8_t head[4 + kHeaderSize] = {
      static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
      static_cast<uint8_t>(length),       0, kDev, static_cast<uint8_t>(stream), static_cast<uint8_t>(function), 0, 0,
      static_cast<uint8_t>(sysbytes >> 24), static_cast<uint8_t>(sysbytes >> 16), static_cast<uint8_t>(sysbytes >> 8),
      static_cast<uint8_t>(sysbytes)};
  std::memcpy(frame.data(), head, sizeof head);
  if (!body.empty()) std::memcpy(frame.data() + sizeof head, body.data(), body.size());
  return frame;
}

uint32_t sysbytesOf(const std::vector<uint8_t>& frame) {
  return (uint32_t{frame[10]} << 24) | (uint32_t{frame[11]} << 16) | (uint32_t{frame[12]} << 8) | frame[13];
}

// A frame on its way through threads: the buffer stays where it was read or
// made (each side reuses a few in turn), only its address is handed on.
using Frame = std::vector<uint8_t>*;

// Frames handed from one thread to the next: the taker sleeps until a
// frame is put, as the library's threads wait on their queues.
class Mailbox {
 public:
  void put(Frame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
    }
    ready_.notify_one();
  }
  // False once closed and empty.
  bool take(Frame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return false;
    frame = frames_.front();
    frames_.pop_front();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

// Read buffers of one side, the last one given back taken first, so that one
// message at a time always lands in the same warm buffer.
class FramePool {
 public:
  FramePool() {
    for (auto& frame : frames_) spare_.push_back(&frame);
  }
  // Never empty: more buffers than messages can be outstanding.
  Frame take() {
    std::lock_guard<std::mutex> lock(mutex_);
    const Frame f = spare_.back();
    spare_.pop_back();
    return f;
  }
  void give(Frame f) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(f);
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<uint8_t>, 2 * kWindow> frames_;
  std::vector<Frame> spare_;
};

// A chain of handoffs threads: a frame put in passes each of them in turn
// and leaves through out on the last one (on the putting thread for none).
class Relay {
 public:
  using Out = std::function<void(Frame&)>;
  Relay(int handoffs, Out out) : out_(std::move(out)) {
    for (int i = 0; i < handoffs; ++i) boxes_.push_back(std::make_unique<Mailbox>());
    for (std::size_t i = 0; i < boxes_.size(); ++i) threads_.emplace_back([this, i] { pass(i); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    for (auto& box : boxes_) box->close();
    for (auto& t : threads_) t.join();
  }
  void put(Frame frame) {
    if (boxes_.empty()) {
      out_(frame);
    } else {
      boxes_.front()->put(frame);
    }
  }

 private:
  void pass(std::size_t i) {
    Frame frame = nullptr;
    while (boxes_[i]->take(frame)) {
      if (i + 1 < boxes_.size()) {
        boxes_[i + 1]->put(frame);
      } else {
        out_(frame);
      }
    }
  }
  Out out_;
  std::vector<std::unique_ptr<Mailbox>> boxes_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Second processes: the raw peer and the engine as equipment

// Connects to 127.0.0.1:port and answers every frame with the reply that
// equip.sml gives (S1F2 to S1F1, S6F12 to anything else) with the same
// system bytes, until the line closes. Each frame passes handoffs threads
// between the read and the write.
int rawPeer(int port, int handoffs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  noDelay(fd);
  // Replies made once; only the last relay thread writes them.
  std::vector<uint8_t> s1f2 = frameOf(1, 2, 0, kReplyBody);
  std::vector<uint8_t> s6f12 = frameOf(6, 12, 0, kAckBody);
  std::atomic<bool> broken{false};
  FramePool spare;
  {
    Relay relay(handoffs, [&](Frame& in) {
      std::vector<uint8_t>& out = ((*in)[6] & 0x7F) == 1 && (*in)[7] == 1 ? s1f2 : s6f12;
      std::memcpy(&out[10], &(*in)[10], 4);
      spare.give(in);
      if (!writeFull(fd, out.data(), out.size())) broken = true;
    });
    for (Frame f = spare.take(); !broken && readFrame(fd, *f); f = spare.take()) relay.put(f);
  }
  ::close(fd);
  return 0;
}

std::atomic<int64_t> g_displayLines{0};
void countLine(int32_t, const char*) { g_displayLines.fetch_add(1, std::memory_order_relaxed); }

// The engine as equipment with the automatic reply on ini's section, until
// its standard input ends.
int engineEquipment(const char* ini, const char* section) {
  const fs::path dir = fs::path(ini).parent_path();
  int32_t detail = 0;
  const std::string md = (dir / "equip.sml").string();
  if (ZRSAppInit(SETUP_DIRECTION_CHECK | SETUP_AUTO_RESPONSE, &detail, ini, md.c_str(), nullptr, section, 0,
                 nullptr, &countLine, nullptr) != 0) {
    std::fprintf(stderr, "the engine does not start (detail %d)\n", detail);
    return 1;
  }
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  ZRSAppStop(0, nullptr);
  waitFor([] { return ZRSAppGetStopState(0) == kZRSAppStopClosed; }, 60s);
  return 0;
}

// The communication library alone as equipment: an endpoint on ini's
// section that answers each primary with the W-bit from its receive
// callback, as the engine's automatic reply does (S1F2 of equip.sml to
// S1F1, S6F12 <B 0> to anything else), until its standard input ends.
int32_t answerPrimary(intptr_t argument, CallbackRecord* rec) {
  if (rec->kind != 1 || rec->req != 0 || rec->rtn < 0 || (rec->sf & e2e::kWBit) == 0) return 0;
  const std::vector<uint8_t>& body = (rec->sf & 0x7FFF) == 0x0101 ? kReplyBody : kAckBody;
  const int32_t reply = (rec->sf & 0x7F00) | ((rec->sf & 0xFF) + 1);
  ZRSCommSendEx(reinterpret_cast<ControlBlock*>(argument), 0, rec->devid, reply, rec->sysbytes, body.data(),
                static_cast<int32_t>(body.size()), nullptr, nullptr);
  return 0;
}

int libraryEquipment(const char* ini, const char* section) {
  auto acb = std::make_unique<ControlBlock>();
  if (ZRSCommOpen(acb.get(), e2e::kEngineOpenMode, ini, section, &answerPrimary, reinterpret_cast<intptr_t>(acb.get()),
                  nullptr, 0, nullptr, 0) != 0) {
    std::fprintf(stderr, "the library endpoint does not open\n");
    return 1;
  }
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  ZRSCommClose(acb.get(), 0);
  return 0;
}

// ---------------------------------------------------------------------------
// The measured pairs

struct Round {
  std::vector<double> micros;  // one per round trip (none when pipelined)
  std::size_t messages = 0;    // round trips or pipelined messages
  double seconds = 0;          // wall time of the round
  double cpuMicros = 0;        // CPU time of both processes
  double switches = 0;         // voluntary context switches of both processes
};

struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double cpu = 0;       // µs per message
  double switches = 0;  // per message
  std::size_t messages = 0;
};

Figures figures(Round r) {
  Figures f;
  if (r.messages == 0 || r.seconds <= 0) return f;
  std::sort(r.micros.begin(), r.micros.end());
  const auto at = [&r](double q) {
    return r.micros[std::min(r.micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(r.micros.size())))];
  };
  f.messages = r.messages;
  if (!r.micros.empty()) {
    f.p50 = at(0.50);
    f.p99 = at(0.99);
  }
  const auto n = static_cast<double>(r.messages);
  f.rate = n / r.seconds;
  f.cpu = r.cpuMicros / n;
  f.switches = r.switches / n;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figures medianOf(const std::vector<Figures>& rounds) {
  std::vector<double> rate, p50, p99, cpu, switches;
  Figures m;
  for (const Figures& f : rounds) {
    rate.push_back(f.rate);
    p50.push_back(f.p50);
    p99.push_back(f.p99);
    cpu.push_back(f.cpu);
    switches.push_back(f.switches);
    m.messages += f.messages;
  }
  m.rate = median(rate);
  m.p50 = median(p50);
  m.p99 = median(p99);
  m.cpu = median(cpu);
  m.switches = median(switches);
  return m;
}

// Voluntary context switches.
double switchesOf(pid_t pid) {
  return sumOverThreads(pid, "status", [](std::ifstream& in) {
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtod(line.c_str() + 24, nullptr);
    }
    return 0.0;
  });
}

class Pair {
 public:
  explicit Pair(std::string name) : name_(std::move(name)) {}
  virtual ~Pair() = default;
  const std::string& name() const { return name_; }
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // Whether the pair sends m one at a time, and whether it pipelines.
  virtual bool carries(const Message& m) const = 0;
  virtual bool pipelines() const { return false; }
  // One round trip of m, its answer checked: to warm up before the rounds.
  virtual bool check(const Message& m) = 0;
  // At most trips round trips of m, stopped after limit.
  Round run(const Message& m, std::size_t trips, std::chrono::milliseconds limit) {
    Round round;
    round.micros.reserve(trips);
    measured([&] {
      const auto begin = Clock::now();
      for (std::size_t i = 0; i < trips && Clock::now() - begin < limit; ++i) {
        const auto start = Clock::now();
        if (!once(m)) {
          fail("a round trip of " + m.name + " failed");
          break;
        }
        round.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      round.messages = round.micros.size();
    }, round);
    return round;
  }
  // total messages m, kWindow of them outstanding.
  Round pipelined(const Message& m, std::size_t total) {
    Round round;
    measured([&] { round.messages = pipeline(m, total); }, round);
    return round;
  }
  // Bytes and files in the trace directories (both sides), -1 for none.
  virtual std::pair<std::intmax_t, int> traced() const { return {-1, 0}; }
  std::map<std::string, std::vector<Figures>> rounds;  // by message
  std::vector<Figures> pipelinedRounds;

 protected:
  virtual pid_t peer() const = 0;
  virtual bool once(const Message& m) = 0;
  // Messages completed.
  virtual std::size_t pipeline(const Message&, std::size_t) { return 0; }
  void measured(const std::function<void()>& what, Round& round) {
    const pid_t self = ::getpid();
    const double cpu0 = cpuNanos(self) + cpuNanos(peer());
    const double switches0 = switchesOf(self) + switchesOf(peer());
    const auto begin = Clock::now();
    what();
    round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    round.cpuMicros = (cpuNanos(self) + cpuNanos(peer()) - cpu0) / 1000;
    round.switches = switchesOf(self) + switchesOf(peer()) - switches0;
  }
  void fail(const std::string& why) {
    ready_ = false;
    if (failure_.empty()) failure_ = why;
  }
  std::string name_;
  bool ready_ = false;
  std::string failure_;
};

// The raw TCP ping-pong with a second process of this program; with
// hand-offs, each frame passes threads on both sides (see the top).
class RawPair : public Pair {
 public:
  RawPair(const std::string& name, const std::string& self, int hostHandoffs, int peerHandoffs)
      : Pair(name), handoffs_(hostHandoffs) {
    for (auto& frame : replies_) frame.reserve(64);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      fail("no listening socket");
      if (listener >= 0) ::close(listener);
      return;
    }
    peer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        self, "--raw-peer", std::to_string(ntohs(addr.sin_port)), std::to_string(peerHandoffs)});
    fd_ = peer_->started() ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (fd_ < 0) {
      fail("the raw peer did not connect");
      return;
    }
    noDelay(fd_);
    if (handoffs_ > 0) {
      // Caller to writer; reader through handoffs - 2 threads to the caller.
      writer_ = std::make_unique<Relay>(1, [this](Frame& f) {
        if (!writeFull(fd_, f->data(), f->size())) arrived_.close();
      });
      back_ = std::make_unique<Relay>(std::max(0, handoffs_ - 2), [this](Frame& f) { arrived_.put(f); });
      reader_ = std::thread([this] {
        for (std::size_t i = 0;; ++i) {
          Frame f = &replies_[i % replies_.size()];
          if (!readFrame(fd_, *f)) break;
          back_->put(f);
        }
        arrived_.close();
      });
    }
    ready_ = true;
  }
  ~RawPair() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    writer_.reset();
    back_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (peer_) peer_->Wait(10s);
  }
  bool carries(const Message&) const override { return true; }
  bool pipelines() const override { return handoffs_ > 0; }
  bool check(const Message& m) override { return once(m); }

 protected:
  pid_t peer() const override { return peer_->pid(); }

  // The frames of m, made once: one per outstanding message.
  std::vector<std::vector<uint8_t>>& framesOf(const Message& m, std::size_t outstanding) {
    auto& frames = frames_[m.name];
    if (frames.size() < outstanding) {
      frames.resize(outstanding, frameOf(0x80 | (m.sf >> 8), m.sf & 0xFF, 0, m.body));
    }
    return frames;
  }

  bool once(const Message& m) override {
    std::vector<uint8_t>& out = framesOf(m, 1)[0];
    const uint32_t sb = ++sysbytes_;
    for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<uint8_t>(sb >> (24 - 8 * i));
    if (handoffs_ == 0) {
      std::vector<uint8_t>& in = replies_[0];
      return writeFull(fd_, out.data(), out.size()) && readFrame(fd_, in) && sysbytesOf(in) == sb;
    }
    Frame f = &out;
    writer_->put(f);
    return arrived_.take(f) && sysbytesOf(*f) == sb;
  }

  std::size_t pipeline(const Message& m, std::size_t total) override {
    auto& frames = framesOf(m, kWindow);
    std::size_t sent = 0;
    std::size_t done = 0;
    while (done < total) {
      while (sent < total && sent - done < kWindow) {
        std::vector<uint8_t>& out = frames[sent % kWindow];
        const uint32_t sb = ++sysbytes_;
        for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<uint8_t>(sb >> (24 - 8 * i));
        Frame f = &out;
        writer_->put(f);
        ++sent;
      }
      Frame f = nullptr;
      if (!arrived_.take(f)) {
        fail("the pipelined ping-pong broke");
        break;
      }
      ++done;
    }
    return done;
  }

 private:
  int handoffs_;
  std::unique_ptr<ChildProcess> peer_;
  int fd_ = -1;
  uint32_t sysbytes_ = 0;
  std::map<std::string, std::vector<std::vector<uint8_t>>> frames_;
  // Reply buffers, reused in turn; more than can be outstanding.
  std::array<std::vector<uint8_t>, 2 * kWindow> replies_;
  Mailbox arrived_;
  std::unique_ptr<Relay> writer_;
  std::unique_ptr<Relay> back_;
  std::thread reader_;
};

// This program as host (a library endpoint on the copied samples) against
// an equipment process.
class PelmoraPair : public Pair {
 public:
  enum class Equipment { kConsole, kEngine, kLibrary };
  enum class Use { kSequential, kS1F1Only, kPipelined };

  PelmoraPair(std::string name, const std::string& self, Equipment kind, int traceOut, bool secs1, Use use)
      : Pair(std::move(name)), use_(use) {
    dir_ = pelmora_test::makeTempDir("pelmora-two-process");
    int port = -1;
    const int holder = pelmora_test::bindFreePort(AF_INET, true, &port);
    if (dir_.empty() || holder < 0 || !copySamples(dir_, port, traceOut)) {
      if (holder >= 0) ::close(holder);
      fail("cannot copy the samples or find a free port");
      return;
    }
    const std::string ini = (dir_ / "zrs.ini").string();
    const std::string equipSection = secs1 ? "EQUIP-SECS1TCP" : "EQUIP";
    std::vector<std::string> argv;
    if (kind == Equipment::kConsole) {
      argv = {kConsole, "e", "-i", ini, "-s", equipSection, "+s", "equip.ssl"};
    } else {
      argv = {self, kind == Equipment::kEngine ? "--engine-equipment" : "--library-equipment", ini, equipSection};
    }
    // The console's prompts on its standard error are thrown away too.
    const auto errors = kind == Equipment::kConsole ? ChildProcess::Output::kNull : ChildProcess::Output::kInherit;
    equipment_ = std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{ChildProcess::Input::kPipe, ChildProcess::Output::kNull, errors, dir_.string(), {}});
    // The listener shares the port with the holder until it is up.
    const bool up = equipment_->started() && waitFor([port] { return listening(port); }, 30s);
    ::close(holder);
    if (!up) {
      fail("the equipment process does not listen");
      return;
    }
    // Pipelined sends take their results through the send-result callback,
    // as a sender that does not wait must; only messages are kept.
    const bool pipelined = use == Use::kPipelined;
    if (pipelined) host_.keepOnly([](const e2e::Endpoint::Record& r) { return r.kind == 1; });
    if (host_.open(ini, secs1 ? "HOST-SECS1TCP" : "HOST", {}, pipelined) != 0) {
      fail("the host endpoint does not open");
      return;
    }
    if (!secs1) {
      if (host_.request(1, kDev) < 0 || !host_.waitState(1, 30s) || host_.request(2, kDev) < 0) {
        fail("the host does not connect");
        return;
      }
    }
    if (!host_.waitState(3, 30s)) {
      fail("the host is not selected");
      return;
    }
    equipPid_ = equipment_->pid();
    ready_ = true;
  }
  ~PelmoraPair() override {
    host_.close();
    if (equipment_) {
      equipment_->CloseInput();
      if (equipment_->Wait(60s) < 0) std::fprintf(stderr, "%s: the equipment process was killed\n", name_.c_str());
    }
    pelmora_test::removeTempDir(dir_);
  }

  bool carries(const Message& m) const override {
    return use_ == Use::kSequential || (use_ == Use::kS1F1Only && m.sf == 0x0101);
  }
  bool pipelines() const override { return use_ == Use::kPipelined; }

  bool check(const Message& m) override {
    const auto reply = exchange(m, 0);
    if (!reply) {
      fail("no answer to the first " + m.name);
    } else if (reply->body != m.reply) {
      fail("the answer to " + m.name + " is not the one equip.sml gives");
    }
    return ready_;
  }

  std::pair<std::intmax_t, int> traced() const override {
    std::intmax_t bytes = 0;
    int files = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "trace", ec)) {
      if (!entry.is_regular_file(ec)) continue;
      bytes += static_cast<std::intmax_t>(entry.file_size(ec));
      ++files;
    }
    return {bytes, files};
  }

 protected:
  pid_t peer() const override { return equipPid_; }
  bool once(const Message& m) override { return exchange(m, 0).has_value(); }

  std::size_t pipeline(const Message& m, std::size_t total) override {
    std::size_t sent = 0;
    std::size_t done = 0;
    const int32_t replySf = m.sf + 1;
    while (done < total) {
      while (sent < total && sent - done < kWindow) {
        if (host_.send(kNoWait, kDev, e2e::kWBit | m.sf, 0, m.body) <= 0) {
          fail("a pipelined send failed");
          return done;
        }
        ++sent;
      }
      if (!host_.take([replySf](const e2e::Endpoint::Record& r) { return r.isMessage(replySf); }, 30s)) {
        fail("a pipelined answer did not come");
        return done;
      }
      ++done;
    }
    return done;
  }

 private:
  static constexpr uint32_t kNoWait = 0x8;  // send mode: do not wait for the result

  // One primary and its answer.
  std::optional<e2e::Endpoint::Record> exchange(const Message& m, uint32_t mode) {
    const int32_t sb = host_.send(mode, kDev, e2e::kWBit | m.sf, 0, m.body);
    if (sb <= 0) return std::nullopt;
    const int32_t replySf = m.sf + 1;
    return host_.take(
        [sb, replySf](const e2e::Endpoint::Record& r) {
          return r.isMessage(replySf) && r.sysbytes == static_cast<uint32_t>(sb);
        },
        30s);
  }

  Use use_;
  fs::path dir_;
  std::unique_ptr<ChildProcess> equipment_;
  pid_t equipPid_ = -1;
  e2e::Endpoint host_;
};

// The pipelined round run by secs4js, the third-party Node.js library the
// interoperability tests install, on both sides (bench/secs4js_pipeline.mjs):
// messages/s, or 0 when node or the library is missing or the run failed.
double secs4jsPipelined(std::size_t total) {
  const fs::path script = fs::path(PELMORA_SOURCE_DIR) / "bench" / "secs4js_pipeline.mjs";
  std::error_code ec;
  if (!fs::exists(fs::path(PELMORA_SOURCE_DIR) / "tests" / "interop" / "node_modules" / "secs4js", ec)) return 0;
  const ChildProcess::Options options{ChildProcess::Input::kPipe, ChildProcess::Output::kPipe,
                                      ChildProcess::Output::kNull, {}, {}};
  ChildProcess equip({"node", script.string(), "equip"}, options);
  int port = 0;
  if (!equip.started() || !equip.ReadUntil("\n", 60s) ||
      std::sscanf(equip.output().c_str(), "LISTENING %d", &port) != 1) {
    return 0;
  }
  ChildProcess host({"node", script.string(), "host", std::to_string(port), std::to_string(total),
                     std::to_string(kWindow)},
                    options);
  double rate = 0;
  if (host.started() && host.ReadUntil("\n", 300s) &&
      std::sscanf(host.output().c_str(), "MESSAGES_PER_SECOND %lf", &rate) != 1) {
    rate = 0;
  }
  host.Wait(10s);
  equip.CloseInput();
  equip.Wait(10s);
  return rate;
}

const char* const kSecs4js = "pipelined, secs4js (Node.js) on both sides";

struct Options {
  int rounds = 3;
  double scale = 1;
  int hostHandoffs = 3;
  int peerHandoffs = 4;
  int secs1Seconds = 5;
  std::string only;  // run only the pairs whose name holds this (the floors always)
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (a == "--only") {
      o->only = value;
    } else if (a == "--handoffs") {
      char* end = nullptr;
      o->hostHandoffs = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (end == nullptr || *end != ',') return false;
      o->peerHandoffs = static_cast<int>(std::strtol(end + 1, &end, 10));
      // The host's chain has a writer and a way back: 0, or at least 2.
      if (*end != '\0' || o->hostHandoffs == 1 || o->hostHandoffs < 0 || o->hostHandoffs > 16 ||
          o->peerHandoffs < 0 || o->peerHandoffs > 16) {
        return false;
      }
    } else if (a == "--scale") {
      o->scale = std::strtod(value.c_str(), nullptr);
      if (!(o->scale > 0)) return false;
    } else {
      const long v = std::strtol(value.c_str(), nullptr, 10);
      if (v <= 0) return false;
      if (a == "--rounds") {
        o->rounds = static_cast<int>(v);
      } else if (a == "--secs1-seconds") {
        o->secs1Seconds = static_cast<int>(v);
      } else {
        return false;
      }
    }
  }
  return true;
}

std::string number(double v, int decimals = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? number(a / b, 2) : ""; }

std::size_t scaled(std::size_t n, double scale) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * scale));
}

const char* const kTraceOn = ", trace as in samples/";
const char* const kTraceOff = ", trace off";
constexpr std::size_t kPipelined = 4000;  // messages per round

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--raw-peer") == 0) return rawPeer(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--engine-equipment") == 0) return engineEquipment(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--library-equipment") == 0) return libraryEquipment(argv[2], argv[3]);
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--scale X] [--handoffs HOST,EQUIPMENT] [--secs1-seconds N] "
                 "[--only WORD]\n",
                 argv[0]);
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::vector<Message> msgs = messages();
  using Kind = PelmoraPair::Equipment;
  using Use = PelmoraPair::Use;

  const std::string handoffName = "raw TCP, " + std::to_string(o.hostHandoffs) + "+" +
                                  std::to_string(o.peerHandoffs) + " thread hand-offs";
  std::vector<std::unique_ptr<Pair>> pairs;
  pairs.push_back(std::make_unique<RawPair>("raw TCP", self, 0, 0));
  pairs.push_back(std::make_unique<RawPair>(handoffName, self, o.hostHandoffs, o.peerHandoffs));
  Pair* raw = pairs[0].get();
  Pair* handoff = pairs[1].get();
  struct Plan {
    std::string name;
    Kind kind;
    int traceOut;  // -1: as in samples/
    bool secs1;
    Use use;
  };
  const std::vector<Plan> plans = {
      {std::string("library") + kTraceOn, Kind::kLibrary, -1, false, Use::kSequential},
      {std::string("library") + kTraceOff, Kind::kLibrary, 0, false, Use::kSequential},
      {std::string("console") + kTraceOn, Kind::kConsole, -1, false, Use::kS1F1Only},
      {std::string("console") + kTraceOff, Kind::kConsole, 0, false, Use::kS1F1Only},
      {std::string("engine") + kTraceOn, Kind::kEngine, -1, false, Use::kS1F1Only},
      {std::string("engine") + kTraceOff, Kind::kEngine, 0, false, Use::kS1F1Only},
      {std::string("SECS-I over TCP, console") + kTraceOn, Kind::kConsole, -1, true, Use::kS1F1Only},
      {std::string("pipelined, library") + kTraceOn, Kind::kLibrary, -1, false, Use::kPipelined},
      {std::string("pipelined, library") + kTraceOff, Kind::kLibrary, 0, false, Use::kPipelined},
  };
  for (const Plan& plan : plans) {
    if (plan.name.find(o.only) == std::string::npos) continue;
    pairs.push_back(std::make_unique<PelmoraPair>(plan.name, self, plan.kind, plan.traceOut, plan.secs1, plan.use));
  }
  // The pipelined message: S6F11 of 10 items.
  const Message& pipelinedMessage = msgs[1];
  for (const auto& p : pairs) {
    for (const Message& m : msgs) {
      if (p->ready() && (p->carries(m) || (p->pipelines() && &m == &pipelinedMessage))) p->check(m);
    }
    if (!p->ready()) std::fprintf(stderr, "%s: %s\n", p->name().c_str(), p->failure().c_str());
  }

  const auto noLimit = std::chrono::milliseconds(std::chrono::minutes(10));
  std::vector<double> secs4jsRates;  // one per round where it ran
  for (int r = 0; r < o.rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, o.rounds);
    for (const Message& m : msgs) {
      for (const auto& p : pairs) {
        if (!p->ready() || !p->carries(m)) continue;
        const bool secs1 = p->name().rfind("SECS-I", 0) == 0;
        const auto limit = secs1 ? std::chrono::milliseconds(std::chrono::seconds(o.secs1Seconds)) : noLimit;
        p->rounds[m.name].push_back(figures(p->run(m, scaled(m.trips, o.scale), limit)));
      }
    }
    for (const auto& p : pairs) {
      if (p->ready() && p->pipelines()) {
        p->pipelinedRounds.push_back(figures(p->pipelined(pipelinedMessage, scaled(kPipelined, o.scale))));
      }
    }
    if (std::string(kSecs4js).find(o.only) != std::string::npos) {
      const double rate = secs4jsPipelined(scaled(kPipelined, o.scale));
      if (rate > 0) secs4jsRates.push_back(rate);
    }
  }

  std::fflush(stderr);
  std::printf("\nMedians of %d interleaved rounds on 127.0.0.1, one message at a time: each primary with the W-bit "
              "and its answer.\n\n",
              o.rounds);
  std::printf("| message | pair | round trips | round trips/s | p50 µs | p99 µs | CPU µs per round trip | "
              "switches per round trip | p50 / raw TCP | p50 / hand-off floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  bool failed = false;
  for (const Message& m : msgs) {
    const Figures rawF = medianOf(raw->rounds[m.name]);
    const Figures handoffF = medianOf(handoff->rounds[m.name]);
    for (const auto& p : pairs) {
      if (!p->carries(m)) continue;
      if (!p->ready() || p->rounds[m.name].empty()) {
        std::printf("| %s | %s | failed | | | | | | | |\n", m.name.c_str(), p->name().c_str());
        failed = true;
        continue;
      }
      const Figures f = medianOf(p->rounds[m.name]);
      // The floors carry HSMS frames: no ratio for SECS-I.
      const bool comparable = p->name().rfind("SECS-I", 0) != 0;
      std::printf("| %s | %s | %zu | %s | %s | %s | %s | %s | %s | %s |\n", m.name.c_str(), p->name().c_str(),
                  f.messages, number(f.rate).c_str(), number(f.p50, 1).c_str(), number(f.p99, 1).c_str(),
                  number(f.cpu, 1).c_str(), number(f.switches, 1).c_str(),
                  comparable ? ratio(f.p50, rawF.p50).c_str() : "", comparable ? ratio(f.p50, handoffF.p50).c_str() : "");
    }
  }

  std::printf("\nPipelined: %s, %zu outstanding, %zu messages per round (Pelmora: send mode 0x8, results "
              "through the send-result callback).\n\n",
              pipelinedMessage.name.c_str(), kWindow, scaled(kPipelined, o.scale));
  std::printf("| pair | messages/s | CPU µs per message | switches per message | messages/s / hand-off floor |\n");
  std::printf("|---|---|---|---|---|\n");
  const Figures handoffPipe = medianOf(handoff->pipelinedRounds);
  for (const auto& p : pairs) {
    if (!p->pipelines()) continue;
    if (!p->ready() || p->pipelinedRounds.empty()) {
      std::printf("| %s | failed | | | |\n", p->name().c_str());
      failed = true;
      continue;
    }
    const Figures f = medianOf(p->pipelinedRounds);
    std::printf("| %s | %s | %s | %s | %s |\n", p->name().c_str(), number(f.rate).c_str(), number(f.cpu, 1).c_str(),
                number(f.switches, 1).c_str(), ratio(f.rate, handoffPipe.rate).c_str());
  }
  // secs4js's CPU and switches are not measured (its processes are node's).
  double secs4jsRate = 0;
  if (!secs4jsRates.empty()) {
    std::sort(secs4jsRates.begin(), secs4jsRates.end());
    secs4jsRate = secs4jsRates[secs4jsRates.size() / 2];
    std::printf("| %s | %s | | | %s |\n", kSecs4js, number(secs4jsRate).c_str(),
                ratio(secs4jsRate, handoffPipe.rate).c_str());
  }

  // The trace's cost: trace as in samples/ over trace off, same pair.
  std::printf("\n");
  for (const auto& on : pairs) {
    const std::size_t at = on->name().find(kTraceOn);
    if (!on->ready() || at == std::string::npos) continue;
    const std::string offName = on->name().substr(0, at) + kTraceOff;
    for (const auto& off : pairs) {
      if (!off->ready() || off->name() != offName) continue;
      for (const Message& m : msgs) {
        if (!on->carries(m)) continue;
        const Figures a = medianOf(on->rounds[m.name]);
        const Figures b = medianOf(off->rounds[m.name]);
        if (b.p50 > 0) {
          std::printf("trace cost, %s, %s: p50 %+.1f%%\n", on->name().substr(0, at).c_str(), m.name.c_str(),
                      (a.p50 / b.p50 - 1) * 100);
        }
      }
      if (on->pipelines()) {
        const Figures a = medianOf(on->pipelinedRounds);
        const Figures b = medianOf(off->pipelinedRounds);
        if (b.rate > 0) {
          std::printf("trace cost, %s: messages/s %+.1f%%\n", on->name().substr(0, at).c_str(),
                      (a.rate / b.rate - 1) * 100);
        }
        if (secs4jsRate > 0 && a.rate > 0) {
          std::printf("%s over secs4js: messages/s x%.2f\n", on->name().c_str(), a.rate / secs4jsRate);
        }
      }
    }
  }
  for (const auto& p : pairs) {
    const auto [bytes, files] = p->traced();
    if (bytes < 0 || !p->ready()) continue;
    std::printf("traced, %s: %jd bytes in %d files\n", p->name().c_str(), bytes, files);
  }
  std::fflush(stdout);
  for (const auto& p : pairs) failed = failed || !p->ready();
  return failed ? 1 : 0;
}
