// Round trips between two processes, measured as a new user would: Pelmora
// equipment processes answer S1F1 W by the automatic reply from a copy of
// samples/equip.sml, and this program, as HSMS host on 127.0.0.1, sends
// S1F1 W one at a time and waits for each S1F2. Beside them, in the same
// run, a raw TCP ping-pong of exactly the same bytes with a second process
// of this program is the floor. Rounds are interleaved (every pair once per
// round); the figures are the medians over the rounds of each round's p50,
// p99, round trips per second and CPU time per round trip (both processes).
//
// One command (Release build with -DPELMORA_BENCH=ON):
//   cmake --build build-bench --target run-two-process-bench
// or, with options:
//   ./build-bench/pelmora-bench-two-process [--rounds 5] [--trips 2000]
//       [--secs1-trips 500] [--secs1-seconds 5] [--only WORD]
// (--only engine, say, runs the floor and the pairs whose name holds WORD.)
//
// The pairs:
//   raw TCP floor        14-byte S1F1 W frame out, 35-byte S1F2 frame back
//   console              pelmora-console e -i zrs.ini +s equip.ssl (standard
//                        output to /dev/null), trace as in samples/ or off
//   engine               the engine alone (ZRSAppInit, automatic reply, its
//                        display lines counted, not shown), trace as in
//                        samples/ or off
//   SECS-I over TCP      the console as equipment (master), this program as
//                        host, single-block S1F1 W / S1F2, trace as in samples/
// "Trace as in samples/" is the samples' condition file unchanged on both
// sides (TRCTOUT=2, TRCTLEVEL=5, TRCTTYPE=0xA1) with its trace directory
// made; "trace off" is TRCTOUT=0. After the run the bytes in each pair's
// trace files are shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelmora_test::ChildProcess;

const fs::path kSamples = fs::path(PELMORA_SOURCE_DIR) / "samples";
const std::string kConsole = PELMORA_CONSOLE_TOOL;

constexpr int32_t kDev = 1;
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kPrimaryFrame = 4 + kHeaderSize;
// <L[2] <A "PELMORA-EQ"> <A "1.0.0">>: what equip.sml answers to S1F1.
const std::vector<uint8_t> kReplyBody = {0x01, 0x02, 0x41, 0x0A, 'P', 'E', 'L', 'M', 'O', 'R', 'A',
                                         '-',  'E',  'Q',  0x41, 0x05, '1', '.', '0', '.', '0'};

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

// CPU time of every thread of a process so far, in nanoseconds (threads that
// have ended are not counted; the measured ones live through a round).
double cpuNanos(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(base, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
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

// ---------------------------------------------------------------------------
// Second processes: the raw peer and the engine as equipment

// Connects to 127.0.0.1:port and answers every 14-byte S1F1 W frame with
// the 35-byte S1F2 frame of the same system bytes, until the line closes.
int rawPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  noDelay(fd);
  uint8_t in[kPrimaryFrame];
  std::vector<uint8_t> out(4 + kHeaderSize + kReplyBody.size());
  const uint32_t length = static_cast<uint32_t>(kHeaderSize + kReplyBody.size());
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(kReplyBody.begin(), kReplyBody.end(), out.begin() + 4 + kHeaderSize);
  while (readFull(fd, in, sizeof in)) {
    out[4] = in[4];
    out[5] = in[5];
    out[6] = static_cast<uint8_t>(in[6] & 0x7F);
    out[7] = static_cast<uint8_t>(in[7] + 1);
    out[8] = 0;
    out[9] = 0;
    std::memcpy(&out[10], &in[10], 4);
    if (!writeFull(fd, out.data(), out.size())) break;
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

// ---------------------------------------------------------------------------
// The measured pairs

struct Round {
  std::vector<double> micros;  // one per round trip
  double seconds = 0;          // wall time of the round
  double cpuMicros = 0;        // CPU time of both processes
};

struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double cpu = 0;  // µs per round trip
  std::size_t trips = 0;
};

Figures figures(Round r) {
  Figures f;
  if (r.micros.empty()) return f;
  std::sort(r.micros.begin(), r.micros.end());
  const auto at = [&r](double q) {
    return r.micros[std::min(r.micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(r.micros.size())))];
  };
  f.trips = r.micros.size();
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.rate = static_cast<double>(r.micros.size()) / r.seconds;
  f.cpu = r.cpuMicros / static_cast<double>(r.micros.size());
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Pair {
 public:
  explicit Pair(std::string name) : name_(std::move(name)) {}
  virtual ~Pair() = default;
  const std::string& name() const { return name_; }
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  // One round of at most trips round trips, stopped after limit.
  virtual Round run(std::size_t trips, std::chrono::milliseconds limit) = 0;
  // Bytes and files in the trace directories (both sides), -1 for none.
  virtual std::pair<std::intmax_t, int> traced() const { return {-1, 0}; }
  std::vector<Figures> rounds;

 protected:
  void fail(const std::string& why) {
    ready_ = false;
    if (failure_.empty()) failure_ = why;
  }
  std::string name_;
  bool ready_ = false;
  std::string failure_;
};

// The raw TCP ping-pong with a second process of this program.
class RawPair : public Pair {
 public:
  explicit RawPair(const std::string& self) : Pair("raw TCP ping-pong, same bytes (the floor)") {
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
    peer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{self, "--raw-peer", std::to_string(ntohs(addr.sin_port))});
    fd_ = peer_->started() ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (fd_ < 0) {
      fail("the raw peer did not connect");
      return;
    }
    noDelay(fd_);
    ready_ = true;
  }
  ~RawPair() override {
    if (fd_ >= 0) ::close(fd_);
    if (peer_) peer_->Wait(10s);
  }

  Round run(std::size_t trips, std::chrono::milliseconds limit) override {
    Round round;
    round.micros.reserve(trips);
    uint8_t out[kPrimaryFrame] = {0, 0, 0, kHeaderSize, 0, kDev, 0x81, 0x01, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> in(4 + kHeaderSize + kReplyBody.size());
    const double cpu0 = cpuNanos(::getpid()) + cpuNanos(peer_->pid());
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < trips && Clock::now() - begin < limit; ++i) {
      ++sysbytes_;
      out[10] = static_cast<uint8_t>(sysbytes_ >> 24);
      out[11] = static_cast<uint8_t>(sysbytes_ >> 16);
      out[12] = static_cast<uint8_t>(sysbytes_ >> 8);
      out[13] = static_cast<uint8_t>(sysbytes_);
      const auto start = Clock::now();
      if (!writeFull(fd_, out, sizeof out) || !readFull(fd_, in.data(), in.size()) ||
          std::memcmp(&in[10], &out[10], 4) != 0) {
        fail("the raw ping-pong broke");
        break;
      }
      round.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    round.cpuMicros = (cpuNanos(::getpid()) + cpuNanos(peer_->pid()) - cpu0) / 1000;
    return round;
  }

 private:
  std::unique_ptr<ChildProcess> peer_;
  int fd_ = -1;
  uint32_t sysbytes_ = 0;
};

// This program as host (a library endpoint on the copied samples) against
// an equipment process.
class PelmoraPair : public Pair {
 public:
  enum class Equipment { kConsole, kEngine };

  PelmoraPair(std::string name, const std::string& self, Equipment kind, int traceOut, bool secs1)
      : Pair(std::move(name)), secs1_(secs1) {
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
      argv = {self, "--engine-equipment", ini, equipSection};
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
    if (host_.open(ini, secs1 ? "HOST-SECS1TCP" : "HOST") != 0) {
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
    // The first answer must be the bytes the raw floor sends back.
    const auto reply = once();
    if (!reply) {
      fail("no answer to the first S1F1");
    } else if (reply->body != kReplyBody) {
      fail("the answer to S1F1 is not the S1F2 of equip.sml");
    }
  }
  ~PelmoraPair() override {
    host_.close();
    if (equipment_) {
      equipment_->CloseInput();
      if (equipment_->Wait(60s) < 0) std::fprintf(stderr, "%s: the equipment process was killed\n", name_.c_str());
    }
    pelmora_test::removeTempDir(dir_);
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

  Round run(std::size_t trips, std::chrono::milliseconds limit) override {
    Round round;
    round.micros.reserve(trips);
    const double cpu0 = cpuNanos(::getpid()) + cpuNanos(equipPid_);
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < trips && Clock::now() - begin < limit; ++i) {
      const auto start = Clock::now();
      if (!once()) {
        fail("a round trip failed");
        break;
      }
      round.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    round.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    round.cpuMicros = (cpuNanos(::getpid()) + cpuNanos(equipPid_) - cpu0) / 1000;
    return round;
  }

 private:
  // One S1F1 W and its S1F2.
  std::optional<e2e::Endpoint::Record> once() {
    static const std::vector<uint8_t> empty;
    const int32_t sb = host_.send(0, kDev, e2e::kWBit | 0x0101, 0, empty);
    if (sb <= 0) return std::nullopt;
    return host_.take(
        [sb](const e2e::Endpoint::Record& r) {
          return r.isMessage(0x0102) && r.sysbytes == static_cast<uint32_t>(sb);
        },
        secs1_ ? 30s : 10s);
  }

  bool secs1_;
  fs::path dir_;
  std::unique_ptr<ChildProcess> equipment_;
  pid_t equipPid_ = -1;
  e2e::Endpoint host_;
};

struct Options {
  int rounds = 5;
  std::size_t trips = 2000;
  std::size_t secs1Trips = 500;
  int secs1Seconds = 5;
  std::string only;  // run only the pairs whose name holds this (the floor always)
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (a == "--only") {
      o->only = value;
      continue;
    }
    const long v = std::strtol(value.c_str(), nullptr, 10);
    if (v <= 0) return false;
    if (a == "--rounds") {
      o->rounds = static_cast<int>(v);
    } else if (a == "--trips") {
      o->trips = static_cast<std::size_t>(v);
    } else if (a == "--secs1-trips") {
      o->secs1Trips = static_cast<std::size_t>(v);
    } else if (a == "--secs1-seconds") {
      o->secs1Seconds = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return true;
}

std::string number(double v, int decimals = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

const char* const kTraceOn = ", trace as in samples/";
const char* const kTraceOff = ", trace off";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--raw-peer") == 0) return rawPeer(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "--engine-equipment") == 0) return engineEquipment(argv[2], argv[3]);
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--trips N] [--secs1-trips N] [--secs1-seconds N] [--only WORD]\n",
                 argv[0]);
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  using Kind = PelmoraPair::Equipment;

  struct Plan {
    std::string name;
    Kind kind;
    int traceOut;  // -1: as in samples/
    bool secs1;
  };
  const std::vector<Plan> plans = {
      {std::string("HSMS, console equipment") + kTraceOn, Kind::kConsole, -1, false},
      {std::string("HSMS, console equipment") + kTraceOff, Kind::kConsole, 0, false},
      {std::string("HSMS, engine equipment") + kTraceOn, Kind::kEngine, -1, false},
      {std::string("HSMS, engine equipment") + kTraceOff, Kind::kEngine, 0, false},
      {std::string("SECS-I over TCP, console equipment") + kTraceOn, Kind::kConsole, -1, true},
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  pairs.push_back(std::make_unique<RawPair>(self));
  for (const Plan& plan : plans) {
    if (plan.name.find(o.only) == std::string::npos) continue;
    pairs.push_back(std::make_unique<PelmoraPair>(plan.name, self, plan.kind, plan.traceOut, plan.secs1));
  }
  for (const auto& p : pairs) {
    if (!p->ready()) std::fprintf(stderr, "%s: %s\n", p->name().c_str(), p->failure().c_str());
  }

  const auto noLimit = std::chrono::milliseconds(std::chrono::hours(1));
  for (int r = 0; r < o.rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, o.rounds);
    for (const auto& p : pairs) {
      if (!p->ready()) continue;
      const bool secs1 = p->name().rfind("SECS-I", 0) == 0;
      p->rounds.push_back(figures(secs1 ? p->run(o.secs1Trips, std::chrono::seconds(o.secs1Seconds))
                                        : p->run(o.trips, noLimit)));
    }
  }

  struct Row {
    std::string name;
    Figures f;
    bool ok;
  };
  std::vector<Row> rows;
  for (const auto& p : pairs) {
    Row row{p->name(), {}, p->ready() && !p->rounds.empty()};
    std::vector<double> rate, p50, p99, cpu;
    for (const auto& f : p->rounds) {
      rate.push_back(f.rate);
      p50.push_back(f.p50);
      p99.push_back(f.p99);
      cpu.push_back(f.cpu);
      row.f.trips += f.trips;
    }
    row.f = {median(rate), median(p50), median(p99), median(cpu), row.f.trips};
    rows.push_back(row);
  }

  std::fflush(stderr);
  std::printf("\nMedians of %d interleaved rounds of %zu sequential S1F1 W / S1F2 on 127.0.0.1 "
              "(SECS-I: %zu, at most %d s).\n\n",
              o.rounds, o.trips, o.secs1Trips, o.secs1Seconds);
  std::printf("| pair | round trips/s | p50 µs | p99 µs | CPU µs per round trip | p50 / floor p50 |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const Row& floor = rows.front();
  for (const Row& row : rows) {
    if (!row.ok) {
      std::printf("| %s | failed | | | | |\n", row.name.c_str());
      continue;
    }
    // The floor carries HSMS frames: no ratio for SECS-I.
    const bool comparable = floor.ok && floor.f.p50 > 0 && row.name.rfind("SECS-I", 0) != 0;
    const std::string ratio = comparable ? number(row.f.p50 / floor.f.p50, 2) : "";
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.name.c_str(), number(row.f.rate).c_str(),
                number(row.f.p50, 1).c_str(), number(row.f.p99, 1).c_str(), number(row.f.cpu, 1).c_str(),
                ratio.c_str());
  }
  // The trace's cost: trace as in samples/ over trace off, same equipment.
  std::printf("\n");
  for (const Row& on : rows) {
    const std::size_t at = on.name.find(kTraceOn);
    if (!on.ok || at == std::string::npos) continue;
    const std::string offName = on.name.substr(0, at) + kTraceOff;
    for (const Row& off : rows) {
      if (off.ok && off.name == offName && off.f.p50 > 0 && off.f.rate > 0) {
        std::printf("trace cost, %s: p50 %+.1f%%, round trips/s %+.1f%%\n", on.name.substr(0, at).c_str(),
                    (on.f.p50 / off.f.p50 - 1) * 100, (on.f.rate / off.f.rate - 1) * 100);
      }
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [bytes, files] = pairs[i]->traced();
    if (bytes < 0 || !rows[i].ok) continue;
    std::printf("traced, %s: %jd bytes in %d files after %zu round trips\n", rows[i].name.c_str(), bytes, files,
                rows[i].f.trips);
  }
  std::fflush(stdout);
  bool failed = false;
  for (const Row& row : rows) failed = failed || !row.ok;
  return failed ? 1 : 0;
}
