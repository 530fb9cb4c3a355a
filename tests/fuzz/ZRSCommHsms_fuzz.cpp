// The HSMS receive side of a running controller: any bytes from a peer that
// connects to a passive equipment, cut into pieces of random sizes, through
// the frame reader into the session states, transactions, answers and
// notices, with the communication trace writing every line it can. Each
// input is one connection: the peer sends, ends its writing side, reads the
// answers until the controller lets the connection go and waits until the
// controller is back to not connected.
//
// Input: one option byte (bits 0-1: which controller), two bytes that seed
// the piece sizes, then the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FuzzUtil.h"
#include "ZRSComm.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kControllers = 4;
// Keys of each controller besides the common ones: the defaults; Reject
// and S9 messages of the receive side switched on; several sessions; the
// tighter device-ID rules with a small message size.
const char* const kVariants[kControllers] = {
    "DEVMODE=0x1800\nSECSMODE=0x15\n",
    "DEVMODE=0x0\nSECSMODE=0x15\nLINKINT=1\n",
    "DEVMODE=0x4800\nSECSMODE=0xE015\nDEVID=2 3 0x8001\n",
    "DEVMODE=0x0802\nSECSMODE=0x1215\nXMSGSIZE=64\nTRCTTYPE=0x4FF7\n",
};

int32_t onRecv(intptr_t, CallbackRecord*) { return 0; }

struct Controller {
  ControlBlock acb{};
  int port = 0;
};

Controller* all = nullptr;

Controller& controller(int which) {
  static Controller* once = all = [] {
    auto* c = new Controller[kControllers];
    const std::string defs = std::string(PELMORA_SOURCE_DIR) + "/samples/equip.sml";
    const std::vector<int> ports = fuzz::listenPorts(kControllers);
    for (int i = 0; i < kControllers; ++i) {
      c[i].port = ports[static_cast<size_t>(i)];
      std::string text = "[DEFAULT]\nDEVID=1\nXMSGSIZE=65536\nT3=5\nT5=1\nT6=5\nT7=10\nT8=2\n"
                         "INTER0=20\nINTER1=100\nTRCDIR=.\nQUEDIR=.\nTRCTOUT=0x142\nTRCTSIZE=1000000\n"
                         "TRCTLEVEL=99\nTRCTTYPE=0x8A3\n";
      text += "MDMSSG=" + defs + "\nPORT=" + std::to_string(c[i].port) + "\n";
      text += "[EQUIP]\n";
      text += kVariants[i];
      const std::string dir = fuzz::workDir() + "/c" + std::to_string(i);
      std::filesystem::create_directories(dir);
      const std::string ini = dir + "/zrs.ini";
      std::FILE* f = std::fopen(ini.c_str(), "w");
      fuzz::check(f != nullptr && std::fputs(text.c_str(), f) >= 0 && std::fclose(f) == 0);
      ZRSLibClearBlock(&c[i].acb);
      const uint32_t mode = kZRSOpenThread | kZRSOpenMirror | (2u << kZRSOpenAppShift);
      fuzz::check(ZRSCommOpen(&c[i].acb, mode, ini.c_str(), "EQUIP", onRecv, 0, nullptr, 0, nullptr,
                              0) == 0);
    }
    // Closed before the library's own statics go, while their threads can
    // still use them.
    std::atexit([] {
      for (int i = 0; i < kControllers; ++i) ZRSCommClose(&all[i].acb, 0);
    });
    return c;
  }();
  return once[which];
}

// A connection to the controller's port. The controller's thread starts
// listening a moment after the open returns: until then the connection is
// refused, and tried again.
int connectTo(int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    const int fd = fuzz::connectLoopback(port);
    if (fd >= 0) return fd;
    if (errno != ECONNREFUSED || Clock::now() >= deadline) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      fuzz::check(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void feed(int fd, const uint8_t* data, size_t size, uint16_t seed) {
  uint32_t state = seed | 1u;
  size_t done = 0;
  while (done < size) {
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(size - done, 1 + (state >> 16) % 64);
    const ssize_t n = ::send(fd, data + done, piece, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

// The controller's threads go on allocating and freeing across inputs (the
// end of a connection, link tests, timers), so the per-input leak check
// would blame an input for memory a thread frees a moment later. Leaks are
// still looked for when the process ends, after the controllers are closed.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char noLeakCheck[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, noLeakCheck);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 16)) return 0;
  fuzz::Reader in(data, size);
  const uint8_t opt = in.byte();
  const uint16_t seed = in.u16();
  Controller& c = controller(opt % kControllers);

  const int fd = connectTo(c.port);
  std::thread writer(feed, fd, in.data(), in.size(), seed);
  // The answers, until the controller closes the connection. It reads the
  // whole stream first, so this ends once every byte has been taken in; a
  // controller that keeps the connection without reading is a hang.
  uint8_t scratch[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    fuzz::check(::poll(&p, 1, 15000) == 1);
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
  }
  writer.join();
  ::close(fd);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (ZRSCommGetStatus(&c.acb, 0) != 0) {
    fuzz::check(Clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
