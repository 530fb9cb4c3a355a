// A running controller as a fuzz target's subject: controllers opened once
// per process through the public interface, each a passive equipment on a
// port of its own, and one peer connection per input that sends the input
// cut into pieces of random sizes and reads the answers until the
// controller lets the connection go.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FuzzUtil.h"
#include "ZRSComm.h"

namespace fuzz {

struct Controller {
  ControlBlock acb{};
  int port = 0;
};

inline int32_t ignoreReceived(intptr_t, CallbackRecord*) { return 0; }

// Whether a socket of this process listens on TCP port (any address, IPv4
// or IPv6): the listening sockets of the port from /proc/net/tcp and tcp6,
// matched by inode against this process's descriptors.
inline bool listensHere(int port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    bool first = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (first) {  // the column titles
        first = false;
        continue;
      }
      char local[64];
      unsigned state = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) {
        continue;
      }
      const char* colon = std::strrchr(local, ':');
      if (state == 0x0A && colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port) {
        inodes.push_back(inode);
      }
    }
    std::fclose(f);
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    for (const unsigned long inode : inodes) {
      if (!linkError && target == "socket:[" + std::to_string(inode) + "]") return true;
    }
  }
  return false;
}

// Opens count controllers: section [EQUIP] of a condition file made of the
// common keys, MDMSSG (the sample equipment definitions), PORT and the
// controller's own keys, in a directory named after dirPrefix. They are
// closed at exit, before the library's own statics go, while their threads
// can still use them.
inline Controller* openControllers(int count, const std::string& commonKeys,
                                   const char* const* ownKeys, const char* dirPrefix) {
  static Controller* all = nullptr;
  static int opened = 0;
  all = new Controller[static_cast<size_t>(count)];
  opened = count;
  const std::string defs = std::string(PELMORA_SOURCE_DIR) + "/samples/equip.sml";
  const std::vector<int> ports = listenPorts(count);
  for (int i = 0; i < count; ++i) {
    all[i].port = ports[static_cast<size_t>(i)];
    std::string text = "[DEFAULT]\n" + commonKeys;
    text += "INTER0=20\nINTER1=100\nTRCDIR=.\nQUEDIR=.\nTRCTOUT=0x142\nTRCTSIZE=1000000\n"
            "TRCTLEVEL=99\nTRCTTYPE=0x8A3\n";
    text += "MDMSSG=" + defs + "\nPORT=" + std::to_string(all[i].port) + "\n";
    text += "[EQUIP]\n";
    text += ownKeys[i];
    const std::string dir = workDir() + "/" + dirPrefix + std::to_string(i);
    std::filesystem::create_directories(dir);
    const std::string ini = dir + "/zrs.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    check(f != nullptr && std::fputs(text.c_str(), f) >= 0 && std::fclose(f) == 0);
    ZRSLibClearBlock(&all[i].acb);
    const uint32_t mode = kZRSOpenThread | kZRSOpenMirror | (2u << kZRSOpenAppShift);
    check(ZRSCommOpen(&all[i].acb, mode, ini.c_str(), "EQUIP", ignoreReceived, 0, nullptr, 0,
                      nullptr, 0) == 0);
  }
  std::atexit([] {
    for (int i = 0; i < opened; ++i) ZRSCommClose(&all[i].acb, 0);
  });
  // A port is checked free when it is picked, but another program may bind
  // it before the controller does: the controller's listen then fails, and
  // every peer of this run would talk to that program instead. Each port
  // must be listened on by this process before the first input.
  for (int i = 0; i < count; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!listensHere(all[i].port)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "controller %d does not listen on port %d (taken by another program?)\n",
                     i, all[i].port);
        check(false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return all;
}

// The controller an input picks (which, modulo count) among the count
// controllers of the target, opened on the first pick with openControllers;
// prepare, when given, runs once before they are opened.
inline Controller& pickController(int which, int count, const std::string& commonKeys,
                                  const char* const* ownKeys, const char* dirPrefix,
                                  void (*prepare)() = nullptr) {
  static Controller* all = [&] {
    if (prepare != nullptr) prepare();
    return openControllers(count, commonKeys, ownKeys, dirPrefix);
  }();
  return all[which % count];
}

// A connection to a controller's port. The controller's thread starts
// listening a moment after the open returns: until then the connection is
// refused, and tried again.
inline int connectTo(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    const int fd = connectLoopback(port);
    if (fd >= 0) return fd;
    if (errno != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      check(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One input as a peer: connect, send the stream while reading the answers
// until the controller closes the connection. It reads the whole stream
// first, so this ends once every byte has been taken in; a controller that
// keeps the connection 25 s without a word is a hang (an input takes
// milliseconds, its time-outs a few seconds at most).
inline void playPeer(const Controller& c, const uint8_t* data, size_t size, uint16_t seed) {
  const int fd = connectTo(c.port);
  std::thread writer(feedInPieces, fd, data, size, seed, size_t{64});
  uint8_t scratch[4096];
  for (;;) {
    if (pollFor(fd, POLLIN, 25000) != 1) {
      // Whether the controller still listens on its port tells a hang of
      // the controller from a peer that reached another program.
      std::fprintf(stderr, "no answer and no close within 25 s: port %d, listened on here: %s, status %d\n",
                   c.port, listensHere(c.port) ? "yes" : "no",
                   ZRSCommGetStatus(&c.acb, 0));
      check(false);
    }
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (interrupted(n)) continue;
    if (n <= 0) break;
  }
  writer.join();
  ::close(fd);
}

// One input: an option byte (which controller, as pickController takes
// it), two bytes that seed the piece sizes, then the stream, played as a
// peer. The controller it went to, or null for an input too short or too
// long to play.
inline Controller* playInput(const uint8_t* data, size_t size, int count, const std::string& commonKeys,
                             const char* const* ownKeys, const char* dirPrefix, void (*prepare)() = nullptr) {
  if (size < 3 || size > (1u << 16)) return nullptr;
  if (const char* record = std::getenv("FUZZ_RECORD")) {
    // Every input played, in order, as a length of four bytes and the bytes.
    static std::FILE* f = std::fopen(record, "wb");
    if (f != nullptr) {
      const uint32_t n = static_cast<uint32_t>(size);
      std::fwrite(&n, sizeof n, 1, f);
      std::fwrite(data, 1, size, f);
      std::fflush(f);
    }
  }
  Reader in(data, size);
  const uint8_t opt = in.byte();
  const uint16_t seed = in.u16();
  Controller& c = pickController(opt, count, commonKeys, ownKeys, dirPrefix, prepare);
  playPeer(c, in.data(), in.size(), seed);
  return &c;
}

// The controller's threads go on allocating and freeing across inputs (the
// end of a connection, link tests, timers), so the per-input leak check
// would blame an input for memory a thread frees a moment later. Leaks are
// still looked for when the process ends, after the controllers are closed.
inline void noPerInputLeakCheck(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char noLeakCheck[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, noLeakCheck);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

}  // namespace fuzz
