// A TCP port that is free just now, for a listener that the library opens
// itself (it takes a port number, never port 0).
//
// A port handed out by bind(port 0) comes from the range the system also uses
// for the local end of every outgoing connection: with many tests connecting
// at once, some socket may take it between the check and the library's
// listen. So the port is picked at random below that range, where the system
// never assigns one on its own, and checked with a bind to every address.
// Free of GoogleTest so that the benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

namespace pelmora_test {

// True when a TCP socket can bind port on every address now.
inline bool portIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The first port the system hands out on its own (32768 when unknown).
inline int firstAutomaticPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= 0 || low > 65535) low = 32768;
  return low;
}

}  // namespace pelmora_test

// A free port between 10000 and the system's own range, or -1 when none
// could be found.
inline int freePort() {
  constexpr int kLowest = 10000;
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  const int highest = pelmora_test::firstAutomaticPort() - 1;
  if (highest <= kLowest) return -1;
  std::uniform_int_distribution<int> pick(kLowest, highest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = 0;
    {
      const std::lock_guard guard(lock);
      port = pick(random);
    }
    if (pelmora_test::portIsFree(port)) return port;
  }
  return -1;
}
